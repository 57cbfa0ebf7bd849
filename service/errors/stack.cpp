#include "service/errors/internal/stack.h"

#define BOOST_STACKTRACE_LINK
#include <boost/stacktrace.hpp>

namespace service::errors {
namespace {
class BoostStack final : public Stack {
 public:
  explicit BoostStack(boost::stacktrace::stacktrace st) : st_(std::move(st)) {}
  std::string Format() const override {
    // Resolving names and lines is slow; it happens only when the detailed
    // form is asked for, never when the error is made.
    std::string out;
    for (const auto& frame : st_) {
      std::string name = frame.name();
      if (name.empty()) name = "???";
      out += "\n";
      out += name;
      out += "\n\t";
      std::string file = frame.source_file();
      out += file.empty() ? "???" : file;
      out += ":";
      out += std::to_string(frame.source_line());
    }
    return out;
  }

 private:
  boost::stacktrace::stacktrace st_;
};
}  // namespace

std::shared_ptr<const Stack> Stack::Capture(int skip) {
  // Skip this function and the caller's requested frames.
  return std::make_shared<BoostStack>(
      boost::stacktrace::stacktrace(static_cast<std::size_t>(skip) + 1, 64));
}

}  // namespace service::errors
