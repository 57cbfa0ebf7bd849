#include "service/errors/errors.h"

#include <algorithm>

#include <sstream>

#include "service/errors/internal/stack.h"

namespace service::errors {

Error New(std::string message) {
  Error e(std::move(message), Kind::kStack);
  e.stack_ = Stack::Capture(1);
  return e;
}

Error Wrap(Error cause, std::string_view prefix) {
  cause.message_.insert(0, prefix);
  return cause;
}

Error Rekind(Error cause, Kind kind) {
  cause.kind_ = kind;
  return cause;
}

Error RetryAfter(Error cause, std::chrono::milliseconds wait) {
  cause.retryAfter_ = std::max(cause.retryAfter_, wait);
  return cause;
}

std::string Error::detailed() const {
  if (!stack_) return message_;
  return message_ + stack_->Format();
}

Error MakeResponseError(ResponseError r) {
  Error e(r.text(), Kind::kResponse);
  e.response_ = std::make_shared<const ResponseError>(std::move(r));
  return e;
}

namespace {
// Applies a printf-style format that has no arguments: "%%" is a percent
// sign, any other conversion has nothing to print and says so.
std::string FormatWithoutArgs(std::string_view f) {
  std::string out;
  out.reserve(f.size());
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') {
      out += f[i];
      continue;
    }
    if (i + 1 >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    size_t j = i + 1;
    while (j < f.size() && std::string_view("+-# 0123456789.").find(f[j]) != std::string_view::npos) ++j;
    if (j >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    if (f[j] == '%' && j == i + 1) {
      out += '%';
    } else {
      out += "%!";
      out += f[j];
      out += "(MISSING)";
    }
    i = j;
  }
  return out;
}
}  // namespace

ResponseError NewResponse(int64_t code, int64_t status, std::string_view format) {
  return ResponseError{code, FormatWithoutArgs(format), status, std::nullopt, {}};
}

ResponseError New400Response(std::string_view format) { return NewResponse(400, 400, format); }

const ResponseError ErrBadRequest = New400Response("请求发生错误");
const ResponseError ErrInvalidParent = New400Response("无效的父级节点");
const ResponseError ErrNotAllowDeleteWithChild = New400Response("含有子级，不能删除");
const ResponseError ErrNotAllowDelete = New400Response("资源不允许删除");
const ResponseError ErrInvalidUserName = New400Response("无效的用户名");
const ResponseError ErrInvalidPassword = New400Response("无效的密码");
const ResponseError ErrInvalidUser = New400Response("无效的用户");
const ResponseError ErrUserDisable = New400Response("用户被禁用，请联系管理员");
const ResponseError ErrNoPerm = NewResponse(401, 401, "无访问权限");
const ResponseError ErrInvalidToken = NewResponse(401, 401, "令牌失效");
const ResponseError ErrNotToken = NewResponse(401, 401, "未找到令牌");
const ResponseError ErrNotFound = NewResponse(404, 404, "资源不存在");
const ResponseError ErrMethodNotAllow = NewResponse(405, 405, "方法不被允许");
const ResponseError ErrTooManyRequests = NewResponse(429, 429, "请求过于频繁");
const ResponseError ErrInternalServer = NewResponse(500, 500, "服务器发生错误");

}  // namespace service::errors
