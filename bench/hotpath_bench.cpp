// The pure work every request pays for, without the database: reading the envelope line, writing
// the response line, and the canonical text and SHA-256 of the request's params and of its audit
// row. Each case that has one stands beside the same work done by a widely used JSON library
// (built with CORVANELD_BENCH_REFERENCE when it is installed), on the same bytes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "base/crypto.h"
#include "base/json.h"
#include "db/audit.h"
#include "rpc/envelope.h"
#include "rpc/methods.h"

#ifdef CORVANELD_BENCH_REFERENCE
#include <nlohmann/json.hpp>
#endif

namespace {

using namespace corvaneld;

// A write-side request as agents send them: ids, a summary with non-ASCII text and an escape, a
// list of artifacts, a number as the client wrote it.
const std::string kRequestLine =
    R"({"schema_version":1,"request_id":"agent-7f3c2a91-0042","method":"work.complete",)"
    R"("capability_token":"dtok_Qm9vdHN0cmFwQWRt.aW5Ub2tlblNlY3JldFBhcnRPZlRoZUJlbmNoMTIzNDU2Nzg5",)"
    R"("deadline_ms":30000,"params":{"repository_id":"repo_5d1e9b0c44a2f7e18c3b6a0d9e2f4a71",)"
    R"("run_id":"run_01HZX3K9Q8V7T6R5P4N3M2L1K0","job_id":"implement-parser",)"
    R"("session_id":"sess_9a8b7c6d5e4f3a2b","lease_id":"lease_0f1e2d3c4b5a6978",)"
    R"("summary":"Parser done; résumé of changes:\n- tokenizer\n- \"quoted\" names",)"
    R"("artifacts":[{"path":"docs/decisions/parser.md","kind":"decision","sha256":)"
    R"("9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"},)"
    R"({"path":"src/parser.cpp","kind":"code","bytes":18234}],"attempt":1,"score":0.85}})";

// A small read request: the method measured by the load generator.
const std::string kSmallRequestLine =
    R"({"schema_version":1,"request_id":"rl123x1700000000x12345-3-417","method":"repo.list",)"
    R"("params":{},"capability_token":)"
    R"("dtok_Qm9vdHN0cmFwQWRt.aW5Ub2tlblNlY3JldFBhcnRPZlRoZUJlbmNoMTIzNDU2Nzg5"})";

// What repo.list answers for ten registrations, as the row reader builds it.
rpc::Response RepoListResponse() {
  json::Array rows;
  for (int i = 0; i < 10; ++i) {
    std::string n = std::to_string(i);
    rows.push_back(json::Obj({
        {"repository_id", "repo_5d1e9b0c44a2f7e18c3b6a0d9e2f4a7" + n},
        {"repo_identity",
         "inode:2049:" + std::to_string(131000 + i) + ":root:/srv/git/project-" + n},
        {"repo_root", "/srv/git/project-" + n},
        {"display_name", "project-" + n},
        {"registered_at", "2026-01-02T03:04:05.123456Z"},
        {"removed_at", nullptr},
        {"last_seen_at", "2026-01-02T03:04:05.123456Z"},
        {"last_schema_version", 16},
        {"state", "active"},
        {"state_db_path", "/srv/git/project-" + n + "/.corvanel"},
    }));
  }
  return rpc::OKResponse("rl123x1700000000x12345-3-417",
                         json::Obj({{"repositories", json::Value(std::move(rows))}}), "184467");
}

rpc::Response DescribeResponse() {
  return rpc::OKResponse("rl123x1700000000x12345-3-418", rpc::DescribeMethods(), "184468");
}

// An audit row as the recorder builds it before hashing.
json::Value AuditRow() {
  return json::Obj(
      {{"ts", "2026-01-02T03:04:05Z"},
       {"schema_version", 1},
       {"hash_format_version", 2},
       {"daemon_version", "1.57.0"},
       {"client_id", "client_3f2a1b0c9d8e7f6a"},
       {"repository_id", "repo_5d1e9b0c44a2f7e18c3b6a0d9e2f4a71"},
       {"method", "work.complete"},
       {"decision", "allowed"},
       {"denial_reason", nullptr},
       {"transport", "rpc"},
       {"request_id", "agent-7f3c2a91-0042"},
       {"exit_code", nullptr},
       {"params_sha256", "2c26b46b68ffc68ff99b453c1d30413413422d706483bfa0f98a5e886266e7ae"},
       {"previous_hash", "fcde2b2edba56bf408601fb721fe9b5c338d10ee429ea04fae5511b68fbf8fb9"},
       {"segment_id", 1}});
}

void Fail(benchmark::State& state, const char* what) { state.SkipWithError(what); }

// ---- reading the envelope line ----

void BM_EnvelopeRead(benchmark::State& state, const std::string* line) {
  for (auto _ : state) {
    Result<rpc::Envelope> env = rpc::DecodeEnvelope(*line);
    if (!env.ok()) return Fail(state, "decode failed");
    benchmark::DoNotOptimize(env);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line->size()));
}
BENCHMARK_CAPTURE(BM_EnvelopeRead, work_complete, &kRequestLine);
BENCHMARK_CAPTURE(BM_EnvelopeRead, repo_list, &kSmallRequestLine);

// ---- writing the response line ----

void BM_ResponseWrite(benchmark::State& state, rpc::Response (*make)()) {
  const rpc::Response response = make();
  size_t bytes = 0;
  for (auto _ : state) {
    Result<std::string> text = rpc::EncodeResponse(response);
    if (!text.ok()) return Fail(state, "encode failed");
    text->push_back('\n');
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK_CAPTURE(BM_ResponseWrite, repo_list, &RepoListResponse);
BENCHMARK_CAPTURE(BM_ResponseWrite, describe, &DescribeResponse);

// The describe handler's own work (the sorted method list and its etag), paid per request.
void BM_DescribeResult(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(rpc::DescribeMethods());
}
BENCHMARK(BM_DescribeResult);

// ---- canonical text and SHA-256 ----

void BM_ParamsHash(benchmark::State& state) {
  const rpc::Envelope env = rpc::DecodeEnvelope(kRequestLine).value();
  for (auto _ : state) {
    Result<std::string> h = json::CanonicalHash(env.params);
    if (!h.ok()) return Fail(state, "hash failed");
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_ParamsHash);

void BM_AuditRowHash(benchmark::State& state) {
  const json::Value row = AuditRow();
  for (auto _ : state) {
    Result<std::string> h = db::V2RowHash(row);
    if (!h.ok()) return Fail(state, "hash failed");
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_AuditRowHash);

#ifdef CORVANELD_BENCH_REFERENCE
// ---- the reference library on the same bytes ----

void BM_Reference_EnvelopeParse(benchmark::State& state, const std::string* line) {
  for (auto _ : state) {
    nlohmann::json j = nlohmann::json::parse(*line, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) return Fail(state, "parse failed");
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line->size()));
}
BENCHMARK_CAPTURE(BM_Reference_EnvelopeParse, work_complete, &kRequestLine);
BENCHMARK_CAPTURE(BM_Reference_EnvelopeParse, repo_list, &kSmallRequestLine);

// The reference dumps a document read from our own output, keeping its member order, so both
// write the very same bytes (checked before timing).
void BM_Reference_ResponseDump(benchmark::State& state, rpc::Response (*make)()) {
  const std::string ours = rpc::EncodeResponse(make()).value();
  const nlohmann::ordered_json doc = nlohmann::ordered_json::parse(ours);
  if (doc.dump() != ours) return Fail(state, "reference output differs from ours");
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = doc.dump();
    text.push_back('\n');
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK_CAPTURE(BM_Reference_ResponseDump, repo_list, &RepoListResponse);
BENCHMARK_CAPTURE(BM_Reference_ResponseDump, describe, &DescribeResponse);

// Sorted keys (the library's default object is an ordered map), compact dump, SHA-256.
void BM_Reference_AuditRowHash(benchmark::State& state) {
  const std::string text = json::Write(AuditRow()).value();
  const nlohmann::json row = nlohmann::json::parse(text);
  if (row.dump() != text) return Fail(state, "reference output differs from ours");
  for (auto _ : state) {
    nlohmann::json hashed = row;  // the recorder hashes a copy of the fifteen keys too
    benchmark::DoNotOptimize(base::Sha256Hex(hashed.dump()));
  }
}
BENCHMARK(BM_Reference_AuditRowHash);

void BM_Reference_ParamsHash(benchmark::State& state) {
  const rpc::Envelope env = rpc::DecodeEnvelope(kRequestLine).value();
  const nlohmann::json params = nlohmann::json::parse(json::Write(env.params).value());
  for (auto _ : state) benchmark::DoNotOptimize(base::Sha256Hex(params.dump()));
}
BENCHMARK(BM_Reference_ParamsHash);
#endif

}  // namespace

BENCHMARK_MAIN();
