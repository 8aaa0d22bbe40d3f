#include "rustack/records.h"

#include <cstdint>
#include <fstream>
#include <sstream>

#include <boost/archive/text_oarchive.hpp>
#include <boost/filesystem.hpp>

#include "rustack/bounded_archive.h"
#include "support/log/ks_log.h"
#include "support/utils/ks_utils_common.h"
#include "support/utils/quoting.h"
#include "support/utils/regular_file.h"

namespace {

// Far above any real description: a VM's holds its metadata, addresses and
// volume ids, a few KiB.
constexpr std::uint64_t kMaxDescriptionSize = 16u << 20;

template <class Record>
std::string archive_text(Record const& record) {
  // serialize() records the class version in the object it is given, so save
  // a copy rather than casting away the caller's const.
  Record copy(record);
  std::ostringstream out;
  {
    boost::archive::text_oarchive archive(out);
    archive << copy;
  }
  return out.str();
}

template <class Record>
void load_text(std::string const& text, Record& record, rustack_archive::description_budget& budget) {
  // Load into a fresh record so that a truncated or foreign file leaves the
  // caller's record as it was; no length in the file allocates more than
  // the file holds or the budget has left. The text is parsed where it is,
  // not copied.
  Record loaded;
  rustack_archive::text_view_stream in(text.data(), text.size());
  {
    rustack_archive::bounded_text_iarchive archive(in, budget);
    archive.admit_record(sizeof(Record));
    archive >> loaded;
  }
  record = std::move(loaded);
}

template <class Record>
void load_text(std::string const& text, Record& record) {
  rustack_archive::description_budget own;
  load_text(text, record, own);
}

template <class Record>
bool save_file(std::string const& path, Record const& record) {
  std::string const text = archive_text(record);
  std::ofstream out(path, std::ios::out | std::ios::trunc | std::ios::binary);
  if (!out)
    return false;
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  return !out.fail();
}

// Shared steps of the two readers; `missing_sep` is what stands between the
// signature and the path in the "doesn't exist" line.
template <class Record>
int read_file(std::string const& signature, std::string const& missing_sep, std::string const& path,
              Record& record, rustack_archive::description_budget& budget) {
  try {
    // A description is always a file of the restore folder itself: a link
    // may lead anywhere, and a FIFO or a huge file would hold the restore.
    kestrova::file_content const file =
        kestrova::read_regular_file(path, kMaxDescriptionSize, kestrova::links::refuse);
    if (file.status == kestrova::open_status::missing) {
      KsLogStream(KsLogLvl::Error) << signature << missing_sep << path << " doesn't exist" << std::endl;
      return 7;
    }
    if (!file.ok()) {
      KsLogStream(KsLogLvl::Error) << signature << ": " << file.error << std::endl;
      return 7;
    }
    load_text(file.text, record, budget);
    return 0;
  } catch (boost::filesystem::filesystem_error const& e) {
    KsLogStream(KsLogLvl::Error) << signature << ": boost::filesystem: " << kestrova::as_one_line(e.what())
                                 << std::endl;
  } catch (std::exception const& e) {
    KsLogStream(KsLogLvl::Error) << signature << ": exception:" << kestrova::as_one_line(e.what()) << std::endl;
  }
  return 7;
}

}  // namespace

std::string to_archive_text(server_conf const& record) { return archive_text(record); }
std::string to_archive_text(volume const& record) { return archive_text(record); }

void from_archive_text(std::string const& text, server_conf& record) { load_text(text, record); }
void from_archive_text(std::string const& text, volume& record) { load_text(text, record); }

bool save_server_config(std::string const& path, server_conf const& record) { return save_file(path, record); }
bool save_volume_config(std::string const& path, volume const& record) { return save_file(path, record); }

int fill_server_config(std::string const& directory, server_conf& record) {
  rustack_archive::description_budget own;
  return fill_server_config(directory, record, own);
}

int fill_server_config(std::string const& directory, server_conf& record, rustack_archive::description_budget& budget) {
  return read_file("int fill_server_config(const string&, server_conf&)", ": ", directory + "/vm.config",
                   record, budget);
}

int fill_volume_config(std::string const& directory, std::string const& volume_id, volume& record) {
  rustack_archive::description_budget own;
  return fill_volume_config(directory, volume_id, record, own);
}

int fill_volume_config(std::string const& directory, std::string const& volume_id, volume& record,
                       rustack_archive::description_budget& budget) {
  char const signature[] = "int fill_volume_config(const string&, const string&, volume&)";
  // The id comes from a saved description: it must name a file inside the
  // directory, not one elsewhere.
  if (!ks_utils_common::is_plain_name(volume_id)) {
    KsLogStream(KsLogLvl::Error) << signature << ": the volume id " << kestrova::as_one_line_quoted(volume_id)
                                 << " is not a plain file name" << std::endl;
    return 7;
  }
  return read_file(signature, ": : ", directory + "/" + volume_id + ".conf", record, budget);
}
