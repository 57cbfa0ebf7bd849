// Runs the built service binary as a separate process and checks what it
// writes and how it ends.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "service/util/json/json.h"
#include "tests/fakes/fake_gateway.h"
#include "tests/fakes/redis_server.h"

// POSIX leaves this declaration to the program; Service copies the list to build the child's
// environment.
extern char** environ;

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

// Upper bound for waiting on output the service must write; only a guard
// against hanging, never a measure of speed.
constexpr auto kPatience = std::chrono::seconds(60);

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "ostrel-app-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the string's own writable buffer.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    // Symbolic links in the temporary path are resolved here, because tests compare whole paths
    // with those in the service's messages.
    path_ = fs::canonical(tmpl);
  }
  ~TempDir() {
    // The overload with an error code does not throw on a failed removal, which matters inside a
    // destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string Write(const std::string& rel, const std::string& text) const {
    fs::path p = path_ / rel;
    fs::create_directories(p.parent_path());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a caller can start a service that reads it.
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// One run of the service binary with its output streams collected.
class Service {
 public:
  struct Options {
    std::vector<std::string> args;
    std::vector<std::string> env;  // NAME=value entries added to this process's environment
    bool merge_output = false;     // standard error into the standard output pipe
    std::string cwd;
  };

  explicit Service(std::vector<std::string> args, std::vector<std::string> env = {}, bool merge_output = false,
                   std::string cwd = "")
      : Service(Options{std::move(args), std::move(env), merge_output, std::move(cwd)}) {}

  explicit Service(const Options& o) {
    int out[2], err[2];
    // With O_CLOEXEC the child does not inherit the original descriptors; the copies made by dup2
    // below lack the flag and survive as its streams 1 and 2. A stray write end left open in some
    // process would keep a reader from ever seeing the end of the output.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // When merged, both streams share one pipe and so keep their order. The error pipe then has no
    // writer in the child, and its reader finishes at once with an empty text.
    posix_spawn_file_actions_adddup2(&fa, o.merge_output ? out[1] : err[1], 2);
    // The directory changes before the program is executed, so a relative OSTREL_BINARY would be
    // looked up from there.
    if (!o.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, o.cwd.c_str());
    // The strings are all in place before pointers to them are collected, since a growing vector
    // would move them and leave the pointers dangling. The same holds for env_s and envp.
    std::vector<std::string> argv_s{OSTREL_BINARY};
    argv_s.insert(argv_s.end(), o.args.begin(), o.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    for (char** e = environ; *e != nullptr; ++e) env_s.emplace_back(*e);
    env_s.insert(env_s.end(), o.env.begin(), o.env.end());
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The child starts with nothing blocked, like a process started by a shell.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    // The empty mask set above takes effect only with this flag.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    int rc = posix_spawn(&pid_, OSTREL_BINARY, &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    ::close(err[1]);
    // posix_spawn returns its error number directly. Throwing here is possible without joining
    // anything, as no reader thread has been started yet.
    if (rc != 0) {
      ::close(out[0]);
      ::close(err[0]);
      throw std::runtime_error("posix_spawn failed");
    }
    // One thread per pipe, so the child cannot block on a full pipe while the test waits for the
    // other stream. The parent's write ends are already closed at this point; otherwise the
    // readers would not reach the end of the stream.
    readers_.emplace_back([this, fd = out[0]] { Drain(fd, out_); });
    readers_.emplace_back([this, fd = err[0]] { Drain(fd, err_); });
  }

  ~Service() {
    // A failed ASSERT can leave a test with the service still running. Killing it closes its ends
    // of the pipes, which lets the reader threads finish and be joined.
    if (!exited_) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    for (auto& t : readers_) t.join();
  }

  pid_t pid() const { return pid_; }

  // Blocks until `text` shows up `times` times in the stream; false if the
  // stream closed (or patience ran out) first.
  bool WaitFor(bool stderr_stream, const std::string& text, size_t times = 1) {
    std::unique_lock lock(mu_);
    const std::string& s = stderr_stream ? err_ : out_;
    // Counts non-overlapping hits from the start of the stream, not from the previous call. To
    // wait for a repeated record, a caller must ask for a higher number each time.
    auto count = [&] {
      size_t n = 0;
      for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + text.size())) ++n;
      return n;
    };
    // The wait also ends when the stream closes, so the count is taken once more to tell success
    // from a stream that ended too early.
    return cv_.wait_for(lock, kPatience, [&] {
      return count() >= times || (stderr_stream ? err_done_ : out_done_);
    }) && count() >= times;
  }

  // Meant for a process that has not been waited for; after Wait() the number may belong to
  // another one.
  void Signal(int sig) const { ::kill(pid_, sig); }

  // Exit status, or 128 + signal number when killed.
  int Wait() {
    // A process can be reaped only once, so the status is kept and later calls return it. A run
    // ended by SIGKILL (9) gives 137.
    if (!exited_) {
      int st = 0;
      while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
      }
      exited_ = true;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    return status_;
  }

  // The full output, once the process has ended and the pipes are drained.
  std::string Out() {
    Finish();
    std::lock_guard lock(mu_);
    return out_;
  }
  std::string Err() {
    Finish();
    std::lock_guard lock(mu_);
    return err_;
  }

 private:
  // The end of the process is not enough: its last bytes may still be in the pipes, so this also
  // waits for both readers. No signal is sent, so calling Out() or Err() on a running service
  // blocks until it ends by itself.
  void Finish() {
    Wait();
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return out_done_ && err_done_; });
  }

  void Drain(int fd, std::string& into) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // The lock is taken after the read returns, so a reader waiting for output does not keep
      // WaitFor from looking at the text.
      std::lock_guard lock(mu_);
      // End of stream and a read error are treated alike: both mark the stream as done and wake
      // the waiters. The address of `into` tells which of the two streams this thread serves.
      if (n <= 0) {
        (&into == &out_ ? out_done_ : err_done_) = true;
        cv_.notify_all();
        break;
      }
      into.append(buf, static_cast<size_t>(n));
      cv_.notify_all();
    }
    ::close(fd);
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
  // Guards both texts and both done flags, which the reader threads change. The exit state is used
  // by the test's own thread alone and needs no lock.
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  bool out_done_ = false, err_done_ = false;
  std::vector<std::thread> readers_;
};

// A final newline adds no empty entry: "a\nb\n" gives two lines, while "a\n\nb" gives three with
// an empty one in the middle. Empty input gives none, and a last line without a newline still
// counts.
std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    if (nl == std::string::npos) nl = s.size();
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// The closing quote right after the number keeps process 12 from matching a record of process 123.
std::string StartRecord(pid_t pid) {
  return "msg=\"服务启动，运行模式：debug，版本号：v3.0.6，进程号：" + std::to_string(pid) + "\"";
}

// The records the service shell itself writes carry the tag "__main__".
std::vector<std::string> MainRecords(const std::string& s) {
  std::vector<std::string> out;
  for (auto& line : Lines(s)) {
    // The two spellings are those of the text format and the JSON format of the log.
    if (line.find("tag=__main__") != std::string::npos || line.find("\"tag\":\"__main__\"") != std::string::npos) {
      out.push_back(std::move(line));
    }
  }
  return out;
}

// Every service run below that gets past its configuration connects to a
// real redis-server and a gateway on loopback.
class ServiceProcessTest : public ::testing::Test {
 protected:
  // The peers are started once and shared by all tests of the suite, so counts kept by the gateway
  // carry over from one test to the next. The raw pointers own their objects until
  // TearDownTestSuite deletes them.
  static void SetUpTestSuite() {
    redis_ = ostrel::testing::RedisServer::Start().release();
    gateway_ = new ostrel::testing::FakeGateway();
    // A gateway that did not start becomes null, so SetUp can fail each test with a clear message
    // before its body runs.
    if (!gateway_->Start()) {
      delete gateway_;
      gateway_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete redis_;
    redis_ = nullptr;
    if (gateway_ != nullptr) gateway_->Stop();
    delete gateway_;
    gateway_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(redis_, nullptr) << "redis-server could not be started";
    ASSERT_NE(gateway_, nullptr) << "the gateway could not be started";
  }

  // The peer sections in each format.
  static std::string PeersYaml() {
    // Addrs is a single string here and a list in the JSON form below, so between them the tests
    // feed the service both shapes.
    return "FlowTypeName: deleteProperty\nZeebe:\n  GatewayAddress: \"" + gateway_->addr() +
           "\"\n  UsePlaintextConnection: true\nRedis:\n  Addrs: \"" + redis_->addr() + "\"\n";
  }
  static std::string PeersJson() {
    // There are no outer braces: callers place this text inside an object of their own.
    return "\"FlowTypeName\": \"deleteProperty\", \"Zeebe\": {\"GatewayAddress\": \"" + gateway_->addr() +
           "\", \"UsePlaintextConnection\": true}, \"Redis\": {\"Addrs\": [\"" + redis_->addr() + "\"]}";
  }
  // Level 4 lets info records through, and many tests wait for exactly those.
  static std::string PlainConfig() { return "RunMode: debug\nLog:\n  Level: 4\n" + PeersYaml(); }

  static ostrel::testing::RedisServer* redis_;
  static ostrel::testing::FakeGateway* gateway_;
};

ostrel::testing::RedisServer* ServiceProcessTest::redis_ = nullptr;
ostrel::testing::FakeGateway* ServiceProcessTest::gateway_ = nullptr;

TEST_F(ServiceProcessTest, NoArgumentsPrintsHelpAndLogsTheMissingFlag) {
  // The type is spelled out because bare braces would fit both constructors.
  Service s(std::vector<std::string>{});
  EXPECT_EQ(s.Wait(), 1);
  EXPECT_THAT(s.Out(), StartsWith("NAME:\n   ostrel - Nimbra流程删除资产属性服务\n"));
  EXPECT_THAT(s.Out(), HasSubstr("--conf value, -c value  配置文件(.json,.yaml,.toml)"));
  auto err = Lines(s.Err());
  ASSERT_EQ(err.size(), 1u) << s.Err();
  EXPECT_THAT(err[0], HasSubstr("level=error msg=\"Required flag \\\"conf\\\" not set\""));
  EXPECT_THAT(err[0], HasSubstr("tag=__main__"));
  EXPECT_THAT(err[0], HasSubstr("version=v3.0.6"));
}

TEST_F(ServiceProcessTest, HelpVersionAndUsageErrors) {
  struct Row {
    std::vector<std::string> args;
    int status;
    std::string out_prefix;
    std::string err_piece;  // empty: nothing on standard error
  };
  // The row with a path that does not exist shows that --version is answered before the
  // configuration is read. Usage errors print their text on standard output and log a record on
  // standard error.
  const Row rows[] = {
      {{"--version"}, 0, "ostrel version v3.0.6\n", ""},
      {{"-v"}, 0, "ostrel version v3.0.6\n", ""},
      {{"-c", "/nonexistent/app.yaml", "--version"}, 0, "ostrel version v3.0.6\n", ""},
      {{"--help"}, 0, "NAME:\n   ostrel - ", ""},
      {{"help"}, 0, "NAME:\n   ostrel - ", ""},
      {{"-x"}, 1, "Incorrect Usage. flag provided but not defined: -x\n\nNAME:\n",
       "level=error msg=\"flag provided but not defined: -x\""},
      {{"--conf"}, 1, "Incorrect Usage. flag needs an argument: -conf\n\n", "level=error"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.args));
    Service s(r.args);
    EXPECT_EQ(s.Wait(), r.status);
    EXPECT_THAT(s.Out(), StartsWith(r.out_prefix));
    if (r.err_piece.empty()) {
      EXPECT_EQ(s.Err(), "");
    } else {
      EXPECT_THAT(s.Err(), HasSubstr(r.err_piece));
    }
  }
  // The table compares only the start of the output, so text after the version would pass there;
  // this checks all of it.
  Service v({"-v"});
  EXPECT_EQ(v.Out(), "ostrel version v3.0.6\n") << "the version is one line";
}

TEST_F(ServiceProcessTest, StartsWithEveryFlagSpellingAndStopsOnTermination) {
  TempDir dir;
  const std::string path = dir.Write("conf/app.yaml", PlainConfig());
  const std::vector<std::string> spellings[] = {
      {"-c", path}, {"--conf", path}, {"--conf=" + path}, {"-c=" + path}};
  for (const auto& args : spellings) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Service s(args);
    // The signal has to wait for this record. Sent too early, it could meet the default action,
    // and the status would be 128 + 15 = 143 instead of 0.
    ASSERT_TRUE(s.WaitFor(true, StartRecord(s.pid()))) << s.Err();
    s.Signal(SIGTERM);
    EXPECT_EQ(s.Wait(), 0);
    // Other parts of the service may log as well, so only the shell's own records are counted:
    // start, signal and exit.
    auto err = MainRecords(s.Err());
    ASSERT_EQ(err.size(), 3u) << s.Err();
    EXPECT_THAT(err[0], HasSubstr(StartRecord(s.pid())));
    EXPECT_THAT(err[0], HasSubstr("level=info"));
    EXPECT_THAT(err[1], HasSubstr("msg=\"接收到信号[terminated]\""));
    EXPECT_THAT(err[2], HasSubstr("msg=\"服务退出\""));
    for (const auto& line : err) EXPECT_THAT(line, HasSubstr("tag=__main__ version=v3.0.6"));
  }
}

TEST_F(ServiceProcessTest, HangupIsIgnoredAndStopSignalsEndWithStatusZero) {
  TempDir dir;
  const std::string path = dir.Write("app.json", "{\"RunMode\": \"debug\", \"Log\": {\"Level\": 4}, " + PeersJson() + "}");
  struct Row {
    std::vector<int> signals;
    std::vector<std::string> names;
  };
  const Row rows[] = {
      {{SIGHUP, SIGINT}, {"hangup", "interrupt"}},
      {{SIGHUP, SIGHUP, SIGQUIT}, {"hangup", "hangup", "quit"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.names));
    Service s({"--conf", path});
    ASSERT_TRUE(s.WaitFor(true, StartRecord(s.pid()))) << s.Err();
    std::map<std::string, size_t> seen;
    for (size_t i = 0; i < r.signals.size(); ++i) {
      s.Signal(r.signals[i]);
      // One signal at a time: the service takes each before the next is sent.
      const std::string record = "接收到信号[" + r.names[i] + "]";
      // The number rises for each repeated name: the second hangup waits for two such records, as
      // the first one alone would satisfy a wait for one.
      ASSERT_TRUE(s.WaitFor(true, record, ++seen[record])) << s.Err();
    }
    EXPECT_EQ(s.Wait(), 0);
    auto err = MainRecords(s.Err());
    // One record per signal, plus the start before them and the exit after them; the second row
    // gives 3 + 2 = 5.
    ASSERT_EQ(err.size(), r.signals.size() + 2) << s.Err();
    for (size_t i = 0; i < r.names.size(); ++i) {
      EXPECT_THAT(err[i + 1], HasSubstr("msg=\"接收到信号[" + r.names[i] + "]\""));
    }
    EXPECT_THAT(err.back(), HasSubstr("msg=\"服务退出\""));
  }
}

TEST_F(ServiceProcessTest, ConfigurationFailuresEndWithStatusOne) {
  TempDir dir;
  const std::string bad = dir.Write("bad.yaml", "Log:\n  Level: high\n");
  const std::string ini = dir.Write("app.ini", "a=b\n");
  // A file with the same base name but another extension stands next to the missing conf/app.yaml,
  // and the service must not read it instead.
  const std::string sibling = dir.Write("conf/app.json", "{}");
  const std::string root = dir.path().string();
  // Matches the date and time at the start, 20 characters with the final blank. The anchor puts
  // the match at position 0, so cutting off its length leaves exactly the message.
  const std::regex date(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  struct Row {
    std::string path;
    std::string line;  // expected after the date
  };
  const Row rows[] = {
      {root + "/nope.yaml", "Fatal error config file:  Config File \"nope\" Not Found in \"[" + root + "]\"\n"},
      {root + "/conf/app.yaml",
       "Fatal error config file:  Config File \"app\" Not Found in \"[" + root + "/conf]\"\n"},
      {ini, "Fatal error config file:  Unsupported Config Type \"ini\"\n"},
      {bad,
       "unable to decode into struct:  1 error(s) decoding:\n\n* 'Log.Level' expected type 'int64', got "
       "unconvertible type 'string', value: 'high'\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    Service s({"-c", r.path});
    EXPECT_EQ(s.Wait(), 1);
    EXPECT_EQ(s.Out(), "");
    std::string err = s.Err();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(err, m, date)) << err;
    EXPECT_EQ(err.substr(m.length()), r.line);
  }
}

TEST_F(ServiceProcessTest, BareNameIsReadFromTheWorkingDirectory) {
  TempDir dir;
  dir.Write("app.yaml", PlainConfig());
  // The service runs inside the temporary directory, the only place where this bare name leads to
  // the file.
  Service s({"-c", "app.yaml"}, {}, false, dir.path().string());
  ASSERT_TRUE(s.WaitFor(true, StartRecord(s.pid()))) << s.Err();
  s.Signal(SIGINT);
  EXPECT_EQ(s.Wait(), 0);
}

TEST_F(ServiceProcessTest, PrintedConfigurationComesFirstAndIsMasked) {
  TempDir dir;
  auto locked = ostrel::testing::RedisServer::Start("hunter2-secret");
  ASSERT_NE(locked, nullptr);
  // Two addresses in one text; a single server uses the first.
  const std::string addrs = locked->addr() + ",127.0.0.1:1";
  const std::string path = dir.Write(
      "app.toml", "RunMode = \"debug\"\nPrintConfig = true\nFlowTypeName = \"deleteProperty\"\n[Log]\nLevel = 4\n"
                  "[Zeebe]\nGatewayAddress = \"" + gateway_->addr() + "\"\nUsePlaintextConnection = true\n"
                  "[Redis]\nAddrs = \"" + addrs + "\"\nPassword = \"hunter2-secret\"\n");
  // Merging the streams makes their order visible, so the test can tell that the printed
  // configuration comes before the first log record. All output then has to be looked for on the
  // standard output side.
  Service s({"-c", path}, {}, true);
  ASSERT_TRUE(s.WaitFor(false, StartRecord(s.pid())));
  s.Signal(SIGINT);
  EXPECT_EQ(s.Wait(), 0);
  const std::string out = s.Out();
  // Looks at the whole output, so the password must be missing from the log records as well as
  // from the printed configuration.
  EXPECT_THAT(out, Not(HasSubstr("hunter2-secret")));
  ASSERT_THAT(out, StartsWith("{\n \"RunMode\": \"debug\",\n \"PrintConfig\": true,\n"));
  // Nested closing braces are indented, so a brace alone at the start of a line ends the printed
  // object. end + 2 keeps that brace for the parser, and end + 3 is where the log begins.
  size_t end = out.find("\n}\n");
  ASSERT_NE(end, std::string::npos) << out;
  auto printed = service::json::Parse(out.substr(0, end + 2));
  ASSERT_TRUE(printed.has_value()) << out;
  EXPECT_EQ((*printed)["Redis"]["Password"], "******");
  // The comma-separated text from the file has become a list of two addresses.
  EXPECT_EQ((*printed)["Redis"]["Addrs"], (service::json::Value{locked->addr(), "127.0.0.1:1"}));
  EXPECT_TRUE((*printed)["Log"]["HookLevels"].is_null());
  auto rest = MainRecords(out.substr(end + 3));
  ASSERT_EQ(rest.size(), 3u) << out;
  EXPECT_THAT(rest[0], HasSubstr(StartRecord(s.pid())));
  EXPECT_THAT(rest[2], HasSubstr("服务退出"));
}

TEST_F(ServiceProcessTest, EnvironmentOverridesTheFileValue) {
  TempDir dir;
  const std::string with_level = dir.Write("a.yaml", "RunMode: debug\nPrintConfig: true\nLog:\n  Level: 4\n" + PeersYaml());
  const std::string without_level = dir.Write("b.yaml", "RunMode: debug\nPrintConfig: true\nLog:\n  Format: text\n" + PeersYaml());
  struct Row {
    std::string path;
    std::vector<std::string> env;
    int64_t level;
  };
  // A variable replaces a value that the file sets, an empty variable leaves the file's 4 in
  // place, and a variable for a key missing from the file has no effect, which leaves the level at
  // 0.
  const Row rows[] = {
      {with_level, {"LOG.LEVEL=5"}, 5},
      {with_level, {"LOG.LEVEL="}, 4},
      {without_level, {"LOG.LEVEL=5"}, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path + " " + ::testing::PrintToString(r.env));
    Service s({"-c", r.path}, r.env);
    ASSERT_TRUE(s.WaitFor(true, StartRecord(s.pid()))) << s.Err();
    s.Signal(SIGINT);
    EXPECT_EQ(s.Wait(), 0);
    auto printed = service::json::Parse(s.Out());
    ASSERT_TRUE(printed.has_value()) << s.Out();
    EXPECT_EQ((*printed)["Log"]["Level"], r.level);
    // With level 0 only the start-up record, written before the logger is
    // set up, reaches the output.
    EXPECT_EQ(MainRecords(s.Err()).size(), r.level == 0 ? 1u : 3u) << s.Err();
    if (r.level == 0) {
      size_t records = 0;
      // Lines are counted by their leading "time=" whatever their tag, so records from other parts
      // of the service would be noticed too.
      for (const auto& line : Lines(s.Err())) records += line.rfind("time=", 0) == 0 ? 1 : 0;
      EXPECT_EQ(records, 1u) << "nothing passes level 0: " << s.Err();
    }
  }
}

TEST_F(ServiceProcessTest, LaterRecordsFollowTheLogSection) {
  TempDir dir;
  const std::string path =
      dir.Write("app.json", "{\"RunMode\": \"debug\", \"Log\": {\"Level\": 4, \"Format\": \"json\", \"Output\": "
                            "\"stdout\"}, " + PeersJson() + "}");
  Service s({"-c", path});
  ASSERT_TRUE(s.WaitFor(true, StartRecord(s.pid()))) << s.Err();
  s.Signal(SIGINT);
  EXPECT_EQ(s.Wait(), 0);
  auto err = MainRecords(s.Err());
  // The start record is written before the Log section is applied, so it keeps the text format and
  // standard error even though the section asks for JSON on standard output.
  ASSERT_EQ(err.size(), 1u) << "only the start-up record goes to standard error: " << s.Err();
  EXPECT_THAT(err[0], StartsWith("time=\""));
  auto out = MainRecords(s.Out());
  ASSERT_EQ(out.size(), 2u) << s.Out();
  const char* msgs[] = {"接收到信号[interrupt]", "服务退出"};
  for (size_t i = 0; i < 2; ++i) {
    // Each line must parse as a complete JSON object of its own.
    auto rec = service::json::Parse(out[i]);
    ASSERT_TRUE(rec.has_value()) << out[i];
    EXPECT_EQ((*rec)["msg"], msgs[i]);
    EXPECT_EQ((*rec)["level"], "info");
    EXPECT_EQ((*rec)["tag"], "__main__");
    EXPECT_EQ((*rec)["version"], "v3.0.6");
  }
}

TEST_F(ServiceProcessTest, LoggerSetUpFailureIsLoggedWithTheConfiguredLevel) {
  TempDir dir;
  // The rotating writer refuses an age limit together with a file count.
  const std::string log_file = (dir.path() / "logs/app.log").string();
  // The text has no Redis or Zeebe section, as the run is expected to end while the logger is
  // being set up.
  auto config = [&](int level) {
    return "{\"RunMode\": \"debug\", \"Log\": {\"Level\": " + std::to_string(level) +
           ", \"Output\": \"file\", \"OutputFile\": \"" + log_file + "\", \"MaxAge\": 60, \"RotationCount\": 3}}";
  };
  struct Row {
    int level;
    bool error_shown;
  };
  // Errors pass at level 2 but not at level 1. The exit status is 1 either way, so a hidden
  // message does not hide the failure. The start record appears in both runs because it comes
  // before the level is applied.
  for (const Row& r : {Row{2, true}, Row{1, false}}) {
    SCOPED_TRACE(r.level);
    const std::string path = dir.Write("app" + std::to_string(r.level) + ".json", config(r.level));
    Service s({"-c", path});
    EXPECT_EQ(s.Wait(), 1);
    auto err = Lines(s.Err());
    ASSERT_EQ(err.size(), r.error_shown ? 2u : 1u) << s.Err();
    EXPECT_THAT(err[0], HasSubstr(StartRecord(s.pid())));
    if (r.error_shown) {
      EXPECT_THAT(err[1], HasSubstr("level=error msg=\"options MaxAge and RotationCount cannot be both set\""));
    }
  }
}

}  // namespace

namespace {

// Gateway security settings that cannot work stop the start with status 1
// and an error record that says why; the client secret shows nowhere.
TEST_F(ServiceProcessTest, UnusableGatewaySecurityStopsTheStart) {
  TempDir dir;
  const std::string secret = "client-secret-42";
  const std::string tls = dir.Write(
      "tls.yaml", "RunMode: debug\nLog:\n  Level: 4\nFlowTypeName: deleteProperty\nZeebe:\n  GatewayAddress: \"" +
                      gateway_->addr() + "\"\n  UsePlaintextConnection: false\nRedis:\n  Addrs: \"" + redis_->addr() +
                      "\"\n");
  const std::string plain = dir.Write("plain.yaml", PlainConfig());
  const std::string missing = (dir.path() / "missing.pem").string();
  // The file can be read and has the right frame but no valid content, which separates a
  // certificate that cannot be parsed from one that cannot be opened.
  const std::string junk = dir.Write("junk.pem", "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n");
  const std::vector<std::string> oauth = {"ZEEBE_CLIENT_ID=worker", "ZEEBE_CLIENT_SECRET=" + secret,
                                          "ZEEBE_AUTHORIZATION_SERVER_URL=https://auth.example/token"};
  struct Row {
    std::string path;
    std::vector<std::string> env;
    std::string message;
  };
  // Quotes around paths are written as \\\" because the log's text format escapes quotes inside
  // msg. The third row uses the plaintext configuration with complete credentials, while the
  // others ask for TLS, so each row isolates a single reason for refusing to start.
  const Row rows[] = {
      {tls, {"ZEEBE_CA_CERTIFICATE_PATH=" + missing},
       "CA certificate file \\\"" + missing +
           "\\\" (ZEEBE_CA_CERTIFICATE_PATH) cannot be read: No such file or directory"},
      {tls, {"ZEEBE_CA_CERTIFICATE_PATH=" + junk},
       "CA certificate file \\\"" + junk + "\\\" (ZEEBE_CA_CERTIFICATE_PATH) holds a certificate that cannot be parsed"},
      {plain, oauth,
       "OAuth credentials (ZEEBE_CLIENT_ID, ZEEBE_CLIENT_SECRET, "
       "ZEEBE_AUTHORIZATION_SERVER_URL) need a TLS connection to the gateway, but Zeebe.UsePlaintextConnection is true"},
      {tls, {"ZEEBE_CLIENT_SECRET=" + secret},
       "OAuth credentials are incomplete: ZEEBE_CLIENT_ID, ZEEBE_AUTHORIZATION_SERVER_URL not set"},
      // The secret would cross the network in clear text.
      {tls,
       {"ZEEBE_CLIENT_ID=worker", "ZEEBE_CLIENT_SECRET=" + secret,
        "ZEEBE_AUTHORIZATION_SERVER_URL=http://auth.example/token"},
       "ZEEBE_AUTHORIZATION_SERVER_URL must be an https URL (http only to a loopback address such as 127.0.0.1, "
       "[::1] or localhost): the client secret would cross the network unencrypted"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.message);
    Service s({"-c", r.path}, r.env);
    EXPECT_EQ(s.Wait(), 1);
    const std::string err = s.Err();
    EXPECT_THAT(err, HasSubstr("level=error msg=\"创建流程引擎客户端错误: " + r.message + "\"")) << err;
    // Both streams are searched, since a secret could slip out in an error text or in printed
    // output.
    EXPECT_THAT(err + s.Out(), Not(HasSubstr(secret)));
  }
}

// The other clients' address variables do not override the file: the
// service still talks plaintext to the configured gateway.
TEST_F(ServiceProcessTest, ClientAddressVariablesDoNotOverrideTheFile) {
  TempDir dir;
  const std::string path = dir.Write("app.yaml", PlainConfig());
  // The gateway is shared by the suite and may already have counted requests from earlier tests,
  // so this run has to add at least one to the present number.
  const size_t before = gateway_->ActivateRequestCount();
  // Had these variables won, the service would have tried TLS to port 1 and the gateway would have
  // seen no new request.
  Service s({"-c", path}, {"ZEEBE_ADDRESS=127.0.0.1:1", "ZEEBE_INSECURE_CONNECTION=false"});
  ASSERT_TRUE(s.WaitFor(true, StartRecord(s.pid()))) << s.Err();
  EXPECT_TRUE(gateway_->WaitForActivateRequests(before + 1, kPatience)) << s.Err();
  s.Signal(SIGINT);
  EXPECT_EQ(s.Wait(), 0);
  EXPECT_THAT(s.Err(), Not(HasSubstr("failed to open job stream")));
}

}  // namespace
