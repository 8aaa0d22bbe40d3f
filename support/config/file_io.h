// Whole-file reading through the one opener of files the module reads
// (support/utils/regular_file.h), so that every read error is seen
// (iostreams hide some of them) and nothing but a regular file of a sane
// size is read. A save replaces the file with kestrova::replace_file
// (support/utils/file_replacement.h).
#pragma once

#include <string>

namespace ks_config {
namespace detail {

enum class ReadResult { ok, cannot_open, read_failed, refused };

// Reads the whole file into content. A message in error when it cannot be
// opened ("Can't open file '<path>'"), a read fails ("Can't read file
// '<path>': <reason>"), or it is refused: not a regular file, or larger than
// kMaxConfigFileSize (the opener's text, naming the path and what it is);
// content is then unchanged.
ReadResult read_whole_file(std::string const& path, std::string& content, std::string& error);

}  // namespace detail
}  // namespace ks_config
