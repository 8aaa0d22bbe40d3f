// The resource list of a backup of several resources (-B): the input is the
// JSON file the option names.
#include <string>
#include <vector>

#include "framework/resource_list.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  std::string const path = ks_fuzz::scratch_directory() + "/resources.json";
  ks_fuzz::write_file(path, ks_fuzz::text_of(data, size));
  ResourceList list;
  if (list.parse_json_file(path)) list.check_local_restrictions({"/", "/srv/a"});
  return 0;
}
