// The process runner: statuses, output that does not fit a pipe, the end of
// the output against the end of the shell, the graceful-then-forced
// terminate, the bounded end of a command in a group of its own, and what
// the command inherits from its caller.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "proc_view.h"
#include "support/log/ks_log.h"
#include "support/utils/child_process.h"
#include "support/utils/ks_utils_common.h"
#include "support/utils/scope_guard.h"

extern char** environ;

using kestrova::child_process;
using ks_utils_common::execute_command;

namespace {

// The whole output, then the wait status.
int run_to_end(child_process& child, std::string& output) {
  char buffer[4096];
  for (ssize_t n; (n = child.read(buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<std::size_t>(n));
  return child.wait();
}

// Reads until a line end (or the end of output).
std::string first_line(child_process& child) {
  std::string line;
  char c;
  while (child.read(&c, 1) == 1 && c != '\n') line += c;
  return line;
}

// True once no process has the pid (looked at once at least).
bool gone_within(pid_t pid, std::chrono::seconds bound) {
  auto const deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(ChildProcess, WaitGivesTheShellsStatus) {
  struct Case {
    char const* command;
    bool exited;
    int code;  // exit code, or the signal
  } const cases[] = {
      {"exit 0", true, 0},
      {"exit 7", true, 7},
      {"kill -TERM $$", false, SIGTERM},
      {"kill -KILL $$", false, SIGKILL},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.command);
    child_process child(c.command);
    ASSERT_TRUE(child.started());
    std::string output;
    int const status = run_to_end(child, output);
    EXPECT_FALSE(child.started()) << "reaped";
    ASSERT_EQ(WIFEXITED(status), c.exited);
    EXPECT_EQ(c.exited ? WEXITSTATUS(status) : WTERMSIG(status), c.code);
  }
}

// Far more output than a pipe holds: read while it is written, nothing is
// lost and nobody waits on the other.
TEST(ChildProcess, LargeOutputArrivesWhole) {
  std::string output;
  ASSERT_EQ(execute_command("head -c 8388608 /dev/zero | tr '\\0' x; echo; echo end", output), 0);
  ASSERT_EQ(output.size(), 8388608u + 1 + 4);
  EXPECT_EQ(output.find_first_not_of('x'), 8388608u);
  EXPECT_EQ(output.substr(8388608), "\nend\n");
}

// The output ends when the last writer closes the pipe, not when the shell
// ends: a background process that keeps it open is read to its end too.
// wait() does not read: it is the shell's end alone.
TEST(ChildProcess, OutputEndsWithItsLastWriter) {
  std::string output;
  ASSERT_EQ(execute_command("(sleep 0.3; echo late) & echo early", output), 0);
  EXPECT_EQ(output, "early\nlate\n");

  child_process child("sleep 30 & echo $!");
  ASSERT_TRUE(child.started());
  pid_t const grandchild = std::stoi(first_line(child));
  auto const start = std::chrono::steady_clock::now();
  int const status = child.wait();
  EXPECT_LT(seconds_since(start), 10.0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::kill(grandchild, SIGKILL);
}

// terminate() ends the whole command: the process below the shell that
// holds the pipe open, and the shell.
TEST(ChildProcess, TerminateEndsTheCommandBelowTheShell) {
  child_process child("sleep 30 & echo $!; wait");
  ASSERT_TRUE(child.started());
  pid_t const grandchild = std::stoi(first_line(child));
  testing::internal::CaptureStdout();
  int const status = child.terminate();
  std::string const said = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(child.started());
  EXPECT_EQ(said, "PID was terminated: " + std::to_string(grandchild) + "\n");
  EXPECT_TRUE(gone_within(grandchild, std::chrono::seconds(10)));
  // The shell's wait ended with its child's end (it then exits with 0), or
  // the shell got SIGTERM first.
  EXPECT_TRUE((WIFEXITED(status) && WEXITSTATUS(status) == 0) || (WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM))
      << status;
}

TEST(ChildProcess, TerminateEscalatesToSigkill) {
  struct Case {
    char const* command;
    int signal;
    bool waits;  // the shell is given its second before SIGKILL
  } const cases[] = {
      {"exec sleep 30", SIGTERM, false},
      {"trap '' TERM; echo ready; exec sleep 30", SIGKILL, true},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.command);
    child_process child(c.command);
    ASSERT_TRUE(child.started());
    if (c.waits) {
      ASSERT_EQ(first_line(child), "ready");
    }
    auto const start = std::chrono::steady_clock::now();
    int const status = child.terminate();
    double const took = seconds_since(start);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), c.signal);
    if (c.waits) {
      EXPECT_GE(took, 0.9);
    }
  }
}

// An owner that leaves early either terminates the command or waits for it.
TEST(ChildProcess, AbandonedChildIsTerminatedOrAwaited) {
  pid_t terminated = -1;
  {
    child_process child("exec sleep 30", child_process::when_abandoned::terminate);
    terminated = child.pid();
  }
  EXPECT_TRUE(gone_within(terminated, std::chrono::seconds(0)));

  auto const start = std::chrono::steady_clock::now();
  pid_t awaited = -1;
  {
    child_process child("sleep 0.3");
    awaited = child.pid();
  }
  EXPECT_GE(seconds_since(start), 0.25);
  EXPECT_TRUE(gone_within(awaited, std::chrono::seconds(0)));
}

// Whatever the caller blocks or ignores, the command starts with an empty
// mask and the default actions of the signals the module handles; it gets
// the caller's descriptors that are not close-on-exec, and no other.
TEST(ChildProcess, CommandStartsWithCleanSignalsAndInheritedDescriptors) {
  // High numbers, which the listing's own descriptor never takes.
  int const null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int const inherited = ::fcntl(null_fd, F_DUPFD, 70);
  int const private_fd = ::fcntl(null_fd, F_DUPFD_CLOEXEC, 80);
  ::close(null_fd);
  ASSERT_GE(inherited, 70);
  ASSERT_GE(private_fd, 80);
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGCONT, SIGUSR1}) sigaddset(&blocked, s);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
  struct sigaction ignore {}, old_pipe {}, old_int {}, old_timers[3] {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, &old_pipe);
  sigaction(SIGINT, &ignore, &old_int);
  // The module ignores the timer signals; a tool must not inherit that.
  int const timers[] = {SIGALRM, SIGVTALRM, SIGPROF};
  for (int i = 0; i < 3; ++i) sigaction(timers[i], &ignore, &old_timers[i]);

  std::string output;
  int const rc = execute_command("grep -E '^Sig(Blk|Ign)' /proc/self/status; ls /proc/self/fd", output);

  ::close(inherited);
  ::close(private_fd);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  sigaction(SIGINT, &old_int, nullptr);
  for (int i = 0; i < 3; ++i) sigaction(timers[i], &old_timers[i], nullptr);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);

  ASSERT_EQ(rc, 0) << output;
  EXPECT_NE(output.find("SigBlk:\t0000000000000000\n"), std::string::npos) << output;
  std::size_t const ign = output.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos) << output;
  unsigned long long const ignored = std::stoull(output.substr(ign + 8, 16), nullptr, 16);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGCONT, SIGPIPE, SIGALRM, SIGVTALRM, SIGPROF})
    EXPECT_EQ(ignored & (1ull << (s - 1)), 0u) << "signal " << s << " ignored";
  std::string const fds = "\n" + output.substr(output.find('\n', ign) + 1);
  EXPECT_NE(fds.find("\n" + std::to_string(inherited) + "\n"), std::string::npos) << fds;
  EXPECT_EQ(fds.find("\n" + std::to_string(private_fd) + "\n"), std::string::npos) << fds;
}

// No descriptor left for the pipe: the shell cannot be started, and the
// runner says so (execute_command's 1).
TEST(ChildProcess, NoPipeMeansNotStarted) {
  rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  testing::internal::CaptureStderr();
  // Every number below the limit is taken.
  int const lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::close(lowest_free);
  rlimit const tight{static_cast<rlim_t>(lowest_free), old.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  bool started;
  {
    child_process child("exit 0");
    started = child.started();
  }
  std::string output = "kept";
  int const rc = execute_command("echo never", output);
  setrlimit(RLIMIT_NOFILE, &old);
  std::string const complaint = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(started);
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(output, "kept");
  EXPECT_EQ(complaint, "Couldn't start OS command: echo never 2>&1\n");
}

// The command shares the caller's process group unless it asks for one of
// its own, which its shell then leads.
TEST(ChildProcess, RunsInTheGroupAsked) {
  struct Case {
    char const* what;
    child_process::group in;
    bool own;
  } const cases[] = {
      {"the caller's", child_process::group::callers, false},
      {"its own", child_process::group::own, true},
  };
  // This process's input is a pipe meanwhile, whatever ctest gave it.
  int input[2];
  ASSERT_EQ(::pipe(input), 0);
  int const saved_input = ::dup(STDIN_FILENO);
  ASSERT_GE(saved_input, 0);
  ASSERT_EQ(::dup2(input[0], STDIN_FILENO), STDIN_FILENO);
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    child_process child("echo ready; exec sleep 30", child_process::when_abandoned::terminate, c.in);
    ASSERT_TRUE(child.started());
    ASSERT_EQ(first_line(child), "ready");
    EXPECT_EQ(proctest::group_of(child.pid()), c.own ? child.pid() : ::getpgrp());
    // Its own group never reads the caller's input, a terminal perhaps.
    auto const input_of = [](std::string const& process) {
      char target[4096] = {};
      ssize_t const n = ::readlink(("/proc/" + process + "/fd/0").c_str(), target, sizeof target - 1);
      return n < 0 ? std::string("(none)") : std::string(target, static_cast<std::size_t>(n));
    };
    EXPECT_EQ(input_of(std::to_string(child.pid())), c.own ? "/dev/null" : input_of("self"));
    testing::internal::CaptureStdout();
    child.terminate();
    testing::internal::GetCapturedStdout();
  }
  ::dup2(saved_input, STDIN_FILENO);
  for (int fd : {saved_input, input[0], input[1]}) ::close(fd);
}

double seconds_of(std::chrono::milliseconds span) { return std::chrono::duration<double>(span).count(); }

// In its own group, the command is ended whole and within the bound, by
// terminate() or by an owner that leaves early: the shell, a job below it
// or one that outlives it, and one that ignores SIGTERM (then SIGKILL's
// turn comes). Each command prints the pid of its job first.
TEST(ChildProcess, OwnGroupIsEndedWholeWithinTheBound) {
  struct Case {
    char const* what;
    char const* command;
    bool abandoned;    // ended by the destructor, not by terminate()
    bool needs_kill;   // a member outlives SIGTERM
    int shell_signal;  // what ended the shell, 0 for an exit with 0
  } const cases[] = {
      {"a job below the waiting shell", "sleep 37 & echo $!; wait", false, false, SIGTERM},
      {"a job that ignores SIGTERM outlives the shell", "sh -c \"trap '' TERM; exec sleep 37\" & echo $!", false, true,
       0},
      {"abandoned: a job below the waiting shell", "sleep 37 & echo $!; wait", true, false, 0},
      {"abandoned: a job that ignores SIGTERM below the waiting shell",
       "sh -c \"trap '' TERM; exec sleep 37\" & echo $!; wait", true, true, 0},
  };
  double const bound = seconds_of(kestrova::group_term_grace) + seconds_of(kestrova::group_kill_grace);
  double const margin = 0.5;
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    pid_t shell = -1, job = -1;
    int status = -1;
    auto start = std::chrono::steady_clock::now();
    {
      child_process child(c.command, child_process::when_abandoned::terminate, child_process::group::own);
      ASSERT_TRUE(child.started());
      shell = child.pid();
      job = std::stoi(first_line(child));
      // Long enough for the job's trap to be set.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      start = std::chrono::steady_clock::now();
      if (!c.abandoned) {
        status = child.terminate();
        EXPECT_FALSE(child.started());
      }
    }
    double const took = seconds_since(start);
    bool const job_left = proctest::alive(job);
    std::vector<pid_t> const members = proctest::live_members(shell);
    if (job_left) ::kill(job, SIGKILL);
    if (!members.empty()) ::kill(-shell, SIGKILL);

    EXPECT_FALSE(job_left);
    EXPECT_TRUE(members.empty()) << testing::PrintToString(members) << " of the group still there";
    // Reaped: no zombie of the shell is left to this process.
    EXPECT_EQ(::waitpid(shell, nullptr, WNOHANG), -1);
    EXPECT_LT(took, (c.needs_kill ? bound : 0.0) + margin);
    if (c.needs_kill) {
      EXPECT_GE(took, seconds_of(kestrova::group_term_grace));
    }
    if (!c.abandoned) {
      if (c.shell_signal == 0) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      } else {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.shell_signal) << status;
      }
    }
  }
}

// A process that outlives SIGKILL (in uninterruptible sleep) cannot be made
// at will: a stand-in scan reports one besides the group's real members.
pid_t stuck_process = -1;
long scan_with_a_stuck_member(pid_t group, pid_t* pids, std::size_t capacity) {
  long const n = kestrova::live_group_members(group, pids, capacity);
  if (n < 0) return n;
  if (static_cast<std::size_t>(n) < capacity) pids[n] = stuck_process;
  return n + 1;
}

pid_t spawn_shell(char const* command, bool own_group) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (own_group) {
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  }
  char const* argv[] = {"sh", "-c", command, nullptr};
  pid_t pid = -1;
  int const rc = posix_spawn(&pid, "/bin/sh", nullptr, &attr, const_cast<char* const*>(argv), environ);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

// What outlives SIGKILL is not waited for: the end returns once both graces
// have passed, names it in an Error, and has still ended and reaped the
// rest. It signals the group only, never a pid its scan reported.
TEST(EndProcessGroup, WhatOutlivesSigkillIsLoggedAndLeft) {
  stuck_process = spawn_shell("exec sleep 37", false);
  ASSERT_GT(stuck_process, 0);
  pid_t const shell = spawn_shell("exec sleep 37", true);
  ASSERT_GT(shell, 0);
  KsLogStream::set_default_loggers(KsDestination::Stderr());
  testing::internal::CaptureStderr();
  auto const start = std::chrono::steady_clock::now();
  int const status = kestrova::end_process_group(shell, shell, scan_with_a_stuck_member);
  double const took = seconds_since(start);
  std::string const logged = testing::internal::GetCapturedStderr();
  bool const stuck_left = proctest::alive(stuck_process);
  ::kill(stuck_process, SIGKILL);
  ::waitpid(stuck_process, nullptr, 0);

  double const bound = seconds_of(kestrova::group_term_grace) + seconds_of(kestrova::group_kill_grace);
  EXPECT_GE(took, bound);
  EXPECT_LT(took, bound + 0.5);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_TRUE(stuck_left);
  EXPECT_NE(logged.find("after SIGKILL"), std::string::npos) << logged;
  std::string::size_type const named = logged.find(" " + std::to_string(stuck_process));
  ASSERT_NE(named, std::string::npos) << logged;
  EXPECT_FALSE(std::isdigit(static_cast<unsigned char>(logged[named + 1 + std::to_string(stuck_process).size()])))
      << logged;
}

// The scan agrees with /proc as read here: the group's processes that run
// or are stopped, not its zombies, whatever their names hold, and the count
// beyond the room given.
TEST(EndProcessGroup, ScanFindsTheLiveMembersOnly) {
  // A name that reads as a zombie of another group up to its first ')'.
  kstest::TempDir dir;
  std::string const odd = (dir / "s) Z 1 2 (").string();
  ASSERT_EQ(::symlink("/bin/sleep", odd.c_str()), 0);
  // Three jobs: one of that name, one stopped, one a zombie the shell never
  // reaps (it is replaced by the last sleep, which does not wait).
  child_process child(
      kstest::sh_quote(odd) + " 37 & echo $!; sleep 37 & kill -STOP $!; echo $!; true & echo $!; exec sleep 37",
      child_process::when_abandoned::terminate, child_process::group::own);
  ASSERT_TRUE(child.started());
  pid_t const odd_named = std::stoi(first_line(child));
  pid_t const stopped = std::stoi(first_line(child));
  pid_t const zombie = std::stoi(first_line(child));
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  auto const reaches = [&](pid_t pid, char wanted) {
    char state = 0;
    pid_t group = 0;
    while (!(proctest::proc_stat(pid, state, group) && state == wanted) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return state == wanted;
  };
  ASSERT_TRUE(reaches(zombie, 'Z'));
  ASSERT_TRUE(reaches(stopped, 'T'));
  ASSERT_TRUE(reaches(odd_named, 'S'));

  pid_t pids[8] = {};
  long const n = kestrova::live_group_members(child.pid(), pids, 8);
  ASSERT_GE(n, 0);
  std::vector<pid_t> found(pids, pids + std::min(n, 8L));
  std::sort(found.begin(), found.end());
  std::vector<pid_t> expected{child.pid(), odd_named, stopped};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(found, expected);
  std::vector<pid_t> seen = proctest::live_members(child.pid());
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, expected);

  pid_t one[1] = {};
  EXPECT_EQ(kestrova::live_group_members(child.pid(), one, 1), 3);
  EXPECT_EQ(kestrova::live_group_members(child.pid(), nullptr, 0), 3);
}

// The stat line reader against lines as the kernel writes them (the
// state, parent, group, ... thread count), odd names, and forged lines it
// must refuse rather than read as another group.
TEST(EndProcessGroup, StatLinesAreReadAsTheKernelWritesThem) {
  // Fields 6 to 19 of a real line: session, tty, tpgid (-1), flags, four
  // fault counters, four times, priority and nice (negative here).
  std::string const middle = " 1500 34816 -1 4227084 107 0 0 0 12 3 0 0 20 -5 ";
  std::string const rest = " 0 1234567 8192 18446744073709551615\n";
  struct Row {
    char const* what;
    std::string line;
    bool read;
    char state;
    pid_t group;
    long threads;
  };
  Row const rows[] = {
      {"a running process", "7048 (sleep) S 7047 7044" + middle + "1" + rest, true, 'S', 7044, 1},
      {"a zombie", "7126 (sh) Z 7124 7121" + middle + "1" + rest, true, 'Z', 7121, 1},
      {"a main thread ended, one more runs", "7048 (t) Z 7047 7044" + middle + "2" + rest, true, 'Z', 7044, 2},
      {"a name of blanks and parentheses", "9 (a) Z 1 2 (b) R 8 4" + middle + "1" + rest, true, 'R', 4, 1},
      {"the largest pid", "4194304 (x) S 1 4194304" + middle + "1" + rest, true, 'S', 4194304, 1},
      {"a counter of twenty digits", "5 (x) S 1 5 1500 34816 -1 4227084 18446744073709551615 0 0 0 12 3 0 0 20 0 3" +
                                         rest,
       true, 'S', 5, 3},
      {"a group past 32 bits", "1 (x) S 1 4294967297 1", false, 0, 0, 0},
      {"a group past 32 bits, whole line", "1 (x) S 1 4294967297" + middle + "1" + rest, false, 0, 0, 0},
      {"a group of ten digits", "1 (x) S 1 1000000001" + middle + "1" + rest, false, 0, 0, 0},
      {"a parent of ten digits", "1 (x) S 1000000001 1" + middle + "1" + rest, false, 0, 0, 0},
      {"a thread count of ten digits", "1 (x) S 1 1" + middle + "1000000001" + rest, false, 0, 0, 0},
      {"a negative group", "1 (x) S 1 -4" + middle + "1" + rest, false, 0, 0, 0},
      {"a counter of twenty-one digits",
       "5 (x) S 1 5 1500 34816 -1 4227084 100000000000000000000 0 0 0 12 3 0 0 20 0 1" + rest, false, 0, 0, 0},
      {"a group that is no number", "1 (x) S 1 x4" + middle + "1" + rest, false, 0, 0, 0},
      {"cut short before the thread count", "1 (x) S 1 4" + middle, false, 0, 0, 0},
      {"no name", "1 x S 1 4" + middle + "1" + rest, false, 0, 0, 0},
      {"nothing after the name", "1 (x)", false, 0, 0, 0},
      {"an empty line", "", false, 0, 0, 0},
  };
  for (Row const& row : rows) {
    SCOPED_TRACE(row.what);
    kestrova::stat_fields fields;
    fields.state = '?';
    fields.group = -7;
    fields.threads = -7;
    ASSERT_EQ(kestrova::parse_proc_stat(row.line.c_str(), fields), row.read) << row.line;
    if (row.read) {
      EXPECT_EQ(fields.state, row.state);
      EXPECT_EQ(fields.group, row.group);
      EXPECT_EQ(fields.threads, row.threads);
    } else {
      // Refused: nothing of it is taken.
      EXPECT_EQ(fields.state, '?');
      EXPECT_EQ(fields.group, -7);
      EXPECT_EQ(fields.threads, -7);
    }
  }
  // What counts as running: a thread other than the ended main one.
  EXPECT_FALSE((kestrova::stat_fields{'Z', 1, 1}.runs()));
  EXPECT_FALSE((kestrova::stat_fields{'X', 1, 1}.runs()));
  EXPECT_TRUE((kestrova::stat_fields{'Z', 1, 2}.runs()));
  EXPECT_TRUE((kestrova::stat_fields{'T', 1, 1}.runs()));
}

// A process whose main thread has ended while another thread runs shows Z
// in its own stat line: the scan counts it, as it runs on.
TEST(EndProcessGroup, ScanCountsAProcessWhoseOtherThreadRunsOn) {
  child_process child(std::string("exec ") + KS_THREAD_OUTLIVES_MAIN, child_process::when_abandoned::terminate,
                      child_process::group::own);
  ASSERT_TRUE(child.started());
  pid_t const group = child.pid();
  // Nothing of it outlives the test, whatever the end below finds.
  auto const kill_group = kestrova::on_scope_exit([group] { ::kill(-group, SIGKILL); });
  std::string const line = first_line(child);
  ASSERT_EQ(line, "pid " + std::to_string(child.pid()));
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  char state = 0;
  pid_t its_group = 0;
  while (!(proctest::proc_stat(child.pid(), state, its_group) && state == 'Z') &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(state, 'Z');
  EXPECT_TRUE(proctest::alive(child.pid()));
  pid_t pids[4] = {};
  EXPECT_EQ(kestrova::live_group_members(child.pid(), pids, 4), 1);
  EXPECT_EQ(pids[0], child.pid());
}
}  // namespace
