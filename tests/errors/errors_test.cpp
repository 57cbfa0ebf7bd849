/*
 * Tests error values that carry a message, a kind and possibly a recorded stack or a response, and
 * the helpers that shorten quoted text and hide passwords in URLs. The first tests follow an error
 * from creation through wrapping to its short and detailed texts, with MakeDeep supplying a
 * recognisable stack frame. The later ones mostly run tables of inputs and expected results. The
 * tests share no mutable state, so their order does not matter.
 */
#include "service/errors/errors.h"
#include "service/errors/quote.h"

#include <gtest/gtest.h>

namespace errors = service::errors;

namespace {

// Must stay out of line: inlined into a test it could lose its own frame, and the tests below
// search the recorded stack for this function's name.
[[gnu::noinline]] errors::Error MakeDeep() { return errors::New("request failed"); }

TEST(ErrorsTest, NewKeepsMessageAndRecordsStack) {
  auto e = MakeDeep();
  EXPECT_EQ(e.message(), "request failed");
  EXPECT_TRUE(e.is(errors::Kind::kStack));
  ASSERT_NE(e.stack(), nullptr);
  std::string d = e.detailed();
  // The detailed form is the message, then a function line and a tab-indented
  // file:line for every frame.
  ASSERT_TRUE(d.starts_with("request failed\n"));
  EXPECT_NE(d.find("MakeDeep"), std::string::npos) << d;
  EXPECT_NE(d.find("\n\t"), std::string::npos) << d;
}

TEST(ErrorsTest, StackNamesSourceFilesWhenBuiltWithDebugInformation) {
  std::string d = MakeDeep().detailed();
#ifdef OSTREL_HAS_DEBUG_INFO
  EXPECT_NE(d.find("errors_test.cpp:"), std::string::npos) << d;
#else
  // Without debug information the frames keep their function names, and the
  // file and line read "???:0".
  EXPECT_NE(d.find("MakeDeep()\n\t???:0"), std::string::npos) << d;
  // The expectation above has already run by now; the skip makes it visible that the source file
  // check was left out.
  GTEST_SKIP() << "built without debug information: no source file names to check";
#endif
}

TEST(ErrorsTest, PlainErrorDetailedIsMessage) {
  errors::Error e("boom");
  EXPECT_EQ(e.detailed(), "boom");
  EXPECT_EQ(e.stack(), nullptr);
}

TEST(ErrorsTest, WrapPrefixesTheTextAndKeepsEverythingElse) {
  const errors::Error stacked = MakeDeep();
  const errors::Error response = errors::MakeResponseError(errors::ErrNotFound);
  struct Case {
    errors::Error cause;
    errors::Kind kind;
  } cases[] = {
      {errors::Error("plain"), errors::Kind::kPlain},
      {errors::Error("i/o timeout", errors::Kind::kTimeout), errors::Kind::kTimeout},
      {errors::Error("redis: nil", errors::Kind::kRedisNil), errors::Kind::kRedisNil},
      {errors::Error("out of memory", errors::Kind::kOutOfMemory), errors::Kind::kOutOfMemory},
      {errors::Error("not found", errors::Kind::kNotFound), errors::Kind::kNotFound},
      {stacked, errors::Kind::kStack},
      {response, errors::Kind::kResponse},
  };
  for (const auto& c : cases) {
    // The prefix goes in front as it stands, with no separator added: the comma here belongs to
    // the caller's text.
    const errors::Error wrapped = errors::Wrap(c.cause, "外层错误,");
    EXPECT_EQ(wrapped.message(), "外层错误," + c.cause.message());
    EXPECT_EQ(wrapped.kind(), c.kind) << c.cause.message();
    // A wrapped error must hand back its cause's own stack, or null where the cause has none, and
    // not a new stack recorded at the wrap.
    EXPECT_EQ(wrapped.stack(), c.cause.stack()) << c.cause.message();
    EXPECT_EQ(wrapped.response(), c.cause.response()) << c.cause.message();
  }
  // Twice: the outer prefix comes first; the detailed form still ends in the
  // stack recorded where the cause was made.
  const errors::Error twice = errors::Wrap(errors::Wrap(stacked, "inner: "), "outer: ");
  EXPECT_EQ(twice.message(), "outer: inner: request failed");
  EXPECT_TRUE(twice.detailed().starts_with("outer: inner: request failed\n")) << twice.detailed();
  EXPECT_NE(twice.detailed().find("MakeDeep"), std::string::npos);
  EXPECT_EQ(errors::Wrap(errors::Error("x"), "").message(), "x");
}

TEST(ErrorsTest, PredefinedResponseErrors) {
  struct Row {
    const errors::ResponseError& err;
    int64_t code;
    const char* msg;
  };
  const Row rows[] = {
      {errors::ErrBadRequest, 400, "请求发生错误"},
      {errors::ErrInvalidParent, 400, "无效的父级节点"},
      {errors::ErrNotAllowDeleteWithChild, 400, "含有子级，不能删除"},
      {errors::ErrNotAllowDelete, 400, "资源不允许删除"},
      {errors::ErrInvalidUserName, 400, "无效的用户名"},
      {errors::ErrInvalidPassword, 400, "无效的密码"},
      {errors::ErrInvalidUser, 400, "无效的用户"},
      {errors::ErrUserDisable, 400, "用户被禁用，请联系管理员"},
      {errors::ErrNoPerm, 401, "无访问权限"},
      {errors::ErrInvalidToken, 401, "令牌失效"},
      {errors::ErrNotToken, 401, "未找到令牌"},
      {errors::ErrNotFound, 404, "资源不存在"},
      {errors::ErrMethodNotAllow, 405, "方法不被允许"},
      {errors::ErrTooManyRequests, 429, "请求过于频繁"},
      {errors::ErrInternalServer, 500, "服务器发生错误"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.err.Code, r.code) << r.msg;
    // Both codes are checked against one column, because they are equal in the predefined errors.
    // NewResponse below takes them separately, as with 7 and 418.
    EXPECT_EQ(r.err.StatusCode, r.code) << r.msg;
    EXPECT_EQ(r.err.text(), r.msg);
    EXPECT_FALSE(r.err.ERR.has_value());
    EXPECT_EQ(r.err.Key, "");
  }
}

TEST(ErrorsTest, ResponseErrorTextPrefersWrappedCause) {
  // A copy, because the predefined error must stay without a cause for the other tests.
  errors::ResponseError r = errors::ErrNotFound;
  r.ERR = errors::Error("cause text");
  EXPECT_EQ(r.text(), "cause text");
  auto e = errors::MakeResponseError(r);
  EXPECT_EQ(e.message(), "cause text");
  EXPECT_TRUE(e.is(errors::Kind::kResponse));
  EXPECT_EQ(e.response()->Code, 404);
}

TEST(ErrorsTest, NewResponseFormats) {
  EXPECT_EQ(errors::NewResponse(7, 418, "rate {}%", 50).Message, "rate 50%");
  // Without arguments the message is still a format.
  EXPECT_EQ(errors::NewResponse(1, 400, "100%% sure").Message, "100% sure");
  EXPECT_EQ(errors::New400Response("bad %d").Message, "bad %!d(MISSING)");
  EXPECT_EQ(errors::New400Response("x").StatusCode, 400);
}

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Cut keeps short texts, and for long ones keeps a head that ends on a
// character boundary, followed by a marker counting the bytes left out.
TEST(QuoteTest, CutAtCharacterBoundaryWithCount) {
  const std::string han = "资";  // three bytes
  struct Row {
    std::string text;
    size_t limit;
    std::string want;
  };
  // The marker counts against the limit. For 40 bytes and a limit of 32 it takes 17 bytes, three
  // of them for the ellipsis, so 15 are kept and 25 cut. For 30 bytes and a limit of 21 there is
  // room for 4, so one three-byte character stays and 27 bytes go.
  const Row rows[] = {
      {"short", 32, "short"},
      {std::string(32, 'a'), 32, std::string(32, 'a')},
      {std::string(40, 'a'), 32, std::string(15, 'a') + "…[25 bytes cut]"},
      // A plain cut would fall inside a character: the whole character goes.
      {Repeat(han, 10), 20, han + "…[27 bytes cut]"},
      {Repeat(han, 10), 21, han + "…[27 bytes cut]"},
      {Repeat(han, 10), 24, han + han + "…[24 bytes cut]"},
  };
  for (const auto& r : rows) {
    std::string got = errors::Cut(r.text, r.limit);
    EXPECT_EQ(got, r.want) << r.text.size() << "/" << r.limit;
    EXPECT_LE(got.size(), r.limit);
  }
  // The default bound, on a text far over it.
  std::string big(1 << 20, 'x');
  std::string got = errors::Cut(big);
  EXPECT_LE(got.size(), errors::kMaxQuoted);
  // The marker's offset is also the number of bytes kept, so the count inside it must make up the
  // rest of the text.
  size_t kept = got.find("…[");
  ASSERT_NE(kept, std::string::npos);
  EXPECT_EQ(got.substr(kept), "…[" + std::to_string(big.size() - kept) + " bytes cut]");
}

TEST(QuoteTest, MaskUrlPasswords) {
  // A password is masked where it stands before the host, with or without a scheme. In u:v@w the
  // signs come after the path began, so that text stays. The mask is six stars whatever the
  // length, as the one-letter z shows.
  const std::pair<std::string, std::string> rows[] = {
      {"user:secret@10.0.0.1:9000", "user:******@10.0.0.1:9000"},
      {"10.0.0.1:9000", "10.0.0.1:9000"},
      {"user@host:1", "user@host:1"},
      {R"(Get "http://u:p%40ss@h:1/core/node/_id/x": Failed to connect to h port 1)",
       R"(Get "http://u:******@h:1/core/node/_id/x": Failed to connect to h port 1)"},
      {"a http://x:1/p?q=u:v@w and https://k:z@h2/ end", "a http://x:1/p?q=u:v@w and https://k:******@h2/ end"},
      {"", ""},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(errors::MaskUrlPasswords(in), want) << in;
}

}  // namespace
