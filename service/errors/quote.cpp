#include "service/errors/quote.h"

#include <fmt/format.h>

namespace service::errors {

namespace {

bool Continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::string Cut(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // The marker's length depends on the count it shows, which depends on where
  // the cut falls: start from the marker for the largest possible count.
  const std::string widest = fmt::format("…[{} bytes cut]", text.size());
  size_t keep = limit > widest.size() ? limit - widest.size() : 0;
  // Back to the first byte of a character; at most three steps on valid text.
  for (int i = 0; i < 3 && keep > 0 && Continuation(static_cast<unsigned char>(text[keep])); ++i)
    --keep;
  std::string out(text.substr(0, keep));
  out += fmt::format("…[{} bytes cut]", text.size() - keep);
  return out;
}

std::string MaskUrlPasswords(std::string_view text) {
  static constexpr std::string_view kMask = "******";
  std::string out;
  out.reserve(text.size());
  // The user part of an authority: from its start (after "//", or the text's
  // start) to the first '@' before any '/', '?', '#' or space.
  auto authority_end = [&](size_t from) {
    size_t i = from;
    while (i < text.size() && text[i] != '/' && text[i] != '?' && text[i] != '#' &&
           text[i] != ' ' && text[i] != '"' && text[i] != '\n') {
      if (text[i] == '@') return i;
      ++i;
    }
    return std::string_view::npos;
  };
  size_t copied = 0;
  auto mask_from = [&](size_t start) {
    size_t at = authority_end(start);
    if (at == std::string_view::npos) return;
    size_t colon = text.find(':', start);
    if (colon == std::string_view::npos || colon > at) return;  // a user name without a password
    out.append(text, copied, colon + 1 - copied);
    out += kMask;
    copied = at;
  };
  mask_from(0);
  for (size_t pos = text.find("://"); pos != std::string_view::npos;
       pos = text.find("://", pos + 3)) {
    if (pos + 3 < copied) continue;
    mask_from(pos + 3);
  }
  out.append(text, copied, std::string_view::npos);
  return out;
}

}  // namespace service::errors
