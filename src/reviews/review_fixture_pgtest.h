#pragma once
// The fixture of the review tests: runs of a workflow whose review job gates a build on an
// accepting verdict, beside a second review job that requires an attested lane and a draft job;
// claims written directly as rows (HeldLeaseTest), the daemon's clock standing still so every
// step of a test falls into the same second. Include from *_pgtest.cpp files only.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "reviews/register.h"
#include "work/held_lease_fixture_pgtest.h"

namespace corvaneld::runtest {

inline const bool kReviewsTable = addFixtureTable(reviews::Bindings());

// review -> build (gated on accept/accept_with_findings); strict and draft are roots.
inline constexpr char kReviewWorkflow[] = R"({
  "schema_version": "corvanel.workflow.v1", "workflow_id": "wf_review", "workflow_version": 1,
  "name": "Review", "branch": {"mode": "auto", "suggested_name": "feature/r"}, "coordinator": {},
  "lanes": {"main": {}}, "roles": {"writer": {}, "reviewer": {}}, "context_docs": [],
  "parallelism": {},
  "jobs": [
    {"id": "review", "type": "review", "role_id": "reviewer", "lane_id": "main",
     "review_posture": "security", "write_scope": {"allowed_paths": ["docs"]}},
    {"id": "build", "role_id": "writer"},
    {"id": "strict", "type": "review", "role_id": "reviewer", "require_attested_lane": true},
    {"id": "draft", "type": "draft", "role_id": "writer",
     "write_scope": {"allowed_paths": ["docs"]}}],
  "edges": [{"from": "review", "to": "build", "on": "completed"}],
  "cycles": []}
)";

using Strings = std::vector<std::string>;

class ReviewTest : public HeldLeaseTest {
 protected:
  void SetUp() override {
    HeldLeaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    WriteWorkflow("review.json", kReviewWorkflow);
    NewRun();
  }

  // Prepares and starts another run of the review workflow; the helpers then work on it.
  void NewRun() {
    run_ = Prepare("review.json");
    ASSERT_FALSE(run_.empty());
    Ok("run.start", json::Obj({{"run_id", run_}}));
  }

  // Claimed and acknowledged.
  void Running(const std::string& workflow_job_id, const std::string& session_id,
               const std::string& lease_id) {
    Claim(workflow_job_id, session_id, lease_id);
    Exec("UPDATE corvaneld.queue_messages SET state = 'acked' WHERE message_id = $1::text",
         {MessageOf(workflow_job_id)});
    SetJobState(Job(workflow_job_id), "running");
  }

  json::Value VerdictParams(const std::string& session_id, const std::string& workflow_job_id,
                            const std::string& lease_id, const std::string& verdict) {
    return json::Obj({{"session_id", session_id},
                      {"job_id", Job(workflow_job_id)},
                      {"lease_id", lease_id},
                      {"verdict", verdict}});
  }

  // An artifact row of the job (no file behind it).
  std::string SeedArtifact(const std::string& artifact_id, const std::string& job_id,
                           const std::string& logical_name = "notes") {
    Exec(
        "INSERT INTO corvaneld.artifacts (repository_id, artifact_id, run_id, job_id, "
        "logical_name, artifact_kind, repo_path, content_sha256, size_bytes, publish_mode, "
        "created_at) VALUES ($1::text, $2::text, (SELECT run_id FROM corvaneld.jobs WHERE "
        "job_id = $3::text), $3::text, $4::text, 'finding', 'docs/' || $2::text || '.md', "
        "md5($2::text), 1, 'create', now())",
        {kRepo, artifact_id, job_id, logical_name});
    return artifact_id;
  }

  std::string VerdictColumn(const std::string& verdict_id, const std::string& column) {
    return Column("verdicts", "verdict_id", verdict_id, column);
  }
  std::string MessageColumn(const std::string& message_id, const std::string& column) {
    return Column("queue_messages", "message_id", message_id, column);
  }
  std::string LeaseColumn(const std::string& lease_id, const std::string& column) {
    return Column("leases", "lease_id", lease_id, column);
  }
  static std::string Field(const json::Value& v, const char* key) {
    const json::Value* f = v.find(key);
    return f == nullptr ? "<absent>" : f->is_string() ? f->as_string() : CanonicalText(*f);
  }

  Strings RunEventsSince(size_t before) {
    Strings all = Events(run_);
    return Strings(all.begin() + static_cast<long>(std::min(before, all.size())), all.end());
  }
};

}  // namespace corvaneld::runtest
