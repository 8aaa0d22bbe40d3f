// The members of a tarball as GNU tar lists them, read exactly, and the rule
// of which ones may be unpacked as root. The listing comes from
//   LC_ALL=C tar --list --verbose --numeric-owner --quoting-style=c ...
// one line per member: the type letter and the nine permission letters, the
// owner, the size, the time, then the name in C quotes (any byte, a line
// break or a quote included, written as an escape), for links followed by
// their target.
#pragma once

#include <string>

namespace kestrova::tar_listing {

struct Member {
  char type = '?';        // '-' regular file, 'd' directory, 'l' symbolic link, 'h' hard link, 'c', 'b', 'p', ...
  std::string mode;       // the ten letters, e.g. "-rwsr-xr-x"
  std::string name;       // unescaped
};

// Reads one listing line; false when it is not one (a message of tar, or a
// line tar never writes: no mode, no quoted name, an unknown escape).
bool parse_line(std::string const& line, Member& member);

// Why the member may not be unpacked, or empty when it may: only directories
// and regular files without set-user-id or set-group-id, whose name is
// relative and never leads out with "..".
std::string refusal(Member const& member);

}  // namespace kestrova::tar_listing
