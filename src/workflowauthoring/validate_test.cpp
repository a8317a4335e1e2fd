/*
 * Runs Validate and its helper functions against small workflow documents and checks exactly what
 * they accept and refuse. Doc builds a fresh valid base document for each check, replaces or
 * removes top-level keys, and the result goes straight to Validate, so no state passes from one
 * case to the next. Failing documents are table rows that each become their own test, comparing
 * the error text and field path. Passing documents are run in a single loop. The path and number
 * helpers are then tested directly, at edges that are awkward to reach through a whole document.
 */
#include "workflowauthoring/validate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "workflowauthoring/document.h"

namespace corvaneld::workflowauthoring {
namespace {

// Uses EXPECT rather than ASSERT because ASSERT returns without a value and so compiles only in
// void functions. A typo in a case's JSON is therefore recorded as a test failure together with
// its text, and the run carries on with a default-constructed value.
json::Value ParseOrDie(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.ok()) << (v.ok() ? "" : v.error().text()) << "\n" << text;
  return v.ok() ? v.value() : json::Value();
}

// A valid document whose top-level keys `patch` (a JSON object) replaces and `drop` removes.
json::Value Doc(std::string_view patch = "{}", const std::vector<std::string>& drop = {}) {
  // The cases lean on these names: "author" is the sole lane, "writer" and "reviewer" are the sole
  // roles, and "ghost" must stay undefined. Jobs, edges and cycles start empty, so a patch that
  // sets only jobs has no edges. Renaming or adding entries here can change which check a case
  // reaches.
  json::Value doc = ParseOrDie(R"({
    "schema_version": "corvanel.workflow.v1", "workflow_id": "wf", "workflow_version": "1",
    "name": "WF", "branch": {}, "coordinator": {}, "lanes": {"author": {}},
    "roles": {"writer": {}, "reviewer": {}}, "context_docs": [], "parallelism": {},
    "jobs": [], "edges": [], "cycles": []})");
  json::Value changes = ParseOrDie(patch);
  // Replacement is whole-value, not a deep merge: a patch with "roles" must list every role its
  // jobs use, since the two base roles are gone. A key the base lacks, such as "extra" in one
  // passing case, is added.
  for (const auto& [k, v] : changes.as_object()) doc[k] = v;
  // Removal runs after the patch, so a key named in both ends up absent.
  for (const auto& k : drop) doc.as_object().erase(k);
  return doc;
}

// One refused document and the exact error expected for it. A row should hold a single fault
// unless it is meant to pin the order of checks. For example, edge_unknown_job_before_on has both
// an unknown job "ghost" and a wrong "on" value "started", and expects the unknown job to be the
// one reported.
struct Case {
  // Becomes part of the test's name, so GoogleTest requires it to be unique in the table and made
  // of ASCII letters, digits and underscores.
  const char* name;
  const char* patch;
  // The order here need not match the message: missing_sorted drops edges and then cycles, yet
  // expects "cycles, edges", which shows that the names are sorted.
  std::vector<std::string> drop;
  // Compared in full, so any change to the validator's wording, quoting or spacing has to be
  // repeated here.
  const char* message;
  // An empty string is a real expectation, not a wildcard: the error must then carry no field
  // path. Indexes count from 0, so the second of two jobs with the same id gives "jobs[1].id".
  const char* field_path;
};

// One case for every message the validator can give, in the order of its checks.
const Case kFailures[] = {
    {"missing_sorted",
     "{}",
     {"edges", "cycles"},
     "workflow is missing required fields: cycles, edges",
     ""},
    {"version_other",
     R"({"schema_version": "corvanel.workflow.v2"})",
     {},
     "workflow schema_version must be one of: corvanel.workflow.v1, corvanel.workflow.v1.1",
     "schema_version"},
    {"version_number",
     R"({"schema_version": 1})",
     {},
     "workflow schema_version must be one of: corvanel.workflow.v1, corvanel.workflow.v1.1",
     "schema_version"},
    {"branch_null", R"({"branch": null})", {}, R"(workflow field "branch" must be an object)", ""},
    {"roles_list", R"({"roles": []})", {}, R"(workflow field "roles" must be an object)", ""},
    {"context_docs_object",
     R"({"context_docs": {}})",
     {},
     R"(workflow field "context_docs" must be a list)",
     ""},
    {"cycles_text", R"({"cycles": "x"})", {}, R"(workflow field "cycles" must be a list)", ""},
    {"job_not_object",
     R"({"jobs": [{"id": "a", "role_id": "writer"}, 5]})",
     {},
     "each job must be an object",
     "jobs[1]"},
    {"job_id_number",
     R"({"jobs": [{"id": 1, "role_id": "writer"}]})",
     {},
     R"(workflow field "id" must be a non-empty string)",
     ""},
    {"duplicate_id",
     R"({"jobs": [{"id": "a", "role_id": "writer"}, {"id": "a", "role_id": "writer"}]})",
     {},
     R"(duplicate job id "a")",
     "jobs[1].id"},
    {"role_missing",
     R"({"jobs": [{"id": "a"}]})",
     {},
     R"(workflow field "role_id" must be a non-empty string)",
     ""},
    {"role_unknown",
     R"({"jobs": [{"id": "a", "role_id": "ghost"}]})",
     {},
     R"(job "a" references unknown role "ghost")",
     "jobs[0].role_id"},
    {"lane_unknown",
     R"({"jobs": [{"id": "a", "role_id": "writer"}, {"id": "b", "role_id": "writer", "lane_id": "ghost"}]})",
     {},
     R"(job "b" references unknown lane "ghost")",
     "jobs[1].lane_id"},
    {"allowed_absolute",
     R"({"jobs": [{"id": "a", "role_id": "writer", "write_scope": {"allowed_paths": ["/etc"]}}]})",
     {},
     R"(job "a" has invalid write_scope allowed_path)",
     ""},
    {"allowed_dotdot",
     R"({"jobs": [{"id": "a", "role_id": "writer", "write_scope": {"allowed_paths": ["a/../b"]}}]})",
     {},
     R"(job "a" has invalid write_scope allowed_path)",
     ""},
    {"allowed_empty",
     R"({"jobs": [{"id": "a", "role_id": "writer", "write_scope": {"allowed_paths": ["ok/", ""]}}]})",
     {},
     R"(job "a" has invalid write_scope allowed_path)",
     ""},
    {"forbidden_absolute",
     R"({"jobs": [{"id": "a", "role_id": "writer",
        "write_scope": {"allowed_paths": ["src"], "forbidden_paths": ["/etc"]}}]})",
     {},
     R"(job "a" has invalid write_scope forbidden_path)",
     ""},
    {"allowed_inside_forbidden",
     R"({"jobs": [{"id": "a", "role_id": "writer",
        "write_scope": {"allowed_paths": ["src"], "forbidden_paths": ["src"]}}]})",
     {},
     R"(job "a" write_scope allowed_path "src" is inside forbidden_path "src")",
     ""},
    {"allowed_inside_root_forbidden",
     R"({"jobs": [{"id": "a", "role_id": "writer",
        "write_scope": {"allowed_paths": ["src"], "forbidden_paths": ["./"]}}]})",
     {},
     R"(job "a" write_scope allowed_path "src" is inside forbidden_path "./")",
     ""},
    {"artifact_not_object",
     R"({"jobs": [{"id": "a", "role_id": "writer", "expected_artifacts": [1]}]})",
     {},
     R"(job "a" expected artifact must be an object)",
     ""},
    {"artifact_path_number",
     R"({"jobs": [{"id": "a", "role_id": "writer"},
        {"id": "b", "role_id": "writer", "expected_artifacts": [{"path": "ok.md"}, {"path": 7}]}]})",
     {},
     R"(job "b" has invalid artifact path)",
     "jobs[1].expected_artifacts[1].path"},
    {"artifact_path_escapes",
     R"({"jobs": [{"id": "a", "role_id": "writer", "expected_artifacts": [{"path": "../x.md"}]}]})",
     {},
     R"(job "a" has invalid artifact path)",
     "jobs[0].expected_artifacts[0].path"},
    {"artifact_kind_unknown",
     R"({"jobs": [{"id": "a", "role_id": "writer",
        "expected_artifacts": [{"path": "x.md", "kind": "report"}]}]})",
     {},
     "job a declares unknown artifact kind report",
     ""},
    {"artifact_in_forbidden",
     R"({"jobs": [{"id": "a", "role_id": "writer",
        "write_scope": {"allowed_paths": ["docs/"], "forbidden_paths": ["docs/private"]},
        "expected_artifacts": [{"path": "docs/private/x.md"}]}]})",
     {},
     R"(job "a" expected artifact "docs/private/x.md" is inside forbidden_path "docs/private")",
     ""},
    {"artifact_outside_allowed",
     R"({"jobs": [{"id": "a", "role_id": "writer",
        "write_scope": {"allowed_paths": ["docs/"], "forbidden_paths": ["docs/private"]},
        "expected_artifacts": [{"path": "src/x.md"}]}]})",
     {},
     R"(job "a" expected artifact "src/x.md" is not inside any allowed_path)",
     ""},
    {"edge_not_object",
     R"({"jobs": [{"id": "a", "role_id": "writer"}], "edges": [[]]})",
     {},
     "each edge must be an object",
     ""},
    {"edge_from_number",
     R"({"jobs": [{"id": "a", "role_id": "writer"}], "edges": [{"from": 1, "to": "a"}]})",
     {},
     R"(workflow field "from" must be a non-empty string)",
     ""},
    {"edge_to_missing",
     R"({"jobs": [{"id": "a", "role_id": "writer"}], "edges": [{"from": "a"}]})",
     {},
     R"(workflow field "to" must be a non-empty string)",
     ""},
    {"edge_unknown_job_before_on",
     R"({"jobs": [{"id": "a", "role_id": "writer"}],
        "edges": [{"from": "a", "to": "ghost", "on": "started"}]})",
     {},
     "workflow edge references an unknown job",
     ""},
    {"edge_on_other",
     R"({"jobs": [{"id": "a", "role_id": "writer"}, {"id": "b", "role_id": "writer"}],
        "edges": [{"from": "a", "to": "b", "on": "done"}]})",
     {},
     "workflow edges must use on completed",
     ""},
    {"needs_non_string",
     R"({"jobs": [{"id": "a", "role_id": "writer"}, {"id": "b", "role_id": "writer", "needs": ["a", 3]}],
        "edges": [{"from": "a", "to": "b", "on": "completed"}]})",
     {},
     R"(job "b" has non-string dependency)",
     ""},
    {"needs_disagree_first_in_order",
     R"({"jobs": [{"id": "z", "role_id": "writer", "needs": ["a"]},
                  {"id": "a", "role_id": "writer", "needs": ["z"]}]})",
     {},
     R"(job "z" needs disagree with workflow edges)",
     ""},
    {"needs_string_with_edge",
     R"({"jobs": [{"id": "a", "role_id": "writer"}, {"id": "b", "role_id": "writer", "needs": "a"}],
        "edges": [{"from": "a", "to": "b", "on": "completed"}]})",
     {},
     R"(job "b" needs disagree with workflow edges)",
     ""},
    {"cycle_not_object",
     R"({"jobs": [{"id": "a", "role_id": "writer"}], "cycles": [null]})",
     {},
     "each cycle must be an object",
     ""},
    {"cycle_to_missing",
     R"({"jobs": [{"id": "a", "role_id": "writer"}], "cycles": [{"from": "a", "to": ""}]})",
     {},
     R"(workflow field "to" must be a non-empty string)",
     ""},
    {"cycle_unknown_to",
     R"({"jobs": [{"id": "a", "role_id": "writer"}],
        "cycles": [{"from": "a", "to": "a", "on_verdict": "needs_revision", "max_iterations": 1},
                   {"from": "a", "to": "ghost", "on_verdict": "needs_revision", "max_iterations": 1}]})",
     {},
     "workflow cycle references an unknown job",
     "cycles[1].from"},
    {"cycle_on_verdict",
     R"({"jobs": [{"id": "a", "role_id": "writer"}],
        "cycles": [{"from": "a", "to": "a", "on_verdict": "reject", "max_iterations": 1}]})",
     {},
     "workflow cycles must use on_verdict needs_revision",
     ""},
    {"cycle_max_iterations_absent",
     R"({"jobs": [{"id": "a", "role_id": "writer"}],
        "cycles": [{"from": "a", "to": "a", "on_verdict": "needs_revision"}]})",
     {},
     "workflow cycles must declare max_iterations >= 1",
     "cycles[0].max_iterations"},
    {"artifact_paths_collide",
     R"({"jobs": [{"id": "a", "role_id": "writer", "expected_artifacts": [{"path": "out/a.md"}]},
                  {"id": "b", "role_id": "writer", "expected_artifacts": [{"path": "./out//a.md"}]}]})",
     {},
     R"(jobs "a" and "b" both declare expected artifact path "out/a.md")",
     ""},
    {"cycle_unsound",
     R"({"jobs": [{"id": "a", "role_id": "writer"}, {"id": "r", "role_id": "reviewer", "type": "review"}],
        "cycles": [{"from": "r", "to": "a", "on_verdict": "needs_revision", "max_iterations": 2}]})",
     {},
     R"(workflow cycle from "r" to "a" is unsound: "a" does not feed back into "r" through workflow edges)",
     ""},
    // Sound cycles share a target, unsound ones follow; the first unsound by document order is
    // reported, not the first by target.
    {"cycle_unsound_first_in_order",
     R"({"jobs": [{"id": "a", "role_id": "writer"}, {"id": "d", "role_id": "writer"},
                  {"id": "r1", "role_id": "reviewer", "type": "review"},
                  {"id": "r2", "role_id": "reviewer", "type": "review"},
                  {"id": "x", "role_id": "writer"}],
        "edges": [{"from": "d", "to": "r1", "on": "completed"}, {"from": "d", "to": "r2", "on": "completed"},
                  {"from": "x", "to": "d", "on": "completed"}],
        "cycles": [{"from": "r1", "to": "d", "on_verdict": "needs_revision", "max_iterations": 1},
                   {"from": "r2", "to": "x", "on_verdict": "needs_revision", "max_iterations": 1},
                   {"from": "r1", "to": "r2", "on_verdict": "needs_revision", "max_iterations": 1},
                   {"from": "r2", "to": "a", "on_verdict": "needs_revision", "max_iterations": 1}]})",
     {},
     R"(workflow cycle from "r1" to "r2" is unsound: "r2" does not feed back into "r1" through workflow edges)",
     ""},
};

// Gives each row of kFailures its own test. The last row shows why document order matters: r1 to d
// is sound through edge d-r1, and r2 to x is sound through x-d-r2, but r2 has no outgoing edge, so
// r1 to r2 is the first unsound cycle. The later r2 to a is unsound too and must not be the one
// reported.
class ValidateFailure : public ::testing::TestWithParam<Case> {};

TEST_P(ValidateFailure, ReportsMessageAndFieldPath) {
  const Case& c = GetParam();
  // The document is a temporary destroyed at the end of this statement, while the error is read
  // below. The returned Status must therefore own its text and not point into the document.
  Status st = Validate(Doc(c.patch, c.drop));
  // ASSERT stops the test here, because the lines below read an error that exists only when
  // validation failed.
  ASSERT_FALSE(st.ok());
  auto doc_err = AsDocumentError(st.error());
  ASSERT_TRUE(doc_err.has_value()) << st.error().text();
  EXPECT_EQ(doc_err->message, c.message);
  EXPECT_EQ(doc_err->field_path, c.field_path);
  // The plain error text must equal the message alone. The field path is reached only through
  // AsDocumentError, so code that prints the error does not show it.
  EXPECT_EQ(st.error().text(), c.message);
}

// The lambda names each test after its row, as in
// Messages/ValidateFailure.ReportsMessageAndFieldPath/duplicate_id. With the default index names,
// inserting a row would rename every test after it.
INSTANTIATE_TEST_SUITE_P(Messages, ValidateFailure, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// The parameter is raw JSON source, not a value: "\"2\"" arrives with its quotes and is parsed as
// a string, while "2.0" is parsed as a number.
class MaxIterations : public ::testing::TestWithParam<const char*> {};

TEST_P(MaxIterations, RefusesAnythingButAPositiveWholeNumber) {
  // Everything but the spliced value is valid. A passing case uses the same job and the same
  // a-to-a cycle with a good max_iterations, so a refusal here comes from the number alone.
  std::string patch = std::string(R"({"jobs": [{"id": "a", "role_id": "writer"}],
      "cycles": [{"from": "a", "to": "a", "on_verdict": "needs_revision", "max_iterations": )") +
                      GetParam() + "}]}";
  Status st = Validate(Doc(patch));
  ASSERT_FALSE(st.ok()) << GetParam();
  EXPECT_EQ(AsDocumentError(st.error())->field_path, "cycles[0].max_iterations");
}

// Number text must be a plain decimal integer, so "2.0" and "2e0" are refused although they equal
// 2. The last value is 2^63, one more than the largest signed 64-bit integer; 9223372036854775807
// is accepted in kPassing.
INSTANTIATE_TEST_SUITE_P(Values, MaxIterations,
                         ::testing::Values("2.5", "0", "-2", "\"2\"", "null", "2.0", "2e0", "true",
                                           "9223372036854775808"));

const char* const kPassing[] = {
    R"({"schema_version": "corvanel.workflow.v1.1"})",
    R"({"jobs": [{"id": "a", "role_id": "writer", "lane_id": 4}, {"id": "b", "role_id": "writer", "lane_id": ""}]})",
    R"({"jobs": [{"id": "a", "role_id": "writer", "lane_id": "author"}]})",
    R"({"jobs": [{"id": "a", "role_id": "writer",
        "write_scope": {"allowed_paths": ["./a", "a//b/", 7], "forbidden_paths": ["a/gen/"]}}]})",
    R"({"jobs": [{"id": "a", "role_id": "writer", "write_scope": {"forbidden_paths": ["/etc", ".."]}}]})",
    R"({"jobs": [{"id": "a", "role_id": "writer", "write_scope": {"allowed_paths": ["src"], "forbidden_paths": ["src/ab/"]},
        "expected_artifacts": [{"path": "src/abc/x.md", "kind": 3}, {"path": "src/x.md", "kind": ""}]}]})",
    R"({"jobs": [{"id": "a", "role_id": "writer",
        "write_scope": {"allowed_paths": ["docs/"], "forbidden_paths": ["docs/private"]},
        "expected_artifacts": [{"path": "docs/x.md", "kind": "escalation"}]}]})",
    R"({"jobs": [{"id": "a", "role_id": "writer",
        "expected_artifacts": [{"path": "out/a.md"}, {"path": "./out/a.md"}, {"path": "."}]},
        {"id": "b", "role_id": "writer", "expected_artifacts": [{"path": "./"}]}]})",
    R"({"jobs": [{"id": "a", "role_id": "writer"}, {"id": "b", "role_id": "writer", "needs": ["a", "a"]}],
        "edges": [{"from": "a", "to": "b", "on": "completed"}, {"from": "a", "to": "b", "on": "completed"}]})",
    R"({"jobs": [{"id": "a", "role_id": "writer", "needs": "x"}]})",
    R"({"jobs": [{"id": "a", "role_id": "writer", "type": "anything"}]})",
    R"({"jobs": [{"id": "a", "role_id": "writer"}, {"id": "r", "role_id": "reviewer", "type": "review"}],
        "edges": [{"from": "a", "to": "r", "on": "completed"}],
        "cycles": [{"from": "r", "to": "a", "on_verdict": "needs_revision", "max_iterations": 2}]})",
    R"({"jobs": [{"id": "a", "role_id": "writer"}],
        "cycles": [{"from": "a", "to": "a", "on_verdict": "needs_revision", "max_iterations": 9223372036854775807}]})",
    // Several cycles into one target, reached along different branches and through a longer path.
    R"({"jobs": [{"id": "d", "role_id": "writer"}, {"id": "m", "role_id": "writer"},
                 {"id": "r1", "role_id": "reviewer", "type": "review"},
                 {"id": "r2", "role_id": "reviewer", "type": "review"}],
        "edges": [{"from": "d", "to": "r1", "on": "completed"}, {"from": "d", "to": "m", "on": "completed"},
                  {"from": "m", "to": "r2", "on": "completed"}],
        "cycles": [{"from": "r2", "to": "d", "on_verdict": "needs_revision", "max_iterations": 1},
                   {"from": "r1", "to": "d", "on_verdict": "needs_revision", "max_iterations": 1},
                   {"from": "r2", "to": "m", "on_verdict": "needs_revision", "max_iterations": 1},
                   {"from": "r2", "to": "d", "on_verdict": "needs_revision", "max_iterations": 2}]})",
    R"({"jobs": [{"id": "a", "role_id": "writer", "needs": ["b"]}, {"id": "b", "role_id": "writer", "needs": ["a"]}],
        "edges": [{"from": "a", "to": "b", "on": "completed"}, {"from": "b", "to": "a", "on": "completed"}]})",
    R"({"workflow_id": null, "name": 5, "coordinator": "x", "extra": {"deep": [1, 2]},
        "jobs": [{"id": "a", "role_id": "writer", "unknown_key": true}]})",
};

// A single test loops over the table, with EXPECT so that one refusal does not hide later ones.
// The rows have no names, so the failure output prints the patch itself to identify the row.
TEST(Validate, AcceptsTheLenientCases) {
  for (const char* patch : kPassing) {
    Status st = Validate(Doc(patch));
    EXPECT_TRUE(st.ok()) << patch << "\n" << (st.ok() ? "" : st.error().text());
  }
}

// Covers max_iterations held as a double or an integer rather than as number text. The forms
// follow different rules: the text "2.0" is refused in MaxIterations, while the double 2.0 passes
// here.
TEST(Validate, AcceptsMaxIterationsReadBackFromASnapshot) {
  json::Value doc = Doc(R"({"jobs": [{"id": "a", "role_id": "writer"}],
      "cycles": [{"from": "a", "to": "a", "on_verdict": "needs_revision", "max_iterations": 1}]})");
  // Overwrites the number in place after parsing, because writing 2.0 in the patch would produce
  // the text form instead.
  doc["cycles"].as_array()[0]["max_iterations"] = json::Value(2.0);
  EXPECT_TRUE(Validate(doc).ok());
  // Shows that a double is not accepted for its type alone: it must also be whole.
  doc["cycles"].as_array()[0]["max_iterations"] = json::Value(2.5);
  EXPECT_FALSE(Validate(doc).ok());
  doc["cycles"].as_array()[0]["max_iterations"] = json::Value(3);
  EXPECT_TRUE(Validate(doc).ok());
}

TEST(RepoPaths, InvalidNormalAndWithin) {
  // An element equal to ".." is refused in first, middle and last position, even where the path
  // would still stay inside the repository, as "a/../b" does.
  for (const char* p : {"", "/a", "..", "a/..", "a/../b", "../a"})
    EXPECT_TRUE(RepoPathInvalid(p)) << p;
  // Only an element that is exactly ".." counts, so "..." and "..a/b" are ordinary names. A
  // backslash does not separate elements, which makes "a\..\b" a single odd name.
  for (const char* p : {"a", "./a", "a//b/", "...", "..a/b", ".hidden", "a\\..\\b", "."}) {
    EXPECT_FALSE(RepoPathInvalid(p)) << p;
  }
  EXPECT_EQ(NormalizeRepoPath("./src//a/"), "src/a");
  EXPECT_EQ(NormalizeRepoPath("."), "");
  EXPECT_EQ(NormalizeRepoPath("./"), "");
  // Normalising does not resolve "..", so it is no substitute for RepoPathInvalid: this path comes
  // back unchanged and is still invalid.
  EXPECT_EQ(NormalizeRepoPath("a/../b"), "a/../b");
  EXPECT_TRUE(RepoPathWithin("src/a/x", "src/a"));
  // The outer path is spelled loosely on purpose. Comparing the raw texts would give false here.
  EXPECT_TRUE(RepoPathWithin("src/a", "./src//a/"));
  // "." has no elements left once normalised, so it stands for the whole repository. In the same
  // way a forbidden path of "./" covers "src" in allowed_inside_root_forbidden.
  EXPECT_TRUE(RepoPathWithin("anything", "."));
  // A plain prefix test would wrongly match, since "src/ab" begins with "src/a". The elements "ab"
  // and "a" differ.
  EXPECT_FALSE(RepoPathWithin("src/ab", "src/a"));
  // Containment runs one way: a parent directory is not within its child.
  EXPECT_FALSE(RepoPathWithin("src", "src/a"));
}

TEST(PositiveWholeNumber, Forms) {
  auto text = [](const char* t) { return json::Value::NumberText(t); };
  // The double 9.0e18 is whole and lies below 2^63, about 9.22e18, so it converts to a 64-bit
  // integer unchanged. In the refused list, 9.3e18 is whole as well but lies above that limit.
  const json::Value yes[] = {text("3"), text("9223372036854775807"), json::Value(2.0),
                             json::Value(1), json::Value(9.0e18)};
  // Covers several separate reasons for refusal: text that is not a plain integer, zero or
  // negative values, overflow, fractions, and values of another type. The string "2" is not number
  // text, and true does not count as 1.
  const json::Value no[] = {text("3.0"),
                            text("3e0"),
                            text("0"),
                            text("-2"),
                            text("9223372036854775808"),
                            json::Value(0.5),
                            json::Value(1.5),
                            json::Value(9.3e18),
                            json::Value(0),
                            json::Value(-1),
                            json::Value("2"),
                            json::Value(true),
                            json::Value()};
  for (const auto& v : yes) EXPECT_TRUE(PositiveWholeNumber(&v)) << PlainValue(v);
  for (const auto& v : no) EXPECT_FALSE(PositiveWholeNumber(&v));
  // A null pointer means the key is absent, which differs from the default-constructed value that
  // ends the refused list. Both must give false, so a caller can pass the result of a failed
  // lookup without checking it first.
  EXPECT_FALSE(PositiveWholeNumber(nullptr));
}

}  // namespace
}  // namespace corvaneld::workflowauthoring
