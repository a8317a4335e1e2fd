/*
 * Checks the packet's building blocks one at a time on small JSON inputs, without database rows.
 * Most tests run a table of cases and compare the whole result as written JSON text, so an extra
 * key, a missing key or a null in place of an absent key fails the case. The expected texts list
 * object keys in sorted order, whatever order the code sets them in. Doc and Text do the
 * conversion in both directions.
 */
#include "work/packet.h"

#include <gtest/gtest.h>

#include <string>

namespace corvaneld::work {
namespace {

// Uses EXPECT because the ASSERT macros need a function returning void. On a parse failure the
// test is marked failed and goes on with null.
json::Value Doc(const std::string& text) {
  auto doc = json::Parse(text);
  EXPECT_TRUE(doc.ok()) << text;
  return doc.ok() ? doc.value() : json::Value();
}

// The fallback text is not valid JSON and equals none of the expected texts, so a failed write
// shows up as a mismatch.
std::string Text(const json::Value& v) {
  auto text = json::Write(v);
  return text.ok() ? text.value() : "<unwritable>";
}

TEST(PacketCommands, LinesAndQuotingOfForeignIds) {
  const json::Value plain =
      buildPacketCommands("sess_1", "job_run_1_draft", "msg_1", "lease_1", false);
  // Comparing the whole object also proves that `worktree_create` is absent when the last argument
  // is false.
  EXPECT_EQ(
      Text(plain),
      R"({"ack":"corvanel ack --session-id sess_1 --message-id msg_1 --lease-id lease_1",)"
      R"("block":"corvanel block --session-id sess_1 --job-id job_run_1_draft --lease-id lease_1",)"
      R"("complete":"corvanel complete --session-id sess_1 --job-id job_run_1_draft --lease-id lease_1",)"
      R"("heartbeat":"corvanel heartbeat --session-id sess_1 --lease-id lease_1",)"
      R"("publish_artifact":"corvanel publish-artifact --session-id sess_1 --job-id job_run_1_draft --lease-id lease_1",)"
      R"("verdict":"corvanel verdict --session-id sess_1 --job-id job_run_1_draft --lease-id lease_1"})");
  const json::Value worktree = buildPacketCommands("s", "j", "m", "l", true);
  // ASSERT ends the test here if the key is missing; the next statement would otherwise
  // dereference a null pointer.
  ASSERT_NE(worktree.find("worktree_create"), nullptr);
  EXPECT_EQ(worktree.find("worktree_create")->as_string(),
            "corvanel worktree create --session-id s --job-id j --lease-id l");

  struct Case {
    std::string value;
    std::string want;
  };
  // The first value holds every punctuation mark of the unquoted set and must come back unchanged.
  // The others each need quotes for a reason of their own: space and semicolon, an inner quote,
  // `$(`, a line break, bytes outside ASCII, and emptiness.
  const Case cases[] = {
      {"job_r_a.b:c@d%e+f=g,h-i/j", "job_r_a.b:c@d%e+f=g,h-i/j"},
      {"job_r_x; rm -rf ~", "'job_r_x; rm -rf ~'"},
      {"job_r_it's", "'job_r_it'\\''s'"},
      {"job_r_$(id)", "'job_r_$(id)'"},
      {"job_r_a\nb", "'job_r_a\nb'"},
      {"job_r_caf\xC3\xA9", "'job_r_caf\xC3\xA9'"},
      {"", "''"},
  };
  for (const Case& c : cases) EXPECT_EQ(commandWord(c.value), c.want) << c.value;
  // Shows that buildPacketCommands really applies the quoting: the space in the job id stays
  // inside one shell word.
  EXPECT_EQ(buildPacketCommands("s", "job_r_x y", "m", "l", false).find("complete")->as_string(),
            "corvanel complete --session-id s --job-id 'job_r_x y' --lease-id l");
}

TEST(AdapterConstraints, LevelsAndRequirements) {
  struct Case {
    const char* name;
    std::string lane;
    std::string want;
  };
  // In the first case network "forbidden" gives "advisory_strict", rank 2, against a required
  // "enforced", rank 3, so that entry and the total are false although transcripts passes. The
  // input names transcripts first, yet the network entry leads because entries follow name order.
  const Case cases[] = {
      {"process with a required level above what it gives",
       R"({"adapter":"process","constraints":{"transcripts":"off","network":"forbidden"},
           "required_enforcement":{"network":"enforced"}})",
       R"({"enforcement":[)"
       R"({"constraint":"network","enforcement":"advisory_strict","requested":"forbidden","required_enforcement":"enforced","satisfied":false},)"
       R"({"constraint":"transcripts","enforcement":"enforced","requested":"off","required_enforcement":null,"satisfied":true}],)"
       R"("requested":{"network":"forbidden","transcripts":"off"},)"
       R"("required_enforcement":{"network":"enforced"},"satisfied":false})"},
      {"no adapter: unsupported, satisfied without a required level; non-text values skipped",
       R"({"constraints":{"network":"forbidden","budget":5},"required_enforcement":{"network":""}})",
       R"({"enforcement":[{"constraint":"network","enforcement":"unsupported","requested":"forbidden","required_enforcement":null,"satisfied":true}],)"
       R"("requested":{"budget":5,"network":"forbidden"},"required_enforcement":{"network":""},"satisfied":true})"},
      {"process: other values advisory, repo_scope local_only strict, unknown level ranks 0",
       R"({"adapter":"process","constraints":{"repo_scope":"local_only","network":"open"},
           "required_enforcement":{"repo_scope":"advisory_strict","network":"bogus"}})",
       R"({"enforcement":[)"
       R"({"constraint":"network","enforcement":"advisory","requested":"open","required_enforcement":"bogus","satisfied":true},)"
       R"({"constraint":"repo_scope","enforcement":"advisory_strict","requested":"local_only","required_enforcement":"advisory_strict","satisfied":true}],)"
       R"("requested":{"network":"open","repo_scope":"local_only"},)"
       R"("required_enforcement":{"network":"bogus","repo_scope":"advisory_strict"},"satisfied":true})"},
      {"nothing declared", "{}",
       R"({"enforcement":[],"requested":{},"required_enforcement":{},"satisfied":true})"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Text(buildAdapterConstraints(Doc(c.lane))), c.want) << c.name;
}

TEST(ExpectedArtifacts, AuthorLineOnObjectsOnly) {
  const json::Value line("author: operator");
  // One list covers each kind of entry: an old author line is replaced, a missing one is added,
  // and the string, the empty object and the number pass through in place.
  EXPECT_EQ(Text(expectedArtifactsWithAuthor(
                Doc(R"([{"logical_name":"a","author_line":"old"},{"path":"p"},"no object",{},3])"),
                line)),
            R"([{"author_line":"author: operator","logical_name":"a"},)"
            R"({"author_line":"author: operator","path":"p"},"no object",{},3])");
  // JSON text holding a list is read as that list; anything else gives an empty list.
  EXPECT_EQ(Text(expectedArtifactsWithAuthor(json::Value(R"([{"k":1}])"), line)),
            R"([{"author_line":"author: operator","k":1}])");
  EXPECT_EQ(Text(expectedArtifactsWithAuthor(json::Value(), line)), "[]");
  // An object is not taken for a list of one; it gives an empty list just as null does.
  EXPECT_EQ(Text(expectedArtifactsWithAuthor(Doc(R"({"a":1})"), line)), "[]");
}

TEST(ReviewPolicy, Cases) {
  // The sentences are written out again here instead of being read from the tables, so any change
  // of wording in the code has to be repeated in this test.
  const std::string doc_only =
      "Read only the target documents listed in inputs. Do not consult other artifacts, ledgers, "
      "reports, or repository contents beyond inputs.";
  const std::string cross =
      " You may retain prior context to verify whether previously raised issues were resolved.";
  const std::string fresh =
      " This is a fresh-context review. Do not rely on prior thread state from earlier rounds.";
  const std::string security =
      " This is a security-focused review. Read the artifact looking for security weaknesses; "
      "verdict acceptance means you actively looked and found nothing actionable.";
  struct Case {
    const char* name;
    std::string job;  // the workflow's entry for "rv"
    std::string want;
  };
  // The cases separate three outcomes: defaults filling in for missing or null keys, an unknown
  // posture that costs only its sentence, and an unknown scope that costs the whole policy. The
  // draft job gives null despite its posture, since only review entries are looked up.
  const Case cases[] = {
      {"posture only", R"({"id":"rv","type":"review","review_posture":"security"})",
       R"({"access_scope":"document_only","context_policy":"cross_round","instruction":")" +
           doc_only + cross + security + R"(","posture":"security"})"},
      {"fresh only: no posture key",
       R"({"id":"rv","type":"review","reviewer_context_policy":"fresh"})",
       R"({"access_scope":"document_only","context_policy":"fresh","instruction":")" + doc_only +
           fresh + R"("})"},
      {"unknown posture: empty sentence, posture kept",
       R"({"id":"rv","type":"review","review_posture":"gentle"})",
       R"({"access_scope":"document_only","context_policy":"cross_round","instruction":")" +
           doc_only + cross + R"(","posture":"gentle"})"},
      {"a null key counts as present",
       R"({"id":"rv","type":"review","reviewer_access_scope":null})",
       R"({"access_scope":"document_only","context_policy":"cross_round","instruction":")" +
           doc_only + cross + R"("})"},
      {"scope outside the table",
       R"({"id":"rv","type":"review","reviewer_access_scope":"everything"})", "null"},
      {"no review key", R"({"id":"rv","type":"review"})", "null"},
      {"not a review", R"({"id":"rv","type":"draft","review_posture":"security"})", "null"},
  };
  for (const Case& c : cases) {
    // A different review job with a security posture comes first, so a lookup that ignored the id
    // would return its policy and fail most cases.
    const json::Value workflow = Doc(R"({"jobs":[{"id":"other","type":"review",)"
                                     R"("review_posture":"security"},)" +
                                     c.job + "]}");
    const runs::ClaimWorkflow form = runs::ClaimWorkflow::Of(workflow);
    EXPECT_EQ(Text(buildReviewPolicy(form.reviewEntry("rv"))), c.want) << c.name;
    // The claim's form drops `jobs` from its document, which is why the policy has to be read
    // through reviewEntry.
    EXPECT_EQ(form.document().find("jobs"), nullptr) << c.name;
  }
  // The first review entry of an id counts, past entries of that id of other types; `jobs` as
  // text holding a list reads as the list.
  const std::string security_only =
      R"({"access_scope":"document_only","context_policy":"cross_round","instruction":")" +
      doc_only + cross + security + R"(","posture":"security"})";
  // In the first form the draft "rv" and the later review "rv" both ask for "fresh", so the
  // expected "cross_round" result can only come from the middle entry. The second form passes the
  // list as a JSON string.
  for (const char* jobs :
       {R"([{"id":"rv","type":"draft","reviewer_context_policy":"fresh"},)"
        R"({"id":"rv","type":"review","review_posture":"security"},)"
        R"({"id":"rv","type":"review","reviewer_context_policy":"fresh"}])",
        R"("[{\"id\":\"rv\",\"type\":\"review\",\"review_posture\":\"security\"}]")"}) {
    const runs::ClaimWorkflow form =
        runs::ClaimWorkflow::Of(Doc(std::string(R"({"jobs":)") + jobs + "}"));
    EXPECT_EQ(Text(buildReviewPolicy(form.reviewEntry("rv"))), security_only) << jobs;
    EXPECT_TRUE(form.reviewEntry("other").is_null()) << jobs;
  }
}

TEST(HarnessProfile, Cases) {
  const json::Value workflow = Doc(R"({
    "lanes": {"a": {"harness_profile_id": "p1"}, "b": {"harness_profile_id": "p2"},
              "c": {"harness_profile_id": "missing"}, "d": {"harness_profile_id": "empty"},
              "e": {}},
    "harness_profiles": {"p1": {"tools": ["x"]}, "p2": {"profile_id": "own", "n": 1},
                         "empty": {}}})");
  // Lane "a" has a profile without an id and receives the key "p1"; lane "b" keeps the id "own"
  // written in its profile instead of "p2".
  EXPECT_EQ(Text(harnessProfileView(workflow, "a")), R"({"profile_id":"p1","tools":["x"]})");
  EXPECT_EQ(Text(harnessProfileView(workflow, "b")), R"({"n":1,"profile_id":"own"})");
  // The null cases in order: an id without a profile, an empty profile, a lane naming no profile,
  // an empty lane id and a lane the workflow does not have.
  for (const char* lane : {"c", "d", "e", "", "nope"}) {
    EXPECT_TRUE(harnessProfileView(workflow, lane).is_null()) << lane;
  }
}

TEST(WorktreeIsolation, PerJobOnlyWhenTheLaneSaysSo) {
  // The lane named "off" holds the boolean true, which must not be read as a request for
  // isolation.
  const json::Value workflow = Doc(
      R"({"lanes": {"iso": {"worktree_isolation": "per_job"}, "off": {"worktree_isolation": true}}})");
  EXPECT_EQ(laneWorktreeIsolation(workflow, "iso"), "per_job");
  EXPECT_EQ(laneWorktreeIsolation(workflow, "off"), "off");
  EXPECT_EQ(laneWorktreeIsolation(workflow, ""), "off");
  EXPECT_EQ(laneWorktreeIsolation(workflow, "none"), "off");
}

}  // namespace
}  // namespace corvaneld::work
