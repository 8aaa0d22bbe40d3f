// The process runner: one command run by /bin/sh, its standard output read
// through a pipe, ended early on request with the graceful-then-forced
// sequence, and reaped (unless it outlives SIGKILL). ks_utils_common's
// command runners and the module's ksfd runs start their commands here.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>

#include "support/utils/unique_fd.h"

namespace kestrova {

class child_process {
 public:
  // What the destructor does with a child that was neither waited for nor
  // terminated (its owner left early, through an exception say).
  enum class when_abandoned {
    wait,       // close the pipe and wait for the end, as pclose() does
    terminate,  // terminate() it
  };

  // The process group the command runs in.
  enum class group {
    // This process's: terminate() ends the tree below the shell by ps and
    // then the shell, each given its second, and waits for the shell.
    callers,
    // A new one that the shell leads (its pgid is pid()): terminate() ends
    // the whole group within a fixed bound (kestrova::end_process_group),
    // whatever the command started that stayed in it (one that makes a
    // group or session of its own leaves it). Once the shell has exited, the
    // kernel sends SIGHUP and SIGCONT to a group left with a stopped member
    // (an orphaned group), as to any such job. Its standard input is
    // /dev/null: a job outside the terminal's foreground group that read the
    // terminal would be stopped (SIGTTIN). Like any such job, one that
    // writes to the terminal with tostop set gets SIGTTOU, and keyboard
    // signals do not reach it.
    own,
  };

  // Starts `/bin/sh -c command` with its standard output on the pipe; the
  // shell's standard error goes where this process's goes unless the command
  // redirects it (" 2>&1"). It gets this process's environment, working
  // directory, session, standard input (but in group::own) and every
  // descriptor that is not close-on-exec, and runs in the process group `in`. It starts with an
  // empty signal mask and with the default actions of SIGINT, SIGTERM,
  // SIGHUP, SIGQUIT, SIGTSTP, SIGCONT, SIGPIPE and the timer signals
  // (SIGALRM, SIGVTALRM, SIGPROF), whatever this process blocks, ignores or
  // handles at the moment (a command started from inside a signal handler
  // included). started() is
  // false when the pipe or the process cannot be made.
  explicit child_process(std::string const& command, when_abandoned abandoned = when_abandoned::wait,
                         group in = group::callers);
  ~child_process();
  child_process(child_process const&) = delete;
  child_process& operator=(child_process const&) = delete;

  bool started() const { return pid_ > 0; }
  // The shell's pid while it is not reaped, else -1.
  pid_t pid() const { return pid_; }

  // Reads at most `size` bytes of the output: the count, 0 at the end of the
  // output (no process holds the pipe open any more), -1 on a read error or
  // when the pipe is closed. A signal handler that interrupts the read does
  // not end it.
  ssize_t read(char* buffer, std::size_t size);

  // Waits until the output can be read (or has ended, or the pipe is
  // closed) or `deadline` has passed: false at the deadline. A signal
  // handler that interrupts the wait does not end it.
  bool readable_before(std::chrono::steady_clock::time_point deadline);

  // Closes the pipe (output not read yet is lost; a writer gets SIGPIPE) and
  // waits for the shell. Its wait status, or -1 when the wait fails (with
  // SIGCHLD ignored the kernel reaps the shell itself) or nothing runs.
  int wait();
  // wait() until `deadline`: false when the shell still runs then (nothing
  // is reaped, the pipe is closed); true with its wait status, or -1 as
  // wait() gives it, in `status`.
  bool wait_before(std::chrono::steady_clock::time_point deadline, int& status);

  // Ends the command before its time, first closing the pipe.
  // In group::callers, the leaves of the process tree below the shell get
  // the sequence of ks_utils_common::synchronous_terminate one after the
  // other (kill_childs, which runs ps), then the shell gets SIGTERM
  // and, still there a second later, SIGKILL; it is waited for without
  // bound. Its wait status, or -1 when it could not be waited for or
  // nothing runs.
  // In group::own, kestrova::end_process_group(pid(), pid()): SIGTERM and
  // SIGCONT to the group, SIGKILL to what is left of it after
  // group_term_grace, and a return at the latest group_kill_grace later,
  // with no ps and no blocking wait. Afterwards no member of the group is
  // left but zombies, except processes that outlive SIGKILL, which are
  // logged as an Error and left (the shell among them unreaped). The
  // shell's wait status, or -1 when it was not reaped or nothing runs.
  // Either way pid() is -1 afterwards.
  int terminate();

 private:
  unique_fd output_;
  pid_t pid_ = -1;
  when_abandoned abandoned_;
  group group_;
};

}  // namespace kestrova
