#include "runs/workflow.h"

#include <string>
#include <string_view>

#include "db/connection.h"
#include "rpc/codes.h"
#include "runs/prepare_rules.h"
#include "toolkit/reads.h"
#include "toolkit/toolkit.h"
#include "toolkit/values.h"
#include "workflowauthoring/document.h"
#include "workflowauthoring/plan.h"
#include "workflowtemplates/catalog.h"

namespace corvaneld::runs {

using toolkit::collectRows;
using toolkit::graphChoice;
namespace {

constexpr char kRouteRequiresRepository[] = "daemon RPC route requires repository_id";

const json::Value* param(const rpc::Envelope& envelope, std::string_view key) {
  return envelope.params.is_map() ? envelope.params.find(key) : nullptr;
}

// The parameter when it is non-empty text, else "".
std::string nonEmptyText(const rpc::Envelope& envelope, std::string_view key) {
  const json::Value* v = param(envelope, key);
  return (v != nullptr && v->is_string()) ? v->as_string() : std::string();
}

json::Value fieldPathDetails(std::string_view field_path) {
  return json::Obj({{"field_path", field_path}});
}

struct AuthoringInputs {
  std::string repository_id;
  std::string workflow_path;
  std::string repo_root;
};

// The repository's root from its registration; a removed registration counts as none.
Result<std::string> workflowAuthoringRepoRoot(Context& ctx, db::Runner& runner,
                                              const std::string& repository_id) {
  db::Rows rows = TRY(collectRows(ctx, runner,
                                  "SELECT repo_root FROM corvaneld.repositories "
                                  "WHERE repository_id = $1::text AND state <> 'removed' LIMIT 1",
                                  {repository_id}));
  if (rows.empty()) return rpc::NewError(rpc::codes::kRepoNotRegistered, kRouteRequiresRepository);
  auto it = rows.front().find("repo_root");
  if (it == rows.front().end() || it->second.kind() != db::Value::Kind::kText ||
      it->second.as_text().empty()) {
    return rpc::NewError(rpc::codes::kRepoNotRegistered, "daemon repository has no repo_root");
  }
  return it->second.as_text();
}

// The parameters the three document methods share, checked in this order: repository, path,
// then the registration (so a missing path is reported before an unknown repository).
Result<AuthoringInputs> workflowAuthoringInputs(Context& ctx, db::Runner& runner,
                                                const rpc::Envelope& envelope) {
  AuthoringInputs in;
  in.repository_id = TRY(toolkit::requireRepositoryID(envelope));
  in.workflow_path = nonEmptyText(envelope, "workflow_path");
  if (in.workflow_path.empty()) in.workflow_path = nonEmptyText(envelope, "path");
  if (in.workflow_path.empty()) {
    // A path of blanks passes here; loading refuses it with the same words under another code.
    return rpc::NewError(rpc::codes::kSchemaInvalid, "workflow_path must be a non-empty string",
                         fieldPathDetails("workflow_path"));
  }
  in.repo_root = TRY(workflowAuthoringRepoRoot(ctx, runner, in.repository_id));
  return in;
}

// A document problem becomes workflow_error with its message and, when it names a field, the
// field path; any other failure passes unchanged (the client sees internal_error).
Error workflowAuthoringError(const Error& err) {
  auto doc = workflowauthoring::AsDocumentError(err);
  if (!doc) return err;
  return workflowauthoring::MakeError(doc->message, doc->field_path);
}

template <typename T>
Result<T> authoring(Result<T> r) {
  if (!r.ok()) return workflowAuthoringError(r.error());
  return r;
}

Result<json::Value> loadDocument(const AuthoringInputs& in) {
  auto loaded = TRY(authoring(workflowauthoring::LoadFile(in.repo_root, in.workflow_path)));
  return std::move(loaded.document);
}

// A document whose phase pairs close a loop with its edges can never run to its end: planning
// refuses it as preparation does, with the same code and message. Validation is structural and
// leaves loops, of either kind, to them.
Status checkPhaseGates(const json::Value& doc) {
  auto checked = checkPhaseGateCycles(doc);
  if (!checked.ok()) return workflowauthoring::MakeError(checked.error().text(), "");
  return OkStatus();
}

// A catalog problem becomes workflow_error with its message and whichever of field path and
// hint it has; any other failure passes unchanged.
Error workflowTemplateError(const Error& err) {
  auto cat = workflowtemplates::AsCatalogError(err);
  if (!cat) return err;
  return workflowtemplates::MakeCatalogError(cat->message, cat->field_path, cat->hint);
}

template <typename T>
Result<T> templates(Result<T> r) {
  if (!r.ok()) return workflowTemplateError(r.error());
  return r;
}

const toolkit::ChoiceSet& workflowGraphFormats() {
  static const toolkit::ChoiceSet kFormats = {"json", "mermaid", "dot"};
  return kFormats;
}

// Built when the program starts, before any thread but main exists.
[[maybe_unused]] const bool kTablesBuilt = (workflowGraphFormats(), true);

}  // namespace

Result<json::Value> HandleWorkflowValidate(Context& ctx, db::Runner& runner,
                                           const rpc::Envelope& envelope) {
  AuthoringInputs in = TRY(workflowAuthoringInputs(ctx, runner, envelope));
  json::Value doc = TRY(loadDocument(in));
  const json::Value* id = doc.find("workflow_id");
  return json::Obj({{"workflow_id", id != nullptr ? *id : json::Value()}, {"valid", true}});
}

Result<json::Value> HandleWorkflowPlan(Context& ctx, db::Runner& runner,
                                       const rpc::Envelope& envelope) {
  AuthoringInputs in = TRY(workflowAuthoringInputs(ctx, runner, envelope));
  json::Value doc = TRY(loadDocument(in));
  TRY(authoring(checkPhaseGates(doc)));
  return authoring(workflowauthoring::Plan(doc));
}

Result<json::Value> HandleWorkflowGraph(Context& ctx, db::Runner& runner,
                                        const rpc::Envelope& envelope) {
  AuthoringInputs in = TRY(workflowAuthoringInputs(ctx, runner, envelope));
  // The format is settled before the file is read, so a bad one is reported first.
  std::string format = TRY(graphChoice(envelope, "format", "mermaid", workflowGraphFormats()));
  json::Value doc = TRY(loadDocument(in));
  return authoring(workflowauthoring::Graph(doc, format));
}

Result<json::Value> HandleWorkflowTemplatesList(Context&, db::Runner&,
                                                const rpc::Envelope& envelope) {
  TRY(toolkit::requireRepositoryID(envelope));
  std::string kind;
  if (const json::Value* v = param(envelope, "kind"); v != nullptr && !v->is_null()) {
    if (!v->is_string()) {
      return rpc::NewError(rpc::codes::kSchemaInvalid, "kind must be shape or lane_set",
                           fieldPathDetails("kind"));
    }
    kind = v->as_string();
  }
  workflowtemplates::Catalog catalog = TRY(templates(workflowtemplates::Load()));
  json::Array list = TRY(templates(catalog.List(kind)));
  return json::Obj({{"templates", json::Value(std::move(list))}});
}

Result<json::Value> HandleWorkflowTemplatesShow(Context&, db::Runner&,
                                                const rpc::Envelope& envelope) {
  TRY(toolkit::requireRepositoryID(envelope));
  std::string template_id = nonEmptyText(envelope, "template_id");
  if (template_id.empty()) template_id = nonEmptyText(envelope, "workflow_template_id");
  if (template_id.empty()) {
    return rpc::NewError(rpc::codes::kSchemaInvalid, "workflow.templates.show requires template_id",
                         fieldPathDetails("template_id"));
  }
  workflowtemplates::Catalog catalog = TRY(templates(workflowtemplates::Load()));
  return templates(catalog.Get(template_id));
}

}  // namespace corvaneld::runs
