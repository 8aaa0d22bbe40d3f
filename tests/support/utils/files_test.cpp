/*
 * Tests the file helpers of ks_utils_common against real regular files, FIFOs, symlinks, loop
 * devices and `df`. Each test builds its own paths in a TempDir. Where a helper reports failure
 * only on stderr, the test captures stderr and checks the exact text.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "common/loop_file.h"
#include "common/test_util.h"
#include "support/utils/ks_utils_common.h"

using namespace ks_utils_common;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// Truncating a fresh file to `size` sets its length without allocating blocks, so large test files
// cost almost no disk. A failed ASSERT here returns only from this helper.
void make_sparse(std::string const& path, off_t size) {
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(ftruncate(fileno(f), size), 0);
  fclose(f);
}

TEST(FileSize, RegularFilesDirectoriesFifosAndMissingPaths) {
  kstest::TempDir dir;
  std::string const file = (dir / "data").string();
  kstest::write_file(file, std::string(12345, 'x'));
  std::string const empty = (dir / "empty").string();
  kstest::write_file(empty, "");
  std::string const fifo = (dir / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string const missing = (dir / "missing").string();

  EXPECT_EQ(get_file_size(file), 12345);
  EXPECT_EQ(get_file_size(empty), 0);

  CaptureStderr();
  EXPECT_EQ(get_file_size(dir.str()), 0);
  EXPECT_EQ(get_file_size(fifo), 0);  // and does not wait for a writer
  EXPECT_EQ(get_file_size(missing), 0);
  // Expects one exact line per failing call, in call order.
  EXPECT_EQ(GetCapturedStderr(), "get_file_size: wrong input file type" + dir.str() + "\n" +
                                     "get_file_size: wrong input file type" + fifo + "\n" +
                                     "get_file_size: open input_file: " + missing + ": : No such file or directory\n");
}

TEST(FileSize, BlockDeviceGivesItsSize) {
  kstest::TempDir dir;
  std::string const image = (dir / "disk.img").string();
  // The size is 9 MiB plus 512, or 9437696 bytes. It is a whole number of 512-byte sectors, so the
  // loop device should report exactly this length.
  make_sparse(image, 9 * 1024 * 1024 + 512);
  kstest::LoopFile loop(image, /*read_only=*/true);
  if (loop.device().empty()) GTEST_SKIP() << "no loop device here: " << loop.error();

  // `blockdev --getsize64` gives an independent reading of the device size in bytes to compare
  // against.
  auto oracle = kstest::run("blockdev --getsize64 " + kstest::sh_quote(loop.device()));
  ASSERT_EQ(oracle.status, 0) << oracle.output;
  EXPECT_EQ(get_file_size(loop.device()), std::stoll(oracle.output));
  EXPECT_EQ(get_file_size(loop.device()), 9 * 1024 * 1024 + 512);
}

// The 4 MiB truncated file has no data blocks and counts as sparse. The 64 KiB written file is
// fully allocated and does not. The error string must stay unchanged on success and receive only
// the errno text on failure.
TEST(SparseFile, AllocationAgainstLength) {
  kstest::TempDir dir;
  std::string const sparse = (dir / "sparse").string();
  make_sparse(sparse, 4 * 1024 * 1024);
  std::string const dense = (dir / "dense").string();
  kstest::write_file(dense, std::string(64 * 1024, 'd'));

  bool is_sparse = false;
  std::string error = "untouched";
  ASSERT_TRUE(is_sparse_file(sparse, is_sparse, error));
  EXPECT_TRUE(is_sparse);
  ASSERT_TRUE(is_sparse_file(dense, is_sparse, error));
  EXPECT_FALSE(is_sparse);
  EXPECT_EQ(error, "untouched");

  EXPECT_FALSE(is_sparse_file((dir / "missing").string(), is_sparse, error));
  EXPECT_EQ(error, "No such file or directory");
}

TEST(SymlinkSize, LinksGiveTargetLengthOthersZero) {
  kstest::TempDir dir;
  std::string const link = (dir / "link").string();
  ASSERT_EQ(symlink("some/target/path", link.c_str()), 0);
  std::string const dangling = (dir / "dangling").string();
  ASSERT_EQ(symlink("x", dangling.c_str()), 0);
  std::string const file = (dir / "file").string();
  kstest::write_file(file, "content");

  // The result is the length of the link text, not of its target: "some/target/path" is 16
  // characters. A dangling link to "x" gives 1, since the target need not exist.
  EXPECT_EQ(get_symlink_size(link), 16);
  EXPECT_EQ(get_symlink_size(dangling), 1);
  CaptureStderr();
  EXPECT_EQ(get_symlink_size(file), 0);
  // A missing path is reported the same way as a non-link.
  EXPECT_EQ(get_symlink_size((dir / "missing").string()), 0);
  EXPECT_EQ(GetCapturedStderr(), "get_symlink_size: wrong input file type" + file + " is not a link!\n" +
                                     "get_symlink_size: wrong input file type" + (dir / "missing").string() +
                                     " is not a link!\n");
}

// With `-B1` the figure is in bytes. `tail` drops the header line, and `stoull` skips the leading
// blanks.
unsigned long long df_available(std::string const& path) {
  auto r = kstest::run("df -B1 --output=avail " + kstest::sh_quote(path) + " | tail -n 1");
  EXPECT_EQ(r.status, 0) << r.output;
  return std::stoull(r.output);
}

TEST(FreeSpace, AgainstDf) {
  KS_REQUIRE_SANDBOX();
  // /opt is the sandbox's private tmpfs: nothing else writes there meanwhile.
  unsigned long long const available = df_available("/opt");
  // Exactly the available amount passes, one byte more fails, and zero always passes.
  EXPECT_TRUE(check_free_space("/opt", available));
  EXPECT_FALSE(check_free_space("/opt", available + 1));
  EXPECT_TRUE(check_free_space("/opt", 0ULL));

  kstest::TempDir dir;
  std::string const small = (dir / "small").string();
  kstest::write_file(small, "abc");
  std::string const huge = (dir / "huge").string();
  // The sparse file uses no space, but its length is 4096 bytes over the free space. So the path
  // overload must compare file length, not allocation.
  make_sparse(huge, static_cast<off_t>(available + 4096));
  EXPECT_TRUE(check_free_space("/opt", small));
  EXPECT_FALSE(check_free_space("/opt", huge));
}

TEST(FreeSpace, ErrorsAreReported) {
  CaptureStderr();
  EXPECT_FALSE(check_free_space("/no/such/dir", 1ULL));
  EXPECT_FALSE(check_free_space("/tmp", std::string("/no/such/file")));
  EXPECT_EQ(GetCapturedStderr(),
            "Can't call statfs for: /no/such/dir: No such file or directory\n"
            "Can't open: /no/such/file: No such file or directory\n");
}

}  // namespace
