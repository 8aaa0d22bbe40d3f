// ks-sandbox --place puts a file at a path inside the sandbox only. Whatever
// the path is (a link out of its folder, relative or absolute, a link to a
// link, a dangling one, a folder that is a link, a missing file or folder, a
// folder of any name, places in any order),
// inside the placed file runs there and every other file keeps its bytes;
// outside, the fixture is as it was: no target written, nothing made.
// Every fixture lies in the test's own temporary folder, so a fault of the
// sandbox can land nowhere else. mount(8) inside keeps its notes inside.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "common/test_util.h"

namespace fs = boost::filesystem;

namespace {

std::string const kPlaced = "#!/bin/sh\necho placed\n";
std::string const kTarget = "#!/bin/sh\necho real\n";
std::string const kLvm = "#!/bin/sh\necho lvm\n";

// Replaces every "@" of a fixture's text with the fixture's path.
std::string at(kstest::TempDir const& dir, std::string text) {
  for (size_t i = text.find('@'); i != std::string::npos; i = text.find('@', i + dir.str().size()))
    text.replace(i, 1, dir.str());
  return text;
}

// Each entry below `root`, as a link's target, a file's bytes and mode, or a folder.
std::map<std::string, std::string> tree(fs::path const& root) {
  std::map<std::string, std::string> entries;
  for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
    fs::path const& p = it->path();
    fs::file_status const s = fs::symlink_status(p);
    std::string& e = entries[p.lexically_relative(root).string()];
    if (fs::is_symlink(s)) e = "link to " + fs::read_symlink(p).string();
    else if (fs::is_directory(s)) e = "folder";
    else e = "file " + std::to_string(static_cast<int>(s.permissions())) + ": " + kstest::read_file(p);
  }
  return entries;
}

// The machine's side of the fixture: a file outside every folder a test
// places into, a folder like /usr/sbin with a tool in it, another folder,
// and `tools`: folders of any name, each with a tool of the machine's.
void make_fixture(kstest::TempDir const& dir, std::vector<std::pair<std::string, std::string>> const& links,
                  std::vector<std::string> const& tools = {}) {
  for (char const* folder : {"outside", "usr/sbin", "lower"}) fs::create_directories(dir / folder);
  for (auto const& folder : tools) {
    fs::create_directories(dir / folder);
    kstest::write_file(dir / folder / "tool", "#!/bin/sh\necho the machine's " + folder + "\n");
    fs::permissions(dir / folder / "tool", fs::perms(0755));
  }
  kstest::write_file(dir / "outside/target", kTarget);
  kstest::write_file(dir / "usr/sbin/lvm", kLvm);
  kstest::write_file(dir / "lower/other", "other\n");
  for (auto const& f : {"outside/target", "usr/sbin/lvm"}) fs::permissions(dir / f, fs::perms(0755));
  kstest::write_file(dir / "standin", kPlaced);
  fs::permissions(dir / "standin", fs::perms(0755));
  for (auto const& [link, target] : links) fs::create_symlink(at(dir, target), dir / link);
}

// The sandbox itself, run from inside this test's own sandbox.
std::string sandbox(kstest::TempDir const& dir, std::vector<std::string> const& destinations) {
  std::string command = kstest::sh_quote(KS_SANDBOX_RUNNER);
  for (auto const& d : destinations) command += " --place " + kstest::sh_quote((dir / "standin").string() + ":" + d);
  return command;
}

struct PlaceCase {
  char const* what;
  std::vector<std::pair<std::string, std::string>> links;  // link -> target, below the fixture
  std::vector<std::string> destinations;                   // "@" is the fixture
  std::vector<std::string> tools = {};                     // folders with a tool of the machine's
};

TEST(SandboxPlace, ThePlacedFileRunsInsideAndNothingChangesOutside) {
  KS_REQUIRE_SANDBOX();
  PlaceCase const cases[] = {
      {"absolute link out of the folder", {{"lower/tool", "@/outside/target"}}, {"@/lower/tool"}},
      {"relative link out of the folder", {{"lower/tool", "../outside/target"}}, {"@/lower/tool"}},
      {"relative link within the folder", {{"usr/sbin/lvcreate", "lvm"}}, {"@/usr/sbin/lvcreate"}},
      {"link to a link", {{"lower/tool", "@/lower/hop"}, {"lower/hop", "../outside/target"}}, {"@/lower/tool"}},
      {"dangling link", {{"lower/tool", "@/outside/none"}}, {"@/lower/tool"}},
      {"under a folder that is a link", {{"sbin", "usr/sbin"}, {"usr/sbin/lsmod", "@/outside/target"}},
       {"@/sbin/lsmod"}},
      {"one folder by its link and by its own path",
       {{"sbin", "usr/sbin"}, {"usr/sbin/lsmod", "@/outside/target"}, {"usr/sbin/lvcreate", "lvm"}},
       {"@/sbin/lsmod", "@/usr/sbin/lvcreate", "@/sbin/dbdctl"}},
      {"missing file", {}, {"@/lower/new-tool"}},
      {"missing folders", {}, {"@/lower/a/b/new-tool"}},
      {"missing folders under a folder that is a link", {{"sbin", "usr/sbin"}}, {"@/sbin/a/new-tool"}},
      // A folder overlaid before is known by its whole path: a name that
      // another begins with, or that reads as a pattern, covers no other.
      {"a folder with a blank, then one it begins like", {}, {"@/a b/tool", "@/abc/tool"}, {"a b", "abc"}},
      {"a folder with a tab, then one it begins like", {}, {"@/t\tu/tool", "@/tv/tool"}, {"t\tu", "tv"}},
      {"a folder named as a pattern, then one it matches", {}, {"@/q*/tool", "@/qrs/tool"}, {"q*", "qrs"}},
      {"a folder named as a class, then one it matches", {}, {"@/[a-z]/tool", "@/x/tool"}, {"[a-z]", "x"}},
      {"folders with a leading dash", {}, {"@/-n/tool", "@/-n x/tool", "@/--/tool"}, {"-n", "-n x", "--"}},
      {"folders with what mount options mean", {}, {"@/c,d/tool", "@/e:f/tool", "@/g\\h/tool"},
       {"c,d", "e:f", "g\\h"}},
      // Missing folders overlay their nearest existing one: the order of the
      // places never matters.
      {"a missing folder's place after a place below its parent", {}, {"@/usr/sbin/lsmod", "@/usr/new/tool"}},
      {"a missing folder's place before a place below its parent", {}, {"@/usr/new/tool", "@/usr/sbin/lsmod"}},
      {"a folder's parent after the folder", {}, {"@/usr/sbin/lsmod", "@/usr/tool"}},
  };
  for (PlaceCase const& c : cases) {
    SCOPED_TRACE(c.what);
    kstest::TempDir dir;
    make_fixture(dir, c.links, c.tools);
    std::map<std::string, std::string> const before = tree(dir.path());

    std::vector<std::string> destinations;
    std::string inside = "set -e";
    for (auto const& d : c.destinations) {
      destinations.push_back(at(dir, d));
      inside += "; " + kstest::sh_quote(at(dir, d));
    }
    inside += "; cat " + kstest::sh_quote((dir / "outside/target").string()) + " " +
              kstest::sh_quote((dir / "usr/sbin/lvm").string());
    std::string expected;
    for (size_t i = 0; i < destinations.size(); ++i) expected += "placed\n";
    expected += kTarget + kLvm;

    kstest::RunResult const r = kstest::run(sandbox(dir, destinations) + " -- sh -c " + kstest::sh_quote(inside));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, expected);
    EXPECT_EQ(tree(dir.path()), before);
  }
}

struct RefusedCase {
  char const* what;
  std::vector<std::pair<std::string, std::string>> links;  // link -> target, below the fixture
  std::vector<std::string> destinations;                   // "@" is the fixture
  std::string message;
};

TEST(SandboxPlace, RefusesADestinationItCannotPlaceSafely) {
  KS_REQUIRE_SANDBOX();
  RefusedCase const cases[] = {
      {"relative", {}, {"lower/tool"}, "lower/tool is not absolute"},
      {"a .. leading out of the folder", {}, {"@/lower/../outside/target"}, "holds . or .."},
      {"a . in the path", {}, {"@/lower/./tool"}, "holds . or .."},
      {"a folder", {}, {"@/usr/sbin"}, "is a folder"},
      // Made, the folder would be the link's target, outside the overlay.
      {"a missing folder behind a dangling link", {{"lower/gone", "@/outside/gone"}}, {"@/lower/gone/new-tool"},
       "lower/gone, on the way to"},
      {"a file in the way of a missing folder", {}, {"@/lower/other/new-tool"}, "cannot make"},
      {"a newline in the path", {}, {"@/lower/new\nline"}, "a newline in"},
  };
  for (RefusedCase const& c : cases) {
    SCOPED_TRACE(c.what);
    kstest::TempDir dir;
    make_fixture(dir, c.links);
    std::map<std::string, std::string> const before = tree(dir.path());
    std::vector<std::string> destinations;
    for (auto const& d : c.destinations) destinations.push_back(at(dir, d));

    kstest::RunResult const r = kstest::run(sandbox(dir, destinations) + " -- echo the-command-ran");
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_EQ(r.output.rfind("ks-sandbox: ", 0), 0u) << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("the-command-ran"), std::string::npos) << r.output;
    EXPECT_EQ(tree(dir.path()), before);
  }
}

// mount(8) notes the options only it knows (x-*) in a file of the
// machine's, /run/mount/utab, unless told another: the sandbox tells it one
// of its own.
TEST(SandboxMounts, MountNotesNothingOfTheMachines) {
  KS_REQUIRE_SANDBOX();
  kstest::TempDir dir;
  fs::create_directory(dir / "mnt");
  std::string const mnt = kstest::sh_quote((dir / "mnt").string());
  kstest::RunResult const r =
      kstest::run("unset LIBMOUNT_UTAB; " + kstest::sh_quote(KS_SANDBOX_RUNNER) + " -- sh -c " +
                  kstest::sh_quote("mount -t tmpfs -o x-ks-note=1 ks-note " + mnt + " && cat \"$LIBMOUNT_UTAB\""));
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("x-ks-note=1"), std::string::npos) << r.output;
  std::string const machines = fs::exists("/run/mount/utab") ? kstest::read_file("/run/mount/utab") : "";
  EXPECT_EQ(machines.find(dir.str()), std::string::npos) << machines;
}

// Nor does the sandbox's own first mount, before it has a file for the
// notes: mount(8) would make the folder /run/mount on the machine. Tried
// under an empty /run of a namespace of the test's own.
TEST(SandboxMounts, StartingMakesNothingInRun) {
  KS_REQUIRE_SANDBOX();
  kstest::RunResult const r = kstest::run(
      "unshare --mount --propagation private sh -c " +
      kstest::sh_quote("mount -n -t tmpfs ks-run /run && unset LIBMOUNT_UTAB && " +
                       kstest::sh_quote(KS_SANDBOX_RUNNER) + " -- true && ls -A /run && echo listed"));
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "listed\n");
}

}  // namespace
