/*
 * Runs the phase conversion on small hand-written workflow documents and compares the resulting
 * jobs, edges, summaries, refusals and bytes with literal expectations. All tests but the one for
 * keys and names go through one helper, which parses the text, converts it, takes the written
 * content and parses that again, so the assertions look at what a reader of the written document
 * would get. Short projections turn jobs and edges into strings, and their order counts. The
 * tabled cases are also held against the promise check that the corpus test uses. The last test
 * takes its input and expected bytes from files, and with CORVANELD_UPDATE_GOLDEN set it rewrites
 * the expected file before comparing.
 */
#include "generation/add_phases.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/json.h"
#include "generation/add_phases_check.h"
#include "generation/errors.h"
#include "generation/render.h"
#include "testing.h"

namespace corvaneld::generation {
namespace {

// A text that does not parse marks the test as failed and yields an empty Flat, so the caller goes
// on. EXPECT is needed here because ASSERT returns without a value and so works only in functions
// returning void.
json::Flat Doc(const std::string& text) {
  auto parsed = json::ParseFlat(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? std::move(parsed).value() : json::Flat();
}

// A conversion, its new document read back.
struct Converted {
  // Parsed from content, so a conversion whose output does not read back comes out of Convert as
  // an error.
  json::Value document;
  // Moved straight out of the upgrade; unlike the document it does not pass through text.
  json::Value summary;
  // The exact bytes of the upgrade, kept for the byte comparison in the worked conversion.
  std::string content;
};
// TRY hands an error to the caller unchanged, so a refusal by inferPhaseUpgrade arrives in the
// Refusals test with its message and field path intact. The content is taken while the upgrade is
// still whole, and the summary is moved out last.
Result<Converted> Convert(const std::string& text) {
  const json::Flat doc = Doc(text);
  PhaseUpgrade got = TRY(inferPhaseUpgrade(doc));
  Converted out;
  out.content = got.Content();
  json::ParseOptions options;
  // The same setting the corpus test uses when it reads converted documents back.
  options.exact_numbers = false;
  out.document = TRY(json::Parse(out.content, options));
  out.summary = std::move(got.summary);
  return out;
}

// The result is compared with string literals, so these must list members in the order Write puts
// them out, which is alphabetical in the literals below. The value is taken without a check, so v
// must be writable.
std::string Compact(const json::Value& v) { return json::Write(v).value(); }

// "id:phase_id" of every job, and "from>to" of every edge.
std::vector<std::string> JobPhases(const json::Value& doc) {
  std::vector<std::string> out;
  // The list is dereferenced without a check: the document must have a jobs list, which every
  // successful conversion here is expected to give.
  for (const auto& j : doc.find("jobs")->as_array()) {
    const json::Value* phase = j.find("phase_id");
    const json::Value* id = j.find("id");
    // A job without an id or phase_id still takes a place in the result, as ":-", so a loose job
    // cannot vanish unnoticed. textForm prints ids that are no text: an id of 7 gives "7:phase_7".
    out.push_back((id ? textForm(*id) : std::string()) + ":" +
                  (phase ? phase->as_string() : std::string("-")));
  }
  return out;
}
// Besides projecting the edges, this checks each one, so the callers need not test the on member
// or look for extra members.
std::vector<std::string> Edges(const json::Value& doc) {
  std::vector<std::string> out;
  for (const auto& e : doc.find("edges")->as_array()) {
    // Holds even where the input edge said failed: a_1>a_2 with on failed and the same edge
    // without on end up as one edge on completed.
    EXPECT_EQ(textOf(e, "on"), "completed");
    // With from, to and on present, a count of three leaves no room for a member carried over from
    // the input edge.
    EXPECT_EQ(e.as_object().size(), 3u);
    out.push_back(textOf(e, "from") + ">" + textOf(e, "to"));
  }
  return out;
}

// The key comes from the text of parallel_group before its colon, and from the id when that group
// is missing or blank. The id is trimmed and cut at its first underscore or hyphen, so "design-2"
// gives "design". Where nothing is left, as for "_lead" or a job without an id, the key is "main".
TEST(AddPhases, PhaseKeysIdsAndNames) {
  struct Key {
    const char* job;
    const char* key;
  };
  const Key keys[] = {
      {R"({"id":"design_draft"})", "design"},
      {R"({"id":"design-2"})", "design"},
      {R"({"id":"x","parallel_group":"design:alpha"})", "design"},
      {R"({"id":"x_y","parallel_group":"alpha:one"})", "alpha"},
      {R"({"id":"x_y","parallel_group":"   "})", "x"},
      {R"({"id":"  plain  "})", "plain"},
      {R"({"id":"_lead"})", "main"},
      {R"({})", "main"},
      {R"({"id":7})", "7"},
  };
  // The temporary Flat lives to the end of the full expression, long enough for phaseKeyForJob to
  // read through its root.
  for (const Key& k : keys) EXPECT_EQ(phaseKeyForJob(Doc(k.job).root()), k.key) << k.job;

  // Outer spaces go, letters become lower case, the inner space becomes an underscore and the
  // trailing marks leave none behind.
  EXPECT_EQ(slug("  Design Review!! "), "design_review");
  // With no letter or digit left, the slug falls back to the same "main" as an empty phase key.
  EXPECT_EQ(slug("--"), "main");
  // The phase_ prefix is dropped, underscores become spaces and words get a capital: design_2
  // gives "Design 2".
  EXPECT_EQ(phaseNameFromID("phase_design_2"), "Design 2");
  // A leading number is dropped when a word follows it, so 01_intro gives "Intro", while the 12 of
  // phase_12 stays, being all there is.
  EXPECT_EQ(phaseNameFromID("phase_01_intro"), "Intro");
  // A hyphen is kept, and the letter after it gets a capital too.
  EXPECT_EQ(phaseNameFromID("phase_big-bang"), "Big-Bang");
  // Nothing follows the prefix, so the whole id serves as the name rather than an empty one.
  EXPECT_EQ(phaseNameFromID("phase_"), "phase_");
  EXPECT_EQ(phaseNameFromID("phase_12"), "12");
}

// The conversion's documented cases, one small document each.
TEST(AddPhases, Cases) {
  struct Case {
    const char* name;
    const char* doc;
    // The input's jobs keep their order; the inserted synthesis jobs follow, one for each phase
    // that adopted none, in the order in which the phases first appear. With z_0 listed before
    // a_1, phase_z__synthesis therefore stands before phase_a__synthesis.
    std::vector<std::string> jobs;   // id:phase_id in output order
    // Input edges come first, and one that crosses phases now starts at its source phase's
    // synthesis job: draft>review becomes phase_draft__synthesis>review. Then come the edges from
    // a phase's jobs into its inserted synthesis job. Last come edges from the previous phase's
    // synthesis job to jobs that nothing else leads to, such as phase_alpha__synthesis>x_z.
    std::vector<std::string> edges;  // from>to in output order
    // Null leaves the summary uncompared. The rewritten list counts input edges, not output edges:
    // build_a>final_synthesis and build_b>final_synthesis both become
    // phase_build__synthesis>final_synthesis, which is one edge in the output but two entries
    // here. A job that already has the right phase_id, like b_1 in the loose-job case, is not
    // listed as relabelled.
    const char* summary;             // jobs_inserted, jobs_relabelled, edges_rewritten (compact)
  };
  // A job looks like synthesis by its type, title or id. It is adopted only if its id is text, it
  // is not alone in its phase, every other job there has a direct edge to it, and no known job of
  // another phase leads to it. In the line w_synthesis>w_consolidate>w_wrap the last job follows
  // the first only indirectly, so none is adopted. With s_merge>s_sum, s_sum has its one fellow
  // job before it and is adopted, and s_merge>t_1 becomes s_sum>t_1.
  const Case cases[] = {
      {"no shared prefix: one phase per job",
       R"({"jobs":[{"id":"draft"},{"id":"review","type":"review"},{"id":"apply"}],
           "edges":[{"from":"draft","to":"review"},{"from":"review","to":"apply"}]})",
       {"draft:phase_draft", "review:phase_review", "apply:phase_apply",
        "phase_draft__synthesis:phase_draft", "phase_review__synthesis:phase_review",
        "phase_apply__synthesis:phase_apply"},
       {"phase_draft__synthesis>review", "phase_review__synthesis>apply",
        "draft>phase_draft__synthesis", "review>phase_review__synthesis",
        "apply>phase_apply__synthesis"},
       nullptr},
      {"parallel groups name the phase; a blank one falls back to the id",
       R"({"jobs":[{"id":"x_y","parallel_group":"alpha:one"},{"id":"x_z","parallel_group":" "}],
           "edges":[]})",
       {"x_y:phase_alpha", "x_z:phase_x", "phase_alpha__synthesis:phase_alpha",
        "phase_x__synthesis:phase_x"},
       {"x_y>phase_alpha__synthesis", "x_z>phase_x__synthesis", "phase_alpha__synthesis>x_z"},
       nullptr},
      {"a consolidating job that follows every job of its phase is adopted",
       R"({"jobs":[{"id":"a_one"},{"id":"a_two"},{"id":"a_merge","title":"Consolidate results"}],
           "edges":[{"from":"a_one","to":"a_merge"},{"from":"a_two","to":"a_merge"}]})",
       {"a_one:phase_a", "a_two:phase_a", "a_merge:phase_a"},
       {"a_one>a_merge", "a_two>a_merge"},
       R"([[],[{"job_id":"a_one","phase_id":"phase_a"},{"job_id":"a_two","phase_id":"phase_a"},)"
       R"({"job_id":"a_merge","phase_id":"phase_a"}],[]])"},
      {"the same job missing one edge is not adopted",
       R"({"jobs":[{"id":"a_one"},{"id":"a_two"},{"id":"a_merge","title":"Consolidate results"}],
           "edges":[{"from":"a_one","to":"a_merge"}]})",
       {"a_one:phase_a", "a_two:phase_a", "a_merge:phase_a", "phase_a__synthesis:phase_a"},
       // Not adopted, it is one of the jobs the inserted synthesis job follows.
       {"a_one>a_merge", "a_one>phase_a__synthesis", "a_two>phase_a__synthesis",
        "a_merge>phase_a__synthesis"},
       nullptr},
      {"an inserted id that is taken gets a number",
       R"({"jobs":[{"id":"design_a"},{"id":"phase_design__synthesis","type":"phase_synthesis"}],
           "edges":[]})",
       {"design_a:phase_design", "phase_design__synthesis:phase_phase",
        "phase_design__synthesis_2:phase_design", "phase_phase__synthesis:phase_phase"},
       // Alone in its phase, the old synthesis job is that phase's ordinary job.
       {"design_a>phase_design__synthesis_2", "phase_design__synthesis>phase_phase__synthesis",
        "phase_design__synthesis_2>phase_design__synthesis"},
       nullptr},
      {"duplicates, self-edges and missing ends disappear; every edge is on completed",
       R"({"jobs":[{"id":"a_1"},{"id":"a_2"}],
           "edges":[{"from":"a_1","to":"a_2","on":"failed"},{"from":"a_1","to":"a_2"},
                    {"from":"a_2","to":"a_2"},{"from":"a_1"},{"to":"a_2"},"junk",
                    {"from":"","to":"a_1"}]})",
       {"a_1:phase_a", "a_2:phase_a", "phase_a__synthesis:phase_a"},
       {"a_1>a_2", "a_1>phase_a__synthesis", "a_2>phase_a__synthesis"},
       nullptr},
      {"a job without id gets no phase and no edge",
       R"({"jobs":[{"title":"loose"},{"id":"b_1","phase_id":"phase_b"}],"edges":[]})",
       {":-", "b_1:phase_b", "phase_b__synthesis:phase_b"},
       {"b_1>phase_b__synthesis"},
       R"([[{"job_id":"phase_b__synthesis","type":"phase_synthesis"}],[],[]])"},
      {"an edge out of an adopted synthesis job is listed as rewritten from itself",
       R"({"jobs":[{"id":"a_1"},{"id":"a_sum","type":"phase_synthesis"},{"id":"b_1"}],
           "edges":[{"from":"a_1","to":"a_sum"},{"from":"a_sum","to":"b_1"}]})",
       {"a_1:phase_a", "a_sum:phase_a", "b_1:phase_b", "phase_b__synthesis:phase_b"},
       {"a_1>a_sum", "a_sum>b_1", "b_1>phase_b__synthesis"},
       R"([[{"job_id":"phase_b__synthesis","type":"phase_synthesis"}],)"
       R"([{"job_id":"a_1","phase_id":"phase_a"},{"job_id":"a_sum","phase_id":"phase_a"},)"
       R"({"job_id":"b_1","phase_id":"phase_b"}],)"
       R"([{"from":"a_sum","rewritten_from":"a_sum","to":"b_1"}]])"},
      {"keys that differ only in case get numbered phase ids",
       R"({"jobs":[{"id":"Design_x"},{"id":"design_y"}],"edges":[]})",
       {"Design_x:phase_design", "design_y:phase_design_2", "phase_design__synthesis:phase_design",
        "phase_design_2__synthesis:phase_design_2"},
       {"Design_x>phase_design__synthesis", "design_y>phase_design_2__synthesis",
        "phase_design__synthesis>design_y"},
       nullptr},
      {"ids that are no text are phased by their printed form and never adopted",
       R"({"jobs":[{"id":7,"title":"synthesis"},{"id":true}],"edges":[{"from":7,"to":true}]})",
       {"7:phase_7", "true:phase_true", "phase_7__synthesis:phase_7",
        "phase_true__synthesis:phase_true"},
       {"phase_7__synthesis>true", "7>phase_7__synthesis", "true>phase_true__synthesis"},
       nullptr},
      {"a synthesis-like job alone in its phase is the phase's ordinary job",
       R"({"jobs":[{"id":"draft","type":"draft"},{"id":"review","type":"review"},
                   {"id":"apply","type":"synthesis"}],
           "edges":[{"from":"draft","to":"review"},{"from":"review","to":"apply"}]})",
       {"draft:phase_draft", "review:phase_review", "apply:phase_apply",
        "phase_draft__synthesis:phase_draft", "phase_review__synthesis:phase_review",
        "phase_apply__synthesis:phase_apply"},
       {"phase_draft__synthesis>review", "phase_review__synthesis>apply",
        "draft>phase_draft__synthesis", "review>phase_review__synthesis",
        "apply>phase_apply__synthesis"},
       R"([[{"job_id":"phase_draft__synthesis","type":"phase_synthesis"},)"
       R"({"job_id":"phase_review__synthesis","type":"phase_synthesis"},)"
       R"({"job_id":"phase_apply__synthesis","type":"phase_synthesis"}],)"
       R"([{"job_id":"draft","phase_id":"phase_draft"},{"job_id":"review","phase_id":"phase_review"},)"
       R"({"job_id":"apply","phase_id":"phase_apply"}],)"
       R"([{"from":"phase_draft__synthesis","rewritten_from":"draft","to":"review"},)"
       R"({"from":"phase_review__synthesis","rewritten_from":"review","to":"apply"}]])"},
      // Every synthesis-like job of a phase but the one adopted is a job like the others: the
      // adopted one must follow it, and it leads into the phase's synthesis job.
      {"two synthesis-like jobs in a line: neither is adopted, no dependency is lost",
       R"({"jobs":[{"id":"build_a"},{"id":"build_b"},{"id":"final_synthesis"},
                   {"id":"final_consolidate"},{"id":"ship_x"}],
           "edges":[{"from":"build_a","to":"final_synthesis"},
                    {"from":"build_b","to":"final_synthesis"},
                    {"from":"final_synthesis","to":"final_consolidate"},
                    {"from":"final_consolidate","to":"ship_x"}]})",
       {"build_a:phase_build", "build_b:phase_build", "final_synthesis:phase_final",
        "final_consolidate:phase_final", "ship_x:phase_ship", "phase_build__synthesis:phase_build",
        "phase_final__synthesis:phase_final", "phase_ship__synthesis:phase_ship"},
       {"phase_build__synthesis>final_synthesis", "final_synthesis>final_consolidate",
        "phase_final__synthesis>ship_x", "build_a>phase_build__synthesis",
        "build_b>phase_build__synthesis", "final_synthesis>phase_final__synthesis",
        "final_consolidate>phase_final__synthesis", "ship_x>phase_ship__synthesis"},
       R"([[{"job_id":"phase_build__synthesis","type":"phase_synthesis"},)"
       R"({"job_id":"phase_final__synthesis","type":"phase_synthesis"},)"
       R"({"job_id":"phase_ship__synthesis","type":"phase_synthesis"}],)"
       R"([{"job_id":"build_a","phase_id":"phase_build"},{"job_id":"build_b","phase_id":"phase_build"},)"
       R"({"job_id":"final_synthesis","phase_id":"phase_final"},)"
       R"({"job_id":"final_consolidate","phase_id":"phase_final"},)"
       R"({"job_id":"ship_x","phase_id":"phase_ship"}],)"
       R"([{"from":"phase_build__synthesis","rewritten_from":"build_a","to":"final_synthesis"},)"
       R"({"from":"phase_build__synthesis","rewritten_from":"build_b","to":"final_synthesis"},)"
       R"({"from":"phase_final__synthesis","rewritten_from":"final_consolidate","to":"ship_x"}]])"},
      {"two synthesis-like jobs, the later leading into the earlier: the earlier is adopted",
       R"({"jobs":[{"id":"s_sum","type":"synthesis"},{"id":"s_merge","title":"Consolidate"},
                   {"id":"t_1"}],
           "edges":[{"from":"s_merge","to":"s_sum"},{"from":"s_merge","to":"t_1"}]})",
       {"s_sum:phase_s", "s_merge:phase_s", "t_1:phase_t", "phase_t__synthesis:phase_t"},
       {"s_merge>s_sum", "s_sum>t_1", "t_1>phase_t__synthesis"},
       nullptr},
      {"two synthesis-like jobs apart: neither is adopted, both lead into an inserted one",
       R"({"jobs":[{"id":"s_sum","type":"synthesis"},{"id":"s_merge","title":"Consolidate"},
                   {"id":"t_1"}],
           "edges":[{"from":"s_merge","to":"t_1"}]})",
       {"s_sum:phase_s", "s_merge:phase_s", "t_1:phase_t", "phase_s__synthesis:phase_s",
        "phase_t__synthesis:phase_t"},
       {"phase_s__synthesis>t_1", "s_sum>phase_s__synthesis", "s_merge>phase_s__synthesis",
        "t_1>phase_t__synthesis"},
       nullptr},
      {"three synthesis-like jobs in a line",
       R"({"jobs":[{"id":"w_synthesis"},{"id":"w_consolidate"},{"id":"w_wrap","title":"Synthesize"},
                   {"id":"z_next"}],
           "edges":[{"from":"w_synthesis","to":"w_consolidate"},
                    {"from":"w_consolidate","to":"w_wrap"},{"from":"w_wrap","to":"z_next"}]})",
       {"w_synthesis:phase_w", "w_consolidate:phase_w", "w_wrap:phase_w", "z_next:phase_z",
        "phase_w__synthesis:phase_w", "phase_z__synthesis:phase_z"},
       {"w_synthesis>w_consolidate", "w_consolidate>w_wrap", "phase_w__synthesis>z_next",
        "w_synthesis>phase_w__synthesis", "w_consolidate>phase_w__synthesis",
        "w_wrap>phase_w__synthesis", "z_next>phase_z__synthesis"},
       nullptr},
      {"three synthesis-like jobs, the first following the other two: it is adopted",
       R"({"jobs":[{"id":"w_synthesis"},{"id":"w_consolidate"},{"id":"w_wrap","title":"Synthesize"},
                   {"id":"z_next"}],
           "edges":[{"from":"w_consolidate","to":"w_synthesis"},
                    {"from":"w_wrap","to":"w_synthesis"},{"from":"w_wrap","to":"z_next"}]})",
       {"w_synthesis:phase_w", "w_consolidate:phase_w", "w_wrap:phase_w", "z_next:phase_z",
        "phase_z__synthesis:phase_z"},
       {"w_consolidate>w_synthesis", "w_wrap>w_synthesis", "w_synthesis>z_next",
        "z_next>phase_z__synthesis"},
       nullptr},
      {"one synthesis-like job adopted and one not: the other starts after the previous phase",
       R"({"jobs":[{"id":"z_0"},{"id":"a_1"},{"id":"a_sum","type":"synthesis"},
                   {"id":"a_check","title":"Consolidate"}],
           "edges":[{"from":"z_0","to":"a_1"},{"from":"a_1","to":"a_sum"},
                    {"from":"a_check","to":"a_sum"}]})",
       {"z_0:phase_z", "a_1:phase_a", "a_sum:phase_a", "a_check:phase_a",
        "phase_z__synthesis:phase_z"},
       {"phase_z__synthesis>a_1", "a_1>a_sum", "a_check>a_sum", "z_0>phase_z__synthesis",
        "phase_z__synthesis>a_check"},
       nullptr},
      {"a synthesis-like job with an edge to a job of its own phase is not adopted",
       R"({"jobs":[{"id":"z_0"},{"id":"a_sum","type":"synthesis"},{"id":"a_1"}],
           "edges":[{"from":"z_0","to":"a_sum"},{"from":"a_sum","to":"a_1"}]})",
       {"z_0:phase_z", "a_sum:phase_a", "a_1:phase_a", "phase_z__synthesis:phase_z",
        "phase_a__synthesis:phase_a"},
       {"phase_z__synthesis>a_sum", "a_sum>a_1", "z_0>phase_z__synthesis",
        "a_sum>phase_a__synthesis", "a_1>phase_a__synthesis"},
       nullptr},
      // An edge from another phase starts at that phase's synthesis job, which may not lead into
      // the synthesis job of another phase: the job it leads to stays an ordinary job.
      {"a synthesis-like job that a job of the phase before leads to is not adopted",
       R"({"jobs":[{"id":"z_0"},{"id":"a_1"},{"id":"a_merge","title":"Consolidate results"}],
           "edges":[{"from":"z_0","to":"a_merge"},{"from":"a_1","to":"a_merge"}]})",
       {"z_0:phase_z", "a_1:phase_a", "a_merge:phase_a", "phase_z__synthesis:phase_z",
        "phase_a__synthesis:phase_a"},
       {"phase_z__synthesis>a_merge", "a_1>a_merge", "z_0>phase_z__synthesis",
        "a_1>phase_a__synthesis", "a_merge>phase_a__synthesis", "phase_z__synthesis>a_1"},
       R"([[{"job_id":"phase_z__synthesis","type":"phase_synthesis"},)"
       R"({"job_id":"phase_a__synthesis","type":"phase_synthesis"}],)"
       R"([{"job_id":"z_0","phase_id":"phase_z"},{"job_id":"a_1","phase_id":"phase_a"},)"
       R"({"job_id":"a_merge","phase_id":"phase_a"}],)"
       R"([{"from":"phase_z__synthesis","rewritten_from":"z_0","to":"a_merge"}]])"},
      {"a synthesis-like job that a job of a later phase leads to is not adopted",
       R"({"jobs":[{"id":"a_1"},{"id":"a_sum","type":"synthesis"},{"id":"b_1"}],
           "edges":[{"from":"a_1","to":"a_sum"},{"from":"b_1","to":"a_sum"}]})",
       {"a_1:phase_a", "a_sum:phase_a", "b_1:phase_b", "phase_a__synthesis:phase_a",
        "phase_b__synthesis:phase_b"},
       {"a_1>a_sum", "phase_b__synthesis>a_sum", "a_1>phase_a__synthesis",
        "a_sum>phase_a__synthesis", "b_1>phase_b__synthesis", "phase_a__synthesis>b_1"},
       nullptr},
      {"an edge from another phase counts when its source id is no text",
       R"({"jobs":[{"id":7},{"id":"a_1"},{"id":"a_sum","type":"synthesis"}],
           "edges":[{"from":7,"to":"a_sum"},{"from":"a_1","to":"a_sum"}]})",
       {"7:phase_7", "a_1:phase_a", "a_sum:phase_a", "phase_7__synthesis:phase_7",
        "phase_a__synthesis:phase_a"},
       {"phase_7__synthesis>a_sum", "a_1>a_sum", "7>phase_7__synthesis", "a_1>phase_a__synthesis",
        "a_sum>phase_a__synthesis", "phase_7__synthesis>a_1"},
       nullptr},
      {"an edge from a job the workflow lacks does not keep a job from adoption",
       R"({"jobs":[{"id":"a_1"},{"id":"a_sum","type":"synthesis"}],
           "edges":[{"from":"a_1","to":"a_sum"},{"from":"ghost","to":"a_sum"}]})",
       {"a_1:phase_a", "a_sum:phase_a"},
       {"a_1>a_sum", "ghost>a_sum"},
       nullptr},
  };
  for (const Case& c : cases) {
    // Adds the case name to every failure in this scope, including those raised inside Edges and
    // Doc, which do not know the case.
    SCOPED_TRACE(c.name);
    auto got = Convert(c.doc);
    // A failure here leaves the whole test, so later cases do not run; the lines below dereference
    // got and cannot go on without it.
    ASSERT_TRUE(got.ok()) << got.error().text();
    // None of the case documents has a schema_version, so the conversion sets this member itself
    // and does not merely change one it finds.
    EXPECT_EQ(textOf(got->document, "schema_version"), "corvanel.workflow.v1.1");
    // An id is cut at its first underscore even when it looks like an inserted one:
    // phase_design__synthesis has the key "phase" and lands in phase_phase. That id being taken,
    // the job inserted for phase_design is named phase_design__synthesis_2.
    EXPECT_EQ(JobPhases(got->document), c.jobs);
    EXPECT_EQ(Edges(got->document), c.edges);
    if (c.summary != nullptr) {
      // The three lists are joined in a fixed order so that one literal covers them. Each find is
      // dereferenced, so the summary must hold all three, empty ones included: the first adoption
      // case expects [] for both the inserted jobs and the rewritten edges.
      EXPECT_EQ(Compact(json::Arr({*got->summary.find("jobs_inserted"),
                                   *got->summary.find("jobs_relabelled"),
                                   *got->summary.find("edges_rewritten")})),
                c.summary);
    }
    // No dependency is lost and, the phases allowing an order, there is no cycle and every edge
    // across phases is one run.prepare takes.
    auto input = json::Parse(c.doc);
    ASSERT_TRUE(input.ok());
    // An empty answer means no promise is broken; any other answer is text that the failed
    // comparison prints.
    EXPECT_EQ(check::BrokenPromise(*input, got->document), "");
    // Every phase entry names its synthesis job, which exists with type phase_synthesis.
    for (const auto& phase : got->document.find("phases")->as_array()) {
      const std::string synthesis = textOf(phase, "synthesis_job_id");
      bool found = false;
      for (const auto& j : got->document.find("jobs")->as_array()) {
        // Assigns on each match, so if several jobs had this id the last would decide. With no
        // match at all, found stays false and the phase fails.
        if (textOf(j, "id") == synthesis) found = textOf(j, "type") == "phase_synthesis";
      }
      EXPECT_TRUE(found) << synthesis;
    }
  }
}

// Without roles or lanes the inserted job gets the role "reviewer" and no lane_id; with them it
// takes names the workflow defines.
TEST(AddPhases, InsertedSynthesisJobsTakeReviewLikeRolesAndLanes) {
  auto bare = Convert(R"({"jobs":[{"id":"a"}],"edges":[]})");
  ASSERT_TRUE(bare.ok());
  // Job a keeps index 0 and, alone in its phase, is not adopted, so the inserted job is at index
  // 1. Its id, phase_id, artifact path and allowed path all derive from phase_a, and "A Synthesis"
  // from that phase's name.
  EXPECT_EQ(Compact(bare->document.find("jobs")->as_array()[1]),
            R"({"expected_artifacts":[{"kind":"synthesis","logical_name":"synthesis",)"
            R"("path":"corvanel/phase_a/SYNTHESIS.md","required":true}],"id":"phase_a__synthesis",)"
            R"("objective":"Synthesize the phase outputs and record a phase verdict.",)"
            R"("phase_id":"phase_a","role_id":"reviewer","task_prompt":{"inline":"Review the )"
            R"(phase outputs and publish the synthesis artifact."},"title":"A Synthesis",)"
            R"("type":"phase_synthesis","write_scope":{"allowed_paths":["corvanel/phase_a/"],)"
            R"("forbidden_paths":[".corvanel/"],"mode":"repo_write","repo_write":true}})");
  // Matching ignores case and passes over writer although it is written first. Of the two review
  // roles, Peer_Review comes first both in the text and in byte order. Neither lane name contains
  // review, and m is taken although z is written first, so that fallback goes by name and not by
  // position.
  auto named = Convert(R"({"jobs":[{"id":"a"}],"edges":[],
      "roles":{"writer":{},"Peer_Review":{},"b_review":{}},"lanes":{"z":{},"m":{}}})");
  ASSERT_TRUE(named.ok());
  // Refers into named, which must stay alive while job is in use.
  const json::Value& job = named->document.find("jobs")->as_array()[1];
  EXPECT_EQ(textOf(job, "role_id"), "Peer_Review");
  EXPECT_EQ(textOf(job, "lane_id"), "m");
}

// A missing jobs member is refused like one of the wrong type, while an empty jobs list passes and
// the refusal then names edges. The index in a field path counts from zero, so the string "b",
// second in the list, is jobs[1]. Edges are treated more leniently: the "junk" edge in the cases
// above is dropped, not refused.
TEST(AddPhases, Refusals) {
  struct Case {
    const char* doc;
    const char* want;
  };
  const Case cases[] = {
      {R"({"edges":[]})", "workflow jobs must be a list @jobs"},
      {R"({"jobs":{},"edges":[]})", "workflow jobs must be a list @jobs"},
      {R"({"jobs":[]})", "workflow edges must be a list @edges"},
      {R"({"jobs":[{"id":"a"},"b"],"edges":[]})", "each job must be an object @jobs[1]"},
  };
  for (const Case& c : cases) {
    auto got = Convert(c.doc);
    ASSERT_FALSE(got.ok()) << c.doc;
    auto e = AsError(got.error());
    // AsError gives an optional, and Convert can also return errors from reading the output back,
    // so this must hold before e is dereferenced.
    ASSERT_TRUE(e.has_value());
    // The message and path are joined in the same form as the corpus test uses for its recorded
    // refusals.
    EXPECT_EQ(e->Message + " @" + e->FieldPath, c.want);
  }
}

// The worked conversion, written as the upgrade writes it, byte for byte.
TEST(AddPhases, WorkedConversionMatchesTheExpectedFile) {
  // Without the variable the path is relative, so the test must then be run from the source root.
  const char* src = std::getenv("CORVANELD_SOURCE_DIR");
  const std::string dir =
      std::string(src != nullptr ? src : ".") + "/tests/data/generation/upgrade_add_phases/";
  auto got = Convert(testing::ReadTestFile(dir + "input.json"));
  ASSERT_TRUE(got.ok()) << got.error().text();
  auto bytes = workflowFileContent(got->document);
  ASSERT_TRUE(bytes.ok());
  // The content is compared with a fresh rendering of the document parsed from it, so parsing and
  // rendering again must not change a byte. As an EXPECT, it does not keep the file step below
  // from running.
  EXPECT_EQ(got->content, *bytes);
  // Setting the variable is enough, whatever its value. The file is written before it is read, so
  // the last comparison then reads back the bytes just written; input.json is left alone.
  if (std::getenv("CORVANELD_UPDATE_GOLDEN") != nullptr) {
    testing::WriteTestFile(dir + "expected.json", *bytes);
  }
  EXPECT_EQ(*bytes, testing::ReadTestFile(dir + "expected.json"));
}

}  // namespace
}  // namespace corvaneld::generation
