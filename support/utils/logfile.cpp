/*
 * Finds the log file path in the main configuration file. Each line has its tabs turned into
 * blanks and is squeezed, and empty lines and '#' comments are skipped. The last line that starts
 * with "logfile " gives the path, and a fixed default is used when no line does. A config file
 * that cannot be read ends the process with exit code 1.
 */
#include "support/utils/ks_utils_common.h"

#include <cctype>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "support/config/ks_config.h"
#include "support/utils/regular_file.h"

namespace ks_utils_common {

namespace {

char const kMainConfig[] = "/opt/kestrova/etc/config.file";

// White space at the ends removed (a carriage return of a CRLF file, say),
// inner runs of blanks reduced to one.
std::string squeezed(std::string const& line) {
  auto const space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  std::size_t begin = 0, end = line.size();
  while (begin < end && space(line[begin])) ++begin;
  while (end > begin && space(line[end - 1])) --end;
  std::string out;
  bool blank = false;
  for (char c : line.substr(begin, end - begin)) {
    // Only ' ' counts as an inner blank here, because get_logfile turns tabs into blanks before
    // calling.
    if (c == ' ') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

}  // namespace

std::string get_logfile() {
  kestrova::file_content const file = kestrova::read_regular_file(kMainConfig, ks_config::kMaxFileSize);
  if (!file.ok()) {
    std::cerr << "Can't open config file: " << kMainConfig
              << (file.status == kestrova::open_status::missing ? "" : ": " + file.error) << std::endl;
    exit(1);
  }
  std::istringstream in(file.text);
  std::string path;
  std::string line;
  std::string const key = "logfile ";
  while (std::getline(in, line)) {
    for (char& c : line)
      if (c == '\t') c = ' ';
    // For example "\tlogfile\t /x/y.log\r" becomes "logfile /x/y.log", which the key then matches.
    line = squeezed(line);
    if (line.empty() || line[0] == '#') continue;
    if (line.compare(0, key.size(), key) == 0) path = line.substr(key.size());
  }
  if (path.empty()) path = "/opt/kestrova/log/Kestrova.log";
  return path;
}

}  // namespace ks_utils_common
