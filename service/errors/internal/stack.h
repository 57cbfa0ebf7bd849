// A call stack recorded where an error was made.
#pragma once

#include <memory>
#include <string>

namespace service::errors {

class Stack {
 public:
  virtual ~Stack() = default;
  // Records the current stack, leaving out `skip` innermost frames besides
  // this function itself.
  static std::shared_ptr<const Stack> Capture(int skip);
  // One line "\n<function>" and one line "\n\t<file>:<line>" per frame,
  // innermost first.
  virtual std::string Format() const = 0;
};

}  // namespace service::errors
