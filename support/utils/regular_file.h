// The one way to open a file that the module reads from a path it was given
// or found (a command-line file, a task file, a configuration file, a saved
// description): never blocking, and only ever a regular file of a sane size.
//
// The path is opened with O_NONBLOCK (so a FIFO without a writer cannot hold
// the run), O_NOCTTY and O_CLOEXEC, and O_NOFOLLOW when links are refused;
// the opened descriptor is then checked with fstat (so nothing can be swapped
// in between a check and the open): anything but a regular file, or a file
// larger than the caller's cap, is closed again and refused. O_NONBLOCK is
// cleared before the descriptor is handed over.
//
// Nothing is logged here (ks_utils_base sits below the logger): each failure
// comes with an Error-ready text that names the path on one line and what it
// is, and the caller logs it with its own signature and exit code.
//
// Part of ks_utils_base, which depends on no other library of the project
// (support/config uses it).
#pragma once

#include <cstdint>
#include <string>

#include "support/utils/unique_fd.h"

namespace kestrova {

// Whether the last component of the path may be a symbolic link (links in
// the folders above it are always followed).
enum class links { follow, refuse };

enum class open_status {
  ok,
  missing,      // no such file (with links followed, a dangling link too)
  cannot_open,  // open() failed otherwise: permissions, a folder on the way missing, ...
  refused,      // a folder, FIFO, device, socket, a refused link, or over the cap
  read_failed,  // (reading only) a read failed
};

// An open regular file, or why there is none.
struct opened_file {
  open_status status = open_status::cannot_open;
  unique_fd fd;            // valid only with ok; reads block as usual
  std::uint64_t size = 0;  // with ok: the size fstat gave
  std::string error;       // empty with ok; else e.g. "\"/x/y\" is a FIFO, not a regular file"
  int error_number = 0;    // errno of a failed open() or fstat(); 0 for a refusal

  bool ok() const { return status == open_status::ok; }
};

// Opens `path` for reading as described above; a file of more than
// `max_size` bytes is refused ("... is too large: N bytes, over the cap of M
// bytes").
opened_file open_regular_file(std::string const& path, std::uint64_t max_size, links how = links::follow);

// The whole content of a regular file, read through open_regular_file.
struct file_content {
  open_status status = open_status::cannot_open;
  std::string text;   // with ok: every byte of the file
  std::string error;  // as for opened_file; a failed read names the path and the reason
  int error_number = 0;  // errno of a failed open(), fstat() or read(); 0 for a refusal

  bool ok() const { return status == open_status::ok; }
};

// Reads the file whole; never more than `max_size` bytes: a file that grows
// past the cap while it is read is refused as too large.
file_content read_regular_file(std::string const& path, std::uint64_t max_size, links how = links::follow);

}  // namespace kestrova
