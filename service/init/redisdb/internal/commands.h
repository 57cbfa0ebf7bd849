// The command words of each operation and the decoding of their replies,
// shared by the single-server and the cluster client.
#pragma once

#include "service/init/redisdb/internal/conn.h"

namespace service::redisdb::detail {

Argv GetArgs(std::string_view key);
Argv HGetArgs(std::string_view key, std::string_view field);
Argv HMGetArgs(std::string_view key, const std::vector<std::string>& fields);
Argv KeysArgs(std::string_view cmd, const std::vector<std::string>& keys);
Argv HDelArgs(std::string_view key, const std::vector<std::string>& fields);
Argv SetArgs(std::string_view key, std::string_view value, std::chrono::milliseconds expiration);
Argv HSetArgs(std::string_view cmd, std::string_view key, const FieldValues& values);
Argv HSetNXArgs(std::string_view key, std::string_view field, std::string_view value);
Argv SetNXArgs(std::string_view key, std::string_view value, std::chrono::milliseconds expiration);
Argv HGetAllArgs(std::string_view key);
// EVALSHA sha numkeys key... arg... (or EVAL source ...): the first key is
// word 3.
Argv EvalArgs(std::string_view cmd, std::string_view shaOrSource, const std::vector<std::string>& keys,
              const std::vector<std::string>& args);
// The same, taking the call's words.
Argv EvalArgs(std::string_view cmd, std::string_view shaOrSource, ScriptCall&& call);
inline constexpr int kEvalKeyIndex = 3;
// True for the server's NOSCRIPT answer to EVALSHA.
bool IsNoScript(const Error& e);

Result<std::string> AsText(Result<Reply> r);
Result<int64_t> AsInt(Result<Reply> r);
// An integer reply 1/0, or a status "OK" (true) and the null reply (false).
Result<bool> AsBool(Result<Reply> r);
Result<std::vector<std::optional<std::string>>> AsOptionalTexts(Result<Reply> r);
Result<std::map<std::string, std::string>> AsTextMap(Result<Reply> r);

// Replies of a batch as per-command results.
std::vector<Result<Reply>> ToResults(std::vector<Reply> replies);
// The replies of MULTI, the queued commands and EXEC as per-command results;
// an aborted transaction is one error.
Result<std::vector<Result<Reply>>> TxResults(std::vector<Reply> replies, size_t n);

}  // namespace service::redisdb::detail
