// EvaluateHere: the libraries a script needs up front, a fresh state, the
// program, the call and the error texts.
#include "service/flow/engine/evaluate.h"

#include <cctype>
#include <string>

namespace service::flow {
namespace {

bool IsWordByte(char ch) {
  auto c = static_cast<unsigned char>(ch);
  return std::isalnum(c) || c == '_' || c == '$' || c >= 0x80;
}

struct Preload {
  bool moment = true;
  bool lodash = true;
};

// Which libraries a script must find loaded before it runs. A library the
// script names is loaded up front. One it does not name is left to its first
// use, unless the script could reach the global object or build a global's
// name at run time (computed member access, `this`, `globalThis`, `eval`,
// `Function` and the like): such a script gets both up front. A script that
// passes this test can only reach a library through a plain lookup of its
// name, where loading on first use gives the same result.
Preload LibrariesToPreload(std::string_view script) {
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
  if (text.find_first_of("[\\") != std::string::npos) return {};
  static const char* const kReachGlobals[] = {
      "globalThis",       "this",
      "eval",             "Function",
      "Reflect",          "Object",
      "constructor",      "__proto__",
      "__lookupGetter__", "__lookupSetter__",
      "__defineGetter__", "__defineSetter__",
      "with",             "import",
  };
  Preload preload{false, false};
  for (size_t i = 0; i < text.size();) {
    if (!IsWordByte(text[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < text.size() && IsWordByte(text[j])) ++j;
    std::string_view word(text.data() + i, j - i);
    if (word == "moment") preload.moment = true;
    if (word == "_") preload.lodash = true;
    for (const char* w : kReachGlobals) {
      if (word == w) return {};
    }
    i = j;
  }
  return preload;
}

LibraryLoading Loading(bool up_front) { return up_front ? LibraryLoading::kEager : LibraryLoading::kOnFirstUse; }

}  // namespace

errors::Result<ScriptValue> EvaluateHere(std::string_view script, const std::vector<json::Value>& args) {
  Preload preload = LibrariesToPreload(script);
  auto state = ScriptState::New(Loading(preload.moment), Loading(preload.lodash));
  if (!state) return errors::Fail(errors::Wrap(std::move(state.error()), "脚本执行错误,"));
  std::string program(script);
  program += ';';
  if (auto run = (*state)->Run(program); !run) return errors::Fail(errors::Wrap(std::move(run.error()), "脚本执行错误,"));
  if (!(*state)->IsFunction("handler")) return errors::Fail(errors::Error("脚本函数获取错误"));
  auto value = (*state)->Call("handler", args);
  if (!value) return errors::Fail(errors::Wrap(std::move(value.error()), "脚本函数执行错误,"));
  return value;
}

}  // namespace service::flow
