#include "framework/tar_listing.h"

#include <cstring>
#include <utility>

namespace kestrova::tar_listing {

namespace {

// The C string that starts after the opening quote at `at`; `at` ends after
// the closing quote. False on an unknown escape or a missing end.
bool unquote(std::string const& line, std::size_t& at, std::string& text) {
  static char const kNamed[] = "a\ab\bf\fn\nr\rt\tv\v\\\\\"\"??";
  for (; at < line.size(); ++at) {
    char const c = line[at];
    if (c == '"') {
      ++at;
      return true;
    }
    if (c != '\\') {
      text += c;
      continue;
    }
    if (++at == line.size()) return false;
    char const e = line[at];
    if (e >= '0' && e <= '7') {
      // Octal: one to three digits.
      int value = 0;
      std::size_t const end = at + 3;
      for (; at < end && at < line.size() && line[at] >= '0' && line[at] <= '7'; ++at) value = value * 8 + (line[at] - '0');
      if (value > 0xff) return false;
      text += static_cast<char>(value);
      --at;
      continue;
    }
    char const* named = nullptr;
    for (char const* p = kNamed; *p; p += 2)
      if (*p == e) named = p;
    if (!named) return false;
    text += named[1];
  }
  return false;
}

bool is_permission_letter(char c) { return c != '\0' && std::strchr("rwxsStT-", c); }

}  // namespace

bool parse_line(std::string const& line, Member& member) {
  if (line.size() < 11 || line[10] != ' ') return false;
  for (std::size_t i = 1; i < 10; ++i)
    if (!is_permission_letter(line[i])) return false;
  // Owner, size and time hold no quote: the first one opens the name.
  std::size_t at = line.find('"', 11);
  if (at == std::string::npos || line[at - 1] != ' ') return false;
  ++at;
  Member parsed;
  parsed.type = line[0];
  parsed.mode = line.substr(0, 10);
  if (!unquote(line, at, parsed.name)) return false;
  // Only links name a target after their own name.
  if ((parsed.type == '-' || parsed.type == 'd') && at != line.size()) return false;
  member = std::move(parsed);
  return true;
}

std::string refusal(Member const& member) {
  switch (member.type) {
    case '-':
      if (member.mode[3] == 's' || member.mode[3] == 'S' || member.mode[6] == 's' || member.mode[6] == 'S')
        return "a set-user-id or set-group-id file";
      break;
    case 'd':
      break;  // set-id bits of a directory are dropped when it is made
    case 'l':
      return "a symbolic link";
    case 'h':
      return "a hard link";
    case 'c':
      return "a character device";
    case 'b':
      return "a block device";
    case 'p':
      return "a FIFO";
    case 's':
      return "a socket";
    default:
      return std::string("a member of type '") + member.type + "'";
  }
  if (member.name.empty()) return "a member without a name";
  if (member.name[0] == '/') return "an absolute path";
  std::size_t begin = 0;
  while (begin <= member.name.size()) {
    std::size_t end = member.name.find('/', begin);
    if (end == std::string::npos) end = member.name.size();
    if (member.name.compare(begin, end - begin, "..") == 0) return "a path that leads out with \"..\"";
    begin = end + 1;
  }
  return "";
}

}  // namespace kestrova::tar_listing
