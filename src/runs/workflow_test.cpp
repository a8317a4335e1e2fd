/*
 * Drives the workflow template list and show handlers, and the graphChoice parameter check, by
 * calling them directly with JSON parameters. A request goes from a literal through Env into the
 * handler, and the result is flattened by Shape or Ids into one string, so order, code, message
 * and details are compared at once. The template tests share one process-wide environment
 * variable, the one named by kCatalogEnv, which chooses the catalog file. The fixture clears it
 * around each test, because the expected id lists hold for the built-in catalog.
 */
#include "runs/workflow.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "db/connection.h"
#include "testing.h"
#include "toolkit/values.h"
#include "workflowtemplates/catalog.h"

namespace corvaneld::runs {

using toolkit::graphChoice;
namespace {

// A literal that does not parse is recorded as a test failure, yet an envelope with default params
// still comes back, so the calling test runs on.
rpc::Envelope Env(std::string_view params_json) {
  rpc::Envelope env;
  auto params = json::Parse(params_json);
  EXPECT_TRUE(params.ok()) << params_json;
  if (params.ok()) env.params = std::move(params).value();
  return env;
}

// A value that cannot be written turns into a marker matching no expected text, so the comparison
// fails instead of the helper.
std::string Text(const json::Value& v) {
  auto text = json::Write(v);
  return text.ok() ? text.value() : "<unwritable>";
}

// "code|message|details" of a failure, "ok" for a success.
std::string Shape(const Result<json::Value>& r) {
  if (r.ok()) return "ok";
  // An error without RPC form gets the prefix "plain", so it can't be mistaken for a coded one.
  // Null details are printed as "null", which the repo_not_registered cases rely on.
  const Error* rpc = r.error().AsRpc();
  if (rpc == nullptr) return "plain|" + r.error().text();
  return rpc->code() + "|" + rpc->text() + "|" + Text(rpc->details());
}

// Keeps the order of the list, so comparing the text checks sorting as well as membership. Each
// entry must hold kind and template_id as strings, since the lookups are dereferenced unchecked.
std::string Ids(const json::Value& list) {
  std::string out;
  for (const auto& entry : list.as_array()) {
    if (!out.empty()) out += ",";
    out += entry.find("kind")->as_string() + ":" + entry.find("template_id")->as_string();
  }
  return out;
}

// The template handlers never touch the database; a runner without a pool proves it.
class TemplateMethods : public ::testing::Test {
 protected:
  // A value inherited from the shell would replace the catalog that the expected lists describe.
  void SetUp() override { unsetenv(workflowtemplates::kCatalogEnv); }
  // Runs after a failed ASSERT as well, so an override set in the middle of a test does not reach
  // the next one.
  void TearDown() override { unsetenv(workflowtemplates::kCatalogEnv); }

  Result<json::Value> List(std::string_view params) {
    return HandleWorkflowTemplatesList(ctx_, runner_, Env(params));
  }
  Result<json::Value> Show(std::string_view params) {
    return HandleWorkflowTemplatesShow(ctx_, runner_, Env(params));
  }

  Context ctx_;
  db::PoolRunner runner_{nullptr};
};

// Written in the format of Ids and sorted by id within the kind. Any change to the built-in
// catalog's ids has to be repeated here.
constexpr char kLaneSets[] =
    "lane_set:author_reviewer,lane_set:custom,lane_set:local,lane_set:multi_review,"
    "lane_set:single_agent";
constexpr char kShapes[] =
    "shape:code_change,shape:custom,shape:evidence_backed,shape:human_checkpoint,shape:minimal,"
    "shape:multi_phase,shape:multi_review_synthesis,shape:review";

// Compared as text, so key order and spacing must match what json::Write produces.
constexpr char kKindHint[] =
    R"({"field_path":"kind","hint":"Use `workflow templates list --kind shape` or `--kind lane_set`."})";
constexpr char kIdHint[] =
    R"({"field_path":"template_id","hint":"Run `corvanel workflow templates list` to see available templates."})";

TEST_F(TemplateMethods, ListsLaneSetsBeforeShapesWithEveryCatalogKey) {
  const std::string all = std::string(kLaneSets) + "," + kShapes;
  // A missing, null or empty kind all mean no filter.
  for (const char* params : {R"({"repository_id":"r"})", R"({"repository_id":"r","kind":null})",
                             R"({"repository_id":"r","kind":""})"}) {
    auto r = List(params);
    ASSERT_TRUE(r.ok()) << params << " " << Shape(r);
    ASSERT_EQ(r->as_object().size(), 1u);
    EXPECT_EQ(Ids(*r->find("templates")), all) << params;
  }
  auto lanes = List(R"({"repository_id":"r","kind":"lane_set"})");
  ASSERT_TRUE(lanes.ok());
  EXPECT_EQ(Ids(*lanes->find("templates")), kLaneSets);
  auto shapes = List(R"({"repository_id":"r","kind":"shape"})");
  ASSERT_TRUE(shapes.ok());
  EXPECT_EQ(Ids(*shapes->find("templates")), kShapes);

  // Entries go out whole, as the catalog holds them.
  auto catalog = workflowtemplates::Load();
  ASSERT_TRUE(catalog.ok());
  // An empty kind asks the catalog for both kinds. Comparing the whole value covers the fields
  // that Ids leaves out.
  auto want = catalog->List("");
  ASSERT_TRUE(want.ok());
  auto r = List(R"({"repository_id":"r"})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r->find("templates"), json::Value(want.value()));
}

TEST_F(TemplateMethods, ShowPicksTheIdentifierAndReturnsTheEntryItself) {
  // An empty template_id counts as not given, so workflow_template_id decides.
  auto review = Show(R"({"repository_id":"r","template_id":"","workflow_template_id":"review"})");
  ASSERT_TRUE(review.ok()) << Shape(review);
  EXPECT_EQ(review->find("kind")->as_string(), "shape");
  EXPECT_EQ(review->find("template_id")->as_string(), "review");
  EXPECT_NE(review->find("display_name"), nullptr);

  // The same id as lane set and shape: the lane set comes first.
  auto custom =
      Show(R"({"repository_id":"r","template_id":"custom","workflow_template_id":"review"})");
  // Both parameters are filled here, so getting custom rather than review also shows that
  // template_id wins.
  ASSERT_TRUE(custom.ok()) << Shape(custom);
  EXPECT_EQ(custom->find("kind")->as_string(), "lane_set");
  EXPECT_EQ(custom->find("template_id")->as_string(), "custom");

  auto catalog = workflowtemplates::Load();
  ASSERT_TRUE(catalog.ok());
  auto want = catalog->Get("multi_phase");
  ASSERT_TRUE(want.ok());
  auto phase = Show(R"({"repository_id":"r","template_id":"multi_phase"})");
  ASSERT_TRUE(phase.ok());
  EXPECT_EQ(phase.value(), want.value());
}

// Two layers refuse a request. Wrong types and missing parameters give schema_invalid or
// repo_not_registered, while well-formed values that the catalog does not know give workflow_error
// with a hint. So kind 1 is schema_invalid, but kind "shapes" is workflow_error.
TEST_F(TemplateMethods, Failures) {
  // Needed as std::string because a literal and a char array cannot be joined with +.
  const std::string kind_hint = kKindHint;
  const std::string id_hint = kIdHint;
  struct Case {
    bool show;
    const char* params;
    std::string want;
  };
  // Matching is exact: "Shape", " shape" and "Review" are refused, without case folding or
  // trimming. A repository_id of the wrong type, such as 7, is answered like a missing one.
  const std::vector<Case> cases = {
      {false, R"({})", "repo_not_registered|daemon RPC route requires repository_id|null"},
      {false, R"({"repository_id":7,"kind":"shape"})",
       "repo_not_registered|daemon RPC route requires repository_id|null"},
      {true, R"({"repository_id":"","template_id":"review"})",
       "repo_not_registered|daemon RPC route requires repository_id|null"},
      {false, R"({"repository_id":"r","kind":1})",
       R"(schema_invalid|kind must be shape or lane_set|{"field_path":"kind"})"},
      {false, R"({"repository_id":"r","kind":["shape"]})",
       R"(schema_invalid|kind must be shape or lane_set|{"field_path":"kind"})"},
      {false, R"({"repository_id":"r","kind":"shapes"})",
       "workflow_error|template kind must be shape or lane_set|" + kind_hint},
      {false, R"({"repository_id":"r","kind":"Shape"})",
       "workflow_error|template kind must be shape or lane_set|" + kind_hint},
      {false, R"({"repository_id":"r","kind":" shape"})",
       "workflow_error|template kind must be shape or lane_set|" + kind_hint},
      {true, R"({"repository_id":"r","template_id":5})",
       R"(schema_invalid|workflow.templates.show requires template_id|{"field_path":"template_id"})"},
      {true, R"({"repository_id":"r","template_id":"","workflow_template_id":""})",
       R"(schema_invalid|workflow.templates.show requires template_id|{"field_path":"template_id"})"},
      {true, R"({"repository_id":"r","template_id":"nope"})",
       "workflow_error|unknown workflow template: nope|" + id_hint},
      {true, R"({"repository_id":"r","template_id":"Review"})",
       "workflow_error|unknown workflow template: Review|" + id_hint},
  };
  for (const Case& c : cases) {
    auto r = c.show ? Show(c.params) : List(c.params);
    EXPECT_EQ(Shape(r), c.want) << c.params;
  }
}

// Goes through an unparsable file, an absent file and a valid file in one process. The answers
// change with each step, so the handlers have to look at the variable and the file on every call.
TEST_F(TemplateMethods, CatalogThatCannotBeLoadedAfterTheParameterChecks) {
  corvaneld::testing::TempDir dir;
  const std::string path = dir.Join("catalog.json");
  corvaneld::testing::WriteTestFile(path, "{not json");
  ASSERT_EQ(setenv(workflowtemplates::kCatalogEnv, path.c_str(), 1), 0);

  // The details are an empty object here, not null, hence the ending "{}".
  const std::string broken = "workflow_error|workflow template catalog could not be loaded|{}";
  EXPECT_EQ(Shape(List(R"({"repository_id":"r"})")), broken);
  // With a loaded catalog, "nonsense" here and "nope" below would get their own message and hint.
  // Those checks need the catalog, so the load failure is reported first.
  EXPECT_EQ(Shape(List(R"({"repository_id":"r","kind":"nonsense"})")), broken);
  EXPECT_EQ(Shape(Show(R"({"repository_id":"r","template_id":"review"})")), broken);
  EXPECT_EQ(Shape(Show(R"({"repository_id":"r","template_id":"nope"})")), broken);
  // Checks of the request itself come first.
  EXPECT_EQ(Shape(List(R"({"repository_id":"r","kind":1})")),
            R"(schema_invalid|kind must be shape or lane_set|{"field_path":"kind"})");
  EXPECT_EQ(
      Shape(Show(R"({"repository_id":"r"})")),
      R"(schema_invalid|workflow.templates.show requires template_id|{"field_path":"template_id"})");

  // A missing override file is no reason to fall back to the built-in catalog.
  ASSERT_EQ(setenv(workflowtemplates::kCatalogEnv, dir.Join("absent.json").c_str(), 1), 0);
  EXPECT_EQ(Shape(List(R"({"repository_id":"r"})")), broken);

  // A valid override file is what both methods answer from.
  auto builtin = json::Parse(workflowtemplates::BuiltinCatalogJson());
  ASSERT_TRUE(builtin.ok());
  // Starts from a copy of the built-in catalog, so everything but the shapes stays valid and
  // unchanged.
  json::Value only_review = builtin.value();
  json::Array shapes;
  for (const auto& s : only_review.find("shapes")->as_array()) {
    if (s.find("template_id")->as_string() == "review") shapes.push_back(s);
  }
  only_review["shapes"] = json::Value(shapes);
  auto text = json::Write(only_review);
  ASSERT_TRUE(text.ok());
  // Overwrites the unparsable file at the same path. The variable still names absent.json and must
  // be pointed back before the next call.
  corvaneld::testing::WriteTestFile(path, text.value());
  ASSERT_EQ(setenv(workflowtemplates::kCatalogEnv, path.c_str(), 1), 0);
  auto listed = List(R"({"repository_id":"r","kind":"shape"})");
  ASSERT_TRUE(listed.ok()) << Shape(listed);
  EXPECT_EQ(Ids(*listed->find("templates")), "shape:multi_phase,shape:review");
  // The built-in catalog has minimal, so its being unknown here shows that the override file
  // answers.
  EXPECT_EQ(Shape(Show(R"({"repository_id":"r","template_id":"minimal"})")),
            std::string("workflow_error|unknown workflow template: minimal|") + kIdHint);
}

// An absent or null value yields the fallback, a string from the set is returned as given, and
// anything else is schema_invalid.
TEST(GraphChoice, FallbackValueAndRefusals) {
  // Deliberately not in alphabetical order: the messages list the options as ascii, dot, json,
  // mermaid.
  const toolkit::ChoiceSet formats = {"json", "mermaid", "dot", "ascii"};
  struct Case {
    const char* params;
    const char* key;
    std::string want;  // the choice, or "code|message"
  };
  // An empty string is refused here, unlike the empty kind of the template list. An unknown value
  // is quoted with escapes, so a"b\c is reported as "a\"b\\c".
  const Case cases[] = {
      {R"({})", "format", "mermaid"},
      {R"({"format":null})", "format", "mermaid"},
      {R"({"format":"dot"})", "format", "dot"},
      {R"({"format":""})", "format",
       "schema_invalid|format must be a non-empty string when present"},
      {R"({"format":1})", "format",
       "schema_invalid|format must be a non-empty string when present"},
      {R"({"graph_style":false})", "graph_style",
       "schema_invalid|graph_style must be a non-empty string when present"},
      {R"({"format":"svg"})", "format",
       "schema_invalid|unknown format: \"svg\" (valid options: ascii, dot, json, mermaid)"},
      {R"({"format":"DOT"})", "format",
       "schema_invalid|unknown format: \"DOT\" (valid options: ascii, dot, json, mermaid)"},
      {R"({"format":" dot"})", "format",
       "schema_invalid|unknown format: \" dot\" (valid options: ascii, dot, json, mermaid)"},
      {R"({"format":"a\"b\\c"})", "format",
       "schema_invalid|unknown format: \"a\\\"b\\\\c\" (valid options: ascii, dot, json, mermaid)"},
  };
  for (const Case& c : cases) {
    auto r = graphChoice(Env(c.params), c.key, "mermaid", formats);
    std::string got;
    if (r.ok()) {
      got = r.value();
    } else {
      // Guards the dereferences below; a plain error ends the test here.
      ASSERT_NE(r.error().AsRpc(), nullptr);
      got = r.error().AsRpc()->code() + "|" + r.error().text();
      // Checked apart from the text because want holds only code and message.
      EXPECT_TRUE(r.error().AsRpc()->details().is_null()) << c.params;
    }
    EXPECT_EQ(got, c.want) << c.params;
  }
  // A fallback outside the set is refused like a given value.
  auto odd = graphChoice(Env("{}"), "format", "svg", formats);
  ASSERT_FALSE(odd.ok());
}

}  // namespace
}  // namespace corvaneld::runs
