// Rules of the generator's pieces that the golden files do not single out.
#include <gtest/gtest.h>

#include "base/json.h"
#include "generation/errors.h"
#include "generation/generate.h"
#include "generation/lanes.h"
#include "generation/lint.h"
#include "generation/readers.h"
#include "generation/render.h"
#include "generation/shapes.h"
#include "generation/generator_input.h"
#include "testing.h"
#include "workflowtemplates/catalog.h"

namespace corvaneld::generation {
namespace {

// The parse result is unwrapped without a check, so the text handed in has to be valid JSON.
json::Value J(const char* text) { return json::Parse(text).value(); }

TEST(Readers, IntFrom) {
  json::Value three = json::Value::NumberText("3");
  json::Value threePointZero = json::Value::NumberText("3.0");
  json::Value half = json::Value::NumberText("2.5");
  json::Value asDouble = json::Value(3.0);
  json::Value text = json::Value("3");
  EXPECT_EQ(intFrom(&three), 3);
  EXPECT_EQ(intFrom(&asDouble), 3);
  EXPECT_FALSE(intFrom(&threePointZero));
  EXPECT_FALSE(intFrom(&half));
  EXPECT_FALSE(intFrom(&text));
  EXPECT_FALSE(intFrom(nullptr));
}

// The list readers name the first bad entry by its index, and blame the list's own path when there
// is no list at all.
TEST(Readers, ListsAndStrings) {
  EXPECT_EQ(uniqueSortedStrings({"b", "a", "b"}), (std::vector<std::string>{"a", "b"}));
  // The two empty objects are acceptable entries, so the error has to point at index 2, the
  // string, and not at the list as a whole.
  json::Value list = J(R"([{}, {}, "x"])");
  EXPECT_EQ(AsError(objectList(&list, "p").error())->FieldPath, "p[2]");
  EXPECT_EQ(AsError(objectList(nullptr, "p").error())->FieldPath, "p");
  // An empty array is a valid list of strings, but an empty string inside a list is not: ["a", ""]
  // is refused at p[1].
  json::Value empty = json::Value::EmptyArray();
  EXPECT_TRUE(stringList(&empty, "p").value().empty());
  json::Value strings = J(R"(["a", ""])");
  EXPECT_EQ(AsError(stringList(&strings, "p").error())->FieldPath, "p[1]");
  // A missing key, an empty string and a number all end in the same message, and the path is the
  // parent's path with the key appended: "spec.x" and "id" give "spec.x.id".
  for (const char* obj : {R"({})", R"({"id": ""})", R"({"id": 5})"}) {
    auto e = AsError(requiredString(J(obj), "id", "spec.x").error());
    EXPECT_EQ(e->Message, "id must be a non-empty string");
    EXPECT_EQ(e->FieldPath, "spec.x.id");
  }
}

// Builds a specification of the review shape from a complete document in which the options alone
// vary. SpecFromMap has to accept the result, so this helper suits options that are judged later,
// such as an unknown posture or a reviewer count of 0.
Spec ReviewSpec(const char* options) {
  json::Value doc = J(R"({"schema_version": "corvanel.workflow_generator.v1", "shape": "review",
      "lane_set": "author_reviewer", "workflow_id": "w", "name": "W", "workflow_version": "1",
      "branch": {}, "scaffold_root": "f", "artifact_root": "d",
      "lanes": {"author": {"command": ["a"]}, "reviewer": {"command": ["r"]}}})");
  doc["options"] = J(options);
  return SpecFromMap(doc).value();
}

// Reads both rules through the options alone. An explicit reviewer_count of 1 wins over a list of
// two postures, and a list of one valid posture gives one reviewer. Counts of 0 and 2.5 are not
// refused here but fall back to 2, as do an absent, null or empty list.
TEST(Shapes, FirstPostureAndReviewerCount) {
  struct Case {
    const char* options;
    // An absent list and an empty one differ: without the option the job carries no posture, while
    // null or [] brings in the default list, whose first entry is devils_advocate. An unknown
    // second entry also costs the valid first one its place. Custom postures keep their spaces
    // exactly as written.
    const char* first;  // "" for no review_posture key
    int64_t reviewers;
  } cases[] = {
      {R"({})", "", 2},
      {R"({"review_postures": []})", "devils_advocate", 2},
      {R"({"review_postures": null})", "devils_advocate", 2},
      {R"({"review_postures": ["security"]})", "security", 1},
      {R"({"review_postures": ["security", "nope"]})", "", 2},
      {R"({"review_postures": ["custom:  perf "]})", "custom:  perf ", 1},
      {R"({"reviewer_count": 1, "review_postures": ["security", "accessibility"]})", "security", 1},
      {R"({"reviewer_count": 0})", "", 2},
      {R"({"reviewer_count": 2.5})", "", 2},
  };
  for (const auto& c : cases) {
    Spec spec = ReviewSpec(c.options);
    EXPECT_EQ(reviewerCount(spec), c.reviewers) << c.options;
    // In the review shape the review job comes second, after the job it reviews, so this index
    // depends on the order in which the shape emits its jobs. Taking the value also requires that
    // compilation succeeds for a list with a bad entry.
    json::Value review = compileShape(spec).value().jobs[1];
    const json::Value* posture = review.find("review_posture");
    // The conditional yields a std::string, so the comparison with the expected C string is by
    // content and not by address.
    EXPECT_EQ(posture == nullptr ? "" : posture->as_string(), c.first) << c.options;
  }
  // The custom prefix needs some text after it, and blanks do not count as text. The table above
  // shows the accepted side, where "custom:  perf " passes with its padding.
  EXPECT_FALSE(validatePosture("custom:", "p").ok());
  EXPECT_FALSE(validatePosture("custom:   ", "p").ok());
}

// A multi-phase specification of one phase "p" over the local lanes, with the parent's options
// and the phase's tracks as given.
json::Value PhasedSpec(const char* parent_options, const char* tracks) {
  // Returns the raw document rather than a Spec, so that a test can send it through
  // GenerateFromMap and see refusals from any stage of generation.
  json::Value doc = J(R"({"schema_version": "corvanel.workflow_generator.v1",
      "shape": "multi_phase", "lane_set": "local", "workflow_id": "w", "name": "W",
      "workflow_version": "1", "branch": {}, "scaffold_root": "f", "artifact_root": "d"})");
  // The parent's options have to be stored before the phases are added, because this assignment
  // replaces the whole options value and would drop phases set earlier.
  doc["options"] = J(parent_options);
  doc["options"]["phases"] = json::Arr({json::Obj({{"id", "p"}, {"name", "P"}})});
  doc["options"]["phases"].as_array()[0]["tracks"] = J(tracks);
  return doc;
}

// Tracks read the parent's reviewer count, postures and revision limit unless they set their own.
// A bad posture list is reported at the same path whether the track inherits it or sets it, at
// its first bad entry, even one beyond the reviewers that use it; a review track whose list holds
// a bad entry anywhere takes the neutral posture without a refusal.
TEST(Shapes, TracksInheritOrOverrideTheParentsOptions) {
  // Holds the catalog variable unset for the length of the test, so that a catalog named in the
  // surrounding environment cannot influence the outcome.
  testing::ScopedEnv env(workflowtemplates::kCatalogEnv, std::nullopt);
  // In the first row track b asks for three reviewers with two inherited postures: review_1 and
  // review_2 take threat_model and security, and review_3 is padded with neutral, which shows as
  // "-". The evidence audit is devils_advocate whatever the list says. The final review of
  // evidence_backed uses the first posture of the list, while that of multi_review_synthesis shows
  // none.
  struct Case {
    // The revision limit follows the same inheritance: a parent's 0 is refused when a track reads
    // it, but goes unnoticed when the only track sets its own 2. The ceiling of 256 on
    // reviewer_count is different, since 300 is refused even though the only track is minimal and
    // has no review job.
    const char* parent;
    // The reviewer count does not shorten the check of a list. A track with one reviewer and the
    // list ["security", "security", "x"] is refused at index 2, although its single review would
    // use index 0 alone.
    const char* tracks;
    // Each review job as id=posture ("-" for none) in document order, or the refusal as
    // "message @ field_path".
    const char* want;
  } cases[] = {
      {R"({"review_postures": ["threat_model", "security"]})",
       R"([{"id": "a", "shape": "review"},
           {"id": "b", "shape": "multi_review_synthesis", "options": {"reviewer_count": 3}},
           {"id": "c", "shape": "evidence_backed"}, {"id": "d", "shape": "multi_review_synthesis"}])",
       "p__a__review=threat_model p__b__review_1=threat_model p__b__review_2=security "
       "p__b__review_3=- p__b__final_review=- p__c__evidence_audit=devils_advocate "
       "p__c__final_review=threat_model p__d__review_1=threat_model p__d__review_2=security "
       "p__d__final_review=-"},
      // No refusal from tracks that read only the first posture.
      {R"({"review_postures": ["security", "nope"]})",
       R"([{"id": "a", "shape": "review"}, {"id": "b", "shape": "code_change"},
           {"id": "c", "shape": "evidence_backed"}])",
       "p__a__review=- p__b__review=- p__c__evidence_audit=devils_advocate p__c__final_review=-"},
      {R"({"review_postures": ["security", "threat_model", "nope"]})",
       R"([{"id": "a", "shape": "review"},
           {"id": "b", "shape": "multi_review_synthesis", "options": {"reviewer_count": 1}}])",
       "invalid review posture @ spec.options.review_postures[2]"},
      {R"({"review_postures": ["security", 7, "threat_model", "custom: "]})",
       R"([{"id": "b", "shape": "multi_review_synthesis", "options": {"reviewer_count": 2}}])",
       "invalid review posture @ spec.options.review_postures[1]"},
      // The track's own list replaces a bad inherited one...
      {R"({"review_postures": ["nope"]})",
       R"([{"id": "a", "shape": "review", "options": {"review_postures": ["accessibility"]}},
           {"id": "b", "shape": "multi_review_synthesis",
            "options": {"review_postures": ["custom:  perf ", "supply_chain"]}}])",
       "p__a__review=accessibility p__b__review_1=custom:  perf  p__b__review_2=supply_chain "
       "p__b__final_review=-"},
      // ...and a bad own list is reported at the same path as an inherited one.
      {R"({"review_postures": ["security", "threat_model"]})",
       R"([{"id": "a", "shape": "multi_review_synthesis"},
           {"id": "b", "shape": "multi_review_synthesis",
            "options": {"reviewer_count": 1, "review_postures": ["security", "security", "x"]}}])",
       "invalid review posture @ spec.options.review_postures[2]"},
      {R"({"review_postures": ["nope"]})",
       R"([{"id": "a", "shape": "review", "options": {"review_postures": ["accessibility"]}},
           {"id": "b", "shape": "multi_review_synthesis", "options": {"reviewer_count": 2}}])",
       "invalid review posture @ spec.options.review_postures[0]"},
      // An own null or empty list means the default postures, whatever the parent's.
      {R"({"review_postures": ["threat_model", "nope"]})",
       R"([{"id": "a", "shape": "review", "options": {"review_postures": null}},
           {"id": "b", "shape": "multi_review_synthesis", "options": {"review_postures": []}}])",
       "p__a__review=devils_advocate p__b__review_1=devils_advocate p__b__review_2=security "
       "p__b__final_review=-"},
      {R"({})",
       R"([{"id": "a", "shape": "review"},
           {"id": "b", "shape": "review", "options": {"review_postures": ["ergonomics_dx"]}},
           {"id": "c", "shape": "multi_review_synthesis"}])",
       "p__a__review=- p__b__review=ergonomics_dx p__c__review_1=devils_advocate "
       "p__c__review_2=security p__c__final_review=-"},
      {R"({"reviewer_count": 1, "review_postures": ["compliance_license", "security"]})",
       R"([{"id": "a", "shape": "multi_review_synthesis"},
           {"id": "b", "shape": "multi_review_synthesis", "options": {"reviewer_count": 3}}])",
       "p__a__review_1=compliance_license p__a__final_review=- "
       "p__b__review_1=compliance_license p__b__review_2=security p__b__review_3=- "
       "p__b__final_review=-"},
      {R"({"max_revision_cycles": 0})",
       R"([{"id": "a", "shape": "review"}, {"id": "b", "shape": "code_change"}])",
       "max_revision_cycles must be a positive integer @ spec.options.max_revision_cycles"},
      {R"({"max_revision_cycles": 0})",
       R"([{"id": "b", "shape": "code_change", "options": {"max_revision_cycles": 2}}])",
       "p__b__review=-"},
      {R"({"reviewer_count": 300})", R"([{"id": "a", "shape": "minimal"}])",
       "reviewer_count must be at most 256 @ spec.options.reviewer_count"},
  };
  for (const auto& c : cases) {
    auto got = GenerateFromMap(PhasedSpec(c.parent, c.tracks));
    std::string summary;
    if (!got.ok()) {
      auto e = AsError(got.error());
      // Stops the test here if the failure is not a generator error, because the next line reads
      // through the optional. The raw error text is printed in that case.
      ASSERT_TRUE(e.has_value()) << got.error().text();
      summary = e->Message + " @ " + e->FieldPath;
    } else {
      for (const auto& j : got.value().Workflow["jobs"].as_array()) {
        // Other job types are left out of the summary, so the expected strings list review jobs
        // alone and stay unaffected by authoring or synthesis jobs.
        if (j.find("type")->as_string() != "review") continue;
        const json::Value* posture = j.find("review_posture");
        // The separator goes before each entry but the first, which leaves none at the end. A
        // posture ending in a space therefore produces two spaces before the next id, as the
        // expected text for "custom:  perf " shows.
        if (!summary.empty()) summary += " ";
        summary += j.find("id")->as_string() + "=" + (posture ? posture->as_string() : "-");
      }
    }
    // Success and refusal share one string, so a case that should be refused but generates a
    // workflow fails here with its job list in view, and the other way round.
    EXPECT_EQ(summary, c.want) << c.parent << " " << c.tracks;
  }
}

// The role is author in both cases, whatever the lanes are called. Without an author lane the
// coordinator is placed on reviewer rather than zeta, though zeta is written first, and with no
// lanes at all it falls back to the name local.
TEST(Shapes, Coordinator) {
  EXPECT_EQ(coordinator(J(R"({"zeta": {}, "reviewer": {}})").as_object()),
            json::Obj({{"role_id", "author"}, {"lane_id", "reviewer"}}));
  EXPECT_EQ(coordinator(json::Object{}), json::Obj({{"role_id", "author"}, {"lane_id", "local"}}));
}

// Generation has to succeed even though the catalog path leads nowhere, and the lanes still have
// to be bound to their profiles.
TEST(Lanes, ProfilesBindInByteOrderAndSurviveAnUnreadableCatalog) {
  testing::ScopedEnv env(workflowtemplates::kCatalogEnv, "/nonexistent/catalog.json");
  // Profile b is written before a, so a result that gives a to the author cannot come from the
  // order in the text.
  json::Value doc = J(R"({"schema_version": "corvanel.workflow_generator.v1",
      "shape": "multi_review_synthesis", "lane_set": "multi_review", "workflow_id": "w",
      "name": "W", "workflow_version": "1", "branch": {}, "scaffold_root": "f",
      "artifact_root": "d", "lane_modifiers": ["harness_profiled"],
      "lanes": {"author": {"command": ["a"]}, "reviewer_1": {"command": ["r"]},
                "reviewer_2": {"command": ["r"]}},
      "options": {"harness_profiles": {"b": {"tool_family": "codex"},
                                       "a": {"tool_family": "generic",
                                             "native_delegation": "text"}}}})");
  Generated g = GenerateFromMap(doc).value();
  const json::Value& lanes = *g.Workflow.find("lanes");
  // Three lanes share two profiles: the author takes the first id in byte order, and both
  // reviewers take the second.
  EXPECT_EQ(textOf(*lanes.find("author"), "harness_profile_id"), "a");
  EXPECT_EQ(textOf(*lanes.find("reviewer_1"), "harness_profile_id"), "b");
  EXPECT_EQ(textOf(*lanes.find("reviewer_2"), "harness_profile_id"), "b");
  // No catalog, no enrichment: the profiles stay as given.
  EXPECT_EQ(*g.Workflow.find("harness_profiles"), *doc.find("options")->find("harness_profiles"));
}

TEST(Lanes, EnrichmentFromTheBuiltInCatalog) {
  testing::ScopedEnv env(workflowtemplates::kCatalogEnv, std::nullopt);
  // Here native_delegation is a plain string, which cannot hold an instruction or a mode, so
  // enrichment puts an object with the catalog's values in its place.
  json::Value replaced = enrichHarnessProfile(J(R"({"tool_family": "gemini_cli",
      "native_delegation": "text"})"));
  EXPECT_FALSE(textOf(*replaced.find("native_delegation"), "instruction").empty());
  EXPECT_EQ(textOf(*replaced.find("native_delegation"), "mode"), "encouraged");
  // A given object is left as it is. Even the empty mode survives, because the key is present and
  // enrichment does not treat an empty value as missing.
  json::Value kept = enrichHarnessProfile(J(R"({"tool_family": "generic",
      "native_delegation": {"instruction": "mine", "mode": ""}})"));
  EXPECT_EQ(*kept.find("native_delegation"), J(R"({"instruction": "mine", "mode": ""})"));
}

// Each case changes one top-level key of a valid document and expects an exact message and path.
// Indexes in the paths count from zero, so the second of two jobs with the same id is the one
// reported, at jobs[1].
TEST(ValidateWorkflow, Refusals) {
  // Job a is a review and job b is not, which the cycle cases rely on: a cycle from b is refused
  // for its source, while one from a passes that check and is refused for its unknown target z.
  const char* base = R"({"schema_version": "corvanel.workflow.v1", "workflow_id": "w",
      "workflow_version": "1", "name": "n", "lanes": {"l": {}}, "roles": {"r": {}},
      "jobs": [{"id": "a", "role_id": "r", "type": "review"}, {"id": "b", "role_id": "r",
                "type": "phase_synthesis"}]})";
  struct Case {
    const char* key;
    // This is JSON text and not the value itself, so 1 for workflow_version is the number one. The
    // version has to be a string, and a number is reported as a missing field.
    const char* value;
    const char* message;
    const char* path;
  } cases[] = {
      {"schema_version", R"("corvanel.workflow.v2")", "workflow has unsupported schema_version",
       "workflow.schema_version"},
      {"workflow_version", "1", "workflow missing required field workflow_version",
       "workflow.workflow_version"},
      {"lanes", "[]", "workflow must declare at least one lane", "workflow.lanes"},
      {"jobs", "{}", "workflow must declare at least one job", "workflow.jobs"},
      {"jobs", R"([{"role_id": "r"}])", "workflow job is missing id", "workflow.jobs[0].id"},
      {"jobs", R"([{"id": "a", "role_id": "r"}, {"id": "a", "role_id": "r"}])",
       "duplicate workflow job id", "workflow.jobs[1].id"},
      {"jobs", R"([{"id": "a"}])", "job references missing role", "workflow.jobs[0].role_id"},
      {"jobs", R"([{"id": "a", "role_id": "r", "lane_id": "x"}])", "job references missing lane",
       "workflow.jobs[0].lane_id"},
      {"jobs", R"([{"id": "a", "role_id": "r", "expected_artifacts": [{"path": "x"}, {"path": "."}]}])",
       kEscapesRepository, "workflow.jobs[0].expected_artifacts[1].path"},
      {"jobs", R"([{"id": "a", "role_id": "r", "write_scope": {"allowed_paths": ["/"]}}])",
       kNotRepoRelative, "workflow.jobs[0].write_scope.allowed_paths"},
      {"jobs", R"([{"id": "a", "role_id": "r", "write_scope": {"allowed_paths": ["./"]}}])",
       kEscapesRepository, "workflow.jobs[0].write_scope.allowed_paths"},
      {"edges", R"([{"from": "a", "to": "b"}, {"from": "b", "to": "c"}])",
       "edge references missing job", "workflow.edges[1].to"},
      {"cycles", R"([{"from": "b", "to": "a"}])", "cycle source must be a review job",
       "workflow.cycles[0].from"},
      {"cycles", R"([{"from": "a", "to": "z"}])", "cycle references missing job",
       "workflow.cycles[0].to"},
  };
  // The unchanged document has to pass first, otherwise a refusal below could stem from the base
  // instead of the replaced key.
  EXPECT_TRUE(ValidateWorkflow(J(base)).ok());
  for (const auto& c : cases) {
    json::Value doc = J(base);
    // Replaces the key's whole value, or adds it where the base has none, as with edges and
    // cycles. A case for jobs therefore has to supply complete jobs, apart from the fault it is
    // meant to show.
    doc[c.key] = J(c.value);
    Status got = ValidateWorkflow(doc);
    ASSERT_FALSE(got.ok()) << c.key << " " << c.value;
    EXPECT_EQ(AsError(got.error())->Message, c.message) << c.value;
    EXPECT_EQ(AsError(got.error())->FieldPath, c.path) << c.value;
  }
  // The accepted side of the path rules: a doubled slash and a ".." that stays inside the
  // repository are allowed, since "a//b/../c" comes down to a/c. A trailing slash on an allowed
  // path is fine, and an entry that is not a string causes no refusal.
  json::Value ok = J(base);
  ok["jobs"] = J(R"([{"id": "a", "role_id": "r", "expected_artifacts": [{"path": "a//b/../c"}],
                      "write_scope": {"allowed_paths": ["src/", 7]}}])");
  EXPECT_TRUE(ValidateWorkflow(ok).ok());
}

TEST(Lint, Warnings) {
  // An author and a reviewer showing the same display model give exactly one warning.
  json::Value same = lintWorkflow(J(R"({"lanes": {"author": {"display_model": "M"},
                                                  "reviewer": {"display_model": "M"}}})"));
  EXPECT_EQ(*same.find("warning_count"), json::Value(1));
  // The same shared model gives no warning when the reviewer lane is named reviewer_1, and
  // coverage is still rated adequate. The warning thus depends on the lane's name as well as on
  // the model.
  json::Value multi = lintWorkflow(J(R"({"lanes": {"author": {"display_model": "M"},
                                                   "reviewer_1": {"display_model": "M"}}})"));
  EXPECT_EQ(*multi.find("warnings"), json::Value::EmptyArray());
  EXPECT_EQ(textOf(*multi.find("coverage"), "level"), "adequate");
}

TEST(Render, StubsAndEscapes) {
  // The stub's wording comes from the file name: a ".md" ending is dropped and underscores become
  // spaces, so "final_review.md" reads "final review". A name without the ending works the same
  // way.
  EXPECT_EQ(promptStub("final_review.md"),
            "Complete the final review step declared by the workflow.\n");
  EXPECT_EQ(promptStub("release_notes"), "Complete the release notes step declared by the workflow.\n");
  // The specification matters here for its scaffold root "f", which prefixes the expected paths.
  Spec spec = ReviewSpec("{}");
  // Two jobs share prompts/draft.md and one prompt lies outside prompts/. The expected list holds
  // the draft once and has no entry for other/x.md.
  json::Value doc = J(R"({"name": "a<b&c", "jobs": [
      {"task_prompt": {"path": "prompts/review.md"}}, {"task_prompt": {"path": "prompts/draft.md"}},
      {"task_prompt": {"path": "prompts/draft.md"}}, {"task_prompt": {"path": "other/x.md"}}]})");
  json::Array files = renderFiles(doc, J(R"({"reviewer": {}, "coordinator": {}})").as_object(),
                                  spec).value();
  std::vector<std::string> paths;
  for (const auto& f : files) paths.push_back(textOf(f, "path"));
  // Order is part of the expectation: the workflow document first, then the roles and then the
  // prompts, each group sorted by name although the input lists reviewer and review.md first.
  EXPECT_EQ(paths, (std::vector<std::string>{"f/workflow.json", "f/roles/coordinator.md",
                                             "f/roles/reviewer.md", "f/prompts/draft.md",
                                             "f/prompts/review.md"}));
  // The raw string holds literal backslashes, so this looks for the escape sequences themselves in
  // the rendered JSON and would fail if "<" or "&" were written plainly.
  EXPECT_NE(textOf(files[0], "content").find(R"("a\u003cb\u0026c")"), std::string::npos);
  // The role texts are pinned by length alone, so an edit to their wording that changes the size
  // needs new numbers here, while one of equal length goes unnoticed.
  EXPECT_EQ(textOf(files[1], "content").size(), 167u);
  EXPECT_EQ(textOf(files[2], "content").size(), 178u);
}

TEST(DefaultSpec, StarterFromTheScaffoldRoot) {
  // The identifiers derive from the last component of the scaffold root once its trailing slash is
  // gone: "docs/flows/triage/" gives triage, and from it the workflow id, the name and the
  // suggested branch. The shape appears in the name with a hyphen, as code-change, and the last
  // argument becomes the version unchanged.
  Spec spec = DefaultSpec("docs/flows/triage/", "docs/triage", "code_change", "local", {}, {},
                          "2026-03-04")
                  .value();
  EXPECT_EQ(spec.WorkflowID, "triage-starter");
  EXPECT_EQ(spec.Name, "triage starter (code-change)");
  EXPECT_EQ(textOf(json::Value(spec.Branch), "suggested_name"), "corvanel/triage");
  EXPECT_EQ(spec.WorkflowVer, "2026-03-04");
  EXPECT_EQ(spec.ScaffoldRoot, "docs/flows/triage");
  Generated g = Generate(spec).value();
  // Two kinds of nothing are kept apart in the output: context_docs is written as an empty array,
  // while the metadata gives lane_modifiers as null.
  EXPECT_EQ(*g.Workflow.find("context_docs"), json::Value::EmptyArray());
  EXPECT_TRUE(g.Metadata.find("lane_modifiers")->is_null());
  // A root of "/" has no component to build a name from and is refused as a path.
  EXPECT_EQ(DefaultSpec("/", "d", "minimal", "local", {}, {}, "x").error().text(),
            "path must be repo-relative");
}

}  // namespace
}  // namespace corvaneld::generation
