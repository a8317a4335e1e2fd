#pragma once
// The object-storage client: one per process (or none when object storage is disabled), built at
// start and shared by every connection thread. Requests go over libcurl (TLS and host names always
// verified, a connect time-out, stalled transfers aborted, the caller's context able to abort a
// request), signed by our own SigV4 signer; answers are read with pugixml. Every object the client
// writes carries its SHA-256 as the user metadata X-Corvanel-Sha256. Error texts never hold the
// secret key or the Authorization header. All operations are safe to call concurrently.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_sink.h"
#include "base/context.h"
#include "base/error.h"
#include "blob/config.h"

namespace corvaneld::blob {

// The user metadata that carries an object's SHA-256 (64 lowercase hex digits).
inline constexpr std::string_view kSha256MetadataName = "X-Corvanel-Sha256";

// The largest object GetBytes reads (256 MiB, the artifact cap): a larger announced length fails
// before the body is read, and a body that grows past it without one is cut off.
inline constexpr size_t kMaxGetBytes = size_t{256} << 20;

// One object of a recursive listing.
struct ListObjectEntry {
  std::string Key;
  int64_t Size = 0;
  // UTC, whole seconds (2026-01-31T08:05:09Z); empty when the store reports no time.
  std::string LastModified;
};

// The stat of one object.
struct ObjectInfo {
  int64_t Size = 0;
  std::string ContentType;
};

// The integrity metadata of one object, read without its body.
struct RemoteDigest {
  std::string Sha256;  // empty when the object carries none
  bool Exists = false;
};

struct ProvisionOptions {
  bool ApplyCreation = false;  // a missing bucket may be created
  std::string RepositoryID;    // required
};

// At most one of Created, Claimed and a non-empty Refused holds.
struct ProvisionResult {
  std::string BucketName;
  bool Created = false;
  bool Claimed = false;
  std::string Refused;
};

// "bucket does not exist; pass --apply-blob-creation to create it", one distinguished value that
// Provision returns as it is (recognise it with Error::IsValue).
const Error& ErrApplyRequired();

// The store operations are virtual only so that tests can stand in for the store where a real
// one cannot be made to answer wrongly (a digest or size that differs after an upload).
class Client {
 public:
  // "blob.New: nil config", "blob.New: empty endpoint", or "blob.New: %w" when the endpoint is not
  // a host with an optional port. No request reaches the store.
  static Result<std::shared_ptr<Client>> New(const Config* config);
  virtual ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const Config& config() const;

  // True when the bucket exists, false when the store answers that it does not.
  Result<bool> BucketExists(Context& ctx, std::string_view bucket);
  // Validates the name ("blob.CreateBucket: %w"); nothing when the bucket exists
  // ("blob.CreateBucket: head: %w" when asking fails); otherwise creates it in the configured
  // region, without object locking (the store's own error returned unwrapped).
  Status CreateBucket(Context& ctx, std::string_view bucket);
  // Stores the body with its integrity metadata, stats it and checks the stored size; returns the
  // body's SHA-256.
  virtual Result<std::string> PutBytes(Context& ctx, std::string_view bucket, std::string_view key,
                                       std::string_view content_type, std::string_view body);
  // Reads the whole object (at most kMaxGetBytes) and checks its SHA-256 against
  // `expected_sha256` byte for byte.
  virtual Result<std::string> GetBytes(Context& ctx, std::string_view bucket, std::string_view key,
                                       std::string_view expected_sha256);
  // GetBytes with the body given to `sink` in pieces as it arrives (Start announces the answer's
  // Content-Length) and hashed on the way; the digest is checked once the whole body has gone
  // to the sink, so the sink's work stands only when this succeeds. A failure of the sink ends
  // the read, wrapped as "blob.GetBytes: read: %w".
  virtual Status GetBytesTo(Context& ctx, std::string_view bucket, std::string_view key,
                            std::string_view expected_sha256, base::ByteSink& sink);
  // The store's stat of one object; its error returned unchanged.
  virtual Result<ObjectInfo> HeadObject(Context& ctx, std::string_view bucket,
                                        std::string_view key);
  // The integrity metadata without the body: a missing object or bucket is Exists false and no
  // error; an object without the metadata is an empty digest with Exists true.
  virtual Result<RemoteDigest> RemoteSha256(Context& ctx, std::string_view bucket,
                                            std::string_view key);
  // Every object under the prefix, recursively, through all pages, in the store's key order.
  virtual Result<std::vector<ListObjectEntry>> ListByPrefix(Context& ctx, std::string_view bucket,
                                                            std::string_view prefix);
  // The child prefixes one level under the prefix (those ending in `delimiter`), in listing
  // order; an empty delimiter gives an empty list.
  virtual Result<std::vector<std::string>> ListCommonPrefixes(Context& ctx, std::string_view bucket,
                                                              std::string_view prefix,
                                                              std::string_view delimiter);
  // Lists the buckets: success means the store answers.
  Status Reachable(Context& ctx);

  // Makes the bucket usable by one repository: creates it when that is allowed, and claims it
  // with the marker object holding the repository id, refusing a bucket another repository
  // claimed or one that holds keys of the daemon's shape without a marker. A refusal is an
  // answer (Refused), not an error. Only a marker the store reports as missing counts as no
  // claim: any other failure to read it fails with "blob.Provision: read marker: %w".
  Result<ProvisionResult> Provision(Context& ctx, std::string_view bucket,
                                    const ProvisionOptions& options);

  // Tests only: the page size of listings (the store's default is 1000).
  void SetListPageSizeForTesting(int keys);
  // Tests only: the largest object GetBytes reads.
  void SetMaxGetBytesForTesting(size_t bytes);

  struct Impl;

 protected:
  // Tests only: a subclass that replaces some operations and reaches the real store of `config`
  // through the others. The configuration must be one New accepts; the process stops otherwise.
  explicit Client(const Config& config);

 private:
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvaneld::blob
