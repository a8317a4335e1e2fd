/*
 * Carries one request through the parameter checks, the decode, the bucket lookup and the key
 * checks before the store is first asked about the object. The SHA-256 of the decoded bytes drives
 * the rest: it is compared with the recorded one, handed to the verified upload and returned. The
 * successful outcomes share one answer shape and differ in status.
 */
#include "artifacts/corpus_migrate.h"

#include <memory>
#include <string>

#include "artifacts/corpus.h"
#include "artifacts/publish.h"
#include "artifacts/register.h"
#include "artifacts/storage.h"
#include "base/crypto.h"
#include "base/format.h"
#include "blob/client.h"
#include "blob/names.h"
#include "rpc/codes.h"
#include "runs/artifact_kinds.h"
#include "toolkit/toolkit.h"

namespace corvaneld::artifacts {

using toolkit::boolParam;
using toolkit::requireRepositoryID;
using toolkit::stringParam;

Result<json::Value> HandleCorpusMigrateHistoricalDogfoodFile(Context& ctx, db::Runner& runner,
                                                             const rpc::Envelope& envelope) {
  const std::string repository_id = TRY(requireRepositoryID(envelope));
  const std::string dogfood_id = stringParam(envelope, "dogfood_id");
  const std::string rel_path = stringParam(envelope, "rel_path");
  const std::string body_base64 = stringParam(envelope, "body_base64");
  // The number 7 as dogfood_id lands here too, since stringParam gives an empty string for it. A
  // zero-byte file has an empty base64 text and is therefore refused as well.
  if (dogfood_id.empty() || rel_path.empty() || body_base64.empty()) {
    return rpc::NewError(
        rpc::codes::kSchemaInvalid,
        "corpus.migrate_historical_dogfood_file requires dogfood_id, rel_path, body_base64");
  }
  if (!artifacts::validDogfoodID(dogfood_id)) {
    return rpc::NewError(rpc::codes::kSchemaInvalid, "dogfood_id must not contain path separators");
  }
  if (!artifacts::validCorpusRelPath(rel_path)) {
    return rpc::NewError(rpc::codes::kSchemaInvalid,
                         "rel_path must be a sanitized repo-relative path");
  }
  // The content type becomes a header of the upload: nothing but printable ASCII gets there.
  const std::string requested_type = stringParam(envelope, "content_type");
  if (!artifacts::printableContentType(requested_type)) {
    return rpc::NewError(rpc::codes::kSchemaInvalid, "content_type must be printable ASCII");
  }
  const std::shared_ptr<blob::Client>& client = packageBlobClient();
  if (client == nullptr) {
    return rpc::NewError(
        rpc::codes::kBlobDisabled,
        "daemon is not configured for blob storage (CORVANEL_BLOB_ENDPOINT unset)");
  }
  auto body = base::Base64Decode(body_base64);
  if (!body.ok()) {
    return rpc::NewError(rpc::codes::kSchemaInvalid,
                         "body_base64 decode failed: " + body.error().text());
  }
  // Hashes the decoded bytes, not the base64 text, so the result can be compared with the digest
  // recorded on the object.
  const std::string digest = base::Sha256Hex(*body);
  const std::string bucket = TRY(artifacts::lookupRepoBlobBucket(ctx, runner, repository_id));
  if (bucket.empty()) {
    return rpc::NewError(rpc::codes::kBlobDisabled,
                         Sprintf("repository %s has no blob_bucket configured (run `corvanel "
                                 "adopt --apply-blob-creation` first)",
                                 repository_id),
                         json::Obj({{"repository_id", repository_id}}));
  }
  // Drops a leading "./": "df-1" with "./notes/a.md" gives "dogfood-historical/df-1/notes/a.md".
  const std::string key = blob::HistoricalDogfoodKey(dogfood_id, rel_path);
  // A key the store cannot take is the client's mistake, said before the store is asked.
  if (Status usable = blob::ValidateObjectKey(key); !usable.ok()) {
    return rpc::NewError(rpc::codes::kSchemaInvalid, usable.error().text());
  }
  if (Status segments = blob::ValidateKeySegments(key); !segments.ok()) {
    return rpc::NewError(rpc::codes::kArtifactError, segments.error().text());
  }
  auto answer = [&](const char* status) {
    return json::Obj({{"status", status},
                      {"blob_key", key},
                      {"sha256", digest},
                      {"size_bytes", static_cast<int64_t>(body->size())}});
  };

  auto remote = client->RemoteSha256(ctx, bucket, key);
  if (!remote.ok()) {
    return rpc::NewError(rpc::codes::kBlobHeadFailed, remote.error().text(),
                         json::Obj({{"bucket", bucket}, {"key", key}}));
  }
  // Decided before dry_run, so a dry run over identical bytes answers "skipped_already_present".
  // An object without a recorded digest does not match and is uploaded over.
  if (remote->Exists && remote->Sha256 == digest) return answer("skipped_already_present");
  if (boolParam(envelope, "dry_run")) return answer("would_upload");

  // Uses another suffix table than contentTypeForRelPath: a ".yaml" file without a requested type
  // is stored as application/octet-stream, yet fetched as application/x-yaml.
  const std::string content_type =
      requested_type.empty() ? runs::artifactContentType(rel_path) : requested_type;
  // TRY returns on an error, so "uploaded" is answered only once the upload and its check have
  // succeeded.
  TRY(putVerified(ctx, *client, bucket, key, content_type, *body, digest));
  return answer("uploaded");
}

}  // namespace corvaneld::artifacts
