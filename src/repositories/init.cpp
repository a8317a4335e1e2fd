/*
 * Registers a repository with the daemon, or answers with the registration it already has.
 * RepoInit resolves the request to a canonical root and looks its identity up, which splits the
 * work in two: a known repository is authorized again and given a bucket if it has none, a new one
 * gets an id and a row. Both ways make the state directory, claim buckets through provisionBucket
 * and build their reply with repoInitResult. Conflicts with stored registrations and denied
 * authorization end the request before that directory is made.
 */
#include "repositories/init.h"

#include <optional>
#include <string>

#include "base/clock.h"
#include "base/files.h"
#include "base/format.h"
#include "base/paths.h"
#include "blob/client.h"
#include "blob/names.h"
#include "db/connection.h"
#include "repositories/paths.h"
#include "repositories/store.h"
#include "rpc/codes.h"
#include "rpc/server.h"

namespace corvaneld::repositories {
namespace {

// JSON true, or text that lower-cased is "1", "on", "yes" or "true".
bool boolParam(const json::Value& params, std::string_view key) {
  const json::Value* v = params.find(key);
  // A missing key, null, a number or any other type counts as false, and text is not trimmed, so "
  // true" is false as well.
  if (v == nullptr) return false;
  if (v->is_bool()) return v->as_bool();
  if (!v->is_string()) return false;
  std::string s = v->as_string();
  for (char& c : s) {
    // Shifts ASCII capitals alone, whatever the locale: 'Y' is 89, and 89 - 65 + 97 = 121 is 'y',
    // so "YES" matches "yes".
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s == "1" || s == "on" || s == "yes" || s == "true";
}

struct Bucket {
  std::string name;
  // The daemon's clock once the claim went through, not a time reported by the store.
  base::TimePoint created_at;
};

// Claims a bucket for the repository id and maps what the store answered to the request's
// errors.
Result<Bucket> provisionBucket(Context& ctx, blob::Client& client, std::string_view repository_id,
                               const json::Value& params) {
  // A name in the request wins; otherwise the name is derived from the repository id.
  std::string bucket = textParam(params, "blob_bucket");
  if (bucket.empty()) bucket = blob::DefaultBucketName("", repository_id);
  auto r = client.Provision(
      ctx, bucket,
      blob::ProvisionOptions{boolParam(params, "apply_blob_creation"), std::string(repository_id)});
  if (!r.ok()) {
    // Told apart from other failures because the caller can act on it: the same request with
    // apply_blob_creation set may create the bucket.
    if (r.error().IsValue(blob::ErrApplyRequired())) {
      return rpc::NewError(
          rpc::codes::kBlobApplyRequired,
          Sprintf("bucket %q does not exist; re-run adopt with --apply-blob-creation to create it",
                  bucket),
          json::Obj({{"bucket", bucket}}));
    }
    return rpc::NewError(rpc::codes::kBlobProvisionFailed, r.error().text(),
                         json::Obj({{"bucket", bucket}}));
  }
  // A call without an error can still be a refusal, with its reason in Refused. Without this check
  // a bucket that was not granted would be recorded for the repository.
  if (!r->Refused.empty()) {
    return rpc::NewError(
        rpc::codes::kRepoBlobConflict, r->Refused,
        json::Obj({{"bucket", bucket}, {"repository_id", std::string(repository_id)}}));
  }
  return Bucket{bucket, base::DefaultClock().Now()};
}

// Built from the struct and not read back from the database, so callers must first bring `reg` in
// line with what they wrote.
json::Value repoInitResult(const repoRegistration& reg, bool already_registered) {
  json::Value out = json::Obj({{"repository_id", reg.RepositoryID},
                               {"repo_root", reg.RepoRoot},
                               {"repo_identity", reg.RepoIdentity},
                               {"state_db_path", reg.StateDBPath},
                               {"schema_version", static_cast<long long>(reg.SchemaVersion)},
                               {"state", reg.State},
                               {"already_registered", already_registered},
                               {"substrate", "postgres"},
                               {"sqlite_dependency", false},
                               {"python_dependency", false},
                               {"source_import_mode", "none"}});
  // The bucket keys are left out, not sent as null, where there is no bucket.
  if (!reg.BlobBucket.empty()) out["blob_bucket"] = reg.BlobBucket;
  if (reg.BlobCreatedAt) out["blob_created_at"] = base::RFC3339Seconds(*reg.BlobCreatedAt);
  return out;
}

// The caller was authorized for the request's repository id; another registration is answered
// (or given a bucket) only when the same token also holds admin for it.
Status authorizeFor(const InitOptions& options, const rpc::Envelope& envelope,
                    const std::string& repository_id) {
  if (rpc::Server::repositoryID(envelope.params) == repository_id) return OkStatus();
  // Denial is the default: this code stands when there is no authorizer or when it gives no
  // reason, and only an explicit allowed decision gets past it.
  rpc::Code reason = rpc::codes::kCapabilityMissing;
  if (options.authorizer != nullptr) {
    rpc::AuthContext auth = options.authorizer->Authorize(std::string("admin"), repository_id,
                                                          envelope.capability_token);
    if (auth.decision == rpc::kDecisionAllowed) return OkStatus();
    if (!auth.denial_reason.empty()) reason = rpc::DenialCode(auth.denial_reason);
  }
  return rpc::NewError(reason, "daemon RPC authorization failed");
}

// The root of the request: canonicalRepo of `path` (else `repo_root`), or of the live
// registration named by `repository_id`.
Result<std::string> resolveRepoForInit(Context& ctx, db::Runner& runner,
                                       const json::Value& params) {
  // The first one given wins: path, then repo_root, then repository_id. When a path comes with an
  // id, the id has no part in finding the root, but RepoInit still uses it as the id of a new
  // registration.
  std::string path = textParam(params, "path");
  if (path.empty()) path = textParam(params, "repo_root");
  if (!path.empty()) return canonicalRepo(path);
  const std::string id = textParam(params, "repository_id");
  if (id.empty())
    return rpc::NewError(rpc::codes::kSchemaInvalid, "repo.init requires path or repository_id");
  auto reg = TRY(findInitRegistration(ctx, runner, LookupColumn::kRepositoryID, id));
  if (!reg)
    return rpc::NewError(rpc::codes::kRepoNotRegistered,
                         "repo.init repository_id is not registered");
  // The stored root goes through canonicalRepo as a path from the request does, so identity and
  // conflict lookups get the same form either way.
  return canonicalRepo(reg->RepoRoot);
}

}  // namespace

// May be repeated: a second call for the same identity answers with already_registered true and
// adds no row. Without a blob client the bucket steps are skipped, and a later call that has one
// fills the bucket in.
Result<json::Value> RepoInit(Context& ctx, const InitOptions& options,
                             const rpc::Envelope& envelope) {
  if (options.runner == nullptr) return Error::Text("repo.init: no database runner");
  db::Runner& runner = *options.runner;
  const json::Value& params = envelope.params;

  const std::string root = TRY(resolveRepoForInit(ctx, runner, params));

  const std::string sqlite_path = repoLocalSQLitePath(root);
  // Anything found at that path is enough to refuse; it is not opened.
  if (base::Stat(sqlite_path).ok()) {
    return rpc::NewError(
        rpc::codes::kSqliteRetired,
        "repo.init refuses repo-local SQLite state; register PostgreSQL-backed daemon "
        "state instead",
        json::Obj(
            {{"path", sqlite_path}, {"sqlite_dependency", false}, {"python_dependency", false}}));
  }

  // Every refusal is decided before anything is written: the state directory, the ignore line
  // and a bucket are only made for a request that is going to be answered.
  const std::string identity = TRY(repoIdentity(root));
  // Identity decides, not location: a repository known under another root is still the existing
  // one, and the reply carries the root stored with it.
  auto existing = TRY(findInitRegistration(ctx, runner, LookupColumn::kRepoIdentity, identity));
  repoRegistration reg;
  if (existing) {
    TRY(authorizeFor(options, envelope, existing->RepositoryID));
  } else {
    // The identity is new here, so a live registration on this root belongs to another repository,
    // and going on would give one path two owners.
    if (TRY(findInitRegistration(ctx, runner, LookupColumn::kRepoRoot, root))) {
      return rpc::NewError(rpc::codes::kPathConflict,
                           "active repository path is occupied by a different repo identity");
    }
    const json::Value* given = params.find("repository_id");
    // An id that is empty or not a string counts as not given, and one is generated. Either kind
    // goes through the check below.
    if (given != nullptr && given->is_string() && !given->as_string().empty()) {
      reg.RepositoryID = given->as_string();
    } else {
      reg.RepositoryID = "repo_" + TRY(randomHex(16));
    }
    // An id stays taken after its registration is removed, and never moves to another path.
    if (TRY(findByID(ctx, runner, reg.RepositoryID, true))) {
      return rpc::NewError(
          rpc::codes::kPathConflict,
          Sprintf("repository id %q is already taken by another registration", reg.RepositoryID));
    }
  }

  // The first step that writes. It runs for a known repository too, though its path is stored only
  // with a new registration.
  const std::string state_dir = TRY(initOperationalScratch(root));

  if (existing) {
    // A recorded bucket is kept: blob_bucket in the request has no effect once the registration
    // has one.
    if (options.blob_client != nullptr && existing->BlobBucket.empty()) {
      // Claimed before it is recorded, so the row names only a bucket that was granted. If the
      // UPDATE fails, the row still has none and the next call tries again.
      Bucket b = TRY(provisionBucket(ctx, *options.blob_client, existing->RepositoryID, params));
      // provisionAndRecord
      TRY(runner.Exec(ctx,
                      "UPDATE corvaneld.repositories SET blob_bucket = $2::text, blob_created_at = "
                      "$3::timestamptz WHERE repository_id = $1::text",
                      {existing->RepositoryID, b.name, base::RFC3339Nano(b.created_at)}));
      // Copied only after the UPDATE succeeded, for the reply below.
      existing->BlobBucket = b.name;
      existing->BlobCreatedAt = b.created_at;
    }
    return repoInitResult(*existing, true);
  }

  std::string display = textParam(params, "display_name");
  if (display.empty()) display = base::Base(root);
  reg.RepoRoot = root;
  reg.RepoIdentity = identity;
  reg.StateDBPath = state_dir;
  reg.SchemaVersion = latestRepoLocalSchemaVersion;
  // The INSERT writes 'active' as a literal of its own; the two must stay the same, as the reply
  // takes its state from here.
  reg.State = "active";

  // Stays empty without a blob client; the row then gets neither a bucket name nor a time.
  std::optional<std::string> created_at;
  if (options.blob_client != nullptr) {
    // As for a known repository, the claim comes first: when it fails, no row is inserted.
    Bucket b = TRY(provisionBucket(ctx, *options.blob_client, reg.RepositoryID, params));
    reg.BlobBucket = b.name;
    reg.BlobCreatedAt = b.created_at;
    created_at = base::RFC3339Nano(b.created_at);
  }

  TRY(runner.Exec(
      ctx,
      "INSERT INTO corvaneld.repositories (repository_id, repo_identity, repo_root, state_db_path, "
      "display_name, registered_at, last_seen_at, removed_at, last_schema_version, state, "
      "settings_json, blob_bucket, blob_created_at) VALUES ($1::text, $2::text, $3::text, "
      "$4::text, $5::text, now(), now(), NULL, $6::integer, 'active', '{}'::jsonb, $7::text, "
      "$8::timestamptz)",
      {reg.RepositoryID, reg.RepoIdentity, reg.RepoRoot, reg.StateDBPath, display,
       reg.SchemaVersion, db::Arg::NullIfEmpty(reg.BlobBucket), db::Arg(created_at)}));
  return repoInitResult(reg, false);
}

}  // namespace corvaneld::repositories
