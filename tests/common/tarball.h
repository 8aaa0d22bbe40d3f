// Snapshot tarballs for tests, written by Python's tarfile rather than by the
// tar that unpacks them, so a test can hold members no packing of a folder
// makes (devices, links, set-id files, absolute and "../" names, any byte in
// a name).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/path.hpp>

namespace kstest {

struct TarMember {
  // Not explicit: {"./ref.meta"} stands for a regular file.
  TarMember(std::string name_, char type_ = '-', int mode_ = 0644, std::string link_ = "", int major_ = 0,
            int minor_ = 0, int uid_ = 0, int gid_ = 0)
      : name(std::move(name_)), type(type_), mode(mode_), link(std::move(link_)), major(major_), minor(minor_),
        uid(uid_), gid(gid_) {}

  std::string name;  // as stored: "./ref.meta", "/abs", "../up", any bytes
  // The type as GNU tar's listing shows it: '-' regular file, 'd' directory,
  // 'h' hard link, 'l' symbolic link, 'c' character device, 'b' block
  // device, 'p' FIFO.
  char type;
  int mode;
  std::string link;  // target of a link
  int major, minor;
  int uid, gid;
  std::string content = "content";  // of a regular file
};

// Writes a gzip-compressed tarball of these members, in this order; throws
// when Python fails. Every member's type is then checked against the
// listing of the real tar, so the file holds what the test says it holds.
void write_tarball(boost::filesystem::path const& path, std::vector<TarMember> const& members);

}  // namespace kstest
