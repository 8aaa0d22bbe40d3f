// Files the module reads that are not what they should be: a FIFO that no
// one writes, a folder, a device, a file far over any real size, a link out
// of the restore folder, a list nested 100,000 deep, a description whose
// count would take a GiB, many descriptions that would take GiBs together.
// The real program refuses each at once with the exit code of an unreadable
// file of its kind and an Error naming what it found, and leaves nothing
// behind.
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "e2e/backup_client.h"
#include "e2e/cloud_objects.h"
#include "rustack/count_shapes.h"
#include "rustack/description_budget.h"
#include "rustack/records.h"

namespace fs = boost::filesystem;
using namespace kstest::e2e;

namespace {

// Far longer than any of these runs takes, far shorter than a hang.
constexpr auto kBound = std::chrono::seconds(60);

void sh(std::string const& command) {
  kstest::RunResult const r = kstest::run(command);
  ASSERT_EQ(r.status, 0) << command << "\n" << r.output;
}

std::string q(std::string const& path) { return kstest::sh_quote(path); }

// The opener's words for a path ("\"<path>\" is a FIFO, ...").
std::string named(std::string const& path) { return "\"" + path + "\""; }

// How a row spoils a file: a shell command over $F, the file's path, and the
// opener's words for what it then is.
struct Spoiler {
  char const* name;
  std::string command;
  std::function<std::string(std::string const&)> what;
};

Spoiler fifo() {
  return {"fifo", "rm -f \"$F\" && mkfifo \"$F\"",
          [](std::string const& p) { return named(p) + " is a FIFO, not a regular file"; }};
}
Spoiler folder() {
  return {"folder", "rm -f \"$F\" && mkdir \"$F\"",
          [](std::string const& p) { return named(p) + " is a folder, not a regular file"; }};
}
Spoiler device() {
  return {"device", "rm -f \"$F\" && ln -s /dev/null \"$F\"",
          [](std::string const& p) { return named(p) + " is a character device, not a regular file"; }};
}
// Sparse: no disk space, just the size.
Spoiler over_cap(std::uint64_t cap) {
  return {"over_cap", "truncate -s " + std::to_string(cap + 1) + " \"$F\"", [cap](std::string const& p) {
            return named(p) + " is too large: " + std::to_string(cap + 1) + " bytes, over the cap of " +
                   std::to_string(cap) + " bytes";
          }};
}

void spoil(Spoiler const& s, std::string const& path) { sh("F=" + q(path) + "; " + s.command); }

// What one refused run must show.
void expect_refused_at_once(ProcessResult const& r, std::chrono::steady_clock::duration took, int code,
                            std::string const& log, std::string const& line) {
  EXPECT_FALSE(r.timed_out);
  EXPECT_LT(took, kBound);
  EXPECT_EQ(r.status, code) << r.out << log;
  EXPECT_TRUE(log_has(log, line)) << "no log line matches: " << line << "\n" << log;
}

template <class Run>
ProcessResult timed(Run const& run, std::chrono::steady_clock::duration& took) {
  auto const start = std::chrono::steady_clock::now();
  ProcessResult r = run();
  took = std::chrono::steady_clock::now() - start;
  return r;
}

// ---- -B ---------------------------------------------------------------------------

std::string nested(std::size_t depth, std::string const& open, std::string const& inner, std::string const& close) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += inner;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(HostileFiles, ResourceListIsRefusedAtOnce) {
  fs::remove("/opt/kestrova/log/ks_module_rustack.log");
  Harness h;
  kstest::TempDir dir;
  std::string const list = (dir / "list.json").string();
  struct Row {
    char const* name;
    std::function<void()> make;
    std::string what;  // regex after the signature
  } const rows[] = {
      {"fifo", [&] { spoil(fifo(), list); }, literal(fifo().what(list))},
      {"folder", [&] { spoil(folder(), list); }, literal(folder().what(list))},
      {"device", [&] { spoil(device(), list); }, literal(device().what(list))},
      {"over_cap", [&] { spoil(over_cap(16u << 20), list); }, literal(over_cap(16u << 20).what(list))},
      {"nested_arrays", [&] { kstest::write_file(list, nested(100000, "[", "", "]")); },
       "json parser error: " + literal(list) + ": nested deeper than 32 levels at byte [0-9]+$"},
      {"nested_objects", [&] { kstest::write_file(list, nested(100000, "{\"a\":", "1", "}")); },
       "json parser error: " + literal(list) + ": nested deeper than 32 levels at byte [0-9]+$"},
      {"one_level_too_deep", [&] { kstest::write_file(list, "[{\"path\": " + nested(31, "[", "1", "]") + "}]"); },
       "json parser error: " + literal(list) + ": nested deeper than 32 levels at byte [0-9]+$"},
      {"not_json", [&] { kstest::write_file(list, "[{\"path\": \"/a\"},"); },
       "json parser error: " + literal(list) + ": "},
  };
  CloudObjects const before = cloud_objects(h.inventory());
  for (Row const& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(list);
    row.make();
    fs::remove_all(h.task_dir());
    fs::create_directories(h.task_dir());
    std::chrono::steady_clock::duration took{};
    ProcessResult const r =
        timed([&] { return h.run({"-B", list, "-d", h.task_dir(), "-n", "list"}, kBound); }, took);
    std::string const log = h.log_text();
    expect_refused_at_once(r, took, 14, log,
                           "Error: bool ResourceList::parse_json_file\\(const std::string&\\): " + row.what);
    EXPECT_TRUE(log_has(log, "can't parse json file: " + literal(list) + "$")) << log;
    EXPECT_TRUE(directory_entries(h.task_dir()).empty());
    fs::remove("/opt/kestrova/log/ks_module_rustack.log");
  }
  // The bound is no bound on a list: 32 levels still pass.
  kstest::write_file(list, "[{\"path\": \"/deep\", \"x\": " + nested(30, "[", "1", "]") + "}]");
  ProcessResult const r = h.run({"-B", list, "-d", h.task_dir(), "-n", "list"}, kBound);
  EXPECT_FALSE(r.timed_out);
  EXPECT_FALSE(log_has(h.log_text(), "json parser error|can't parse json file")) << h.log_text();
  EXPECT_EQ(cloud_objects(h.inventory()), before);
}

// ---- the task secret -------------------------------------------------------------

TEST(HostileFiles, TaskSecretIsRefusedAtOnce) {
  fs::remove("/opt/kestrova/log/ks_module_rustack.log");
  Harness h;
  kstest::TempDir store;
  Vm const vm = h.standard_vm();
  std::string const secret = "/opt/kestrova/var/tasks/task_secret_7001";
  std::string const named_secret = "/opt/kestrova/var/tasks//task_secret_7001";  // as the module names it
  CloudObjects const before = cloud_objects(h.inventory());
  for (Spoiler const& s : {fifo(), folder(), device(), over_cap(64u << 10)}) {
    SCOPED_TRACE(s.name);
    BackupClient client(h, store.str());  // writes the secret
    spoil(s, secret);
    std::chrono::steady_clock::duration took{};
    ProcessResult const r = timed([&] { return client.start_backup(vm.id, "web-full")->wait(kBound); }, took);
    std::string const log = h.log_text();
    expect_refused_at_once(r, took, 14, log,
                           "Error: bool KsModuleUniversal::load_client_defined_storages\\(\\): task secret file: " +
                               literal(s.what(named_secret)) + "$");
    EXPECT_TRUE(h.ksfd_calls().empty());
    EXPECT_TRUE(directory_entries(h.task_dir()).empty());
    EXPECT_EQ(cloud_objects(h.inventory()), before);
    fs::remove_all(secret);
    fs::remove("/opt/kestrova/log/ks_module_rustack.log");
  }
}

// ---- -u ---------------------------------------------------------------------------

// The old and the update file are optional: one that is no configuration
// file is warned about and left out. The new one is needed: exit 1, and
// nothing is written.
TEST(HostileFiles, ConfigurationUpgradeSkipsOrRefusesOddFiles) {
  Harness h;
  kstest::TempDir dir;
  std::string const old_file = (dir / "old.conf").string();
  std::string const new_file = (dir / "new.conf").string();
  std::string const update_file = (dir / "update.conf").string();
  struct Row {
    char const* which;  // as the messages name it
    std::string path;
    int code;
    char const* level;
  } const rows[] = {
      {"Old", old_file, 0, "Warning"},
      {"New", new_file, 1, "Error"},
      {"Update", update_file, 0, "Warning"},
  };
  for (Row const& row : rows) {
    for (Spoiler const& s : {fifo(), folder(), device(), over_cap(1u << 20)}) {
      SCOPED_TRACE(std::string(row.which) + " " + s.name);
      fs::remove_all(dir.path());
      fs::create_directories(dir.path());
      kstest::write_file(old_file, "url http://old\n");
      kstest::write_file(new_file, "url http://new\n");
      kstest::write_file(update_file, "timeout 30\n");
      spoil(s, row.path);
      fs::remove("/opt/kestrova/log/ks_module_rustack.log");
      std::chrono::steady_clock::duration took{};
      ProcessResult const r =
          timed([&] { return h.run({"-u", old_file + ":" + new_file + ":" + update_file}, kBound); }, took);
      std::string const log = h.log_text();
      expect_refused_at_once(r, took, row.code, log,
                             std::string("] ") + row.level + ": " + literal(s.what(row.path)) + "$");
      if (row.code == 0) {
        EXPECT_NE(kstest::read_file(new_file).find("# Variables value"), std::string::npos);
      }
      // The file is there: it is named as unusable, not as missing.
      EXPECT_TRUE(log_has(log, std::string(row.which) + " configuration file " + literal(row.path) + " can't be used"))
          << log;
      EXPECT_EQ(log.find("doesn't exists"), std::string::npos) << log;
      // Nothing was written into or over the odd file.
      if (std::string(s.name) == "fifo") {
        EXPECT_EQ(kstest::run("test -p " + q(row.path)).status, 0);
      }
      if (std::string(s.name) == "device") {
        EXPECT_EQ(kstest::run("test -L " + q(row.path)).status, 0);
      }
    }
  }
}

// ---- the restored descriptions ------------------------------------------------------

char const* const kKsfd = "/opt/kestrova/bin/ksfd";

// The stand-in ksfd as before, then `command`: what a damaged or hostile
// store would have put in the restore folder, there before the module reads
// it.
class KsfdThen {
 public:
  explicit KsfdThen(std::string const& command) {
    fs::rename(kKsfd, real_);
    kstest::write_file(kKsfd, "#!/bin/sh\n" + q(real_) + " \"$@\"\nstatus=$?\n(" + command +
                                  ") >/dev/null 2>&1\nexit $status\n");
    ::chmod(kKsfd, 0755);
  }
  ~KsfdThen() {
    fs::remove(kKsfd);
    fs::rename(real_, kKsfd);
  }
  KsfdThen(KsfdThen const&) = delete;
  KsfdThen& operator=(KsfdThen const&) = delete;

 private:
  std::string const real_ = std::string(kKsfd) + ".real";
};

char const* const kServerReader = "int fill_server_config(const string&, server_conf&)";
char const* const kVolumeReader = "int fill_volume_config(const string&, const string&, volume&)";
char const* const kDeployment = "virtual bool KsModuleRuStack::deployment(const bool&)";
char const* const kRestoreVolumes =
    "int KsModuleRuStack::restore_volumes(const server_conf&, const string&, "
    "std::set<std::__cxx11::basic_string<char> >&, std::__cxx11::string&)";

constexpr std::uint64_t kDescriptionCap = 16u << 20;

// The module's own peak for a restore that refuses its descriptions: about
// twice what it needs (15 to 33 MiB), far below the GiBs that a count read
// from a description, or many descriptions each within its bounds, once cost.
constexpr long kPeakMemoryKiB = 64 << 10;

std::string const kMemoryLeft = " bytes of memory are left for the descriptions";

// No volume was asked for, nothing was attached, and the cloud is as it was.
void expect_nothing_made(Harness const& h, CloudObjects const& before) {
  std::regex const volumes(".*/volumes$");
  for (auto const& e : h.request_log()) {
    auto const& o = e.as_object();
    EXPECT_FALSE(o.at("method").as_string() == "POST" && std::regex_match(std::string(o.at("path").as_string()), volumes))
        << e;
  }
  CloudObjects const after = cloud_objects(h.inventory());
  EXPECT_EQ(after, before) << difference(before, after);
  EXPECT_TRUE(h.block_devices().empty());
}

struct RestoreRow {
  char const* name;
  bool volume;  // the second volume's description, else vm.config
  Spoiler spoiler;
  std::optional<kstest::CountShape> shape = std::nullopt;  // written over the description
};

void PrintTo(RestoreRow const& row, std::ostream* out) { *out << row.name; }

// A valid copy of the description outside the restore folder, and a link to
// it in its place: followed, it would restore.
Spoiler link_outside(std::string const& outside) {
  return {"link_outside", "cp \"$F\" " + q(outside) + " && rm \"$F\" && ln -s " + q(outside) + " \"$F\"",
          [](std::string const& p) { return named(p) + " is a symbolic link, which is not followed here"; }};
}

// `shape` written at `copy`, then copied over the description. Its `what`
// is a pattern: vm.config, read first, finds all the memory of the
// descriptions left but its record's size; a volume's description, read
// after others, finds less.
Spoiler counted(kstest::CountShape shape, std::string const& copy) {
  kstest::CountedText const t = kstest::counted_text(shape);
  kstest::write_file(copy, t.text);
  std::string const left =
      t.volume ? "[0-9]+" : std::to_string(rustack_archive::kDescriptionMemory - sizeof(server_conf));
  std::string const refusal = "exception:the archive names a collection of " + std::to_string(t.count) +
                              " elements of " + std::to_string(t.element_size) + " bytes where " + left + kMemoryLeft;
  return {"counted", "cat " + q(copy) + " >\"$F\"", [refusal](std::string const&) { return refusal; }};
}

class RestoredDescription : public ::testing::TestWithParam<RestoreRow> {};

TEST_P(RestoredDescription, IsRefusedBeforeAnyVolumeIsMade) {
  RestoreRow const& row = GetParam();
  Vm const vm = shared_backup().vm;
  fs::remove("/opt/kestrova/log/ks_module_rustack.log");
  Harness h;
  kstest::TempDir store, outside;
  BackupClient client(h, store.str());
  client.adopt("db-full", shared_backup().snapshot, shared_backup().archive);
  h.cloud().set_polls(quick_polls());
  CloudObjects const before = cloud_objects(h.inventory());

  std::string const item = row.volume ? vm.volume_ids.at(1) + ".conf" : "vm.config";
  std::string const path = client.restore_dir("db-full") + "/" + item;
  std::string const copy = (outside / item).string();
  Spoiler const spoiler = row.shape ? counted(*row.shape, copy)
                          : std::string(row.spoiler.name) == "link_outside" ? link_outside(copy)
                                                                            : row.spoiler;
  ProcessResult result;
  std::chrono::steady_clock::duration took{};
  {
    KsfdThen spoil_it("F=" + q(path) + "; " + spoiler.command);
    result = timed([&] { return client.start_restore("db-full", RestoreRequest(true))->wait(kBound); }, took);
  }
  EXPECT_LT(result.peak_rss_kib, kPeakMemoryKiB) << "the module's peak resident memory, KiB";
  std::string const log = h.log_text();
  std::string const reader = row.volume ? kVolumeReader : kServerReader;
  std::string const what = row.shape ? spoiler.what(path) : literal(spoiler.what(path));
  expect_refused_at_once(result, took, 7, log, "Error: " + literal(reader) + ": " + what + "$");
  std::string const then = row.volume
                               ? "Error: " + literal(kRestoreVolumes) + ": unable to get volume info from" +
                                     literal(vm.volume_ids.at(1)) + "\\.conf file$"
                               : "Error: " + literal(kDeployment) + ": unable to get server info from 'vm\\.config' file$";
  EXPECT_TRUE(log_has(log, then)) << log;
  expect_nothing_made(h, before);
  if (fs::exists(copy)) {
    EXPECT_GT(fs::file_size(copy), 0u);  // the target of a link is never touched
  }
}

INSTANTIATE_TEST_SUITE_P(
    Spoiled, RestoredDescription,
    ::testing::Values(RestoreRow{"vm_config_fifo", false, fifo()}, RestoreRow{"vm_config_folder", false, folder()},
                      RestoreRow{"vm_config_over_cap", false, over_cap(kDescriptionCap)},
                      RestoreRow{"vm_config_link_outside", false, {"link_outside", "", nullptr}},
                      RestoreRow{"volume_conf_fifo", true, fifo()},
                      RestoreRow{"volume_conf_over_cap", true, over_cap(kDescriptionCap)},
                      RestoreRow{"volume_conf_link_outside", true, {"link_outside", "", nullptr}},
                      RestoreRow{"vm_config_metadata_count", false, {"counted", "", nullptr},
                                 kstest::CountShape::vm_metadata},
                      RestoreRow{"vm_config_addresses_count", false, {"counted", "", nullptr},
                                 kstest::CountShape::vm_addresses},
                      RestoreRow{"volume_conf_attachments_count", true, {"counted", "", nullptr},
                                 kstest::CountShape::volume_attachments}),
    [](::testing::TestParamInfo<RestoreRow> const& info) { return std::string(info.param.name); });

// ---- many restored descriptions, each within its bounds ---------------------------

// Empty metadata pairs of each volume description below: 1.5 MiB of text,
// and in memory just under what one description may take on its own.
constexpr std::size_t kEmptyPairs = 262080;

// Writes into `folder` a vm.config naming `count` volumes vol-000, vol-001,
// ..., and for each its description, kEmptyPairs empty metadata pairs and
// the image name img-NNN, and that image, one byte: every file is far within
// the bounds of one description, and each volume would pass the checks of
// its image.
void write_many_descriptions(std::string const& folder, std::size_t count) {
  ASSERT_LE(count, 1000u);
  auto numbered = [](char const* prefix, std::size_t k) {
    std::string const digits = std::to_string(k);
    return prefix + ("-" + std::string(3 - digits.size(), '0')) + digits;
  };
  server_conf server;
  server.name = "db";
  volume v;
  v.id = numbered("vol", 0);
  v.size = "1";
  v.metadata.resize(kEmptyPairs);
  v.attached_device_name = numbered("img", 0);
  // One text, the names written over in place: they all have one length.
  std::string const text = to_archive_text(v);
  std::size_t const id_at = text.find(v.id);
  std::size_t const image_at = text.rfind(v.attached_device_name);
  ASSERT_NE(id_at, std::string::npos);
  ASSERT_NE(image_at, std::string::npos);
  for (std::size_t k = 0; k < count; ++k) {
    std::string const id = numbered("vol", k), image = numbered("img", k);
    std::string file = text;
    file.replace(id_at, id.size(), id);
    file.replace(image_at, image.size(), image);
    kstest::write_file(folder + "/" + id + ".conf", file);
    kstest::write_file(folder + "/" + image, "x");
    server.attached_volumes.push_back(id);
  }
  kstest::write_file(folder + "/vm.config", to_archive_text(server));
}

struct ManyRow {
  char const* name;
  std::size_t volumes;
};

void PrintTo(ManyRow const& row, std::ostream* out) { *out << row.name; }

class ManyRestoredDescriptions : public ::testing::TestWithParam<ManyRow> {};

// The restore keeps every description it reads until the last is checked:
// the one that takes what is left of the memory all of them share is
// refused, before any volume is made, however many files there are.
TEST_P(ManyRestoredDescriptions, AreRefusedTogetherBeforeAnyVolumeIsMade) {
  ManyRow const& row = GetParam();
  fs::remove("/opt/kestrova/log/ks_module_rustack.log");
  Harness h;
  kstest::TempDir store, staged;
  BackupClient client(h, store.str());
  client.adopt("db-full", shared_backup().snapshot, shared_backup().archive);
  h.cloud().set_polls(quick_polls());
  CloudObjects const before = cloud_objects(h.inventory());
  write_many_descriptions(staged.str(), row.volumes);

  ProcessResult result;
  std::chrono::steady_clock::duration took{};
  {
    KsfdThen stage_them("cp -R " + q(staged.str() + "/.") + " " + q(client.restore_dir("db-full") + "/"));
    result = timed([&] { return client.start_restore("db-full", RestoreRequest(true))->wait(kBound); }, took);
  }
  EXPECT_LT(result.peak_rss_kib, kPeakMemoryKiB) << "the module's peak resident memory, KiB";
  std::string const log = h.log_text();
  // The volume that crosses the bound is refused at its record or at its
  // pairs, for what the others took: alone it would have fitted.
  std::size_t const pair_size = sizeof(std::pair<std::string, std::string>);
  std::string const refusal = "Error: " + literal(kVolumeReader) +
                              ": exception:the archive names (a record of ([0-9]+) bytes|a collection of " +
                              std::to_string(kEmptyPairs) + " elements of " + std::to_string(pair_size) +
                              " bytes) where ([0-9]+)" + kMemoryLeft;
  expect_refused_at_once(result, took, 7, log, refusal + "$");
  std::smatch found;
  if (std::regex_search(log, found, std::regex(refusal))) {
    std::size_t const asked = found[2].matched ? std::stoull(found[2].str()) : kEmptyPairs * pair_size;
    EXPECT_LT(std::stoull(found[3].str()), asked) << found[0];
  }
  EXPECT_TRUE(
      log_has(log, "Error: " + literal(kRestoreVolumes) + ": unable to get volume info fromvol-[0-9]{3}\\.conf file$"))
      << log;
  expect_nothing_made(h, before);
}

INSTANTIATE_TEST_SUITE_P(Spoiled, ManyRestoredDescriptions,
                         ::testing::Values(ManyRow{"volumes_48", 48}, ManyRow{"volumes_96", 96}),
                         [](::testing::TestParamInfo<ManyRow> const& info) { return std::string(info.param.name); });

}  // namespace
