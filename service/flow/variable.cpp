/*
 * Resolves the name inside a variable template to a JSON value. A Document keeps one JSON text
 * plus an index of nodes, members and elements built while that text is written, so a dotted path
 * is walked without parsing again and a value is cut out as a slice of the text. GetVariableVal
 * asks the job's own variables first and turns to FindExtra for names holding "#$", which stand
 * for the current time, a system variable or a field of a record fetched through the API client.
 * Fetched records are indexed as Documents too, so both sources share the same path rules. The
 * JsonValue that comes back offers Native() for a template standing alone and Text() for one
 * inside longer text.
 */
#include "service/flow/variable.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "service/api/client.h"
#include "service/init/mongodb/query_option.h"

namespace service::flow {
namespace {

using Kind = JsonValue::Kind;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// An optional minus sign followed by decimal digits only.
bool IsIntegerText(std::string_view s) {
  if (!s.empty() && s.front() == '-') s.remove_prefix(1);
  // Rejects both an empty text and a lone "-".
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), IsDigit);
}

// Native values carry every number as a double.
void NumbersToDouble(json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned:
      // Integers beyond 2^53 are rounded here: 9007199254740993 becomes 9007199254740992. Text()
      // keeps such digits because it works from the raw text.
      v = v.get<double>();
      return;
    case json::Value::value_t::array:
    case json::Value::value_t::object:
      for (auto& e : v) NumbersToDouble(e);
      return;
    default:
      return;
  }
}

// Keeps empty parts: "a..b" gives "a", "" and "b", and an empty text gives one empty part, so
// callers may read the first part unchecked. The parts are views into s, which must outlive them.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// Joins the half-open range [from, to) with dots, undoing Split on '.'; an empty range gives an
// empty string.
std::string Join(const std::vector<std::string_view>& parts, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += '.';
    out.append(parts[i]);
  }
  return out;
}

// The order of an object's member index: shorter names first, then bytes.
// Most comparisons end at the length.
bool KeyLess(std::string_view a, std::string_view b) {
  // "b" sorts before "aa". AppendMembers sorts with this order and Find searches with it; if the
  // two differed, the binary search would miss members that exist.
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

}  // namespace

// JsonValue ------------------------------------------------------------------

JsonValue::JsonValue(Kind kind, std::string raw) : kind_(kind), raw_(std::move(raw)) {
  if (kind_ == Kind::kString) {
    // Without a backslash the text between the quotes is already the value, so the parser is
    // needed just for escapes. The size check keeps size() - 2 from wrapping around.
    if (raw_.find('\\') == std::string::npos && raw_.size() >= 2) {
      str_ = raw_.substr(1, raw_.size() - 2);
    } else if (auto v = json::Parse(raw_); v && v->is_string()) {
      str_ = v->get<std::string>();
    }
  } else if (kind_ == Kind::kNumber) {
    // from_chars does not depend on the locale; num_ keeps its initial value when the text does
    // not convert.
    std::from_chars(raw_.data(), raw_.data() + raw_.size(), num_);
  }
}

// Fills the fields directly instead of going through the constructor, which would have to decode
// again the text just quoted.
JsonValue JsonValue::String(std::string_view text) {
  std::string raw;
  json::AppendQuoted(raw, text);
  JsonValue v;
  v.kind_ = Kind::kString;
  v.raw_ = std::move(raw);
  v.str_ = std::string(text);
  return v;
}

json::Value JsonValue::Native() const {
  switch (kind_) {
    case Kind::kNull: return nullptr;
    case Kind::kFalse: return false;
    case Kind::kTrue: return true;
    case Kind::kNumber: return num_;
    case Kind::kString: return str_;
    case Kind::kObject:
    case Kind::kArray: {
      auto v = json::Parse(raw_);
      if (!v) return nullptr;  // not reached: raw_ was validated when read
      NumbersToDouble(*v);
      // The move is needed: *v is not a plain local variable, so returning it bare would copy the
      // whole tree.
      return std::move(*v);
    }
  }
  return nullptr;
}

std::string JsonValue::Text() const {
  switch (kind_) {
    case Kind::kNull: return {};
    case Kind::kFalse: return "false";
    case Kind::kTrue: return "true";
    // Integer text is returned digit for digit, so long ids survive. Other spellings go through
    // the double: "1.50" gives "1.5" and "1e3" gives "1000".
    case Kind::kNumber: return IsIntegerText(raw_) ? raw_ : PlainDecimal(num_);
    case Kind::kString: return str_;
    case Kind::kObject:
    case Kind::kArray: return raw_;
  }
  return {};
}

// Writes the shortest digits that read back as the same double, without an exponent. It takes the
// scientific form apart into sign, digits and exponent, then places the point itself.
std::string PlainDecimal(double d) {
  // These have no exponent to split on, so they must leave before the parsing below.
  if (!std::isfinite(d)) return std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf");
  char buf[64];
  // The shortest scientific form of a double takes at most 24 characters, so the buffer cannot run
  // out and r.ec needs no check.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));  // e.g. "-1.2345e+22"
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::string_view es = sci.substr(e + 1);
  // from_chars accepts a minus sign but not a plus sign; left in place, "+22" would leave exp at
  // 0.
  if (!es.empty() && es.front() == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  // The value is 0.<digits> * 10^(exp + 1); `point` digits stand before the point.
  int point = exp + 1;
  int n = static_cast<int>(digits.size());
  // 1.5e-03 has digits "15" and point -2, which gives "0." + "00" + "15" = 0.0015.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    // 1.2345e+22 has five digits and point 23, so 18 zeros follow the digits. Zero itself lands
    // here as "0" with none added.
    out += digits;
    out.append(static_cast<size_t>(point - n), '0');
  } else {
    // 1.25e+01 has digits "125" and point 2, which gives "12.5".
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point), std::string::npos);
  }
  return out;
}

// Document -------------------------------------------------------------------

// Fills the index while the codec writes the text: every value arrives after
// its members, so a finished container takes the last of the pending values
// (and, for an object, the last of the pending member names) as its own.
class Document::Indexer final : public json::MarshalObserver {
 public:
  explicit Indexer(Document& doc) : doc_(doc) {}

  void OnKey(const std::string& key, size_t begin, size_t end) override {
    // The + 1 steps over the opening quote, so an unescaped name is read straight from the
    // document's text. The node number stays 0 until the enclosing object finishes.
    MemberRef m{static_cast<uint32_t>(begin + 1), static_cast<uint32_t>(key.size()), false, 0};
    if (end - begin != key.size() + 2) {  // written with escapes: keep the name itself
      m.key_begin = static_cast<uint32_t>(doc_.keys_.size());
      m.escaped = true;
      doc_.keys_ += key;
    }
    keys_.push_back(m);
  }

  // For {"a":[1,2]} the nodes are 0 for 1, 1 for 2, 2 for the array and 3 for the object. The
  // array takes pending values 0 and 1 and leaves 2; the object then takes 2 under "a" and leaves
  // 3, the root.
  void OnValue(const json::Value& v, size_t begin, size_t end) override {
    // Node offsets are 32 bits wide. The callback returns nothing, so the flag carries the failure
    // to FromValue, which drops the document.
    if (end >= std::numeric_limits<uint32_t>::max()) too_large = true;
    Node n{KindOf(v), static_cast<uint32_t>(begin), static_cast<uint32_t>(end), 0, 0};
    if (v.is_object() || v.is_array()) {
      size_t count = v.size();
      auto values = values_.end() - static_cast<std::ptrdiff_t>(count);
      n.count = static_cast<uint32_t>(count);
      if (v.is_object()) {
        auto keys = keys_.end() - static_cast<std::ptrdiff_t>(count);
        // Nested objects have already removed their own names, so the last `count` names and
        // values belong to this object, in the same order. Pairing must come before AppendMembers,
        // which sorts the names.
        for (auto k = keys; k != keys_.end(); ++k) k->node = *values++;
        n.first = doc_.AppendMembers(keys, keys_.end());
        keys_.erase(keys, keys_.end());
      } else {
        // Children finished earlier and appended their blocks then, so this container's entries
        // form one unbroken run from `first`.
        n.first = static_cast<uint32_t>(doc_.elements_.size());
        doc_.elements_.insert(doc_.elements_.end(), values, values_.end());
      }
      values_.erase(values_.end() - static_cast<std::ptrdiff_t>(count), values_.end());
    }
    doc_.nodes_.push_back(n);
    values_.push_back(static_cast<uint32_t>(doc_.nodes_.size() - 1));
  }

  bool too_large = false;

 private:
  static Kind KindOf(const json::Value& v) {
    switch (v.type()) {
      case json::Value::value_t::null: return Kind::kNull;
      case json::Value::value_t::boolean: return v.get<bool>() ? Kind::kTrue : Kind::kFalse;
      case json::Value::value_t::string: return Kind::kString;
      case json::Value::value_t::object: return Kind::kObject;
      case json::Value::value_t::array: return Kind::kArray;
      default: return Kind::kNumber;  // the codec writes nothing else
    }
  }

  Document& doc_;
  std::vector<uint32_t> values_;  // finished values not yet taken by a container
  std::vector<MemberRef> keys_;   // member names not yet taken by an object
};

errors::Result<Document> Document::FromValue(const json::Value& v) {
  Document doc;
  Indexer index(doc);
  if (auto st = json::AppendMarshal(doc.text_, v, &index); !st) return std::unexpected(st.error());
  if (index.too_large) return errors::Failf("json: document too large at offset 0");
  // The outermost value finishes last, so its node is the last one.
  doc.root_ = static_cast<uint32_t>(doc.nodes_.size() - 1);
  return doc;
}

// Called while the text is still being written; the sort can read the names because they are
// already in text_ or keys_.
uint32_t Document::AppendMembers(std::vector<MemberRef>::iterator begin, std::vector<MemberRef>::iterator end) {
  // Sorted by name; stable so that the first of equal names is found first.
  std::stable_sort(begin, end, [&](const MemberRef& a, const MemberRef& b) { return KeyLess(Key(a), Key(b)); });
  auto first = static_cast<uint32_t>(members_.size());
  members_.insert(members_.end(), begin, end);
  return first;
}

std::string_view Document::Key(const MemberRef& m) const {
  const std::string& base = m.escaped ? keys_ : text_;
  return std::string_view(base).substr(m.key_begin, m.key_len);
}

// Returns a node number, or -1 when a step does not match. For {"a":[5,6]}, "a.1" goes from the
// object to the array to 6. An empty step looks for a member with an empty name, and a name
// containing a dot cannot be reached, since the path is cut at dots.
int64_t Document::Find(std::string_view path) const {
  if (nodes_.empty()) return -1;
  uint32_t cur = root_;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    std::string_view comp = path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    const Node& n = nodes_[cur];
    if (n.kind == Kind::kObject) {
      auto first = members_.begin() + n.first;
      auto last = first + n.count;
      auto it = std::lower_bound(first, last, comp,
                                 [&](const MemberRef& m, std::string_view k) { return KeyLess(Key(m), k); });
      if (it == last || Key(*it) != comp) return -1;
      cur = it->node;
    } else if (n.kind == Kind::kArray) {
      // from_chars would read "1x" as 1 and stop, so the step must be digits throughout.
      if (comp.empty() || !std::all_of(comp.begin(), comp.end(), IsDigit)) return -1;
      uint64_t index = 0;
      auto r = std::from_chars(comp.data(), comp.data() + comp.size(), index);
      // Catches an index too large for 64 bits as well as one past the end of the list.
      if (r.ec != std::errc() || index >= n.count) return -1;
      cur = elements_[n.first + index];
    } else {
      // A scalar has no members, so a path with steps left over finds nothing.
      return -1;
    }
    if (dot == std::string_view::npos) return cur;
    start = dot + 1;
  }
}

// Copies the slice, so the value does not depend on the document's lifetime. A string's slice
// includes its quotes, as the JsonValue constructor expects.
JsonValue Document::Make(uint32_t node) const {
  const Node& n = nodes_[node];
  return JsonValue(n.kind, text_.substr(n.begin, n.end - n.begin));
}

JsonValue Document::Get(std::string_view path) const {
  int64_t node = Find(path);
  if (node < 0) return {};
  return Make(static_cast<uint32_t>(node));
}

// SystemVariable ---------------------------------------------------------------

json::Status FromJson(const json::Value& v, SystemVariable& s) {
  // Null leaves s as it was.
  if (v.is_null()) return {};
  if (!v.is_object()) return std::unexpected(json::TypeError(v, "", "SystemVariable"));
  if (auto st = json::Decode(json::Member(v, "uid"), s.Uid, "uid"); !st) return st;
  if (auto st = json::Decode(json::Member(v, "type"), s.Type, "type"); !st) return st;
  return json::Decode(json::Member(v, "value"), s.Value, "value");
}

json::Value ToJson(const SystemVariable& s) {
  return json::Value{{"uid", s.Uid}, {"type", s.Type}, {"value", s.Value}};
}

// Lookups ----------------------------------------------------------------------

errors::Result<JsonValue> GetVariableVal(api::Client& apiClient, std::string_view param,
                                         const Variables& variables) {
  // The job's own variables win, so a "#$" name already present there causes no request.
  if (JsonValue v = variables.Get(param); v.exists()) return v;
  if (param.find("#$") != std::string_view::npos) return FindExtra(apiClient, param, variables);
  return errors::Failf("变量值[{}]不存在或格式不正确", param);
}

namespace {

errors::Result<JsonValue> SystemTime(std::string_view param) {
  auto pieces = Split(param, ',');
  // The caller matched just the beginning, so a name such as "#$timeout" arrives here and is
  // refused.
  if (pieces[0] != "#$time") return errors::Failf("系统时间变量格式不正确");
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // "#$time,date" gives the date alone; another second part, or none, gives date and time in the
  // process's local time zone.
  bool date_only = pieces.size() >= 2 && pieces[1] == "date";
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, date_only ? "%Y-%m-%d" : "%Y-%m-%d %H:%M:%S", &local);
  return JsonValue::String(std::string_view(buf, n));
}

// A header table holding only the project; the client adds its own entries.
api::Headers ProjectHeaders(const std::string& project) { return api::Headers{{"x-request-project", project}}; }

errors::Result<JsonValue> SystemVariableValue(api::Client& apiClient, std::string_view param,
                                              const std::string& project, std::string_view uid) {
  mongodb::QueryOption query;
  query.Filter = {{"uid", std::string(uid)}};
  query.Project = {{"uid", 1}, {"type", 1}, {"value", 1}};
  api::Headers headers = ProjectHeaders(project);
  json::Value answer;
  auto st = apiClient.FindSystemVariableQuery(headers, mongodb::ToJson(query), &answer);
  std::vector<SystemVariable> list;
  // Runs only after a successful request, so st holds the first failure of the two and one message
  // serves both.
  if (st) st = json::FromJson(answer, list);
  if (!st) return errors::Failf("项目[{}]查询系统变量[{}]错误,{}", project, param, st.error().message());
  if (list.empty()) return errors::Failf("项目[{}]系统变量[{}]未找到", project, uid);
  // The value may be of several JSON kinds; going through a Document gives it the same JsonValue
  // form as the job's variables.
  auto doc = Document::FromValue(ToJson(list.front()));
  if (!doc) return errors::Failf("项目[{}]系统变量[{}]值转字节错误,{}", project, param, doc.error().message());
  return doc->Get("value");
}

}  // namespace

errors::Result<JsonValue> FindExtra(api::Client& apiClient, std::string_view param, const Variables& variables) {
  // Must come before the split at dots: the time form separates its parts with commas and has no
  // field after the marker, which the check below would refuse.
  if (param.starts_with("#$time")) return SystemTime(param);

  auto comps = Split(param, '.');
  size_t marker = 0;
  for (size_t i = 0; i < comps.size(); ++i) {
    if (comps[i].starts_with("#$")) {
      marker = i;
      break;
    }
  }
  // Something must follow the marker, either a field or a system variable's uid. The code below
  // reads comps[marker + 1] relying on this.
  if (marker + 1 >= comps.size()) return errors::Failf("变量[{}]配置格式不正确", param);

  std::string project = variables.Get("#project").Text();
  if (project.empty()) return errors::Failf("项目ID变量为空");

  if (comps[marker] == "#$systemVariable") return SystemVariableValue(apiClient, param, project, comps[marker + 1]);

  // For "form.#$owner.dept.name" the prefix is "form.#$owner": the record's id is read from
  // "form.#$owner.id", its table from "form.#$owner._tableName", and "dept.name" is then looked up
  // in the fetched record.
  std::string prefix = Join(comps, 0, marker + 1);
  JsonValue id = variables.Get(prefix + ".id");
  std::string id_text = id.Text();
  if (id_text.empty()) return errors::Failf("项目[{}]变量[{}]ID变量为空", project, param);
  std::string table = variables.Get(prefix + "._tableName").Text();
  if (table.empty()) return errors::Failf("项目[{}]变量[{}]表名变量为空", project, param);

  // A table name outside the four below leaves this object empty, so the lookup at the end reports
  // the variable as not existing.
  json::Value record = json::Value::object();
  api::Headers headers = ProjectHeaders(project);
  if (table == "node") {
    // The stored id already answers a node's uid, so the request is spared.
    if (comps[marker + 1] == "uid") return id;
    if (auto st = apiClient.FindNodeById(headers, id_text, &record); !st) {
      return errors::Failf("项目[{}]变量[{}]查询资产错误,{}", project, param, st.error().message());
    }
  } else if (table == "user") {
    if (auto st = apiClient.FindUserById(headers, id_text, &record); !st) {
      return errors::Failf("项目[{}]变量[{}]查询用户错误,{}", project, param, st.error().message());
    }
  } else if (table == "model") {
    if (auto st = apiClient.FindModelById(headers, id_text, &record); !st) {
      return errors::Failf("项目[{}]变量[{}]查询模型错误,{}", project, param, st.error().message());
    }
  } else if (table == "department") {
    if (auto st = apiClient.FindDepartmentById(headers, id_text, &record); !st) {
      return errors::Failf("项目[{}]变量[{}]查询部门错误,{}", project, param, st.error().message());
    }
  }

  auto doc = Document::FromValue(record);
  if (!doc) return errors::Failf("项目[{}]变量[{}]查询数据转字节错误,{}", project, param, doc.error().message());
  JsonValue field = doc->Get(Join(comps, marker + 1, comps.size()));
  if (!field.exists()) return errors::Failf("项目[{}]变量[{}]变量不存在", project, param);
  return field;
}

}  // namespace service::flow
