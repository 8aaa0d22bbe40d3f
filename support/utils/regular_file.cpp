/*
 * Opens a path read-only without blocking, checks through fstat on the open descriptor that it is
 * a regular file within the caller's byte cap, then clears O_NONBLOCK and hands the descriptor
 * back in an opened_file. read_regular_file builds on that call: it passes on the status and
 * message of a failed open, otherwise reads in chunks until end of file, never asking for more
 * than one byte past the cap. Every failure becomes a status plus a message built by the helpers
 * above, each naming the path through named().
 */
#include "support/utils/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "support/utils/quoting.h"

namespace kestrova {

namespace {

std::string named(std::string const& path) { return as_one_line_quoted(path); }

// What a file that is not a regular one is, for a message.
char const* kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "of an unknown kind";
}

std::string not_regular(std::string const& path, mode_t mode) {
  // A link can only show up here after lstat, when links are refused: stat and fstat follow links.
  // So the message says the link was not followed rather than calling the file the wrong kind.
  if (S_ISLNK(mode)) return named(path) + " is a symbolic link, which is not followed here";
  return named(path) + " is " + kind_of(mode) + ", not a regular file";
}

std::string too_large(std::string const& path, std::uint64_t size, std::uint64_t max_size) {
  return named(path) + " is too large: " + std::to_string(size) + " bytes, over the cap of " +
         std::to_string(max_size) + " bytes";
}

// An open() that failed: a socket or a device without a driver refuses to
// open at all, and O_NOFOLLOW fails on a link; those are named for what they
// are, like the ones that did open.
void explain_failed_open(std::string const& path, links how, int error, opened_file& out) {
  if (error == ENOENT) {
    out.status = open_status::missing;
    out.error_number = error;
    out.error = named(path) + " does not exist";
    return;
  }
  struct stat st {};
  // The failed open is explained by a stat of the path, with lstat when links are refused. An
  // O_NOFOLLOW failure on a link then reads as a refused symbolic link, and a socket that would
  // not open reads as a socket, instead of a bare errno text.
  int const found = how == links::refuse ? ::lstat(path.c_str(), &st) : ::stat(path.c_str(), &st);
  if (found == 0 && !S_ISREG(st.st_mode)) {
    out.status = open_status::refused;
    out.error = not_regular(path, st.st_mode);
    return;
  }
  out.status = open_status::cannot_open;
  out.error_number = error;
  out.error = "can't open " + named(path) + ": " + std::strerror(error);
}

}  // namespace

opened_file open_regular_file(std::string const& path, std::uint64_t max_size, links how) {
  opened_file out;
  int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (how == links::refuse) flags |= O_NOFOLLOW;
  unique_fd fd(::open(path.c_str(), flags));
  if (!fd.valid()) {
    explain_failed_open(path, how, errno, out);
    return out;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    out.error_number = errno;
    out.error = "can't query " + named(path) + ": " + std::strerror(errno);
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out.status = open_status::refused;
    out.error = not_regular(path, st.st_mode);
    return out;
  }
  // Example: with max_size 1048576, a file of 1048577 bytes is refused here, and one of exactly
  // 1048576 bytes passes.
  auto const size = static_cast<std::uint64_t>(st.st_size);
  if (size > max_size) {
    out.status = open_status::refused;
    out.error = too_large(path, size, max_size);
    return out;
  }
  // O_NONBLOCK is cleared only once every check has passed, so the caller gets ordinary blocking
  // reads. A failure of either fcntl leaves the default status cannot_open.
  int const status_flags = ::fcntl(fd.get(), F_GETFL);
  if (status_flags == -1 || ::fcntl(fd.get(), F_SETFL, status_flags & ~O_NONBLOCK) == -1) {
    out.error_number = errno;
    out.error = "can't set up " + named(path) + " for reading: " + std::strerror(errno);
    return out;
  }
  out.status = open_status::ok;
  out.fd = std::move(fd);
  out.size = size;
  return out;
}

file_content read_regular_file(std::string const& path, std::uint64_t max_size, links how) {
  file_content out;
  opened_file file = open_regular_file(path, max_size, how);
  if (!file.ok()) {
    out.status = file.status;
    out.error = std::move(file.error);
    out.error_number = file.error_number;
    return out;
  }
  std::string text;
  // The size from fstat only sizes the buffer; the loop reads until read() returns 0, whatever
  // that size said.
  text.reserve(static_cast<std::size_t>(file.size));
  char buffer[65536];
  for (;;) {
    // One byte past the cap is enough to know that the file grew over it.
    std::uint64_t const room = max_size - std::min<std::uint64_t>(max_size, text.size());
    // Example: with max_size 100000 and 70000 bytes already read, room is 30000, below the
    // 65536-byte buffer, so 30001 bytes are asked for. A full read brings text to 100001 and trips
    // the check below. Once room is 65536 or more, the whole buffer is asked for.
    std::size_t const want = room >= sizeof buffer ? sizeof buffer : static_cast<std::size_t>(room) + 1;
    ssize_t const n = ::read(file.fd.get(), buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.status = open_status::read_failed;
      out.error_number = errno;
      out.error = "can't read " + named(path) + ": " + std::strerror(errno);
      return out;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > max_size) {
      out.status = open_status::refused;
      out.error = named(path) + " grew over the cap of " + std::to_string(max_size) + " bytes while it was read";
      return out;
    }
  }
  out.status = open_status::ok;
  out.text = std::move(text);
  return out;
}

}  // namespace kestrova
