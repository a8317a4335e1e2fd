// Refusals of generation, each with its exact message, field path and hint, driven through
// GenerateFromMap so that every check runs in the order a request meets it.
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "generation/errors.h"
#include "generation/generate.h"
#include "testing.h"
#include "workflowtemplates/catalog.h"

namespace corvaneld::generation {
namespace {

// The valid request that each case spoils in one place. Its shape and lane set need only the
// author and reviewer lanes; the other three are declared so that other lane sets and the
// lane-reference rows can name them. Keep it acceptable as it stands, since a fault here would
// answer ahead of the fault a row is about.
constexpr char kBase[] = R"({
  "schema_version": "corvanel.workflow_generator.v1",
  "shape": "review", "lane_set": "author_reviewer",
  "workflow_id": "w", "name": "W", "workflow_version": "1",
  "branch": {}, "scaffold_root": "flows/w", "artifact_root": "docs/w",
  "lanes": {"author": {"command": ["a"]}, "reviewer": {"command": ["r"]},
            "lead": {"command": ["l"]}, "qa_reviewer": {"command": ["q"]},
            "code_reviewer": {"command": ["c"]}}
})";

// A fatal assertion cannot be used in a function that returns a value, so a parse failure is
// recorded and a default value goes back to the caller.
json::Value Parsed(const std::string& text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? v.value() : json::Value();
}

// The base specification with the top-level members of `overlay` replaced; a member whose value
// is the text "ABSENT" is removed.
json::Value SpecWith(const std::string& overlay) {
  // Parsed anew on each call, so one case's changes cannot reach the next.
  json::Value spec = Parsed(kBase);
  // The overlay must be a JSON object. Replacement is whole, with no merging further down: an
  // overlay whose "lanes" holds author and reviewer leaves no "lead" lane behind.
  const json::Value changes = Parsed(overlay);
  for (const auto& [k, v] : changes.as_object()) {
    // JSON null is kept as a value, so {"context_docs": null} tests a present null, while "ABSENT"
    // tests a missing member.
    if (v.is_string() && v.as_string() == "ABSENT") {
      spec.as_object().erase(k);
    } else {
      spec[k] = v;
    }
  }
  return spec;
}

// The pointers own nothing, so the texts they point to must outlive the ExpectRefusals call.
// Literals do; CustomPlans keeps its built strings in a vector for this reason.
struct Refusal {
  const char* overlay;
  const char* message;
  const char* field_path;
  const char* hint = "";
};

// Each overlay is laid over a fresh base and sent through the whole of generation, and the error
// must then match the row in message, path and hint. The hint is compared even where a row leaves
// it out, so an unexpected hint fails the case too.
void ExpectRefusals(const std::vector<Refusal>& cases) {
  // Declared outside the loop, so one override of the catalog variable spans all the cases and
  // ends with the function.
  testing::ScopedEnv env(workflowtemplates::kCatalogEnv, std::nullopt);
  for (const auto& c : cases) {
    auto got = GenerateFromMap(SpecWith(c.overlay));
    // There is no error to read when the request was accepted, so the case is marked as failed and
    // the loop goes on to the next row.
    if (got.ok()) {
      ADD_FAILURE() << "accepted: " << c.overlay;
      continue;
    }
    // An error that does not convert ends the whole table, because the assertion returns from this
    // function; the lines below dereference the result.
    auto e = AsError(got.error());
    ASSERT_TRUE(e.has_value()) << got.error().text();
    // The overlay is printed with a mismatch because all rows share these lines, and the line
    // number alone would not tell which row failed.
    EXPECT_EQ(e->Message, c.message) << c.overlay;
    EXPECT_EQ(e->FieldPath, c.field_path) << c.overlay;
    EXPECT_EQ(e->Hint, c.hint) << c.overlay;
  }
}

// Rows with two faults pin the order of the checks. The first has an unknown field and a bad
// schema_version, and the unknown field must answer. Map members are met in key order, not as
// written: {"b": 1, "a": 2} is refused at spec.lanes.a, and zeta before beta still names beta.
// Lists keep their written order, so "fast" is refused at index 1 after a valid index 0.
TEST(Refusals, Specification) {
  // Absent, null and wrongly typed values are separate cases: missing lanes have their own
  // message, while a list in their place is "value must be an object". The reviewer_count rows
  // take 257, the first value over the limit, and 10^18, which still fits a signed 64-bit integer
  // and so meets the same limit. 1e400 is beyond the range of a double and is refused at the
  // member that holds it.
  ExpectRefusals({
      {R"({"bogus": 1, "schema_version": "x"})", "unknown generator spec field: bogus", "spec.bogus"},
      {R"({"schema_version": "corvanel.workflow_generator.v2"})",
       "unsupported generator schema_version", "spec.schema_version"},
      {R"({"schema_version": 1})", "schema_version must be a non-empty string",
       "spec.schema_version"},
      {R"({"shape": "Review"})",
       "shape must be one of [code_change custom evidence_backed human_checkpoint minimal "
       "multi_phase multi_review_synthesis review]",
       "spec.shape"},
      {R"({"lane_set": "pairs"})",
       "lane_set must be one of [author_reviewer custom local multi_review single_agent]",
       "spec.lane_set"},
      {R"({"name": ""})", "name must be a non-empty string", "spec.name"},
      {R"({"branch": "ABSENT"})", "value must be an object", "spec.branch"},
      {R"({"scaffold_root": "/abs"})", "path must be repo-relative", "spec.scaffold_root"},
      {R"({"scaffold_root": 5})", "path must be repo-relative", "spec.scaffold_root"},
      {R"({"artifact_root": ".corvanel/x"})",
       "path must not escape the repository or target .git/.corvanel", "spec.artifact_root"},
      {R"({"lanes": "ABSENT"})", "lanes are required for this lane_set", "spec.lanes"},
      {R"({"lanes": []})", "value must be an object", "spec.lanes"},
      {R"({"lanes": {"b": 1, "a": 2}})", "value must be an object", "spec.lanes.a"},
      {R"({"options": []})", "value must be an object", "spec.options"},
      {R"({"options": {"zeta": 1, "beta": 2}})", "unknown generator option: beta",
       "spec.options.beta"},
      {R"({"lane_modifiers": ["worktree_isolated", "fast"]})", "unknown lane modifier",
       "spec.lane_modifiers[1]"},
      {R"({"lane_modifiers": [""]})", "value must be a list of non-empty strings",
       "spec.lane_modifiers[0]"},
      {R"({"context_docs": null})", "value must be a list of objects", "spec.context_docs"},
      {R"({"context_docs": [{}, 3]})", "value must be a list of objects", "spec.context_docs[1]"},
      {R"({"parallelism": null})", "value must be an object", "spec.parallelism"},
      {R"({"plan": {}})", "plan is valid only for custom shape", "spec.plan"},
      {R"({"shape": "custom"})", "custom shape requires a plan", "spec.plan"},
      // Bounds: refused before anything is built.
      {R"({"options": {"reviewer_count": 1000000000000000000}})",
       "reviewer_count must be at most 256", "spec.options.reviewer_count"},
      {R"({"options": {"reviewer_count": 257}})", "reviewer_count must be at most 256",
       "spec.options.reviewer_count"},
      {R"({"branch": {"weight": 1e400}})", "number is out of range", "spec.branch.weight"},
  });
}

// The cap's refusal: its message, at the specification itself.
void ExpectOverCap(const json::Value& spec) {
  // Unlike ExpectRefusals, this takes a built value, since requests of this size are put together
  // in loops rather than written as overlays.
  auto got = GenerateFromMap(spec);
  // A fatal assertion leaves only this helper; the calling test carries on with its next request.
  ASSERT_FALSE(got.ok());
  auto e = AsError(got.error());
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Message, "generated workflow exceeds 10000 jobs");
  // The total belongs to the whole request, so the path names no single field.
  EXPECT_EQ(e->FieldPath, "spec");
}

// Three requests check the order of the size limits: a custom plan over the job cap, a phased
// request over it, and a phased request where one track breaks its own reviewer limit.
TEST(Refusals, JobBoundBeforeBuilding) {
  json::Value blocks = json::Value::EmptyArray();
  // One block more than the cap. All share the id "b" and none has a lane binding, faults that
  // CustomPlans shows being refused on their own, so the cap's message proves that counting comes
  // before those checks.
  for (int i = 0; i < 10001; i++) blocks.push_back(json::Obj({{"id", "b"}, {"kind", "draft"}}));
  json::Value spec = SpecWith(R"({"shape": "custom", "lane_set": "custom"})");
  spec["plan"] = json::Obj({{"schema_version", "corvanel.workflow_plan.v1"}, {"blocks", blocks}});
  ExpectOverCap(spec);

  // 40 phases of one multi_review_synthesis track with 250 reviewers each: 40 * 253 jobs.
  json::Value phases = json::Value::EmptyArray();
  // A track of this shape has its 250 reviews plus a synthesis and a final review, 252 jobs, and
  // the figure above adds one more for each phase: 40 * 253 = 10120, just past 10000. The count of
  // 250 stays below the limit of 256, so that check cannot answer instead.
  for (int i = 0; i < 40; i++) {
    phases.push_back(json::Obj(
        {{"id", "p" + std::to_string(i)},
         {"name", "P"},
         {"tracks", json::Arr({json::Obj({{"id", "t"},
                                          {"shape", "multi_review_synthesis"},
                                          {"options", json::Obj({{"reviewer_count", 250}})}})})}}));
  }
  json::Value phased = SpecWith(R"({"shape": "multi_phase"})");
  // Options are replaced as a whole, so the request carries the phases and no other option.
  phased["options"] = json::Obj({{"phases", phases}});
  ExpectOverCap(phased);

  // A track's own reviewer_count is bounded at its own path.
  phases.as_array()[3]["tracks"].as_array()[0]["options"]["reviewer_count"] = 300;
  // The other 39 phases alone bring 39 * 252 = 9828 jobs and the changed track 302, so the request
  // is still over the cap. The expected path therefore also shows that a track's own limit answers
  // before the total does.
  phased["options"] = json::Obj({{"phases", phases}});
  auto got = GenerateFromMap(phased);
  ASSERT_FALSE(got.ok());
  // The path counts phases and tracks from zero and leads to the changed member, not to a
  // reviewer_count at the top of the options.
  EXPECT_EQ(AsError(got.error())->FieldPath,
            "spec.options.phases[3].tracks[0].options.reviewer_count");
}

// Tens of thousands of small tracks, the way a large request reaches the cap, with faults that
// building would report further on (a lane modifier the lane set forbids, a repeated track id, a
// track lane that does not exist): the count comes first and answers for the whole request.
TEST(Refusals, JobBoundOfManyTracksComesFirst) {
  // Stays in force for all three requests of this test.
  testing::ScopedEnv env(workflowtemplates::kCatalogEnv, std::nullopt);
  json::Value tracks = json::Value::EmptyArray();
  // Each minimal track is one job, so the tracks alone come to twice the cap. Their ids all
  // differ, which leaves the repeated id to the track added next.
  for (int i = 0; i < 20000; i++) {
    tracks.push_back(json::Obj({{"id", "t" + std::to_string(i)}, {"shape", "minimal"}}));
  }
  // This one track carries two faults, an id already used by the first track and an unknown lane.
  // It goes last so that building would meet it only after all the others.
  tracks.push_back(json::Obj({{"id", "t0"}, {"shape", "review"}, {"lane_id", "nowhere"}}));
  // The LaneModifiers test shows that "supervised" is refused for the lane set "local", which
  // makes this the fault outside the tracks.
  json::Value spec = SpecWith(R"({"shape": "multi_phase", "lane_set": "local",
                                  "lane_modifiers": ["supervised"]})");
  // The posture list sits on the request and not on the tracks, so the tracks are ones that
  // inherit it.
  spec["options"] = json::Obj(
      {{"phases", json::Arr({json::Obj({{"id", "p"}, {"name", "P"}, {"tracks", tracks}})})},
       {"review_postures", json::Arr({"security"})}});
  ExpectOverCap(spec);

  // Under the cap, the same faults are reported in their own order again.
  tracks.as_array().erase(tracks.as_array().begin() + 100, tracks.as_array().end() - 1);
  // The erase above keeps t0 to t99 and the last track, 101 in all, which puts the repeated "t0"
  // at index 100. At this size the cap no longer answers.
  spec["options"]["phases"].as_array()[0]["tracks"] = tracks;
  auto got = GenerateFromMap(spec);
  ASSERT_FALSE(got.ok());
  // The modifier is checked before the tracks, so their two faults stay hidden until it is
  // removed.
  EXPECT_EQ(AsError(got.error())->Message, "lane modifier is incompatible with lane set");
  // Taking the first fault away lets the same request run on to the next one.
  spec.as_object().erase("lane_modifiers");
  got = GenerateFromMap(spec);
  ASSERT_FALSE(got.ok());
  // The track also names the lane "nowhere", but its repeated id is reported first.
  EXPECT_EQ(AsError(got.error())->Message, "duplicate phase track id");
  // The path points at the second use of the id, not at the first track, which is in order.
  EXPECT_EQ(AsError(got.error())->FieldPath, "spec.options.phases[0].tracks[100].id");
}

// The cycle limit must be a whole number above zero: 0, 2.5 and the text "3" all get one message.
// These rows choose code_change because that is the fixed shape that reads the option. "custom: "
// is refused since nothing but blanks follows the prefix.
TEST(Refusals, ShapesAndLanes) {
  // With reviewer_count 3 the multi_review set needs reviewer_1 to reviewer_3, and the path names
  // the lane that is missing. A bad command is reported at the command field even when one item is
  // at fault, while a bad capability carries its index. A null capabilities member is refused, not
  // read as absent.
  ExpectRefusals({
      {R"({"shape": "code_change", "options": {"max_revision_cycles": 0}})",
       "max_revision_cycles must be a positive integer", "spec.options.max_revision_cycles"},
      {R"({"shape": "code_change", "options": {"max_revision_cycles": 2.5}})",
       "max_revision_cycles must be a positive integer", "spec.options.max_revision_cycles"},
      {R"({"shape": "code_change", "options": {"max_revision_cycles": "3"}})",
       "max_revision_cycles must be a positive integer", "spec.options.max_revision_cycles"},
      {R"({"shape": "multi_review_synthesis", "options": {"review_postures": ["security", "custom: "]}})",
       "invalid review posture", "spec.options.review_postures[1]"},
      {R"({"lane_set": "multi_review", "options": {"reviewer_count": 3},
           "lanes": {"author": {"command": ["a"]}, "reviewer_1": {"command": ["a"]},
                     "reviewer_3": {"command": ["a"]}}})",
       "lane_set \"multi_review\" requires lane \"reviewer_2\"", "spec.lanes.reviewer_2"},
      {R"({"lanes": {"author": {"command": []}, "reviewer": {"command": ["r"]}}})",
       "lane command must be a non-empty JSON string array", "spec.lanes.author.command"},
      {R"({"lanes": {"author": {"command": [""]}, "reviewer": {"command": ["r"]}}})",
       "lane command must be a non-empty JSON string array", "spec.lanes.author.command"},
      {R"({"lanes": {"author": {"command": ["a"], "capabilities": null}, "reviewer": {"command": ["r"]}}})",
       "value must be a list of non-empty strings", "spec.lanes.author.capabilities"},
      {R"({"lanes": {"author": {"command": ["a"], "capabilities": ["x", 1]}, "reviewer": {"command": ["r"]}}})",
       "value must be a list of non-empty strings", "spec.lanes.author.capabilities[1]"},
  });
}

// Two rows expect a hint, those where the lane set forbids the modifier; its quotes differ on
// purpose of the comparison, double around the modifier and single around the lane set, and must
// match exactly. The first row supplies a profile, so the refusal cannot come from missing
// profiles.
TEST(Refusals, LaneModifiers) {
  // Absent and empty harness_profiles are refused alike, at the option itself, while a faulty
  // profile is named in the path. A constraint of the wrong type, such as true, gets the same
  // message as an unknown text.
  ExpectRefusals({
      {R"({"lane_set": "local", "lane_modifiers": ["harness_profiled"],
           "options": {"harness_profiles": {"a": {"tool_family": "codex"}}}})",
       "lane modifier is incompatible with lane set", "spec.lane_modifiers[0]",
       "modifier \"harness_profiled\" is forbidden for lane_set 'local'"},
      {R"({"lane_set": "local", "lane_modifiers": ["worktree_isolated", "supervised"]})",
       "lane modifier is incompatible with lane set", "spec.lane_modifiers[1]",
       "modifier \"supervised\" is forbidden for lane_set 'local'"},
      {R"({"lane_modifiers": ["harness_profiled"]})",
       "harness_profiled requires options.harness_profiles", "spec.options.harness_profiles"},
      {R"({"lane_modifiers": ["harness_profiled"], "options": {"harness_profiles": {}}})",
       "harness_profiled requires options.harness_profiles", "spec.options.harness_profiles"},
      {R"({"lane_modifiers": ["harness_profiled"], "options": {"harness_profiles": {"p": 1}}})",
       "harness profile body must be an object", "spec.options.harness_profiles.p"},
      {R"({"lane_modifiers": ["harness_profiled"], "options": {"harness_profiles": {"p": {"tool_family": "vim"}}}})",
       "harness profile has unknown tool_family", "spec.options.harness_profiles.p.tool_family"},
      {R"({"lane_modifiers": ["constrained"], "options": {"constraints": []}})",
       "value must be an object", "spec.options.constraints"},
      {R"({"lane_modifiers": ["constrained"], "options": {"constraints": {"network": "open"}}})",
       "unknown adapter constraint value", "spec.options.constraints.network"},
      {R"({"lane_modifiers": ["constrained"], "options": {"constraints": {"network": true}}})",
       "unknown adapter constraint value", "spec.options.constraints.network"},
      {R"({"lane_modifiers": ["constrained"], "options": {"constraints": {"gpu": "allowed"}}})",
       "unknown adapter constraint value", "spec.options.constraints.gpu"},
      {R"({"lane_modifiers": ["constrained"], "options": {"required_enforcement": {"network": "strict"}}})",
       "unknown required enforcement value", "spec.options.required_enforcement.network"},
  });
}

// The "lead" row matters most: the base declares that lane, yet it counts as missing, so under
// author_reviewer a declared lane is not enough to be referred to. The allowed shapes for a track
// leave out custom and multi_phase, which a request itself may have.
TEST(Refusals, MultiPhase) {
  // Repeated ids are reported at their second use. Lane references are reported with empty
  // brackets, "phases[].tracks[]", and no index. A track's bad max_revision_cycles appears at
  // spec.options because maxCycles builds that fixed path for whichever specification it is given.
  ExpectRefusals({
      {R"({"shape": "multi_phase"})", "multi_phase requires at least one phase",
       "spec.options.phases"},
      {R"({"shape": "multi_phase", "options": {"phases": []}})",
       "multi_phase requires at least one phase", "spec.options.phases"},
      {R"({"shape": "multi_phase", "options": {"phases": [{"id": "p", "name": "P"}]}})",
       "phase requires at least one track", "spec.options.phases[0].tracks"},
      {R"({"shape": "multi_phase", "options": {"phases": [
           {"id": "p", "name": "P", "tracks": [{"id": "t", "shape": "minimal"}]},
           {"id": "p", "name": "Q", "tracks": [{"id": "t", "shape": "minimal"}]}]}})",
       "duplicate phase id", "spec.options.phases[1].id"},
      {R"({"shape": "multi_phase", "options": {"phases": [{"id": "p", "name": "P",
           "tracks": [{"id": "t", "shape": "minimal"}, {"id": "t", "shape": "review"}]}]}})",
       "duplicate phase track id", "spec.options.phases[0].tracks[1].id"},
      {R"({"shape": "multi_phase", "options": {"phases": [{"id": "p", "name": "P",
           "tracks": [{"id": "t", "shape": "custom"}]}]}})",
       "shape must be one of [code_change evidence_backed human_checkpoint minimal "
       "multi_review_synthesis review]",
       "spec.options.phases[0].tracks[0].shape"},
      {R"({"shape": "multi_phase", "options": {"phases": [{"id": "p", "name": "P",
           "tracks": [{"id": "t", "shape": "minimal", "lane_id": "ghost"}]}]}})",
       "track lane_id references missing lane", "spec.options.phases[].tracks[].lane_id"},
      {R"({"shape": "multi_phase", "options": {"phases": [{"id": "p", "name": "P",
           "synthesis_lane_id": "lead", "tracks": [{"id": "t", "shape": "minimal"}]}]}})",
       "synthesis_lane_id references missing lane", "spec.options.phases[].synthesis_lane_id"},
      {R"({"shape": "multi_phase", "options": {"phases": [{"id": "p", "name": "P",
           "description": null, "tracks": [{"id": "t", "shape": "minimal"}]}]}})",
       "phase description must be a string", "spec.options.phases[0].description"},
      {R"({"shape": "multi_phase", "options": {"phases": [{"id": "p", "name": "P",
           "tracks": [{"id": "t", "shape": "code_change",
                       "options": {"max_revision_cycles": -1}}]}]}})",
       "max_revision_cycles must be a positive integer", "spec.options.max_revision_cycles"},
  });
}

// The overlays are built first and paired with their expected refusals by position, because a
// Refusal holds only a pointer and the built strings need an owner.
TEST(Refusals, CustomPlans) {
  // Takes the plan as raw JSON text. The c_str() of a temporary is enough, since the text is
  // copied into the result before the temporary goes.
  auto custom = [](const char* plan) {
    return std::string(R"({"shape": "custom", "lane_set": "custom", "plan": )") + plan + "}";
  };
  // Members without the outer braces, so a row can append edges or cycles to one block that is
  // correctly bound to a lane.
  const std::string draft = R"("blocks": [{"id": "a", "kind": "draft"}], "job_lane_bindings": {"a": "author"})";
  // Ends in a comma, so it must be followed by another member.
  const std::string v = R"("schema_version": "corvanel.workflow_plan.v1", )";
  // Several rows fix an order or a reading. The first has no schema_version and an empty block
  // list, and the version answers. The "essay" block also lacks a lane binding, but its kind is
  // refused first. A null review_posture on a draft still counts as a review-only field. An edge
  // from a block to itself is a cycle, just as a pair of opposite edges is.
  std::vector<std::string> overlays = {
      custom(R"({"blocks": []})"),
      custom(("{" + v + R"("blocks": null})").c_str()),
      custom(("{" + v + R"("blocks": [{"id": "a", "kind": "draft"}, {"id": "a", "kind": "test"}], "job_lane_bindings": {"a": "author"}})").c_str()),
      custom(("{" + v + R"("blocks": [{"id": "a", "kind": "essay"}]})").c_str()),
      custom(("{" + v + R"("blocks": [{"id": "a", "kind": "draft"}]})").c_str()),
      custom(("{" + v + R"("blocks": [{"id": "a", "kind": "draft"}], "job_lane_bindings": {"a": "nobody"}})").c_str()),
      custom(("{" + v + R"("blocks": [{"id": "a", "kind": "draft", "review_posture": null}], "job_lane_bindings": {"a": "author"}})").c_str()),
      custom(("{" + v + R"("blocks": [{"id": "a", "kind": "draft", "artifact_path": "docs/other.md"}], "job_lane_bindings": {"a": "author"}})").c_str()),
      custom(("{" + v + R"("blocks": [{"id": "a", "kind": "review", "review_posture": "loud"}], "job_lane_bindings": {"a": "author"}})").c_str()),
      custom(("{" + v + draft + R"(, "edges": [{"from": "a", "to": "z"}]})").c_str()),
      custom(("{" + v + R"("blocks": [{"id": "a", "kind": "draft"}, {"id": "b", "kind": "review"}], "job_lane_bindings": {"a": "author", "b": "author"}, "edges": [{"from": "a", "to": "b"}, {"from": "b", "to": "a"}]})").c_str()),
      custom(("{" + v + draft + R"(, "edges": [{"from": "a", "to": "a"}]})").c_str()),
      custom(("{" + v + draft + R"(, "cycles": [{"from": "a", "to": "a", "max_iterations": 1}]})").c_str()),
      custom(("{" + v + R"("blocks": [{"id": "a", "kind": "draft"}, {"id": "b", "kind": "review"}], "job_lane_bindings": {"a": "author", "b": "author"}, "edges": [{"from": "a", "to": "b"}], "cycles": [{"from": "b", "to": "a", "max_iterations": 0}]})").c_str()),
      // Accepted by the plan rules, refused by the workflow loader: an edge other than completed.
      custom(("{" + v + R"("blocks": [{"id": "a", "kind": "draft"}, {"id": "b", "kind": "review"}], "job_lane_bindings": {"a": "author", "b": "author"}, "edges": [{"from": "a", "to": "b", "on": "failed"}]})").c_str()),
      // Two blocks claiming one artifact path.
      custom(("{" + v + R"("blocks": [{"id": "a", "kind": "draft", "artifact_path": "docs/w/X.md"}, {"id": "b", "kind": "test", "artifact_path": "docs/w/X.md"}], "job_lane_bindings": {"a": "author", "b": "author"}})").c_str()),
  };
  // Each entry belongs to the overlay at the same position, so rows must be added, moved or
  // removed in both lists together. Paths under spec.plan come from the plan's own rules; the last
  // two, at "workflow", come from the check of the finished document.
  std::vector<Refusal> cases = {
      {"", "custom plan has unsupported schema_version", "spec.plan.schema_version"},
      {"", "value must be a list of objects", "spec.plan.blocks"},
      {"", "duplicate custom block id", "spec.plan.blocks[1].id"},
      {"", "kind must be one of [draft evidence_audit final_review human_checkpoint "
           "implementation review support_ledger synthesis test]", "spec.plan.blocks[0].kind"},
      {"", "custom block missing lane binding", "spec.plan.job_lane_bindings.a"},
      {"", "custom lane binding references missing lane", "spec.plan.job_lane_bindings.a"},
      {"", "review-only fields on non-review block", "spec.plan.blocks[0].review_posture"},
      {"", "derived artifact path escapes artifact root", "spec.plan.blocks[0].artifact_path"},
      {"", "invalid review posture", "spec.plan.blocks[0].posture"},
      {"", "edge references missing block", "spec.plan.edges[0].to"},
      {"", "custom plan base edges contain a cycle", "spec.plan.edges"},
      {"", "custom plan base edges contain a cycle", "spec.plan.edges"},
      {"", "cycle source must be a review block", "spec.plan.cycles[0].from"},
      {"", "cycle max_iterations must be positive", "spec.plan.cycles[0].max_iterations"},
      {"", "workflow edges must use on completed", "workflow"},
      {"", "jobs \"a\" and \"b\" both declare expected artifact path \"docs/w/X.md\"",
       "workflow"},
  };
  // Must be fatal: the loop below indexes overlays by the size of cases.
  ASSERT_EQ(overlays.size(), cases.size());
  // The pointers lead into the strings held by overlays, which must not be changed or resized
  // until ExpectRefusals has returned.
  for (size_t i = 0; i < cases.size(); i++) cases[i].overlay = overlays[i].c_str();
  ExpectRefusals(cases);
}

// An empty block list is a proper list, so the plan rules let it through, unlike the null list in
// CustomPlans. The refusal comes later and has a path in the workflow, not in the specification.
TEST(Refusals, EmptyPlanIsRefusedByTheDocumentCheck) {
  ExpectRefusals({{R"({"shape": "custom", "lane_set": "custom",
                      "plan": {"schema_version": "corvanel.workflow_plan.v1", "blocks": []}})",
                   "workflow must declare at least one job", "workflow.jobs"}});
}

}  // namespace
}  // namespace corvaneld::generation
