// The command line and the module parameters (-b): the input is the
// arguments after the program's name, each ended by a NUL byte or by the end
// of the input, parsed as the program's init() parses them; an accepted
// line's module parameters are then read as the backup and the restore read
// them.
#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "rustack/ks_module_rustack.h"

namespace {

class Module : public KsModuleRuStack {
 public:
  using KsModuleRuStack::KsModuleRuStack;
  using KsModuleUniversal::options_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  std::vector<std::string> arguments{"/opt/kestrova/bin/ks_module_rustack"};
  std::string const text = ks_fuzz::text_of(data, size);
  for (std::size_t start = 0; start < text.size();) {
    std::size_t const end = std::min(text.find('\0', start), text.size());
    arguments.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(&argument[0]);
  argv.push_back(nullptr);

  Module module(rustack_module_options());
  if (!module.parse_module_options(static_cast<int>(arguments.size()), argv.data(), module.options_)) return 0;
  // The numbers of the module parameters are read with std::stoi: a value
  // that holds none ends the run with its Error (exit 13).
  try {
    module.read_backup_parameters();
    module.read_server_parameters();
    module.read_dd_block_size();
  } catch (std::invalid_argument const&) {
  } catch (std::out_of_range const&) {
  }
  return 0;
}
