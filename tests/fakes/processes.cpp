#include "tests/fakes/processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace ostrel::testing {

// The file's bytes; what was read so far when the process behind a /proc
// file ends meanwhile (its read fails with ESRCH, which a stream buffer
// throws as an exception).
std::string ReadFile(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::vector<ProcessInfo> Processes() {
  std::vector<ProcessInfo> out;
  DIR* d = opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
    // "pid (name) state ppid ...": the name may hold spaces and parentheses,
    // so the fields are counted from its last closing parenthesis.
    const std::string stat = ReadFile(std::string("/proc/") + e->d_name + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    ProcessInfo p;
    p.pid = static_cast<pid_t>(std::atol(e->d_name));
    p.state = stat[close + 2];
    p.parent = static_cast<pid_t>(std::strtol(stat.c_str() + close + 4, nullptr, 10));
    out.push_back(p);
  }
  closedir(d);
  return out;
}

std::vector<ProcessInfo> ChildrenOf(pid_t parent) {
  std::vector<ProcessInfo> out;
  for (const auto& p : Processes()) {
    if (p.parent == parent) out.push_back(p);
  }
  return out;
}

std::vector<std::string> CommandLine(pid_t pid) {
  const std::string raw = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  size_t at = 0;
  while (at < raw.size()) {
    size_t end = raw.find('\0', at);
    if (end == std::string::npos) end = raw.size();
    args.push_back(raw.substr(at, end - at));
    at = end + 1;
  }
  return args;
}

long PssKb(pid_t pid) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/smaps_rollup"));
  std::string key;
  long kb = 0;
  while (in >> key) {
    if (key == "Pss:") {
      in >> kb;
      return kb;
    }
  }
  return 0;
}

long TreePssKb(pid_t pid) {
  long kb = PssKb(pid);
  for (const auto& child : ChildrenOf(pid)) kb += PssKb(child.pid);
  return kb;
}

}  // namespace ostrel::testing
