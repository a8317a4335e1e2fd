#pragma once
// A run's record for people and tools: run.summary (the run, its jobs, artifacts, verdicts and
// the doctor's report), evidence.export (the same written as a Markdown file in the repository
// with the data embedded as a JSON snapshot) and corpus.export (the repository's artifact rows,
// newest first). Reads outside any transaction; both run.summary and evidence.export run the
// doctor, which writes its probe object. Handlers may run on any thread.
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "db/connection.h"
#include "rpc/envelope.h"

namespace corvaneld::views {

// The first line of every evidence file; only a file that begins with it is ever replaced.
inline constexpr char kEvidenceHeading[] = "# Corvanel Evidence Export\n";

Result<json::Value> HandleRunSummary(Context& ctx, db::Runner& runner,
                                     const rpc::Envelope& envelope);
Result<json::Value> HandleEvidenceExport(Context& ctx, db::Runner& runner,
                                         const rpc::Envelope& envelope);
Result<json::Value> HandleCorpusExport(Context& ctx, db::Runner& runner,
                                       const rpc::Envelope& envelope);

// The evidence file: heading, run id, state, branch (when there is one) and the snapshot as
// indented JSON in a fenced block.
Result<std::string> renderEvidenceMarkdown(const json::Value& run, const json::Value& snapshot);

}  // namespace corvaneld::views
