#include "support/utils/ks_utils_common.h"
#include "support/utils/quoting.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

#include "support/log/ks_log.h"

namespace ks_utils_common {

bool send_signal(int pid, int signal) {
  if (pid == 0) return true;
  // kill() with a negative pid reaches a whole process group, or with -1
  // every process we may signal: never what a caller with a bad pid wants.
  if (pid < 0) return false;
  if (kill(pid, 0) != 0) return false;
  if (kill(pid, signal) == 0) {
    std::cout << "sent signal " << signal << " to the process: " << pid << std::endl;
    return true;
  }
  std::cout << "No permissions to send signal " << signal << " the process: " << pid << std::endl;
  return false;
}

bool synchronous_terminate(int const& pid) {
  if (pid <= 0) return false;
  // A stranger's process: kill(pid, 0) tells whether it is still there (an
  // unreaped child of ours counts as there until SIGKILL).
  auto const look = [&] {
    if (kill(pid, 0) == 0) return kestrova::process_probe::running;
    return errno == ESRCH ? kestrova::process_probe::gone : kestrova::process_probe::failed;
  };
  int error = 0;
  switch (kestrova::terminate_gracefully(pid, look, error)) {
    case kestrova::termination::not_running:
      std::cerr << "Process with pid:" << pid << " does not exist" << std::endl;
      return false;
    case kestrova::termination::exited:
      std::cerr << "Process with pid:" << pid << " exited" << std::endl;
      return true;
    case kestrova::termination::term_failed:
      std::cerr << " Error send signal:" << strsignal(SIGTERM) << " to process with pid:" << pid << std::endl;
      return false;
    case kestrova::termination::probe_failed:
      std::cerr << "Error calling kill for process with pid:" << pid << ", :" << strerror(error) << std::endl;
      return false;
    case kestrova::termination::kill_failed:
      std::cerr << "Error calling kill SIGKILL for process with pid:" << pid << ", :" << strerror(error)
                << std::endl;
      return false;
    case kestrova::termination::killed:
      break;
  }
  return true;
}

namespace {

enum class Children { found, none, unknown };

bool parse_pid(std::string const& text, int& pid) {
  if (text.size() > 9 || !is_digits(text)) return false;
  pid = std::stoi(text);
  return pid > 0;
}

// The direct children of `pid`. The query's own shell is a child of this
// process while it runs, so it prints its pid first ("exec" keeps the pid for
// ps) and that pid is left out. procps ps exits with 1 and prints nothing when
// there is no child; any other outcome means we cannot tell.
Children list_children(int pid, std::vector<int>& children, std::string& problem) {
  std::string output;
  int rc = execute_command("echo $$; exec ps -eo pid -h --ppid=" + std::to_string(pid), output);
  std::istringstream lines(output);
  std::string line;
  int query_pid = 0;
  if (!std::getline(lines, line) || !parse_pid(trimmed(line), query_pid)) {
    problem = "cannot run ps (code " + std::to_string(rc) + "): " + output;
    return Children::unknown;
  }
  std::vector<int> found;
  while (std::getline(lines, line)) {
    std::string piece = trimmed(line);
    if (piece.empty()) continue;
    int child = 0;
    if (!parse_pid(piece, child)) {
      problem = "unexpected ps output (code " + std::to_string(rc) + "): " + output.substr(output.find('\n') + 1);
      return Children::unknown;
    }
    if (child != query_pid) found.push_back(child);
  }
  if (rc == 0) {
    children = std::move(found);
    return children.empty() ? Children::none : Children::found;
  }
  if (rc == 1 && found.empty()) return Children::none;
  problem = "ps failed with code " + std::to_string(rc);
  return Children::unknown;
}

void terminate_leaves(int pid, bool is_root) {
  std::vector<int> children;
  std::string problem;
  switch (list_children(pid, children, problem)) {
    case Children::unknown:
      std::cerr << "ks_utils_common::kill_childs: error: " << problem << std::endl;
      return;
    case Children::found:
      for (int child : children) terminate_leaves(child, false);
      return;
    case Children::none:
      if (is_root) return;  // the given process itself is never signalled
      if (synchronous_terminate(pid))
        std::cout << "PID was terminated: " << pid << std::endl;
      else
        std::cout << "Error terminate PID: " << pid << std::endl;
      return;
  }
}

}  // namespace

void kill_childs(int pid) {
  try {
    if (pid <= 0) return;
    terminate_leaves(pid, true);
  } catch (std::exception const& e) {
    std::cerr << "ks_utils_common::kill_childs: error: " << kestrova::as_one_line(e.what()) << std::endl;
  }
}

}  // namespace ks_utils_common

namespace kestrova {

termination terminate_gracefully(pid_t pid, std::function<process_probe()> const& look, int& error) {
  if (look() != process_probe::running) return termination::not_running;
  if (kill(pid, SIGTERM) != 0) {
    error = errno;
    // Gone between the look and the signal.
    return error == ESRCH ? termination::exited : termination::term_failed;
  }
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (;;) {
    switch (look()) {
      case process_probe::gone:
        return termination::exited;
      case process_probe::failed:
        error = errno;
        return termination::probe_failed;
      case process_probe::running:
        break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (kill(pid, SIGKILL) != 0) {
    error = errno;
    // SIGTERM took effect at the last moment.
    return error == ESRCH ? termination::exited : termination::kill_failed;
  }
  return termination::killed;
}

}  // namespace kestrova

namespace kestrova {

namespace {

// A decimal number of `text` (positive, at most nine digits), else 0.
pid_t parse_decimal(char const* text) noexcept {
  pid_t value = 0;
  int digits = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    if (++digits > 9) return 0;
    value = value * 10 + (*text - '0');
  }
  return *text == '\0' ? value : 0;
}

// One field of a stat line at `at`: decimal digits with an optional '-'
// (tty_nr, tpgid, priority and nice may be negative), at most `most`
// digits, followed by a blank or the end of the line; `at` moves past the
// blank. Its value only for at most nine digits (a pid or a count, which
// always fits); the counters in between may have up to twenty.
bool stat_field(char const*& at, int most, long& value) noexcept {
  bool const negative = *at == '-';
  if (negative) ++at;
  long v = 0;
  int digits = 0;
  for (; *at >= '0' && *at <= '9'; ++at) {
    if (++digits > most) return false;
    if (most <= 9) v = v * 10 + (*at - '0');
  }
  if (digits == 0) return false;
  if (*at == ' ') {
    ++at;
  } else if (*at != '\0' && *at != '\n') {
    return false;
  }
  value = negative ? -v : v;
  return true;
}

// The state, the process group and the thread count of `pid` from
// /proc/<pid>/stat: false when it is gone or the line cannot be read.
bool read_stat(int proc, char const* pid, stat_fields& fields) noexcept {
  char path[32] = {};
  std::size_t n = 0;
  for (char const* p = pid; *p && n < sizeof path - 6; ++p) path[n++] = *p;
  for (char const* p = "/stat"; *p; ++p) path[n++] = *p;
  int const fd = ::openat(proc, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The name has at most 64 bytes and each field up to the thread count at
  // most 21, so the fields wanted lie well within.
  char line[1024];
  ssize_t got;
  do {
    got = ::read(fd, line, sizeof line - 1);
  } while (got < 0 && errno == EINTR);
  ::close(fd);
  if (got <= 0) return false;
  line[got] = '\0';
  return parse_proc_stat(line, fields);
}

}  // namespace

bool parse_proc_stat(char const* line, stat_fields& fields) noexcept {
  char const* name_end = nullptr;
  for (char const* c = line; *c; ++c)
    if (*c == ')') name_end = c;
  // ") S ppid pgrp "
  if (!name_end || name_end[1] != ' ' || !name_end[2] || name_end[3] != ' ') return false;
  stat_fields read;
  read.state = name_end[2];
  char const* at = name_end + 4;
  // From the parent (4) to the thread count (20); the parent, the group
  // and the count have no more digits than a pid and no sign.
  long value = 0;
  for (int field = 4; field <= 20; ++field) {
    bool const wanted = field == 4 || field == 5 || field == 20;
    if (!stat_field(at, wanted ? 9 : 20, value)) return false;
    if (wanted && value < 0) return false;
    if (field == 5) read.group = static_cast<pid_t>(value);
    if (field == 20) read.threads = value;
  }
  fields = read;
  return true;
}

long live_group_members(pid_t group, pid_t* pids, std::size_t capacity) noexcept {
  int const proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return -1;
  long count = 0;
  alignas(dirent64) char entries[4096];
  for (;;) {
    ssize_t const got = ::getdents64(proc, entries, sizeof entries);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) count = -1;
    if (got <= 0) break;
    for (ssize_t at = 0; at < got;) {
      auto const* entry = reinterpret_cast<dirent64 const*>(entries + at);
      at += entry->d_reclen;
      if (parse_decimal(entry->d_name) <= 0) continue;
      stat_fields fields;
      // A process gone since the listing is no member any more.
      if (!read_stat(proc, entry->d_name, fields) || fields.group != group) continue;
      if (!fields.runs()) continue;
      if (static_cast<std::size_t>(count) < capacity) pids[count] = parse_decimal(entry->d_name);
      ++count;
    }
  }
  ::close(proc);
  return count;
}

int end_process_group(pid_t group, pid_t leader, group_scan scan) {
  int status = -1;
  bool done_with_leader = leader <= 0;
  auto const reap = [&] {
    if (done_with_leader) return;
    int s = 0;
    pid_t r;
    do {
      r = ::waitpid(leader, &s, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == leader) status = s;
    // Not a child to wait for (SIGCHLD ignored): -1, and no more looks.
    if (r != 0) done_with_leader = true;
  };
  pid_t left[16];
  long count = 0;
  auto const anything_left = [&] {
    reap();
    count = scan(group, left, sizeof left / sizeof left[0]);
    if (count < 0 && ::kill(-group, 0) != 0 && errno == ESRCH) count = 0;
    // The leader may have become a zombie since the reap above.
    if (count == 0) reap();
    return count != 0;
  };
  auto const gone_within = [&](std::chrono::milliseconds grace) {
    auto const deadline = std::chrono::steady_clock::now() + grace;
    while (anything_left()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  };
  if (::kill(-group, SIGTERM) != 0 && errno == ESRCH) {
    reap();
    return status;
  }
  ::kill(-group, SIGCONT);
  if (gone_within(group_term_grace)) return status;
  ::kill(-group, SIGKILL);
  if (gone_within(group_kill_grace)) return status;
  try {
    std::size_t const shown = std::min(static_cast<std::size_t>(std::max(count, 0L)), sizeof left / sizeof left[0]);
    std::string pids;
    for (std::size_t i = 0; i < shown; ++i) pids += " " + std::to_string(left[i]);
    if (count > static_cast<long>(shown)) pids += " and " + std::to_string(count - static_cast<long>(shown)) + " more";
    KsLogStream(KsLogLvl::Error) << "kestrova::end_process_group: processes of the group " << group
                                 << " are still there after SIGKILL and are not waited for"
                                 << (count < 0 ? " (/proc cannot be read)" : ":") << pids << std::endl;
  } catch (std::exception const&) {
    // The end stands without its message.
  }
  return status;
}

}  // namespace kestrova
