#include "artifacts/publish.h"

#include <memory>
#include <string>

#include "artifacts/files.h"
#include "artifacts/frontmatter.h"
#include "artifacts/paths.h"
#include "artifacts/register.h"
#include "artifacts/storage.h"
#include "base/format.h"
#include "blob/client.h"
#include "blob/names.h"
#include "rpc/codes.h"
#include "runs/artifact_kinds.h"
#include "runs/transitions.h"
#include "toolkit/events.h"
#include "toolkit/toolkit.h"
#include "work/author.h"
#include "work/bylines.h"

namespace corvaneld::artifacts {

using runs::activeLeaseFor;
using work::validateMarkdownAuthorLine;

using toolkit::appendEvent;
using toolkit::asMap;
using toolkit::newID;
using toolkit::nowString;
using toolkit::OptText;
using toolkit::queryRows;
using toolkit::requireRepositoryID;
using toolkit::rowByID;
using toolkit::sha256Hex;
using toolkit::stringParam;
using toolkit::textForm;
using toolkit::withTx;

namespace {

// ---------------------------------------------------------------------------------------------
// Statements.

constexpr char kSelectSameName[] =
    "SELECT artifact_id, content_sha256, repo_path FROM corvaneld.artifacts "
    "WHERE repository_id = $1::text AND run_id = $2::text AND job_id = $3::text AND "
    "logical_name = $4::text LIMIT 1";

constexpr char kInsertArtifact[] =
    "INSERT INTO corvaneld.artifacts (repository_id, artifact_id, run_id, job_id, session_id, "
    "logical_name, artifact_kind, repo_path, content_sha256, size_bytes, publish_mode, "
    "created_at, author_line, blob_key, blob_sha256, blob_content_type) VALUES ($1::text, "
    "$2::text, $3::text, $4::text, $5::text, $6::text, $7::text, $8::text, $9::text, "
    "$10::bigint, 'create', $11::timestamptz, $12::text, $13::text, $14::text, $15::text)";

Error artifactError(std::string message) {
  return rpc::NewError(rpc::codes::kArtifactError, std::move(message));
}

// The copy of a body in object storage; empty when nothing was uploaded.
struct StoredCopy {
  std::string key;
  std::string sha256;
  std::string content_type;
};

// Uploads the content when the daemon has object storage, the kind is routed there and the
// repository has a bucket.
Result<StoredCopy> uploadBody(Context& ctx, db::TxRunner& tx, std::string_view repository_id,
                              std::string_view run_id, std::string_view job_id,
                              std::string_view kind, std::string_view logical_name,
                              std::string_view path, std::string_view content,
                              std::string_view digest) {
  const std::shared_ptr<blob::Client>& client = packageBlobClient();
  if (client == nullptr || !runs::isBlobRoutedKind(kind)) return StoredCopy();
  const std::string bucket = TRY(artifacts::lookupRepoBlobBucket(ctx, tx, repository_id));
  if (bucket.empty()) return StoredCopy();
  StoredCopy copy;
  copy.key = blob::ArtifactKey(run_id, job_id, logical_name);
  if (Status segments = blob::ValidateKeySegments(copy.key); !segments.ok()) {
    return artifactError(segments.error().text());
  }
  copy.content_type = runs::artifactContentType(path);
  TRY(putVerified(ctx, *client, bucket, copy.key, copy.content_type, content, digest));
  copy.sha256 = std::string(digest);
  return copy;
}

}  // namespace

Status putVerified(Context& ctx, blob::Client& client, std::string_view bucket,
                   std::string_view key, std::string_view content_type, std::string_view body,
                   std::string_view digest) {
  auto stored = client.PutBytes(ctx, bucket, key, content_type, body);
  if (!stored.ok()) {
    return rpc::NewError(rpc::codes::kBlobPublishFailed, stored.error().text(),
                         json::Obj({{"bucket", bucket}, {"key", key}}));
  }
  if (*stored != digest) {
    return rpc::NewError(
        rpc::codes::kBlobPublishFailed, "sha256 mismatch after upload",
        json::Obj({{"bucket", bucket}, {"key", key}, {"expected", digest}, {"got", *stored}}));
  }
  return OkStatus();
}

Result<json::Value> publishArtifact(Context& ctx, db::TxRunner& tx, std::string_view repository_id,
                                    std::string_view session_id, std::string_view job_id,
                                    std::string_view lease_id, std::string_view kind,
                                    std::string_view logical_name, std::string_view path) {
  return publishArtifactWith(ctx, tx, repository_id, session_id, job_id, lease_id, kind,
                             logical_name, path, PublishOptions());
}

Result<json::Value> publishArtifactWith(Context& ctx, db::TxRunner& tx,
                                        std::string_view repository_id, std::string_view session_id,
                                        std::string_view job_id, std::string_view lease_id,
                                        std::string_view kind, std::string_view logical_name,
                                        std::string_view path, const PublishOptions& options) {
  const db::Row job = TRY(rowByID(ctx, tx, repository_id, "jobs", "job_id", job_id, true));
  if (options.check_lease) {
    TRY(activeLeaseFor(ctx, tx, repository_id, lease_id, session_id, job_id));
  }
  if (kind == "transcript") return artifactError("transcript artifacts are not allowed by default");
  if (!runs::isAllowedArtifactKind(kind)) {
    return artifactError(Sprintf("artifact kind %q is not in the allowed kinds list", kind));
  }
  const std::string run_id = textForm(job, "run_id");
  const db::Row run = TRY(rowByID(ctx, tx, repository_id, "runs", "run_id", run_id, false));
  const std::string root = textForm(run, "repo_root");
  auto scope = job.find("write_scope_json");
  // A NUL byte never reaches a system call: pathAllowed refuses it first.
  if (!artifacts::pathAllowed(root, path,
                              scope == job.end() ? json::Value() : asMap(scope->second))) {
    return artifactError("artifact path is outside the job write scope");
  }
  auto resolved = artifacts::repoRelativePath(root, path, false);
  if (!resolved.ok()) return artifactError(resolved.error().text());
  auto read = artifacts::readArtifactFile(root, *resolved);
  if (!read.ok() && options.unreadable_is_missing) {
    return artifactError("artifact file does not exist");
  }
  const artifacts::ArtifactFile file = TRY(std::move(read));
  const std::string content =
      TRY(artifacts::ensureRequiredFrontMatter(kind, file.path, file.content, file));
  TRY(validateMarkdownAuthorLine(ctx, tx, repository_id, job, session_id, file.path, content));
  TRY(artifacts::validateArtifactFrontMatter(kind, file.path, content));
  const std::string digest = sha256Hex(content);

  const db::Rows same_name =
      TRY(queryRows(ctx, tx, kSelectSameName, {repository_id, run_id, job_id, logical_name}));
  if (!same_name.empty()) {
    const db::Row& existing = same_name.front();
    if (textForm(existing, "content_sha256") == digest && textForm(existing, "repo_path") == path) {
      return json::Obj(
          {{"status", "already_published"}, {"artifact_id", textForm(existing, "artifact_id")}});
    }
    return artifactError("artifact logical name already exists with different content");
  }

  const std::string artifact_id = TRY(newID("art"));
  const std::string now = nowString();
  const std::string author_line = work::firstAuthorLine(content);
  StoredCopy copy;
  if (options.upload) {
    copy = TRY(uploadBody(ctx, tx, repository_id, run_id, job_id, kind, logical_name, path, content,
                          digest));
  }
  TRY(tx.Exec(ctx, kInsertArtifact,
              {repository_id, artifact_id, run_id, job_id, session_id, logical_name, kind, path,
               digest, static_cast<long long>(content.size()), now, OptText(author_line).ToArg(),
               OptText(copy.key).ToArg(), OptText(copy.sha256).ToArg(),
               OptText(copy.content_type).ToArg()}));

  json::Value payload =
      json::Obj({{"logical_name", logical_name}, {"path", path}, {"sha256", digest}});
  json::Value answer =
      json::Obj({{"status", "published"}, {"artifact_id", artifact_id}, {"sha256", digest}});
  if (!copy.key.empty()) {
    payload["blob_key"] = copy.key;
    answer["blob_key"] = copy.key;
  }
  TRY(appendEvent(ctx, tx, repository_id,
                  {.run_id = run_id,
                   .job_id = job_id,
                   .artifact_id = artifact_id,
                   .lease_id = lease_id,
                   .actor_session_id = session_id,
                   .type = "artifact.published",
                   .payload = std::move(payload)}));
  return answer;
}

Result<json::Value> HandlePublishArtifact(Context& ctx, db::Runner& runner,
                                          const rpc::Envelope& envelope) {
  const std::string repository_id = TRY(requireRepositoryID(envelope));
  const std::string session_id = stringParam(envelope, "session_id");
  const std::string job_id = stringParam(envelope, "job_id");
  const std::string lease_id = stringParam(envelope, "lease_id");
  const std::string kind = stringParam(envelope, "kind");
  const std::string logical_name = stringParam(envelope, "logical_name");
  const std::string path = stringParam(envelope, "path");
  if (session_id.empty() || job_id.empty() || lease_id.empty() || kind.empty() ||
      logical_name.empty() || path.empty()) {
    return rpc::NewError(
        rpc::codes::kSchemaInvalid,
        "artifact.publish requires session_id, job_id, lease_id, kind, logical_name, and path");
  }
  return withTx(ctx, runner, repository_id, [&](db::TxRunner& tx) -> Result<json::Value> {
    return publishArtifact(ctx, tx, repository_id, session_id, job_id, lease_id, kind, logical_name,
                           path);
  });
}

}  // namespace corvaneld::artifacts
