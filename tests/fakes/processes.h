// The processes of this machine as /proc shows them, for tests that check
// which children a process has, whether they were reaped, and whether any
// outlived their parent.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace ostrel::testing {

struct ProcessInfo {
  pid_t pid = 0;
  pid_t parent = 0;
  // The state letter of /proc/<pid>/stat: 'R' running or runnable, 'S'
  // sleeping, 'Z' a zombie (ended, not yet reaped), ...
  char state = '?';
};

// The bytes of a file, /proc files included; what was read so far, or
// nothing, when it cannot be read (the process behind it ended).
std::string ReadFile(const std::string& path);

// Every process visible now. One that ends while it is read is left out.
std::vector<ProcessInfo> Processes();

// The processes whose parent is `parent`, zombies included.
std::vector<ProcessInfo> ChildrenOf(pid_t parent);

// The arguments of a process (executable first); empty once it has ended.
std::vector<std::string> CommandLine(pid_t pid);

// The proportional set size of a process in KiB (/proc/<pid>/smaps_rollup):
// its private memory and its share of what it shares; 0 once it has ended.
long PssKb(pid_t pid);
// The same of a process and its children together (the service and its
// script helpers).
long TreePssKb(pid_t pid);

}  // namespace ostrel::testing
