#pragma once
// Where bytes read in pieces go (a file, an object from the store), so that a large body is
// hashed and encoded as it arrives rather than held whole first. A sink belongs to one reader on
// one thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvaneld::base {

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Called once before the first piece with the length the source announced (none when it
  // announced nothing); the pieces may still add up to another length. A failure ends the read
  // with that failure.
  virtual Status Start(std::optional<uint64_t> length) {
    (void)length;
    return OkStatus();
  }
  // One piece, in order; a failure ends the read with that failure.
  virtual Status Put(std::string_view bytes) = 0;
};

// Keeps every piece: the whole body in one string, reserved from the announced length.
class StringSink : public ByteSink {
 public:
  Status Start(std::optional<uint64_t> length) override {
    if (length) data.reserve(static_cast<size_t>(*length));
    return OkStatus();
  }
  Status Put(std::string_view bytes) override {
    data.append(bytes);
    return OkStatus();
  }
  std::string data;
};

}  // namespace corvaneld::base
