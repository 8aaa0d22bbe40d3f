// Two scripts/deps at once, as CI starts them (the packages of test-cloud in
// the background, a build's in the foreground): the second waits until the
// first has ended entirely, so two installs never overlap and the policy
// file that refuses every service start is there for the whole of each.
// apt-get and dpkg-query are stand-ins on PATH; the run is inside a sandbox
// of its own whose /usr/sbin is an overlay, so the policy file it makes and
// removes is never the machine's. A run that finds nothing missing does not
// wait: the build's own check in CI ends at once beside the installs.
#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "common/test_util.h"

namespace fs = boost::filesystem;

namespace {

std::string const kPlaced = "#!/bin/sh\n# placed by deps_lock_test\nexit 0\n";

// Every package is missing, or with ALL_INSTALLED set every one is there.
std::string const kDpkgQuery =
    "#!/bin/sh\n[ -z \"$ALL_INSTALLED\" ] && exit 1\nprintf 'install ok installed'\n";

// Notes, per run, what it does, whether another run was going on, and
// whether service starts were refused when it began and when it ended. An
// install of a "slow-" package takes longer than the other steps together.
std::string const kAptGet = R"(#!/bin/sh
refused() {
  if [ -x /usr/sbin/policy-rc.d ]; then
    /usr/sbin/policy-rc.d some-service start >/dev/null 2>&1
    [ $? -eq 101 ] && { echo refused; return; }
  fi
  echo allowed
}
what=update delay=0.5
case " $* " in *" install "*) what="install ${*##* }" delay=0.2 ;; esac
case " $* " in *" slow-"*) delay=1.5 ;; esac
if mkdir "$STANDIN_DIR/busy" 2>/dev/null; then alone=alone; else alone="beside another"; fi
first=$(refused)
sleep $delay
last=$(refused)
[ "$alone" != alone ] || rmdir "$STANDIN_DIR/busy"
echo "$what: $alone, service starts $first then $last" >>"$STANDIN_DIR/apt-get.log"
)";

std::string read_if_there(fs::path const& p) { return fs::exists(p) ? kstest::read_file(p) : std::string(); }

std::string machine_policy() {
  fs::path const p = "/usr/sbin/policy-rc.d";
  return fs::exists(fs::symlink_status(p)) ? "present: " + kstest::read_file(p) : "absent";
}

TEST(Deps, ASecondInstallWaitsForTheFirstToEndEntirely) {
  KS_REQUIRE_SANDBOX();
  kstest::TempDir dir;
  fs::create_directories(dir / "bin");
  kstest::write_file(dir / "bin/apt-get", kAptGet);
  kstest::write_file(dir / "bin/dpkg-query", kDpkgQuery);
  kstest::write_file(dir / "standin", kPlaced);
  for (char const* f : {"bin/apt-get", "bin/dpkg-query", "standin"}) fs::permissions(dir / f, fs::perms(0755));
  std::string const before = machine_policy();

  // The placed file makes /usr/sbin an overlay; removed there, the installs
  // start without a policy file whatever the machine has. The second starts
  // while the first one's apt-get runs.
  std::string const d = kstest::sh_quote(dir.str());
  std::string const deps = kstest::sh_quote(kstest::source_path("scripts/deps").string());
  std::string const script =
      "grep -qx '# placed by deps_lock_test' /usr/sbin/policy-rc.d && rm /usr/sbin/policy-rc.d || exit 99\n"
      "export STANDIN_DIR=" + d + " PATH=" + d + "/bin:$PATH\n" +
      deps + " fast-a >" + d + "/a.out 2>&1 & a=$!\n"
      "n=0; while [ ! -d " + d + "/busy ] && [ $n -lt 200 ]; do sleep 0.05; n=$((n + 1)); done\n" +
      "ALL_INSTALLED=1 " + deps + " present-c >" + d + "/c.out 2>&1; echo \"present $?\"\n" +
      deps + " slow-b >" + d + "/b.out 2>&1 & b=$!\n"
      "wait $a; ra=$?; wait $b; rb=$?\n"
      "echo \"exit $ra $rb\"\n"
      "[ ! -e /usr/sbin/policy-rc.d ] || echo 'policy-rc.d left behind'\n";
  kstest::RunResult const r =
      kstest::run(kstest::sh_quote(KS_SANDBOX_RUNNER) + " --place " + kstest::sh_quote((dir / "standin").string()) +
                  ":/usr/sbin/policy-rc.d -- sh -c " + kstest::sh_quote(script));
  std::string const outputs = "first:\n" + read_if_there(dir / "a.out") + "second:\n" + read_if_there(dir / "b.out");
  EXPECT_EQ(r.output, "present 0\nexit 0 0\n") << outputs;
  // It ran while the first held the lock, and never asked for it.
  EXPECT_EQ(read_if_there(dir / "c.out"), "");
  EXPECT_EQ(read_if_there(dir / "apt-get.log"),
            "update: alone, service starts refused then refused\n"
            "install fast-a: alone, service starts refused then refused\n"
            "update: alone, service starts refused then refused\n"
            "install slow-b: alone, service starts refused then refused\n")
      << outputs;
  EXPECT_NE(read_if_there(dir / "b.out").find("scripts/deps: waiting for another scripts/deps to end"),
            std::string::npos)
      << outputs;
  EXPECT_EQ(machine_policy(), before);
}

}  // namespace
