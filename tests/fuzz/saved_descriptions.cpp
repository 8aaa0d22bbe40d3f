// The saved descriptions of a backup, as a restore reads them from its
// directory: the input is both the VM's vm.config and a volume's <id>.conf,
// read with one memory budget as a restore reads its descriptions.
// A description that loads must also survive the way back: its archive text,
// loaded again, gives the same text.
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_support.h"
#include "rustack/description_budget.h"
#include "rustack/records.h"

namespace {

template <class Record>
void check_round_trip(Record const& record) {
  std::string const once = to_archive_text(record);
  Record again;
  from_archive_text(once, again);
  if (to_archive_text(again) != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  std::string const& directory = ks_fuzz::scratch_directory();
  std::string const text = ks_fuzz::text_of(data, size);
  ks_fuzz::write_file(directory + "/vm.config", text);
  ks_fuzz::write_file(directory + "/volume-1.conf", text);

  rustack_archive::description_budget budget;
  server_conf server;
  if (fill_server_config(directory, server, budget) == 0) check_round_trip(server);
  volume disk;
  if (fill_volume_config(directory, "volume-1", disk, budget) == 0) check_round_trip(disk);
  return 0;
}
