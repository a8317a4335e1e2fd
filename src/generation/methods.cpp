/*
 * Answers three workflow requests: generate and write, preview the planned writes, and create a
 * starter scaffold. Each handler checks its parameters, generates the workflow in memory, and only
 * then looks up the repository root, so an error in the request is reported before one about the
 * repository. Write comes after all of these, which means a refusal in an earlier step leaves the
 * repository as it was. The preview looks up the root with its own query, which accepts more
 * repository states, and adds the planned writes to the generated result.
 */
#include "generation/methods.h"

#include <utility>

#include "base/format.h"
#include "generation/errors.h"
#include "generation/generate.h"
#include "generation/generator_input.h"
#include "generation/write.h"
#include "rpc/codes.h"
#include "toolkit/reads.h"
#include "toolkit/repository.h"
#include "toolkit/toolkit.h"
#include "toolkit/values.h"

namespace corvaneld::generation {

namespace {

// The preview accepts a repository in any state but removed, and uses its root as stored.
constexpr char kRepositoryRoot[] =
    "SELECT repo_root FROM corvaneld.repositories WHERE repository_id = $1::text AND "
    "state <> 'removed' LIMIT 1";

::corvaneld::Error schemaInvalid(std::string message, std::string field_path) {
  // The field path travels as structured data beside the message, so a client can find the field
  // without parsing text.
  return rpc::NewError(rpc::codes::kSchemaInvalid, std::move(message),
                       json::Obj({{"field_path", std::move(field_path)}}));
}

// The pointer leads into envelope.params and is valid only while the envelope lives.
Result<const json::Value*> generatorSpecParam(const rpc::Envelope& envelope) {
  const json::Value* spec = envelope.params.find("spec");
  if (spec == nullptr || !spec->is_object()) return schemaInvalid("missing spec object", "spec");
  return spec;
}

Result<std::string> workflowGenerateRepositoryRoot(Context& ctx, db::Runner& runner,
                                                   const std::string& repository_id) {
  // The id is bound to $1 and never becomes part of the SQL text.
  const db::Rows rows = TRY(toolkit::collectRows(ctx, runner, kRepositoryRoot, {repository_id}));
  if (rows.empty()) {
    return rpc::NewError(rpc::codes::kRepoNotRegistered,
                         "unknown registered repository: " + repository_id);
  }
  auto root = rows.front().find("repo_root");
  std::string text =
      root == rows.front().end() ? std::string() : toolkit::stringValue(root->second);
  // A row without a usable root gets the same error code as an unknown repository; only the
  // message tells the two apart.
  if (text.empty()) {
    return rpc::NewError(rpc::codes::kRepoNotRegistered,
                         "registered repository has no repo_root: " + repository_id);
  }
  return text;
}

// The list in files only refers to its array, which lives as long as the static table entry that
// it initialises.
struct Style {
  const char* name;
  const char* shape;
  std::initializer_list<const char*> files;
};

// The first name is what a request sends and the second is the one in shapes(), so "code-change"
// maps to "code_change". The file lists are reported as they stand, so a change to what a shape
// generates has to be repeated here.
const Style kStyles[] = {
    {"minimal", "minimal", {"roles/author.md", "prompts/draft.md", "workflow.json"}},
    {"review",
     "review",
     {"roles/author.md", "roles/reviewer.md", "prompts/draft.md", "prompts/review.md",
      "prompts/apply.md", "workflow.json"}},
    {"code-change",
     "code_change",
     {"roles/author.md", "roles/reviewer.md", "prompts/draft.md", "prompts/review.md",
      "prompts/apply.md", "workflow.json"}},
};

}  // namespace

// The order of the keys is their priority, and an empty value counts as absent: an empty "path"
// beside a filled "target" gives the target.
std::string firstStringParam(const rpc::Envelope& envelope,
                             std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    std::string value = toolkit::stringParam(envelope, key);
    if (!value.empty()) return value;
  }
  return "";
}

Result<json::Value> HandleWorkflowGenerate(Context& ctx, db::Runner& runner,
                                           const rpc::Envelope& envelope) {
  const std::string repository_id = TRY(toolkit::requireRepositoryID(envelope));
  // Checked before any generation, so a request without the confirmation costs no work.
  if (!toolkit::boolParam(envelope, "confirm_write")) {
    return schemaInvalid("confirm_write must be true", "confirm_write");
  }
  const json::Value* spec = TRY(generatorSpecParam(envelope));
  // Generation comes first: a bad specification is reported even for an unknown repository.
  const Generated generated = TRY(GenerateFromMap(*spec));
  const std::string root = TRY(toolkit::activeRepositoryRoot(ctx, runner, repository_id));
  return Write(root, generated);
}

Result<json::Value> HandleWorkflowGeneratePreview(Context& ctx, db::Runner& runner,
                                                  const rpc::Envelope& envelope) {
  const std::string repository_id = TRY(toolkit::requireRepositoryID(envelope));
  const json::Value* spec = TRY(generatorSpecParam(envelope));
  Generated generated = TRY(GenerateFromMap(*spec));
  const std::string root = TRY(workflowGenerateRepositoryRoot(ctx, runner, repository_id));
  json::Value planned = TRY(Preview(root, generated));
  // Map() is called on the moved object and may consume it, so Preview has to read generated
  // before this line.
  json::Value out = std::move(generated).Map();
  out["planned_writes"] = std::move(planned);
  return out;
}

Result<json::Value> HandleWorkflowInit(Context& ctx, db::Runner& runner,
                                       const rpc::Envelope& envelope) {
  const std::string repository_id = TRY(toolkit::requireRepositoryID(envelope));
  const std::string dir = firstStringParam(envelope, {"path", "target", "scaffold_root"});
  if (dir.empty()) return schemaInvalid("workflow.init requires path", "path");
  const std::string scaffold = TRY(SafeRelativePath(dir, "path"));

  std::string style_name = toolkit::stringParam(envelope, "style");
  if (style_name.empty()) style_name = "review";
  const Style* style = nullptr;
  for (const Style& s : kStyles) {
    if (style_name == s.name) style = &s;
  }
  if (style == nullptr) {
    return genErr(Sprintf("unknown workflow style: %q", style_name), "style");
  }

  // Removes all slashes at both ends before taking the last segment. A path of "flows/demo" gives
  // the slug "demo" and the artifact root "docs/workflows/demo". The view points into scaffold,
  // which has to stay unchanged meanwhile.
  std::string_view trimmed = scaffold;
  while (!trimmed.empty() && trimmed.front() == '/') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  const size_t slash = trimmed.rfind('/');
  std::string slug(slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1));
  if (slug.empty()) slug = "starter-workflow";

  // The lanes can be empty because compileLanes builds the local lane without reading them. No
  // date is passed, so the workflow version becomes the current UTC date.
  const Spec spec =
      TRY(DefaultSpec(scaffold, "docs/workflows/" + slug, style->shape, "local", {}, {}));
  const Generated generated = TRY(Generate(spec));
  const std::string root = TRY(toolkit::activeRepositoryRoot(ctx, runner, repository_id));
  // Called only for its refusal, and placed before Write so that a refused target stops the
  // request with nothing written.
  TRY(SafeTarget(root, scaffold));
  TRY(Write(root, generated));

  json::Value files = json::Value::EmptyArray();
  // These names are relative to the scaffold, while workflow_path includes it: "flows/demo" gives
  // "flows/demo/workflow.json" there and plain "workflow.json" here.
  for (const char* f : style->files) files.push_back(f);
  return json::Obj({{"status", "created"},
                    {"path", scaffold},
                    {"workflow_path", scaffold + "/workflow.json"},
                    {"style", style_name},
                    {"files", std::move(files)}});
}

}  // namespace corvaneld::generation
