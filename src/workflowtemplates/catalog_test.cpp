/*
 * Checks loading, the error values and the queries against three kinds of input: the embedded
 * catalog, inline JSON given to LoadBytes, and temporary files that Load reaches through the
 * environment variable. The embedded catalog is pinned twice, by a hash of its bytes and by its
 * contents. Malformed bodies sit in the kBad table, which drives a parameterized test with one
 * case per row. Tests that change the environment use the CatalogEnv fixture, because the variable
 * belongs to the whole process; the others pass their bytes directly and do not depend on it.
 */
#include "workflowtemplates/catalog.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/json.h"
#include "testing.h"

namespace corvaneld::workflowtemplates {
namespace {

using corvaneld::testing::TempDir;
using corvaneld::testing::WriteTestFile;

// Generated workflows copy the catalog's texts and upgrades compare against them: changing the
// built-in file changes what every repository is told, so it is frozen.
constexpr char kBuiltinSha256[] =
    "f8e5bd6359678313ce5feceddb8e86460544233fc78be868d8c5ffe644800625";

// Makes JSON comparable as text. The expected strings have sorted keys and no spaces, so the key
// order of the input does not matter, while the order inside arrays does. A failed write is
// recorded as a test failure and gives an empty string, so the test goes on.
std::string Canonical(const json::Value& v) {
  auto text = json::Write(v);
  EXPECT_TRUE(text.ok());
  return text.ok() ? text.value() : "";
}

// The lookup is dereferenced unchecked, so every entry must hold `key` as text. Loading has
// already enforced that for template_id and for the fragments' profile_id.
std::vector<std::string> Ids(const json::Array& entries, const char* key = "template_id") {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.find(key)->as_string());
  return out;
}

// Folds all outcomes into one string, so a single comparison covers them. Success and errors of
// another sort become texts in angle brackets that match no expected message, and the failure
// output shows which of them happened.
std::string Message(const Result<Catalog>& r) {
  if (r.ok()) return "<loaded>";
  auto e = AsCatalogError(r.error());
  return e ? e->message : "<not a catalog error> " + r.error().text();
}

// Saves the override variable and restores it afterwards.
class CatalogEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied because the pointer from getenv may not survive the environment changes
    // that follow. saved_ stays empty when the variable was unset, which differs from being set to
    // an empty string.
    if (const char* v = getenv(kCatalogEnv)) saved_ = v;
    // Each test starts without an override, so one set in the developer's shell cannot change the
    // result.
    unsetenv(kCatalogEnv);
  }
  void TearDown() override {
    // A variable that was unset before must be unset again, not set to an empty string. The last
    // argument of setenv makes it overwrite whatever the test left there.
    if (saved_) {
      setenv(kCatalogEnv, saved_->c_str(), 1);
    } else {
      unsetenv(kCatalogEnv);
    }
  }
  std::optional<std::string> saved_;
  TempDir dir_;
};

// The hash covers the raw bytes, so even a change of white space fails here, although the parsed
// contents would stay the same.
TEST(BuiltinCatalog, IsFrozen) { EXPECT_EQ(base::Sha256Hex(BuiltinCatalogJson()), kBuiltinSha256); }

TEST(BuiltinCatalog, Contents) {
  auto catalog = LoadBytes(BuiltinCatalogJson());
  // Stops the test here on failure, since everything below dereferences the catalog.
  ASSERT_TRUE(catalog.ok()) << catalog.error().text();
  // Reads the members directly, so this is stored order and not the sorted order of List:
  // "multi_phase" stands last, after "review".
  EXPECT_EQ(
      Ids(catalog->shapes),
      (std::vector<std::string>{"code_change", "custom", "evidence_backed", "human_checkpoint",
                                "minimal", "multi_review_synthesis", "review", "multi_phase"}));
  EXPECT_EQ(Ids(catalog->lane_sets), (std::vector<std::string>{"author_reviewer", "custom", "local",
                                                               "multi_review", "single_agent"}));
  EXPECT_EQ(Ids(catalog->harness_profile_fragments, "profile_id"),
            (std::vector<std::string>{"claude_code_default", "codex_default", "gemini_default",
                                      "generic_default"}));

  // One expected shape in compact form. lane_sets and options are JSON text as Canonical writes
  // it, so they must have no spaces and keep the order of their items.
  struct Fixed {
    const char* id;
    const char* display_name;
    const char* lane_sets;
    const char* options;
    const char* preview;  // nodes "id:label" joined by ",", then "|" edges, then "|" cycles
  };
  // Row i is compared with shapes[i], so the rows must follow the stored order. In the previews,
  // "draft||" means one node with no edges or cycles, and "||" means that all three parts are
  // empty.
  const Fixed shapes[] = {
      {"code_change", "Code change with bounded revision", R"(["author_reviewer","single_agent"])",
       R"(["workflow_id","artifact_root"])",
       "draft,review,apply|draft>review,review>apply|review>draft:needs_revision"},
      {"custom", "Custom safe block plan", R"(["custom"])",
       R"(["plan","workflow_id","artifact_root"])", "||"},
      {"evidence_backed", "Evidence-backed artifact", R"(["author_reviewer"])",
       R"(["workflow_id","artifact_root"])",
       "draft,support_ledger,evidence_audit,final_review|draft>support_ledger,"
       "support_ledger>evidence_audit,evidence_audit>final_review|"},
      {"human_checkpoint", "Human checkpoint", R"(["author_reviewer","single_agent"])",
       R"(["workflow_id","artifact_root"])",
       "analysis,checkpoint,apply|analysis>checkpoint,"
       "checkpoint>apply|"},
      {"minimal", "Minimal bounded job", R"(["local","single_agent"])",
       R"(["workflow_id","artifact_root"])", "draft||"},
      {"multi_review_synthesis", "Multi-review synthesis", R"(["multi_review"])",
       R"(["workflow_id","artifact_root"])",
       "review_1,review_2,synthesis,final_review|review_1>synthesis,review_2>synthesis,"
       "synthesis>final_review|"},
      {"review", "Review and synthesis", R"(["author_reviewer","single_agent","local"])",
       R"(["workflow_id","artifact_root"])", "draft,review,apply|draft>review,review>apply|"},
      {"multi_phase", "Multi-phase workflow",
       R"(["author_reviewer","multi_review","single_agent"])",
       R"(["workflow_id","artifact_root","phases"])",
       "phase_1_track,phase_1__synthesis,phase_2_track,phase_2__synthesis|"
       "phase_1_track>phase_1__synthesis,phase_1__synthesis>phase_2_track,"
       "phase_2_track>phase_2__synthesis|"},
  };
  for (size_t i = 0; i < std::size(shapes); i++) {
    const json::Value& s = catalog->shapes[i];
    // Adds the shape's id to any failure inside this iteration, where the line number alone would
    // not tell the rows apart.
    SCOPED_TRACE(shapes[i].id);
    EXPECT_EQ(s.find("template_id")->as_string(), shapes[i].id);
    EXPECT_EQ(s.find("kind")->as_string(), "shape");
    EXPECT_EQ(s.find("display_name")->as_string(), shapes[i].display_name);
    EXPECT_EQ(Canonical(*s.find("default_lane_sets")), shapes[i].lane_sets);
    EXPECT_EQ(Canonical(*s.find("required_options")), shapes[i].options);
    EXPECT_FALSE(s.find("summary")->as_string().empty());
    EXPECT_FALSE(s.find("recommended_for")->as_array().empty());
    const json::Value& preview = *s.find("graph_preview");
    // Rebuilds the graph in the table's notation. For code_change the nodes give
    // "draft,review,apply|", the edges add "draft>review,review>apply|" and the cycle adds
    // "review>draft:needs_revision".
    std::string outline;
    for (const auto& n : preview.find("nodes")->as_array()) {
      outline += (outline.empty() ? "" : ",") + n.find("id")->as_string();
      EXPECT_FALSE(n.find("label")->as_string().empty());
    }
    outline += "|";
    // A flag is needed here because the outline already holds the nodes and a bar, so testing it
    // for emptiness, as the node loop does, would put a comma before the first edge.
    bool first = true;
    for (const auto& e : preview.find("edges")->as_array()) {
      outline += (first ? "" : ",") + e.find("from")->as_string() + ">" + e.find("to")->as_string();
      first = false;
    }
    outline += "|";
    // Cycles are joined without a separator, which is enough while no row has more than one. A
    // second cycle in a shape would need one here and in the notation.
    for (const auto& c : preview.find("cycles")->as_array()) {
      outline += c.find("from")->as_string() + ">" + c.find("to")->as_string() + ":" +
                 c.find("on_verdict")->as_string();
    }
    EXPECT_EQ(outline, shapes[i].preview);
  }
  // Index 6 is "review" and its node 2 is "apply". The label of that node differs from its id, and
  // the outline above compares ids only, so the label is checked separately.
  EXPECT_EQ(catalog->shapes[6]
                .find("graph_preview")
                ->find("nodes")
                ->as_array()[2]
                .find("label")
                ->as_string(),
            "Synthesis");

  // Display name and required options of each lane set, in stored order: author_reviewer, custom,
  // local, multi_review, single_agent. "[]" means that the lane set asks for no options.
  const std::pair<const char*, const char*> lane_sets[] = {
      {"Separate author and reviewer", R"(["lanes.author.command","lanes.reviewer.command"])"},
      {"Custom lane bindings", R"(["lanes","plan.job_lane_bindings"])"},
      {"Local fixture lane", "[]"},
      {"Multiple reviewers", R"(["lanes.author.command"])"},
      {"Single agent", R"(["lanes.agent.command"])"},
  };
  // The loop runs over the table and indexes the catalog with the same i, so a lane set added to
  // the catalog needs its row at the same position.
  for (size_t i = 0; i < std::size(lane_sets); i++) {
    const json::Value& l = catalog->lane_sets[i];
    EXPECT_EQ(l.find("kind")->as_string(), "lane_set");
    EXPECT_EQ(l.find("display_name")->as_string(), lane_sets[i].first);
    EXPECT_EQ(Canonical(*l.find("required_options")), lane_sets[i].second);
    EXPECT_FALSE(l.find("summary")->as_string().empty());
    EXPECT_FALSE(l.find("recommended_for")->as_array().empty());
  }

  // Tool family and delegation mode of each fragment, in the order of the profile ids checked
  // above. The indexes 1 and 2 used further down for Codex and Gemini depend on this order too.
  const std::pair<const char*, const char*> fragments[] = {
      {"claude_code", "preferred"},
      {"codex", "encouraged"},
      {"gemini_cli", "encouraged"},
      {"generic", "not_applicable"},
  };
  for (size_t i = 0; i < std::size(fragments); i++) {
    const json::Value& f = catalog->harness_profile_fragments[i];
    EXPECT_EQ(f.find("tool_family")->as_string(), fragments[i].first);
    EXPECT_EQ(f.find("native_delegation_mode")->as_string(), fragments[i].second);
    EXPECT_FALSE(f.find("display_name")->as_string().empty());
    EXPECT_FALSE(f.find("summary")->as_string().empty());
  }
  // The Gemini instruction is the Codex one with the artifact format spelled out.
  const std::string codex =
      catalog->harness_profile_fragments[1].find("native_delegation_instruction")->as_string();
  const std::string gemini =
      catalog->harness_profile_fragments[2].find("native_delegation_instruction")->as_string();
  // rfind with position 0 can match only at the very start, so this is a prefix test.
  EXPECT_EQ(gemini.rfind(codex, 0), 0u);
  for (const char* field :
       {"schema_version", "artifact_kind", "verdict_intent", "severity", "tags"}) {
    // The search begins where the shared text ends, so a field name that occurs only in the Codex
    // part does not count.
    EXPECT_NE(gemini.find(field, codex.size()), std::string::npos) << field;
  }
}

TEST(Catalog, ListAndGet) {
  auto catalog = LoadBytes(BuiltinCatalogJson());
  ASSERT_TRUE(catalog.ok());
  auto all = catalog->List("");
  ASSERT_TRUE(all.ok());
  // Lane sets come first because "lane_set" sorts before "shape". Within the shapes, "multi_phase"
  // moves from its stored place at the end to between "minimal" and "multi_review_synthesis".
  // "custom" appears twice, once for each kind.
  EXPECT_EQ(Ids(all.value()),
            (std::vector<std::string>{"author_reviewer", "custom", "local", "multi_review",
                                      "single_agent", "code_change", "custom", "evidence_backed",
                                      "human_checkpoint", "minimal", "multi_phase",
                                      "multi_review_synthesis", "review"}));
  EXPECT_EQ(Ids(catalog->List("lane_set").value()).size(), 5u);
  EXPECT_EQ(Ids(catalog->List("shape").value()).front(), "code_change");

  // Near misses in case, plural and punctuation: the kind has to match exactly, and a wrong one is
  // an error, not an empty list.
  for (const char* bad : {"Shape", "shapes", "lane-set"}) {
    auto r = catalog->List(bad);
    ASSERT_FALSE(r.ok());
    auto e = AsCatalogError(r.error());
    EXPECT_EQ(e->message, "template kind must be shape or lane_set");
    EXPECT_EQ(e->field_path, "kind");
    EXPECT_EQ(e->hint, "Use `workflow templates list --kind shape` or `--kind lane_set`.");
    // Compares the details as a whole, so an extra member would fail as well.
    EXPECT_EQ(
        Canonical(r.error().details()),
        R"({"field_path":"kind","hint":"Use `workflow templates list --kind shape` or `--kind lane_set`."})");
  }

  // The id belongs to a lane set and to a shape. The lane set is returned because it comes first
  // in the sorted list.
  auto custom = catalog->Get("custom");
  ASSERT_TRUE(custom.ok());
  EXPECT_EQ(custom->find("kind")->as_string(), "lane_set");
  EXPECT_EQ(custom->find("display_name")->as_string(), "Custom lane bindings");
  EXPECT_EQ(catalog->Get("multi_phase")->find("display_name")->as_string(), "Multi-phase workflow");

  auto unknown = catalog->Get("nope");
  ASSERT_FALSE(unknown.ok());
  auto e = AsCatalogError(unknown.error());
  EXPECT_EQ(e->message, "unknown workflow template: nope");
  EXPECT_EQ(e->field_path, "template_id");
  EXPECT_EQ(e->hint, "Run `corvanel workflow templates list` to see available templates.");
  // Ids are case-sensitive: "custom" exists, "Custom" does not.
  EXPECT_FALSE(catalog->Get("Custom").ok());

  // The caller owns what List returns.
  auto copy = catalog->List("").value();
  // Changes an entry of the returned list; the next List must still show the original name.
  copy[0]["display_name"] = "changed";
  EXPECT_EQ(catalog->List("").value()[0].find("display_name")->as_string(),
            "Separate author and reviewer");
}

// The two "b" shapes share kind and id, and "n" tells them apart. The input order b1, a, b2 must
// come out as a, b1, b2; a sort that is not stable would be free to swap the pair.
TEST(Catalog, ListSortIsStableOnEqualKeys) {
  auto catalog = LoadBytes(R"({"schema_version": "corvanel.workflow_templates.v1",
      "shapes": [{"template_id": "b", "kind": "shape", "n": 1},
                 {"template_id": "a", "kind": "shape"},
                 {"template_id": "b", "kind": "shape", "n": 2}],
      "lane_sets": [{"template_id": "z", "kind": "lane_set"}]})");
  ASSERT_TRUE(catalog.ok());
  auto list = catalog->List("").value();
  // The last entry is the shape that loading adds, since this body has none of its own. Its
  // expected text comes from MultiPhaseShapeEntry, so a change to that shape needs no edit here.
  EXPECT_EQ(
      Canonical(json::Value(list)),
      R"([{"kind":"lane_set","template_id":"z"},{"kind":"shape","template_id":"a"},)"
      R"({"kind":"shape","n":1,"template_id":"b"},{"kind":"shape","n":2,"template_id":"b"},)" +
          Canonical(MultiPhaseShapeEntry()) + "]");
  // The body leaves out the fragments key, which is allowed and gives an empty list.
  EXPECT_EQ(catalog->harness_profile_fragments.size(), 0u);
}

// `name` becomes part of the generated test's name, so it must be unique in the table and use only
// letters, digits and underscores, as GoogleTest requires.
struct BadCatalog {
  const char* name;
  const char* body;
  const char* message;
};

// Opens the object and ends with a comma, so whatever is appended must supply the remaining
// members and the closing brace.
constexpr char kHead[] = R"({"schema_version": "corvanel.workflow_templates.v1", )";

const BadCatalog kBad[] = {
    {"invalid_json", "{", "workflow template catalog could not be loaded"},
    {"list", "[]", "workflow template catalog could not be loaded"},
    {"text", "\"x\"", "workflow template catalog could not be loaded"},
    {"trailing", R"({"schema_version": "corvanel.workflow_templates.v1"} {})",
     "workflow template catalog could not be loaded"},
    {"null", "null", "workflow template catalog has unsupported schema_version"},
    {"version",
     R"({"schema_version": "corvanel.workflow_templates.v2", "shapes": [], "lane_sets": []})",
     "workflow template catalog has unsupported schema_version"},
    {"no_shapes", R"({"schema_version": "corvanel.workflow_templates.v1", "lane_sets": []})",
     "workflow template catalog shapes must be a list"},
    {"no_lane_sets", R"({"schema_version": "corvanel.workflow_templates.v1", "shapes": []})",
     "workflow template catalog lane_sets must be a list"},
    {"third_shape_text",
     R"({"schema_version": "corvanel.workflow_templates.v1", "lane_sets": [],
         "shapes": [{"template_id": "a", "kind": "shape"}, {"template_id": "b", "kind": "shape"}, "c"]})",
     "workflow template catalog shapes[2] must be an object"},
    {"shape_without_id",
     R"({"schema_version": "corvanel.workflow_templates.v1", "lane_sets": [],
         "shapes": [{"template_id": "", "kind": "shape"}]})",
     "workflow template catalog shapes[0] missing template_id"},
    {"lane_set_kind_shape",
     R"({"schema_version": "corvanel.workflow_templates.v1", "shapes": [],
         "lane_sets": [{"template_id": "a", "kind": "shape"}]})",
     "workflow template catalog lane_sets[0] has wrong kind"},
    {"shape_error_first",
     R"({"schema_version": "corvanel.workflow_templates.v1", "shapes": [{"kind": "shape"}],
         "lane_sets": 4})",
     "workflow template catalog shapes[0] missing template_id"},
    {"fragments_null",
     R"({"schema_version": "corvanel.workflow_templates.v1", "shapes": [], "lane_sets": [],
         "harness_profile_fragments": null})",
     "workflow template catalog harness_profile_fragments must be a list"},
    {"fragment_without_id",
     R"({"schema_version": "corvanel.workflow_templates.v1", "shapes": [], "lane_sets": [],
         "harness_profile_fragments": [{"kind": "harness_profile_fragment"}]})",
     "harness_profile_fragments[0] missing profile_id"},
    {"fragment_duplicate",
     R"({"schema_version": "corvanel.workflow_templates.v1", "shapes": [], "lane_sets": [],
         "harness_profile_fragments": [
           {"profile_id": "p", "kind": "harness_profile_fragment", "tool_family": "codex",
            "native_delegation_instruction": "x"},
           {"profile_id": "p", "kind": "harness_profile_fragment", "tool_family": "codex",
            "native_delegation_instruction": "x"}]})",
     "harness_profile_fragments[1] duplicate profile_id \"p\""},
    {"fragment_kind",
     R"({"schema_version": "corvanel.workflow_templates.v1", "shapes": [], "lane_sets": [],
         "harness_profile_fragments": [{"profile_id": "p", "kind": "fragment"}]})",
     "harness_profile_fragments[0] has wrong kind"},
    {"fragment_family",
     R"({"schema_version": "corvanel.workflow_templates.v1", "shapes": [], "lane_sets": [],
         "harness_profile_fragments": [{"profile_id": "p", "kind": "harness_profile_fragment",
            "tool_family": "cursor"}]})",
     "harness_profile_fragments[0] has unknown tool_family \"cursor\""},
    {"fragment_family_number",
     R"({"schema_version": "corvanel.workflow_templates.v1", "shapes": [], "lane_sets": [],
         "harness_profile_fragments": [{"profile_id": "p", "kind": "harness_profile_fragment",
            "tool_family": 1}]})",
     "harness_profile_fragments[0] has unknown tool_family \"\""},
    {"fragment_blank_instruction",
     R"({"schema_version": "corvanel.workflow_templates.v1", "shapes": [], "lane_sets": [],
         "harness_profile_fragments": [{"profile_id": "p", "kind": "harness_profile_fragment",
            "tool_family": "generic", "native_delegation_instruction": " \t\n\u00a0\u3000 "}]})",
     "harness_profile_fragments[0] missing non-empty native_delegation_instruction"},
};

class LoadBytesFailure : public ::testing::TestWithParam<BadCatalog> {};

TEST_P(LoadBytesFailure, Message) {
  auto r = LoadBytes(GetParam().body);
  EXPECT_EQ(Message(r), GetParam().message);
  // error() is read only after a failure. A body that loads has already failed the comparison
  // above, where Message gives "<loaded>".
  if (!r.ok()) {
    // Loading errors carry the message alone.
    EXPECT_EQ(r.error().details(), json::Value::EmptyObject());
    EXPECT_EQ(r.error().code(), "workflow_error");
  }
}

// Takes the test name from the row, so a failure shows as
// Messages/LoadBytesFailure.Message/no_shapes instead of a bare index.
INSTANTIATE_TEST_SUITE_P(Messages, LoadBytesFailure, ::testing::ValuesIn(kBad),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LoadBytes, ByteOrderMarkAndOwnMultiPhase) {
  // The body brings its own multi_phase in first place, with a member "x" that the built-in shape
  // lacks, so replacing it, moving it or adding a second one would show.
  std::string body = std::string(kHead) +
                     R"("shapes": [{"template_id": "multi_phase", "kind": "shape", "x": 1},
                                   {"template_id": "z", "kind": "shape"}], "lane_sets": []})";
  auto plain = LoadBytes(body);
  auto bom = LoadBytes("\xEF\xBB\xBF" + body);
  ASSERT_TRUE(plain.ok());
  ASSERT_TRUE(bom.ok());
  // The mark must change nothing but the start of the input: both loads give the same shapes.
  EXPECT_EQ(Canonical(json::Value(plain->shapes)), Canonical(json::Value(bom->shapes)));
  ASSERT_EQ(plain->shapes.size(), 2u);  // its own multi_phase, in its place, and nothing added
  // The exact text also shows that no display name, summary or preview was merged in from the
  // built-in shape.
  EXPECT_EQ(Canonical(plain->shapes[0]), R"({"kind":"shape","template_id":"multi_phase","x":1})");
  // Numbers are held as doubles.
  EXPECT_EQ(plain->shapes[0].find("x")->as_number().kind, json::NumberKind::kDouble);
}

TEST_F(CatalogEnv, BuiltinWhenTheOverrideIsBlank) {
  // The variable is set here but holds only blanks, which must act like the unset variable tried
  // below.
  setenv(kCatalogEnv, "  \t ", 1);
  auto catalog = Load();
  ASSERT_TRUE(catalog.ok()) << catalog.error().text();
  // Eight shapes and five lane sets are the counts of the built-in catalog, so they show which
  // source was used.
  EXPECT_EQ(catalog->shapes.size(), 8u);
  unsetenv(kCatalogEnv);
  EXPECT_EQ(Load()->lane_sets.size(), 5u);
}

TEST_F(CatalogEnv, OverrideFile) {
  std::string path = dir_.Join("catalog.json");
  // With an empty shapes list, the one shape to expect is the one that loading adds.
  WriteTestFile(path,
                std::string(kHead) +
                    R"("shapes": [], "lane_sets": [{"template_id": "mine", "kind": "lane_set"}]})");
  setenv(kCatalogEnv, path.c_str(), 1);
  auto catalog = Load();
  ASSERT_TRUE(catalog.ok()) << catalog.error().text();
  // The built-in lane sets are absent: an override replaces the catalog and is not merged with it.
  EXPECT_EQ(Ids(catalog->List("").value()), (std::vector<std::string>{"mine", "multi_phase"}));

  // A link to the file is the operator's own choice and is followed.
  std::string link = dir_.Join("link.json");
  ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
  setenv(kCatalogEnv, link.c_str(), 1);
  EXPECT_TRUE(Load().ok());
}

TEST_F(CatalogEnv, OverrideFailuresNeverFallBack) {
  std::string invalid = dir_.Join("invalid.json");
  WriteTestFile(invalid, "{ not json");
  std::string fifo = dir_.Join("pipe.json");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string big = dir_.Join("big.json");
  // One byte over the limit: the limit is 16 * 1,048,576 = 16,777,216 bytes, and the file has
  // 16,777,217.
  WriteTestFile(big, std::string(kMaxCatalogBytes + 1, ' '));
  // A named pipe without a writer must be refused at once, not waited on.
  for (const std::string& path : {dir_.Join("missing.json"), invalid, fifo, big, dir_.path()}) {
    setenv(kCatalogEnv, path.c_str(), 1);
    auto r = Load();
    // The message is the same for every path, so the path is printed to tell which one failed.
    EXPECT_EQ(Message(r), "workflow template catalog could not be loaded") << path;
    if (!r.ok()) {
      EXPECT_EQ(r.error().details(), json::Value::EmptyObject());
    }
  }
  std::string old = dir_.Join("old.json");
  // This file can be read and parsed, so it gets as far as the version check and gives that
  // message instead. It needs no lists, because the version is checked before them.
  WriteTestFile(old, R"({"schema_version": "corvanel.workflow_templates.v0"})");
  setenv(kCatalogEnv, old.c_str(), 1);
  EXPECT_EQ(Message(Load()), "workflow template catalog has unsupported schema_version");
}

TEST(CatalogError, Details) {
  EXPECT_EQ(MakeCatalogError("m").details(), json::Value::EmptyObject());
  // An empty field path is left out, not stored as an empty string.
  EXPECT_EQ(Canonical(MakeCatalogError("m", "", "h").details()), R"({"hint":"h"})");
  // The outer text is "x: m", yet the message comes back as "m": all three parts are read from the
  // wrapped error.
  auto wrapped = AsCatalogError(Error::Wrap("x: m", MakeCatalogError("m", "f", "h")));
  ASSERT_TRUE(wrapped.has_value());
  EXPECT_EQ(wrapped->message, "m");
  EXPECT_EQ(wrapped->field_path, "f");
  EXPECT_EQ(wrapped->hint, "h");
  // The same text without the RPC code is not a catalog problem; the code decides, not the
  // wording.
  EXPECT_FALSE(AsCatalogError(Error::Text("m")).has_value());
}

}  // namespace
}  // namespace corvaneld::workflowtemplates
