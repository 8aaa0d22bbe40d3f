/*
 * Runs losetup to bind a free loop device to a file, trying again after 10 ms up to 20 times while
 * the failure is only a lost race for the device. On destruction it detaches the device directly
 * with the LOOP_CLR_FD ioctl. attempts_ counts the tries, and error_ keeps the output of the last
 * failed one.
 */
#include "common/loop_file.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/test_util.h"

namespace kstest {

namespace {
constexpr int kMaxAttempts = 20;
bool lost_the_race(std::string const& output) { return output.find("No such device or address") != std::string::npos; }
}  // namespace

LoopFile::LoopFile(std::string const& file, bool read_only) {
  std::string const command = "losetup --find --show " + std::string(read_only ? "--read-only " : "") + sh_quote(file);
  while (attempts_ < kMaxAttempts) {
    ++attempts_;
    RunResult const r = run(command);
    if (r.status == 0 && r.output.rfind("/dev/", 0) == 0) {
      // Only the first line of losetup's output, the device path, is kept.
      device_ = r.output.substr(0, r.output.find('\n'));
      error_.clear();
      return;
    }
    error_ = r.output.empty() ? "losetup ended " + std::to_string(r.status) : r.output;
    if (!lost_the_race(r.output)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

LoopFile::~LoopFile() {
  if (device_.empty()) return;
  // losetup --detach, without the process.
  int const fd = ::open(device_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::ioctl(fd, LOOP_CLR_FD, 0);
  ::close(fd);
}

}  // namespace kstest
