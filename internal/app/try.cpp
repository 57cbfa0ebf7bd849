#include "internal/app/try.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/app/bll/deleter.h"
#include "internal/app/config/config.h"
#include "internal/app/entity/entity.h"
#include "service/init/redisdb/redisdb.h"
#include "service/api/client.h"
#include "service/errors/errors.h"
#include "service/errors/quote.h"
#include "service/flow/flow.h"
#include "service/flow/engine/script_engine.h"
#include "service/flow/template.h"
#include "service/init/zeebe/zeebe.h"
#include "service/util/json/json.h"

namespace app {

namespace api = service::api;
namespace errors = service::errors;
namespace json = service::json;

namespace {

// Most bytes of one part of the report (the configuration, the captured
// output, one value of a custom map); the rest is cut with a note.
constexpr size_t kShownBytes = 256 * 1024;
constexpr size_t kShownValueBytes = 200;

}  // namespace

// The operation list names the client's types unqualified.
namespace tryclient {
using namespace service::api;

// Refuses every operation of the platform client: `try` sends nothing that
// could change the platform. TryClient lets the reads through.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
class RefusingClient : public api::Client {
 public:
#define OSTREL_TRY_REFUSE(R, Name, Params) \
  R Name Params override { return Refused<R>(#Name); }
  OSTREL_API_CLIENT_OPERATIONS(OSTREL_TRY_REFUSE)
#undef OSTREL_TRY_REFUSE

 private:
  template <class R>
  static R Refused(std::string_view op) {
    errors::Error e(fmt::format("ostrel try does not call {}", op));
    if constexpr (std::is_same_v<R, api::CodeStatus>) {
      return api::CodeStatus{0, std::unexpected(std::move(e))};
    } else if constexpr (std::is_same_v<R, bool>) {
      return false;
    } else {
      return std::unexpected(std::move(e));
    }
  }
};
#pragma GCC diagnostic pop

}  // namespace tryclient

namespace {

using tryclient::RefusingClient;

// The reads the job's lookups and its asset fetches make, passed to the
// service's own client. That client, and the Redis client behind its tokens,
// are made on the first read, so an input that needs neither reaches neither.
// Used on one thread only.
class TryClient final : public RefusingClient {
 public:
  ~TryClient() override {
    inner_.reset();
    if (redisCleanup_) redisCleanup_();
  }

  errors::Status FindSystemVariableQuery(api::Headers& headers, const json::Value& query,
                                         json::Value* result) override {
    return Read(&api::Client::FindSystemVariableQuery, headers, query, result);
  }
  errors::Status FindNodeById(api::Headers& headers, std::string_view id, json::Value* result) override {
    return Read(&api::Client::FindNodeById, headers, id, result);
  }
  errors::Status FindNodeObjectById(api::Headers& headers, std::string_view id, json::Value* result) override {
    return Read(&api::Client::FindNodeObjectById, headers, id, result);
  }
  errors::Status FindUserById(api::Headers& headers, std::string_view id, json::Value* result) override {
    return Read(&api::Client::FindUserById, headers, id, result);
  }
  errors::Status FindModelById(api::Headers& headers, std::string_view id, json::Value* result) override {
    return Read(&api::Client::FindModelById, headers, id, result);
  }
  errors::Status FindDepartmentById(api::Headers& headers, std::string_view id, json::Value* result) override {
    return Read(&api::Client::FindDepartmentById, headers, id, result);
  }

 private:
  // One read passed to the service's client.
  template <class... Params, class... Args>
  errors::Status Read(errors::Status (api::Client::*op)(Params...), Args&&... args) {
    auto c = Inner();
    if (!c) return std::unexpected(c.error());
    return ((*c)->*op)(std::forward<Args>(args)...);
  }

  errors::Result<api::Client*> Inner() {
    if (inner_) return inner_.get();
    if (redisError_) return std::unexpected(*redisError_);
    auto redis = service::redisdb::NewRedisDB(config::C.Redis);
    if (!redis.status) {
      redisError_ = redis.status.error();
      return std::unexpected(redis.status.error());
    }
    redisCleanup_ = std::move(redis.cleanup);
    inner_ = api::NewClient(std::move(redis.client), config::C.API);
    return inner_.get();
  }

  std::shared_ptr<api::Client> inner_;
  std::function<void()> redisCleanup_;
  std::optional<errors::Error> redisError_;
};

// Standard output and standard error go to one memory file while the job's
// steps run, so the script lines and console output a job would write (and
// the records of its logger) are shown in their place in the report, and a
// JSON report stays one document.
class Capture {
 public:
  Capture() {
    std::fflush(stdout);
    std::fflush(stderr);
    fd_ = ::memfd_create("ostrel-try", MFD_CLOEXEC);
    if (fd_ < 0) {
      if (std::FILE* f = std::tmpfile()) {
        fd_ = ::dup(::fileno(f));
        std::fclose(f);
      }
    }
    if (fd_ < 0) return;
    savedOut_ = ::dup(STDOUT_FILENO);
    savedErr_ = ::dup(STDERR_FILENO);
    if (savedOut_ < 0 || savedErr_ < 0) {
      // Without a way back the streams stay as they are.
      if (savedOut_ >= 0) ::close(savedOut_);
      if (savedErr_ >= 0) ::close(savedErr_);
      savedOut_ = savedErr_ = -1;
      return;
    }
    ::dup2(fd_, STDOUT_FILENO);
    ::dup2(fd_, STDERR_FILENO);
  }
  ~Capture() { Restore(); }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // Ends the capture; the text captured, at most `limit` bytes of it.
  std::string End(size_t limit) {
    Restore();
    std::string text;
    if (fd_ < 0) return text;
    const off_t end = ::lseek(fd_, 0, SEEK_END);
    const size_t total = end > 0 ? static_cast<size_t>(end) : 0;
    text.resize(std::min(total, limit));
    size_t got = 0;
    while (got < text.size()) {
      ssize_t n = ::pread(fd_, text.data() + got, text.size() - got, static_cast<off_t>(got));
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    text.resize(got);
    if (total > got) {
      // Cut at a character boundary: drop a sequence the limit split.
      size_t lead = got;
      while (lead > 0 && got - lead < 3 && (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80) --lead;
      if (lead > 0) {
        const auto c = static_cast<unsigned char>(text[lead - 1]);
        const size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        if (got - (lead - 1) < need) text.resize(lead - 1);
      }
      text += fmt::format("\n… {} bytes more\n", total - text.size());
    }
    ::close(fd_);
    fd_ = -1;
    return text;
  }

 private:
  void Restore() {
    if (savedOut_ < 0) return;
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(savedOut_, STDOUT_FILENO);
    ::dup2(savedErr_, STDERR_FILENO);
    ::close(savedOut_);
    ::close(savedErr_);
    savedOut_ = savedErr_ = -1;
  }

  int fd_ = -1;
  int savedOut_ = -1;
  int savedErr_ = -1;
};

// What one tuple would do, as far as the steps got.
struct AssetReport {
  size_t index = 0;  // from 1
  entity::DeleteTuple tuple;
  bool read = false;  // fetched (--live)
  json::Value before = json::Value::object();
  json::Value after = json::Value::object();
  bool write = false;  // a write-back would follow
};

json::Value CustomJson(const std::map<std::string, json::Value>& custom) {
  json::Value v = json::Value::object();
  for (const auto& [k, e] : custom) v[k] = e;
  return v;
}

std::string Compact(const json::Value& v, size_t limit) {
  auto text = json::Marshal(v);
  return errors::Cut(text ? *text : std::string("?"), limit);
}

// A blank line between the parts of the report.
std::string Gap(const std::string& report) { return report.empty() ? "" : "\n"; }

std::string Joined(const std::vector<std::string>& items) {
  if (items.empty()) return "-";
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

// The keys of a tuple the fetched asset holds, and those it does not.
void SplitKeys(const AssetReport& a, std::vector<std::string>& present,
               std::vector<std::string>& absent) {
  for (const auto& k : a.tuple.PropertyKey) (a.before.contains(k) ? present : absent).push_back(k);
}

// The custom headers as the gateway hands them to a job: {"config": task},
// the task's bytes kept as they are. A task that is not UTF-8 then fails
// its decoding exactly as the job's would (a JSON writer would have put
// replacement characters in their place).
std::string HeadersText(std::string_view task) {
  std::string out = "{\"config\":";
  if (json::InvalidUtf8At(task) == std::string_view::npos) {
    json::AppendQuoted(out, task);
  } else {
    out += '"';
    for (char ch : task) {
      const auto c = static_cast<unsigned char>(ch);
      if (c == '"' || c == '\\') {
        out += '\\';
        out += ch;
      } else if (c < 0x20) {
        out += fmt::format("\\u{:04x}", c);
      } else {
        out += ch;
      }
    }
    out += '"';
  }
  out += '}';
  return out;
}

}  // namespace

int Try(const TryOptions& o, std::FILE* out) {
  if (!config::LoadOrReport({o.ConfigFile})) return kTryUsage;

  // The job as the gateway would hand it out, with the task's header and
  // the variables as given.
  service::zeebe::Job job;
  job.set_bpmnprocessid("try");
  job.set_elementid("try");
  job.set_customheaders(HeadersText(o.Task));
  job.set_variables(o.Variables);

  // The handler's own steps, up to the write-back, which is left out.
  std::vector<AssetReport> assets;
  std::optional<size_t> failedAsset;
  std::map<std::string, entity::Device, std::less<>> written;
  TryClient client;
  auto handler = [&](std::string_view projectID,
                     const json::Value& data) -> errors::Result<std::optional<json::Value>> {
    auto tuples = bll::DecodeTuples(data);
    if (!tuples) return std::unexpected(tuples.error());
    for (size_t i = 0; i < tuples->size(); ++i) {
      assets.push_back(AssetReport{i + 1, (*tuples)[i]});
    }
    // Like the job, every tuple is checked before any asset is read.
    for (auto& a : assets) {
      if (auto s = bll::CheckTuple(a.tuple); !s) {
        failedAsset = a.index;
        return std::unexpected(s.error());
      }
    }
    if (!o.Live) return std::optional<json::Value>();
    for (auto& a : assets) {
      // The job's later fetch of an asset it already wrote would see that
      // write-back: take the asset as the earlier tuple left it.
      entity::Device device;
      if (auto seen = written.find(a.tuple.DeviceId); seen != written.end()) {
        device = seen->second;
      } else {
        auto fetched = bll::FetchAsset(client, projectID, a.tuple);
        if (!fetched) {
          failedAsset = a.index;
          return std::unexpected(fetched.error());
        }
        device = std::move(*fetched);
      }
      a.read = true;
      a.before = CustomJson(device.Custom);
      auto write = bll::RemoveKeys(device, a.tuple);
      if (!write) {
        failedAsset = a.index;
        return std::unexpected(write.error());
      }
      a.write = *write;
      a.after = CustomJson(device.Custom);
      if (a.write) written[device.Id] = device;
    }
    return std::optional<json::Value>();
  };

  service::flow::Steps steps;
  errors::Status done;
  std::string output;
  {
    Capture capture;
    done = service::flow::RunSteps(client, job, handler, steps);
    // The script engine of this thread goes before the process ends.
    (void)service::flow::ShutdownScriptEngine();
    output = capture.End(kShownBytes);
  }

  // Where a failure came from.
  std::string from;
  json::Value fromJson = nullptr;
  if (!done) {
    if (failedAsset) {
      const auto& a = assets[*failedAsset - 1];
      from = fmt::format("asset {} of {} (id \"{}\")", a.index, assets.size(), a.tuple.DeviceId);
      fromJson = {{"step", "asset"}, {"index", a.index}, {"id", a.tuple.DeviceId}};
    } else if (steps.handled) {
      from = "the asset list (the configuration after its templates)";
      fromJson = {{"step", "asset list"}};
    } else {
      const std::string& step = steps.step;
      const auto& failed = steps.failedTemplate;
      const std::string at = "$" + failed.path;
      if (step == "templates") {
        // Whether the string holds a script; the message says whether the
        // script or a variable failed.
        const bool script = re2::RE2::PartialMatch(failed.text, service::flow::RegJS()) ||
                            re2::RE2::PartialMatch(failed.text, service::flow::RegScripts());
        from = fmt::format("the {} at {} of the task's configuration: {}",
                           script ? "template with a script" : "template", at,
                           errors::Cut(failed.text, kShownValueBytes));
        fromJson = {{"step", step}, {"at", at}, {"template", failed.text}, {"script", script}};
      } else {
        static const std::map<std::string, std::string, std::less<>> kWhat = {
            {"headers", "the task's configuration (the custom header)"},
            {"variables", "the variables"},
            {"project", "the variables (#project)"},
            {"configuration", "the task's configuration (not JSON)"},
        };
        auto w = kWhat.find(step);
        from = w != kWhat.end() ? w->second : step;
        fromJson = {{"step", step}};
      }
    }
  }
  // The text FailJob would carry.
  const std::string message = done ? std::string() : errors::Cut(done.error().message());

  if (o.Json) {
    json::Value doc = json::Value::object();
    doc["outcome"] = done ? "complete" : "fail";
    if (!done) {
      doc["message"] = message;
      doc["from"] = fromJson;
    }
    doc["configuration"] = steps.data ? *steps.data : json::Value(nullptr);
    json::Value list = json::Value::array();
    for (const auto& a : assets) {
      json::Value e = {{"index", a.index}, {"id", a.tuple.DeviceId}, {"keys", a.tuple.PropertyKey}};
      if (a.read) {
        std::vector<std::string> present, absent;
        SplitKeys(a, present, absent);
        e["present"] = present;
        e["absent"] = absent;
        e["before"] = a.before;
        e["after"] = a.after;
        e["write"] = a.write;
      }
      list.push_back(std::move(e));
    }
    doc["assets"] = std::move(list);
    doc["live"] = o.Live;
    doc["output"] = output;
    auto text = json::MarshalIndent(doc, "", "  ");
    std::string s = text ? *text : std::string("{}");
    s += '\n';
    std::fwrite(s.data(), 1, s.size(), out);
    std::fflush(out);
    return done ? kTryCompletes : kTryFails;
  }

  std::string r;
  if (steps.data) {
    auto text = json::MarshalIndent(*steps.data, "", "  ");
    r += "configuration after its templates:\n";
    r += errors::Cut(text ? *text : std::string("?"), kShownBytes);
    r += "\n";
  }
  if (!output.empty()) {
    r += Gap(r) + "output of the scripts and lookups:\n";
    r += output;
    if (output.back() != '\n') r += '\n';
  }
  if (!assets.empty()) {
    r += Gap(r) + "assets and the keys to remove:\n";
    for (const auto& a : assets) {
      r += fmt::format("  {}. {}: {}\n", a.index, a.tuple.DeviceId, Joined(a.tuple.PropertyKey));
    }
  } else if (steps.handled && done) {
    r += Gap(r) + "no assets listed: nothing to change\n";
  }
  if (o.Live) {
    bool any = false;
    for (const auto& a : assets) {
      if (!a.read) continue;
      if (!any) r += Gap(r) + "the assets now (nothing written):\n";
      any = true;
      std::vector<std::string> present, absent;
      SplitKeys(a, present, absent);
      r += fmt::format("  {}. {}\n     there: {}\n     not there: {}\n", a.index, a.tuple.DeviceId,
                       Joined(present), Joined(absent));
      if (!a.write) {
        r += "     no custom properties: nothing would be written\n";
        continue;
      }
      r += "     custom properties, before -> after:\n";
      for (const auto& [k, v] : a.before.items()) {
        r += fmt::format("     {} {}: {}\n", a.after.contains(k) ? ' ' : '-', k,
                         Compact(v, kShownValueBytes));
      }
      if (a.before.empty()) r += "       (none)\n";
    }
  } else if (done && !assets.empty()) {
    r += Gap(r) + "the assets were not read (--live reads them and shows what would change)\n";
  }
  if (done) {
    r += Gap(r) + "the job would complete\n";
  } else {
    r += Gap(r) + "the job would fail with:\n" + message + "\nfrom " + from + "\n";
  }
  std::fwrite(r.data(), 1, r.size(), out);
  std::fflush(out);
  return done ? kTryCompletes : kTryFails;
}

}  // namespace app
