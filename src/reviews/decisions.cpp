#include "reviews/decisions.h"

#include <fcntl.h>

#include <cerrno>
#include <string>
#include <utility>

#include "artifacts/paths.h"
#include "base/files.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/text.h"
#include "rpc/codes.h"
#include "toolkit/events.h"
#include "toolkit/toolkit.h"

namespace corvaneld::reviews {

using toolkit::appendEvent;
using toolkit::existsRow;
using toolkit::newID;
using toolkit::nowString;
using toolkit::requireRepositoryID;
using toolkit::rowByID;
using toolkit::sha256Hex;
using toolkit::stringParam;
using toolkit::textForm;
using toolkit::withTx;

namespace {

// ---------------------------------------------------------------------------------------------
// Statements.

constexpr char kDecisionRecorded[] =
    "SELECT 1 FROM corvaneld.artifacts WHERE repository_id = $1::text AND run_id = $2::text AND "
    "artifact_kind = 'decision' AND (logical_name = $3::text OR repo_path = $4::text) LIMIT 1";
constexpr char kInsertDecision[] =
    "INSERT INTO corvaneld.artifacts (repository_id, artifact_id, run_id, job_id, session_id, "
    "logical_name, artifact_kind, repo_path, content_sha256, size_bytes, publish_mode, "
    "created_at) VALUES ($1::text, $2::text, $3::text, NULL, NULL, $4::text, 'decision', "
    "$5::text, $6::text, $7::bigint, 'create', $8::timestamptz)";

constexpr mode_t kDirectoryMode = 0755;
constexpr mode_t kDocumentMode = 0644;

Error artifactError(std::string message) {
  return rpc::NewError(rpc::codes::kArtifactError, std::move(message));
}

// The code point at `i` and its length in bytes; an invalid byte is read as itself, length 1.
std::pair<uint32_t, size_t> codePointAt(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) return {b, 1};
  uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return {b, 1};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, len};
}

// Whether any character of the text is Unicode white space.
bool containsWhiteSpace(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const size_t len = codePointAt(text, i).second;
    if (base::TrimSpace(text.substr(i, len)).empty()) return true;
    i += len;
  }
  return false;
}

Result<std::string> jsonText(std::string_view text) {
  return json::Write(json::Value(std::string(text)));
}

// The document written at its final name beneath the repository root; removed again when the
// request fails before its COMMIT is sent.
struct WrittenDocument {
  base::UniqueFd root;
  std::string rel;
  base::FileInfo info;
  bool written = false;
};

// A path that leads through a symbolic link or below a regular file is the caller's to fix; the
// safe file layer refuses it with ELOOP or ENOTDIR.
Error pathRefusal(Error e) {
  if (e.errnum() == ELOOP)
    return artifactError("decision artifact path must not traverse symlinks");
  if (e.errnum() == ENOTDIR) {
    return artifactError("decision artifact path must not lie below a file");
  }
  return e;
}

// Writes the document and makes it durable, file and directories, before the row that records it
// can be committed: a row must never outlive a crash that its document did not.
Status writeDocument(const std::string& root, const std::string& rel, std::string_view text,
                     WrittenDocument* out) {
  out->root = TRY(base::OpenRoot(root));
  out->rel = rel;
  const std::string dir = base::Dir(rel);
  if (dir != "." && !dir.empty()) {
    if (Status made = base::MkdirAllBeneath(out->root.get(), dir, kDirectoryMode); !made.ok()) {
      return pathRefusal(std::move(made).error());
    }
  }
  auto fd = base::CreateExclusiveBeneath(out->root.get(), rel, kDocumentMode);
  if (!fd.ok()) {
    // Made by another request since the check.
    if (fd.error().errnum() == EEXIST)
      return artifactError("decision artifact path already exists");
    return pathRefusal(std::move(fd).error());
  }
  out->info = TRY(base::StatFd(fd->get(), rel));
  out->written = true;
  TRY(base::WriteFully(fd->get(), text, rel));
  return base::SyncNewFileBeneath(out->root.get(), fd->get(), rel);
}

}  // namespace

bool isSingleLineText(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto [cp, len] = codePointAt(text, i);
    if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F && len > 1) || cp == 0x2028 ||
        cp == 0x2029) {
      return false;
    }
    i += len;
  }
  return true;
}

Result<std::string> renderDecisionMarkdown(const DecisionDocument& doc) {
  const bool follow_up_required = doc.outcome == "accepted_with_follow_up";
  std::string out;
  out += "---\n";
  out += "schema_version: corvanel.decision.v1\n";
  out += "decision_id: " + TRY(jsonText(doc.decision_id)) + "\n";
  out += "run_id: " + TRY(jsonText(doc.run_id)) + "\n";
  out += "artifact_kind: decision\n";
  out += "owner: human\n";
  out += "outcome: " + std::string(doc.outcome) + "\n";
  out += std::string("follow_up_required: ") + (follow_up_required ? "true" : "false") + "\n";
  out += "title: " + TRY(jsonText(doc.title)) + "\n";
  out += "created_at: " + TRY(jsonText(doc.created_at)) + "\n";
  out += "---\n";
  out += "\n";
  out += "# " + std::string(doc.title) + "\n";
  out += "\n";
  out += "Decision ID: `" + std::string(doc.decision_id) + "`\n";
  out += "Run ID: `" + std::string(doc.run_id) + "`\n";
  out += "Outcome: `" + std::string(doc.outcome) + "`\n";
  if (!doc.rationale.empty()) {
    out += "\n## Rationale\n\n" + std::string(doc.rationale) + "\n";
  }
  if (!doc.follow_up.empty()) {
    out += "\n## Follow-Up\n\n" + std::string(doc.follow_up) + "\n";
  }
  return out;
}

Result<json::Value> HandleDecisionRecord(Context& ctx, db::Runner& runner,
                                         const rpc::Envelope& envelope) {
  const std::string repository_id = TRY(requireRepositoryID(envelope));
  const std::string run_id = stringParam(envelope, "run_id");
  const std::string path = stringParam(envelope, "path");
  const std::string outcome = stringParam(envelope, "outcome");
  const std::string title = base::TrimSpace(stringParam(envelope, "title"));
  if (run_id.empty() || path.empty() || outcome.empty() || title.empty()) {
    return rpc::NewError(rpc::codes::kSchemaInvalid,
                         "decision.record requires run_id, path, outcome, and title");
  }
  // The outcome is written bare into a front matter line and the title into the heading: a line
  // break there would add keys to the front matter or end it early.
  if (!isSingleLineText(outcome) || !isSingleLineText(title)) {
    return artifactError("decision outcome and title must be single-line text");
  }
  const std::string follow_up = base::TrimSpace(stringParam(envelope, "follow_up"));
  if (outcome == "accepted_with_follow_up" && follow_up.empty()) {
    return artifactError("accepted_with_follow_up decisions require --follow-up");
  }
  std::string decision_id = base::TrimSpace(stringParam(envelope, "decision_id"));
  if (decision_id.empty()) decision_id = TRY(newID("dec"));
  if (containsWhiteSpace(decision_id)) {
    return artifactError("decision id cannot be empty or contain whitespace");
  }
  const std::string rationale = base::TrimSpace(stringParam(envelope, "rationale"));
  // The texts that reach statements (and the path, a file name too) cannot hold a NUL byte.
  const std::pair<const char*, const std::string*> texts[] = {
      {"run_id", &run_id}, {"path", &path}, {"decision_id", &decision_id}};
  for (const auto& [key, text] : texts) {
    if (text->find('\0') != std::string::npos) {
      return artifactError(Sprintf("%s must not contain a NUL byte", key));
    }
  }

  WrittenDocument document;
  bool commit_sent = false;
  auto result = withTx(ctx, runner, repository_id, [&](db::TxRunner& tx) -> Result<json::Value> {
    db::Row run = TRY(rowByID(ctx, tx, repository_id, "runs", "run_id", run_id, false));
    if (TRY(existsRow(ctx, tx, kDecisionRecorded, {repository_id, run_id, decision_id, path}))) {
      return artifactError("decision artifact already exists for this run id/path");
    }
    const std::string root = TRY(base::Abs(textForm(run, "repo_root")));
    auto resolved = artifacts::repoRelativePath(root, path, false);
    if (!resolved.ok()) return artifactError(resolved.error().text());
    // Anything at the name counts, a symbolic link included.
    if (base::Exists(*resolved)) return artifactError("decision artifact path already exists");
    const std::string rel = TRY(base::Rel(root, *resolved));

    const std::string created_at = nowString();
    const std::string text = TRY(renderDecisionMarkdown({.decision_id = decision_id,
                                                         .run_id = run_id,
                                                         .outcome = outcome,
                                                         .title = title,
                                                         .created_at = created_at,
                                                         .rationale = rationale,
                                                         .follow_up = follow_up}));
    TRY(writeDocument(root, rel, text, &document));
    const std::string sha256 = sha256Hex(text);
    const std::string artifact_id = TRY(newID("art"));
    TRY(tx.Exec(ctx, kInsertDecision,
                {repository_id, artifact_id, run_id, decision_id, path, sha256,
                 static_cast<int64_t>(text.size()), created_at}));
    TRY(appendEvent(ctx, tx, repository_id,
                    {.run_id = run_id,
                     .artifact_id = artifact_id,
                     .type = "decision.recorded",
                     .payload = json::Obj({{"decision_id", decision_id},
                                           {"outcome", outcome},
                                           {"path", path},
                                           {"sha256", sha256}})}));
    TRY(tx.Flush(ctx));  // the event row is written now, so its failure still removes the file
    commit_sent = true;  // from here on withTx only commits; its outcome may be unknown
    return json::Obj({{"run_state_transition", nullptr},
                      {"status", "recorded"},
                      {"run_id", run_id},
                      {"decision_id", decision_id},
                      {"artifact_id", artifact_id},
                      {"path", path},
                      {"outcome", outcome},
                      {"sha256", sha256},
                      {"superseded_verdict_count", 0}});
  });
  if (!result.ok() && document.written && !commit_sent) {
    // Nothing of the request was recorded: the document goes too, so that a retry is not refused
    // for ever because its path is taken. Only the very file this request created is removed.
    (void)base::RemoveSameFileBeneath(document.root.get(), document.rel, document.info);
  }
  return result;
}

}  // namespace corvaneld::reviews
