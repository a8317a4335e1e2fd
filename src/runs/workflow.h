#pragma once
// The workflow read methods. workflow.validate, workflow.plan and workflow.graph check a workflow
// document that lies in a registered repository before any run exists: they read the
// repository's root from its registration and the file anew on every call. The template
// methods browse the template catalog, which is the same for every repository. None of them
// writes anything or opens a transaction; a document or catalog problem answers as the RPC error
// "workflow_error". Read handlers: safe from any connection thread at once.
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "rpc/envelope.h"

namespace corvaneld::db {
class Runner;
}  // namespace corvaneld::db

namespace corvaneld::runs {

// {workflow_id, valid: true} once the document loads and validates.
Result<json::Value> HandleWorkflowValidate(Context& ctx, db::Runner& runner,
                                           const rpc::Envelope& envelope);
// The document's claim-order plan with its review gates, cycles and graph.
Result<json::Value> HandleWorkflowPlan(Context& ctx, db::Runner& runner,
                                       const rpc::Envelope& envelope);
// The document's graph as data ("json") or as Mermaid (the default) or DOT text.
Result<json::Value> HandleWorkflowGraph(Context& ctx, db::Runner& runner,
                                        const rpc::Envelope& envelope);
// {templates: [...]}: the catalog's lane sets, then its shapes, or those of one `kind`.
Result<json::Value> HandleWorkflowTemplatesList(Context& ctx, db::Runner& runner,
                                                const rpc::Envelope& envelope);
// The catalog entry named by `template_id` (or `workflow_template_id`) itself.
Result<json::Value> HandleWorkflowTemplatesShow(Context& ctx, db::Runner& runner,
                                                const rpc::Envelope& envelope);

}  // namespace corvaneld::runs
