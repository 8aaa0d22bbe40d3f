// The tests' loop devices on the machine's /dev (common/loop_file.h): a
// losetup that loses the device it found to another test tries again, any
// other failure is reported at once, and the device goes with the object.
#include <stdlib.h>

#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "common/loop_file.h"
#include "common/test_util.h"

namespace {

namespace fs = boost::filesystem;

// Checks the two usual locations in order and returns the first that exists. An empty result means
// there is no losetup, and the test then skips.
std::string real_losetup() {
  for (char const* p : {"/usr/sbin/losetup", "/sbin/losetup"})
    if (fs::exists(p)) return p;
  return "";
}

// PATH starts with a folder whose losetup fails `failures` times with
// `message`, then runs the real one.
class LosetupFailing {
 public:
  // PATH is saved as an empty string when unset. The script keeps a call count in `count` beside
  // it. For example, with failures=2 the first two calls read n=0 and n=1 and fail with `message`,
  // naming the fourth argument, and the third call execs the real losetup with the same arguments.
  LosetupFailing(int failures, std::string const& message) : old_path_(getenv("PATH") ? getenv("PATH") : "") {
    kstest::write_file(dir_ / "losetup", "#!/bin/sh\n"
                                         "n=$(cat " + kstest::sh_quote((dir_ / "count").string()) + " 2>/dev/null || echo 0)\n"
                                         "echo $((n + 1)) > " + kstest::sh_quote((dir_ / "count").string()) + "\n"
                                         "if [ \"$n\" -lt " + std::to_string(failures) + " ]; then\n"
                                         "  echo \"losetup: $4: failed to set up loop device: " + message + "\" >&2; exit 1\n"
                                         "fi\n"
                                         "exec " + real_losetup() + " \"$@\"\n");
    // Without the execute bits the PATH lookup would pass this file over and reach the machine's
    // losetup.
    fs::permissions(dir_ / "losetup", fs::owner_all);
    // Prepending makes this losetup shadow every other one until the destructor puts the saved
    // PATH back.
    setenv("PATH", (dir_.str() + ":" + old_path_).c_str(), 1);
  }
  ~LosetupFailing() { setenv("PATH", old_path_.c_str(), 1); }

 private:
  kstest::TempDir dir_;
  std::string old_path_;
};

// The sysfs backing_file exists only while the loop device is bound, so an empty result means the
// device is free or gone.
std::string backing_of(std::string const& device) {
  fs::path const f = "/sys/block/" + fs::path(device).filename().string() + "/loop/backing_file";
  return fs::exists(f) ? kstest::read_file(f) : "";
}

struct LoopCase {
  char const* what;
  int failures;
  char const* message;
  bool bound;
  int attempts;
};

class LoopFileCases : public ::testing::TestWithParam<LoopCase> {};

// lost_twice expects two retries and then success (3 attempts). other_failure stops after 1
// attempt even with 5 queued failures. always_lost expects the attempts to stop at 20 with no
// device.
TEST_P(LoopFileCases, TriesAgainOnlyWhenItLostTheDevice) {
  if (real_losetup().empty() || !fs::exists("/dev/loop-control")) GTEST_SKIP() << "no loop devices here";
  LoopCase const& c = GetParam();
  kstest::TempDir d;
  std::string const file = (d / "disk.img").string();
  kstest::write_file(file, std::string(8192, 'k'));
  std::string device;
  {
    // Both objects die at the closing brace, so the check after the block sees the device once the
    // LoopFile is gone.
    LosetupFailing fake(c.failures, c.message);
    kstest::LoopFile loop(file, /*read_only=*/true);
    EXPECT_EQ(loop.attempts(), c.attempts);
    if (!c.bound) {
      EXPECT_EQ(loop.device(), "");
      EXPECT_NE(loop.error().find(c.message), std::string::npos) << loop.error();
      return;
    }
    ASSERT_NE(loop.device(), "") << loop.error();
    device = loop.device();
    EXPECT_EQ(kstest::read_file(device), std::string(8192, 'k'));
    // The sysfs value ends in a newline.
    EXPECT_EQ(backing_of(device), file + "\n");
  }
  EXPECT_NE(backing_of(device), file + "\n") << device << " still bound";
}

INSTANTIATE_TEST_SUITE_P(
    Losetup, LoopFileCases,
    ::testing::Values(LoopCase{"at_once", 0, "", true, 1},
                      LoopCase{"lost_twice", 2, "No such device or address", true, 3},
                      LoopCase{"other_failure", 5, "Permission denied", false, 1},
                      LoopCase{"always_lost", 100, "No such device or address", false, 20}),
    [](auto const& info) { return std::string(info.param.what); });

}  // namespace
