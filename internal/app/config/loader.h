// The steps of loading the configuration, one by one, so each can be used
// and checked on its own. MustLoad (config.h) runs them in order: the file
// and its format (tree.h), then the schema (decoding and printing).
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "internal/app/config/config.h"
#include "internal/app/config/tree.h"
#include "service/errors/errors.h"
#include "service/util/json/json.h"

namespace app::config {

// Fills `out` from the tree with lenient value conversion. Keys without a
// field are ignored. On failure the error's text reports every failing key.
service::errors::Status Decode(const service::json::Value& tree, Config& out);

// C as the printed configuration: indented JSON in field order, one space
// per level, the Redis password masked.
std::string Render(const Config& c);

// The text shown instead of a non-empty Redis password.
inline constexpr const char* kMaskedPassword = "******";

// The whole load: locate, read, environment, decode.
struct LoadFailure {
  enum Stage { kFile, kDecode } stage;
  std::string text;
};
std::expected<void, LoadFailure> Load(const std::vector<std::string>& paths, Config& out);

// The fatal line MustLoad writes for a failure, without the date prefix.
std::string FailureLine(const LoadFailure& f);

}  // namespace app::config
