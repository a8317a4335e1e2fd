#pragma once
// The historical corpus's rules that its write method and its read methods share: which set ids
// and relative paths may name an object, what content type a client may store and what type a
// fetched file is answered with. Pure functions: safe from any thread.
#include <string>
#include <string_view>

namespace corvaneld::artifacts {

// Every corpus object lies below this prefix of the repository's bucket.
inline constexpr std::string_view kCorpusPrefix = "dogfood-historical/";

// The longest content type a client may store.
inline constexpr size_t kMaxContentTypeBytes = 255;

// Non-empty, no "/" anywhere, neither "." nor "..".
bool validDogfoodID(std::string_view id);

// Non-empty, not beginning with "/", no ".." anywhere in the text (a..b.md included).
bool validCorpusRelPath(std::string_view rel_path);

// At most 255 bytes, each printable ASCII (0x20 to 0x7E): nothing that could end a header line
// or smuggle another one into the upload.
bool printableContentType(std::string_view content_type);

// By the path's suffix, without regard to case: ".md", ".json", ".txt" as artifactContentType,
// ".yml" and ".yaml" application/x-yaml, ".sh" text/x-shellscript; else application/octet-stream.
std::string contentTypeForRelPath(std::string_view rel_path);

}  // namespace corvaneld::artifacts
