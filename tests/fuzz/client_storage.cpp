// The storage records a client hands over: the input is the text of the
// storages file of a task once decrypted (one JSON record per line), also
// taken whole as the storage list of a deletion (-X) and as the signature
// description of a verification, and each line as a client-defined archive
// name.
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "rustack/ks_module_rustack.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  std::string const text = ks_fuzz::text_of(data, size);
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    KsModuleUniversal::ClientDefinedStorageInfo storage{};
    KsModuleUniversal::split_client_defined_storage_record(line, storage);
    KsModuleUniversal::ClientDefinedArchiveInfo archive{};
    KsModuleUniversal::split_client_defined_archive_name(line, archive);
  }

  KsModuleRuStack module{KsModuleOptions()};
  std::vector<std::pair<int, std::string>> storages;
  module.parse_json_of_client_defined_storage(text, storages);
  std::string archive_name, archive_sign, snapshot_sign;
  module.parse_esign_json(text, archive_name, archive_sign, snapshot_sign);
  return 0;
}
