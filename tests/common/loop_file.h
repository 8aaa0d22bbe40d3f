// A loop device over a file for the tests that run on the machine's own
// /dev (the end-to-end tests have their own, tests/e2e/loop_device.h).
#pragma once

#include <string>

namespace kstest {

// Binds a free loop device to `file` (losetup --find --show [--read-only]);
// detaches it on destruction. Other tests take and let go of loop devices at
// the same time: losetup can lose the one it found to another that binds it
// and is letting it go again ("No such device or address"), which costs
// another try, not the test. On any other failure device() is empty and
// error() holds losetup's output.
class LoopFile {
 public:
  explicit LoopFile(std::string const& file, bool read_only = false);
  ~LoopFile();
  LoopFile(LoopFile const&) = delete;
  LoopFile& operator=(LoopFile const&) = delete;

  std::string const& device() const { return device_; }  // /dev/loopN
  std::string const& error() const { return error_; }
  int attempts() const { return attempts_; }

 private:
  std::string device_;
  std::string error_;
  int attempts_ = 0;
};

}  // namespace kstest
