#pragma once
// A body read for an answer that carries it in base64 (artifact.get_content, the corpus fetch):
// each piece read is hashed (when a digest is to be checked) and appended as base64 to the one
// text the answer will hold, so the body is never held whole, raw or encoded, more than once.
// The text's memory is charged to the request's share of the memory budget before it is
// allocated: all of it at once when the source announces its length. One reader, one thread.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/byte_sink.h"
#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"

namespace corvaneld::artifacts {

class EncodedBody : public base::ByteSink {
 public:
  // `hash`: keep the SHA-256 of the pieces for HexDigest.
  EncodedBody(Context& ctx, bool hash);

  Status Start(std::optional<uint64_t> length) override;
  Status Put(std::string_view bytes) override;

  // The encoded text; the body may not be given more pieces afterwards.
  Result<std::string> Finish();
  // Hex SHA-256 of the pieces (empty without hashing).
  std::string HexDigest();
  // Bytes of the body so far.
  size_t size() const { return read_; }
  // The budget's refusal (request_budget_exhausted), when that is what ended the read: the
  // reader's own error then wraps or replaces it, and the answer should be this one.
  const std::optional<Error>& refusal() const { return refusal_; }

 private:
  Status Reserve(size_t total);

  Context& ctx_;
  std::string text_;
  base::Base64Stream stream_;
  std::optional<base::Sha256Stream> hash_;
  size_t read_ = 0;
  size_t charged_ = 0;
  std::optional<Error> refusal_;
};

}  // namespace corvaneld::artifacts
