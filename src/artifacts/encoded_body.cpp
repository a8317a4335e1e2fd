#include "artifacts/encoded_body.h"

#include <algorithm>

#include "rpc/envelope.h"

namespace corvaneld::artifacts {

EncodedBody::EncodedBody(Context& ctx, bool hash) : ctx_(ctx), stream_(&text_) {
  if (hash) hash_.emplace();
}

Status EncodedBody::Start(std::optional<uint64_t> length) {
  if (length) TRY(Reserve(base::Base64EncodedSize(static_cast<size_t>(*length))));
  return OkStatus();
}

Status EncodedBody::Put(std::string_view bytes) {
  read_ += bytes.size();
  TRY(Reserve(base::Base64EncodedSize(read_)));
  if (hash_) hash_->Update(bytes);
  stream_.Update(bytes);
  return OkStatus();
}

Result<std::string> EncodedBody::Finish() {
  TRY(Reserve(base::Base64EncodedSize(read_)));
  stream_.Finish();
  return std::move(text_);
}

std::string EncodedBody::HexDigest() { return hash_ ? hash_->HexDigest() : std::string(); }

// Makes room for `total` bytes of text (the whole encoding of the body so far), charging what the
// room adds; a body longer than it announced grows by half again at a time.
Status EncodedBody::Reserve(size_t total) {
  if (total <= charged_) return OkStatus();
  const size_t room = charged_ == 0 ? total : std::max(total, charged_ + charged_ / 2);
  Status charged = rpc::ChargeAnswer(ctx_, room - charged_);
  if (!charged.ok()) {
    refusal_ = charged.error();
    return charged;
  }
  charged_ = room;
  text_.reserve(room);
  return OkStatus();
}

}  // namespace corvaneld::artifacts
