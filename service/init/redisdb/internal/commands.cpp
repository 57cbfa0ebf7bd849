/*
 * Builds the word lists of commands and turns their replies into typed values. The builders size a
 * vector once and fill it in the order the server expects, without any I/O. The decoders take a
 * Result, pass a transport or server error through unchanged and reject a reply of another type
 * with an error naming both types. The batch decoders take raw replies instead, because a batch
 * keeps one result per command. No state is shared between calls.
 */
#include "service/init/redisdb/internal/commands.h"

#include <initializer_list>

namespace service::redisdb {

namespace detail {
namespace {

// A command of these words with room for `more`: each word is copied once
// (a braced list of strings would copy each twice).
Argv Words(std::initializer_list<std::string_view> words, size_t more = 0) {
  Argv a;
  a.reserve(words.size() + more);
  for (std::string_view w : words) a.emplace_back(w);
  return a;
}

// The expiration words of SET: EX for whole seconds, PX for another positive
// span, KEEPTTL for KeepTTL, none otherwise.
void AppendExpiration(Argv& a, std::chrono::milliseconds expiration) {
  // 2000 ms gives EX 2, while 1500 ms gives PX 1500, since EX would lose the half second. When no
  // word is added, SET clears an expiration the key already had, which is why keeping it needs a
  // word of its own.
  if (expiration.count() > 0) {
    if (expiration.count() % 1000 == 0) {
      a.push_back("EX");
      a.push_back(std::to_string(expiration.count() / 1000));
    } else {
      a.push_back("PX");
      a.push_back(std::to_string(expiration.count()));
    }
  } else if (expiration == KeepTTL) {
    a.push_back("KEEPTTL");
  }
}

Error Unexpected(const Reply& r, std::string_view want) {
  const char* got = "unknown";
  switch (r.type) {
    case Reply::Type::kNil: got = "nil"; break;
    case Reply::Type::kStatus: got = "status"; break;
    case Reply::Type::kString: got = "string"; break;
    case Reply::Type::kInteger: got = "integer"; break;
    case Reply::Type::kArray: got = "array"; break;
    case Reply::Type::kError: got = "error"; break;
  }
  return errors::Errorf("redis: unexpected {} reply, want {}", got, want);
}

}  // namespace

Argv GetArgs(std::string_view key) { return Words({"GET", key}); }
Argv HGetArgs(std::string_view key, std::string_view field) { return Words({"HGET", key, field}); }
Argv HMGetArgs(std::string_view key, const std::vector<std::string>& fields) {
  Argv a = Words({"HMGET", key}, fields.size());
  a.insert(a.end(), fields.begin(), fields.end());
  return a;
}
Argv KeysArgs(std::string_view cmd, const std::vector<std::string>& keys) {
  // An empty key list still yields the bare command word, which the server answers with an error.
  Argv a = Words({cmd}, keys.size());
  a.insert(a.end(), keys.begin(), keys.end());
  return a;
}
Argv HDelArgs(std::string_view key, const std::vector<std::string>& fields) {
  Argv a = Words({"HDEL", key}, fields.size());
  a.insert(a.end(), fields.begin(), fields.end());
  return a;
}
Argv SetArgs(std::string_view key, std::string_view value, std::chrono::milliseconds expiration) {
  Argv a = Words({"SET", key, value}, 2);
  AppendExpiration(a, expiration);
  return a;
}
Argv HSetArgs(std::string_view cmd, std::string_view key, const FieldValues& values) {
  Argv a = Words({cmd, key}, 2 * values.size());
  for (const auto& [f, v] : values) {
    a.push_back(f);
    a.push_back(v);
  }
  return a;
}
Argv HSetNXArgs(std::string_view key, std::string_view field, std::string_view value) {
  return Words({"HSETNX", key, field, value});
}
Argv SetNXArgs(std::string_view key, std::string_view value,
               std::chrono::milliseconds expiration) {
  // SETNX has no place for an expiration, so a lifetime needs SET with NX, which sets value and
  // lifetime in one step: 1500 ms gives SET key value PX 1500 NX. The two forms answer
  // differently, and AsBool accepts both.
  if (expiration.count() == 0) return Words({"SETNX", key, value});
  Argv a = Words({"SET", key, value}, 3);
  AppendExpiration(a, expiration);
  a.push_back("NX");
  return a;
}
Argv HGetAllArgs(std::string_view key) { return Words({"HGETALL", key}); }
Argv EvalArgs(std::string_view cmd, std::string_view shaOrSource, const std::vector<std::string>& keys,
              const std::vector<std::string>& args) {
  return EvalArgs(cmd, shaOrSource, ScriptCall{keys, args});
}
Argv EvalArgs(std::string_view cmd, std::string_view shaOrSource, ScriptCall&& call) {
  // The temporary count string lives until the end of this statement, so its view is still valid
  // while Words copies it. The count tells the server where the keys end: two keys and one
  // argument give cmd, source, 2, k1, k2, a1.
  Argv a = Words({cmd, shaOrSource, std::to_string(call.keys.size())}, call.keys.size() + call.args.size());
  for (auto& k : call.keys) a.push_back(std::move(k));
  for (auto& v : call.args) a.push_back(std::move(v));
  return a;
}

// The kind is tested as well as the text, so a timeout, which has its own kind, never matches.
bool IsNoScript(const Error& e) { return e.is(errors::Kind::kPlain) && e.message().starts_with("NOSCRIPT"); }

Result<std::string> AsText(Result<Reply> r) {
  if (!r) return errors::Fail(std::move(r.error()));
  // A null reply has normally become the nil error in ToResult, so a missing key leaves through
  // the branch above and not as a type mismatch.
  if (r->type != Reply::Type::kString && r->type != Reply::Type::kStatus)
    return errors::Fail(Unexpected(*r, "a text"));
  return std::move(r->str);
}

Result<int64_t> AsInt(Result<Reply> r) {
  if (!r) return errors::Fail(std::move(r.error()));
  if (r->type != Reply::Type::kInteger) return errors::Fail(Unexpected(*r, "an integer"));
  return r->integer;
}

Result<bool> AsBool(Result<Reply> r) {
  if (!r) {
    if (IsNil(r.error())) return false;  // SET ... NX that did not set
    return errors::Fail(std::move(r.error()));
  }
  // An integer other than 1 counts as false, not as an error.
  if (r->type == Reply::Type::kInteger) return r->integer == 1;
  if (r->type == Reply::Type::kStatus) return r->str == "OK";
  return errors::Fail(Unexpected(*r, "an integer or a status"));
}

Result<std::vector<std::optional<std::string>>> AsOptionalTexts(Result<Reply> r) {
  if (!r) return errors::Fail(std::move(r.error()));
  if (r->type != Reply::Type::kArray) return errors::Fail(Unexpected(*r, "an array"));
  std::vector<std::optional<std::string>> out;
  out.reserve(r->elements.size());
  // ToResult converts the outer reply alone, so a missing field is still a kNil element here. It
  // keeps its place as nullopt, and the output lines up with the requested fields: asking for a
  // and b with b absent gives {value, nullopt}.
  for (auto& e : r->elements) {
    if (e.type == Reply::Type::kNil) {
      out.emplace_back(std::nullopt);
    } else if (e.type == Reply::Type::kString || e.type == Reply::Type::kStatus) {
      out.emplace_back(std::move(e.str));
    } else {
      return errors::Fail(Unexpected(e, "a text or nil element"));
    }
  }
  return out;
}

Result<std::map<std::string, std::string>> AsTextMap(Result<Reply> r) {
  if (!r) return errors::Fail(std::move(r.error()));
  // An odd count is refused here, so the loop below cannot drop a last field without a value. An
  // empty array passes and gives an empty map.
  if (r->type != Reply::Type::kArray || r->elements.size() % 2 != 0)
    return errors::Fail(Unexpected(*r, "an array of field and value pairs"));
  std::map<std::string, std::string> out;
  for (size_t i = 0; i + 1 < r->elements.size(); i += 2) {
    auto& f = r->elements[i];
    auto& v = r->elements[i + 1];
    if (f.type != Reply::Type::kString || v.type != Reply::Type::kString)
      return errors::Fail(Unexpected(f.type != Reply::Type::kString ? f : v, "a text element"));
    // If a field is repeated, its last value wins.
    out.insert_or_assign(std::move(f.str), std::move(v.str));
  }
  return out;
}

std::vector<Result<Reply>> ToResults(std::vector<Reply> replies) {
  std::vector<Result<Reply>> out;
  out.reserve(replies.size());
  for (auto& r : replies) out.push_back(ToResult(std::move(r)));
  return out;
}

// For n = 2 the raw replies are four: MULTI's, two QUEUED and EXEC's. The results come from inside
// the EXEC reply; the QUEUED ones matter just when EXEC itself fails.
Result<std::vector<Result<Reply>>> TxResults(std::vector<Reply> replies, size_t n) {
  // MULTI, n x QUEUED, EXEC
  if (replies.size() != n + 2) return errors::Failf("redis: transaction reply count mismatch");
  if (replies[0].type == Reply::Type::kError) return errors::Fail(Error(replies[0].str));
  Reply& exec = replies.back();
  if (exec.type == Reply::Type::kError) {
    // EXECABORT: name the first command the server refused.
    for (size_t i = 1; i <= n; ++i) {
      if (replies[i].type == Reply::Type::kError)
        return errors::Failf("{} ({})", exec.str, replies[i].str);
    }
    return errors::Fail(Error(exec.str));
  }
  // EXEC answers null when a watched key has changed; none of the commands ran.
  if (exec.type == Reply::Type::kNil) return errors::Failf("redis: transaction aborted");
  if (exec.type != Reply::Type::kArray || exec.elements.size() != n)
    return errors::Fail(Unexpected(exec, "the transaction's array"));
  // A command that failed while running is an error element of the array, so it becomes the error
  // of its own result and leaves the others intact.
  return ToResults(std::move(exec.elements));
}

}  // namespace detail
}  // namespace service::redisdb
