// Signals and process trees (also reached through ks_utils_common.h), the
// graceful-then-forced end of a process that they and
// kestrova::child_process share, and the bounded end of a whole process
// group.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>

namespace ks_utils_common {

// Sends `signal` to `pid`. True when sent, and for pid 0 (nothing is sent).
// False for a negative pid (never a process group or "every process") and
// for a process that cannot be probed.
bool send_signal(int pid, int signal);

// SIGTERM, and SIGKILL one second later if the process is still there.
// True when the process is gone or was sent SIGKILL. Messages on stderr.
bool synchronous_terminate(int const& pid);

// Terminates the leaves of the process tree below `pid` (processes without
// children); a process that has children, and `pid` itself, is never
// signalled. When ps cannot tell the children, nothing is signalled.
void kill_childs(int pid);

}  // namespace ks_utils_common

namespace kestrova {

// What a look at a process finds.
enum class process_probe { running, gone, failed };

enum class termination {
  not_running,    // the first look found no running process: nothing sent
  exited,         // gone after SIGTERM
  killed,         // still there after a second: sent SIGKILL
  term_failed,    // SIGTERM could not be sent (errno in `error`)
  probe_failed,   // a look after SIGTERM failed (errno in `error`)
  kill_failed,    // SIGKILL could not be sent (errno in `error`)
};

// The graceful-then-forced end of `pid` (positive): unless the first look
// finds it gone, SIGTERM; then a look every ten milliseconds, for one second,
// until it has gone; then SIGKILL. `look` is how this caller sees the
// process: a stranger by kill(pid, 0), a child of its own by waitpid (which
// reaps it). Prints nothing.
termination terminate_gracefully(pid_t pid, std::function<process_probe()> const& look, int& error);

// What the group end reads of one line of /proc/<pid>/stat.
struct stat_fields {
  char state = 0;    // R, S, D, T, t, Z, X, ...
  pid_t group = 0;   // its process group
  long threads = 0;  // num_threads
  // Some thread of it still runs (or is stopped): not a zombie, nor a
  // process whose main thread has ended (it shows Z) while others run on.
  bool runs() const { return (state != 'Z' && state != 'X' && state != 'x') || threads > 1; }
};

// Reads the state, the process group and the thread count from one line of
// /proc/<pid>/stat, as the kernel writes it: the name in parentheses may
// hold blanks and ')', so the fields start after the last ')'. Every field
// from the parent to the thread count must be a decimal number (the ones
// that may be negative with '-') of at most nine digits; false for any
// other line, which leaves `fields` as it was. Allocates nothing.
bool parse_proc_stat(char const* line, stat_fields& fields) noexcept;

// The members of process group `group` that still run (stat_fields::runs),
// as /proc shows them: their count, the first `capacity` of them stored in
// `pids`; -1 when /proc cannot be read. A zombie is not counted: it runs no
// more, and an init that never reaps orphans keeps it for good; a process
// whose main thread alone has ended is. Allocates nothing and is
// async-signal-safe. The only reader of /proc/<pid>/stat.
long live_group_members(pid_t group, pid_t* pids, std::size_t capacity) noexcept;

// How end_process_group sees the group: live_group_members, or a test's
// stand-in with its contract.
using group_scan = long (*)(pid_t group, pid_t* pids, std::size_t capacity);

// What end_process_group gives the group after SIGTERM, and after SIGKILL.
constexpr std::chrono::milliseconds group_term_grace{1000};
constexpr std::chrono::milliseconds group_kill_grace{250};

// The bounded end of process group `group` (positive), led by `leader`, a
// child of this process that is not reaped yet (or -1 for none): SIGTERM
// and SIGCONT to the group (so a stopped member acts on SIGTERM); a look
// every ten milliseconds until `scan` finds no member left, for at most
// group_term_grace; then SIGKILL to the group and the same looks for at most
// group_kill_grace. Each look reaps the leader with WNOHANG once it has
// ended; it is never waited for beyond that. A group whose scan fails counts
// as there while kill(-group, 0) finds any process in it, zombies included.
// So it returns within group_term_grace + group_kill_grace and a look's
// time. Members still there then (a process in uninterruptible sleep, say)
// are logged as an Error naming their pids, and left; the leader among them
// stays unreaped. Returns the leader's wait status, or -1 when it was not
// reaped (still there, or SIGCHLD ignored so the kernel reaped it). Usable
// inside a signal handler and while signals are blocked; it allocates only
// to log that error.
int end_process_group(pid_t group, pid_t leader, group_scan scan = live_group_members);

}  // namespace kestrova
