// Bounds and masks for text that goes into failure messages and log records.
// A failure message travels to the gateway (whose messages are limited to a
// few MB) and every quoted value lands in a log record, so both are cut to a
// fixed size; a URL may carry a password in its user part, which is masked.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace service::errors {

// The most bytes of a failure message or of one value quoted in a log record.
inline constexpr size_t kMaxQuoted = 8 * 1024;

// text when it fits in `limit` bytes; otherwise its head, cut at a UTF-8
// character boundary, followed by "…[<n> bytes cut]" where n counts the bytes
// left out, the whole result at most `limit` bytes.
std::string Cut(std::string_view text, size_t limit = kMaxQuoted);

// text with the password of every "scheme://user:password@" (and of a bare
// "user:password@host" at the start) replaced by "******".
std::string MaskUrlPasswords(std::string_view text);

}  // namespace service::errors
