/*
 * Upgrades a workflow file in place, either by bringing its harness profiles in line with the
 * catalog or, when add_phases is set, by handing it to upgradeAddPhases. A request becomes options
 * in HandleWorkflowUpgrade, and Upgrade then reads and checks the file before choosing a branch.
 * The WorkflowFile made by that read carries the root descriptor, the file's info and the parsed
 * document through to the rewrite. For profiles, unfinished runs are looked up first, the edits
 * are worked out on the side, and a single conflict keeps the whole file from being written.
 */
#include "generation/upgrade.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <utility>

#include "base/paths.h"
#include "base/text.h"
#include "generation/add_phases.h"
#include "generation/errors.h"
#include "generation/lanes.h"
#include "generation/methods.h"
#include "generation/readers.h"
#include "generation/render.h"
#include "toolkit/reads.h"
#include "toolkit/repository.h"
#include "toolkit/toolkit.h"

namespace corvaneld::generation {

namespace {

constexpr char kNoQueryAccess[] =
    "workflow upgrade cannot verify non-terminal runs because daemon PostgreSQL query access is "
    "unavailable";
constexpr char kNoProfilesNote[] = "workflow has no harness_profiles section; nothing to upgrade";
constexpr char kConflictHint[] =
    "rerun with force to overwrite, or edit the profile to match the catalog first";
constexpr char kInstructionField[] = "native_delegation.instruction";

// A run that has not finished, whose snapshot came from one of the candidate paths.
constexpr char kRunningRuns[] =
    "SELECT r.run_id FROM corvaneld.runs r JOIN corvaneld.workflow_snapshots w "
    "ON w.repository_id = r.repository_id AND w.workflow_snapshot_id = r.workflow_snapshot_id "
    "WHERE r.repository_id = $1::text AND r.state NOT IN ('completed', 'failed', 'canceled') "
    "AND w.source_path = ANY($2::text[]) ORDER BY r.run_id";

// Resolves, inspects and reads the file and decodes its document (numbers as doubles).
Result<WorkflowFile> readWorkflowFile(std::string_view repo_root, std::string_view path) {
  WorkflowFile file;
  file.target = TRY(resolveTarget(repo_root, path));
  const std::string& abs = file.target.abs;
  // The lookups below go through this one descriptor with a path relative to it, and the rewrite
  // uses it again later.
  file.root_fd = TRY(base::OpenRoot(file.target.root));
  auto notRegular = [&] {
    return genErr("workflow upgrade target is not a regular file: " + abs, "path");
  };
  // Looks at the file before reading it, so that a directory or a pipe is turned away by its kind.
  auto info = base::LstatBeneath(file.root_fd.get(), file.target.rel);
  if (!info.ok()) {
    if (info.error().errnum() == ENOENT) {
      return genErr("workflow upgrade target does not exist: " + abs, "path");
    }
    // A link, at the file or on the way to it, is never followed.
    if (info.error().errnum() == ELOOP) return notRegular();
    return std::move(info).error();
  }
  if (info->kind != base::FileKind::kRegular) return notRegular();
  // The size of the read is bounded by kMaxInspectBytes.
  auto read = base::ReadFileWithInfoBeneath(file.root_fd.get(), file.target.rel, kMaxInspectBytes);
  if (!read.ok()) {
    // Replaced by something else since it was looked at.
    if (read.error().errnum() == ELOOP || read.error().errnum() == EISDIR) return notRegular();
    return std::move(read).error();
  }
  // The file can change between the look and the read, so the kind is checked again on the info
  // that came with the data.
  if (read->info.kind != base::FileKind::kRegular) return notRegular();
  // Keeps the info from the read rather than from the earlier look, so that it describes the bytes
  // parsed below. The rewrite takes the permissions from it.
  file.info = read->info;
  auto doc = json::ParseFlat(std::move(read->data));
  if (!doc.ok()) return genErr("workflow JSON is invalid: " + doc.error().text(), "path");
  // An array or a bare value is valid JSON but has no keys to look up, and the steps that follow
  // search the root by key.
  if (!doc->root().is_object()) {
    return genErr("workflow JSON is invalid: not a JSON object", "path");
  }
  file.document = std::move(doc).value();
  return file;
}

// Requires schema_version to be present and not null, without comparing its value with any
// particular version.
Status validateWorkflowForUpgrade(const json::Flat& document) {
  const json::Flat::Ref version = document.root().find("schema_version");
  if (!version || version.is_null()) {
    return genErr("workflow config must declare schema_version", "schema_version");
  }
  return OkStatus();
}

// Collects the outcome over all profiles. The profiles object replaces the whole section on a
// write, so untouched profiles have to be put in it too or they would be lost.
struct Reconciled {
  json::Object profiles;
  json::Value changes = json::Value::EmptyArray();
  json::Value conflicts = json::Value::EmptyArray();
};

// Compares one profile with its catalog entry and files the result in out. An instruction of "  "
// is filled in as a plain change. One reading "mine" becomes a conflict without force, and with
// force a change marked as forced.
void reconcileProfile(const std::string& id, const json::Value& body, bool force, Reconciled& out) {
  if (!body.is_object()) {
    out.profiles[id] = body;
    return;
  }
  json::Value copy = body;
  const json::Value* family = body.find("tool_family");
  // The catalog is read anew for every profile; a profile of no known family stays as it is.
  std::optional<json::Value> fragment =
      family == nullptr ? std::nullopt : harnessFragmentByToolFamily(textForm(*family));
  if (!fragment) {
    out.profiles[id] = std::move(copy);
    return;
  }
  // A native_delegation that is not an object counts as having no keys, so the instruction and
  // mode are both looked for in an empty object.
  json::Value native = json::Value::EmptyObject();
  if (const json::Value* n = body.find("native_delegation"); n != nullptr && n->is_object()) {
    native = *n;
  }
  const std::string catalog = textOf(*fragment, "native_delegation_instruction");
  const json::Value* current = native.find("instruction");
  // The comparison is exact, so even a difference in spacing counts as a difference.
  const bool matches =
      current != nullptr && current->is_string() && current->as_string() == catalog;
  if (!matches) {
    // Blank means absent or a string of white space. A null or a number is present and not a
    // string, so replacing it takes force.
    const bool blank = current == nullptr ||
                       (current->is_string() && base::TrimSpace(current->as_string()).empty());
    // Copied now because current points into native, whose instruction may be overwritten a few
    // lines below.
    json::Value old = current == nullptr ? json::Value() : *current;
    if (blank || force) {
      json::Value change = json::Obj({{"profile_id", id},
                                      {"field", kInstructionField},
                                      {"old_value", std::move(old)},
                                      {"new_value", catalog}});
      if (!blank) change["forced"] = true;
      out.changes.push_back(std::move(change));
      native["instruction"] = catalog;
    } else {
      out.conflicts.push_back(json::Obj({{"profile_id", id},
                                         {"field", kInstructionField},
                                         {"current_value", std::move(old)},
                                         {"catalog_value", catalog}}));
    }
  }
  // A mode that is present is never compared or changed, whatever its value.
  if (native.find("mode") == nullptr) {
    const std::string mode = textOf(*fragment, "native_delegation_mode");
    // A catalog entry without a mode adds nothing, which avoids recording a change to an empty
    // value.
    if (!mode.empty()) {
      out.changes.push_back(json::Obj({{"profile_id", id},
                                       {"field", "native_delegation.mode"},
                                       {"old_value", json::Value()},
                                       {"new_value", mode}}));
      native["mode"] = mode;
    }
  }
  if (!native.as_object().empty()) copy["native_delegation"] = std::move(native);
  out.profiles[id] = std::move(copy);
}

// The common form of the answers; callers add a note, a hint or the list of runs where the status
// needs one.
json::Value answer(const WorkflowFile& file, const char* status, json::Value changes,
                   json::Value conflicts) {
  return json::Obj({{"workflow_path", file.target.abs},
                    {"status", status},
                    {"changes", std::move(changes)},
                    {"conflicts", std::move(conflicts)}});
}

Result<json::Value> upgradeHarnessProfiles(Context& ctx, db::Queryer* runner,
                                           std::string_view repository_id,
                                           std::string_view repo_root, const WorkflowFile& file,
                                           const UpgradeOptions& options) {
  // Comes before any other work and also on a dry run, so a failed lookup ends both kinds of call
  // with an error.
  const std::vector<std::string> running =
      TRY(RunningRunsForWorkflow(ctx, runner, repository_id, repo_root, file.target.abs));
  // A real upgrade stops here with an error naming the runs. A dry run goes on, so that it can
  // still report conflicts and planned changes.
  if (!running.empty() && !options.DryRun) {
    return genErr(kRefuseRunning + joinTexts(running, ", "), "path");
  }
  json::Value document = file.document.root().ToValue();
  const json::Value* profiles = document.find("harness_profiles");
  if (profiles == nullptr || !profiles->is_object() || profiles->as_object().empty()) {
    json::Value out = answer(file, options.DryRun ? "would_no_changes" : "no_changes",
                             json::Value::EmptyArray(), json::Value::EmptyArray());
    out["note"] = kNoProfilesNote;
    return out;
  }
  Reconciled r;
  // Works on the side in r and leaves the document alone, which keeps the profiles pointer valid
  // during the loop.
  for (const auto& [id, body] : profiles->as_object()) reconcileProfile(id, body, options.Force, r);

  // Conflicts are answered ahead of the dry run and running checks, with the same status either
  // way. The changes listed beside them have not been applied: one conflicting profile holds back
  // the others as well.
  if (!r.conflicts.as_array().empty()) {
    json::Value out =
        answer(file, "refused_conflict", std::move(r.changes), std::move(r.conflicts));
    out["hint"] = kConflictHint;
    return out;
  }
  // Has to be taken before the changes are moved into an answer.
  const bool changed = !r.changes.as_array().empty();
  // Reached on a dry run alone, since a real upgrade with unfinished runs has returned above. The
  // status is given even if there is nothing to change.
  if (!running.empty()) {
    json::Value out =
        answer(file, "would_refuse_running", std::move(r.changes), json::Value::EmptyArray());
    json::Value ids = json::Value::EmptyArray();
    for (const auto& id : running) ids.push_back(id);
    out["running_runs"] = std::move(ids);
    return out;
  }
  if (changed && options.DryRun) {
    return answer(file, "would_update", std::move(r.changes), json::Value::EmptyArray());
  }
  if (changed) {
    document["harness_profiles"] = std::move(r.profiles);
    // The new text is complete before the file is touched, so a failure to render it leaves the
    // file as it was.
    const std::string content = TRY(workflowFileContent(document));
    TRY(rewriteWorkflowFile(file, content));
    return answer(file, "updated", std::move(r.changes), json::Value::EmptyArray());
  }
  return answer(file, options.DryRun ? "would_no_changes" : "no_changes", json::Value::EmptyArray(),
                json::Value::EmptyArray());
}

}  // namespace

// Lists the spellings under which a snapshot may have recorded this file. With root /srv/repo and
// path /srv/repo/flows/w.json the result is that absolute path and flows/w.json.
std::vector<std::string> workflowSourcePathCandidates(std::string_view repo_root,
                                                      std::string_view workflow_path) {
  // The cleaned path is the fallback if no absolute one can be made.
  std::string abs = base::Clean(workflow_path);
  if (auto made = base::Abs(workflow_path); made.ok()) abs = *made;
  std::vector<std::string> out{abs};
  if (auto root = base::Abs(repo_root); root.ok()) {
    auto rel = base::Rel(*root, abs);
    // The root itself and paths outside it get no relative form. The test looks for "../" with its
    // slash, so a name inside the root that merely begins with two dots still qualifies.
    if (rel.ok() && *rel != "." && *rel != ".." && rel->rfind("../", 0) != 0) {
      out.push_back(*rel);
    }
  }
  return uniqueSortedStrings(std::move(out));
}

Result<std::vector<std::string>> RunningRunsForWorkflow(Context& ctx, db::Queryer* runner,
                                                        std::string_view repository_id,
                                                        std::string_view repo_root,
                                                        std::string_view workflow_path) {
  // An error and not an empty list, because callers read an empty list as leave to write.
  if (runner == nullptr) return genErr(kNoQueryAccess, "path");
  const std::vector<std::string> candidates =
      workflowSourcePathCandidates(repo_root, workflow_path);
  auto rows = toolkit::collectRows(ctx, *runner, kRunningRuns,
                                   {repository_id, toolkit::textArrayLiteral(candidates)});
  // A failed query is likewise reported as a failed check and not as an absence of runs.
  if (!rows.ok()) {
    return genErr("workflow upgrade cannot verify non-terminal runs using daemon PostgreSQL: " +
                      rows.error().text(),
                  "path");
  }
  std::vector<std::string> ids;
  ids.reserve(rows->size());
  for (const db::Row& row : *rows) ids.push_back(toolkit::textForm(row, "run_id"));
  return ids;
}

// Writes the content to a temporary file beside the target and then swaps it in, so the target is
// not overwritten piece by piece.
Status rewriteWorkflowFile(const WorkflowFile& file, std::string_view content) {
  const std::string& rel = file.target.rel;
  // Splits at the last slash: "flows/w.json" gives the directory flows and the name w.json, while
  // a file directly under the root gives an empty directory.
  const size_t slash = rel.rfind('/');
  const std::string dir_rel = slash == std::string::npos ? "" : rel.substr(0, slash);
  const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  // Held to the end of the function, so the temporary file and the swap fall under one lock for
  // writers that use the same mutex.
  std::lock_guard<std::mutex> lock(writerMutex());
  base::UniqueFd dir = TRY(base::OpenDirBeneath(file.root_fd.get(), dir_rel, false));
  const std::string tmp = tempName(name);
  // The permissions recorded at the read go onto the temporary file, since it takes the target's
  // place.
  TRY(base::WriteTempAt(dir.get(), tmp, content, file.info.perm, dir_rel));
  Status replaced = base::ReplaceSameFileAt(dir.get(), tmp, name, file.info, dir_rel);
  // Removes the leftover temporary file after a failed swap. The result of the removal is ignored
  // so that the caller gets the error of the swap itself.
  if (!replaced.ok()) unlinkat(dir.get(), tmp.c_str(), 0);
  return replaced;
}

Result<json::Value> Upgrade(Context& ctx, db::Queryer* runner, std::string_view repository_id,
                            std::string_view repo_root, const UpgradeOptions& options) {
  if (options.Path.empty()) return genErr("workflow.upgrade requires path", "path");
  WorkflowFile file = TRY(readWorkflowFile(repo_root, options.Path));
  TRY(validateWorkflowForUpgrade(file.document));
  // Of the switches, this branch is handed apply alone; force and dry_run have their effect in the
  // profile upgrade.
  if (options.AddPhases) {
    return upgradeAddPhases(ctx, runner, repository_id, repo_root, file, options.Apply);
  }
  return upgradeHarnessProfiles(ctx, runner, repository_id, repo_root, file, options);
}

Result<json::Value> HandleWorkflowUpgrade(Context& ctx, db::Runner& runner,
                                          const rpc::Envelope& envelope) {
  const std::string repository_id = TRY(toolkit::requireRepositoryID(envelope));
  UpgradeOptions options;
  // The path may come under any of these three parameter names. If none yields one, Upgrade
  // refuses the empty path.
  options.Path = firstStringParam(envelope, {"path", "workflow", "workflow_path"});
  // The root is looked up from the repository id and not taken from a path in the request.
  const std::string root = TRY(toolkit::activeRepositoryRoot(ctx, runner, repository_id));
  // Both runners answer row queries; the run guard needs them even for a dry run.
  db::Queryer* queryer = &runner;
  options.Force = toolkit::boolParam(envelope, "force");
  options.DryRun = toolkit::boolParam(envelope, "dry_run");
  options.AddPhases = toolkit::boolParam(envelope, "add_phases");
  options.Apply = toolkit::boolParam(envelope, "apply");
  return Upgrade(ctx, queryer, repository_id, root, options);
}

}  // namespace corvaneld::generation
