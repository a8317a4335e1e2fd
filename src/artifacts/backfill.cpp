/*
 * Copies an already published artifact's file into blob storage and records where it went. The row
 * is read first and each value taken from it is checked before use: kind, path, digest, then the
 * key built from its names. A dry run passes through the same checks and stops just before the
 * upload. A real run uploads first and only then opens a transaction that sets the blob columns
 * and appends the event together. The request handler merely validates parameters and hands over.
 */
#include "artifacts/backfill.h"

#include <memory>
#include <string>

#include "artifacts/files.h"
#include "artifacts/publish.h"
#include "artifacts/register.h"
#include "artifacts/storage.h"
#include "base/format.h"
#include "base/paths.h"
#include "blob/client.h"
#include "blob/names.h"
#include "rpc/codes.h"
#include "runs/artifact_kinds.h"
#include "toolkit/events.h"
#include "toolkit/toolkit.h"

namespace corvaneld::artifacts {

using toolkit::appendEvent;
using toolkit::boolParam;
using toolkit::queryRows;
using toolkit::requireRepositoryID;
using toolkit::sha256Hex;
using toolkit::stringParam;
using toolkit::withTx;

namespace {

// The artifact with its repository's root, whatever the repository's state.
constexpr char kSelectArtifact[] =
    "SELECT a.run_id, a.job_id, a.logical_name, a.artifact_kind, a.repo_path, a.content_sha256, "
    "a.blob_key, r.repo_root FROM corvaneld.artifacts a LEFT JOIN corvaneld.repositories r "
    "ON r.repository_id = a.repository_id "
    "WHERE a.repository_id = $1::text AND a.artifact_id = $2::text LIMIT 1";

// The placeholders follow the argument order of the Exec call in backfillArtifactBlob: repository,
// artifact, key, digest, content type. Changing one means changing the other.
constexpr char kSetBlobColumns[] =
    "UPDATE corvaneld.artifacts SET blob_key = $3::text, blob_sha256 = $4::text, "
    "blob_content_type = $5::text WHERE repository_id = $1::text AND artifact_id = $2::text";

// A text column as text; null and every other value count as empty.
std::string text(const db::Row& row, std::string_view column) {
  // A column absent from the row also reads as empty. The left join gives a null repo_root when no
  // repository row matches, and that null arrives here.
  auto value = row.find(column);
  if (value == row.end() || value->second.kind() != db::Value::Kind::kText) return std::string();
  return value->second.as_text();
}

Error blobDisabled() {
  return rpc::NewError(rpc::codes::kBlobDisabled,
                       "daemon is not configured for blob storage (CORVANEL_BLOB_ENDPOINT unset)");
}

}  // namespace

// Checks run from cheap to costly, so the first failing one decides the answer: the row's own
// values, then the file, then the bucket and the key.
Result<json::Value> backfillArtifactBlob(Context& ctx, db::Runner& runner,
                                         std::string_view repository_id,
                                         std::string_view artifact_id, bool dry_run) {
  const std::shared_ptr<blob::Client>& client = packageBlobClient();
  if (client == nullptr) return blobDisabled();
  const db::Rows rows =
      TRY(queryRows(ctx, runner, kSelectArtifact, {repository_id, artifact_id}));
  if (rows.empty()) {
    return rpc::NewError(rpc::codes::kNotFound, "artifact not found: " + std::string(artifact_id));
  }
  const db::Row& row = rows.front();
  const std::string existing_key = text(row, "blob_key");
  // This comes before the kind and file checks, so an artifact with a recorded key gets the same
  // answer even after its file is gone.
  if (!existing_key.empty()) {
    return json::Obj({{"status", "skipped_already_in_blob"},
                      {"artifact_id", artifact_id},
                      {"blob_key", existing_key}});
  }
  const std::string kind = text(row, "artifact_kind");
  if (!runs::isBlobRoutedKind(kind)) {
    return rpc::NewError(rpc::codes::kInvalidTransition,
                         Sprintf("artifact kind %q is not blob-routed (see blobRoutedKinds); only "
                                 "finding/synthesis/*_ledger/etc. are eligible for backfill",
                                 kind),
                         json::Obj({{"skipped_kind", kind}}));
  }
  const std::string run_id = text(row, "run_id");
  const std::string job_id = text(row, "job_id");
  const std::string logical_name = text(row, "logical_name");
  const std::string repo_path = text(row, "repo_path");
  const std::string repo_root = text(row, "repo_root");
  // The first three values form the object key and the last two locate the file. Nulls were turned
  // into empty strings above, so one test catches both.
  if (run_id.empty() || job_id.empty() || logical_name.empty() || repo_path.empty() ||
      repo_root.empty()) {
    return rpc::NewError(rpc::codes::kInvalidTransition,
                         "artifact row missing run_id / job_id / logical_name / repo_path / "
                         "repo_root for blob key derivation");
  }
  // The search for ".." is by substring, not by path segment, so "docs/a..b.md" is refused just
  // like "docs/../x.md".
  if (repo_path.starts_with("/") || repo_path.find("..") != std::string::npos) {
    return rpc::NewError(rpc::codes::kSchemaInvalid,
                         "repo_path must be a sanitized repo-relative path");
  }

  // Beneath the registered root, never through a symbolic link, a regular file of at most
  // 256 MiB: the same read publishing made.
  auto file = artifacts::readArtifactFile(repo_root, base::Join(repo_root, repo_path));
  if (!file.ok()) {
    return rpc::NewError(rpc::codes::kFileReadFailed, file.error().text(),
                         json::Obj({{"repo_root", repo_root}, {"repo_path", repo_path}}));
  }
  const std::string digest = sha256Hex(file->content);
  const std::string row_sha = text(row, "content_sha256");
  // A row without a recorded digest skips the comparison, and the digest of the bytes just read is
  // used from here on.
  if (!row_sha.empty() && row_sha != digest) {
    return rpc::NewError(
        rpc::codes::kSha256Mismatch,
        "file body sha256 does not match artifact.content_sha256 \u2014 repo file "
        "has drifted from the published artifact",
        json::Obj({{"repo_path", repo_path}, {"file_sha", digest}, {"row_sha", row_sha}}));
  }
  // The lookup follows the file checks, so a drifted or missing file is reported even when the
  // repository has no bucket.
  const std::string bucket = TRY(artifacts::lookupRepoBlobBucket(ctx, runner, repository_id));
  if (bucket.empty()) {
    return rpc::NewError(rpc::codes::kBlobDisabled,
                         Sprintf("repository %s has no blob_bucket configured", repository_id),
                         json::Obj({{"repository_id", repository_id}}));
  }
  const std::string key = blob::ArtifactKey(run_id, job_id, logical_name);
  // The logical name is part of the key, so a name ending in "/.." would give a ".." segment. Such
  // keys are refused before the upload, in a dry run too.
  if (Status segments = blob::ValidateKeySegments(key); !segments.ok()) {
    return rpc::NewError(rpc::codes::kArtifactError, segments.error().text());
  }
  const std::string content_type = runs::artifactContentType(repo_path);
  const auto size = static_cast<int64_t>(file->content.size());
  // Shared by the dry and the real run, so their answers differ only in status. It refers to the
  // locals above and must not outlive this call.
  auto answer = [&](const char* status) {
    return json::Obj({{"status", status},
                      {"artifact_id", artifact_id},
                      {"blob_key", key},
                      {"blob_sha256", digest},
                      {"size_bytes", size},
                      {"kind", kind}});
  };
  if (dry_run) return answer("would_backfill");

  // The upload holds no transaction; the key, digest and content type it records are the ones a
  // concurrent back-fill of the same artifact would record too.
  TRY(putVerified(ctx, *client, bucket, key, content_type, file->content, digest));
  // The column update and the event share one transaction, so neither is recorded without the
  // other.
  return withTx(ctx, runner, repository_id, [&](db::TxRunner& tx) -> Result<json::Value> {
    TRY(tx.Exec(ctx, kSetBlobColumns, {repository_id, artifact_id, key, digest, content_type}));
    TRY(appendEvent(ctx, tx, repository_id,
                    {.run_id = run_id,
                     .job_id = job_id,
                     .artifact_id = artifact_id,
                     .type = "artifact.blob_backfilled",
                     .payload = json::Obj({{"artifact_id", artifact_id},
                                           {"blob_key", key},
                                           {"blob_sha256", digest},
                                           {"size_bytes", size},
                                           {"kind", kind}})}));
    return answer("backfilled");
  });
}

Result<json::Value> HandleArtifactBackfillBlob(Context& ctx, db::Runner& runner,
                                               const rpc::Envelope& envelope) {
  const std::string repository_id = TRY(requireRepositoryID(envelope));
  // A value that is not a string, such as the number 7, reads as empty and gets the same refusal
  // as an absent one.
  const std::string artifact_id = stringParam(envelope, "artifact_id");
  if (artifact_id.empty()) {
    return rpc::NewError(rpc::codes::kSchemaInvalid, "artifact.backfill_blob requires artifact_id");
  }
  // Tested after the parameters, so a malformed request is reported as such even when no blob
  // client is configured.
  if (packageBlobClient() == nullptr) return blobDisabled();
  // Anything but the JSON value true counts as false and leads to a real back-fill.
  const bool dry_run = boolParam(envelope, "dry_run");
  return backfillArtifactBlob(ctx, runner, repository_id, artifact_id, dry_run);
}

}  // namespace corvaneld::artifacts
