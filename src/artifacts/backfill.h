#pragma once
// artifact.backfill_blob: copies the body of an artifact published without a stored copy into
// the repository's bucket after the fact. The file is read again through the safe file layer,
// must still hash to the published digest, and is uploaded under the key publishing would have
// used; the row's three blob columns (the only ones an artifact row may change) are then set
// and artifact.blob_backfilled appended. Any thread; the reads and the upload hold no
// transaction, the write is one short transaction of its own.
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "db/connection.h"
#include "rpc/envelope.h"

namespace corvaneld::artifacts {

// Parameters: repository_id, artifact_id, dry_run (only the JSON true). Result: {status
// "skipped_already_in_blob", artifact_id, blob_key} or {status "would_backfill" or
// "backfilled", artifact_id, blob_key, blob_sha256, size_bytes, kind}.
Result<json::Value> HandleArtifactBackfillBlob(Context& ctx, db::Runner& runner,
                                               const rpc::Envelope& envelope);

// The back-fill: the row is read and the file read, checked and uploaded with no transaction
// open (the reads take no lock), then the row's blob columns and the event are written in one
// transaction. An object stored before a later failure stays in the bucket.
Result<json::Value> backfillArtifactBlob(Context& ctx, db::Runner& runner,
                                         std::string_view repository_id,
                                         std::string_view artifact_id, bool dry_run);

}  // namespace corvaneld::artifacts
