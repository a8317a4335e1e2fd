/*
 * Builds a health report as JSON, showing failures in fields or as zero counts instead of
 * returning them as errors. HandleDoctor reads the schema version, counts two kinds of rows for
 * the repository named in the envelope and embeds the storage block, which HandleDoctorBlobBlock
 * returns alone. That block grows stage by stage, from the endpoint to the bucket to a write and a
 * read, and the first stage that fails ends it, so the fields present show how far the probe got.
 * Storage error texts go through storageErrorText before they enter the answer.
 */
#include "views/doctor.h"

#include <chrono>
#include <memory>

#include "artifacts/register.h"
#include "artifacts/repo_lookup.h"
#include "base/crypto.h"
#include "base/format.h"
#include "blob/client.h"
#include "db/migrations.h"
#include "toolkit/reads.h"

namespace corvaneld::views {

namespace {

// Goes by the stored state and compares no times, so a lease counts only once its row has been
// marked expired.
constexpr char kExpiredLeases[] =
    "SELECT count(*) AS c FROM corvaneld.leases WHERE repository_id = $1::text "
    "AND state = 'expired'";
// Work waiting for a person: the repository's jobs parked at a human checkpoint.
constexpr char kWaitingHuman[] =
    "SELECT count(*) AS c FROM corvaneld.jobs WHERE repository_id = $1::text "
    "AND state = 'waiting_human'";

// The count of the statement's column c; 0 without a repository or on any failure.
int64_t countOrZero(Context& ctx, db::Runner& runner, const char* sql,
                    std::string_view repository_id) {
  if (repository_id.empty()) return 0;
  auto rows = toolkit::collectRows(ctx, runner, sql, {repository_id});
  // count(*) without GROUP BY yields one row even when nothing matches, so the emptiness check
  // only guards front().
  if (!rows.ok() || rows->empty()) return 0;
  return toolkit::intFrom(rows->front(), "c");
}

std::string blotted(std::string text, const std::string& secret) {
  // An empty string is found at every position, so without this return the loop would never end.
  if (secret.empty()) return text;
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
    text.replace(at, secret.size(), "[redacted]");
  }
  return text;
}

// An absent, null or non-string repository_id all become "", which callers treat as no repository.
std::string repositoryParam(const rpc::Envelope& envelope) {
  const json::Value* v = envelope.params.find("repository_id");
  return v != nullptr && v->is_string() ? v->as_string() : "";
}

}  // namespace

std::string storageErrorText(const Error& error) {
  std::string text = error.text();
  // Either line-break character ends the text: "denied\r\nmore" becomes "denied".
  const size_t end = text.find_first_of("\r\n");
  if (end != std::string::npos) text.resize(end);
  if (const auto& client = artifacts::packageBlobClient()) {
    // The secret key goes first: if the access key happened to be part of it, blotting that one
    // first would break up the secret and leave the rest readable.
    text = blotted(std::move(text), client->config().SecretKey);
    text = blotted(std::move(text), client->config().AccessKey);
  }
  return text;
}

// Fresh random bytes give each probe its own digest, so an object left by an earlier probe cannot
// pass for the one just written.
Result<std::string> newProbePayload() {
  const std::string random = TRY(base::RandomBytes(32));
  return "corvanel-doctor-probe " + base::HexEncode(random) + "\n";
}

json::Value blobDoctorBlock(Context& ctx, db::Runner& runner, std::string_view repository_id) {
  // Holding a shared_ptr keeps this client alive for the whole probe, even if another is installed
  // meanwhile.
  const std::shared_ptr<blob::Client> client = artifacts::packageBlobClient();
  json::Value block = json::Obj({{"configured", client != nullptr}});
  if (client == nullptr) return block;
  json::Value errors = json::Value::EmptyArray();
  // Moves errors into the block, so it may run only once per probe; every use is therefore a
  // return.
  auto fail = [&](std::string text) {
    errors.push_back(std::move(text));
    block["errors"] = std::move(errors);
    return block;
  };
  // Set before the first check so that an answer without failures still carries an empty errors
  // array.
  block["errors"] = errors;

  if (Status reached = client->Reachable(ctx); !reached.ok()) {
    block["reachable"] = false;
    return fail("reachable: " + storageErrorText(reached.error()));
  }
  block["reachable"] = true;
  if (repository_id.empty()) return block;

  auto bucket = artifacts::lookupRepoBlobBucketRead(ctx, runner, repository_id);
  if (!bucket.ok()) return fail("lookup_repo_blob_bucket: " + storageErrorText(bucket.error()));
  // No bucket recorded is a state and not a failure: bucket is null and errors stays empty.
  if (bucket->empty()) {
    block["bucket"] = json::Value();
    block["bucket_status"] = "not_provisioned";
    return block;
  }
  block["bucket"] = *bucket;

  auto exists = client->BucketExists(ctx, *bucket);
  if (!exists.ok()) {
    block["bucket_status"] = "head_failed";
    return fail("bucket_exists: " + storageErrorText(exists.error()));
  }
  if (!*exists) {
    block["bucket_status"] = "missing";
    return fail(Sprintf("bucket %q does not exist on the configured endpoint", *bucket));
  }
  block["bucket_exists"] = true;

  auto payload = newProbePayload();
  if (!payload.ok()) return fail("probe_payload: " + payload.error().text());

  // The time covers the write and the read together but none of the checks before them. A steady
  // clock keeps it from going negative when the wall clock is set back, and the cast drops
  // fractions: 12.9 ms is reported as 12.
  const auto started = std::chrono::steady_clock::now();
  auto digest =
      client->PutBytes(ctx, *bucket, kDoctorProbeKey, "text/plain; charset=utf-8", *payload);
  if (!digest.ok()) {
    block["bucket_status"] = "put_failed";
    return fail("round_trip_put: " + storageErrorText(digest.error()));
  }
  // Reading by the digest the write returned makes different content a failure, even when the
  // store answers with success.
  auto read = client->GetBytes(ctx, *bucket, kDoctorProbeKey, *digest);
  if (!read.ok()) {
    block["bucket_status"] = "get_failed";
    return fail("round_trip_get: " + storageErrorText(read.error()));
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  block["bucket_status"] = "ok";
  block["round_trip_ms"] = static_cast<int64_t>(elapsed.count());
  block["round_trip_sha256"] = *digest;
  return block;
}

Result<json::Value> HandleDoctor(Context& ctx, db::Runner& runner, const rpc::Envelope& envelope) {
  const std::string repository_id = repositoryParam(envelope);
  json::Value problems = json::Value::EmptyArray();
  int64_t schema_version = 0;
  if (auto version = db::ReadSchemaVersion(ctx, runner); version.ok()) {
    schema_version = *version;
  } else {
    problems.push_back("schema_meta.read_failed: " + version.error().text());
  }
  // Only a failed schema read makes this false; storage trouble shows in blob alone. It is taken
  // before problems is moved into the answer.
  const bool ok = problems.as_array().empty();
  return json::Obj({{"ok", ok},
                    {"schema_version", schema_version},
                    {"stale_leases", countOrZero(ctx, runner, kExpiredLeases, repository_id)},
                    {"waiting_human", countOrZero(ctx, runner, kWaitingHuman, repository_id)},
                    {"problems", std::move(problems)},
                    {"blob", blobDoctorBlock(ctx, runner, repository_id)}});
}

Result<json::Value> HandleDoctorBlobBlock(Context& ctx, db::Runner& runner,
                                          const rpc::Envelope& envelope) {
  return blobDoctorBlock(ctx, runner, repositoryParam(envelope));
}

}  // namespace corvaneld::views
