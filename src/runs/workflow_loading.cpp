// workflowForRun.
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "runs/run.h"
#include "toolkit/toolkit.h"

namespace corvaneld::runs {
namespace {

constexpr std::string_view kSnapshotSQL =
    "SELECT workflow_json FROM corvaneld.workflow_snapshots WHERE repository_id = $1::text AND "
    "workflow_snapshot_id = $2::text";

}  // namespace

Result<WorkflowDocument> workflowForRun(Context& ctx, db::Queryer& tx,
                                        std::string_view repository_id, const db::Row& run) {
  db::Row row = TRY(tx.QueryRow(ctx, kSnapshotSQL,
                                {repository_id, toolkit::textForm(run, "workflow_snapshot_id")}));
  db::Value& stored = row["workflow_json"];
  // The decoded document is taken over as it is, not copied: a workflow holds every job's
  // definition and can be large.
  if (stored.kind() == db::Value::Kind::kJson && stored.as_json().is_object()) {
    return WorkflowDocument(std::make_shared<const json::Value>(stored.take_json()));
  }
  return WorkflowDocument(std::make_shared<const json::Value>(toolkit::asMap(stored)));
}

}  // namespace corvaneld::runs
