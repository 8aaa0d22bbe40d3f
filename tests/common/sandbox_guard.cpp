// A test program that needs the sandbox refuses to start outside it: the first
// log message of a process writes /opt/kestrova/etc/ks_logger.config and many
// tests write under /opt/kestrova, so a test program run by hand as root
// would change the machine's real one. tests/CMakeLists.txt links this file
// into every program that links ks_test_common (all but the PURE ones).
#include <errno.h>  // program_invocation_name

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/sandbox_check.h"

namespace {

// Priority 101 runs this before the ordinary static initialisers of the
// program, so no test file's global can log first.
__attribute__((constructor(101))) void refuse_to_run_outside_the_sandbox() {
  std::string const problem = kstest::sandbox_problem();
  if (problem.empty()) return;
  std::fprintf(stderr,
               "%s: refusing to run outside the test sandbox (%s).\n"
               "Test programs write under /opt/kestrova and must not touch the machine's own. Run them through\n"
               "ctest (as root), which starts each one in tests/sandbox/ks-sandbox; `ctest -R NAME -V` shows the\n"
               "full command line, with the files the sandbox puts in place.\n",
               program_invocation_name, problem.c_str());
  std::_Exit(2);
}

}  // namespace
