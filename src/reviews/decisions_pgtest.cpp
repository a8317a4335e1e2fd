// Decision records against a real database and repository: the document byte for byte, the
// artifact row and event, the refusals (none of which leaves a file), a failure after the file was
// written removing it again, and the path checks beneath the repository root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "reviews/decisions.h"
#include "reviews/review_fixture_pgtest.h"

namespace corvaneld::reviews {
namespace {
using namespace corvaneld::runtest;

using corvaneld::testing::ReadTestFile;
using corvaneld::testing::WriteTestFile;

// Starts from the base fixture's prepared and started run, so a test only has to build parameters
// and send decision.record.
class DecisionTest : public ReviewTest {
 protected:
  // Fills in just the four parameters the method insists on; tests set the optional ones on the
  // returned object. It reads run_ at call time, so parameters built after NewRun() name the newer
  // run.
  json::Value Params(const std::string& path, const std::string& outcome = "accepted",
                     const std::string& title = "Ship it") {
    return json::Obj({{"run_id", run_}, {"path", path}, {"outcome", outcome}, {"title", title}});
  }
  // Takes a path relative to the repository root, the same form the path parameter has.
  bool Exists(const std::string& rel) { return base::Exists(repo_.Join(rel)); }
};

TEST_F(DecisionTest, DocumentRowAndEvent) {
  // The fixed time shows up twice below in two notations: 2026-05-01T10:07:09Z in the document and
  // 2026-05-01 10:07:09+00 in the artifact row.
  clock_.Set(At(10, 7, 9));
  json::Value params =
      Params("decisions/d1.md", "accepted_with_follow_up", "  Ship \"it\" <now>  ");
  params["decision_id"] = " dec_one ";
  // Only the ends are trimmed. The two spaces before "it works." lie inside the text and must
  // survive into the rationale section.
  params["rationale"] = "\n  Because\n  it works.  \n";
  params["follow_up"] = " write docs ";
  json::Value got = Ok("decision.record", params);
  ASSERT_TRUE(got.is_object());
  const std::string expected =
      "---\n"
      "schema_version: corvanel.decision.v1\n"
      "decision_id: \"dec_one\"\n"
      "run_id: \"" +
      run_ +
      "\"\n"
      "artifact_kind: decision\n"
      "owner: human\n"
      "outcome: accepted_with_follow_up\n"
      "follow_up_required: true\n"
      "title: \"Ship \\\"it\\\" \\u003cnow\\u003e\"\n"
      "created_at: \"2026-05-01T10:07:09Z\"\n"
      "---\n"
      "\n"
      "# Ship \"it\" <now>\n"
      "\n"
      "Decision ID: `dec_one`\n"
      "Run ID: `" +
      run_ +
      "`\n"
      "Outcome: `accepted_with_follow_up`\n"
      "\n"
      "## Rationale\n"
      "\n"
      "Because\n  it works.\n"
      "\n"
      "## Follow-Up\n"
      "\n"
      "write docs\n";
  EXPECT_EQ(ReadTestFile(repo_.Join("decisions/d1.md")), expected);
  struct stat st {};
  ASSERT_EQ(stat(repo_.Join("decisions/d1.md").c_str(), &st), 0);
  // The mask keeps the permission bits together with setuid, setgid and sticky, so the comparison
  // fails if one of those is set as well. The decisions directory is held to an exact mode in the
  // same way.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(stat(repo_.Join("decisions").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  // The hash is taken over the expected text, which the file has just been compared with, so the
  // answer, the row and the event below are all tied to the bytes on disk.
  const std::string sha = toolkit::sha256Hex(expected);
  const std::string artifact_id = Field(got, "artifact_id");
  // The artifact id is generated, so it is read from the answer and spliced into the expected
  // text; everything else is fixed in advance.
  EXPECT_EQ(
      CanonicalText(got),
      R"({"artifact_id":")" + artifact_id +
          R"(","decision_id":"dec_one","outcome":"accepted_with_follow_up","path":"decisions/d1.md","run_id":")" +
          run_ + R"(","run_state_transition":null,"sha256":")" + sha +
          R"(","status":"recorded","superseded_verdict_count":0})");
  // concat_ws leaves out NULL arguments, which would shift the fields unnoticed. Columns that must
  // be NULL are therefore tested with IS NULL and appear as t.
  EXPECT_EQ(
      Column("artifacts", "artifact_id", artifact_id,
             "concat_ws('|', run_id, job_id IS NULL AND session_id IS NULL, logical_name, "
             "artifact_kind, repo_path, content_sha256, size_bytes, publish_mode, created_at, "
             "author_line IS NULL AND blob_key IS NULL)"),
      run_ + "|t|dec_one|decision|decisions/d1.md|" + sha + "|" + std::to_string(expected.size()) +
          "|create|2026-05-01 10:07:09+00|t");
  EXPECT_EQ(
      LastPayload("decision.recorded"),
      R"({"decision_id":"dec_one","outcome":"accepted_with_follow_up","path":"decisions/d1.md","sha256":")" +
          sha + R"("})");
  // The payload does not carry the artifact id, so the event's own column is checked here, along
  // with the absence of a session and a job.
  EXPECT_EQ(Scalar("SELECT concat_ws('|', artifact_id, actor_session_id IS NULL, job_id IS NULL) "
                   "AS v FROM corvaneld.events WHERE event_type = 'decision.recorded'"),
            artifact_id + "|t|t");
  VerifyChain();
}

TEST_F(DecisionTest, PlainDocumentEndsAfterTheOutcomeLine) {
  json::Value params = Params("d2.md");
  // A rationale of blanks counts as none: the ending checked below goes from the outcome line
  // straight to the follow-up section.
  params["rationale"] = "   ";
  // A follow-up given with a plain "accepted" is still written as a section, but
  // follow_up_required stays false because it depends on the outcome.
  params["follow_up"] = "later";
  json::Value got = Ok("decision.record", params);
  const std::string id = Field(got, "decision_id");
  // A generated id is "dec_" and 32 more characters.
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id.rfind("dec_", 0), 0u);
  const std::string text = ReadTestFile(repo_.Join("d2.md"));
  EXPECT_NE(text.find("follow_up_required: false\n"), std::string::npos);
  EXPECT_NE(text.find("Decision ID: `" + id + "`\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("Outcome: `accepted`\n\n## Follow-Up\n\nlater\n")) << text;
  EXPECT_EQ(Field(Ok("decision.record", Params("d3.md")), "status"), "recorded");
  const std::string plain = ReadTestFile(repo_.Join("d3.md"));
  EXPECT_TRUE(plain.ends_with("Outcome: `accepted`\n")) << plain;
  // With both sections absent the document must end in a single line break, without the blank line
  // that would introduce a section.
  EXPECT_FALSE(plain.ends_with("\n\n"));
}

TEST_F(DecisionTest, RefusalsLeaveNoFile) {
  // One occupied path is a directory and the other a symbolic link. Both must be refused as
  // existing, the link without being followed to its target.
  ASSERT_EQ(mkdir(repo_.Join("taken").c_str(), 0755), 0);
  ASSERT_EQ(symlink("/etc", repo_.Join("link").c_str()), 0);
  // Recorded first so that the cases below can collide with it in two ways: by decision id at a
  // new path, and by path with a newly generated id.
  Ok("decision.record", [&] {
    json::Value p = Params("first.md");
    p["decision_id"] = "dec_first";
    return p;
  }());
  // The parameters are taken by value, so each case alters its own copy.
  auto with = [&](const char* key, json::Value value, json::Value p) {
    p[key] = std::move(value);
    return p;
  };
  // Nearly all cases aim at a.md or a path that is already taken, which lets the checks after the
  // loop cover them together.
  const std::vector<std::pair<json::Value, std::string>> cases = {
      {with("title", "  ", Params("a.md")),
       "schema_invalid: decision.record requires run_id, path, outcome, and title"},
      {Params("a.md", "accepted\nowner: robot"),
       "artifact_error: decision outcome and title must be single-line text"},
      {Params("a.md", "accepted", "Ship\r--- it"),
       "artifact_error: decision outcome and title must be single-line text"},
      {Params("a.md", "accepted\xE2\x80\xA8x"),
       "artifact_error: decision outcome and title must be single-line text"},
      {with("follow_up", " ", Params("a.md", "accepted_with_follow_up")),
       "artifact_error: accepted_with_follow_up decisions require --follow-up"},
      {with("decision_id", "dec one", Params("a.md")),
       "artifact_error: decision id cannot be empty or contain whitespace"},
      {with("decision_id", "dec\xC2\xA0one", Params("a.md")),
       "artifact_error: decision id cannot be empty or contain whitespace"},
      {with("decision_id", "dec_first", Params("a.md")),
       "artifact_error: decision artifact already exists for this run id/path"},
      {Params("first.md"), "artifact_error: decision artifact already exists for this run id/path"},
      {Params("/tmp/a.md"), "artifact_error: artifact path must be repo-relative"},
      {Params("../a.md"), "artifact_error: artifact path must stay inside the repository"},
      {Params(".corvanel/a.md"), "artifact_error: artifact path cannot be under .corvanel"},
      {Params("taken"), "artifact_error: decision artifact path already exists"},
      {Params("link"), "artifact_error: decision artifact path already exists"},
      // A NUL byte would reach no file and no statement intact.
      {Params(std::string("a\0b.md", 6)), "artifact_error: path must not contain a NUL byte"},
      {with("decision_id", std::string("dec\0x", 5), Params("a.md")),
       "artifact_error: decision_id must not contain a NUL byte"},
      {with("run_id", std::string("run\0x", 5), Params("a.md")),
       "artifact_error: run_id must not contain a NUL byte"},
  };
  // Counted after the setup decision, so an equal count at the end means that no refusal appended
  // an event.
  const std::string events = Scalar("SELECT count(*)::text AS n FROM corvaneld.events");
  for (const auto& [params, refusal] : cases) {
    EXPECT_EQ(Refusal("decision.record", params), refusal);
  }
  // Through a link to a directory outside the repository nothing is written.
  EXPECT_EQ(Refusal("decision.record", Params("link/corvanel-decision.md")),
            "artifact_error: decision artifact path must not traverse symlinks");
  EXPECT_FALSE(base::Exists("/etc/corvanel-decision.md"));
  EXPECT_FALSE(Exists("a.md"));
  EXPECT_EQ(Scalar("SELECT count(*)::text AS n FROM corvaneld.events"), events);
  // The one remaining row belongs to first.md.
  EXPECT_EQ(Scalar("SELECT count(*) AS n FROM corvaneld.artifacts"), "1");
}

// The same id in another run of the repository is a new decision.
TEST_F(DecisionTest, SameIdInAnotherRun) {
  json::Value p = Params("one.md");
  p["decision_id"] = "dec_same";
  Ok("decision.record", p);
  // Replaces run_, so the next Params() call names the second run. The paths differ as well,
  // leaving the decision id as the only thing repeated.
  NewRun();
  json::Value q = Params("two.md");
  q["decision_id"] = "dec_same";
  EXPECT_EQ(Field(Ok("decision.record", q), "status"), "recorded");
}

// A failure after the document was written (here the event append, refused by a trigger) rolls
// the request back and removes the file it created, so the retry succeeds.
TEST_F(DecisionTest, FailureBeforeCommitRemovesTheDocument) {
  // The trigger raises for decision.recorded alone; other events pass through unchanged.
  Exec(
      "CREATE FUNCTION corvaneld.test_refuse_decision() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN IF NEW.event_type = 'decision.recorded' THEN RAISE EXCEPTION 'refused by test'; "
      "END IF; RETURN NEW; END $$");
  Exec(
      "CREATE TRIGGER test_refuse_decision BEFORE INSERT ON corvaneld.events FOR EACH ROW "
      "EXECUTE FUNCTION corvaneld.test_refuse_decision()");
  EXPECT_NE(Refusal("decision.record", Params("gone/d.md")).find("refused by test"),
            std::string::npos);
  EXPECT_FALSE(Exists("gone/d.md"));
  // With the trigger gone its function is no longer called, and the same path can be tried again.
  // A leftover file would make this retry fail as already existing.
  Exec("DROP TRIGGER test_refuse_decision ON corvaneld.events");
  EXPECT_EQ(Field(Ok("decision.record", Params("gone/d.md")), "status"), "recorded");
  EXPECT_TRUE(Exists("gone/d.md"));
  VerifyChain();
}

// The accepted dash (E2 80 94) shares its first two bytes with the refused U+2029 (E2 80 A9), so a
// check of the lead bytes alone would fail here. C2 85 is the C1 control U+0085, while é, also a
// two-byte sequence, must pass.
TEST(DecisionText, SingleLine) {
  EXPECT_TRUE(isSingleLineText("accepted with café and \xE2\x80\x94 dash"));
  for (const char* bad : {"a\nb", "a\rb", "a\tb", "a\x7f", "a\xC2\x85", "a\xE2\x80\xA9"}) {
    EXPECT_FALSE(isSingleLineText(bad)) << bad;
  }
}

}  // namespace
}  // namespace corvaneld::reviews
