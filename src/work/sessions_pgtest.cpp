// session.register and session.close against a real database: ordinals and slugs, capabilities,
// operator labels, the fresh-reviewer rule, refusals that leave nothing behind, and closing with
// and without an active lease.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "work/work_fixture_pgtest.h"

namespace corvaneld::work {
namespace {
using namespace corvaneld::runtest;

using Strings = std::vector<std::string>;

// The work workflow with a review job that asks for a fresh reviewer.
std::string FreshReviewWorkflow() {
  // Works on a copy, so the shared workflow text stays as it is for the other tests.
  std::string doc = kWorkWorkflow;
  const std::string from = R"("review_posture": "security")";
  // The review job is the only one with this key, so the first match is the right one. If the
  // fixture's text changes and the search finds nothing, `replace` throws std::out_of_range, and
  // the tests cannot run on a workflow without the rule.
  doc.replace(doc.find(from), from.size(), R"("reviewer_context_policy": "fresh")");
  return doc;
}

class SessionsTest : public WorkTest {
 protected:
  std::string SessionColumn(const std::string& session_id, const std::string& column) {
    return Column("sessions", "session_id", session_id, column);
  }
  // The table name is pasted into the SQL, so pass literals only. The count comes back as text and
  // is compared as text.
  std::string Count(const std::string& table) {
    return Scalar("SELECT count(*) FROM corvaneld." + table);
  }
};

// Follows one lane through two registrations with a close between them, then a second lane and a
// second role, checking answer, row and event for each point of interest.
TEST_F(SessionsTest, RegisterTakesTheNextOrdinalAndRecordsTheSession) {
  const std::string run_id = StartedRun();
  json::Value first = Ok("session.register", json::Obj({{"run_id", run_id},
                                                        {"role", "reviewer"},
                                                        {"lane", "main"},
                                                        {"capability", "claim"},
                                                        {"fresh", true},
                                                        {"operator_label", "  Ops.Team "}}));
  const std::string id = first.find("session_id")->as_string();
  // `rfind` with position 0 can match only at the start, so this tests the prefix.
  EXPECT_EQ(id.rfind("sess_", 0), 0u);
  // Canonical text lists the keys in alphabetical order, not in the order the handler adds them.
  // The whole answer is compared, so an added or dropped key fails here.
  EXPECT_EQ(
      CanonicalText(first),
      R"({"lane_attestation":"unattested","lane_attestation_reason":"no_attached_supervisor",)"
      R"("operator_label":"ops.team","session_id":")" +
          id +
          R"(","slug":"reviewer-main-1","supervise_hint":)"
          R"("corvanel supervise start --session-id )" +
          id + R"("})");
  EXPECT_EQ(SessionColumn(id, "ordinal"), "1");
  // A single `capability` string is stored as a list of one.
  EXPECT_EQ(SessionColumn(id, "capabilities_json"), R"(["claim"])");
  EXPECT_EQ(SessionColumn(id, "fresh_context"), "true");
  EXPECT_EQ(SessionColumn(id, "operator_label"), "ops.team");
  // "<nil>" is how a null column reads: an absent parent must be stored as null, not as an empty
  // string.
  EXPECT_EQ(SessionColumn(id, "parent_session_id"), "<nil>");
  EXPECT_EQ(SessionColumn(id, "non_fresh_reason"), "<nil>");
  EXPECT_EQ(SessionColumn(id, "state"), "active");
  // An SQL expression goes where a column name is expected, which fetches both times at once. They
  // are equal because the clock stands still and one value fills both.
  EXPECT_EQ(SessionColumn(id, Utc("registered_at") + " || ' ' || " + Utc("last_heartbeat_at")),
            "2026-05-01T10:00:00Z 2026-05-01T10:00:00Z");
  EXPECT_EQ(LastPayload("session.registered"),
            R"({"lane":"main","operator_label":"ops.team","role":"reviewer",)"
            R"("slug":"reviewer-main-1"})");

  // A closed session keeps its ordinal; the next one of the role and lane takes 2, another lane
  // starts at 1 again. A parent that exists is stored.
  Ok("session.close", json::Obj({{"session_id", id}, {"reason", "done"}}));
  json::Value second = Ok(
      "session.register",
      json::Obj(
          {{"run_id", run_id}, {"role", "reviewer"}, {"lane", "main"}, {"parent_session_id", id}}));
  // `Path` returns JSON text, so a string keeps its quotes, and a null member reads as null where
  // a missing one would read "<absent>".
  EXPECT_EQ(Path(second, {"slug"}), R"("reviewer-main-2")");
  EXPECT_EQ(Path(second, {"operator_label"}), "null");
  const std::string second_id = second.find("session_id")->as_string();
  EXPECT_EQ(SessionColumn(second_id, "parent_session_id"), id);
  EXPECT_EQ(SessionColumn(second_id, "capabilities_json"), "[]");
  // Without a label the event has no `operator_label` key at all, although the answer above holds
  // null.
  EXPECT_EQ(LastPayload("session.registered"),
            R"({"lane":"main","role":"reviewer","slug":"reviewer-main-2"})");
  const std::string side = Register(run_id, "reviewer", "side");
  EXPECT_EQ(SessionColumn(side, "slug"), "reviewer-side-1");

  // capabilities (a list, its items in text form) wins over capability.
  const std::string listed = Register(
      run_id, "writer", "main",
      json::Obj({{"capabilities", json::Arr({"claim", 7, true})}, {"capability", "write"}}));
  // This is the database's own rendering of jsonb, with a space after each comma, unlike the
  // canonical text used elsewhere. The number and the boolean have become strings, and "write"
  // from `capability` is absent.
  EXPECT_EQ(SessionColumn(listed, "capabilities_json"), R"(["claim", "7", "true"])");
  EXPECT_GE(VerifyChain(), 1u);
}

TEST_F(SessionsTest, RegisterRefusalsLeaveNothingBehind) {
  const std::string run_id = StartedRun();
  // Counted after the run has started, so that only what the refused calls might add can change
  // the numbers.
  const std::string sessions_before = Count("sessions");
  const std::string events_before = Count("events");
  struct Case {
    json::Value params;
    std::string want;
  };
  const std::string pattern = "invalid_transition: operator label must match ^[a-z0-9._-]{1,64}$";
  // The cases follow the order of the checks: repository, required parameters, run, role, lane,
  // label. Each one passes all the checks before its own. The two reserved labels come back
  // trimmed and in lower case, which shows that the comparison uses the normalised form; the space
  // inside "ops team" survives trimming and fails the pattern.
  const Case cases[] = {
      {json::Obj({{"repository_id", ""}, {"run_id", run_id}, {"role", "writer"}, {"lane", "main"}}),
       "repo_not_registered: daemon RPC route requires repository_id"},
      {json::Obj({{"run_id", run_id}, {"role", "writer"}}),
       "schema_invalid: session.register requires run_id, role, and lane"},
      {json::Obj({{"run_id", run_id}, {"role", 1}, {"lane", "main"}}),
       "schema_invalid: session.register requires run_id, role, and lane"},
      {json::Obj({{"run_id", "run_missing"}, {"role", "writer"}, {"lane", "main"}}),
       "internal_error: no rows in result set"},
      {json::Obj({{"run_id", run_id}, {"role", "Writer"}, {"lane", "main"}}),
       R"(invalid_transition: unknown role "Writer" for run)"},
      {json::Obj({{"run_id", run_id}, {"role", "writer"}, {"lane", "m\"ain"}}),
       R"(invalid_transition: unknown lane "m\"ain" for run)"},
      {json::Obj({{"run_id", run_id},
                  {"role", "writer"},
                  {"lane", "main"},
                  {"operator_label", "ops team"}}),
       pattern},
      {json::Obj({{"run_id", run_id},
                  {"role", "writer"},
                  {"lane", "main"},
                  {"operator_label", "OPERATOR"}}),
       R"(invalid_transition: operator label "operator" is reserved)"},
      {json::Obj({{"run_id", run_id},
                  {"role", "writer"},
                  {"lane", "main"},
                  {"operator_label", " Side "}}),
       R"(invalid_transition: operator label "side" is reserved)"},
  };
  for (const Case& c : cases) {
    // The parameters are printed on failure, since the loop alone would not tell which case broke.
    EXPECT_EQ(Refusal("session.register", c.params), c.want) << CanonicalText(c.params);
  }
  // A parent that names no session fails on the foreign key, with the database's text.
  const std::string orphan =
      Refusal("session.register", json::Obj({{"run_id", run_id},
                                             {"role", "writer"},
                                             {"lane", "main"},
                                             {"parent_session_id", "sess_ghost"}}));
  // Only a fragment is compared, because the rest of the wording belongs to the database. This
  // refusal comes from the insert itself, after every check in the handler has passed, so the
  // counts below also cover a transaction that fails midway.
  EXPECT_NE(orphan.find("foreign key"), std::string::npos) << orphan;
  EXPECT_EQ(Count("sessions"), sessions_before);
  EXPECT_EQ(Count("events"), events_before);
}

// Walks the rule through its three situations in turn: no author yet, an active author, and an
// author who has left.
TEST_F(SessionsTest, FreshReviewerRule) {
  WriteWorkflow("fresh.json", FreshReviewWorkflow());
  const std::string run_id = StartedRun("fresh.json");
  // Takes the extra parameters by value and adds the three that every call shares, so each case
  // below shows only what differs.
  auto reviewer = [&](json::Value extra) {
    extra["run_id"] = run_id;
    extra["role"] = "reviewer";
    extra["lane"] = "main";
    return extra;
  };
  // No author yet: the rule passes and records nothing, whatever force and reason say.
  const std::string early =
      Register(run_id, "reviewer", "main", json::Obj({{"force_non_fresh", true}, {"reason", "x"}}));
  // This reviewer also takes ordinal 1 of the lane, which the slug expected further down depends
  // on.
  EXPECT_EQ(Column("sessions", "session_id", early, "non_fresh_reason"), "<nil>");

  // From here on an active author exists, and the same registration needs both force and a reason.
  const std::string author = Register(run_id, "author", "main");
  const std::string refused =
      "invalid_transition: workflow declares reviewer_context_policy: fresh and an active author "
      "session already exists on this run; pass --force-non-fresh --reason \"...\" to register a "
      "non-fresh reviewer explicitly";
  EXPECT_EQ(Refusal("session.register", reviewer(json::Value::EmptyObject())), refused);
  // The string "true" does not count as the boolean, so the call is refused as if force were
  // missing, even with a good reason.
  EXPECT_EQ(Refusal("session.register",
                    reviewer(json::Obj({{"force_non_fresh", "true"}, {"reason", "why"}}))),
            refused);
  // With force accepted the refusal changes: a reason made of a space and a tab is empty once
  // trimmed.
  EXPECT_EQ(Refusal("session.register",
                    reviewer(json::Obj({{"force_non_fresh", true}, {"reason", " \t "}}))),
            "invalid_transition: --force-non-fresh requires a non-empty --reason");
  // Another case of the role name never triggers the rule: it is an unknown role.
  EXPECT_EQ(Refusal("session.register",
                    json::Obj({{"run_id", run_id}, {"role", "Reviewer"}, {"lane", "main"}})),
            R"(invalid_transition: unknown role "Reviewer" for run)");

  const std::string from_reason = Register(
      run_id, "reviewer", "main", json::Obj({{"force_non_fresh", true}, {"reason", " only "}}));
  EXPECT_EQ(Column("sessions", "session_id", from_reason, "non_fresh_reason"), "only");
  // The slug ends in 2 although several attempts were refused in between: a refusal uses up no
  // ordinal.
  EXPECT_EQ(LastPayload("session.registered"),
            R"({"lane":"main","non_fresh_reason":"only","role":"reviewer",)"
            R"("slug":"reviewer-main-2"})");
  const std::string both =
      Register(run_id, "reviewer", "main",
               json::Obj({{"force_non_fresh", true}, {"non_fresh_reason", "a"}, {"reason", "b"}}));
  // The specific parameter wins over the general `reason` when both are given.
  EXPECT_EQ(Column("sessions", "session_id", both, "non_fresh_reason"), "a");

  // Once the only author session is closed the rule passes again and records no reason.
  Ok("session.close", json::Obj({{"session_id", author}, {"reason", "left"}}));
  const std::string later =
      Register(run_id, "reviewer", "main", json::Obj({{"force_non_fresh", true}, {"reason", "x"}}));
  EXPECT_EQ(Column("sessions", "session_id", later, "non_fresh_reason"), "<nil>");
}

// Takes one writer through the refusals, a claim that blocks closing, the close itself and a
// repeated close, then tries a session that ended in another way.
TEST_F(SessionsTest, CloseRefusesWhileALeaseIsActiveAndAnswersTerminalSessions) {
  const std::string run_id = StartedRun();
  const std::string writer = Register(run_id, "writer", "main");
  EXPECT_EQ(Refusal("session.close", json::Obj({{"reason", "x"}})),
            "schema_invalid: session.close requires session_id");
  // The bytes C2 A0 are a no-break space in UTF-8, so trimming must cover more than ASCII blanks
  // for this reason to count as empty.
  EXPECT_EQ(Refusal("session.close", json::Obj({{"session_id", writer}, {"reason", "\xC2\xA0 "}})),
            "invalid_transition: session close reason must not be empty");
  // An unknown session is an error from the row lookup, not an answer with a note.
  EXPECT_EQ(Refusal("session.close", json::Obj({{"session_id", "sess_ghost"}, {"reason", "x"}})),
            "internal_error: no rows in result set");

  json::Value claimed = Claim(writer);
  const std::string lease_id = Path(claimed, {"packet", "lease", "lease_id"});
  // `Path` gave the lease id with its JSON quotes; cutting the first and last character leaves the
  // bare id that the message contains.
  EXPECT_EQ(Refusal("session.close", json::Obj({{"session_id", writer}, {"reason", "x"}})),
            "lease_error: session has an active lease (" + lease_id.substr(1, lease_id.size() - 2) +
                "); release the lease (corvanel release) before closing the session");
  EXPECT_EQ(SessionColumn(writer, "state"), "active");

  // The lease is changed directly in the table, since closing looks only at its state and the
  // release call is not under test here.
  Exec("UPDATE corvaneld.leases SET state = 'released' WHERE owner_session_id = $1::text",
       {writer});
  // Five minutes after registration, so `closed_at` cannot be mistaken for the registration time.
  SetNow("2026-05-01T10:05:00Z");
  json::Value closed =
      Ok("session.close", json::Obj({{"session_id", writer}, {"reason", " done "}}));
  // The reason " done " is stored trimmed, and a first close carries no `note`.
  EXPECT_EQ(CanonicalText(closed),
            R"({"close_reason":"done","closed_at":"2026-05-01T10:05:00Z","lane_id":"main",)"
            R"("role_id":"writer","run_id":")" +
                run_id + R"(","session_id":")" + writer + R"(","state":"closed"})");
  EXPECT_EQ(LastPayload("session.closed"),
            R"({"lane_id":"main","reason":"done","role_id":"writer","session_id":")" + writer +
                R"(","source":"explicit"})");

  // Closing again changes nothing, appends no event and still needs a reason.
  const size_t events = Events().size();
  // The clock moves on so that a second write would show: `closed_at` would become 11:00 and the
  // reason "again".
  SetNow("2026-05-01T11:00:00Z");
  json::Value again = Ok("session.close", json::Obj({{"session_id", writer}, {"reason", "again"}}));
  EXPECT_EQ(CanonicalText(again),
            R"({"close_reason":"done","closed_at":"2026-05-01T10:05:00Z","lane_id":"main",)"
            R"("note":"session was already closed","role_id":"writer","run_id":")" +
                run_id + R"(","session_id":")" + writer + R"(","state":"closed"})");
  EXPECT_EQ(Events().size(), events);
  // The reason is checked before the session's state, so even a call that would change nothing is
  // refused without one.
  EXPECT_EQ(Refusal("session.close", json::Obj({{"session_id", writer}})),
            "invalid_transition: session close reason must not be empty");

  // Any other terminal state is answered the same way, with what is stored.
  const std::string lost = Register(run_id, "writer", "side");
  // Set straight in the table, because `session.close` itself only ever writes 'closed'.
  Exec("UPDATE corvaneld.sessions SET state = 'lost' WHERE session_id = $1::text", {lost});
  EXPECT_EQ(Path(Ok("session.close", json::Obj({{"session_id", lost}, {"reason", "x"}})), {"note"}),
            R"("session was already lost")");
  // Compared with the full number of events, so the check must cover them all, including those
  // from the refused and repeated closes' surroundings.
  EXPECT_EQ(VerifyChain(), Events().size());
}

}  // namespace
}  // namespace corvaneld::work
