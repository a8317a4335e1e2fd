#pragma once
// artifact.publish: an agent that holds a job's lease records a file it wrote in the repository
// as an artifact of the job. The kind, the job's write scope, the file (read through the safe
// file layer), its bylines and its front matter are checked; the content is hashed, copied into
// the repository's bucket when object storage is configured and the kind is routed there (before
// the transaction: the repository is held only to check again and record), and recorded as one
// append-only artifacts row with an artifact.published event. A repeat of the same bytes at the
// same path answers already_published. Handlers may run on any thread, each with its own
// transaction.
#include <optional>
#include <string>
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
// Without a body prepared ahead (PublishOptions::prepared), the object store, when the room has
// a client, is written while the locks are held; an object stored before a later failure stays
// in the bucket.
Result<json::Value> publishArtifact(Context& ctx, db::TxRunner& tx, std::string_view repository_id,
                                    std::string_view session_id, std::string_view job_id,
                                    std::string_view lease_id, std::string_view kind,
                                    std::string_view logical_name, std::string_view path);

// The copy of a body in object storage; empty when nothing was uploaded.
struct StoredCopy {
  std::string key;
  std::string sha256;
  std::string content_type;
};

// A publication's body read, checked, hashed and, where it goes there, stored in object storage
// before the transaction that records it. The object key is the publication's own
// (blob::ArtifactKey), so storing it again is harmless.
struct PreparedArtifact {
  std::string file_path;  // the file read, absolute
  std::string content;    // after the synthesis repair
  std::string digest;
  StoredCopy copy;
};

// What publishing on behalf of a session that is gone leaves out: the recovery sweep publishes
// under a lease that has expired, keeps the copy out of object storage, and counts a file it
// cannot read as missing. `prepared`, when given, is the body prepareArtifact read and stored
// for the same request: the transaction checks everything again but the file and records it.
struct PublishOptions {
  bool check_lease = true;
  bool upload = true;
  bool unreadable_is_missing = false;
  const PreparedArtifact* prepared = nullptr;
};

// The checks of publishArtifact without a transaction or its locks, then the read body and its
// upload (stored when publishing would). Nothing when a check refuses, and no upload when a
// publication of the same name exists: the transaction then answers. A failed upload is
// returned (blob_publish_failed), as publishing answers it. Callers hold the publication's
// turn (publicationTurnName) from here until their transaction has ended, so that no other
// publication of the same name in this daemon writes its object in between.
Result<std::optional<PreparedArtifact>> prepareArtifact(
    Context& ctx, db::Runner& runner, std::string_view repository_id, std::string_view session_id,
    std::string_view job_id, std::string_view lease_id, std::string_view kind,
    std::string_view logical_name, std::string_view path);
// The name of a publication's base::NamedTurn.
std::string publicationTurnName(std::string_view repository_id, std::string_view job_id,
                                std::string_view logical_name);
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
