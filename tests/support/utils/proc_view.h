// What /proc tells of processes, for the tests of the process runners: the
// oracle they check the runners' word against.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace proctest {

// The state letter and the process group of a process: false when it is
// gone (or unreadable). The name in parentheses may hold blanks and ')':
// the fields after it start at the last ')'.
inline bool proc_stat(pid_t pid, char& state, pid_t& group) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  std::string::size_type const close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(line.substr(close + 1));
  pid_t parent = 0;
  return static_cast<bool>(fields >> state >> parent >> group);
}

// Runs or is stopped: there and not a zombie (which an init that never
// reaps orphans may keep for good).
inline bool alive(pid_t pid) {
  char state = 0;
  pid_t group = 0;
  return proc_stat(pid, state, group) && state != 'Z' && state != 'X';
}

// The process group of a process, or -1 when it is gone.
inline pid_t group_of(pid_t pid) {
  char state = 0;
  pid_t group = -1;
  return proc_stat(pid, state, group) ? group : -1;
}

// Every process of the group that is not a zombie, by a walk of /proc.
inline std::vector<pid_t> live_members(pid_t group) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long const pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    char state = 0;
    pid_t g = 0;
    if (proc_stat(static_cast<pid_t>(pid), state, g) && g == group && state != 'Z' && state != 'X')
      found.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return found;
}

}  // namespace proctest
