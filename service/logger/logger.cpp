/*
 * Carries a log record from the call to the output and holds the settings that all threads share.
 * The templates in logger.h check the level, then LogMessage lays the record out in a per-thread
 * buffer and takes the mutex just for the write to the current Sink. Contexts are linked chains of
 * values, from which WithContext copies the known ones into the fields of an Entry. Settings can
 * change while other threads log, as each is atomic or has a mutex.
 */
#include "service/logger/logger.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <unistd.h>

namespace service::logger {
namespace {

// Writes all of data to a file descriptor, resuming after short writes and
// interrupted calls.
errors::Status WriteAll(int fd, std::string_view data, std::string_view name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errors::Errorf("write {}: {}", name, std::strerror(errno)));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Borrows the descriptor and never closes it. One record may take several write calls, so keeping
// records whole relies on the caller holding Logger::mu.
class FdSink : public Sink {
 public:
  FdSink(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  errors::Status Write(std::string_view record) override { return WriteAll(fd_, record, name_); }

 private:
  int fd_;
  std::string name_;
};

enum class Layout : uint8_t { kText, kJSON };

// out is never null once the logger is in use: L and SetOutput both see to it, and LogMessage
// calls through it without a check.
struct Logger {
  std::atomic<Layout> layout{Layout::kText};
  std::mutex mu;  // guards out and serialises the writes of records
  std::shared_ptr<Sink> out;
  std::mutex version_mu;  // guards version
  std::string version;
};

// Made on first use and never destroyed, so threads still logging while the
// process exits find it intact.
Logger& L() {
  static Logger* l = [] {
    auto* p = new Logger();
    p->out = StderrSink();
    return p;
  }();
  return *l;
}

// A line of the logger's own about a failure, straight to the standard error
// stream.
void Complain(std::string_view what, std::string_view cause) {
  // Writes to the descriptor directly instead of logging, so a failing output cannot lead to
  // another failure report.
  std::string line;
  line.reserve(what.size() + cause.size() + 3);
  line += what;
  line += ", ";
  line += cause;
  line += '\n';
  (void)WriteAll(STDERR_FILENO, line, "/dev/stderr");
}

// The time text of the current second, made once per second per thread.
struct TimeCache {
  std::time_t sec = -1;
  std::string text;
  std::string_view Get(std::time_t t) {
    if (t != sec) {
      text = FormatTime(t);
      sec = t;
    }
    return text;
  }
};

char kTraceIDKey, kUserIDKey, kTagKey, kStackKey;

std::string TextValue(const Context& ctx, const void* key) {
  const std::any* v = ctx.Value(key);
  if (v == nullptr) return {};
  // The pointer form of any_cast gives null for another type instead of throwing, and the type
  // must match exactly: a stored const char* yields an empty text.
  if (const auto* s = std::any_cast<std::string>(v)) return *s;
  return {};
}

}  // namespace

void SetVersion(std::string v) {
  Logger& l = L();
  std::lock_guard lock(l.version_mu);
  l.version = std::move(v);
}

std::string Version() {
  Logger& l = L();
  std::lock_guard lock(l.version_mu);
  return l.version;
}

// The cast keeps the low 32 bits, so 4294967296 becomes 0 and leaves only panic records enabled.
void SetLevel(int64_t level) {
  detail::g_level.store(static_cast<uint32_t>(static_cast<uint64_t>(level) & 0xFFFFFFFFu),
                        std::memory_order_relaxed);
}

uint32_t GetLevel() { return detail::g_level.load(std::memory_order_relaxed); }

void SetFormatter(std::string_view f) {
  L().layout.store(f == "json" ? Layout::kJSON : Layout::kText, std::memory_order_relaxed);
}

void SetOutput(std::shared_ptr<Sink> out) {
  if (!out) out = StderrSink();
  Logger& l = L();
  {
    std::lock_guard lock(l.mu);
    l.out.swap(out);
  }
  // The previous output is released here, outside the lock.
}

std::shared_ptr<Sink> StderrSink() {
  // The shared_ptr itself is never destroyed, so its reference keeps the sink alive through
  // process exit.
  static const auto* s = new std::shared_ptr<Sink>(std::make_shared<FdSink>(STDERR_FILENO, "/dev/stderr"));
  return *s;
}

std::shared_ptr<Sink> StdoutSink() {
  static const auto* s = new std::shared_ptr<Sink>(std::make_shared<FdSink>(STDOUT_FILENO, "/dev/stdout"));
  return *s;
}

// Context -------------------------------------------------------------------

Context Context::WithValue(const void* key, std::any value) const {
  // The new node refers back to this context's node, which is shared and not changed, so contexts
  // derived from one parent do not see each other's values.
  return Context(std::make_shared<const Node>(Node{node_, key, std::move(value)}));
}

const std::any* Context::Value(const void* key) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == key) return &n->value;
  }
  return nullptr;
}

Context NewTagContext(const Context& parent, std::string tag) {
  return parent.WithValue(&kTagKey, std::move(tag));
}
Context NewTraceIDContext(const Context& parent, std::string trace_id) {
  return parent.WithValue(&kTraceIDKey, std::move(trace_id));
}
Context NewUserIDContext(const Context& parent, std::string user_id) {
  return parent.WithValue(&kUserIDKey, std::move(user_id));
}
Context NewStackContext(const Context& parent, errors::Error err) {
  return parent.WithValue(&kStackKey, std::move(err));
}

std::string FromTraceIDContext(const Context& ctx) { return TextValue(ctx, &kTraceIDKey); }
std::string FromUserIDContext(const Context& ctx) { return TextValue(ctx, &kUserIDKey); }
std::string FromTagContext(const Context& ctx) { return TextValue(ctx, &kTagKey); }

std::optional<errors::Error> FromStackContext(const Context& ctx) {
  const std::any* v = ctx.Value(&kStackKey);
  if (v == nullptr) return std::nullopt;
  if (const auto* e = std::any_cast<errors::Error>(v)) return *e;
  return std::nullopt;
}

namespace detail {
const void* TraceIDKey() { return &kTraceIDKey; }
const void* UserIDKey() { return &kUserIDKey; }
const void* TagKey() { return &kTagKey; }
const void* StackKey() { return &kStackKey; }
}  // namespace detail

// Entries ---------------------------------------------------------------------

const Fields& Entry::fields() const {
  static const Fields kNone;
  return fields_ ? *fields_ : kNone;
}

Entry Entry::WithField(std::string name, FieldValue value) const {
  // Works on a copy, because the field vector may be shared by other copies of this Entry.
  Fields f = fields();
  SetField(f, std::move(name), std::move(value));
  return Entry(ctx_, std::move(f));
}

Entry WithContext(const Context* ctx) {
  Context c = ctx != nullptr ? *ctx : Context();
  Fields f;
  // The version and context values are copied now; a later SetVersion does not reach entries
  // already made.
  SetField(f, "version", Version());
  if (auto s = FromTraceIDContext(c); !s.empty()) SetField(f, "trace_id", std::move(s));
  if (auto s = FromUserIDContext(c); !s.empty()) SetField(f, "user_id", std::move(s));
  if (auto s = FromTagContext(c); !s.empty()) SetField(f, "tag", std::move(s));
  // Stored as text, since a field holding the error itself would be laid out as its message alone.
  if (auto e = FromStackContext(c)) SetField(f, "stack", e->detailed());
  return Entry(std::move(c), std::move(f));
}

// Writing -------------------------------------------------------------------

namespace detail {

void LogMessage(uint32_t level, const Fields* fields, std::string_view msg) {
  Logger& l = L();
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());

  // Layout on this thread's buffer, outside the lock. A record made while
  // this thread is already laying one out (a formatter that logs) gets a
  // buffer of its own.
  thread_local std::string tl_buf;
  thread_local bool tl_busy = false;
  thread_local TimeCache tl_time;
  std::string own;
  // Must come before claim is made: its constructor sets tl_busy, after which the flag no longer
  // tells whether this call is the outer one.
  std::string& buf = tl_busy ? own : tl_buf;
  struct Claim {
    // Read before the constructor body sets the flag, so only the outermost call clears it, also
    // when PanicError is thrown below.
    bool took = !tl_busy;
    Claim() { tl_busy = true; }
    ~Claim() {
      if (took) tl_busy = false;
    }
  } claim;
  buf.clear();

  Record rec;
  rec.time = now;
  rec.level = level;
  rec.msg = msg;
  rec.fields = fields;
  rec.time_text = tl_time.Get(now);

  errors::Status laid;
  if (l.layout.load(std::memory_order_relaxed) == Layout::kJSON) {
    laid = AppendJSON(buf, rec);
  } else {
    AppendText(buf, rec);
  }
  if (!laid) {
    Complain("Failed to obtain reader", laid.error().message());
  } else {
    errors::Status wrote;
    {
      // std::mutex is not recursive, so a Sink must not log through this logger from Write.
      // Complain runs after the lock is released.
      std::lock_guard lock(l.mu);
      wrote = l.out->Write(buf);
    }
    if (!wrote) Complain("Failed to write to log", wrote.error().message());
  }

  // Thrown even when layout or output failed. Message and fields are copied, as the caller's may
  // be gone by the time it is caught.
  if (level == kPanic) throw PanicError(std::string(msg), fields != nullptr ? *fields : Fields{});
}

void Log(uint32_t level, const Fields* fields, fmt::string_view f, fmt::format_args args) {
  fmt::memory_buffer msg;
  fmt::vformat_to(std::back_inserter(msg), f, args);
  LogMessage(level, fields, std::string_view(msg.data(), msg.size()));
}

void Exit(int code) {
  // std::_Exit runs no exit handlers or static destructors and need not flush stdio buffers, so
  // they are flushed first.
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace detail

}  // namespace service::logger
