#include "internal/app/config/config.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <fstream>
#include <thread>

#include "internal/app/config/loader.h"
#include "service/util/json/json.h"

namespace fs = std::filesystem;
namespace json = service::json;
using app::config::Config;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// A fresh directory under the system's temporary folder, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "ostrel-config-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = fs::canonical(made);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  std::string Write(const std::string& rel, const std::string& text) const {
    fs::path p = path_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }

 private:
  fs::path path_;
};

// Runs in another working directory and returns to the old one.
class ChangeDir {
 public:
  explicit ChangeDir(const fs::path& to) : old_(fs::current_path()) { fs::current_path(to); }
  ~ChangeDir() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// Sets an environment variable for one scope.
class EnvVar {
 public:
  EnvVar(std::string name, const std::string& value) : name_(std::move(name)) {
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  ~EnvVar() { ::unsetenv(name_.c_str()); }

 private:
  std::string name_;
};

json::Value Tree(std::string_view text, std::string_view format) {
  auto t = app::config::ParseTree(text, format);
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().message());
  return t ? *t : json::Value::object();
}

void ExpectSame(const Config& got, const Config& want, const std::string& what) {
  SCOPED_TRACE(what);
  EXPECT_EQ(got.RunMode, want.RunMode);
  EXPECT_EQ(got.PrintConfig, want.PrintConfig);
  EXPECT_EQ(got.FlowTypeName, want.FlowTypeName);
  EXPECT_EQ(got.Log.Level, want.Log.Level);
  EXPECT_EQ(got.Log.Format, want.Log.Format);
  EXPECT_EQ(got.Log.Output, want.Log.Output);
  EXPECT_EQ(got.Log.OutputFile, want.Log.OutputFile);
  EXPECT_EQ(got.Log.MaxAge, want.Log.MaxAge);
  EXPECT_EQ(got.Log.RotationTime, want.Log.RotationTime);
  EXPECT_EQ(got.Log.RotationSize, want.Log.RotationSize);
  EXPECT_EQ(got.Log.RotationCount, want.Log.RotationCount);
  EXPECT_EQ(got.Log.EnableHook, want.Log.EnableHook);
  EXPECT_EQ(got.Log.HookLevels, want.Log.HookLevels);
  EXPECT_EQ(got.Log.Hook, want.Log.Hook);
  EXPECT_EQ(got.Log.HookMaxThread, want.Log.HookMaxThread);
  EXPECT_EQ(got.Log.HookMaxBuffer, want.Log.HookMaxBuffer);
  EXPECT_EQ(got.Zeebe.GatewayAddress, want.Zeebe.GatewayAddress);
  EXPECT_EQ(got.Zeebe.UsePlaintextConnection, want.Zeebe.UsePlaintextConnection);
  EXPECT_EQ(got.Redis.Type, want.Redis.Type);
  EXPECT_EQ(got.Redis.Addrs, want.Redis.Addrs);
  EXPECT_EQ(got.Redis.Password, want.Redis.Password);
  EXPECT_EQ(got.Redis.PoolSize, want.Redis.PoolSize);
  EXPECT_EQ(got.API.Schema, want.API.Schema);
  EXPECT_EQ(got.API.Host, want.API.Host);
  EXPECT_EQ(got.API.Timeout, want.API.Timeout);
}

// The settings every key-case file below describes.
Config FullConfig() {
  Config c;
  c.RunMode = "debug";
  c.PrintConfig = true;
  c.FlowTypeName = "deleteProperty";
  c.Log.Level = 5;
  c.Log.Format = "json";
  c.Log.Output = "file";
  c.Log.OutputFile = "/var/log/ostrel/app.log";
  c.Log.MaxAge = 1440;
  c.Log.RotationTime = 60;
  c.Log.RotationSize = 1048576;
  c.Log.RotationCount = 7;
  c.Log.EnableHook = true;
  c.Log.HookLevels = std::vector<std::string>{"error", "warn"};
  c.Log.Hook = "mongo";
  c.Log.HookMaxThread = 2;
  c.Log.HookMaxBuffer = 100;
  c.Zeebe.GatewayAddress = "127.0.0.1:26500";
  c.Zeebe.UsePlaintextConnection = true;
  c.Redis.Type = "cluster";
  c.Redis.Addrs = std::vector<std::string>{"127.0.0.1:7000", "127.0.0.1:7001"};
  c.Redis.Password = "pw";
  c.Redis.PoolSize = 16;
  c.API.Schema = "https";
  c.API.Host = "gw:9000";
  c.API.Timeout = 30;
  return c;
}

// One file in the three formats, its keys written with `spell` applied.
struct Texts {
  std::string json, yaml, toml;
};

Texts FullTexts(std::string (*spell)(std::string)) {
  auto k = [&](const char* name) { return spell(name); };
  Texts t;
  t.json = "{\"" + k("RunMode") + "\": \"debug\", \"" + k("PrintConfig") + "\": true, \"" + k("FlowTypeName") +
           "\": \"deleteProperty\", \"" + k("Log") + "\": {\"" + k("Level") + "\": 5, \"" + k("Format") +
           "\": \"json\", \"" + k("Output") + "\": \"file\", \"" + k("OutputFile") +
           "\": \"/var/log/ostrel/app.log\", \"" + k("MaxAge") + "\": 1440, \"" + k("RotationTime") +
           "\": 60, \"" + k("RotationSize") + "\": 1048576, \"" + k("RotationCount") + "\": 7, \"" +
           k("EnableHook") + "\": true, \"" + k("HookLevels") + "\": [\"error\", \"warn\"], \"" + k("Hook") +
           "\": \"mongo\", \"" + k("HookMaxThread") + "\": 2, \"" + k("HookMaxBuffer") + "\": 100}, \"" +
           k("Zeebe") + "\": {\"" + k("GatewayAddress") + "\": \"127.0.0.1:26500\", \"" +
           k("UsePlaintextConnection") + "\": true}, \"" + k("Redis") + "\": {\"" + k("Type") +
           "\": \"cluster\", \"" + k("Addrs") + "\": [\"127.0.0.1:7000\", \"127.0.0.1:7001\"], \"" +
           k("Password") + "\": \"pw\", \"" + k("PoolSize") + "\": 16}, \"" + k("API") + "\": {\"" +
           k("Schema") + "\": \"https\", \"" + k("Host") + "\": \"gw:9000\", \"" + k("Timeout") + "\": 30}}";
  t.yaml = k("RunMode") + ": debug\n" + k("PrintConfig") + ": true\n" + k("FlowTypeName") +
           ": deleteProperty\n" + k("Log") + ":\n  " + k("Level") + ": 5\n  " + k("Format") + ": json\n  " +
           k("Output") + ": file\n  " + k("OutputFile") + ": /var/log/ostrel/app.log\n  " + k("MaxAge") +
           ": 1440\n  " + k("RotationTime") + ": 60\n  " + k("RotationSize") + ": 1048576\n  " +
           k("RotationCount") + ": 7\n  " + k("EnableHook") + ": true\n  " + k("HookLevels") +
           ":\n    - error\n    - warn\n  " + k("Hook") + ": mongo\n  " + k("HookMaxThread") + ": 2\n  " +
           k("HookMaxBuffer") + ": 100\n" + k("Zeebe") + ":\n  " + k("GatewayAddress") +
           ": \"127.0.0.1:26500\"\n  " + k("UsePlaintextConnection") + ": true\n" + k("Redis") + ":\n  " +
           k("Type") + ": cluster\n  " + k("Addrs") + ": [\"127.0.0.1:7000\", \"127.0.0.1:7001\"]\n  " +
           k("Password") + ": pw\n  " + k("PoolSize") + ": 16\n" + k("API") + ":\n  " + k("Schema") +
           ": https\n  " + k("Host") + ": \"gw:9000\"\n  " + k("Timeout") + ": 30\n";
  t.toml = k("RunMode") + " = \"debug\"\n" + k("PrintConfig") + " = true\n" + k("FlowTypeName") +
           " = \"deleteProperty\"\n[" + k("Log") + "]\n" + k("Level") + " = 5\n" + k("Format") +
           " = \"json\"\n" + k("Output") + " = \"file\"\n" + k("OutputFile") + " = \"/var/log/ostrel/app.log\"\n" +
           k("MaxAge") + " = 1440\n" + k("RotationTime") + " = 60\n" + k("RotationSize") + " = 1048576\n" +
           k("RotationCount") + " = 7\n" + k("EnableHook") + " = true\n" + k("HookLevels") +
           " = [\"error\", \"warn\"]\n" + k("Hook") + " = \"mongo\"\n" + k("HookMaxThread") + " = 2\n" +
           k("HookMaxBuffer") + " = 100\n[" + k("Zeebe") + "]\n" + k("GatewayAddress") +
           " = \"127.0.0.1:26500\"\n" + k("UsePlaintextConnection") + " = true\n[" + k("Redis") + "]\n" +
           k("Type") + " = \"cluster\"\n" + k("Addrs") + " = [\"127.0.0.1:7000\", \"127.0.0.1:7001\"]\n" +
           k("Password") + " = \"pw\"\n" + k("PoolSize") + " = 16\n[" + k("API") + "]\n" + k("Schema") +
           " = \"https\"\n" + k("Host") + " = \"gw:9000\"\n" + k("Timeout") + " = 30\n";
  return t;
}

std::string AsIs(std::string s) { return s; }
std::string Lowered(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
std::string Uppered(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
// Every other letter upper case: rUnMoDe.
std::string Alternating(std::string s) {
  for (size_t i = 0; i < s.size(); ++i) {
    auto u = static_cast<unsigned char>(s[i]);
    s[i] = static_cast<char>(i % 2 ? std::toupper(u) : std::tolower(u));
  }
  return s;
}

TEST(ConfigLoadTest, KeysMatchFieldsInAnyLetterCaseInEveryFormat) {
  TempDir dir;
  struct Spelling {
    const char* name;
    std::string (*spell)(std::string);
  };
  const Spelling spellings[] = {
      {"field names", AsIs}, {"lower case", Lowered}, {"upper case", Uppered}, {"mixed case", Alternating}};
  const Config want = FullConfig();
  for (const auto& s : spellings) {
    Texts t = FullTexts(s.spell);
    const std::pair<std::string, std::string> files[] = {
        {"json", t.json}, {"yaml", t.yaml}, {"yml", t.yaml}, {"toml", t.toml}};
    for (const auto& [ext, text] : files) {
      std::string dirName(s.name);
      std::replace(dirName.begin(), dirName.end(), ' ', '-');
      std::string path = dir.Write(fmt::format("{}/app.{}", dirName, ext), text);
      Config got;
      auto r = app::config::Load({path}, got);
      ASSERT_TRUE(r.has_value()) << s.name << " " << ext << ": " << r.error().text;
      ExpectSame(got, want, std::string(s.name) + " in " + ext);
    }
  }
}

TEST(ConfigLoadTest, LenientConversions) {
  struct Row {
    std::string name;
    std::string json;  // a whole file in JSON
    void (*check)(const Config&);
  };
  const Row rows[] = {
      {"number from text", R"({"Log": {"Level": "4", "RotationCount": "12", "MaxAge": "-3"}})",
       [](const Config& c) {
         EXPECT_EQ(c.Log.Level, 4);
         EXPECT_EQ(c.Log.RotationCount, 12u);
         EXPECT_EQ(c.Log.MaxAge, -3);
       }},
      {"number from truth value", R"({"Log": {"Level": true, "MaxAge": false}})",
       [](const Config& c) {
         EXPECT_EQ(c.Log.Level, 1);
         EXPECT_EQ(c.Log.MaxAge, 0);
       }},
      {"number from empty text is zero", R"({"Log": {"Level": ""}})",
       [](const Config& c) { EXPECT_EQ(c.Log.Level, 0); }},
      {"number from a fraction drops the fraction", R"({"Log": {"Level": 4.9}})",
       [](const Config& c) { EXPECT_EQ(c.Log.Level, 4); }},
      {"truth value from texts and numbers",
       R"({"PrintConfig": "t", "Zeebe": {"UsePlaintextConnection": 2}, "Log": {"EnableHook": "1"}})",
       [](const Config& c) {
         EXPECT_TRUE(c.PrintConfig);
         EXPECT_TRUE(c.Zeebe.UsePlaintextConnection);
         EXPECT_TRUE(c.Log.EnableHook);
       }},
      {"false spelled in text and as zero",
       R"({"PrintConfig": "false", "Zeebe": {"UsePlaintextConnection": 0}, "Log": {"EnableHook": "f"}})",
       [](const Config& c) {
         EXPECT_FALSE(c.PrintConfig);
         EXPECT_FALSE(c.Zeebe.UsePlaintextConnection);
         EXPECT_FALSE(c.Log.EnableHook);
       }},
      {"text from numbers and truth values",
       R"({"RunMode": 5, "FlowTypeName": true, "Log": {"Format": false, "Hook": 2.5}, "API": {"Host": 9000}})",
       [](const Config& c) {
         EXPECT_EQ(c.RunMode, "5");
         EXPECT_EQ(c.FlowTypeName, "1");
         EXPECT_EQ(c.Log.Format, "0");
         EXPECT_EQ(c.Log.Hook, "2.5");
         EXPECT_EQ(c.API.Host, "9000");
       }},
      {"the job stream is on unless turned off", R"({"Zeebe": {"GatewayAddress": "g:1"}})",
       [](const Config& c) {
         EXPECT_TRUE(c.Zeebe.Stream);
         EXPECT_FALSE(c.Zeebe.TenantIds.has_value());
       }},
      {"stream off and tenant ids", R"({"Zeebe": {"Stream": false, "TenantIds": ["t1", "<default>"]}})",
       [](const Config& c) {
         EXPECT_FALSE(c.Zeebe.Stream);
         EXPECT_EQ(c.Zeebe.TenantIds, (std::vector<std::string>{"t1", "<default>"}));
       }},
      {"list from comma-separated text", R"({"Redis": {"Addrs": "10.0.0.1:6379,10.0.0.2:6379"}})",
       [](const Config& c) {
         EXPECT_EQ(c.Redis.Addrs, (std::vector<std::string>{"10.0.0.1:6379", "10.0.0.2:6379"}));
       }},
      {"list from empty text is empty", R"({"Redis": {"Addrs": ""}})",
       [](const Config& c) {
         ASSERT_TRUE(c.Redis.Addrs.has_value());
         EXPECT_TRUE(c.Redis.Addrs->empty());
       }},
      {"list from one value", R"({"Redis": {"Addrs": 6379}, "Log": {"HookLevels": "error"}})",
       [](const Config& c) {
         EXPECT_EQ(c.Redis.Addrs, (std::vector<std::string>{"6379"}));
         EXPECT_EQ(c.Log.HookLevels, (std::vector<std::string>{"error"}));
       }},
      {"list elements converted to text", R"({"Redis": {"Addrs": ["a:1", 7, true]}})",
       [](const Config& c) { EXPECT_EQ(c.Redis.Addrs, (std::vector<std::string>{"a:1", "7", "1"})); }},
      {"null leaves a field at its zero value", R"({"Redis": {"Addrs": null, "PoolSize": null}, "Log": null})",
       [](const Config& c) {
         EXPECT_FALSE(c.Redis.Addrs.has_value());
         EXPECT_EQ(c.Redis.PoolSize, 0);
         EXPECT_EQ(c.Log.Level, 0);
       }},
      {"unknown keys are ignored", R"({"Extra": 1, "Log": {"Nope": [1], "Level": 3}, "Other": {"x": {}}})",
       [](const Config& c) { EXPECT_EQ(c.Log.Level, 3); }},
      {"absent sections keep zero values", R"({"FlowTypeName": "t"})",
       [](const Config& c) {
         EXPECT_EQ(c.Log.Level, 0);
         EXPECT_EQ(c.API.Schema, "");
         EXPECT_EQ(c.API.Timeout, 0);
         EXPECT_FALSE(c.Redis.Addrs.has_value());
       }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Config c;
    auto s = app::config::Decode(Tree(r.json, "json"), c);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    r.check(c);
  }
}

TEST(ConfigLoadTest, YamlAndTomlScalarsKeepTheirKind) {
  // A plain YAML true is a truth value (so a text field gets "1"); a quoted
  // one stays text. TOML dates are kept as their text.
  Config c;
  ASSERT_TRUE(app::config::Decode(
      Tree("RunMode: true\nFlowTypeName: \"true\"\nLog:\n  Level: \"5\"\n  Hook: 0x1f\n", "yaml"), c));
  EXPECT_EQ(c.RunMode, "1");
  EXPECT_EQ(c.FlowTypeName, "true");
  EXPECT_EQ(c.Log.Level, 5);
  EXPECT_EQ(c.Log.Hook, "31");

  Config t;
  ASSERT_TRUE(app::config::Decode(Tree("RunMode = 1979-05-27\nFlowTypeName = 1.5\n", "toml"), t));
  EXPECT_EQ(t.RunMode, "1979-05-27");
  EXPECT_EQ(t.FlowTypeName, "1.5");

  Config empty;
  ASSERT_TRUE(app::config::Decode(Tree("", "yaml"), empty)) << "an empty YAML file holds no keys";
  EXPECT_EQ(empty.RunMode, "");
}

TEST(ConfigLoadTest, DecodeFailuresNameEachKey) {
  struct Row {
    std::string name;
    std::string json;
    std::vector<std::string> want;  // pieces of the report
  };
  const Row rows[] = {
      {"word for a number", R"({"Log": {"Level": "high"}})",
       {"1 error(s) decoding:", "'Log.Level' expected type 'int64', got unconvertible type 'string', value: 'high'"}},
      {"negative count", R"({"Log": {"RotationCount": -1}})",
       {"'Log.RotationCount' expected type 'uint64', got unconvertible type 'int', value: '-1'"}},
      {"number too large", R"({"API": {"Timeout": "99999999999999999999"}})",
       {"'API.Timeout' expected type 'int64'", "value: '99999999999999999999'"}},
      {"word for a truth value", R"({"PrintConfig": "yes"})",
       {"'PrintConfig' expected type 'bool', got unconvertible type 'string', value: 'yes'"}},
      {"list for a text", R"({"RunMode": ["a"]})",
       {"'RunMode' expected type 'string', got unconvertible type 'list', value: '[\"a\"]'"}},
      {"map for a list", R"({"Redis": {"Addrs": {"a": 1}}})", {"'Redis.Addrs' expected type '[]string'"}},
      {"bad list element", R"({"Log": {"HookLevels": ["ok", {"x": 1}]}})",
       {"'Log.HookLevels[1]' expected type 'string', got unconvertible type 'map'"}},
      {"section that is not a map", R"({"Zeebe": "localhost:26500"})", {"'Zeebe' expected a map, got 'string'"}},
      {"every failure reported", R"({"Log": {"Level": "high", "MaxAge": "old"}, "PrintConfig": "maybe"})",
       {"3 error(s) decoding:", "'Log.Level'", "'Log.MaxAge'", "'PrintConfig'"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Config c;
    c.FlowTypeName = "unchanged";
    auto s = app::config::Decode(Tree(r.json, "json"), c);
    ASSERT_FALSE(s.has_value());
    for (const auto& piece : r.want) EXPECT_THAT(s.error().message(), HasSubstr(piece));
    EXPECT_EQ(c.FlowTypeName, "unchanged") << "a failed decode leaves the record alone";
  }
}

TEST(ConfigLoadTest, PasswordNeverAppearsInFailures) {
  Config c;
  auto s = app::config::Decode(Tree(R"({"Redis": {"Password": ["hunter2-secret"]}})", "json"), c);
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().message(), HasSubstr("'Redis.Password' expected type 'string'"));
  EXPECT_THAT(s.error().message(), Not(HasSubstr("hunter2-secret")));

  // A parse failure does not quote the text it stopped at.
  auto bad = app::config::ParseTree(R"({"Redis": {"Password": "hunter2-secret)", "json");
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().message(), HasSubstr("While parsing config: "));
  EXPECT_THAT(bad.error().message(), Not(HasSubstr("hunter2-secret")));
}

TEST(ConfigLoadTest, ParseFailuresPerFormat) {
  struct Row {
    std::string format, text;
  };
  const Row rows[] = {
      {"json", "{\"Log\": {\"Level\": 1,}}"},
      {"json", "[1, 2]"},
      {"json", ""},
      {"yaml", "Log: [1, 2\n"},
      {"yaml", "- just\n- a list\n"},
      {"yml", "a: b: c\n"},
      {"toml", "[Log\nLevel = 1\n"},
      {"toml", "Level = = 1\n"},
  };
  for (const auto& r : rows) {
    auto t = app::config::ParseTree(r.text, r.format);
    ASSERT_FALSE(t.has_value()) << r.format << ": " << r.text;
    EXPECT_EQ(t.error().message().rfind("While parsing config: ", 0), 0u) << t.error().message();
  }
}

TEST(ConfigLoadTest, EnvironmentOverridesKeysTheFileHolds) {
  TempDir dir;
  std::string path = dir.Write("conf/app.yaml",
                               "FlowTypeName: fromFile\nLog:\n  LEVEL: 2\n  Format: text\nRedis:\n  Addrs: a:1\n"
                               "Zeebe:\n  UsePlaintextConnection: false\n");
  struct Row {
    std::string name;
    std::vector<std::pair<std::string, std::string>> env;
    void (*check)(const Config&);
  };
  const Row rows[] = {
      {"nothing set", {},
       [](const Config& c) {
         EXPECT_EQ(c.Log.Level, 2);
         EXPECT_EQ(c.FlowTypeName, "fromFile");
       }},
      {"dotted upper-case path overrides", {{"LOG.LEVEL", "5"}, {"FLOWTYPENAME", "fromEnv"}},
       [](const Config& c) {
         EXPECT_EQ(c.Log.Level, 5);
         EXPECT_EQ(c.FlowTypeName, "fromEnv");
       }},
      {"empty variable has no effect", {{"LOG.LEVEL", ""}},
       [](const Config& c) { EXPECT_EQ(c.Log.Level, 2); }},
      {"key absent from the file is not looked up", {{"LOG.OUTPUT", "stdout"}, {"RUNMODE", "debug"}},
       [](const Config& c) {
         EXPECT_EQ(c.Log.Output, "");
         EXPECT_EQ(c.RunMode, "");
       }},
      {"lower-case variable name is not the key's name", {{"log.level", "6"}},
       [](const Config& c) { EXPECT_EQ(c.Log.Level, 2); }},
      {"list from a variable", {{"REDIS.ADDRS", "h1:6379,h2:6379"}},
       [](const Config& c) { EXPECT_EQ(c.Redis.Addrs, (std::vector<std::string>{"h1:6379", "h2:6379"})); }},
      {"truth value from a variable", {{"ZEEBE.USEPLAINTEXTCONNECTION", "true"}},
       [](const Config& c) { EXPECT_TRUE(c.Zeebe.UsePlaintextConnection); }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<std::unique_ptr<EnvVar>> vars;
    for (const auto& [k, v] : r.env) vars.push_back(std::make_unique<EnvVar>(k, v));
    Config c;
    auto loaded = app::config::Load({path}, c);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().text;
    r.check(c);
  }

  EnvVar bad("LOG.LEVEL", "high");
  Config c;
  auto loaded = app::config::Load({path}, c);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().stage, app::config::LoadFailure::kDecode);
  EXPECT_THAT(loaded.error().text, HasSubstr("'Log.Level'"));
  EXPECT_THAT(loaded.error().text, HasSubstr("'high'"));
}

TEST(ConfigLocateTest, ReadsExactlyTheNamedFile) {
  TempDir dir;
  dir.Write("conf/app.json", R"({"FlowTypeName": "json"})");
  dir.Write("conf/app.yaml", "FlowTypeName: yaml\n");
  dir.Write("conf/only.json", R"({"FlowTypeName": "only"})");
  dir.Write("bare.toml", "FlowTypeName = \"bare\"\n");
  dir.Write("conf/upper.YAML", "FlowTypeName: upper\n");
  dir.Write("conf/legacy.ini", "FlowTypeName=ini\n");
  dir.Write("conf/noext", "FlowTypeName: none\n");
  fs::create_directories(dir.path() / "conf/dir.yaml");
  ChangeDir cd(dir.path());
  const std::string root = dir.path().string();

  struct Row {
    std::vector<std::string> paths;
    std::string flow;   // expected FlowTypeName when it loads
    std::string error;  // else the exact failure text
  };
  const Row rows[] = {
      {{"conf/app.yaml"}, "yaml", ""},
      {{"conf/app.json"}, "json", ""},
      {{root + "/conf/app.yaml"}, "yaml", ""},
      {{"bare.toml"}, "bare", ""},
      {{"./bare.toml"}, "bare", ""},
      {{"conf/../bare.toml"}, "bare", ""},
      {{"conf/missing.yaml", "conf/app.json"}, "json", ""},
      {{"conf/only.yaml"}, "", "Config File \"only\" Not Found in \"[" + root + "/conf]\""},
      {{"missing.yaml"}, "", "Config File \"missing\" Not Found in \"[" + root + "]\""},
      {{"conf/a.yaml", "./b.yaml", "conf/c.json"}, "",
       "Config File \"c\" Not Found in \"[" + root + "/conf " + root + "]\""},
      {{"conf/dir.yaml"}, "", "Config File \"dir\" Not Found in \"[" + root + "/conf]\""},
      {{"conf/upper.YAML"}, "", "Unsupported Config Type \"YAML\""},
      {{"conf/missing.YAML"}, "", "Config File \"missing\" Not Found in \"[" + root + "/conf]\""},
      {{"conf/legacy.ini"}, "", "Unsupported Config Type \"ini\""},
      {{"conf/noext"}, "", "Unsupported Config Type \"\""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.paths));
    Config c;
    auto loaded = app::config::Load(r.paths, c);
    if (r.error.empty()) {
      ASSERT_TRUE(loaded.has_value()) << loaded.error().text;
      EXPECT_EQ(c.FlowTypeName, r.flow);
    } else {
      ASSERT_FALSE(loaded.has_value());
      EXPECT_EQ(loaded.error().stage, app::config::LoadFailure::kFile);
      EXPECT_EQ(loaded.error().text, r.error);
    }
  }
}

TEST(ConfigLoadTest, FailureLines) {
  using app::config::LoadFailure;
  EXPECT_EQ(app::config::FailureLine({LoadFailure::kFile, "Unsupported Config Type \"ini\""}),
            "Fatal error config file:  Unsupported Config Type \"ini\"\n");
  EXPECT_EQ(app::config::FailureLine({LoadFailure::kDecode, "1 error(s) decoding:\n\n* x"}),
            "unable to decode into struct:  1 error(s) decoding:\n\n* x\n");
}

TEST(ConfigPrintTest, FieldOrderIndentAndMasking) {
  Config c = FullConfig();
  c.RunMode = "a<b>&\"c\"";
  const std::string want = R"({
 "RunMode": "a\u003cb\u003e\u0026\"c\"",
 "PrintConfig": true,
 "FlowTypeName": "deleteProperty",
 "Log": {
  "Level": 5,
  "Format": "json",
  "Output": "file",
  "OutputFile": "/var/log/ostrel/app.log",
  "MaxAge": 1440,
  "RotationTime": 60,
  "RotationSize": 1048576,
  "RotationCount": 7,
  "EnableHook": true,
  "HookLevels": [
   "error",
   "warn"
  ],
  "Hook": "mongo",
  "HookMaxThread": 2,
  "HookMaxBuffer": 100
 },
 "Zeebe": {
  "GatewayAddress": "127.0.0.1:26500",
  "UsePlaintextConnection": true,
  "Stream": true,
  "TenantIds": null
 },
 "Redis": {
  "Type": "cluster",
  "Addrs": [
   "127.0.0.1:7000",
   "127.0.0.1:7001"
  ],
  "Password": "******",
  "PoolSize": 16,
  "DialTimeout": 0,
  "ReadTimeout": 0,
  "WriteTimeout": 0
 },
 "API": {
  "Schema": "https",
  "Host": "gw:9000",
  "Timeout": 30
 }
})";
  EXPECT_EQ(app::config::Render(c), want);
}

TEST(ConfigPrintTest, EmptyRecordAndListForms) {
  Config c;
  std::string text = app::config::Render(c);
  auto parsed = json::Parse(text);
  ASSERT_TRUE(parsed.has_value()) << text;
  EXPECT_TRUE((*parsed)["Log"]["HookLevels"].is_null());
  EXPECT_TRUE((*parsed)["Redis"]["Addrs"].is_null());
  EXPECT_EQ((*parsed)["Redis"]["Password"], "") << "an empty password is shown empty";
  EXPECT_EQ((*parsed)["API"]["Schema"], "");
  EXPECT_EQ((*parsed)["API"]["Timeout"], 0);
  EXPECT_THAT(text, HasSubstr("\n  \"HookLevels\": null,\n"));

  c.Redis.Addrs = std::vector<std::string>{};
  c.Log.RotationCount = UINT64_MAX;
  c.Log.MaxAge = INT64_MIN;
  text = app::config::Render(c);
  EXPECT_THAT(text, HasSubstr("\n  \"Addrs\": [],\n"));
  EXPECT_THAT(text, HasSubstr("\"RotationCount\": 18446744073709551615,"));
  EXPECT_THAT(text, HasSubstr("\"MaxAge\": -9223372036854775808,"));
  // Whatever the password is, the printed form never carries it.
  for (std::string pw : {"pw-9q7z", "******", "secret\"with<quotes>"}) {
    c.Redis.Password = pw;
    auto p = json::Parse(app::config::Render(c));
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ((*p)["Redis"]["Password"], app::config::kMaskedPassword);
    if (pw != app::config::kMaskedPassword) {
      EXPECT_THAT(app::config::Render(c), Not(HasSubstr(pw)));
      EXPECT_THAT(app::config::Render(c), Not(HasSubstr("secret")));
    }
  }
  // The API host may carry a password in its user part: printed masked, the
  // rest of the URL kept.
  c.API.Host = "https://ops:hunter2@platform.example:8443";
  auto p = json::Parse(app::config::Render(c));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ((*p)["API"]["Host"], "https://ops:******@platform.example:8443");
  EXPECT_THAT(app::config::Render(c), Not(HasSubstr("hunter2")));
}

// The metrics section exists only when the file names it: a file without it
// decodes and prints exactly as before, whatever else it holds.
TEST(ConfigLoadTest, MetricsSectionOnlyWhenNamed) {
  const std::string base = "FlowTypeName: t\nAPI:\n  Timeout: 5\n";
  struct Row {
    std::string name, yaml;
    std::optional<std::string> address;  // none: no section
  };
  const Row rows[] = {
      {"absent", base, std::nullopt},
      {"null section", base + "Metrics:\n", std::nullopt},
      {"named", base + "metrics:\n  ADDRESS: 127.0.0.1:9600\n", "127.0.0.1:9600"},
      {"named, empty", base + "Metrics:\n  Address: \"\"\n", ""},
  };
  Config without;
  ASSERT_TRUE(app::config::Decode(*app::config::ParseTree(base, "yaml"), without).has_value());
  const std::string before = app::config::Render(without);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto tree = app::config::ParseTree(r.yaml, "yaml");
    ASSERT_TRUE(tree.has_value());
    Config c;
    ASSERT_TRUE(app::config::Decode(*tree, c).has_value());
    const std::string text = app::config::Render(c);
    if (!r.address) {
      EXPECT_FALSE(c.Metrics.has_value());
      EXPECT_EQ(text, before);
      EXPECT_THAT(text, Not(HasSubstr("Metrics")));
      continue;
    }
    ASSERT_TRUE(c.Metrics.has_value());
    EXPECT_EQ(c.Metrics->Address, *r.address);
    // The section follows API, after everything printed before.
    ASSERT_EQ(text.substr(0, before.size() - 2), before.substr(0, before.size() - 2));
    EXPECT_EQ(text.substr(before.size() - 2),
              ",\n \"Metrics\": {\n  \"Address\": \"" + *r.address + "\"\n }\n}");
  }

  Config bad;
  auto failed = app::config::Decode(*app::config::ParseTree(base + "Metrics:\n  Address: [a, b]\n", "yaml"), bad);
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().message(), HasSubstr("'Metrics.Address' expected type 'string'"));

  // Like every key the file holds, the address can come from the environment.
  TempDir dir;
  std::string path = dir.Write("m.yaml", base + "Metrics:\n  Address: 127.0.0.1:1\n");
  EnvVar env("METRICS.ADDRESS", "0.0.0.0:9700");
  Config c;
  ASSERT_TRUE(app::config::Load({path}, c).has_value());
  ASSERT_TRUE(c.Metrics.has_value());
  EXPECT_EQ(c.Metrics->Address, "0.0.0.0:9700");
}

// The asset lease is on unless the file turns it off; the section, like
// Metrics, is printed only when named. Lenient truth values as everywhere.
TEST(ConfigLoadTest, AssetLeaseSectionTurnsTheLeaseOff) {
  const std::string base = "FlowTypeName: t\nAPI:\n  Timeout: 5\n";
  struct Row {
    std::string name, yaml;
    std::optional<bool> disabled;  // none: no section
  };
  const Row rows[] = {
      {"absent", base, std::nullopt},
      {"null section", base + "AssetLease:\n", std::nullopt},
      {"off", base + "AssetLease:\n  Disabled: true\n", true},
      {"off, any case, as text", base + "assetlease:\n  DISABLED: \"1\"\n", true},
      {"named, on", base + "AssetLease:\n  Disabled: false\n", false},
      {"named, empty", base + "AssetLease: {}\n", false},
  };
  Config without;
  ASSERT_TRUE(app::config::Decode(*app::config::ParseTree(base, "yaml"), without).has_value());
  const std::string before = app::config::Render(without);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto tree = app::config::ParseTree(r.yaml, "yaml");
    ASSERT_TRUE(tree.has_value());
    Config c;
    ASSERT_TRUE(app::config::Decode(*tree, c).has_value());
    const std::string text = app::config::Render(c);
    if (!r.disabled) {
      EXPECT_FALSE(c.AssetLease.has_value());
      EXPECT_EQ(text, before);
      continue;
    }
    ASSERT_TRUE(c.AssetLease.has_value());
    EXPECT_EQ(c.AssetLease->Disabled, *r.disabled);
    EXPECT_EQ(text.substr(before.size() - 2),
              std::string(",\n \"AssetLease\": {\n  \"Disabled\": ") + (*r.disabled ? "true" : "false") + "\n }\n}");
  }
  Config bad;
  auto failed = app::config::Decode(*app::config::ParseTree(base + "AssetLease:\n  Disabled: maybe\n", "yaml"), bad);
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().message(), HasSubstr("'AssetLease.Disabled' expected type 'bool'"));
}

TEST(ConfigMustLoadTest, LoadsOnceEvenWhenCalledConcurrently) {
  TempDir dir;
  std::string first = dir.Write("first.json", R"({"FlowTypeName": "first", "RunMode": "debug"})");
  std::string second = dir.Write("second.json", R"({"FlowTypeName": "second"})");
  EXPECT_FALSE(app::config::C.IsDebugMode());
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] { app::config::MustLoad({first}); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(app::config::C.FlowTypeName, "first");
  EXPECT_TRUE(app::config::C.IsDebugMode());
  app::config::MustLoad({second});
  EXPECT_EQ(app::config::C.FlowTypeName, "first") << "a later call leaves C unchanged";
  // Even a path that would fail is not looked at again.
  app::config::MustLoad({dir.path().string() + "/missing.json"});
  EXPECT_EQ(app::config::C.FlowTypeName, "first");
}

TEST(ConfigTest, DebugModeIsExactWord) {
  for (auto [mode, debug] : std::initializer_list<std::pair<const char*, bool>>{
           {"debug", true}, {"Debug", false}, {"", false}, {"release", false}}) {
    Config c;
    c.RunMode = mode;
    EXPECT_EQ(c.IsDebugMode(), debug) << mode;
  }
}

}  // namespace
