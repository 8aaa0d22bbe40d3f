/*
 * Builds a gzip tarball by generating a Python script that adds one tarfile.TarInfo per member,
 * running it with python3 from a file next to the target path, and deleting that script. The
 * result is then listed by GNU tar under the C locale. The first character of each listing line is
 * compared with the members' type letters, so a member that tar shows as another type fails the
 * call, with both strings in the message.
 */
#include "common/tarball.h"

#include <sstream>
#include <stdexcept>

#include "common/test_util.h"

namespace kstest {

namespace {

// Maps a listing-style type letter to tarfile's type byte. An unknown letter throws while the
// script is still being composed, before anything is written to disk.
char tarfile_type(char listed) {
  switch (listed) {
    case '-': return '0';
    case 'h': return '1';
    case 'l': return '2';
    case 'c': return '3';
    case 'b': return '4';
    case 'd': return '5';
    case 'p': return '6';
    default: throw std::invalid_argument(std::string("write_tarball: no member type ") + listed);
  }
}

}  // namespace

void write_tarball(boost::filesystem::path const& path, std::vector<TarMember> const& members) {
  // Names travel in hexadecimal: any byte, quotes and line breaks included.
  std::ostringstream script;
  script << "import io, sys, tarfile\n"
            "def text(h): return bytes.fromhex(h).decode('utf-8', 'surrogateescape')\n"
            "with tarfile.open(sys.argv[1], 'w:gz') as tf:\n";
  for (auto const& m : members) {
    // Only a regular file carries its content; any other type gets size 0, whatever content holds.
    std::string const data = m.type == '-' ? m.content : "";
    script << "  ti = tarfile.TarInfo(text('" << hex(m.name) << "'))\n"
           << "  ti.type = b'" << tarfile_type(m.type) << "'\n"
           << "  ti.mode = " << m.mode << "\n"
           << "  ti.linkname = text('" << hex(m.link) << "')\n"
           << "  ti.devmajor, ti.devminor, ti.uid, ti.gid = " << m.major << ", " << m.minor << ", " << m.uid << ", "
           << m.gid << "\n"
           << "  data = bytes.fromhex('" << hex(data) << "')\n"
           << "  ti.size = len(data)\n"
           << "  tf.addfile(ti, io.BytesIO(data))\n";
  }
  boost::filesystem::path const program = path.string() + ".py";
  write_file(program, script.str());
  RunResult const made = run("python3 " + sh_quote(program.string()) + " " + sh_quote(path.string()));
  boost::filesystem::remove(program);
  if (made.status != 0) throw std::runtime_error("write_tarball: " + made.output);

  RunResult const listed = run("LC_ALL=C tar --list --verbose -zf " + sh_quote(path.string()));
  if (listed.status != 0) throw std::runtime_error("write_tarball: tar cannot list it: " + listed.output);
  // Lines beginning with "tar: " are tar's own messages, not members, and are skipped so they
  // cannot shift the type string.
  std::string types;
  std::istringstream lines(listed.output);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("tar: ", 0) != 0) types += line.empty() ? '?' : line[0];  // line breaks are escaped
  std::string expected;
  for (auto const& m : members) expected += m.type;
  if (types != expected)
    throw std::runtime_error("write_tarball: tar lists " + types + ", not " + expected);
}

}  // namespace kstest
