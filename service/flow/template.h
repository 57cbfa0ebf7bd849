// Template conversion of a task's configuration, and the script templates'
// glue between the configuration and the script engine.
//
// Forms inside any string of the configuration:
//   {#expr#}  <js>expr</js>    a script: an ECMAScript expression
//   ${name}   {{name}}         a variable: a name resolved by GetVariableVal
// A string that is exactly one template takes the value's own kind; a
// template inside longer text is replaced by the value's text. Every "@#$"
// in a map key or a resulting text becomes "$".
#pragma once

#include <string>
#include <string_view>

#include <re2/re2.h>

#include "service/errors/errors.h"
#include "service/flow/script.h"
#include "service/flow/variable.h"
#include "service/util/json/json.h"

namespace service::flow {

// The four template patterns, compiled once and shared read-only. Braces that
// open no repetition count are literal; "." stops at a line break.
const re2::RE2& RegScripts();   // {#(.+?)#}
const re2::RE2& RegJS();        // <js>(.+?)</js>
const re2::RE2& Reg();          // \${(.+?)}
const re2::RE2& RegTemplate();  // {{(.+?)}}

// s without a leading "${" (if present), then without a trailing "}".
std::string_view TrimSymbol(std::string_view s);
// s without a leading "{{" (if present), then without a trailing "}}".
std::string_view TrimTemplateSymbol(std::string_view s);
// s without a leading "{#" (if present), then without a trailing "#}".
std::string_view TrimScriptSymbol(std::string_view s);
// s without a leading "<js>" (if present), then without a trailing "</js>".
std::string_view TrimJsSymbol(std::string_view s);

// Runs one script text (markers removed). Each ${name} and {{name}} in it
// becomes c["name"], every name is looked up (once per occurrence), and the
// expression runs as `function handler(c) { return <script> }`. A script
// that names no variable is not run: its own text comes back as a string.
errors::Result<ScriptValue> TemplateScript(api::Client& apiClient, std::string_view templateStr,
                                           const Variables& variables);

// Converts the variable templates of one string.
errors::Result<json::Value> TemplateVariable(api::Client& apiClient, std::string_view templateStr,
                                             const Variables& variables);

// Converts one string: its script templates first, then the variable
// templates of the result.
errors::Result<json::Value> TemplateParse(api::Client& apiClient, std::string_view templateStr,
                                          const Variables& variables);

// Converts every string of a configuration value; maps and lists are changed
// in place. A failing string gives "替换模版[<string>]数据错误,<cause>";
// `failed`, when given, receives that string and where it sits.
struct TemplateFailure {
  std::string path;  // like [0].keys[1]; empty when `config` is the string itself
  std::string text;  // the string as written
};
errors::Status ConvertVariableInPlace(api::Client& apiClient, const Variables& variables, json::Value& config,
                                      TemplateFailure* failed = nullptr);
errors::Result<json::Value> ConvertVariable(api::Client& apiClient, const Variables& variables, json::Value config);

}  // namespace service::flow
