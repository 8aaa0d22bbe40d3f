// A test program started outside the sandbox, or with /opt/kestrova on
// anything but the sandbox's own tmpfs, stops before any test (or any
// global) of it runs.
#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "common/test_util.h"

namespace fs = boost::filesystem;

namespace {

struct Surroundings {
  char const* what;
  std::string command;  // starts the probe, given as $P
  bool runs;
};

// Runs `command` in a private mount namespace of its own.
std::string unshared(std::string const& command) { return "unshare -m sh -c " + kstest::sh_quote(command); }

TEST(SandboxGuard, TestProgramsRunOnlyInsideTheSandbox) {
  KS_REQUIRE_SANDBOX();
  kstest::TempDir dir;
  fs::create_directory(dir / "elsewhere");
  fs::path const mark = dir / "ran";
  std::string const elsewhere = kstest::sh_quote((dir / "elsewhere").string());

  Surroundings const cases[] = {
      {"inside", "exec \"$P\"", true},
      {"marker unset", "unset KS_SANDBOX; exec \"$P\"", false},
      {"marker not 1", "KS_SANDBOX=yes exec \"$P\"", false},
      {"another tmpfs on /opt", unshared("mount -t tmpfs other /opt && mkdir /opt/kestrova && exec \"$P\""), false},
      {"/opt/kestrova bound from elsewhere", unshared("mount --bind " + elsewhere + " /opt/kestrova && exec \"$P\""),
       false},
      {"a tmpfs of the sandbox's name on /opt/kestrova",
       unshared("mount -t tmpfs ks-opt /opt/kestrova && exec \"$P\""), false},
  };
  for (Surroundings const& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(mark);
    kstest::RunResult const r = kstest::run("P=" + kstest::sh_quote(KS_GUARD_PROBE) +
                                            " KS_GUARD_PROBE_MARK=" + kstest::sh_quote(mark.string()) +
                                            " sh -c " + kstest::sh_quote(c.command));
    EXPECT_EQ(fs::exists(mark), c.runs) << r.output;
    if (c.runs) {
      EXPECT_EQ(r.status, 0) << r.output;
    } else {
      EXPECT_EQ(r.status, 2) << r.output;
      EXPECT_NE(r.output.find(std::string(KS_GUARD_PROBE) + ": refusing to run outside the test sandbox ("),
                std::string::npos)
          << r.output;
    }
  }
}

struct StandIn {
  char const* name;
  std::string command;  // run as the words after $P
  int status_inside;    // the stand-in's own answer inside
};

// The stand-ins of the machine's tools act only inside the sandbox: anywhere
// else they stop first, before writing anything (ostools keeps its record
// in the sandbox's /opt unless told otherwise).
TEST(SandboxGuard, StandInsOfSystemToolsRunOnlyInsideTheSandbox) {
  KS_REQUIRE_SANDBOX();
  kstest::TempDir dir;
  fs::create_directory(dir / "bin");
  fs::create_symlink(kstest::source_path("tests/standins/ostools/ostools.sh"), dir / "bin/lsmod");
  fs::create_symlink(kstest::source_path("tests/standins/opennebula/standin.py"), dir / "bin/ssh");
  fs::create_directory(dir / "elsewhere");
  std::string const elsewhere = kstest::sh_quote((dir / "elsewhere").string());
  std::string const check = kstest::sh_quote((dir / "standin-check").string());

  StandIn const standins[] = {
      {"ostools", kstest::sh_quote((dir / "bin/lsmod").string()), 0},
      {"virsh", kstest::sh_quote(kstest::source_path("tests/standins/virsh/virsh").string()) + " -v", 0},
      {"ssh", kstest::sh_quote(kstest::source_path("tests/standins/ssh/ssh").string()) + " -q host true", 255},
      {"ksfd", kstest::sh_quote(KS_KSFD_STANDIN), 1},
      {"lsblk", kstest::sh_quote(kstest::source_path("tests/standins/disks/lsblk").string()), 0},
      // Without its fixtures (KS_ONE_FIXTURES) it answers nothing inside either.
      {"OpenNebula's ssh", kstest::sh_quote((dir / "bin/ssh").string()) + " host true", 127},
  };
  Surroundings const surroundings[] = {
      {"inside", "eval \"$P\"", true},
      {"marker unset", "unset KS_SANDBOX; eval \"$P\"", false},
      {"another tmpfs on /opt", unshared("mount -t tmpfs other /opt && mkdir /opt/kestrova && eval \"$P\""), false},
      // The stand-ins' check itself, not only its absence, tells.
      {"another tmpfs on /opt with the stand-ins' check on it",
       unshared("cp /opt/.ks-sandbox/standin-check " + check + " && mount -t tmpfs other /opt && mkdir -p " +
                "/opt/kestrova /opt/.ks-sandbox && cp " + check + " /opt/.ks-sandbox/ && eval \"$P\""),
       false},
      {"/opt/kestrova bound from elsewhere", unshared("mount --bind " + elsewhere + " /opt/kestrova && eval \"$P\""),
       false},
  };
  for (StandIn const& t : standins) {
    for (Surroundings const& c : surroundings) {
      SCOPED_TRACE(std::string(t.name) + ", " + c.what);
      fs::remove_all("/opt/ks-ostools");
      kstest::RunResult const r = kstest::run("P=" + kstest::sh_quote(t.command) + " sh -c " +
                                              kstest::sh_quote(c.command) + " </dev/null");
      bool const refused = r.output.find(": a test stand-in, refusing to run outside the test sandbox (") !=
                           std::string::npos;
      EXPECT_EQ(refused, !c.runs) << r.output;
      EXPECT_EQ(r.status, c.runs ? t.status_inside : 126) << r.output;
      EXPECT_EQ(fs::exists("/opt/ks-ostools/calls.log"), c.runs && t.name == std::string("ostools"));
    }
  }
}

}  // namespace
