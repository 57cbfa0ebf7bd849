// Variable lookup: resolving the name inside a template to a JSON value.
//
// Most names are dotted paths into the flow's variables. Names holding "#$"
// reach further: the host's clock ("#$time", "#$time,date"), the project's
// system variables ("#$systemVariable.<uid>") and platform records that a
// variable refers to by id and table name ("#$dev.name").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "service/errors/errors.h"
#include "service/util/json/json.h"

namespace service::api {
class Client;
}  // namespace service::api

namespace service::flow {

// One value found by a lookup: its JSON kind, its JSON text as written in the
// document it came from, and (for strings and numbers) the decoded text or
// number. A default-made JsonValue is the missing value.
class JsonValue {
 public:
  enum class Kind { kNull, kFalse, kTrue, kNumber, kString, kObject, kArray };

  JsonValue() = default;
  // `raw` is one complete JSON value exactly as written; it is not checked.
  JsonValue(Kind kind, std::string raw);
  // A string value holding `text`.
  static JsonValue String(std::string_view text);
  // The value of a parsed document node.
  static JsonValue FromValue(const json::Value& v);

  Kind kind() const { return kind_; }
  // False for the missing value; a JSON null that is present exists.
  bool exists() const { return !raw_.empty(); }
  // The JSON text exactly as in its document (empty when missing).
  const std::string& raw() const { return raw_; }
  // The unquoted text of a string; empty for other kinds.
  const std::string& str() const { return str_; }
  // The number's value as a double; 0 for other kinds.
  double num() const { return num_; }

  // Native projection: null, booleans, doubles (every number), text, maps and
  // lists whose members are converted the same way. Missing gives null.
  json::Value Native() const;
  // Text projection: a string without quotes; a number as written when that
  // is an optional minus and decimal digits only, else the double in plain
  // decimal with the fewest digits that read back (no exponent); true/false;
  // null and missing give ""; an object or list its JSON text.
  std::string Text() const;

 private:
  Kind kind_ = Kind::kNull;
  std::string raw_;
  std::string str_;
  double num_ = 0;
};

// The shortest plain decimal text of a finite double that reads back to the
// same value, never in exponent form (1e2 -> "100", 1e-7 -> "0.0000001").
std::string PlainDecimal(double d);

// A JSON document prepared for path lookups: its text and an index of every
// value in it, built once. Lookups walk the index and never re-read the text.
// Moving keeps the index valid; the document is read-only once made.
class Document {
 public:
  Document() = default;
  // The document of v's text as the process's JSON codec writes it; the index
  // is filled while the text is written, so the text is never read back.
  static errors::Result<Document> FromValue(const json::Value& v);

  const std::string& text() const { return text_; }

  // The value at `path`: member names separated by ".", taken literally
  // ("#project", "a$b" and "x,y" are ordinary names); on a list, a component
  // of decimal digits selects an element from 0. Missing gives a JsonValue
  // that does not exist.
  JsonValue Get(std::string_view path) const;

 private:
  struct Node {
    JsonValue::Kind kind;
    uint32_t begin;  // byte range of the value's text
    uint32_t end;
    uint32_t first;  // first child in members_ (objects) or elements_ (lists)
    uint32_t count;
  };
  struct MemberRef {
    uint32_t key_begin;  // into text_ or, when escaped, into keys_
    uint32_t key_len;
    bool escaped;
    uint32_t node;
  };
  class Indexer;

  // Appends one object's members to members_ in lookup order; returns the
  // position of the first.
  uint32_t AppendMembers(std::vector<MemberRef>::iterator begin, std::vector<MemberRef>::iterator end);

  std::string_view Key(const MemberRef& m) const;
  int64_t Find(std::string_view path) const;
  JsonValue Make(uint32_t node) const;

  std::string text_;
  std::string keys_;  // decoded member names that held escapes
  std::vector<Node> nodes_;
  std::vector<MemberRef> members_;  // each object's members, by name length, then name
  std::vector<uint32_t> elements_;  // each list's elements, in order
  uint32_t root_ = 0;
};

// One system variable of a project as the platform returns it.
struct SystemVariable {
  std::string Uid;    // uid: the name, unique within the project
  std::string Type;   // type: the kind, as the platform stores it
  json::Value Value;  // value: the current value (null when not sent)
};
json::Status FromJson(const json::Value& v, SystemVariable& s);
json::Value ToJson(const SystemVariable& s);

// The flow's variables for one job: the document whose top level is an
// object holding "#project".
using Variables = Document;

// Resolves a template's variable name: a flow variable when the path exists
// (also over every special form), else a "#$" form through FindExtra, else
// "变量值[<name>]不存在或格式不正确".
errors::Result<JsonValue> GetVariableVal(api::Client& apiClient, std::string_view param,
                                         const Variables& variables);

// The "#$" forms: the clock, system variables and record references.
errors::Result<JsonValue> FindExtra(api::Client& apiClient, std::string_view param,
                                    const Variables& variables);

}  // namespace service::flow
