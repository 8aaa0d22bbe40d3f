// The journal of what the sandboxes place over, and scripts/check-host's
// comparison of it with the machine: ks-sandbox notes each destination as
// the machine has it before it overlays anything, and `compare` fails on any
// change of a journaled path. Every path lies in the test's own temporary
// folder, and check-host keeps its state there too (KS_HOST_CHECK_DIR), with
// a dpkg that reports nothing: no file of the machine is a fixture.
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "common/test_util.h"

namespace fs = boost::filesystem;

namespace {

std::string const kPlaced = "#!/bin/sh\necho placed\n";
std::string const kReal = "#!/bin/sh\necho real\n";
// SHA-256 of kReal and of kLvm, by Python's hashlib.
std::string const kRealSum = "0e407f31355c00d266db9b7f4a67a87203a96a716ab0558d5d71ea5de40f8ac1";
std::string const kLvm = "#!/bin/sh\necho lvm\n";
std::string const kLvmSum = "3822ff71e3119e59088af0f630390b609d3f840da3b922c924ff217610e6fb2e";

// The machine's side: a tool behind a link, another tool, a stand-in.
struct Fixture {
  kstest::TempDir dir;
  Fixture() {
    for (char const* folder : {"outside", "usr/sbin", "lower", "bin"}) fs::create_directories(dir / folder);
    kstest::write_file(dir / "outside/target", kReal);
    kstest::write_file(dir / "usr/sbin/lvm", kLvm);
    kstest::write_file(dir / "standin", kPlaced);
    kstest::write_file(dir / "bin/dpkg", "#!/bin/sh\nexit 0\n");
    for (auto const& f : {"outside/target", "usr/sbin/lvm", "standin", "bin/dpkg"})
      fs::permissions(dir / f, fs::perms(0755));
    fs::create_symlink(dir / "outside/target", dir / "lower/tool");
  }
  std::string path(std::string const& rel) const { return (dir / rel).string(); }
  // ks-sandbox as a sandbox started on the machine, journaling into `journal`.
  std::string sandbox(std::string const& journal, std::vector<std::string> const& destinations) const {
    std::string command = "env -u KS_SANDBOX KS_HOST_JOURNAL=" + kstest::sh_quote(journal) + " " +
                          kstest::sh_quote(KS_SANDBOX_RUNNER);
    for (auto const& d : destinations) command += " --place " + kstest::sh_quote(path("standin") + ":" + d);
    return command;
  }
  // scripts/check-host with its state here; `env` sets more variables.
  std::string check_host_command(std::string const& args, std::string const& env = "") const {
    return env + " PATH=" + kstest::sh_quote(path("bin")) + ":$PATH KS_HOST_CHECK_DIR=" +
           kstest::sh_quote(path("state")) + " " + kstest::sh_quote(kstest::source_path("scripts/check-host").string()) +
           " " + args;
  }
  kstest::RunResult check_host(std::string const& args, std::string const& env = "") const {
    return kstest::run(check_host_command(args, env));
  }
};

TEST(SandboxJournal, NotesEachPlaceAsTheMachineHasItBeforeAnyOverlay) {
  KS_REQUIRE_SANDBOX();
  Fixture f;
  std::string const journal = f.path("journal");
  std::string const d = f.dir.str();
  kstest::RunResult const r = kstest::run(
      f.sandbox(journal, {d + "/lower/tool", d + "/usr/sbin/lvm", d + "/lower/new-tool", d + "/lower/a b/new-tool",
                          "/opt/kestrova/bin/tool"}) +
      " -- sh -c " + kstest::sh_quote("echo \"${KS_HOST_JOURNAL-unset}\"; " + kstest::sh_quote(d + "/lower/tool")));
  EXPECT_EQ(r.status, 0) << r.output;
  // The command sees no journal: a sandbox inside it sees no machine.
  EXPECT_EQ(r.output, "unset\nplaced\n");
  std::string const expected = d + "/lower/tool\n-> " + d + "/outside/target -rwxr-xr-x root:root sha256 " + kRealSum +
                               "\n" + d + "/usr/sbin/lvm\n-> " + d + "/usr/sbin/lvm -rwxr-xr-x root:root sha256 " +
                               kLvmSum + "\n" + d + "/lower/new-tool\n-> " + d + "/lower/new-tool (missing)\n" + d +
                               "/lower/a b/new-tool\n-> (no folder)\n";
  EXPECT_EQ(kstest::read_file(journal), expected);

  // Inside another sandbox (KS_SANDBOX=1) the view is not the machine's: nothing is noted.
  kstest::RunResult const nested =
      kstest::run("KS_SANDBOX=1 KS_HOST_JOURNAL=" + kstest::sh_quote(journal) + " " +
                  kstest::sh_quote(KS_SANDBOX_RUNNER) + " --place " +
                  kstest::sh_quote(f.path("standin") + ":" + d + "/lower/tool") + " -- true");
  EXPECT_EQ(nested.status, 0) << nested.output;
  EXPECT_EQ(kstest::read_file(journal), expected);
}

struct Change {
  char const* what;
  char const* destination;  // below the fixture
  std::string change;       // shell commands in the fixture's folder
  std::string shown;        // in what compare prints
};

TEST(HostCheck, CompareFailsOnAnyChangeOfAJournaledPath) {
  KS_REQUIRE_SANDBOX();
  Change const changes[] = {
      {"nothing", "lower/tool", "true", ""},
      {"the bytes behind a link", "lower/tool", "echo more >>outside/target",
       "+ @/lower/tool -> @/outside/target -rwxr-xr-x root:root sha256 "},
      {"the mode", "usr/sbin/lvm", "chmod 700 usr/sbin/lvm",
       "+ @/usr/sbin/lvm -> @/usr/sbin/lvm -rwx------ root:root"},
      {"the owner", "usr/sbin/lvm", "chown 1:1 usr/sbin/lvm",
       "+ @/usr/sbin/lvm -> @/usr/sbin/lvm -rwxr-xr-x daemon:daemon"},
      {"removed", "usr/sbin/lvm", "rm usr/sbin/lvm", "+ @/usr/sbin/lvm -> @/usr/sbin/lvm (missing)"},
      {"a link led elsewhere", "lower/tool", "cp -p outside/target outside/copy && ln -sfn " +
           std::string("../outside/copy lower/tool"), "+ @/lower/tool -> @/outside/copy -rwxr-xr-x"},
      {"a file made where there was none", "lower/new-tool", "echo x >lower/new-tool",
       "+ @/lower/new-tool -> @/lower/new-tool -rw-r--r-- root:root sha256 "},
      // security.capability as the kernel stores it (revision 2, effective,
      // CAP_NET_RAW = bit 13 permitted), in hex.
      {"a file capability", "usr/sbin/lvm", "setcap cap_net_raw+ep usr/sbin/lvm",
       "+ @/usr/sbin/lvm -> @/usr/sbin/lvm -rwxr-xr-x root:root sha256 " + kLvmSum +
           " xattrs security.capability=0x0100000200200000000000000000000000000000\n"},
      {"extended attributes behind a link, in order of name", "lower/tool",
       "setfattr -n user.z -v 1 outside/target && setfattr -n trusted.ks -v marked outside/target && "
       "setfattr -n user.a -v 'a b' outside/target",
       "+ @/lower/tool -> @/outside/target -rwxr-xr-x root:root sha256 " + kRealSum +
           " xattrs trusted.ks=0x6d61726b6564 user.a=0x612062 user.z=0x31\n"},
      {"a folder made for a path", "new/tool", "mkdir new",
       "- @/new/tool -> (no folder)\n+ @/new/tool -> @/new/tool (missing)"},
      // A change put back before compare still shows in a later sandbox's record.
      {"written between two sandboxes and put back", "usr/sbin/lvm",
       "cp -p usr/sbin/lvm kept && echo more >>usr/sbin/lvm && eval \"$SANDBOX\" && mv kept usr/sbin/lvm",
       " (a later record)"},
  };
  for (Change const& c : changes) {
    SCOPED_TRACE(c.what);
    Fixture f;
    std::string const d = f.dir.str();
    kstest::RunResult const record = f.check_host("record");
    ASSERT_EQ(record.status, 0) << record.output;
    kstest::RunResult const journal = f.check_host("journal");
    ASSERT_EQ(journal.status, 0) << journal.output;
    std::string const journal_path = journal.output.substr(0, journal.output.size() - 1);
    std::string const sandbox = f.sandbox(journal_path, {d + "/" + c.destination}) + " -- true";
    kstest::RunResult const placed = kstest::run(sandbox);
    ASSERT_EQ(placed.status, 0) << placed.output;
    kstest::RunResult const changed =
        kstest::run("cd " + kstest::sh_quote(d) + " && SANDBOX=" + kstest::sh_quote(sandbox) + " && " + c.change);
    ASSERT_EQ(changed.status, 0) << changed.output;

    kstest::RunResult const r = f.check_host("compare 'the change'");
    std::string shown = c.shown;
    for (size_t i = shown.find('@'); i != std::string::npos; i = shown.find('@', i + d.size())) shown.replace(i, 1, d);
    if (shown.empty()) {
      EXPECT_EQ(r.status, 0) << r.output;
      EXPECT_NE(r.output.find("after the change, nothing of the machine changed (placed paths journaled: 1)"),
                std::string::npos)
          << r.output;
    } else {
      EXPECT_EQ(r.status, 1) << r.output;
      EXPECT_NE(r.output.find("after the change, the files behind the paths the sandboxes placed stand-ins at changed"),
                std::string::npos)
          << r.output;
      EXPECT_NE(r.output.find(shown), std::string::npos) << r.output;
      EXPECT_NE(r.output.find("FAILED: the change changed the machine's own files"), std::string::npos) << r.output;
    }
  }
}

// Without getfattr a record could not tell a file capability: recording,
// comparing and a journaling sandbox each refuse, loudly, and the journal
// gets no record without the attributes. getfattr is hidden in a sandbox of
// its own (a placed file in an overlay of its folder, removed there).
TEST(HostCheck, RefusesWithoutGetfattr) {
  KS_REQUIRE_SANDBOX();
  Fixture f;
  ASSERT_EQ(f.check_host("record").status, 0);
  kstest::RunResult const journal = f.check_host("journal");
  ASSERT_EQ(journal.status, 0) << journal.output;
  std::string const journal_path = journal.output.substr(0, journal.output.size() - 1);
  std::string const getfattr = "/usr/bin/getfattr";  // Debian's attr
  std::string const script =
      "cmp -s " + kstest::sh_quote(f.path("standin")) + " " + getfattr + " && rm " + getfattr + " || exit 99\n" +
      "! command -v getfattr || exit 98\n" +
      f.check_host_command("record") + "; echo \"record $?\"\n" +
      f.check_host_command("compare") + "; echo \"compare $?\"\n" +
      f.sandbox(journal_path, {f.path("usr/sbin/lvm")}) + " -- echo 'the command ran'; echo \"sandbox $?\"\n";
  kstest::RunResult const r = kstest::run(kstest::sh_quote(KS_SANDBOX_RUNNER) + " --place " +
                                          kstest::sh_quote(f.path("standin") + ":" + getfattr) + " -- sh -c " +
                                          kstest::sh_quote(script));
  std::vector<std::string> const shown = {
      "host-journal.sh: getfattr (Debian's package attr) is missing",
      "scripts/check-host: the sandboxes could not journal what they place over\nrecord 2\n",
      "scripts/check-host: the journaled paths cannot be described anew\ncompare 2\n",
      "ks-sandbox: cannot journal " + f.path("usr/sbin/lvm") + " in " + journal_path + "\nsandbox 1\n",
  };
  for (std::string const& line : shown) EXPECT_NE(r.output.find(line), std::string::npos) << line << "\n" << r.output;
  EXPECT_EQ(r.output.find("the command ran"), std::string::npos) << r.output;
  EXPECT_EQ(kstest::read_file(journal_path), "");
}

// A journal other than the recorded one would leave every place unwatched.
TEST(HostCheck, CompareRefusesAnotherJournal) {
  KS_REQUIRE_SANDBOX();
  Fixture f;
  ASSERT_EQ(f.check_host("record").status, 0);
  kstest::RunResult const r = f.check_host("compare");
  EXPECT_EQ(r.status, 0) << r.output;
  kstest::RunResult const other = f.check_host("compare", "KS_HOST_JOURNAL=" + kstest::sh_quote(f.path("other")));
  EXPECT_EQ(other.status, 2) << other.output;
  EXPECT_NE(other.output.find("KS_HOST_JOURNAL names " + f.path("other") + ", not the journal of"), std::string::npos)
      << other.output;
}

}  // namespace
