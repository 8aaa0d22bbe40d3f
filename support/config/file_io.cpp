/*
 * Maps the regular-file opener's outcome onto ReadResult: on success the text is swapped into
 * content; each failure instead sets a message in error and leaves content untouched.
 */
#include "support/config/file_io.h"
#include "support/config/ks_config.h"

#include <cstring>

#include "support/utils/quoting.h"
#include "support/utils/regular_file.h"

namespace ks_config {
namespace detail {

ReadResult read_whole_file(std::string const& path, std::string& content, std::string& error) {
  kestrova::file_content file = kestrova::read_regular_file(path, kMaxFileSize);
  switch (file.status) {
    case kestrova::open_status::ok:
      content.swap(file.text);
      return ReadResult::ok;
    // A missing file and one that exists but won't open get the same message and result.
    case kestrova::open_status::missing:
    case kestrova::open_status::cannot_open:
      error = "Can't open file " + kestrova_common::single_quoted(path);
      return ReadResult::cannot_open;
    case kestrova::open_status::read_failed:
      error = "Can't read file " + kestrova_common::single_quoted(path) + ": " + std::strerror(file.error_number);
      return ReadResult::read_failed;
    case kestrova::open_status::refused:
      break;
  }
  // Only a refusal reaches here, and it keeps the opener's own message about the path.
  error = file.error;
  return ReadResult::refused;
}

}  // namespace detail
}  // namespace ks_config
