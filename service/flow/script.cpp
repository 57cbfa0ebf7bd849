// DoScript: one script template evaluation in a fresh script state.
#include "service/flow/script.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "service/flow/script_engine.h"

namespace service::flow {
namespace {

void WriteLine(std::string line) {
  line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

std::string Readable(const std::vector<json::Value>& args) {
  json::Value list = json::Value::array();
  for (const auto& a : args) list.push_back(a);
  if (auto text = json::Marshal(list)) return *text;
  return list.dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

bool IsWordByte(char ch) {
  auto c = static_cast<unsigned char>(ch);
  return std::isalnum(c) || c == '_' || c == '$' || c >= 0x80;
}

// Whether the wrapper text could reach the library globals, or the global
// object itself, other than by running into an unknown global name. Such a
// script gets both libraries loaded before it runs; every other script gets
// them on first use, which it can only trigger by a plain lookup of the
// name, where the result is the same either way.
bool NeedsEagerLibraries(std::string_view script) {
  // The argument accesses c["name"] that the template rewrite produces are
  // harmless; any other bracket is a computed member access.
  std::string text;
  text.reserve(script.size());
  for (size_t i = 0; i < script.size();) {
    if (script.compare(i, 3, "c[\"") == 0 && (i == 0 || !IsWordByte(script[i - 1]))) {
      size_t close = script.find("\"]", i + 3);
      std::string_view name =
          close == std::string_view::npos ? std::string_view() : script.substr(i + 3, close - i - 3);
      if (close != std::string_view::npos && name.find_first_of("\"\\\n\r") == std::string_view::npos) {
        text += "c ";
        i = close + 2;
        continue;
      }
    }
    text += script[i++];
  }
  if (text.find_first_of("[\\") != std::string::npos) return true;
  static const char* const kWords[] = {
      "moment",           "_",
      "globalThis",       "this",
      "eval",             "Function",
      "Reflect",          "Object",
      "constructor",      "__proto__",
      "__lookupGetter__", "__lookupSetter__",
      "__defineGetter__", "__defineSetter__",
      "with",             "import",
  };
  for (size_t i = 0; i < text.size();) {
    if (!IsWordByte(text[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < text.size() && IsWordByte(text[j])) ++j;
    std::string_view word(text.data() + i, j - i);
    for (const char* w : kWords) {
      if (word == w) return true;
    }
    i = j;
  }
  return false;
}

errors::Error Wrap(std::string_view prefix, const errors::Error& cause) {
  return errors::Error(std::string(prefix) + cause.message(), cause.kind());
}

}  // namespace

errors::Result<ScriptValue> DoScript(std::string_view script, const std::vector<json::Value>& args) {
  WriteLine("脚本处理的值 " + Readable(args));
  WriteLine("脚本 " + std::string(script));

  LibraryLoading loading = NeedsEagerLibraries(script) ? LibraryLoading::kEager : LibraryLoading::kOnFirstUse;
  auto state = ScriptState::New(loading);
  if (!state) return errors::Fail(Wrap("脚本执行错误,", state.error()));
  std::string program(script);
  program += ';';
  if (auto run = (*state)->Run(program); !run) return errors::Fail(Wrap("脚本执行错误,", run.error()));
  if (!(*state)->IsFunction("handler")) return errors::Fail(errors::Error("脚本函数获取错误"));
  auto value = (*state)->Call("handler", args);
  if (!value) return errors::Fail(Wrap("脚本函数执行错误,", value.error()));
  return value;
}

}  // namespace service::flow
