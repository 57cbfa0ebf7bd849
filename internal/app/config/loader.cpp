// The configuration schema: one list of every record's fields drives
// decoding a tree into Config and printing Config back.
#include "internal/app/config/loader.h"

#include <charconv>
#include <cmath>
#include <concepts>
#include <optional>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "service/errors/quote.h"

namespace app::config {
namespace {

namespace json = service::json;
namespace errors = service::errors;
using json::Value;

// ---- the schema ------------------------------------------------------------

// Marks a field whose value is never shown (printed masked, left out of
// decode errors).
struct Secret {};
inline constexpr Secret kSecret;

// Marks a URL field whose user part may carry a password: printed with the
// password masked.
struct Url {};
inline constexpr Url kUrl;

// Ignoring const lets one field list serve both directions: Decode walks a mutable record, Render
// a const one.
template <class R, class Record>
concept RecordOf = std::same_as<std::remove_const_t<R>, Record>;

// Every record's fields, written once and in printing order: the
// configuration key (matched in any letter case, printed as written) and the
// member, whose type gives the kind. Decoding and printing both walk these
// lists with a visitor that has Field(name, member[, kSecret or kUrl]) and
// Section(name, record); an optional record is a section the file may leave
// out. A new setting is one line here.
template <RecordOf<service::config::Log> R, class V>
void VisitFields(R& r, V& v) {
  v.Field("Level", r.Level);
  v.Field("Format", r.Format);
  v.Field("Output", r.Output);
  v.Field("OutputFile", r.OutputFile);
  v.Field("MaxAge", r.MaxAge);
  v.Field("RotationTime", r.RotationTime);
  v.Field("RotationSize", r.RotationSize);
  v.Field("RotationCount", r.RotationCount);
  v.Field("EnableHook", r.EnableHook);
  v.Field("HookLevels", r.HookLevels);
  v.Field("Hook", r.Hook);
  v.Field("HookMaxThread", r.HookMaxThread);
  v.Field("HookMaxBuffer", r.HookMaxBuffer);
}

template <RecordOf<service::config::Zeebe> R, class V>
void VisitFields(R& r, V& v) {
  v.Field("GatewayAddress", r.GatewayAddress);
  v.Field("UsePlaintextConnection", r.UsePlaintextConnection);
  v.Field("Stream", r.Stream);
  v.Field("TenantIds", r.TenantIds);
}

template <RecordOf<service::config::Redis> R, class V>
void VisitFields(R& r, V& v) {
  v.Field("Type", r.Type);
  v.Field("Addrs", r.Addrs);
  v.Field("Password", r.Password, kSecret);
  v.Field("PoolSize", r.PoolSize);
  v.Field("DialTimeout", r.DialTimeout);
  v.Field("ReadTimeout", r.ReadTimeout);
  v.Field("WriteTimeout", r.WriteTimeout);
}

template <RecordOf<service::config::API> R, class V>
void VisitFields(R& r, V& v) {
  v.Field("Schema", r.Schema);
  v.Field("Host", r.Host, kUrl);
  v.Field("Timeout", r.Timeout);
}

template <RecordOf<service::config::Metrics> R, class V>
void VisitFields(R& r, V& v) {
  v.Field("Address", r.Address);
}

template <RecordOf<service::config::AssetLease> R, class V>
void VisitFields(R& r, V& v) {
  v.Field("Disabled", r.Disabled);
}

template <RecordOf<service::config::Job> R, class V>
void VisitFields(R& r, V& v) {
  v.Field("RetryBackOff", r.RetryBackOff);
  v.Field("BudgetValues", r.BudgetValues);
  v.Field("BudgetBytes", r.BudgetBytes);
}

template <RecordOf<Config> R, class V>
void VisitFields(R& r, V& v) {
  v.Field("RunMode", r.RunMode);
  v.Field("PrintConfig", r.PrintConfig);
  v.Field("FlowTypeName", r.FlowTypeName);
  v.Section("Log", r.Log);
  v.Section("Zeebe", r.Zeebe);
  v.Section("Redis", r.Redis);
  v.Section("API", r.API);
  // Present only when the file names it; printed only then.
  v.Section("Metrics", r.Metrics);
  v.Section("AssetLease", r.AssetLease);
  v.Section("Job", r.Job);
}

// ---- decoding --------------------------------------------------------------

std::string_view Kind(const Value& v) {
  switch (v.type()) {
    case Value::value_t::string: return "string";
    case Value::value_t::number_integer: return "int";
    case Value::value_t::number_unsigned: return "uint";
    case Value::value_t::number_float: return "float";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::array: return "list";
    case Value::value_t::object: return "map";
    case Value::value_t::null: return "null";
    default: return "unknown";
  }
}

// The shortest digits that read back as the same double, without an exponent: 1e21 gives
// "1000000000000000000000" and 3.0 gives "3". The buffer holds any double in this form, as the
// longest take under 330 characters.
std::string ShortestFixed(double d) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (r.ec != std::errc()) return fmt::format("{}", d);
  return std::string(buf, r.ptr);
}

// The value as an error message shows it: text bare, without JSON quotes, floats in the form
// AsText would store, the rest as JSON. If the JSON can't be made, the kind's name stands in, so
// reporting an error doesn't itself fail.
std::string ValueText(const Value& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_float()) return ShortestFixed(v.get<double>());
  auto m = json::Marshal(v);
  return m ? *m : std::string(Kind(v));
}

// Converts tree values into members and gathers the failures in errs instead of stopping at the
// first, so one run reports all the bad fields. A missing or null value leaves its member at the
// default, and so does one that can't be converted.
struct Decoder {
  std::vector<std::string> errs;

  // A secret's message names the two types only, because the report ends up on standard error.
  void Unconvertible(const std::string& key, std::string_view want, const Value& v, bool secret) {
    if (secret) {
      errs.push_back(fmt::format("'{}' expected type '{}', got unconvertible type '{}'", key, want, Kind(v)));
    } else {
      errs.push_back(fmt::format("'{}' expected type '{}', got unconvertible type '{}', value: '{}'", key,
                                 want, Kind(v), ValueText(v)));
    }
  }

  // A member of a section: the key matches the field name in any letter case.
  static const Value* Get(const Value* obj, std::string_view name) {
    return obj == nullptr ? nullptr : json::Member(*obj, name);
  }

  // The section object, or null when absent; a section of another kind is an error.
  const Value* Section(const Value& root, std::string_view name) {
    const Value* v = json::Member(root, name);
    // An explicit null counts as absent, so a section written with nothing under it is no error.
    if (v == nullptr || v->is_null()) return nullptr;
    if (!v->is_object()) {
      // After the error is noted the section is handled like an absent one, so decoding goes on
      // and finds the errors in the other sections.
      errs.push_back(fmt::format("'{}' expected a map, got '{}'", name, Kind(*v)));
      return nullptr;
    }
    return v;
  }

  // Text into text, number into decimal text, truth value into "1" or "0".
  static std::optional<std::string> AsText(const Value& v) {
    // Null, lists and maps have no text form and give nullopt; the caller decides whether that is
    // an error.
    switch (v.type()) {
      case Value::value_t::string: return v.get<std::string>();
      case Value::value_t::number_integer: return std::to_string(v.get<int64_t>());
      case Value::value_t::number_unsigned: return std::to_string(v.get<uint64_t>());
      case Value::value_t::number_float: return ShortestFixed(v.get<double>());
      case Value::value_t::boolean: return std::string(v.get<bool>() ? "1" : "0");
      default: return std::nullopt;
    }
  }

  void Text(const Value* v, std::string& out, const std::string& key, bool secret = false) {
    if (v == nullptr || v->is_null()) return;
    if (auto s = AsText(*v)) {
      out = std::move(*s);
    } else {
      Unconvertible(key, "string", *v, secret);
    }
  }

  // A signed or unsigned 64-bit integer field: integers in range, floats
  // truncated, truth values as 1 and 0, decimal texts (empty text = 0).
  template <class T>
  void Integer(const Value* v, T& out, const std::string& key, const char* typeName) {
    if (v == nullptr || v->is_null()) return;
    // Both upper bounds are exact doubles one past the largest integer, hence the strict
    // comparison below. The largest int64, 9223372036854775807, has no double of its own and
    // rounds up to 9223372036854775808.0; casting that back would be undefined, so it is refused.
    constexpr double kLow = std::is_signed_v<T> ? -9223372036854775808.0 : 0.0;
    constexpr double kHigh = std::is_signed_v<T> ? 9223372036854775808.0 : 18446744073709551616.0;
    std::optional<T> r;
    switch (v->type()) {
      case Value::value_t::number_integer:
        // Refuses a negative number for an unsigned field: -1 leaves r empty rather than wrapping
        // to a huge value.
        if (std::in_range<T>(v->get<int64_t>())) r = static_cast<T>(v->get<int64_t>());
        break;
      case Value::value_t::number_unsigned:
        if (std::in_range<T>(v->get<uint64_t>())) r = static_cast<T>(v->get<uint64_t>());
        break;
      case Value::value_t::number_float: {
        // Truncated before the range check, so -0.5 becomes -0.0 and is accepted as 0 even by an
        // unsigned field, while -1.0 is refused. NaN and infinities fail isfinite.
        double d = std::trunc(v->get<double>());
        if (std::isfinite(d) && d >= kLow && d < kHigh) r = static_cast<T>(d);
        break;
      }
      case Value::value_t::boolean: r = v->get<bool>() ? 1 : 0; break;
      case Value::value_t::string: {
        std::string_view s = v->get_ref<const std::string&>();
        if (s.empty()) {
          r = 0;
          break;
        }
        // std::from_chars takes no leading plus, so one is dropped: "+5" reads as 5. Before a
        // minus it stays, so that "+-5" fails instead of reading as -5; a lone "+" fails too.
        if (s.front() == '+' && s.size() > 1 && s[1] != '-') s.remove_prefix(1);
        T n = 0;
        auto res = std::from_chars(s.data(), s.data() + s.size(), n, 10);
        // The whole text must be used up: "12ms", "1.5" and "12 " stop early and are errors, as is
        // a number too large for T or a minus sign in an unsigned field. The base is fixed at 10,
        // so "010" is ten.
        if (res.ec == std::errc() && res.ptr == s.data() + s.size()) r = n;
        break;
      }
      default: break;
    }
    // An empty r here means that no conversion applied or the value was out of range.
    if (r) {
      out = *r;
    } else {
      Unconvertible(key, typeName, *v, false);
    }
  }

  void Int(const Value* v, int64_t& out, const std::string& key) { Integer(v, out, key, "int64"); }
  void Uint(const Value* v, uint64_t& out, const std::string& key) { Integer(v, out, key, "uint64"); }

  void Bool(const Value* v, bool& out, const std::string& key) {
    if (v == nullptr || v->is_null()) return;
    std::optional<bool> r;
    switch (v->type()) {
      case Value::value_t::boolean: r = v->get<bool>(); break;
      case Value::value_t::number_integer: r = v->get<int64_t>() != 0; break;
      case Value::value_t::number_unsigned: r = v->get<uint64_t>() != 0; break;
      // Not truncated as Integer does: 0.5 is true here, but 0 in an integer field.
      case Value::value_t::number_float: r = v->get<double>() != 0; break;
      case Value::value_t::string: {
        const std::string& s = v->get_ref<const std::string&>();
        // Only these spellings count. Others, such as "yes", "on" or "tRUE", leave r empty and are
        // reported rather than taken as false.
        if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
          r = true;
        } else if (s.empty() || s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" ||
                   s == "False") {
          r = false;
        }
        break;
      }
      default: break;
    }
    if (r) {
      out = *r;
    } else {
      Unconvertible(key, "bool", *v, false);
    }
  }

  // A list, a comma-separated text, or one value as a list of one.
  void List(const Value* v, std::optional<std::vector<std::string>>& out, const std::string& key) {
    if (v == nullptr || v->is_null()) return;
    // Gathered apart from out, so a list with a bad item never replaces the default in part.
    std::vector<std::string> items;
    if (v->is_string()) {
      const std::string& s = v->get_ref<const std::string&>();
      // Empty text gives a list that is set but has no items, printed later as [] where an unset
      // one prints as null.
      if (!s.empty()) {
        size_t start = 0;
        while (true) {
          size_t comma = s.find(',', start);
          // Pieces are kept exactly as they stand between commas: "a, b" gives "a" and " b", and
          // "a,,b" or "a," yields an empty item.
          items.push_back(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
          if (comma == std::string::npos) break;
          start = comma + 1;
        }
      }
    } else if (v->is_array()) {
      // Text reports a bad item itself, under a path such as "Key[1]". The count shows afterwards
      // whether that happened, so each bad item is named before the list is given up.
      size_t before = errs.size();
      for (size_t i = 0; i < v->size(); ++i) {
        // A null item leaves this untouched and so enters the list as empty text, keeping the
        // positions of the others.
        std::string item;
        Text(&(*v)[i], item, fmt::format("{}[{}]", key, i));
        items.push_back(std::move(item));
      }
      if (errs.size() != before) return;
    } else if (auto s = AsText(*v)) {
      // A single number or truth value becomes a list of one: 8080 gives {"8080"}.
      items.push_back(std::move(*s));
    } else {
      Unconvertible(key, "[]string", *v, false);
      return;
    }
    out = std::move(items);
  }
};

// Decodes each field of a record from its section object, in schema order;
// errors name the field by its dotted path.
struct FieldDecoder {
  // Shared with the decoders of nested sections, so their errors land in one list, in schema
  // order.
  Decoder& d;
  // Never null: the Section methods return before building an inner decoder when the section is
  // absent.
  const Value* section;
  std::string prefix;  // "" at the top, else the section's name and "."

  const Value* At(std::string_view name) const { return Decoder::Get(section, name); }
  std::string Path(std::string_view name) const { return prefix + std::string(name); }

  void Field(std::string_view name, std::string& out) { d.Text(At(name), out, Path(name)); }
  void Field(std::string_view name, std::string& out, Secret) { d.Text(At(name), out, Path(name), true); }
  void Field(std::string_view name, std::string& out, Url) { d.Text(At(name), out, Path(name)); }
  void Field(std::string_view name, bool& out) { d.Bool(At(name), out, Path(name)); }
  void Field(std::string_view name, int64_t& out) { d.Int(At(name), out, Path(name)); }
  void Field(std::string_view name, uint64_t& out) { d.Uint(At(name), out, Path(name)); }
  void Field(std::string_view name, std::optional<std::vector<std::string>>& out) { d.List(At(name), out, Path(name)); }
  template <class R>
  void Section(std::string_view name, R& r) {
    const Value* s = d.Section(*section, name);
    // The record keeps its own defaults when the file leaves the section out.
    if (s == nullptr) return;
    FieldDecoder inner{d, s, Path(name) + "."};
    VisitFields(r, inner);
  }
  // An optional section is set exactly when the file names it.
  template <class R>
  void Section(std::string_view name, std::optional<R>& r) {
    const Value* s = d.Section(*section, name);
    if (s == nullptr) return;
    FieldDecoder inner{d, s, Path(name) + "."};
    // Emplaced before its fields are read, so an empty map still gives a set section with default
    // values. A null one stays unset, because Decoder::Section returns null for it.
    VisitFields(r.emplace(), inner);
  }
};

}  // namespace

// Decodes into a fresh record and moves it to out only when no field failed, so a failure leaves
// out as it was. Fields the tree doesn't name get the defaults of Config, not earlier values of
// out.
errors::Status Decode(const Value& tree, Config& out) {
  if (!tree.is_object()) {
    return std::unexpected(errors::Errorf("'' expected a map, got '{}'", Kind(tree)));
  }
  Config c;
  Decoder d;
  FieldDecoder fields{d, &tree, ""};
  // The walk follows the schema, not the tree, so a misspelled or unknown key raises no error; the
  // field it was meant for just keeps its default.
  VisitFields(c, fields);
  if (!d.errs.empty()) {
    // The report spans several lines: the count, an empty line, then one "* " line per error.
    std::string report = fmt::format("{} error(s) decoding:\n", d.errs.size());
    for (const auto& e : d.errs) report += "\n* " + e;
    return std::unexpected(errors::Error(std::move(report)));
  }
  out = std::move(c);
  return {};
}

namespace {

// Writes one record as indented JSON with members in the order they are added.
class OrderedWriter {
 public:
  explicit OrderedWriter(std::string& out) : out_(out) {}

  // Writes the brace alone. The line break comes with the first Key, so a record without members
  // prints as {}.
  void Open() {
    out_ += '{';
    first_.push_back(true);
  }
  void Close() {
    bool empty = first_.back();
    // Popped before Newline, which indents by the depth, so the closing brace lines up with the
    // line that opened the record.
    first_.pop_back();
    if (!empty) Newline();
    out_ += '}';
  }
  // Must come between Open and Close, since it reads the innermost entry of first_. The comma goes
  // before each member but the first, so none is left trailing when an optional section at the end
  // is skipped.
  void Key(std::string_view name) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
    Newline();
    service::json::AppendQuoted(out_, name);
    out_ += ": ";
  }
  void Text(std::string_view name, std::string_view v) {
    Key(name);
    service::json::AppendQuoted(out_, v);
  }
  void Int(std::string_view name, int64_t v) {
    Key(name);
    out_ += std::to_string(v);
  }
  void Uint(std::string_view name, uint64_t v) {
    Key(name);
    out_ += std::to_string(v);
  }
  void Bool(std::string_view name, bool v) {
    Key(name);
    out_ += v ? "true" : "false";
  }
  void List(std::string_view name, const std::optional<std::vector<std::string>>& v) {
    Key(name);
    if (!v) {
      out_ += "null";
      return;
    }
    out_ += '[';
    if (v->empty()) {
      out_ += ']';
      return;
    }
    // The items form a level of their own, with the same comma and indent bookkeeping as a
    // record's members.
    first_.push_back(true);
    for (const auto& s : *v) {
      if (!first_.back()) out_ += ',';
      first_.back() = false;
      Newline();
      service::json::AppendQuoted(out_, s);
    }
    first_.pop_back();
    Newline();
    out_ += ']';
  }

 private:
  void Newline() {
    out_ += '\n';
    // One space per open level: members of the outermost record get one, those of a section two,
    // and items of a list there three.
    out_.append(first_.size(), ' ');
  }
  // The caller's string, which must outlive the writer.
  std::string& out_;
  // One entry per open record or list, true until its first member is written; its size is also
  // the indent.
  std::vector<bool> first_;
};

// Prints each field of a record through the writer, in schema order.
struct FieldPrinter {
  OrderedWriter& w;

  void Field(std::string_view name, const std::string& v) { w.Text(name, v); }
  // An empty password prints as empty, so the output shows whether one is set; any other prints as
  // the same mask.
  void Field(std::string_view name, const std::string& v, Secret) { w.Text(name, v.empty() ? "" : kMaskedPassword); }
  void Field(std::string_view name, const std::string& v, Url) {
    w.Text(name, service::errors::MaskUrlPasswords(v));
  }
  void Field(std::string_view name, bool v) { w.Bool(name, v); }
  void Field(std::string_view name, int64_t v) { w.Int(name, v); }
  void Field(std::string_view name, uint64_t v) { w.Uint(name, v); }
  void Field(std::string_view name, const std::optional<std::vector<std::string>>& v) { w.List(name, v); }
  template <class R>
  void Section(std::string_view name, const R& r) {
    w.Key(name);
    w.Open();
    VisitFields(r, *this);
    w.Close();
  }
  template <class R>
  void Section(std::string_view name, const std::optional<R>& r) {
    // An unset section writes not even its key, so the commas around it still come out right.
    if (r) Section(name, *r);
  }
};

}  // namespace

// Ends without a line break; PrintWithJSON adds it.
std::string Render(const Config& c) {
  std::string out;
  OrderedWriter w(out);
  FieldPrinter fields{w};
  w.Open();
  VisitFields(c, fields);
  w.Close();
  return out;
}

// The environment is applied to the tree before decoding, so what it puts there goes through the
// same conversions and checks as values from the file. The stage in a failure tells FailureLine
// which wording to use. Only a fully successful Decode writes to out.
std::expected<void, LoadFailure> Load(const std::vector<std::string>& paths, Config& out) {
  auto file = Locate(paths);
  if (!file) return std::unexpected(LoadFailure{LoadFailure::kFile, file.error().message()});
  auto tree = ReadTree(*file);
  if (!tree) return std::unexpected(LoadFailure{LoadFailure::kFile, tree.error().message()});
  ApplyEnvironment(*tree);
  if (auto s = Decode(*tree, out); !s) {
    return std::unexpected(LoadFailure{LoadFailure::kDecode, s.error().message()});
  }
  return {};
}

// Gives the line with its line break but without a date, which LoadOrReport puts in front.
std::string FailureLine(const LoadFailure& f) {
  const char* head = f.stage == LoadFailure::kFile ? "Fatal error config file: " : "unable to decode into struct: ";
  return fmt::format("{} {}\n", head, f.text);
}

}  // namespace app::config
