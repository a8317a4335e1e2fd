// The pure rules of the run progress sections and the status document: the phase state, the
// read-only auto-finalize policy, the expected artifacts reading and the next-actions order.
#include "views/progress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "db/connection.h"
#include "views/status.h"

namespace corvaneld::views {
namespace {

json::Value parse(const std::string& text) { return json::Parse(text).value(); }
// Results are compared as written text, which checks keys, values and list order in one go.
std::string write(const json::Value& v) { return json::Write(v).value(); }

// Pairs of states show which rule wins: failed with running must give "active", which fails if the
// failed test moves ahead of the active one. The empty list guards the case where no state is
// there to decide.
TEST(PhaseState, FirstMatchingRuleDecides) {
  struct Case {
    std::vector<std::string> states;
    std::string want;
  } cases[] = {
      {{"completed", "completed"}, "completed"},
      {{"completed", "running"}, "active"},
      {{"queued"}, "active"},
      {{"claimed"}, "active"},
      {{"stale_lease"}, "active"},
      {{"waiting_human"}, "active"},
      {{"blocked", "completed"}, "active"},
      {{"completed", "failed"}, "failed"},
      {{"failed", "running"}, "active"},
      {{"completed", "canceled"}, "canceled"},
      {{"skipped"}, "canceled"},
      {{"canceled", "skipped", "completed"}, "canceled"},
      {{"pending", "completed"}, "pending"},
      {{"pending", "canceled"}, "pending"},
      {{}, "pending"},
  };
  for (const Case& c : cases) {
    // The joined states label a failing case, for example "failed,running,".
    std::string joined;
    for (const auto& s : c.states) joined += s + ",";
    EXPECT_EQ(dashboardAllPhaseState(c.states), c.want) << joined;
  }
}

// Covers the two accepted forms, a plain boolean and an object with "enabled", and the text
// "true", which must not enable in either. The last case gives recovery as JSON text and expects
// it to be decoded and to win.
TEST(AutoFinalizePolicy, ReadOnlyReading) {
  struct Case {
    const char* workflow;
    bool enabled;
  } cases[] = {
      {R"({})", false},
      {R"({"auto_finalize":true})", true},
      {R"({"auto_finalize":{"enabled":true}})", true},
      {R"({"auto_finalize":{"enabled":"true"}})", false},
      {R"({"auto_finalize":"true"})", false},
      // A present recovery.auto_finalize replaces the top level, null included.
      {R"({"auto_finalize":true,"recovery":{"auto_finalize":null}})", false},
      {R"({"auto_finalize":false,"recovery":{"auto_finalize":{"enabled":true}}})", true},
      // An empty recovery, one without the key, or one that is no object leaves the top level.
      {R"({"auto_finalize":{"enabled":true},"recovery":{}})", true},
      {R"({"auto_finalize":true,"recovery":{"other":1}})", true},
      {R"({"auto_finalize":true,"recovery":[1]})", true},
      {R"({"auto_finalize":true,"recovery":"{\"auto_finalize\":false}"})", false},
  };
  for (const Case& c : cases) {
    const json::Value policy = dashboardAllAutoFinalizePolicy(parse(c.workflow));
    const std::string flag = c.enabled ? "true" : "false";
    // The whole object is compared, so a new or renamed key fails here as well. The flag appears
    // twice because live_allowed follows workflow_enabled, and the expected keys stand in
    // alphabetical order.
    EXPECT_EQ(write(policy), R"({"allow_no_process_execution":false,"force":false,)"
                             R"("live_allowed":)" +
                                 flag + R"(,"mtime_grace_seconds":30,"workflow_enabled":)" + flag +
                                 "}")
        << c.workflow;
  }
}

// Pins what counts as an artifact: in the mixed list the object and the text holding an object
// stay, while 1, "{}" and null drop out, so five elements give two. A lone object, text that is
// not JSON and a null column each give an empty list.
TEST(ExpectedArtifacts, ReadAsObjects) {
  struct Case {
    db::Value value;
    std::string want;
  } cases[] = {
      {db::Value::Json(parse(R"([{"path":"a"},{"path":"b"}])")), R"([{"path":"a"},{"path":"b"}])"},
      {db::Value::Json(parse(R"([{"path":"a"},1,"{\"path\":\"c\"}","{}",null])")),
       R"([{"path":"a"},{"path":"c"}])"},
      {db::Value::Text(R"([{"path":"t"}])"), R"([{"path":"t"}])"},
      {db::Value::Text("not json"), "[]"},
      {db::Value::Json(parse(R"({"path":"a"})")), "[]"},
      {db::Value(), "[]"},
  };
  for (const Case& c : cases) {
    // Gathered into one JSON list so that the order is compared too.
    json::Value list = json::Value::EmptyArray();
    for (json::Value& v : statusExpectedArtifacts(c.value)) list.push_back(std::move(v));
    EXPECT_EQ(write(list), c.want) << c.value.TextForm();
  }
}

// The sections as the next-actions rule takes them.
struct Sections {
  // The defaults describe a run with nothing to do; each case changes only what it is about, and
  // the first case checks that the untouched defaults give no action.
  json::Value claimable = json::Value::EmptyArray();
  json::Value open = json::Value::EmptyArray();
  json::Value checkpoints = json::Value::EmptyArray();
  json::Value verdicts = json::Value::EmptyArray();
  bool orphan = false;
  bool stale = false;
  json::Value health = json::Obj({{"next_actions", json::Value::EmptyArray()}});
  json::Value stalls = json::Obj({{"next_actions", json::Value::EmptyArray()}});
  // Null by default, which stands for no dry run and adds no action.
  json::Value dry_run;

  std::string Actions() const {
    return write(statusNextActions(claimable, open, checkpoints, verdicts, orphan, stale, health,
                                   stalls, dry_run));
  }
};

// Each case sets one section and names the actions it alone must bring; the combined checks after
// the loop then fix the order and the removal of repeats.
TEST(NextActions, EachRowAloneAndTogether) {
  // A list with one arbitrary object: these cases need a section that is not empty, whatever its
  // element holds.
  const json::Value one = json::Arr({json::Obj({{"x", 1}})});
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas cannot capture; that is why `one` is handed in as a
    // parameter.
    void (*set)(Sections&, const json::Value&);
    const char* want;
  } cases[] = {
      {"nothing", [](Sections&, const json::Value&) {}, "[]"},
      {"claimable", [](Sections& s, const json::Value& v) { s.claimable = v; },
       R"(["claim_available_work","inspect_packet_with_inbox"])"},
      {"orphan", [](Sections& s, const json::Value&) { s.orphan = true; },
       R"(["recover_orphan_supervisor"])"},
      {"stale", [](Sections& s, const json::Value&) { s.stale = true; },
       R"(["recovery_auto_publish"])"},
      {"blockers", [](Sections& s, const json::Value& v) { s.open = v; },
       R"(["inspect_blocker","export_run_evidence"])"},
      {"checkpoints", [](Sections& s, const json::Value& v) { s.checkpoints = v; },
       R"(["resolve_human_checkpoint","derive_expected_byline"])"},
      {"verdicts", [](Sections& s, const json::Value& v) { s.verdicts = v; },
       R"(["revise_workflow_cycle","derive_expected_byline"])"},
      {"dry run with candidates",
       [](Sections& s, const json::Value&) {
         s.dry_run = json::Obj({{"candidate_count", 2}});
       },
       R"(["recovery_auto_finalize"])"},
      {"dry run without candidates",
       [](Sections& s, const json::Value&) {
         // A dry run that is present but counts 0 must act like an absent one.
         s.dry_run = json::Obj({{"candidate_count", 0}});
       },
       "[]"},
      {"process health",
       [](Sections& s, const json::Value&) {
         s.health = json::Obj({{"next_actions", json::Arr({"recovery_process_reconcile"})}});
       },
       R"(["recovery_process_reconcile"])"},
      {"stalls, odd entries ignored",
       [](Sections& s, const json::Value&) {
         // Of the four entries only the non-empty text survives: the number, the empty text and
         // the null are passed over without an error.
         s.stalls = json::Obj(
             {{"next_actions", json::Arr({1, "", "supervisor_stall_investigate", json::Value()})}});
       },
       R"(["supervisor_stall_investigate"])"},
      {"next_actions that is no list",
       [](Sections& s, const json::Value&) {
         // Tries both odd shapes at once: next_actions as bare text, and an object without the
         // key.
         s.health = json::Obj({{"next_actions", "recovery_process_reconcile"}});
         s.stalls = json::Value::EmptyObject();
       },
       "[]"},
  };
  for (const Case& c : cases) {
    // A fresh Sections for every case, so no setting leaks into the next.
    Sections s;
    c.set(s, one);
    EXPECT_EQ(s.Actions(), c.want) << c.name;
  }

  Sections all;
  for (const Case& c : cases) {
    // These two would overwrite the dry run, health and stalls set by earlier cases and so remove
    // their actions from the combined list.
    if (std::string(c.name) != "dry run without candidates" &&
        std::string(c.name) != "next_actions that is no list") {
      c.set(all, one);
    }
  }
  // The cases applied bring 13 names between them, but derive_expected_byline comes from both
  // checkpoints and verdicts and is listed once, at its first place, leaving 12.
  EXPECT_EQ(all.Actions(),
            R"(["claim_available_work","inspect_packet_with_inbox","recover_orphan_supervisor",)"
            R"("recovery_auto_publish","inspect_blocker","export_run_evidence",)"
            R"("resolve_human_checkpoint","derive_expected_byline","revise_workflow_cycle",)"
            R"("recovery_auto_finalize","recovery_process_reconcile",)"
            R"("supervisor_stall_investigate"])");

  // Claimable work, a human checkpoint (also an open blocker) and a non-accepting verdict.
  Sections example;
  // Four sections with two actions each make eight names, and the shared derive_expected_byline
  // brings the list down to seven.
  example.claimable = one;
  example.open = one;
  example.checkpoints = one;
  example.verdicts = one;
  EXPECT_EQ(example.Actions(),
            R"(["claim_available_work","inspect_packet_with_inbox","inspect_blocker",)"
            R"("export_run_evidence","resolve_human_checkpoint","derive_expected_byline",)"
            R"("revise_workflow_cycle"])");
}

}  // namespace
}  // namespace corvaneld::views
