#pragma once
// artifact.publish: an agent that holds a job's lease records a file it wrote in the repository
// as an artifact of the job. The kind, the job's write scope, the file (read through the safe
// file layer), its bylines and its front matter are checked; the content is hashed, copied into
// the repository's bucket when object storage is configured and the kind is routed there, and
// recorded as one append-only artifacts row with an artifact.published event. A repeat of the
// same bytes at the same path answers already_published. Handlers may run on any thread, each
// with its own transaction.
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "db/connection.h"
#include "rpc/envelope.h"

namespace corvaneld::blob {
class Client;
}  // namespace corvaneld::blob

namespace corvaneld::artifacts {

// artifact.publish, publish_artifact. Parameters: repository_id, session_id, job_id, lease_id,
// kind, logical_name, path. Result: {status "published", artifact_id, sha256, blob_key (when
// uploaded)} or {status "already_published", artifact_id}.
Result<json::Value> HandlePublishArtifact(Context& ctx, db::Runner& runner,
                                          const rpc::Envelope& envelope);

// The publication itself inside the caller's transaction (review submission and the recovery
// sweeps call it too): locks the job, then checks the lease (activeLeaseFor), the kind, the write
// scope, the file, the bylines and the front matter, in that order; the first refusal ends it.
// The object store, when the room has a client, is written while the locks are held; an
// object stored before a later failure stays in the bucket.
Result<json::Value> publishArtifact(Context& ctx, db::TxRunner& tx, std::string_view repository_id,
                                    std::string_view session_id, std::string_view job_id,
                                    std::string_view lease_id, std::string_view kind,
                                    std::string_view logical_name, std::string_view path);

// What publishing on behalf of a session that is gone leaves out: the recovery sweep publishes
// under a lease that has expired, keeps the copy out of object storage, and counts a file it
// cannot read as missing.
struct PublishOptions {
  bool check_lease = true;
  bool upload = true;
  bool unreadable_is_missing = false;
};
Result<json::Value> publishArtifactWith(Context& ctx, db::TxRunner& tx,
                                        std::string_view repository_id, std::string_view session_id,
                                        std::string_view job_id, std::string_view lease_id,
                                        std::string_view kind, std::string_view logical_name,
                                        std::string_view path, const PublishOptions& options);

// Stores `body` under the key with PutBytes and requires the digest the store reports to be
// `digest`. Failures are blob_publish_failed: the store's failure text with details bucket and
// key, or "sha256 mismatch after upload" with bucket, key, expected and got. Publishing, blob
// backfill and the corpus upload share it.
Status putVerified(Context& ctx, blob::Client& client, std::string_view bucket,
                   std::string_view key, std::string_view content_type, std::string_view body,
                   std::string_view digest);

}  // namespace corvaneld::artifacts
