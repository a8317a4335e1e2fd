#pragma once
// workflow.upgrade: rewrites an existing workflow file of a registered repository. By default it
// reconciles the document's harness profiles with the template catalog (filling what is
// missing, reporting instructions that differ, replacing them only with `force`); with
// `add_phases` it converts a version 1 document into phases (add_phases.h). Either refuses to
// change a file from which a run that has not finished was prepared. The file is read and
// replaced without following a link anywhere on its way, and replaced only while its name still
// holds the file that was read. Writes no table. Any thread.
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/files.h"
#include "base/json.h"
#include "db/connection.h"
#include "generation/write.h"
#include "rpc/envelope.h"

namespace corvaneld::generation {

struct UpgradeOptions {
  std::string Path;
  bool Force = false;
  bool DryRun = false;
  bool AddPhases = false;
  bool Apply = false;
};

Result<json::Value> HandleWorkflowUpgrade(Context& ctx, db::Runner& runner,
                                          const rpc::Envelope& envelope);

// `runner` null stands for a runner without row queries: the upgrade then refuses.
Result<json::Value> Upgrade(Context& ctx, db::Queryer* runner, std::string_view repository_id,
                            std::string_view repo_root, const UpgradeOptions& options);

// The ids of the repository's runs that are not finished and were prepared from the file (by its
// absolute or repository-relative path), in run id order.
Result<std::vector<std::string>> RunningRunsForWorkflow(Context& ctx, db::Queryer* runner,
                                                        std::string_view repository_id,
                                                        std::string_view repo_root,
                                                        std::string_view workflow_path);
// The absolute cleaned path and, when it lies inside the root, the repository-relative one;
// distinct, in byte order.
std::vector<std::string> workflowSourcePathCandidates(std::string_view repo_root,
                                                      std::string_view workflow_path);

// A workflow file as read for an upgrade: where it is, the file that was read, its document (a
// JSON object with numbers read as doubles).
struct WorkflowFile {
  Target target;
  base::UniqueFd root_fd;
  base::FileInfo info;
  json::Flat document;
};
// Replaces the file with `content`, at its mode, only while the name still holds the file that
// was read.
Status rewriteWorkflowFile(const WorkflowFile& file, std::string_view content);

inline constexpr char kRefuseRunning[] =
    "workflow upgrade refuses to mutate a workflow with non-terminal runs: ";

}  // namespace corvaneld::generation
