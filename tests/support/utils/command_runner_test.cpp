#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "proc_view.h"
#include "support/utils/ks_utils_common.h"
#include "support/utils/quoting.h"

using ks_utils_common::execute_command;
using ks_utils_common::execute_command_within;

namespace {

struct CommandCase {
  char const* command;
  int code;
  char const* output;
};

TEST(ExecuteCommand, ExitCodesAndMergedOutput) {
  CommandCase const cases[] = {
      {"true", 0, ""},
      {"echo out", 0, "out\n"},
      {"sh -c 'echo only-err >&2'", 0, "only-err\n"},
      // " 2>&1" is appended to the text, so it covers the last command only;
      // a caller groups a list to merge all of it.
      {"{ echo a; echo b >&2; echo c; }", 0, "a\nb\nc\n"},
      {"echo before; exit 3", 3, "before\n"},
      {"exit 255", 255, ""},
      // Ended by a signal: 128 + the signal, never success.
      {"kill -KILL $$", 128 + SIGKILL, ""},
      {"echo partial; kill -TERM $$", 128 + SIGTERM, "partial\n"},
      {"kill -SEGV $$", 128 + SIGSEGV, ""},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.command);
    std::string out;
    EXPECT_EQ(execute_command(c.command, out), c.code);
    EXPECT_EQ(out, c.output);
  }
}

TEST(ExecuteCommand, MissingCommandGivesShellCode127WithComplaint) {
  std::string out;
  EXPECT_EQ(execute_command("ks-no-such-command-anywhere --flag", out), 127);
  EXPECT_NE(out.find("ks-no-such-command-anywhere"), std::string::npos) << out;
  EXPECT_NE(out.find("not found"), std::string::npos) << out;
}

TEST(ExecuteCommand, OutputIsAppendedNeverCleared) {
  std::string out = "old|";
  ASSERT_EQ(execute_command("printf first", out), 0);
  ASSERT_EQ(execute_command("printf second; exit 1", out), 1);
  EXPECT_EQ(out, "old|firstsecond");
}

TEST(ExecuteCommand, LongLinesAndBinaryBytesArriveWhole) {
  std::string out;
  ASSERT_EQ(execute_command("head -c 5000 /dev/zero | tr '\\0' x; echo; head -c 1023 /dev/zero | tr '\\0' y", out), 0);
  EXPECT_EQ(out, std::string(5000, 'x') + "\n" + std::string(1023, 'y'));

  std::string bin;
  ASSERT_EQ(execute_command("printf 'a\\000b\\000\\000c'", bin), 0);
  EXPECT_EQ(bin, std::string("a\0b\0\0c", 6));
}

TEST(ExecuteCommand, QuotedValuesReachTheCommandUnchanged) {
  std::string const value = "it's $HOME `id` \"x\" *";
  std::string out;
  ASSERT_EQ(execute_command("printf %s " + kestrova::shell_quoted(value), out), 0);
  EXPECT_EQ(out, value);
}

// With SIGCHLD ignored the kernel reaps the shell itself, so pclose cannot
// learn its status: that is a failure (-1), never a success.
TEST(ExecuteCommand, UnknowableStatusIsMinusOne) {
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(sigaction(SIGCHLD, &ignore, &old), 0);
  std::string out;
  int const rc = execute_command("echo still-read; exit 0", out);
  sigaction(SIGCHLD, &old, nullptr);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(out, "still-read\n");
}

extern "C" void on_alarm(int) {}

TEST(ExecuteCommand, SignalDuringReadDoesNotLoseOutput) {
  // A handler without SA_RESTART interrupts the blocking read of the pipe,
  // as the module's forwarding handlers may.
  struct sigaction sa {}, old {};
  sa.sa_handler = on_alarm;
  sa.sa_flags = 0;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
  itimerval timer{};
  timer.it_value.tv_usec = 100 * 1000;
  ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);

  std::string out;
  int rc = execute_command("sleep 0.5; echo done", out);
  sigaction(SIGALRM, &old, nullptr);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out, "done\n");
}

// With a time limit: a command that ends in time is run as without one; one
// that outlives the limit, by running or by holding its output open, is
// ended soon after it, with what it printed until then. The processes are
// checked gone through /proc, not through the runner's word.
TEST(ExecuteCommandWithin, EndsWhatOutlivesItsLimit) {
  struct Case {
    char const* what;
    std::string command;  // prints the pid to watch on its first line
    int code;             // -1: any
    bool ran_past;
    char const* output;  // after the first line
  };
  Case const cases[] = {
      {"ends in time", "echo $$; echo done; exit 4", 4, false, "done\n"},
      {"ended by a signal of its own in time", "echo $$; kill -TERM $$", 128 + SIGTERM, false, ""},
      {"runs past the limit", "echo $$; echo started; exec sleep 30", 128 + SIGTERM, true, "started\n"},
      {"a child of the shell runs past it", "sleep 30 & echo $!; wait", -1, true, ""},
      {"closes its output, then runs past it", "echo $$; exec >/dev/null; exec sleep 30", 128 + SIGTERM, true, ""},
      {"ignores SIGTERM", "trap '' TERM; echo $$; exec sleep 30", 128 + SIGKILL, true, ""},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out;
    bool ran_past = !c.ran_past;
    auto const start = std::chrono::steady_clock::now();
    int const rc = execute_command_within(c.command, out, std::chrono::milliseconds(500), ran_past);
    double const took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(ran_past, c.ran_past);
    if (c.code >= 0) {
      EXPECT_EQ(rc, c.code);
    }
    if (c.ran_past) {
      EXPECT_GE(took, 0.45);
      // The limit, then at most the second the graceful end allows twice.
      EXPECT_LT(took, 5.0);
    }
    std::string::size_type const eol = out.find('\n');
    ASSERT_NE(eol, std::string::npos) << out;
    EXPECT_EQ(out.substr(eol + 1), c.output);
    std::string const pid = out.substr(0, eol);
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    // Gone, or a zombie of a process that is not this one's child.
    if (std::getline(stat, line)) {
      EXPECT_NE(line.find(") Z "), std::string::npos) << line;
    }
  }
}

// At its limit the whole command is ended, whatever its processes do: one
// that outlives the shell holding the output, a shell in the middle of the
// tree, a shell that waits for its jobs, one that ignores SIGTERM, one that
// is stopped. Each command runs after a preamble that prints "group G" (its
// process group, as /proc tells the shell) and "pid P" for the shell; the
// command prints "pid P" for every process it starts that is to be watched,
// then its output. Right after the call /proc must show none of them, and
// no member of the group, still there (a zombie left to an init that does
// not reap counts as gone).
TEST(ExecuteCommandWithin, EndsTheWholeProcessGroup) {
  struct Case {
    char const* what;
    std::string command;  // "%F" stands for a file that does not exist yet
    char const* output;   // after the group and pid lines
    bool term_suffices;   // every process ends on SIGTERM (and SIGCONT): no wait for SIGKILL
    char const* written;  // what the command writes to %F on its way out, or null: %F stays absent
  };
  std::string const thread_outlives_main = KS_THREAD_OUTLIVES_MAIN;
  Case const cases[] = {
      {"a child outlives its shell holding the output", "sleep 37 & echo pid $!; echo hi", "hi\n", true, nullptr},
      {"a shell in the middle of the tree", "sh -c 'echo pid $$; while :; do sleep 0.2; done'; true", "", true,
       nullptr},
      {"its shell waits for every job", "yes >/dev/null & echo pid $!; yes >/dev/null & echo pid $!; wait", "", true,
       nullptr},
      {"a child that ignores SIGTERM outlives its shell",
       "sh -c \"trap '' TERM; exec sleep 37\" & echo pid $!; echo hi", "hi\n", false, nullptr},
      // The shell dies of SIGTERM: the kernel sends SIGHUP and SIGCONT to
      // the group it leaves orphaned with a stopped member.
      {"a stopped job below the waiting shell", "sleep 37 & echo pid $!; kill -STOP $!; echo hi; wait", "hi\n", true,
       nullptr},
      {"a stopped shell in the middle of the tree", "sh -c 'echo pid $$; kill -STOP $$; sleep 37'; true", "", true,
       nullptr},
      // The shell ignores SIGTERM and stays, so nothing orphans the group:
      // only the end's own SIGCONT lets the stopped shell below it act on
      // SIGTERM (without it, SIGKILL a second later, and no file).
      {"a stopped shell below a shell that stays",
       "sh -c 'echo pid $$; trap \"echo termed > %F; exit 0\" TERM; kill -STOP $$; while :; do sleep 0.1; done' & "
       "trap '' TERM; echo hi; wait",
       "hi\n", true, "termed\n"},
      // Its main thread has ended: /proc shows it as a zombie, and it runs on
      // in its other thread until SIGKILL.
      {"a process whose other thread outlives its main one", thread_outlives_main + " & echo hi", "hi\n", false,
       nullptr},
  };
  auto const limit = std::chrono::milliseconds(500);
  double const limit_s = 0.5;
  // What the end allows after the limit: SIGTERM's grace and SIGKILL's,
  // and a margin for a loaded machine.
  double const term_grace = std::chrono::duration<double>(kestrova::group_term_grace).count();
  double const kill_grace = std::chrono::duration<double>(kestrova::group_kill_grace).count();
  double const margin = 0.5;
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    std::string const preamble = "read -r x x x x g x </proc/$$/stat; echo group $g; echo pid $$; ";
    kstest::TempDir dir;
    std::string const file = (dir / "F").string();
    std::string command = c.command;
    for (std::string::size_type at; (at = command.find("%F")) != std::string::npos;) command.replace(at, 2, file);
    std::string out;
    bool ran_past = false;
    auto const start = std::chrono::steady_clock::now();
    int const rc = execute_command_within(preamble + command, out, limit, ran_past);
    double const took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    // What is left is judged now, before anything else had time to end.
    std::istringstream lines(out);
    std::string line, rest;
    pid_t group = 0;
    std::vector<pid_t> pids, left;
    while (std::getline(lines, line)) {
      if (line.rfind("group ", 0) == 0) {
        group = std::stoi(line.substr(6));
      } else if (line.rfind("pid ", 0) == 0) {
        pids.push_back(std::stoi(line.substr(4)));
        if (proctest::alive(pids.back())) left.push_back(pids.back());
      } else {
        rest += line + "\n";
      }
    }
    bool const own_group = group > 0 && group != ::getpgrp();
    std::vector<pid_t> const members = own_group ? proctest::live_members(group) : std::vector<pid_t>{};
    // Nothing is left behind for the next case, whatever the runner did
    // (only what was just seen there: a pid of a process gone is free).
    for (pid_t p : left) ::kill(p, SIGKILL);
    if (!members.empty()) ::kill(-group, SIGKILL);

    EXPECT_TRUE(ran_past);
    EXPECT_EQ(rc, 128 + SIGTERM);
    EXPECT_GE(took, limit_s);
    EXPECT_LT(took, limit_s + (c.term_suffices ? 0.0 : term_grace + kill_grace) + margin);
    EXPECT_EQ(rest, c.output);
    ASSERT_FALSE(pids.empty()) << out;
    // The command has a group of its own, led by its shell.
    EXPECT_TRUE(own_group) << "group " << group;
    EXPECT_EQ(group, pids.front());
    EXPECT_TRUE(left.empty()) << testing::PrintToString(left) << " still there";
    EXPECT_TRUE(members.empty()) << testing::PrintToString(members) << " of the group still there";
    if (c.written) {
      EXPECT_EQ(kstest::read_file(file), c.written);
    } else {
      EXPECT_FALSE(boost::filesystem::exists(file));
    }
  }
}

}  // namespace
