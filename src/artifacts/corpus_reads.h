#pragma once
// The historical corpus's read methods: the dogfood ids of a repository's bucket, the files of
// one id, and one file fetched back with its recorded SHA-256 verified. The corpus lives only in
// object storage; the one row read is the repository's bucket. Any thread.
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "db/connection.h"
#include "rpc/envelope.h"

namespace corvaneld::artifacts {

// corpus.list_historical_dogfoods. Result: {dogfood_ids}.
Result<json::Value> HandleCorpusListHistoricalDogfoods(Context& ctx, db::Runner& runner,
                                                       const rpc::Envelope& envelope);

// corpus.list_historical_dogfood_files. Parameter: dogfood_id. Result: {dogfood_id, files} with
// each file's rel_path, size_bytes and (when the store gives one) last_modified.
Result<json::Value> HandleCorpusListHistoricalDogfoodFiles(Context& ctx, db::Runner& runner,
                                                           const rpc::Envelope& envelope);

// corpus.fetch_historical_dogfood_file. Parameters: dogfood_id, rel_path. Result: {dogfood_id,
// rel_path, content_type, body_base64, sha256, size_bytes, source "blob"}.
Result<json::Value> HandleCorpusFetchHistoricalDogfoodFile(Context& ctx, db::Runner& runner,
                                                           const rpc::Envelope& envelope);

}  // namespace corvaneld::artifacts
