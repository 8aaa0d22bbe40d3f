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

// Some thread of the process runs or is stopped, by the state of each of
// its threads under /proc/<pid>/task: a zombie (which an init that never
// reaps orphans may keep for good) has none, while a process whose main
// thread alone has ended shows "Z" for itself and runs on in the others.
inline bool alive(pid_t pid) {
  std::string const tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (!dir) return false;
  bool running = false;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream stat(tasks + "/" + entry->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    std::string::size_type const close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) continue;
    char const state = line[close + 2];
    if (state != 'Z' && state != 'X') running = true;
  }
  ::closedir(dir);
  return running;
}

// The process group of a process, or -1 when it is gone.
inline pid_t group_of(pid_t pid) {
  char state = 0;
  pid_t group = -1;
  return proc_stat(pid, state, group) ? group : -1;
}

// Every process of the group that is alive, by a walk of /proc.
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
    if (proc_stat(static_cast<pid_t>(pid), state, g) && g == group && alive(static_cast<pid_t>(pid)))
      found.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return found;
}

}  // namespace proctest
