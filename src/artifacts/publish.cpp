/*
 * Publishes a repository file as an artifact of a job, in two passes over the same checks. The
 * handler first runs checkPublication without locks and uploads the body, then opens a transaction
 * in which publishArtifactWith runs the checks again under locks, inserts the row and appends the
 * event. The PreparedArtifact carries content, digest and stored copy from the first pass to the
 * second, so the slow file and network work stays out of the transaction. Callers that already
 * have a transaction enter at publishArtifact or publishArtifactWith and, without a prepared body,
 * do everything inside it.
 */
#include "artifacts/publish.h"

#include <memory>
#include <optional>
#include <string>

#include "artifacts/files.h"
#include "artifacts/frontmatter.h"
#include "artifacts/paths.h"
#include "artifacts/register.h"
#include "artifacts/storage.h"
#include "base/format.h"
#include "base/turns.h"
#include "blob/client.h"
#include "blob/names.h"
#include "rpc/codes.h"
#include "runs/artifact_kinds.h"
#include "runs/transitions.h"
#include "toolkit/events.h"
#include "toolkit/toolkit.h"
#include "work/author.h"
#include "work/bylines.h"

namespace corvaneld::artifacts {

using runs::activeLeaseFor;
using work::validateMarkdownAuthorLine;

using toolkit::appendEvent;
using toolkit::asMap;
using toolkit::newID;
using toolkit::nowString;
using toolkit::OptText;
using toolkit::queryRows;
using toolkit::requireRepositoryID;
using toolkit::rowByID;
using toolkit::sha256Hex;
using toolkit::stringParam;
using toolkit::textForm;
using toolkit::withTx;

namespace {

// ---------------------------------------------------------------------------------------------
// Statements.

constexpr char kSelectSameName[] =
    "SELECT artifact_id, content_sha256, repo_path FROM corvaneld.artifacts "
    "WHERE repository_id = $1::text AND run_id = $2::text AND job_id = $3::text AND "
    "logical_name = $4::text LIMIT 1";

// Sixteen columns take fifteen parameters, because publish_mode is the literal 'create'; adding a
// column means renumbering here and matching the argument order in publishArtifactWith.
constexpr char kInsertArtifact[] =
    "INSERT INTO corvaneld.artifacts (repository_id, artifact_id, run_id, job_id, session_id, "
    "logical_name, artifact_kind, repo_path, content_sha256, size_bytes, publish_mode, "
    "created_at, author_line, blob_key, blob_sha256, blob_content_type) VALUES ($1::text, "
    "$2::text, $3::text, $4::text, $5::text, $6::text, $7::text, $8::text, $9::text, "
    "$10::bigint, 'create', $11::timestamptz, $12::text, $13::text, $14::text, $15::text)";

Error artifactError(std::string message) {
  return rpc::NewError(rpc::codes::kArtifactError, std::move(message));
}

// The checks of a publication, in their order, on `q`: with `lock`, inside the transaction that
// records it (the job row locked, the lease locked by activeLeaseFor); without, ahead of it. With
// `prepared`, the body read ahead stands for the file (the read and the synthesis repair are not
// repeated). Ends in `answer` when a row of the same name settles the request.
struct CheckedPublication {
  db::Row job;
  // Taken from the job row and not from the request, so a caller can't file an artifact under
  // another run.
  std::string run_id;
  std::string file_path;  // the file read, absolute
  // The text after any front matter repair, so it can differ from the bytes first read; the
  // digest, the size and the upload all refer to this text.
  std::string content;
  std::string digest;
  std::optional<json::Value> answer;  // already_published
};

// A refusal comes back as an error, while a repeat of an earlier publication comes back as success
// with `answer` set. Callers must look at `answer` before they store or insert anything.
Result<CheckedPublication> checkPublication(Context& ctx, db::Queryer& q, bool lock,
                                            std::string_view repository_id,
                                            std::string_view session_id, std::string_view job_id,
                                            std::string_view lease_id, std::string_view kind,
                                            std::string_view logical_name, std::string_view path,
                                            const PublishOptions& options) {
  CheckedPublication out;
  // The job row comes first because the run, the root and the write scope all follow from it. With
  // `lock`, two transactions publishing for the same job queue here, so neither can slip a row in
  // between the other's same-name lookup and its insert.
  out.job = TRY(rowByID(ctx, q, repository_id, "jobs", "job_id", job_id, lock));
  if (options.check_lease) {
    TRY(activeLeaseFor(ctx, q, repository_id, lease_id, session_id, job_id));
  }
  // Tested ahead of the general list so that this kind gets its own message whatever the list
  // holds.
  if (kind == "transcript") return artifactError("transcript artifacts are not allowed by default");
  if (!runs::isAllowedArtifactKind(kind)) {
    return artifactError(Sprintf("artifact kind %q is not in the allowed kinds list", kind));
  }
  out.run_id = textForm(out.job, "run_id");
  const db::Row run = TRY(rowByID(ctx, q, repository_id, "runs", "run_id", out.run_id, false));
  const std::string root = textForm(run, "repo_root");
  auto scope = out.job.find("write_scope_json");
  // A NUL byte never reaches a system call: pathAllowed refuses it first.
  if (!artifacts::pathAllowed(root, path,
                              scope == out.job.end() ? json::Value() : asMap(scope->second))) {
    return artifactError("artifact path is outside the job write scope");
  }
  // pathAllowed answers only yes or no, so the path is resolved once more to get the absolute form
  // that readArtifactFile takes.
  auto resolved = artifacts::repoRelativePath(root, path, false);
  if (!resolved.ok()) return artifactError(resolved.error().text());
  // The file is not opened again here. A change on disk after preparation therefore has no effect,
  // and the row describes the same bytes that were uploaded.
  if (options.prepared != nullptr) {
    out.content = options.prepared->content;
    out.file_path = options.prepared->file_path;
  } else {
    auto read = artifacts::readArtifactFile(root, *resolved);
    // Folds every read failure into one answer, whether the cause was a link, the size cap or a
    // file that is absent; the specific text is dropped.
    if (!read.ok() && options.unreadable_is_missing) {
      return artifactError("artifact file does not exist");
    }
    const artifacts::ArtifactFile file = TRY(std::move(read));
    // The repair has to come before the checks and the hash below, or they would judge a text
    // other than the one recorded.
    out.content = TRY(artifacts::ensureRequiredFrontMatter(kind, file.path, file.content, file));
    out.file_path = file.path;
  }
  // Both validations also run on a prepared body. The author check works with the job row and the
  // queryer, so an answer obtained before the locks were taken is not relied on.
  TRY(validateMarkdownAuthorLine(ctx, q, repository_id, out.job, session_id, out.file_path,
                                 out.content));
  TRY(artifacts::validateArtifactFrontMatter(kind, out.file_path, out.content));
  // Reusing the prepared digest saves hashing the body again; it belongs to the prepared content
  // copied above, so the two must come from the same PreparedArtifact.
  out.digest = options.prepared != nullptr ? options.prepared->digest : sha256Hex(out.content);

  // The lookup needs the digest, so it comes after reading. A repeat without a prepared body
  // therefore still needs its file to be readable and valid to be answered already_published.
  const db::Rows same_name =
      TRY(queryRows(ctx, q, kSelectSameName, {repository_id, out.run_id, job_id, logical_name}));
  if (!same_name.empty()) {
    const db::Row& existing = same_name.front();
    // Both the digest and the path must match. With a name published from docs/a.md, the same
    // bytes sent from docs/b.md are refused. Paths are compared as sent, so docs/./a.md also
    // counts as different from docs/a.md.
    if (textForm(existing, "content_sha256") == out.digest &&
        textForm(existing, "repo_path") == path) {
      out.answer = json::Obj(
          {{"status", "already_published"}, {"artifact_id", textForm(existing, "artifact_id")}});
      return out;
    }
    return artifactError("artifact logical name already exists with different content");
  }
  return out;
}

// Uploads the content when the daemon has object storage, the kind is routed there and the
// repository has a bucket; nothing (an empty copy) otherwise.
Result<StoredCopy> uploadBody(Context& ctx, db::Queryer& q, std::string_view repository_id,
                              std::string_view run_id, std::string_view job_id,
                              std::string_view kind, std::string_view logical_name,
                              std::string_view path, std::string_view content,
                              std::string_view digest) {
  const std::shared_ptr<blob::Client>& client = packageBlobClient();
  // Having no store or an unrouted kind is not a failure: the empty copy lets the artifact be
  // recorded without blob fields, and so does an empty bucket name below.
  if (client == nullptr || !runs::isBlobRoutedKind(kind)) return StoredCopy();
  const std::string bucket = TRY(artifacts::lookupRepoBlobBucket(ctx, q, repository_id));
  if (bucket.empty()) return StoredCopy();
  StoredCopy copy;
  copy.key = blob::ArtifactKey(run_id, job_id, logical_name);
  // The logical name comes from the request and becomes part of the key, so the key is checked
  // before anything is sent to the store.
  if (Status segments = blob::ValidateKeySegments(copy.key); !segments.ok()) {
    return artifactError(segments.error().text());
  }
  copy.content_type = runs::artifactContentType(path);
  TRY(putVerified(ctx, *client, bucket, copy.key, copy.content_type, content, digest));
  // Set only after putVerified has succeeded, so a digest in the copy means the store reported the
  // same one.
  copy.sha256 = std::string(digest);
  return copy;
}

}  // namespace

Status putVerified(Context& ctx, blob::Client& client, std::string_view bucket,
                   std::string_view key, std::string_view content_type, std::string_view body,
                   std::string_view digest) {
  auto stored = client.PutBytes(ctx, bucket, key, content_type, body);
  if (!stored.ok()) {
    return rpc::NewError(rpc::codes::kBlobPublishFailed, stored.error().text(),
                         json::Obj({{"bucket", bucket}, {"key", key}}));
  }
  // A successful call is not enough; the digest reported by the store must equal the one computed
  // from the body. The error carries both, so that the difference can be seen from the answer.
  if (*stored != digest) {
    return rpc::NewError(
        rpc::codes::kBlobPublishFailed, "sha256 mismatch after upload",
        json::Obj({{"bucket", bucket}, {"key", key}, {"expected", digest}, {"got", *stored}}));
  }
  return OkStatus();
}

// The run is left out because it follows from the job. Both passes of one request, and other
// requests for the same name, must build this string alike for the turn to keep them apart.
std::string publicationTurnName(std::string_view repository_id, std::string_view job_id,
                                std::string_view logical_name) {
  return Sprintf("artifact %s %s %s", repository_id, job_id, logical_name);
}

Result<std::optional<PreparedArtifact>> prepareArtifact(
    Context& ctx, db::Runner& runner, std::string_view repository_id, std::string_view session_id,
    std::string_view job_id, std::string_view lease_id, std::string_view kind,
    std::string_view logical_name, std::string_view path) {
  // Default options keep the lease check on, so a caller without a valid lease is turned away
  // before anything is uploaded.
  auto checked = checkPublication(ctx, runner, false, repository_id, session_id, job_id, lease_id,
                                  kind, logical_name, path, PublishOptions());
  // A refusal is answered by the transaction, which makes the same checks under its locks.
  if (!checked.ok()) return std::optional<PreparedArtifact>();
  // Filled before looking at `answer`, so that a repeat also hands its body on and the transaction
  // can compare digests without reading the file again.
  PreparedArtifact out;
  out.file_path = std::move(checked->file_path);
  out.content = std::move(checked->content);
  out.digest = std::move(checked->digest);
  // A row of the same name (rows are never removed) answers in the transaction; nothing to store.
  if (checked->answer.has_value()) return std::optional<PreparedArtifact>(std::move(out));
  // Unlike a refused check, a failed upload is passed on as an error, so the handler returns
  // without opening its transaction.
  out.copy = TRY(uploadBody(ctx, runner, repository_id, checked->run_id, job_id, kind,
                            logical_name, path, out.content, out.digest));
  return std::optional<PreparedArtifact>(std::move(out));
}

Result<json::Value> publishArtifact(Context& ctx, db::TxRunner& tx, std::string_view repository_id,
                                    std::string_view session_id, std::string_view job_id,
                                    std::string_view lease_id, std::string_view kind,
                                    std::string_view logical_name, std::string_view path) {
  return publishArtifactWith(ctx, tx, repository_id, session_id, job_id, lease_id, kind,
                             logical_name, path, PublishOptions());
}

Result<json::Value> publishArtifactWith(Context& ctx, db::TxRunner& tx,
                                        std::string_view repository_id, std::string_view session_id,
                                        std::string_view job_id, std::string_view lease_id,
                                        std::string_view kind, std::string_view logical_name,
                                        std::string_view path, const PublishOptions& options) {
  // Passing true takes the locks, which last until the caller's transaction ends.
  CheckedPublication checked = TRY(checkPublication(ctx, tx, true, repository_id, session_id,
                                                    job_id, lease_id, kind, logical_name, path,
                                                    options));
  // A repeat ends here, before a new id is drawn, so it adds neither a row nor a second event.
  if (checked.answer.has_value()) return std::move(*checked.answer);
  const std::string& run_id = checked.run_id;
  const std::string& content = checked.content;
  const std::string& digest = checked.digest;

  const std::string artifact_id = TRY(newID("art"));
  const std::string now = nowString();
  const std::string author_line = work::firstAuthorLine(content);
  StoredCopy copy;
  // A prepared body decides the copy alone, whatever `upload` says. Its copy may be empty, which
  // means preparation found nowhere to store it, and no second attempt is made here.
  if (options.prepared != nullptr) {
    copy = options.prepared->copy;
  } else if (options.upload) {
    copy = TRY(uploadBody(ctx, tx, repository_id, run_id, job_id, kind, logical_name, path, content,
                          digest));
  }
  // Records the path as the request gave it, not the absolute form, which is what the same-name
  // check later compares. Digest and size both come from `content`, so they agree with each other.
  TRY(tx.Exec(ctx, kInsertArtifact,
              {repository_id, artifact_id, run_id, job_id, session_id, logical_name, kind, path,
               digest, static_cast<long long>(content.size()), now, OptText(author_line).ToArg(),
               OptText(copy.key).ToArg(), OptText(copy.sha256).ToArg(),
               OptText(copy.content_type).ToArg()}));

  json::Value payload =
      json::Obj({{"logical_name", logical_name}, {"path", path}, {"sha256", digest}});
  json::Value answer =
      json::Obj({{"status", "published"}, {"artifact_id", artifact_id}, {"sha256", digest}});
  // blob_key appears in the event and the answer only when a copy exists; readers must treat it as
  // optional.
  if (!copy.key.empty()) {
    payload["blob_key"] = copy.key;
    answer["blob_key"] = copy.key;
  }
  // The event is written through the same transaction as the row, so a failure here returns an
  // error before the caller commits, and the two are kept or dropped together.
  TRY(appendEvent(ctx, tx, repository_id,
                  {.run_id = run_id,
                   .job_id = job_id,
                   .artifact_id = artifact_id,
                   .lease_id = lease_id,
                   .actor_session_id = session_id,
                   .type = "artifact.published",
                   .payload = std::move(payload)}));
  return answer;
}

Result<json::Value> HandlePublishArtifact(Context& ctx, db::Runner& runner,
                                          const rpc::Envelope& envelope) {
  const std::string repository_id = TRY(requireRepositoryID(envelope));
  const std::string session_id = stringParam(envelope, "session_id");
  const std::string job_id = stringParam(envelope, "job_id");
  const std::string lease_id = stringParam(envelope, "lease_id");
  const std::string kind = stringParam(envelope, "kind");
  const std::string logical_name = stringParam(envelope, "logical_name");
  const std::string path = stringParam(envelope, "path");
  // Empty parameters are refused before the turn is taken or the database is asked. stringParam
  // results are only tested for emptiness; whether the ids exist is left to checkPublication.
  if (session_id.empty() || job_id.empty() || lease_id.empty() || kind.empty() ||
      logical_name.empty() || path.empty()) {
    return rpc::NewError(
        rpc::codes::kSchemaInvalid,
        "artifact.publish requires session_id, job_id, lease_id, kind, logical_name, and path");
  }
  // The file is read, checked, hashed and uploaded before the transaction, which holds the
  // repository only to check again under its locks and record the row.
  const base::NamedTurn turn(publicationTurnName(repository_id, job_id, logical_name));
  // The turn above and `prepared` must both outlive the withTx call: the turn keeps others from
  // writing the same object, and the options hold a plain pointer to `prepared`. Locals are
  // destroyed in reverse order at return, so the turn ends last.
  const std::optional<PreparedArtifact> prepared = TRY(
      prepareArtifact(ctx, runner, repository_id, session_id, job_id, lease_id, kind, logical_name,
                      path));
  PublishOptions options;
  // Null when the early checks refused. The transaction then reads the file itself and, should the
  // checks pass by now, for example because the lease has become active meanwhile, uploads under
  // its locks.
  options.prepared = prepared.has_value() ? &*prepared : nullptr;
  return withTx(ctx, runner, repository_id, [&](db::TxRunner& tx) -> Result<json::Value> {
    return publishArtifactWith(ctx, tx, repository_id, session_id, job_id, lease_id, kind,
                               logical_name, path, options);
  });
}

}  // namespace corvaneld::artifacts
