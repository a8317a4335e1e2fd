#pragma once
// archive.create: everything the database holds about one run, written as a self-verifying
// archive directory inside the run's repository (the run and its workflow snapshot as JSON, the
// rows of the run-scoped tables as JSON lines, and a manifest sealed by bundle_sha256). Reads
// outside any transaction, changes no table. Handlers may run on any thread; writers of one
// directory take turns.
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "db/connection.h"
#include "rpc/envelope.h"

namespace corvaneld::views {

inline constexpr char kRunArchiveSchema[] = "corvanel.run_archive.v1";

// archive.create. Parameters: repository_id, run_id, out (a directory relative to the repository
// root). Result: {status "archived", run_id, out, manifest_path, row_counts, bundle_sha256}.
Result<json::Value> HandleArchiveCreate(Context& ctx, db::Runner& runner,
                                        const rpc::Envelope& envelope);

// A column value as the archive writes it: times as RFC 3339 whole seconds in the offset the
// database delivered, bytes holding JSON decoded, everything else as its JSON form.
json::Value normalizeArchiveValue(const db::Value& value);

// SHA-256 of the manifest without bundle_sha256, as compact JSON with sorted keys and "<", ">"
// and "&" written as they are.
Result<std::string> canonicalArchiveManifestSHA(const json::Value& manifest);

}  // namespace corvaneld::views
