#include "service/flow/template.h"

#include <cctype>
#include <chrono>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "service/api/client.h"
#include "service/flow/engine/script_engine.h"

namespace service::flow {
namespace {

const re2::RE2& Compile(const char* pattern) {
  // Leaked on purpose: shared by every job until the process ends.
  auto* re = new re2::RE2(pattern);
  return *re;
}

std::string_view TrimAround(std::string_view s, std::string_view open, std::string_view close) {
  if (s.starts_with(open)) s.remove_prefix(open.size());
  if (s.ends_with(close)) s.remove_suffix(close.size());
  return s;
}

// Replaces every occurrence of `from` in s, scanning left to right.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  size_t pos = s.find(from);
  if (pos == std::string::npos) return;
  std::string out;
  out.reserve(s.size());
  size_t start = 0;
  while (pos != std::string::npos) {
    out.append(s, start, pos - start);
    out.append(to);
    start = pos + from.size();
    pos = s.find(from, start);
  }
  out.append(s, start, std::string::npos);
  s = std::move(out);
}

// The text every match of the pattern begins with; a string without it is
// not searched at all.
std::string_view Opening(const re2::RE2& re) {
  if (&re == &RegScripts()) return "{#";
  if (&re == &RegJS()) return "<js>";
  if (&re == &Reg()) return "${";
  if (&re == &RegTemplate()) return "{{";
  return {};
}

// Calls fn(matched text) for every match of re in s, leftmost first, without
// overlaps.
template <class Fn>
void ForEachMatch(const re2::RE2& re, std::string_view s, Fn fn) {
  if (s.find(Opening(re)) == std::string_view::npos) return;
  re2::StringPiece input(s.data(), s.size());
  re2::StringPiece match;
  size_t pos = 0;
  while (pos < s.size() && re.Match(input, pos, s.size(), re2::RE2::UNANCHORED, &match, 1)) {
    fn(std::string_view(match.data(), match.size()));
    size_t end = static_cast<size_t>(match.data() - s.data()) + match.size();
    pos = end > pos ? end : pos + 1;
  }
}

// Inner text -> matched text for one pair of forms; entries keep the order in
// which their inner text was first seen, and a later match replaces the
// matched text of an earlier one with the same inner text. Views into the
// searched string.
struct TemplateTable {
  std::vector<std::pair<std::string_view, std::string_view>> entries;
  std::unordered_map<std::string_view, size_t> index;  // inner text -> entry

  void Add(std::string_view inner, std::string_view matched) {
    auto [it, fresh] = index.try_emplace(inner, entries.size());
    if (fresh) {
      entries.emplace_back(inner, matched);
    } else {
      entries[it->second].second = matched;
    }
  }
};

TemplateTable BuildTable(std::string_view s, const re2::RE2& first, std::string_view (*trim_first)(std::string_view),
                         const re2::RE2& second, std::string_view (*trim_second)(std::string_view)) {
  TemplateTable table;
  ForEachMatch(first, s, [&](std::string_view m) { table.Add(trim_first(m), m); });
  ForEachMatch(second, s, [&](std::string_view m) { table.Add(trim_second(m), m); });
  return table;
}

// The markers of one template form.
struct Form {
  std::string_view open, close;
};
constexpr Form kScriptForm{"{#", "#}"};
constexpr Form kJsForm{"<js>", "</js>"};
constexpr Form kVarForm{"${", "}"};
constexpr Form kTemplateForm{"{{", "}}"};

// The first position at or after q where `needle` occurs, for a rising q:
// the text between two answers is searched once, so a whole pass is linear.
class NextOccurrence {
 public:
  NextOccurrence(std::string_view s, std::string_view needle) : s_(s), needle_(needle) {}
  size_t At(size_t q) {
    if (from_ == std::string_view::npos || q < from_ ||
        (found_ != std::string_view::npos && q > found_)) {
      from_ = q;
      found_ = s_.find(needle_, q);
    }
    return found_;
  }

 private:
  std::string_view s_, needle_;
  size_t from_ = std::string_view::npos;
  size_t found_ = std::string_view::npos;
};

// Replaces every occurrence of a matched text of `values` (matched text ->
// replacement) in s, in one pass from left to right; replacement text is not
// searched again. A matched text of form f is f.open, one or more characters
// other than a line break, and the first f.close after them, so at a given
// position only one text of each form can start: the one up to the next
// close. That makes the pass linear in the size of s, where replacing the
// matched texts one after the other costs the size of s for each of them.
std::string Substitute(std::string_view s, Form a, Form b,
                       const std::unordered_map<std::string_view, std::string>& values) {
  struct Scanner {
    Form form;
    NextOccurrence close, newline;
  };
  Scanner scanners[2] = {{a, {s, a.close}, {s, "\n"}}, {b, {s, b.close}, {s, "\n"}}};
  std::string out;
  out.reserve(s.size());
  size_t p = 0, copied = 0;
  while (p < s.size()) {
    bool replaced = false;
    for (auto& sc : scanners) {
      if (s.compare(p, sc.form.open.size(), sc.form.open) != 0) continue;
      size_t inner = p + sc.form.open.size();
      size_t close = sc.close.At(inner + 1);
      if (close == std::string_view::npos) continue;
      if (sc.newline.At(inner) < close) continue;
      size_t end = close + sc.form.close.size();
      auto it = values.find(s.substr(p, end - p));
      if (it == values.end()) continue;
      out.append(s, copied, p - copied);
      out += it->second;
      p = copied = end;
      replaced = true;
      break;
    }
    if (!replaced) ++p;
  }
  out.append(s, copied, std::string_view::npos);
  return out;
}

constexpr std::string_view kEscapedDollar = "@#$";

void ReplaceEscapedDollar(std::string& s) { ReplaceAll(s, kEscapedDollar, "$"); }

}  // namespace

const re2::RE2& RegScripts() {
  static const re2::RE2& re = Compile("{#(.+?)#}");
  return re;
}
const re2::RE2& RegJS() {
  static const re2::RE2& re = Compile("<js>(.+?)</js>");
  return re;
}
const re2::RE2& Reg() {
  static const re2::RE2& re = Compile("\\${(.+?)}");
  return re;
}
const re2::RE2& RegTemplate() {
  static const re2::RE2& re = Compile("{{(.+?)}}");
  return re;
}

std::string_view TrimSymbol(std::string_view s) { return TrimAround(s, "${", "}"); }
std::string_view TrimTemplateSymbol(std::string_view s) { return TrimAround(s, "{{", "}}"); }
std::string_view TrimScriptSymbol(std::string_view s) { return TrimAround(s, "{#", "#}"); }
std::string_view TrimJsSymbol(std::string_view s) { return TrimAround(s, "<js>", "</js>"); }

namespace {

// Resolution runs under the scripts' time limit, counted from the start of the
// conversion and checked between templates.
using Deadline = std::chrono::steady_clock::time_point;

errors::Status CheckDeadline(Deadline deadline) {
  if (std::chrono::steady_clock::now() < deadline) return {};
  auto limit =
      std::chrono::duration_cast<std::chrono::milliseconds>(GetScriptLimits().time).count();
  std::string text =
      limit % 1000 == 0 ? fmt::format("{}s", limit / 1000) : fmt::format("{}ms", limit);
  return std::unexpected(
      errors::Error("template resolution ran longer than " + text, errors::Kind::kJobLimit));
}

Deadline NewDeadline() { return std::chrono::steady_clock::now() + GetScriptLimits().time; }

// The script templates of one conversion, their variables looked up and
// evaluated ahead of the conversion, all in one request to a helper: their
// arguments are variables only (a script's result goes into the text around
// it, never into another script), so they resolve independently. The
// conversion then takes them in the order it meets them and gets the same
// results and errors, in the same order, as evaluating each where it is.
// Only a job that fails can tell: scripts after its failure may have been
// looked up and run.
struct Prepared {
  struct Item {
    std::string source;  // the script text, for checking the order
    // The variable lookup that failed; then the script was not evaluated.
    std::optional<errors::Error> lookup_error;
    ScriptCall call;
    // The evaluation's result; empty when it did not run (an earlier one
    // failed, or the resolution ran out of time first).
    std::optional<errors::Result<ScriptValue>> result;
  };
  std::vector<Item> items;
  size_t next = 0;
};

// What a script template turns into before it runs: the wrapper and the
// argument object, the variables looked up in order.
struct ScriptInput {
  std::string wrapper;
  json::Value funcParams;
};

// Each ${name} and {{name}} becomes c["name"]; every occurrence is looked
// up.
errors::Result<ScriptInput> BuildScript(api::Client& apiClient, std::string_view templateStr,
                                        const Variables& variables, Deadline deadline) {
  std::vector<std::string> params;
  std::unordered_map<std::string_view, std::string> rewrites;  // matched text -> c["name"]
  auto rewrite = [&](std::string_view matched, std::string_view name) {
    params.emplace_back(name);
    rewrites.try_emplace(matched, fmt::format("c[\"{}\"]", name));
  };
  ForEachMatch(Reg(), templateStr, [&](std::string_view m) { rewrite(m, TrimSymbol(m)); });
  ForEachMatch(RegTemplate(), templateStr, [&](std::string_view m) { rewrite(m, TrimTemplateSymbol(m)); });

  ScriptInput input{{}, json::Value::object()};
  for (const auto& name : params) {
    if (auto st = CheckDeadline(deadline); !st) return std::unexpected(st.error());
    auto v = GetVariableVal(apiClient, name, variables);
    if (!v) return std::unexpected(v.error());
    input.funcParams[name] = v->Native();
  }
  if (input.funcParams.empty()) return input;
  std::string rewritten = Substitute(templateStr, kVarForm, kTemplateForm, rewrites);
  input.wrapper = fmt::format("function handler(c) {{ return {} }}", rewritten);
  return input;
}

errors::Result<ScriptValue> ScriptResult(errors::Result<ScriptValue> result) {
  // A script stopped at its time limit is the task's own doing, not a
  // peer's slowness: its job fails without waiting for a retry.
  if (!result && result.error().is(errors::Kind::kTimeout)) {
    return std::unexpected(errors::Rekind(std::move(result.error()), errors::Kind::kJobLimit));
  }
  return result;
}

errors::Result<ScriptValue> Script(api::Client& apiClient, std::string_view templateStr,
                                   const Variables& variables, Deadline deadline, Prepared* prepared = nullptr) {
  if (prepared != nullptr && prepared->next < prepared->items.size() &&
      prepared->items[prepared->next].source == templateStr) {
    auto& item = prepared->items[prepared->next++];
    if (item.lookup_error) return std::unexpected(*item.lookup_error);
    // The deadline check its lookups made here (a prepared script has some).
    if (auto st = CheckDeadline(deadline); !st) return std::unexpected(st.error());
    if (item.result) return ScriptResult(std::move(*item.result));
    return ScriptResult(DoScript(item.call.script, item.call.args));
  }
  auto input = BuildScript(apiClient, templateStr, variables, deadline);
  if (!input) return std::unexpected(input.error());
  if (input->funcParams.empty()) {
    return ScriptValue{json::Value(std::string(templateStr)), std::string(templateStr)};
  }
  return ScriptResult(DoScript(input->wrapper, {std::move(input->funcParams)}));
}

errors::Result<json::Value> Variable(api::Client& apiClient, std::string_view templateStr,
                                     const Variables& variables, Deadline deadline) {
  TemplateTable table = BuildTable(templateStr, Reg(), TrimSymbol, RegTemplate(), TrimTemplateSymbol);
  if (table.entries.empty()) return json::Value(std::string(templateStr));
  std::unordered_map<std::string_view, std::string> texts;  // matched text -> value's text
  for (const auto& [name, matched] : table.entries) {
    if (auto st = CheckDeadline(deadline); !st) return std::unexpected(st.error());
    auto v = GetVariableVal(apiClient, name, variables);
    if (!v) return std::unexpected(v.error());
    if (table.entries.size() == 1 && templateStr == matched) return v->Native();
    texts.emplace(matched, v->Text());
  }
  return json::Value(Substitute(templateStr, kVarForm, kTemplateForm, texts));
}

errors::Result<json::Value> Parse(api::Client& apiClient, std::string_view templateStr,
                                  const Variables& variables, Deadline deadline, Prepared* prepared = nullptr) {
  TemplateTable table = BuildTable(templateStr, RegScripts(), TrimScriptSymbol, RegJS(), TrimJsSymbol);
  if (table.entries.empty()) return Variable(apiClient, templateStr, variables, deadline);
  std::unordered_map<std::string_view, std::string> texts;  // matched text -> script value's text
  for (const auto& [script, matched] : table.entries) {
    if (auto st = CheckDeadline(deadline); !st) return std::unexpected(st.error());
    auto v = Script(apiClient, script, variables, deadline, prepared);
    if (!v) return std::unexpected(v.error());
    if (table.entries.size() == 1 && templateStr == matched) return std::move(v->exported);
    texts.emplace(matched, std::move(v->text));
  }
  std::string out = Substitute(templateStr, kScriptForm, kJsForm, texts);
  return Variable(apiClient, out, variables, deadline);
}

// One step of a path into the configuration: .name for a plain member
// name, ["name"] (JSON-quoted) for any other, [i] for a list element.
std::string MemberStep(const std::string& key) {
  bool plain = !key.empty() && !std::isdigit(static_cast<unsigned char>(key[0]));
  for (char ch : key) {
    auto c = static_cast<unsigned char>(ch);
    plain = plain && (std::isalnum(c) || c == '_' || c == '$' || c == '#' || c >= 0x80);
  }
  if (plain) return "." + key;
  auto quoted = json::Marshal(json::Value(key));
  return "[" + (quoted ? *quoted : std::string("?")) + "]";
}

// `at`, when given, receives the string that failed and its path; the path
// is built on the way out, so a walk that succeeds costs nothing for it.
errors::Status Convert(api::Client& apiClient, const Variables& variables, json::Value& config,
                       Deadline deadline, TemplateFailure* at, Prepared* prepared) {
  switch (config.type()) {
    case json::Value::value_t::object: {
      auto& members = config.get_ref<json::Value::object_t&>();
      bool keys_change = false;
      for (const auto& [key, value] : members) keys_change = keys_change || key.find(kEscapedDollar) != std::string::npos;
      if (!keys_change) {
        // No key is rewritten: the values are converted where they are.
        for (auto& [key, value] : members) {
          if (auto st = Convert(apiClient, variables, value, deadline, at, prepared); !st) {
            if (at) at->path.insert(0, MemberStep(key));
            return st;
          }
        }
        return {};
      }
      // Each entry is converted once and stored under its rewritten key; a
      // rewritten key that collides with another takes the later entry.
      json::Value::object_t old = std::move(members);
      config = json::Value::object();
      auto& out = config.get_ref<json::Value::object_t&>();
      for (auto it = old.begin(); it != old.end(); ++it) {
        if (auto st = Convert(apiClient, variables, it->second, deadline, at, prepared); !st) {
          if (at) at->path.insert(0, MemberStep(it->first));
          // Leave the rest in place, unconverted; the caller drops the value.
          for (; it != old.end(); ++it) out.emplace(it->first, std::move(it->second));
          return st;
        }
        std::string key = it->first;
        ReplaceEscapedDollar(key);
        out[std::move(key)] = std::move(it->second);
      }
      return {};
    }
    case json::Value::value_t::array:
      for (size_t i = 0; i < config.size(); ++i) {
        if (auto st = Convert(apiClient, variables, config[i], deadline, at, prepared); !st) {
          if (at) at->path.insert(0, "[" + std::to_string(i) + "]");
          return st;
        }
      }
      return {};
    case json::Value::value_t::string: {
      const std::string& s = config.get_ref<const std::string&>();
      // Every template form and the escaped dollar hold one of these.
      if (s.find_first_of("{<$") == std::string::npos) return {};
      auto v = Parse(apiClient, s, variables, deadline, prepared);
      if (!v) {
        if (at) at->text = s;
        return errors::Failf("替换模版[{}]数据错误,{}", s, v.error().message());
      }
      if (v->is_string()) ReplaceEscapedDollar(v->get_ref<std::string&>());
      config = std::move(*v);
      return {};
    }
    default:
      return {};
  }
}

// Walks the configuration in Convert's order and prepares every script
// template that would run, up to the first variable lookup that fails.
// False once it stops.
bool Collect(api::Client& apiClient, const Variables& variables, const json::Value& config, Deadline deadline,
             Prepared& prepared) {
  switch (config.type()) {
    case json::Value::value_t::object:
      for (const auto& [key, value] : config.items()) {
        if (!Collect(apiClient, variables, value, deadline, prepared)) return false;
      }
      return true;
    case json::Value::value_t::array:
      for (const auto& value : config) {
        if (!Collect(apiClient, variables, value, deadline, prepared)) return false;
      }
      return true;
    case json::Value::value_t::string: {
      const std::string& s = config.get_ref<const std::string&>();
      if (s.find_first_of("{<$") == std::string::npos) return true;
      TemplateTable table = BuildTable(s, RegScripts(), TrimScriptSymbol, RegJS(), TrimJsSymbol);
      for (const auto& [script, matched] : table.entries) {
        if (!CheckDeadline(deadline)) return false;
        auto input = BuildScript(apiClient, script, variables, deadline);
        if (!input) {
          // A deadline passed is found again where the conversion checks it.
          if (input.error().is(errors::Kind::kJobLimit)) return false;
          prepared.items.push_back({std::string(script), std::move(input.error()), {}, std::nullopt});
          return false;
        }
        if (input->funcParams.empty()) continue;
        prepared.items.push_back(
            {std::string(script), std::nullopt, {std::move(input->wrapper), {std::move(input->funcParams)}}, {}});
      }
      return true;
    }
    default:
      return true;
  }
}

// Evaluates the prepared scripts together.
void EvaluatePrepared(Prepared& prepared, Deadline deadline) {
  std::vector<ScriptCall> calls;
  std::vector<size_t> at;
  for (size_t i = 0; i < prepared.items.size(); ++i) {
    if (prepared.items[i].lookup_error) continue;
    calls.push_back(std::move(prepared.items[i].call));
    at.push_back(i);
  }
  if (calls.empty()) return;
  auto results = DoScripts(calls, deadline);
  for (size_t j = 0; j < calls.size(); ++j) {
    auto& item = prepared.items[at[j]];
    item.call = std::move(calls[j]);
    if (j < results.size()) item.result = std::move(results[j]);
  }
}

}  // namespace

errors::Result<ScriptValue> TemplateScript(api::Client& apiClient, std::string_view templateStr,
                                           const Variables& variables) {
  return Script(apiClient, templateStr, variables, NewDeadline());
}

errors::Result<json::Value> TemplateVariable(api::Client& apiClient, std::string_view templateStr,
                                             const Variables& variables) {
  return Variable(apiClient, templateStr, variables, NewDeadline());
}

errors::Result<json::Value> TemplateParse(api::Client& apiClient, std::string_view templateStr,
                                          const Variables& variables) {
  return Parse(apiClient, templateStr, variables, NewDeadline());
}

errors::Status ConvertVariableInPlace(api::Client& apiClient, const Variables& variables,
                                      json::Value& config, TemplateFailure* failed) {
  const Deadline deadline = NewDeadline();
  Prepared prepared;
  Collect(apiClient, variables, config, deadline, prepared);
  EvaluatePrepared(prepared, deadline);
  return Convert(apiClient, variables, config, deadline, failed, &prepared);
}

errors::Result<json::Value> ConvertVariable(api::Client& apiClient, const Variables& variables, json::Value config) {
  if (auto st = ConvertVariableInPlace(apiClient, variables, config); !st) return std::unexpected(st.error());
  return config;
}

}  // namespace service::flow
