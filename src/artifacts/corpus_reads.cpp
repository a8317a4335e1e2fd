/*
 * Answers listings and fetches straight from object storage. Each handler checks its parameters,
 * obtains client and bucket from corpusStore and only then asks the store. The listings turn keys
 * back into names by cutting the prefix off; the fetch reads the recorded digest first and passes
 * it along with the download, which streams into the base64 answer.
 */
#include "artifacts/corpus_reads.h"

#include <memory>
#include <string>

#include "artifacts/corpus.h"
#include "artifacts/encoded_body.h"
#include "artifacts/register.h"
#include "artifacts/repo_lookup.h"
#include "base/crypto.h"
#include "base/format.h"
#include "blob/client.h"
#include "blob/names.h"
#include "rpc/codes.h"
#include "toolkit/toolkit.h"

namespace corvaneld::artifacts {
namespace {

using toolkit::requireRepositoryID;
using toolkit::stringParam;

Error schemaInvalid(const char* message) {
  return rpc::NewError(rpc::codes::kSchemaInvalid, message);
}

Error badDogfoodID() { return schemaInvalid("dogfood_id must not contain path separators"); }

// The room's client and the repository's bucket, or the refusal that says which is missing.
struct Store {
  // Not owned: it comes from get() on the shared pointer of packageBlobClient(), which must keep
  // the client alive while a Store is in use.
  blob::Client* client = nullptr;
  std::string bucket;
};

// Checks the client before the bucket, so a daemon without storage answers without a database
// read. A removed repository gets the second refusal, because the lookup gives an empty bucket for
// it.
Result<Store> corpusStore(Context& ctx, db::Runner& runner, std::string_view repository_id) {
  Store store;
  store.client = packageBlobClient().get();
  if (store.client == nullptr) {
    return rpc::NewError(rpc::codes::kBlobDisabled, "daemon is not configured for blob storage");
  }
  store.bucket = TRY(lookupRepoBlobBucketRead(ctx, runner, repository_id));
  if (store.bucket.empty()) {
    return rpc::NewError(rpc::codes::kBlobDisabled,
                         Sprintf("repository %s has no blob_bucket configured", repository_id));
  }
  return store;
}

}  // namespace

Result<json::Value> HandleCorpusListHistoricalDogfoods(Context& ctx, db::Runner& runner,
                                                       const rpc::Envelope& envelope) {
  const std::string repository_id = TRY(requireRepositoryID(envelope));
  const Store store = TRY(corpusStore(ctx, runner, repository_id));
  // With "/" as delimiter the store groups keys by their next segment: ".../df-a/x.md" and
  // ".../df-a/y.md" yield the single prefix "dogfood-historical/df-a/". A key with no further "/"
  // yields none.
  auto prefixes =
      store.client->ListCommonPrefixes(ctx, store.bucket, artifacts::kCorpusPrefix, "/");
  if (!prefixes.ok()) {
    return rpc::NewError(rpc::codes::kBlobListFailed, prefixes.error().text(),
                         json::Obj({{"bucket", store.bucket}}));
  }
  json::Array ids;
  for (std::string_view prefix : *prefixes) {
    // Both ends are cut: "dogfood-historical/df-a/" becomes "df-a".
    if (prefix.starts_with(artifacts::kCorpusPrefix)) {
      prefix.remove_prefix(artifacts::kCorpusPrefix.size());
    }
    if (prefix.ends_with("/")) prefix.remove_suffix(1);
    // A key such as "dogfood-historical//x.md" leaves an empty id, which validDogfoodID would
    // refuse in a later request.
    if (!prefix.empty()) ids.emplace_back(std::string(prefix));
  }
  return json::Obj({{"dogfood_ids", json::Value(std::move(ids))}});
}

Result<json::Value> HandleCorpusListHistoricalDogfoodFiles(Context& ctx, db::Runner& runner,
                                                           const rpc::Envelope& envelope) {
  const std::string repository_id = TRY(requireRepositoryID(envelope));
  const std::string dogfood_id = stringParam(envelope, "dogfood_id");
  if (dogfood_id.empty()) {
    return schemaInvalid("corpus.list_historical_dogfood_files requires dogfood_id");
  }
  if (!artifacts::validDogfoodID(dogfood_id)) return badDogfoodID();
  const Store store = TRY(corpusStore(ctx, runner, repository_id));
  // The closing "/" keeps id "df-1" from also listing the files of "df-10".
  const std::string prefix = std::string(artifacts::kCorpusPrefix) + dogfood_id + "/";
  auto objects = store.client->ListByPrefix(ctx, store.bucket, prefix);
  // The prefix is not validated here, so an id with a control character comes back as
  // kBlobListFailed, where the fetch method answers kSchemaInvalid.
  if (!objects.ok()) {
    return rpc::NewError(rpc::codes::kBlobListFailed, objects.error().text(),
                         json::Obj({{"bucket", store.bucket}, {"prefix", prefix}}));
  }
  json::Array files;
  for (const blob::ListObjectEntry& object : *objects) {
    // The prefix itself as a key would give an empty rel_path, which the fetch method refuses.
    if (object.Key == prefix) continue;
    std::string_view rel_path = object.Key;
    if (rel_path.starts_with(prefix)) rel_path.remove_prefix(prefix.size());
    json::Value file = json::Obj(
        {{"rel_path", std::string(rel_path)}, {"size_bytes", static_cast<int64_t>(object.Size)}});
    if (!object.LastModified.empty()) file["last_modified"] = object.LastModified;
    files.push_back(std::move(file));
  }
  return json::Obj({{"dogfood_id", dogfood_id}, {"files", json::Value(std::move(files))}});
}

Result<json::Value> HandleCorpusFetchHistoricalDogfoodFile(Context& ctx, db::Runner& runner,
                                                           const rpc::Envelope& envelope) {
  const std::string repository_id = TRY(requireRepositoryID(envelope));
  const std::string dogfood_id = stringParam(envelope, "dogfood_id");
  const std::string rel_path = stringParam(envelope, "rel_path");
  if (dogfood_id.empty() || rel_path.empty()) {
    return schemaInvalid("corpus.fetch_historical_dogfood_file requires dogfood_id and rel_path");
  }
  if (!artifacts::validDogfoodID(dogfood_id)) return badDogfoodID();
  if (!artifacts::validCorpusRelPath(rel_path)) return schemaInvalid("rel_path must be sanitized");
  const Store store = TRY(corpusStore(ctx, runner, repository_id));

  // The key as requested: unlike the write method, a leading "./" stays.
  const std::string key = std::string(artifacts::kCorpusPrefix) + dogfood_id + "/" + rel_path;
  // A key no object can have is the client's mistake, said before the store is asked.
  if (Status usable = blob::ValidateObjectKey(key); !usable.ok()) {
    return rpc::NewError(rpc::codes::kSchemaInvalid, usable.error().text());
  }
  const json::Value where = json::Obj({{"bucket", store.bucket}, {"key", key}});
  auto remote = store.client->RemoteSha256(ctx, store.bucket, key);
  if (!remote.ok()) {
    return rpc::NewError(rpc::codes::kBlobReadFailed, remote.error().text(), where);
  }
  if (!remote->Exists) {
    return rpc::NewError(rpc::codes::kNotFound,
                         Sprintf("historical dogfood file not found: %s/%s", dogfood_id, rel_path));
  }
  // Objects put into the bucket by other means may have no digest. Without one the download has
  // nothing to be checked against; migrating the same bytes stores an anchored copy.
  if (remote->Sha256.empty()) {
    return rpc::NewError(
        rpc::codes::kBlobReadFailed,
        Sprintf("historical blob %s lacks the X-Corvanel-Sha256 integrity anchor", key), where);
  }
  // Encoded as it arrives, straight into the answer's text (see EncodedBody).
  EncodedBody body(ctx, false);
  Status got = store.client->GetBytesTo(ctx, store.bucket, key, remote->Sha256, body);
  // Looked at before the transfer's status, because the body's refusal has an error of its own
  // that could otherwise be reported as kBlobReadFailed.
  if (body.refusal()) return *body.refusal();
  if (!got.ok()) return rpc::NewError(rpc::codes::kBlobReadFailed, got.error().text(), where);
  json::Object answer;
  answer.emplace("dogfood_id", dogfood_id);
  answer.emplace("rel_path", rel_path);
  // Goes by the path, not by the stored type: run.sh stored as text/x-sh is still answered as a
  // shell script.
  answer.emplace("content_type", artifacts::contentTypeForRelPath(rel_path));
  // Counts the file's bytes, not the base64 text: a 256-byte file answers 256, not 344.
  answer.emplace("size_bytes", static_cast<int64_t>(body.size()));
  answer.emplace("body_base64", TRY(body.Finish()));
  answer.emplace("sha256", remote->Sha256);
  answer.emplace("source", "blob");
  return json::Value(std::move(answer));
}

}  // namespace corvaneld::artifacts
