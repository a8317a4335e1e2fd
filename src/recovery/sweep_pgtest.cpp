/*
 * Runs the recovery sweep through its RPC methods against a real database and a scratch
 * repository, and checks what it publishes, skips, records and rolls back. The usual path is to
 * register sessions, write files signed with a byline, claim jobs under leases, make those leases
 * overdue, then sweep and read the result and the rows it left. The order matters where a test
 * expires leases itself before sweeping, because the sweep picks jobs by their state at that
 * moment. The parameterized suite covers which leases make a job a candidate, and the remaining
 * tests take one behaviour at a time. Published entries are compared as job@session, skips as
 * job:reason.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "recovery/recovery_fixture_pgtest.h"

namespace corvaneld::runtest {
namespace {

using Strings = std::vector<std::string>;

class SweepTest : public RecoveryTest {};

// Which leases make a job a candidate, in a dry run and then a live sweep. The file on disk is
// always signed by alice.
struct CandidateCase {
  // Also the suffix of the generated test name. The test body compares it with "ClaimedNotOverdue"
  // to pick the lease it inspects, so renaming that case means changing the comparison too.
  const char* name;
  // A plain function pointer, so a setup can capture nothing and gets everything from the fixture
  // passed in. The parameter is the base type because the suite's own class is declared further
  // down.
  void (*setup)(RecoveryTest&);
  Strings dry;   // published entries of the dry run
  Strings live;  // published entries of the live sweep
  // State of job a after the live sweep; "completed" also selects which group of follow-up checks
  // runs.
  const char* state_after;
};

// The using-declarations make the fixture's helpers public here, so that the setup lambdas and
// Requeue, which are not members, can call them after casting down to this class.
class SweepCandidateTest : public RecoveryTest,
                           public ::testing::WithParamInterface<CandidateCase> {
 public:
  using RecoveryTest::Claim;
  using RecoveryTest::Exec;
  using RecoveryTest::Job;
  using RecoveryTest::MessageOf;
  using RecoveryTest::Ok;
  using RecoveryTest::Overdue;
  using RecoveryTest::run_;
  using RecoveryTest::SeedLease;
};

// Declared ahead of the table because two of its setups call it.
void Requeue(RecoveryTest& t);

// Expiry times are chosen around the moment of the sweep: a lease until 13:00 is still current
// after Overdue(), one until 11:30 is already past. Where dry and live differ, the reason is that
// a live sweep expires leases before it selects candidates and a dry run does not.
const CandidateCase kCandidateCases[] = {
    {"ClaimedOverdue",  // dry run lists it; the live expiry parks it, then it is published
     [](RecoveryTest& base) {
       auto& t = static_cast<SweepCandidateTest&>(base);
       t.Claim("a", "ses_alice", "lease_1");
       t.Overdue();
     },
     {"a@ses_alice"},
     {"a@ses_alice"},
     "completed"},
    {"ClaimedNotOverdue",  // never a candidate
     [](RecoveryTest& base) {
       auto& t = static_cast<SweepCandidateTest&>(base);
       t.Claim("a", "ses_alice", "lease_1", "2026-05-01T13:00:00Z");
       t.Overdue();
     },
     {},
     {},
     "claimed"},
    {"StaleThroughExpiredLease",
     [](RecoveryTest& base) {
       auto& t = static_cast<SweepCandidateTest&>(base);
       t.Claim("a", "ses_alice", "lease_1");
       t.Overdue();
       // Expires the lease ahead of both sweeps, so even the dry run meets a stale_lease job with
       // an expired lease instead of a claimed one.
       t.Ok("recovery.stale_leases", json::Obj({{"run_id", t.run_}}));
     },
     {"a@ses_alice"},
     {"a@ses_alice"},
     "completed"},
    {"ReclaimedByLiveSession",  // the old expired lease is no way in
     [](RecoveryTest& base) {
       auto& t = static_cast<SweepCandidateTest&>(base);
       Requeue(t);
       // Job a is claimed again, so the query looks at its current lease alone. That one is bob's
       // and not overdue, and alice's expired lease_1 gives no row although her signed file is on
       // disk.
       t.Claim("a", "ses_bob", "lease_2", "2026-05-01T13:00:00Z");
     },
     {},
     {},
     "claimed"},
    {"ReclaimedAndOverdueAgain",  // dry: only bob's current lease (unsigned); live: alice's
     [](RecoveryTest& base) {
       auto& t = static_cast<SweepCandidateTest&>(base);
       Requeue(t);
       // The dry run sees the claimed job through lease_2 and skips it, since the file is not
       // bob's. The live expiry turns the job stale, which admits both expired leases: lease_1
       // sorts first and completes the job for alice, and the row of lease_2 is then passed over.
       t.Claim("a", "ses_bob", "lease_2", "2026-05-01T11:30:00Z");
     },
     {},
     {"a@ses_alice"},
     "completed"},
    {"StaleWithLeasesOfTwoSessions",  // bob's row is skipped, alice's publishes
     [](RecoveryTest& base) {
       auto& t = static_cast<SweepCandidateTest&>(base);
       // lease_0 sorts before lease_1, so bob's row is visited first. The case shows that a
       // skipped row does not stop a later lease of the same job from publishing.
       t.Claim("a", "ses_bob", "lease_0");
       t.Overdue();
       t.Ok("recovery.stale_leases", json::Obj({{"run_id", t.run_}}));
       t.SeedLease(t.run_, "lease_1", t.Job("a"), "ses_alice", "2026-05-01T11:00:00Z", "expired");
     },
     {"a@ses_alice"},
     {"a@ses_alice"},
     "completed"},
};

// Leaves job a free to be claimed again, with alice's lease_1 behind it as an expired lease of an
// earlier claim.
void Requeue(RecoveryTest& base) {
  auto& t = static_cast<SweepCandidateTest&>(base);
  t.Claim("a", "ses_alice", "lease_1");
  t.Overdue();
  t.Ok("recovery.requeue_stale", json::Obj({{"run_id", t.run_},
                                            {"job_id", t.Job("a")},
                                            {"force", true},
                                            {"justification", "inspected"}}));
}

TEST_P(SweepCandidateTest, ByJobStateLeaseStateOverdueAndOwner) {
  const CandidateCase& c = GetParam();
  Session("ses_alice", "alice");
  Session("ses_bob", "bob");
  Signed("docs/a.md", "alice");
  c.setup(*this);
  // The dry run goes first on the same data; the live expectations hold only because it changes
  // nothing.
  const json::Value dry = Sweep(true);
  EXPECT_EQ(Published(dry), c.dry) << CanonicalText(dry);
  const json::Value live = Sweep(false);
  EXPECT_EQ(Published(live), c.live) << CanonicalText(live);
  EXPECT_EQ(State("a"), c.state_after);
  if (std::string(c.state_after) == "completed") {
    // No lease of a completed job is left active, and its dependent is enqueued.
    EXPECT_EQ(Scalar("SELECT count(*) FROM corvaneld.leases WHERE resource_id = $1::text AND "
                     "state = 'active'",
                     {Job("a")}),
              "0");
    // Job b depends on a, so it is queued by the completion of a.
    EXPECT_EQ(State("b"), "queued");
  } else {
    EXPECT_EQ(
        Scalar("SELECT count(*) FROM corvaneld.artifacts WHERE job_id = $1::text", {Job("a")}),
        "0");
    // The lease that must survive is the job's current one: lease_1 where alice still holds the
    // claim, lease_2 where bob took it over. The std::string makes this a comparison of text, not
    // of pointers.
    EXPECT_EQ(
        LeaseColumn("lease_" + std::string(c.name == std::string("ClaimedNotOverdue") ? "1" : "2"),
                    "state"),
        "active");
  }
  VerifyChain();
}

// The case name becomes part of the test name, so names must be unique and hold only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, SweepCandidateTest, ::testing::ValuesIn(kCandidateCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SweepTest, LiveSweepPublishesCompletesEnqueuesAndRecordsEvents) {
  // A label holding "_", which the canonical form of a byline drops on both sides.
  Session("ses_alice", "night_shift");
  Signed("docs/a.md", "night_shift", "body");
  Claim("a", "ses_alice", "lease_1");
  Overdue();
  const json::Value r = Sweep();
  EXPECT_EQ(Path(r, {"published_count"}), "1");
  EXPECT_EQ(Path(r, {"skipped"}), "[]");
  const json::Value& entry = toolkit::member(r, "published").as_array().at(0);
  EXPECT_EQ(Path(entry, {"complete"}),
            "{\"job_id\":\"" + Job("a") + "\",\"status\":\"completed\"}");
  EXPECT_NE(Path(entry, {"artifacts"}).find("\"status\":\"published\""), std::string::npos)
      << Path(entry, {"artifacts"});
  EXPECT_EQ(State("a"), "completed");
  EXPECT_EQ(MessageColumn(Scalar("SELECT current_message_id FROM corvaneld.jobs WHERE job_id = $1",
                                 {Job("a")}),
                          "state"),
            "completed");
  // The expiry has already written the state and the reason "expired". Settling the lease fills in
  // "auto_published" only where no reason stands, so the earlier one is kept.
  EXPECT_EQ(LeaseColumn("lease_1", "state || ' ' || release_reason"), "expired expired");
  EXPECT_EQ(State("b"), "queued");
  EXPECT_EQ(Scalar("SELECT author_line || ' ' || repo_path || ' ' || session_id FROM "
                   "corvaneld.artifacts WHERE job_id = $1::text",
                   {Job("a")}),
            "author: operator [self-declared: nightshift] docs/a.md ses_alice");
  // Compares the last five events, since claiming adds earlier ones. Their order follows the
  // sweep: expiry, publication, completion, the dependent's message, and the recovery event last.
  const Strings events = Events(run_);
  const Strings tail(events.end() - 5, events.end());
  EXPECT_EQ(tail, (Strings{"lease.expired", "artifact.published", "job.completed",
                           "queue.message_enqueued", "recovery.auto_published"}));
  EXPECT_EQ(LastPayload("recovery.auto_published"), "{\"artifacts\":[\"docs/a.md\"],\"byline\":\"" +
                                                        Byline("night_shift") +
                                                        "\",\"workflow_job_id\":\"a\"}");
  EXPECT_EQ(LastPayload("job.completed"), "{\"summary\":\"auto-published on stale lease\"}");
  VerifyChain();
}

TEST_F(SweepTest, EachSkipReason) {
  Session("ses_alice", "alice");
  Session("ses_zero", "zero");
  // With ordinal 0 the expected author line cannot be derived, which gives the skip reason for job
  // a.
  Exec("UPDATE corvaneld.sessions SET ordinal = 0 WHERE session_id = 'ses_zero'");
  Claim("a", "ses_zero", "lease_a");   // no byline can be derived
  Claim("c", "ses_alice", "lease_c");  // writes no file: the expiry queues it, no candidate
  Claim("d", "ses_alice", "lease_d");  // declares nothing
  Claim("e", "ses_alice", "lease_e");  // files signed by someone else
  Signed("docs/e1.md", "bob");
  Signed("docs/e2.md", "bob");
  Overdue();
  // Expiring here first makes the jobs stale before the next statement takes away the message of
  // job e.
  Ok("recovery.stale_leases", json::Obj({{"run_id", run_}}));
  // The query joins messages with a LEFT JOIN, so the job still yields a row, now with a null
  // message id. That is checked before the byline and the files, which hides the wrong signatures
  // for the moment.
  Exec("UPDATE corvaneld.jobs SET current_message_id = NULL WHERE job_id = $1::text", {Job("e")});
  const json::Value live = Sweep();
  EXPECT_EQ(Skips(live),
            (Strings{"a:could not derive expected byline: expected artifact author line could "
                     "not be derived",
                     "d:no expected_artifacts declared",
                     "e:no recoverable session/lease/message triple"}));
  Exec(
      "UPDATE corvaneld.jobs SET current_message_id = (SELECT message_id FROM "
      "corvaneld.queue_messages WHERE job_id = $1::text) WHERE job_id = $1::text",
      {Job("e")});
  // With the message back, job e gets as far as the file check. Index 2 is still e because a and d
  // were skipped without being changed and are skipped again, in job order.
  EXPECT_EQ(Skips(Sweep())[2],
            "e:no required expected_artifact found on disk with matching byline");
  EXPECT_EQ(State("c"), "queued");
  VerifyChain();
}

// Files the safe file layer refuses are not publishable, exactly like an absolute path or one
// that leaves the repository or enters .corvanel, and the sweep neither follows nor waits on them.
TEST_F(SweepTest, LinksFifosAndUnsafePathsAreNotPublishable) {
  Session("ses_alice", "alice");
  corvaneld::testing::TempDir outside;
  corvaneld::testing::WriteTestFile(outside.Join("secret.md"),
                                    "# Secret\n\n" + Byline("alice") + "\n");
  ASSERT_EQ(mkdir(repo_.Join("docs").c_str(), 0755), 0);
  // The target carries alice's correct byline, so the link itself is what keeps the file from
  // being published.
  ASSERT_EQ(symlink(outside.Join("secret.md").c_str(), repo_.Join("docs/a.md").c_str()), 0);
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here; a
  // sweep that waited would hang the test.
  ASSERT_EQ(mkfifo(repo_.Join("docs/e1.md").c_str(), 0644), 0);
  ASSERT_EQ(mkfifo(repo_.Join("docs/e2.md").c_str(), 0644), 0);
  Signed(".corvanel/d.md", "alice");
  corvaneld::testing::WriteTestFile(repo_.Join("../d-outside.md"),
                                    "# D\n\n" + Byline("alice") + "\n");
  Exec("UPDATE corvaneld.jobs SET expected_artifacts_json = $2::jsonb WHERE job_id = $1::text",
       {Job("d"),
        R"([{"logical_name": "d1", "kind": "handoff", "path": "/etc/hostname"},
            {"logical_name": "d2", "kind": "handoff", "path": ".corvanel/d.md"},
            {"logical_name": "d3", "kind": "handoff", "path": "../d-outside.md"}])"});
  Claim("a", "ses_alice", "lease_a");
  Claim("d", "ses_alice", "lease_d");
  Claim("e", "ses_alice", "lease_e");
  Overdue();
  const std::string none = "no required expected_artifact found on disk with matching byline";
  for (bool dry_run : {true, false}) {
    EXPECT_EQ(Skips(Sweep(dry_run)), (Strings{"a:" + none, "d:" + none, "e:" + none}));
  }
  EXPECT_EQ(Scalar("SELECT count(*) FROM corvaneld.artifacts"), "0");
  // Skipping is not a failure: the live sweep commits, and with it the expiry that made the job
  // stale.
  EXPECT_EQ(State("a"), "stale_lease");
  VerifyChain();
}

// A failure after the expiry rolls the whole sweep back, the expiry included.
TEST_F(SweepTest, FailuresRollTheWholeSweepBack) {
  Session("ses_alice", "alice");
  Claim("a", "ses_alice", "lease_a");
  Claim("e", "ses_alice", "lease_e");
  // One signed file is enough to make e a candidate. e1 is published first, and the completion
  // then refuses because e2 is missing, so there is real work to roll back.
  Signed("docs/e1.md", "alice");  // e2 is missing
  Overdue();
  const std::string before = Snapshot();
  EXPECT_EQ(Refusal("recovery.sweep", json::Obj({{"run_id", run_}})),
            "invalid_transition: required artifact is missing: logical_name=\"e2\", "
            "kind=\"handoff\", path=\"docs/e2.md\"");
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(LeaseColumn("lease_a", "state"), "active");

  // Outside the job's write scope.
  Exec(
      "UPDATE corvaneld.jobs SET expected_artifacts_json = "
      "'[{\"logical_name\": \"a\", \"kind\": \"handoff\", \"path\": \"notes/a.md\"}]' "
      "WHERE job_id = $1::text",
      {Job("a")});
  Signed("notes/a.md", "alice");
  // Without its lease job e gives no candidate row, so the next refusal can come only from job a.
  Exec("DELETE FROM corvaneld.leases WHERE lease_id = 'lease_e'");
  EXPECT_EQ(Refusal("recovery.sweep", json::Obj({{"run_id", run_}})),
            "artifact_error: artifact path is outside the job write scope");

  // Parameters.
  EXPECT_EQ(Refusal("recovery.auto", json::Obj({{"run_id", 7}})),
            "schema_invalid: recovery.auto_publish_stale_artifacts requires run_id");
  // An empty repository_id is refused before run_id is read and before a transaction is opened.
  EXPECT_EQ(Refusal("recovery.auto_publish_stale_artifacts",
                    json::Obj({{"repository_id", ""}, {"run_id", run_}})),
            "repo_not_registered: daemon RPC route requires repository_id");
  EXPECT_EQ(Refusal("recovery.sweep", json::Obj({{"run_id", "run_missing"}})),
            "internal_error: no rows in result set");
}

TEST_F(SweepTest, DryRunChangesNothingAndOnlyTrueMakesIt) {
  Session("ses_alice", "alice");
  Signed("docs/a.md", "alice");
  Claim("a", "ses_alice", "lease_a");
  Overdue();
  const std::string before = Snapshot();
  const json::Value dry = Sweep(true);
  EXPECT_EQ(Path(dry, {"published"}),
            "[{\"session_id\":\"ses_alice\",\"workflow_job_id\":\"a\",\"would_expire\":true,"
            "\"would_publish\":[{\"kind\":\"handoff\",\"logical_name\":\"a\",\"path\":"
            "\"docs/a.md\"}]}]");
  EXPECT_EQ(Snapshot(), before);
  // The string "true" is not a JSON true, so this sweep is live and completes the job.
  const json::Value live = Ok("recovery.sweep", json::Obj({{"run_id", run_}, {"dry_run", "true"}}));
  EXPECT_EQ(Path(live, {"dry_run"}), "false");
  EXPECT_EQ(State("a"), "completed");
}

// Two expired leases of one session give one publication; a file published before with the
// same content answers already_published; a synthesis file gains its front matter only live.
TEST_F(SweepTest, RepeatedLeasesEarlierPublicationsAndSynthesisFrontMatter) {
  Session("ses_alice", "alice");
  Signed("docs/a.md", "alice");
  Signed("docs/s.md", "alice");
  const std::string synthesis = corvaneld::testing::ReadTestFile(repo_.Join("docs/s.md"));
  Claim("a", "ses_alice", "lease_a1");
  Claim("s", "ses_alice", "lease_s");
  Overdue();
  Ok("recovery.stale_leases", json::Obj({{"run_id", run_}}));
  SeedLease(run_, "lease_a2", Job("a"), "ses_alice", "2026-05-01T11:00:00Z", "expired");
  // Seeds an earlier publication with the hash of the file as it stands, which the sweep must
  // recognise as the same content.
  Published("a", "a", "handoff", "docs/a.md",
            toolkit::sha256Hex(corvaneld::testing::ReadTestFile(repo_.Join("docs/a.md"))));

  // A dry run completes nothing, so job a is listed once for each of its two expired leases. The
  // live sweep remembers completed jobs and lists it once.
  EXPECT_EQ(Published(Sweep(true)), (Strings{"a@ses_alice", "a@ses_alice", "s@ses_alice"}));
  EXPECT_EQ(corvaneld::testing::ReadTestFile(repo_.Join("docs/s.md")), synthesis);

  const json::Value live = Sweep();
  EXPECT_EQ(Published(live), (Strings{"a@ses_alice", "s@ses_alice"}));
  EXPECT_EQ(Path(toolkit::member(live, "published").as_array().at(0), {"artifacts"}),
            "[{\"artifact_id\":\"art_" + Job("a") + "a\",\"status\":\"already_published\"}]");
  const std::string rewritten = corvaneld::testing::ReadTestFile(repo_.Join("docs/s.md"));
  // 76 is the length of the expected front matter with its blank line: 4 + 40 + 27 + 4 + 1
  // characters.
  EXPECT_EQ(
      rewritten.substr(0, 76),
      "---\nschema_version: \"corvanel.synthesis.v1\"\nartifact_kind: \"synthesis\"\n---\n\n");
  EXPECT_EQ(
      Scalar("SELECT content_sha256 FROM corvaneld.artifacts WHERE job_id = $1::text", {Job("s")}),
      toolkit::sha256Hex(rewritten));
  EXPECT_EQ(State("a") + " " + State("s"), "completed completed");
  // Only the lease that carried the completion is settled. lease_a1 sorts first and keeps its
  // reason from the expiry; lease_a2 was seeded without one and stays null.
  EXPECT_EQ(
      LeaseColumn("lease_a1", "release_reason") + " " + LeaseColumn("lease_a2", "release_reason"),
      "expired <nil>");
  VerifyChain();
}

TEST_F(SweepTest, RunWithoutCandidatesIsStillCompleted) {
  // With all jobs completed the candidate query returns no rows; the run is still decided after
  // the loop, which is what completes it.
  for (const char* job : {"a", "b", "c", "d", "e", "s", "r"}) SetJobState(Job(job), "completed");
  const json::Value r = Sweep();
  EXPECT_EQ(Path(r, {"published"}) + Path(r, {"skipped"}) + Path(r, {"skipped_count"}), "[][]0");
  EXPECT_EQ(RunColumn(run_, "state"), "completed");
}

}  // namespace
}  // namespace corvaneld::runtest
