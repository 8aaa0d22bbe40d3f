// The one opener of files the module reads: what it opens, what it refuses
// and how it says so, never waiting on a FIFO and never leaving a descriptor
// open.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "common/test_util.h"
#include "support/utils/regular_file.h"

namespace fs = boost::filesystem;
using kestrova::links;
using kestrova::open_status;

namespace {

// Ends the whole test program if a call blocks: a hang is a failure here,
// not a test that never ends.
class HangGuard {
 public:
  HangGuard() { ::alarm(20); }
  ~HangGuard() { ::alarm(0); }
  HangGuard(HangGuard const&) = delete;
  HangGuard& operator=(HangGuard const&) = delete;
};

std::size_t open_descriptors() {
  std::size_t count = 0;
  for (fs::directory_iterator it("/proc/self/fd"), end; it != end; ++it) ++count;
  return count;
}

void sh(std::string const& command) {
  kstest::RunResult const r = kstest::run(command);
  ASSERT_EQ(r.status, 0) << command << "\n" << r.output;
}

std::string in_quotes(std::string const& path) { return "\"" + path + "\""; }

struct Fixture {
  kstest::TempDir dir;
  std::string file = (dir / "data.txt").string();
  std::string empty = (dir / "empty").string();
  std::string fifo = (dir / "fifo").string();
  std::string socket = (dir / "socket").string();
  std::string sparse = (dir / "sparse").string();  // one byte over the cap of the rows
  std::string link = (dir / "link").string();
  std::string dangling = (dir / "dangling").string();
  std::string missing = (dir / "missing").string();
  std::string below_file = (dir / "data.txt" / "x").string();

  Fixture() {
    kstest::write_file(file, "line 1\nline 2\n");
    kstest::write_file(empty, "");
    sh("mkfifo " + kstest::sh_quote(fifo));
    sh("python3 -c 'import socket,sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' " + kstest::sh_quote(socket));
    sh("truncate -s 4097 " + kstest::sh_quote(sparse));
    fs::create_symlink(file, link);
    fs::create_symlink(missing, dangling);
  }
};

constexpr std::uint64_t kCap = 4096;

// Every kind of path the module may be given, read whole, with links
// followed and refused.
TEST(RegularFile, ReadsRegularFilesAndNamesWhatElseItFound) {
  Fixture f;
  struct Row {
    std::string path;
    links how;
    open_status status;
    std::string text;   // with ok
    std::string error;  // otherwise
  } const rows[] = {
      {f.file, links::follow, open_status::ok, "line 1\nline 2\n", ""},
      {f.file, links::refuse, open_status::ok, "line 1\nline 2\n", ""},
      {f.empty, links::refuse, open_status::ok, "", ""},
      {f.link, links::follow, open_status::ok, "line 1\nline 2\n", ""},
      {f.link, links::refuse, open_status::refused, "",
       in_quotes(f.link) + " is a symbolic link, which is not followed here"},
      {f.dangling, links::follow, open_status::missing, "", in_quotes(f.dangling) + " does not exist"},
      {f.dangling, links::refuse, open_status::refused, "",
       in_quotes(f.dangling) + " is a symbolic link, which is not followed here"},
      {f.missing, links::follow, open_status::missing, "", in_quotes(f.missing) + " does not exist"},
      {f.below_file, links::follow, open_status::cannot_open, "",
       "can't open " + in_quotes(f.below_file) + ": Not a directory"},
      {f.dir.str(), links::follow, open_status::refused, "", in_quotes(f.dir.str()) + " is a folder, not a regular file"},
      {f.fifo, links::follow, open_status::refused, "", in_quotes(f.fifo) + " is a FIFO, not a regular file"},
      {f.fifo, links::refuse, open_status::refused, "", in_quotes(f.fifo) + " is a FIFO, not a regular file"},
      {f.socket, links::follow, open_status::refused, "", in_quotes(f.socket) + " is a socket, not a regular file"},
      {"/dev/null", links::follow, open_status::refused, "",
       "\"/dev/null\" is a character device, not a regular file"},
      {f.sparse, links::follow, open_status::refused, "",
       in_quotes(f.sparse) + " is too large: 4097 bytes, over the cap of 4096 bytes"},
      // A file of the kernel's that says it is empty and then gives more.
      {"/proc/self/status", links::follow, open_status::refused, "",
       "\"/proc/self/status\" grew over the cap of 64 bytes while it was read"},
  };
  std::size_t const before = open_descriptors();
  for (Row const& row : rows) {
    SCOPED_TRACE(row.path);
    HangGuard guard;
    std::uint64_t const cap = row.path == "/proc/self/status" ? 64 : kCap;
    kestrova::file_content const read = kestrova::read_regular_file(row.path, cap, row.how);
    EXPECT_EQ(read.status, row.status) << read.error;
    EXPECT_EQ(read.ok(), row.status == open_status::ok);
    EXPECT_EQ(read.text, row.text);
    EXPECT_EQ(read.error, row.error);
  }
  EXPECT_EQ(open_descriptors(), before);
  // Nothing was changed or left: the FIFO is still a FIFO, no writer came.
  EXPECT_EQ(kstest::run("test -p " + kstest::sh_quote(f.fifo)).status, 0);
}

// A device node whose driver refuses the open is named for what it is, as
// one that opens is.
TEST(RegularFile, BlockDeviceNodesAreRefused) {
  kstest::TempDir dir;
  std::string const node = (dir / "blk").string();
  if (kstest::run("mknod " + kstest::sh_quote(node) + " b 7 250").status != 0) GTEST_SKIP() << "mknod not allowed";
  HangGuard guard;
  kestrova::opened_file const opened = kestrova::open_regular_file(node, kCap);
  EXPECT_EQ(opened.status, open_status::refused);
  EXPECT_EQ(opened.error, in_quotes(node) + " is a block device, not a regular file");
  EXPECT_FALSE(opened.fd.valid());
}

// The descriptor handed over reads as usual: O_NONBLOCK cleared, closed on
// exec, and at the first byte; the size is the one checked against the cap.
TEST(RegularFile, OpenHandsOverABlockingDescriptor) {
  Fixture f;
  std::size_t const before = open_descriptors();
  {
    kestrova::opened_file const opened = kestrova::open_regular_file(f.file, 14, links::refuse);
    ASSERT_TRUE(opened.ok()) << opened.error;
    EXPECT_EQ(opened.size, 14u);
    EXPECT_TRUE(opened.error.empty());
    int const status_flags = ::fcntl(opened.fd.get(), F_GETFL);
    EXPECT_EQ(status_flags & O_NONBLOCK, 0);
    EXPECT_EQ(status_flags & O_ACCMODE, O_RDONLY);
    EXPECT_NE(::fcntl(opened.fd.get(), F_GETFD) & FD_CLOEXEC, 0);
    char first[6] = {};
    ASSERT_EQ(::read(opened.fd.get(), first, sizeof first), 6);
    EXPECT_EQ(std::string(first, 6), "line 1");
    EXPECT_EQ(open_descriptors(), before + 1);
  }
  EXPECT_EQ(open_descriptors(), before);

  // One byte below the size is over the cap; the cap itself is not.
  EXPECT_EQ(kestrova::open_regular_file(f.file, 13).error,
            in_quotes(f.file) + " is too large: 14 bytes, over the cap of 13 bytes");
  EXPECT_TRUE(kestrova::read_regular_file(f.file, 14).ok());
}

// Names with a line break or quotes stay on one line in the message.
TEST(RegularFile, MessagesNameThePathOnOneLine) {
  kstest::TempDir dir;
  std::string const odd = (dir / "a \"b\"\nc").string();
  fs::create_directory(odd);
  kestrova::file_content const read = kestrova::read_regular_file(odd, kCap);
  EXPECT_EQ(read.error, "\"" + dir.str() + "/a \\\"b\\\"\\nc\" is a folder, not a regular file");
}

}  // namespace
