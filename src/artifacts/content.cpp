/*
 * Answers two read requests about stored artifacts: one artifact's body as base64, or the rows of
 * one run. The body request loads a single row, and that row's blob_key alone picks the reader:
 * the object store when it is set, the repository file when it is empty. Each reader looks up its
 * own location (bucket or root), streams the bytes through an EncodedBody and builds the same
 * answer object. A failure in one reader is returned as an error and is never retried through the
 * other.
 */
#include "artifacts/content.h"

#include <memory>
#include <string>

#include "artifacts/encoded_body.h"
#include "artifacts/files.h"
#include "artifacts/register.h"
#include "artifacts/repo_lookup.h"
#include "base/crypto.h"
#include "base/format.h"
#include "base/paths.h"
#include "blob/client.h"
#include "rpc/codes.h"
#include "toolkit/reads.h"
#include "toolkit/toolkit.h"
#include "toolkit/values.h"

namespace corvaneld::artifacts {

using toolkit::collectRows;
using toolkit::stringValue;
namespace {

using toolkit::requireRepositoryID;
using toolkit::stringParam;

// Both ids must match, so an artifact of another repository is reported as not found. A column
// read through column() must be listed here, since an unselected one reads as empty without an
// error.
constexpr char kSelectArtifact[] =
    "SELECT artifact_id, run_id, repo_path, content_sha256, artifact_kind, blob_key, "
    "blob_sha256, blob_content_type FROM corvaneld.artifacts "
    "WHERE repository_id = $1::text AND artifact_id = $2::text LIMIT 1";

// The selected columns become the keys of each listed item, so changing this list changes the
// answer. Rows with equal created_at come back in no fixed order.
constexpr char kSelectRunArtifacts[] =
    "SELECT artifact_id, run_id, job_id, session_id, logical_name, artifact_kind, repo_path, "
    "content_sha256, size_bytes, publish_mode, created_at, author_line, blob_key, blob_sha256, "
    "blob_content_type FROM corvaneld.artifacts "
    "WHERE repository_id = $1::text AND run_id = $2::text ORDER BY created_at";

// A column missing from the row and a null one both read as the empty string, which the callers
// take as "not recorded".
std::string column(const db::Row& row, std::string_view name) {
  auto value = row.find(name);
  return value == row.end() ? std::string() : stringValue(value->second);
}

// The answer's object, built by moving the body in (an initializer list would copy it).
json::Value answer(std::string_view artifact_id, std::string_view content_type,
                   std::string body_base64, std::string_view sha256, bool verified,
                   std::string_view source) {
  json::Object o;
  o.emplace("artifact_id", artifact_id);
  o.emplace("content_type", content_type);
  o.emplace("body_base64", std::move(body_base64));
  o.emplace("sha256", sha256);
  o.emplace("verified", verified);
  o.emplace("source", source);
  return json::Value(std::move(o));
}

}  // namespace

Result<json::Value> getContentFromBlob(Context& ctx, db::Queryer& runner,
                                       std::string_view repository_id, std::string_view artifact_id,
                                       const db::Row& artifact, std::string_view blob_key,
                                       std::string_view blob_sha256,
                                       std::string_view content_sha256) {
  blob::Client* client = packageBlobClient().get();
  if (client == nullptr) {
    // The row names a stored copy, so a missing client is an error even when the repository file
    // exists.
    return rpc::NewError(rpc::codes::kBlobDisabled,
                         Sprintf("artifact %s references blob storage but the daemon is "
                                 "configured without CORVANEL_BLOB_ENDPOINT",
                                 artifact_id),
                         json::Obj({{"blob_key", blob_key}}));
  }
  const std::string bucket = TRY(lookupRepoBlobBucketRead(ctx, runner, repository_id));
  if (bucket.empty()) {
    return rpc::NewError(rpc::codes::kBlobDisabled,
                         Sprintf("artifact %s references blob storage but repository %s has no "
                                 "blob_bucket configured",
                                 artifact_id, repository_id),
                         json::Obj({{"blob_key", blob_key}}));
  }
  // The blob's own digest is preferred and the content digest stands in for it. When both are
  // empty the client refuses the read, so no blob body is returned unchecked.
  const std::string_view expected = blob_sha256.empty() ? content_sha256 : blob_sha256;
  // The client hashes the object as it arrives and checks it against `expected` itself.
  EncodedBody body(ctx, false);
  Status got = client->GetBytesTo(ctx, bucket, blob_key, expected, body);
  // Checked before the read's own status, so a body that does not fit the memory budget answers
  // request_budget_exhausted and not blob_read_failed.
  if (body.refusal()) return *body.refusal();
  if (!got.ok()) {
    return rpc::NewError(rpc::codes::kBlobReadFailed, got.error().text(),
                         json::Obj({{"bucket", bucket}, {"key", blob_key}}));
  }
  const std::string content_type = column(artifact, "blob_content_type");
  // verified can be a constant here because a digest mismatch has already returned above as a
  // failed read.
  return answer(artifact_id, content_type.empty() ? "application/octet-stream" : content_type,
                TRY(body.Finish()), expected, true, "blob");
}

Result<json::Value> getContentFromRepoPath(Context& ctx, db::Queryer& runner,
                                           std::string_view repository_id,
                                           std::string_view artifact_id, const db::Row& artifact,
                                           std::string_view content_sha256) {
  const std::string repo_path = column(artifact, "repo_path");
  // The dispatcher comes here when blob_key is empty, so an empty path leaves no place to read
  // from.
  if (repo_path.empty()) {
    return rpc::NewError(rpc::codes::kArtifactError, "artifact has neither blob_key nor repo_path",
                         json::Obj({{"artifact_id", artifact_id}}));
  }
  const std::string root = TRY(lookupRepoRoot(ctx, runner, repository_id));
  // A repository whose state is 'removed' also ends here, even though its artifact rows still
  // exist.
  if (root.empty()) {
    return rpc::NewError(rpc::codes::kNotFound,
                         "repository not registered: " + std::string(repository_id));
  }
  // Lexically first: a path that leaves the root is refused before anything is opened.
  const std::string clean_root = base::Clean(root);
  // Join folds ".." away, which the prefix test below relies on: root /srv/repo with
  // "../outside.md" gives /srv/outside.md and is refused, while "docs/../docs/a.md" stays inside.
  const std::string path = base::Join(clean_root, repo_path);
  // The added slash keeps /srv/repo-old from passing as a child of /srv/repo. A root of "/" is
  // used as it is, because "//" would match no cleaned path.
  if (path != clean_root && !path.starts_with(clean_root == "/" ? "/" : clean_root + "/")) {
    return rpc::NewError(rpc::codes::kArtifactError, "artifact repo_path escapes repo_root",
                         json::Obj({{"artifact_id", artifact_id}}));
  }
  // Then beneath the root, never through a symbolic link, a regular file of at most 256 MiB.
  artifacts::FileRefusal refusal = artifacts::FileRefusal::kNone;
  // Hashing is switched on when there is a recorded digest to compare with.
  EncodedBody body(ctx, !content_sha256.empty());
  auto file =
      artifacts::readArtifactFileTo(clean_root, path, body, artifacts::kMaxArtifactBytes, &refusal);
  if (body.refusal()) return *body.refusal();
  if (!file.ok()) {
    // Refusals without a case of their own, such as a symbolic link or a FIFO, pass on the file
    // layer's text.
    switch (refusal) {
      case artifacts::FileRefusal::kMissing:
        return rpc::NewError(rpc::codes::kNotFound, "artifact body file does not exist on disk",
                             json::Obj({{"artifact_id", artifact_id}, {"repo_path", repo_path}}));
      case artifacts::FileRefusal::kDirectory:
        return rpc::NewError(rpc::codes::kArtifactError, Sprintf("read %s: is a directory", path));
      default:
        return rpc::NewError(rpc::codes::kArtifactError, file.error().text());
    }
  }
  if (!content_sha256.empty()) {
    const std::string got = body.HexDigest();
    // An exact text comparison: a recorded digest in another letter case counts as a mismatch.
    if (got != content_sha256) {
      return rpc::NewError(rpc::codes::kArtifactError, "repo_path sha256 mismatch",
                           json::Obj({{"expected", content_sha256}, {"got", got}}));
    }
  }
  // sha256 is the recorded digest, so a row without one answers an empty sha256 with verified
  // false.
  return answer(artifact_id, "application/octet-stream", TRY(body.Finish()), content_sha256,
                !content_sha256.empty(), "repo_path");
}

Result<json::Value> HandleArtifactGetContent(Context& ctx, db::Runner& runner,
                                             const rpc::Envelope& envelope) {
  const std::string repository_id = TRY(requireRepositoryID(envelope));
  // A value that is not a string, such as the number 7, reads as empty and is refused below.
  const std::string artifact_id = stringParam(envelope, "artifact_id");
  if (artifact_id.empty()) {
    return rpc::NewError(rpc::codes::kSchemaInvalid, "artifact.get_content requires artifact_id");
  }
  const db::Rows rows =
      TRY(collectRows(ctx, runner, kSelectArtifact, {repository_id, artifact_id}));
  if (rows.empty()) {
    return rpc::NewError(rpc::codes::kNotFound, "artifact not found: " + artifact_id);
  }
  // Refers into rows, which must stay alive until the chosen reader returns.
  const db::Row& artifact = rows.front();
  const std::string blob_key = column(artifact, "blob_key");
  const std::string content_sha256 = column(artifact, "content_sha256");
  if (!blob_key.empty()) {
    return getContentFromBlob(ctx, runner, repository_id, artifact_id, artifact, blob_key,
                              column(artifact, "blob_sha256"), content_sha256);
  }
  return getContentFromRepoPath(ctx, runner, repository_id, artifact_id, artifact, content_sha256);
}

Result<json::Value> HandleArtifactListForRun(Context& ctx, db::Runner& runner,
                                             const rpc::Envelope& envelope) {
  const std::string repository_id = TRY(requireRepositoryID(envelope));
  const std::string run_id = stringParam(envelope, "run_id");
  if (run_id.empty()) {
    return rpc::NewError(rpc::codes::kSchemaInvalid, "artifact.list_for_run requires run_id");
  }
  // An unknown run, or one belonging to another repository, is no error: it answers count 0 and an
  // empty items array.
  const db::Rows rows = TRY(collectRows(ctx, runner, kSelectRunArtifacts, {repository_id, run_id}));
  return json::Obj({{"run_id", run_id},
                    {"count", static_cast<int64_t>(rows.size())},
                    {"items", db::RowsToJson(rows)}});
}

}  // namespace corvaneld::artifacts
