// Format conversion: where the configuration file is found and how its JSON,
// YAML or TOML text becomes one tree with lower-case keys.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "service/errors/errors.h"
#include "service/util/json/json.h"

namespace app::config {

// The file extensions a configuration path may carry, in lookup order.
// Only json, toml, yaml and yml are read; the rest are reported unsupported.
inline constexpr const char* kKnownExtensions[] = {"json", "toml",  "yaml", "yml",
                                                   "properties", "props", "prop", "hcl",
                                                   "dotenv", "env", "ini"};

// Where a file is taken from and how it is parsed.
struct Located {
  std::string path;    // the file to read
  std::string format;  // its extension
};

// Picks the file to read: the first of `paths` that exists, each read exactly
// as named (a bare name lives in the working directory). Fails with
// "Config File "<name>" Not Found in "[<paths>]"" when none exists.
service::errors::Result<Located> Locate(const std::vector<std::string>& paths);

// Reads and parses the file into a tree of objects whose keys are all lower
// case. Fails with "Unsupported Config Type "<format>"" for a format that is not read,
// with the system's reason when the file cannot be read, and with
// "While parsing config: ..." when the text is malformed.
service::errors::Result<service::json::Value> ReadTree(const Located& file);

// Parses a text of the given format ("json", "yaml", "yml" or "toml") into
// a lower-cased key tree; the top level must be a mapping.
service::errors::Result<service::json::Value> ParseTree(std::string_view text,
                                                        std::string_view format);

// Replaces every leaf the tree holds by the environment variable named after
// the leaf's dotted path in upper case (LOG.LEVEL), when that variable is set
// and not empty. Keys the tree does not hold are not looked up.
void ApplyEnvironment(service::json::Value& tree);

}  // namespace app::config
