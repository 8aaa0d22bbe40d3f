// The shell command runner of ks_utils_common (also reached through
// ks_utils_common.h).
#pragma once

#include <chrono>
#include <string>

namespace ks_utils_common {

// Runs `cmd` through /bin/sh with " 2>&1" appended, so standard error is
// merged into the output. Everything the command prints is appended to
// `output` (never cleared). Blocks until the command ends; no time limit.
// Result: the exit code (0..255) of a command that exited; 128 + the signal
// number of a command ended by a signal; 1 when the shell cannot be started;
// -1 when closing the pipe fails or an exception is raised inside the runner.
// The shell interprets the whole text: quote values with kestrova::shell_quoted.
// The command starts as kestrova::child_process starts it.
int execute_command(std::string cmd, std::string& output);

// execute_command with a time limit, for a caller that must not wait without
// bound (a clean-up that holds the ending signals back, or runs inside a
// signal handler, say). The command runs in a process group of its own
// (kestrova::child_process::group::own). A command still running `limit`
// after its start, or still holding its output open then (a background
// process, say), is ended as a whole: SIGTERM and SIGCONT to its group,
// SIGKILL to what is left of it kestrova::group_term_grace (1 s) later, and
// the call returns at the latest kestrova::group_kill_grace (0.25 s) after
// that. So the call takes at most `limit` + 1.25 s and the time of a few
// looks at /proc; it runs no other command and never waits without bound.
// Nothing the command started that stayed in its group is left running
// then, but for processes that outlive SIGKILL (in uninterruptible sleep),
// which are logged as an Error and not waited for. `ran_past` tells that it
// was ended, and the result is then never 0: 128 + the signal that ended
// the shell, the shell's exit code when that is not 0, 128 + SIGTERM when
// the shell exited with 0 (its background processes were ended), or -1
// when the shell could not be reaped. A command that ends in time (its
// shell exited and its output closed) is not ended: what it left running
// in the background with its output elsewhere keeps running. The output
// read until then is kept.
int execute_command_within(std::string cmd, std::string& output, std::chrono::milliseconds limit, bool& ran_past);

}  // namespace ks_utils_common
