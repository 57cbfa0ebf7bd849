#include "service/flow/template.h"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "service/api/client.h"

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
// matched text of an earlier one with the same inner text.
struct TemplateTable {
  std::vector<std::pair<std::string, std::string>> entries;

  void Add(std::string_view inner, std::string_view matched) {
    for (auto& [k, v] : entries) {
      if (k == inner) {
        v = matched;
        return;
      }
    }
    entries.emplace_back(inner, matched);
  }
};

TemplateTable BuildTable(std::string_view s, const re2::RE2& first, std::string_view (*trim_first)(std::string_view),
                         const re2::RE2& second, std::string_view (*trim_second)(std::string_view)) {
  TemplateTable table;
  ForEachMatch(first, s, [&](std::string_view m) { table.Add(trim_first(m), m); });
  ForEachMatch(second, s, [&](std::string_view m) { table.Add(trim_second(m), m); });
  return table;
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

errors::Result<ScriptValue> TemplateScript(api::Client& apiClient, std::string_view templateStr,
                                           const Variables& variables) {
  std::string rewritten(templateStr);
  std::vector<std::string> params;
  auto rewrite = [&](std::string_view matched, std::string_view name) {
    params.emplace_back(name);
    ReplaceAll(rewritten, matched, fmt::format("c[\"{}\"]", name));
  };
  ForEachMatch(Reg(), templateStr, [&](std::string_view m) { rewrite(m, TrimSymbol(m)); });
  ForEachMatch(RegTemplate(), templateStr, [&](std::string_view m) { rewrite(m, TrimTemplateSymbol(m)); });

  json::Value funcParams = json::Value::object();
  for (const auto& name : params) {
    auto v = GetVariableVal(apiClient, name, variables);
    if (!v) return std::unexpected(v.error());
    funcParams[name] = v->Native();
  }
  if (funcParams.empty()) {
    return ScriptValue{json::Value(std::string(templateStr)), std::string(templateStr)};
  }
  std::string wrapper = fmt::format("function handler(c) {{ return {} }}", rewritten);
  return DoScript(wrapper, {std::move(funcParams)});
}

errors::Result<json::Value> TemplateVariable(api::Client& apiClient, std::string_view templateStr,
                                             const Variables& variables) {
  TemplateTable table = BuildTable(templateStr, Reg(), TrimSymbol, RegTemplate(), TrimTemplateSymbol);
  if (table.entries.empty()) return json::Value(std::string(templateStr));
  std::string out(templateStr);
  if (table.entries.size() == 1) {
    const auto& [name, matched] = table.entries.front();
    auto v = GetVariableVal(apiClient, name, variables);
    if (!v) return std::unexpected(v.error());
    if (templateStr == matched) return v->Native();
    ReplaceAll(out, matched, v->Text());
    return json::Value(std::move(out));
  }
  for (const auto& [name, matched] : table.entries) {
    auto v = GetVariableVal(apiClient, name, variables);
    if (!v) return std::unexpected(v.error());
    ReplaceAll(out, matched, v->Text());
  }
  return json::Value(std::move(out));
}

errors::Result<json::Value> TemplateParse(api::Client& apiClient, std::string_view templateStr,
                                          const Variables& variables) {
  TemplateTable table = BuildTable(templateStr, RegScripts(), TrimScriptSymbol, RegJS(), TrimJsSymbol);
  std::string out(templateStr);
  if (table.entries.size() == 1) {
    const auto& [script, matched] = table.entries.front();
    auto v = TemplateScript(apiClient, script, variables);
    if (!v) return std::unexpected(v.error());
    if (templateStr == matched) return std::move(v->exported);
    ReplaceAll(out, matched, v->text);
  } else {
    for (const auto& [script, matched] : table.entries) {
      auto v = TemplateScript(apiClient, script, variables);
      if (!v) return std::unexpected(v.error());
      ReplaceAll(out, matched, v->text);
    }
  }
  return TemplateVariable(apiClient, out, variables);
}

errors::Status ConvertVariableInPlace(api::Client& apiClient, const Variables& variables, json::Value& config) {
  switch (config.type()) {
    case json::Value::value_t::object: {
      auto& members = config.get_ref<json::Value::object_t&>();
      bool keys_change = false;
      for (const auto& [key, value] : members) keys_change = keys_change || key.find(kEscapedDollar) != std::string::npos;
      if (!keys_change) {
        // No key is rewritten: the values are converted where they are.
        for (auto& [key, value] : members) {
          if (auto st = ConvertVariableInPlace(apiClient, variables, value); !st) return st;
        }
        return {};
      }
      // Each entry is converted once and stored under its rewritten key; a
      // rewritten key that collides with another takes the later entry.
      json::Value::object_t old = std::move(members);
      config = json::Value::object();
      auto& out = config.get_ref<json::Value::object_t&>();
      for (auto it = old.begin(); it != old.end(); ++it) {
        if (auto st = ConvertVariableInPlace(apiClient, variables, it->second); !st) {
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
      for (auto& e : config) {
        if (auto st = ConvertVariableInPlace(apiClient, variables, e); !st) return st;
      }
      return {};
    case json::Value::value_t::string: {
      const std::string& s = config.get_ref<const std::string&>();
      // Every template form and the escaped dollar hold one of these.
      if (s.find_first_of("{<$") == std::string::npos) return {};
      auto v = TemplateParse(apiClient, s, variables);
      if (!v) return errors::Failf("替换模版[{}]数据错误,{}", s, v.error().message());
      if (v->is_string()) ReplaceEscapedDollar(v->get_ref<std::string&>());
      config = std::move(*v);
      return {};
    }
    default:
      return {};
  }
}

errors::Result<json::Value> ConvertVariable(api::Client& apiClient, const Variables& variables, json::Value config) {
  if (auto st = ConvertVariableInPlace(apiClient, variables, config); !st) return std::unexpected(st.error());
  return config;
}

}  // namespace service::flow
