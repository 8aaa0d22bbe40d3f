#include "support/utils/command_runner.h"

#include <signal.h>
#include <sys/wait.h>

#include <exception>
#include <iostream>
#include <utility>

#include "support/utils/child_process.h"
#include "support/utils/quoting.h"

namespace ks_utils_common {

namespace {

int exit_code_from_status(int status) {
  if (status == -1) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Runs the command; with a deadline, one that outlives it is terminated and
// `ran_past` set.
int run(std::string cmd, std::string& output, std::chrono::steady_clock::time_point const* deadline,
        bool& ran_past) {
  ran_past = false;
  try {
    cmd += " 2>&1";
    // Left through an exception, the command is waited for as pclose did,
    // or ended when there is a deadline to keep. With a deadline its own
    // group lets the end reach everything it started, in bounded time.
    using kestrova::child_process;
    child_process command(cmd,
                          deadline ? child_process::when_abandoned::terminate : child_process::when_abandoned::wait,
                          deadline ? child_process::group::own : child_process::group::callers);
    if (!command.started()) {
      std::cerr << "Couldn't start OS command: " << cmd << std::endl;
      return 1;
    }
    // An ended command never reads as a success: a shell that exited with 0
    // still had processes that had to be ended.
    auto const ended = [&] {
      ran_past = true;
      int const code = exit_code_from_status(command.terminate());
      return code == 0 ? 128 + SIGTERM : code;
    };
    // Every byte counts: a NUL byte in the output must not cut off the
    // bytes read with it. A read error ends the output like its end does.
    char buffer[4096];
    for (;;) {
      if (deadline && !command.readable_before(*deadline)) return ended();
      ssize_t const n = command.read(buffer, sizeof buffer);
      if (n <= 0) break;
      output.append(buffer, static_cast<std::size_t>(n));
    }
    if (!deadline) return exit_code_from_status(command.wait());
    int status = -1;
    if (!command.wait_before(*deadline, status)) return ended();
    return exit_code_from_status(status);
  } catch (std::exception const& e) {
    std::cerr << "ks_utils_common::execute_command: error: " << kestrova::as_one_line(e.what()) << std::endl;
    return -1;
  }
}

}  // namespace

int execute_command(std::string cmd, std::string& output) {
  bool ran_past = false;
  return run(std::move(cmd), output, nullptr, ran_past);
}

int execute_command_within(std::string cmd, std::string& output, std::chrono::milliseconds limit, bool& ran_past) {
  auto const deadline = std::chrono::steady_clock::now() + limit;
  return run(std::move(cmd), output, &deadline, ran_past);
}

}  // namespace ks_utils_common
