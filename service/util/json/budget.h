// A budget for what one job brings into the service, and the decoders that
// count against it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "service/errors/errors.h"
#include "service/util/json/json.h"

namespace service::json {

// What one job may bring into the service: every value it decodes (its
// variables, its scripts' results) is counted against one allowance while it
// is decoded, so that a document over it is refused before it is built.
// Bytes are an estimate of the memory the decoded values take: 16 for each
// value, 64 more for each object member, and the text of strings and member
// names past the 15 bytes a string keeps inline.
//
// The defaults let MaxJobsActive jobs at their budget (4 by default, 256 MB)
// fit in 512 MB for the service and its script helpers with the idle
// footprint (about 60 MB) and the helpers' own bounds beside them.
class Budget {
 public:
  static constexpr uint64_t kDefaultValues = uint64_t{2} << 20;  // 2,097,152 values
  static constexpr uint64_t kDefaultBytes = uint64_t{64} << 20;  // 64 MiB

  explicit Budget(uint64_t most_values = kDefaultValues, uint64_t most_bytes = kDefaultBytes)
      : most_values_(most_values), most_bytes_(most_bytes) {}

  // What one value (or, with `member`, one object member) whose text is
  // `text_bytes` long takes.
  static constexpr uint64_t Cost(size_t text_bytes, bool member) {
    return 16 + (member ? 64 : 0) + (text_bytes > 15 ? text_bytes + 1 : 0);
  }
  // Counts one value of `bytes`; false once the budget is passed (it stays
  // passed).
  bool Take(uint64_t bytes) {
    ++values_;
    bytes_ += bytes;
    return values_ <= most_values_ && bytes_ <= most_bytes_;
  }
  uint64_t values() const { return values_; }
  uint64_t bytes() const { return bytes_; }
  // The error of a document past the budget: "over the job's budget of ...".
  Error Over() const;

 private:
  uint64_t most_values_;
  uint64_t most_bytes_;
  uint64_t values_ = 0;
  uint64_t bytes_ = 0;
};

// Parse, counting every value against `budget` as it is built; past it, the
// error is budget.Over() and nothing more is built.
Result<Value> Parse(std::string_view text, Budget& budget);
// A value in the library's CBOR form (strict: nothing after it), counted the
// same way.
Result<Value> FromCbor(const uint8_t* data, size_t size, Budget& budget);

}  // namespace service::json
