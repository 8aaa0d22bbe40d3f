// The configuration files: the input is the module's configuration file,
// read by the module (rustack/module_config.cpp) and by the library of
// configuration files that the upgrade (-u) reads and writes with. A file
// the library read and saved reads back to the same lines.
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "rustack/ks_module_rustack.h"
#include "support/config/ks_config.h"

namespace {

std::vector<std::string> lines_of(ks_config::ConfigFile const& config) {
  std::vector<std::string> lines;
  for (auto const& line : config) lines.push_back(line->get());
  return lines;
}

void read_with_library(std::string const& path) {
  ks_config::ConfigFile config;
  try {
    config.load(path);
  } catch (ks_config::WrongConfigException const&) {
    return;
  }
  for (char const* key : {"url", "timeout", "curl_verbose", ""}) {
    try {
      config[key];
    } catch (ks_config::VariableAbsentException const&) {
    }
  }
  std::string const saved = ks_fuzz::scratch_directory() + "/saved.conf";
  if (!config.save(saved)) std::abort();
  ks_config::ConfigFile again(saved);
  if (lines_of(again) != lines_of(config)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  std::string const path = "/opt/kestrova/etc/ks_module_rustack.conf";
  ks_fuzz::write_file(path, ks_fuzz::text_of(data, size));

  KsModuleRuStack module{KsModuleOptions()};
  try {
    module.load_module_config();
  } catch (std::invalid_argument const&) {
    // A counted value that is no number, or beyond an int: the run ends
    // with its Error (exit 13).
  } catch (std::out_of_range const&) {
  }
  read_with_library(path);
  return 0;
}
