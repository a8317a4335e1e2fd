#pragma once
// corpus.migrate_historical_dogfood_file: copies one file, sent by the client in base64, into
// the repository's bucket under its dogfood id. It writes an object and no row and opens no
// transaction; bytes already stored under the key with the same SHA-256 are left alone. Any
// thread.
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "db/connection.h"
#include "rpc/envelope.h"

namespace corvaneld::artifacts {

// Parameters: repository_id, dogfood_id, rel_path, body_base64, content_type (optional, printable
// ASCII), dry_run (only the JSON true). Result: {status "skipped_already_present",
// "would_upload" or "uploaded", blob_key, sha256, size_bytes}.
Result<json::Value> HandleCorpusMigrateHistoricalDogfoodFile(Context& ctx, db::Runner& runner,
                                                             const rpc::Envelope& envelope);

}  // namespace corvaneld::artifacts
