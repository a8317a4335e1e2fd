#pragma once
// Artifact content reads: artifact.get_content answers one artifact's body, from the object
// store when the artifact has a stored copy there and from its file in the repository otherwise,
// verified against the recorded SHA-256 when there is one; artifact.list_for_run lists a run's
// artifact rows. Both read on the shared runner without a transaction and change nothing. The
// repository file is read through the safe file layer (beneath the registered root, no symbolic
// link, regular files only, at most 256 MiB). A body is hashed and base64-encoded as it is read,
// straight into the text the answer holds, whose size is charged to the request's share of the
// memory budget before it is allocated (request_budget_exhausted when it does not fit). Any
// thread.
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "db/connection.h"
#include "rpc/envelope.h"

namespace corvaneld::artifacts {

// artifact.get_content. Parameter: artifact_id. Result: {artifact_id, content_type, body_base64,
// sha256, verified, source "blob" or "repo_path"}.
Result<json::Value> HandleArtifactGetContent(Context& ctx, db::Runner& runner,
                                             const rpc::Envelope& envelope);

// artifact.list_for_run. Parameter: run_id. Result: {run_id, count, items}, oldest first.
Result<json::Value> HandleArtifactListForRun(Context& ctx, db::Runner& runner,
                                             const rpc::Envelope& envelope);

// The two ways of reading a body; each answers the result object or an RPC error.
Result<json::Value> getContentFromBlob(Context& ctx, db::Queryer& runner,
                                       std::string_view repository_id, std::string_view artifact_id,
                                       const db::Row& artifact, std::string_view blob_key,
                                       std::string_view blob_sha256,
                                       std::string_view content_sha256);
Result<json::Value> getContentFromRepoPath(Context& ctx, db::Queryer& runner,
                                           std::string_view repository_id,
                                           std::string_view artifact_id, const db::Row& artifact,
                                           std::string_view content_sha256);

}  // namespace corvaneld::artifacts
