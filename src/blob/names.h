#pragma once
// Bucket names, the default bucket of a repository, and the object keys the daemon writes. Pure
// functions: safe from any thread.
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvaneld::blob {

inline constexpr size_t MinBucketNameLength = 3;
inline constexpr size_t MaxBucketNameLength = 63;

// The object at the top of a bucket whose content is the id of the repository that claimed it.
inline constexpr std::string_view kClaimMarkerKey = "_corvanel_repo_marker";
// A marker outside 1..256 bytes is no marker.
inline constexpr int64_t kMaxClaimMarkerBytes = 256;

// 3 to 63 bytes of lowercase ASCII letters and digits with single hyphens between them:
// "bucket name length %d must be %d-%d chars" or "bucket name %q is not valid (lowercase,
// digits, hyphens; no leading/trailing/double hyphens)".
Status ValidateBucketName(std::string_view name);

// Every character but a-z, 0-9 and "-" becomes "-" (a multi-byte character, or a byte that is not
// UTF-8, one "-"); no leading or doubled "-" is written and trailing ones are dropped.
std::string sanitizeForBucket(std::string_view s);

// The prefix (or "corvanel-" when empty) and the sanitised, lower-cased repository id (or "repo"
// when nothing is left), cut at 63 bytes, without leading or trailing "-".
std::string DefaultBucketName(std::string_view prefix, std::string_view repository_id);

// The longest object key a store takes.
inline constexpr size_t kMaxObjectKeyBytes = 1024;

// A key the client may send: at most 1024 bytes and no control character (a byte below 0x20, or
// 0x7f): "object key is longer than 1024 bytes" or "object key holds a control character".
// Keys are otherwise sent as they are built, each byte but "/" and the unreserved characters
// percent-encoded and no "." or ".." element resolved.
Status ValidateObjectKey(std::string_view key);

// Every "/"-separated segment of the key non-empty and neither "." nor "..": a store or a proxy
// that normalises paths would otherwise put the object somewhere else in the bucket. Fails with
// "object key %q has an empty, \".\" or \"..\" path segment".
Status ValidateKeySegments(std::string_view key);

// "runs/<run>/jobs/<job>/artifacts/<name>". Empty parts are a programming error: the process
// stops with a message.
std::string ArtifactKey(std::string_view run_id, std::string_view job_id,
                        std::string_view logical_name);
// "dogfood-historical/<id>/<rel>" with one leading "/" and then one leading "./" taken off rel.
// Empty parts stop the process like ArtifactKey.
std::string HistoricalDogfoodKey(std::string_view corpus_id, std::string_view rel_path);

}  // namespace corvaneld::blob
