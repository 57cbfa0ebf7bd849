// Format conversion: finds the configuration file and turns its JSON, YAML or
// TOML text into one tree of objects with lower-case keys, the only input
// the schema (loader.cpp) reads.
#include "internal/app/config/tree.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <fmt/format.h>
#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>

#include "service/logger/layout.h"

namespace app::config {

namespace {

namespace json = service::json;
namespace errors = service::errors;
using json::Value;

// Changes ASCII letters only and ignores the locale; bytes of multi-byte UTF-8 characters pass
// through unchanged.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string ToLower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), Lower);
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), Upper);
  return out;
}

// The double-quoted form of s, escaped as the log writes texts.
std::string Quote(std::string_view s) {
  std::string out;
  service::logger::AppendQuotedText(out, s);
  return out;
}

// Gives one spelling per directory, so Locate can drop repeats by plain string comparison. With
// /srv as the working directory, "" becomes "/srv" and "./conf/" becomes "/srv/conf". The work is
// on the text alone, so symbolic links are not resolved, and a relative path stays relative when
// the working directory cannot be read.
std::string AbsoluteDir(const std::string& dir) {
  namespace fs = std::filesystem;
  fs::path p(dir.empty() ? "." : dir);
  if (!p.is_absolute()) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (!ec) p = cwd / p;
  }
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Anything stat can reach except a directory counts, including a pipe or the target of a symbolic
// link.
bool IsFile(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool IsReadFormat(std::string_view f) {
  return f == "json" || f == "yaml" || f == "yml" || f == "toml";
}

// Keys of every mapping in lower case; a later key wins over an earlier one
// that differs only in letter case.
Value LowerKeys(Value v) {
  if (v.is_object()) {
    Value out = Value::object();
    for (auto& [k, e] : v.items()) out[ToLower(k)] = LowerKeys(std::move(e));
    return out;
  }
  if (v.is_array()) {
    // Objects nested in arrays need lower-case keys as well, so the walk goes through the
    // elements.
    for (auto& e : v) e = LowerKeys(std::move(e));
  }
  return v;
}

errors::Error ParseError(std::string_view what) {
  return errors::Error("While parsing config: " + std::string(what));
}

// ---- JSON ------------------------------------------------------------------

errors::Result<Value> ParseJson(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) {
    // The parser quotes the text it stopped at; that may be a secret.
    std::string msg = v.error().message();
    if (auto cut = msg.find("; last read:"); cut != std::string::npos) msg.resize(cut);
    return std::unexpected(ParseError(msg));
  }
  if (!v->is_object()) {
    return std::unexpected(ParseError(fmt::format("json: the top level is {}, not an object", json::KindName(*v))));
  }
  return LowerKeys(std::move(*v));
}

// ---- YAML ------------------------------------------------------------------

bool AllDigits(std::string_view s, int base) {
  // An empty run is no number: a lone "-" loses its sign in YamlInteger, arrives here empty and
  // ends up as text.
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
              : base == 8 ? (c >= '0' && c <= '7')
                          : (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Reads decimal, 0x and 0o integers; nullopt passes the scalar on to YamlFloat. "0x1F" gives 31
// and "0o17" gives 15, but "017" is decimal 17, because a leading zero alone does not select
// octal.
std::optional<Value> YamlInteger(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body.front() == '-' || body.front() == '+')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  int base = 10;
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o')) {
    // The sizes differ exactly when a sign was removed. "-0x10" is refused here, YamlFloat refuses
    // it at the "x", and it stays text.
    if (s.size() != body.size()) return std::nullopt;  // no sign with a prefix
    base = body[1] == 'x' ? 16 : 8;
    body.remove_prefix(2);
  }
  if (!AllDigits(body, base)) return std::nullopt;
  uint64_t u = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), u, base);
  // The digits are already checked, so what fails here is a value beyond 64 bits.
  // 18446744073709551616 then becomes a double through YamlFloat.
  if (r.ec != std::errc() || r.ptr != body.data() + body.size()) return std::nullopt;
  if (!negative) {
    // Signed is preferred; just the upper half of the range, from 9223372036854775808 on, is
    // stored unsigned.
    if (u <= static_cast<uint64_t>(INT64_MAX)) return Value(static_cast<int64_t>(u));
    return Value(u);
  }
  if (u <= static_cast<uint64_t>(INT64_MAX)) return Value(-static_cast<int64_t>(u));
  // The magnitude of INT64_MIN is one more than int64_t can hold, so it cannot be made by negating
  // and gets its own case. Lower values fall through to YamlFloat.
  if (u == static_cast<uint64_t>(INT64_MAX) + 1) return Value(INT64_MIN);
  return std::nullopt;
}

// Checks the whole spelling by hand before converting, because from_chars would also take "inf"
// and "nan" and would stop quietly at trailing characters. "1.", ".5" and "1e3" pass; "1.2.3"
// stays text.
std::optional<Value> YamlFloat(std::string_view s) {
  // [-+]? ( \.[0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exp_digits;
    // An exponent mark needs digits after it, so "1e" and "1e+" stay text.
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // from_chars accepts a leading minus but not a plus. front() is valid because at least one digit
  // was found above.
  std::string_view body = s.front() == '+' ? s.substr(1) : s;
  double d = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), d);
  // A value outside the range of double, such as 1e400, is kept as text instead of becoming
  // infinity.
  if (r.ec != std::errc() || !std::isfinite(d)) return std::nullopt;
  return Value(d);
}

// A plain scalar takes the type its text spells (null, truth value, integer,
// number); anything else, and every quoted scalar, is text.
Value YamlScalar(const YAML::Node& n) {
  const std::string& s = n.Scalar();
  const std::string& tag = n.Tag();
  // yaml-cpp gives quoted scalars the tag "!", so a quoted "8080" stays text while a plain 8080
  // becomes an integer.
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return Value(s);
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Value(nullptr);
  if (s == "true" || s == "True" || s == "TRUE") return Value(true);
  if (s == "false" || s == "False" || s == "FALSE") return Value(false);
  // Integers are tried first because YamlFloat also accepts bare digits and would turn 42 into
  // 42.0.
  if (auto i = YamlInteger(s)) return *i;
  if (auto d = YamlFloat(s)) return *d;
  return Value(s);
}

Value FromYaml(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return Value(nullptr);
    case YAML::NodeType::Scalar:
      return YamlScalar(n);
    case YAML::NodeType::Sequence: {
      Value a = Value::array();
      for (const auto& e : n) a.push_back(FromYaml(e));
      return a;
    }
    case YAML::NodeType::Map: {
      Value o = Value::object();
      for (const auto& kv : n) {
        // A key that is itself a sequence or mapping is written back as YAML text, since object
        // keys must be strings.
        std::string key = kv.first.IsScalar() ? kv.first.Scalar() : YAML::Dump(kv.first);
        // "Log" and "log" land on the same key; the later one replaces the whole earlier value,
        // with no merging of their members.
        o[ToLower(key)] = FromYaml(kv.second);
      }
      return o;
    }
  }
  return Value(nullptr);
}

errors::Result<Value> ParseYaml(std::string_view text) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return std::unexpected(ParseError(fmt::format("yaml: {}", e.what())));
  }
  // A file that is empty or holds only comments is a valid configuration without settings, not an
  // error.
  if (root.IsNull() || !root.IsDefined()) return Value::object();
  if (!root.IsMap()) {
    return std::unexpected(ParseError("yaml: the top level is not a mapping"));
  }
  // yaml-cpp can also throw while nodes are being read, so the conversion needs its own handler.
  try {
    return FromYaml(root);
  } catch (const YAML::Exception& e) {
    return std::unexpected(ParseError(fmt::format("yaml: {}", e.what())));
  }
}

// ---- TOML ------------------------------------------------------------------

Value FromToml(const toml::node& n) {
  if (const auto* t = n.as_table()) {
    Value o = Value::object();
    // toml++ walks a table in sorted key order, not file order. Of "Log" and "log" the second
    // therefore wins, wherever each is written.
    for (const auto& [k, e] : *t) o[ToLower(k.str())] = FromToml(e);
    return o;
  }
  if (const auto* a = n.as_array()) {
    Value arr = Value::array();
    for (const auto& e : *a) arr.push_back(FromToml(e));
    return arr;
  }
  if (const auto* s = n.as_string()) return Value(s->get());
  if (const auto* i = n.as_integer()) return Value(i->get());
  if (const auto* d = n.as_floating_point()) {
    // JSON numbers cannot express infinity or NaN, so these are stored as their TOML text.
    if (!std::isfinite(d->get())) {
      std::ostringstream os;
      os << *d;
      return Value(os.str());
    }
    return Value(d->get());
  }
  if (const auto* b = n.as_boolean()) return Value(b->get());
  // Dates and times are kept as their TOML text.
  std::ostringstream os;
  n.visit([&](const auto& v) { os << v; });
  return Value(os.str());
}

// A TOML document is a table by definition, so the top level needs no check as in the JSON and
// YAML parsers.
errors::Result<Value> ParseToml(std::string_view text) {
  try {
    toml::table t = toml::parse(text);
    return FromToml(t);
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    return std::unexpected(ParseError(
        fmt::format("toml: {} (line {}, column {})", e.description(), where.line, where.column)));
  }
}

}  // namespace

// Splits "conf/app.yaml" into directory "conf/", base "app" and extension "yaml". The base and
// directories serve only the error text; the lookup uses each path as given.
errors::Result<Located> Locate(const std::vector<std::string>& paths) {
  std::string name = "config";
  std::vector<std::string> dirs;
  for (const std::string& p : paths) {
    size_t slash = p.rfind('/');
    std::string dir = slash == std::string::npos ? "" : p.substr(0, slash + 1);
    std::string file = slash == std::string::npos ? p : p.substr(slash + 1);
    // The dot is searched in the file name alone, so "conf.d/app" has no extension. ".env" has an
    // empty base, and `name` keeps its earlier value.
    size_t dot = file.rfind('.');
    std::string base = dot == std::string::npos ? file : file.substr(0, dot);
    std::string ext = dot == std::string::npos ? "" : file.substr(dot + 1);
    if (!base.empty()) name = base;
    std::string abs = AbsoluteDir(dir);
    if (std::find(dirs.begin(), dirs.end(), abs) == dirs.end()) dirs.push_back(abs);
    // The first existing file ends the search even if its extension is not readable; ReadTree then
    // reports that, and later paths are not tried.
    if (IsFile(p)) return Located{p, ext};
  }
  std::string list = "[";
  for (size_t i = 0; i < dirs.size(); ++i) {
    if (i > 0) list += ' ';
    list += dirs[i];
  }
  list += ']';
  return std::unexpected(errors::Errorf("Config File {} Not Found in {}", Quote(name), Quote(list)));
}

// Formats are compared exactly, so "JSON" in capitals is unsupported.
errors::Result<Value> ParseTree(std::string_view text, std::string_view format) {
  if (format == "json") return ParseJson(text);
  if (format == "yaml" || format == "yml") return ParseYaml(text);
  if (format == "toml") return ParseToml(text);
  return std::unexpected(errors::Errorf("Unsupported Config Type {}", Quote(format)));
}

errors::Result<Value> ReadTree(const Located& file) {
  // Checked before opening, so an unsupported extension is reported even when the file cannot be
  // read.
  if (!IsReadFormat(file.format)) {
    return std::unexpected(errors::Errorf("Unsupported Config Type {}", Quote(file.format)));
  }
  std::ifstream in(file.path, std::ios::binary);
  if (!in) {
    // Saved at once, before building the message can overwrite errno.
    int err = errno;
    return std::unexpected(errors::Errorf("open {}: {}", file.path, std::strerror(err)));
  }
  std::ostringstream buf;
  buf << in.rdbuf();
  // An empty file sets the fail bit on `buf`, not on `in`, so it passes here and reaches the
  // parser as empty text.
  if (in.bad()) return std::unexpected(errors::Errorf("read {}: I/O error", file.path));
  return ParseTree(buf.str(), file.format);
}

namespace {
// Walks objects and joins their keys with dots: "level" under "log" looks up LOG.LEVEL. Arrays are
// not entered; a whole array is one leaf and is replaced by a single text. The value is stored as
// text whatever type the leaf had, leaving the conversion to Decode.
void ApplyEnvironmentAt(Value& node, const std::string& path) {
  if (node.is_object()) {
    for (auto& [k, e] : node.items()) ApplyEnvironmentAt(e, path.empty() ? k : path + "." + k);
    return;
  }
  std::string name = ToUpper(path);
  const char* env = std::getenv(name.c_str());
  if (env != nullptr && *env != '\0') node = Value(std::string(env));
}
}  // namespace

void ApplyEnvironment(Value& tree) {
  // A root that is no object would be a leaf with an empty path, which names no variable.
  if (!tree.is_object()) return;
  ApplyEnvironmentAt(tree, "");
}

}  // namespace app::config
