/*
 * Converts a QueryOption to and from JSON. ToJson starts with an empty object and lets the Put
 * helpers add a key just for a member that holds something; FromJson runs the Decode helpers key
 * by key into a local record and stops at the first error. Both functions spell the keys out, so a
 * new member needs a line in each.
 */
#include "service/init/mongodb/query_option.h"

namespace service::mongodb {

namespace {

template <class T>
void PutOptional(json::Value& out, const char* key, const std::optional<T>& v) {
  // Tests for presence, not for truth: a limit of 0 or a withCount of false is still written.
  if (v) out[key] = *v;
}

template <class M>
void PutMap(json::Value& out, const char* key, const M& m) {
  if (m.empty()) return;
  json::Value obj = json::Value::object();
  for (const auto& [k, v] : m) obj[k] = v;
  out[key] = std::move(obj);
}

void PutList(json::Value& out, const char* key, const std::vector<json::Value>& list) {
  if (list.empty()) return;
  out[key] = json::Value(list);
}

template <class T>
json::Status DecodeOptional(const json::Value& v, const char* key, std::optional<T>& out) {
  const json::Value* m = json::Member(v, key);
  if (m == nullptr || m->is_null()) return {};
  // Decoding goes into a temporary, so out stays unset when the value does not decode.
  T t{};
  if (auto s = json::Decode(m, t, key); !s) return s;
  out = t;
  return {};
}

json::Status DecodeObject(const json::Value& v, const char* key, std::map<std::string, json::Value>& out) {
  return json::Decode(json::Member(v, key), out, key);
}

json::Status DecodeList(const json::Value& v, const char* key, std::vector<json::Value>& out) {
  const json::Value* m = json::Member(v, key);
  if (m == nullptr || m->is_null()) return {};
  if (!m->is_array()) return std::unexpected(json::TypeError(*m, key, "array"));
  out.assign(m->begin(), m->end());
  return {};
}

}  // namespace

json::Value ToJson(const QueryOption& q) {
  json::Value out = json::Value::object();
  PutOptional(out, "limit", q.Limit);
  PutOptional(out, "skip", q.Skip);
  PutMap(out, "sort", q.Sort);
  PutMap(out, "filter", q.Filter);
  PutOptional(out, "withCount", q.WithCount);
  PutOptional(out, "withoutBody", q.WithoutBody);
  PutMap(out, "project", q.Project);
  PutMap(out, "groupFields", q.GroupFields);
  PutMap(out, "groupBy", q.GroupBy);
  PutOptional(out, "hasForeignKey", q.HasForeignKey);
  PutList(out, "queryLookupList", q.QueryLookupList);
  PutOptional(out, "sortFirst", q.SortFirst);
  // A pipeline that is set but empty is dropped by PutList, so it does not survive a round trip:
  // FromJson then finds no key and leaves it unset.
  if (q.Pipeline) PutList(out, "pipeline", *q.Pipeline);
  return out;
}

json::Status FromJson(const json::Value& v, QueryOption& q) {
  // A JSON null succeeds and leaves q as it was.
  if (v.is_null()) return {};
  if (!v.is_object()) return std::unexpected(json::TypeError(v, "", "object"));
  // Fields collect here and reach q in one move at the end. A failed decode therefore leaves q
  // unchanged, and a success also resets the members that the JSON does not carry.
  QueryOption out;
  if (auto s = DecodeOptional(v, "limit", out.Limit); !s) return s;
  if (auto s = DecodeOptional(v, "skip", out.Skip); !s) return s;
  if (const json::Value* m = json::Member(v, "sort"); m != nullptr && !m->is_null()) {
    if (!m->is_object()) return std::unexpected(json::TypeError(*m, "sort", "object"));
    for (const auto& [k, e] : m->items()) {
      int64_t n = 0;
      if (auto s = json::Decode(&e, n, "sort"); !s) return s;
      out.Sort[k] = n;
    }
  }
  if (auto s = DecodeObject(v, "filter", out.Filter); !s) return s;
  if (auto s = DecodeOptional(v, "withCount", out.WithCount); !s) return s;
  if (auto s = DecodeOptional(v, "withoutBody", out.WithoutBody); !s) return s;
  if (auto s = DecodeObject(v, "project", out.Project); !s) return s;
  if (auto s = DecodeObject(v, "groupFields", out.GroupFields); !s) return s;
  if (auto s = DecodeObject(v, "groupBy", out.GroupBy); !s) return s;
  if (auto s = DecodeOptional(v, "hasForeignKey", out.HasForeignKey); !s) return s;
  if (auto s = DecodeList(v, "queryLookupList", out.QueryLookupList); !s) return s;
  if (auto s = DecodeOptional(v, "sortFirst", out.SortFirst); !s) return s;
  if (const json::Value* m = json::Member(v, "pipeline"); m != nullptr && !m->is_null()) {
    // An empty array gives a Pipeline that is set but empty, unlike an absent or null key.
    std::vector<json::Value> stages;
    if (auto s = DecodeList(v, "pipeline", stages); !s) return s;
    out.Pipeline = std::move(stages);
  }
  q = std::move(out);
  return {};
}

}  // namespace service::mongodb
