// The VM and volume descriptions: exact archive bytes against the golden
// files, loading them back field by field, round trips of awkward texts, and
// the reader's failures, also on files that name more than they hold.
#include <algorithm>
#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "count_shapes.h"
#include "golden/golden_samples.h"
#include "largest_allocation.h"
#include "log_capture.h"
#include "rustack/bounded_archive.h"
#include "rustack/records.h"

namespace {

namespace fs = boost::filesystem;

std::string golden_text(std::string const& name) {
  return kstest::read_file(kstest::source_path("tests/rustack/golden/" + name));
}

// Every saved field, for comparisons that do not go through the archive.
auto fields(vm_address const& a) { return std::tie(a.version, a.addr, a.addr_type, a.mac_addr); }
auto fields(volume_attachment const& a) { return std::tie(a.attachment_id, a.host_name, a.device); }
template <class M>
auto image_fields(M& m) {
  return std::tie(m.image_type, m.distro, m.hw_vif_model, m.hw_qemu_guest_agent, m.hw_disk_bus, m.hw_scsi_model,
                  m.image_id, m.image_name, m.checksum, m.container_format, m.disk_format, m.min_disk, m.min_ram,
                  m.size);
}
auto fields(volume_image_metadata const& m) { return image_fields(m); }

}  // namespace

namespace kstest {
void PrintTo(CountShape shape, std::ostream* out) { *out << counted_text(shape, 1024).name; }
}  // namespace kstest

// Found by argument-dependent lookup from the comparisons of vectors and tuples.
static bool operator==(vm_address const& a, vm_address const& b) { return fields(a) == fields(b); }
static bool operator==(volume_attachment const& a, volume_attachment const& b) { return fields(a) == fields(b); }
static bool operator==(volume_image_metadata const& a, volume_image_metadata const& b) {
  return fields(a) == fields(b);
}

namespace {

auto fields(server_conf const& s) {
  return std::tie(s.id, s.name, s.status, s.tenant_id, s.user_id, s.metadata, s.hostId, s.image, s.flavor_id,
                  s.network_name, s.addresses, s.accessIPv4, s.accessIPv6, s.disk_config, s.availability_zone,
                  s.config_drive, s.key_name, s.security_groups, s.host, s.instance_name, s.hypervisor_hostname,
                  s.hypervisor_type, s.hypervisor_ip, s.attached_volumes);
}
auto fields(volume const& v) {
  return std::tie(v.id, v.status, v.size, v.availability_zone, v.name, v.description, v.volume_type,
                  v.snapshot_id, v.source_volid, v.metadata, v.user_id, v.bootable, v.encrypted,
                  v.replication_status, v.consistencygroup_id, v.multiattach, v.attachments, v.tenant_id,
                  v.volume_image_metadata, v.attached_device_name);
}

server_conf sample_server() {
  namespace g = golden::server;
  server_conf s;
  s.id = g::id; s.name = g::name; s.status = g::status; s.tenant_id = g::tenant_id; s.user_id = g::user_id;
  s.metadata = g::metadata(); s.hostId = g::hostId; s.image = g::image; s.flavor_id = g::flavor_id;
  s.network_name = g::network_name;
  for (auto const& a : g::addresses()) {
    vm_address address;
    address.version = a[0]; address.addr = a[1]; address.addr_type = a[2]; address.mac_addr = a[3];
    s.addresses.push_back(address);
  }
  s.accessIPv4 = g::accessIPv4; s.accessIPv6 = g::accessIPv6; s.disk_config = g::disk_config;
  s.availability_zone = g::availability_zone; s.config_drive = g::config_drive; s.key_name = g::key_name;
  s.security_groups = g::security_groups(); s.host = g::host; s.instance_name = g::instance_name;
  s.hypervisor_hostname = g::hypervisor_hostname; s.hypervisor_type = g::hypervisor_type;
  s.hypervisor_ip = g::hypervisor_ip; s.attached_volumes = g::attached_volumes();
  return s;
}

volume sample_volume() {
  namespace g = golden::volume;
  volume v;
  v.id = g::id; v.status = g::status; v.size = g::size; v.availability_zone = g::availability_zone;
  v.name = g::name; v.description = g::description; v.volume_type = g::volume_type;
  v.snapshot_id = g::snapshot_id; v.source_volid = g::source_volid; v.metadata = g::metadata();
  v.user_id = g::user_id; v.bootable = g::bootable; v.encrypted = g::encrypted;
  v.replication_status = g::replication_status; v.consistencygroup_id = g::consistencygroup_id;
  v.multiattach = g::multiattach;
  for (auto const& a : g::attachments()) {
    volume_attachment attachment;
    attachment.attachment_id = a[0]; attachment.host_name = a[1]; attachment.device = a[2];
    v.attachments.push_back(attachment);
  }
  v.tenant_id = g::tenant_id;
  auto const m = g::image_metadata();
  auto& im = v.volume_image_metadata;
  std::tie(im.image_type, im.distro, im.hw_vif_model, im.hw_qemu_guest_agent, im.hw_disk_bus, im.hw_scsi_model,
           im.image_id, im.image_name, im.checksum, im.container_format, im.disk_format, im.min_disk, im.min_ram,
           im.size) = std::tie(m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8], m[9], m[10], m[11], m[12],
                               m[13]);
  v.attached_device_name = g::attached_device_name;
  return v;
}

TEST(RecordDefaults, SettingsAndParametersStartAsDocumented) {
  conf c;
  EXPECT_EQ(c.protocol, "ssh");
  EXPECT_FALSE(c.enable_ssl);
  EXPECT_FALSE(c.curl_verbose);
  EXPECT_EQ(c.timeout, 1u);
  EXPECT_EQ(c.volume_creation_timeout, 300u);
  EXPECT_EQ(c.snapshot_creation_timeout, 300u);
  EXPECT_EQ(c.volume_attachment_timeout, 300u);
  EXPECT_TRUE(c.url.empty() && c.api_version.nova.empty() && c.api_version.cinder.empty() &&
              c.api_version.keystone.empty());
  EXPECT_EQ(rustack_module_conf().execution_script_timeout, 5u);
}

// The golden files were written by golden/make_golden.cpp with the library's
// own archive over the documented layout; ours must match them byte for byte.
TEST(ArchiveBytes, SavedRecordsMatchTheGoldenFiles) {
  EXPECT_EQ(to_archive_text(sample_server()), golden_text("server_full.vm.config"));
  EXPECT_EQ(to_archive_text(server_conf()), golden_text("server_empty.vm.config"));
  EXPECT_EQ(to_archive_text(sample_volume()), golden_text("volume_full.conf"));
  EXPECT_EQ(to_archive_text(volume()), golden_text("volume_empty.conf"));
}

TEST(ArchiveBytes, FilesBeginWithTheArchiveHeader) {
  for (auto const& text : {to_archive_text(server_conf()), to_archive_text(volume())})
    EXPECT_EQ(text.rfind("22 serialization::archive 19 ", 0), 0u) << text;
}

TEST(ArchiveBytes, SaveWritesTheArchiveAndTruncates) {
  kstest::TempDir dir;
  std::string const path = (dir / "c1.vm.config").string();
  kstest::write_file(path, std::string(100000, 'x'));
  ASSERT_TRUE(save_server_config(path, sample_server()));
  EXPECT_EQ(kstest::read_file(path), golden_text("server_full.vm.config"));
  std::string const vpath = (dir / "c1_vdb.config").string();
  ASSERT_TRUE(save_volume_config(vpath, sample_volume()));
  EXPECT_EQ(kstest::read_file(vpath), golden_text("volume_full.conf"));
  EXPECT_FALSE(save_server_config((dir / "no/such/dir/vm.config").string(), sample_server()));
  EXPECT_FALSE(save_volume_config((dir / "no/such/dir/v.conf").string(), sample_volume()));
}

TEST(ArchiveLoad, GoldenFilesLoadIntoEveryField) {
  kstest::LogCapture log;
  kstest::TempDir dir;
  fs::copy_file(kstest::source_path("tests/rustack/golden/server_full.vm.config"), dir / "vm.config");
  fs::copy_file(kstest::source_path("tests/rustack/golden/volume_full.conf"), dir / "vol-a.conf");

  server_conf s;
  s.archive_version = 7;
  ASSERT_EQ(fill_server_config(dir.str(), s), 0) << log.text();
  EXPECT_TRUE(fields(s) == fields(sample_server()));
  EXPECT_EQ(s.hypervisor_type, "QEMU");
  EXPECT_EQ(s.hypervisor_ip, "192.0.2.10");
  EXPECT_EQ(s.archive_version, 0u);

  volume v;
  ASSERT_EQ(fill_volume_config(dir.str(), "vol-a", v), 0) << log.text();
  EXPECT_TRUE(fields(v) == fields(sample_volume()));
  EXPECT_EQ(v.attached_device_name, "vdb");
}

TEST(ArchiveLoad, EmptyGoldenFilesGiveEmptyVectors) {
  kstest::TempDir dir;
  fs::copy_file(kstest::source_path("tests/rustack/golden/server_empty.vm.config"), dir / "vm.config");
  fs::copy_file(kstest::source_path("tests/rustack/golden/volume_empty.conf"), dir / "v.conf");
  server_conf s = sample_server();  // a load replaces what was there
  ASSERT_EQ(fill_server_config(dir.str(), s), 0);
  EXPECT_TRUE(fields(s) == fields(server_conf()));
  volume v = sample_volume();
  ASSERT_EQ(fill_volume_config(dir.str(), "v", v), 0);
  EXPECT_TRUE(fields(v) == fields(volume()));
}

// Texts that a line- or blank-oriented format would break.
std::vector<std::string> awkward_texts() {
  std::string binary("nul\0inside", 10);
  std::string long_text;
  for (int i = 0; i < 20000; ++i)
    long_text += "line " + std::to_string(i) + " \"q\" \\ \n";
  return {"",
          " ",
          "  blanks around  ",
          "line\nbreak",
          "\r\n",
          "\n\n",
          "ends with a line break\n",
          "\"double\" and 'single' quotes",
          "back\\slash\\",
          "tab\tinside",
          "\xd0\x92\xd0\x9c \xe2\x82\xac \xf0\x9f\x92\xbe",
          "22 serialization::archive 19",
          "0 0 0",
          "5 fake",
          binary,
          long_text};
}

TEST(ArchiveRoundTrip, AwkwardTextsInEveryFieldComeBackUnchanged) {
  kstest::LogCapture log;
  for (auto const& t : awkward_texts()) {
    SCOPED_TRACE(testing::Message() << "text of " << t.size() << " bytes: " << t.substr(0, 40));
    server_conf s;
    s.id = s.name = s.status = s.tenant_id = s.user_id = s.hostId = s.image = s.flavor_id = s.network_name =
        s.accessIPv4 = s.accessIPv6 = s.disk_config = s.availability_zone = s.config_drive = s.key_name =
            s.host = s.instance_name = s.hypervisor_hostname = s.hypervisor_type = s.hypervisor_ip = t;
    s.metadata = {{t, t}, {"k", t}};
    vm_address a;
    a.version = a.addr = a.addr_type = a.mac_addr = t;
    s.addresses = {a, a};
    s.security_groups = {t, "", t};
    s.attached_volumes = {t};

    volume v;
    v.id = v.status = v.size = v.availability_zone = v.name = v.description = v.volume_type = v.snapshot_id =
        v.source_volid = v.user_id = v.bootable = v.encrypted = v.replication_status = v.consistencygroup_id =
            v.multiattach = v.tenant_id = v.attached_device_name = t;
    v.metadata = {{t, ""}};
    volume_attachment att;
    att.attachment_id = att.host_name = att.device = t;
    v.attachments = {att};
    std::apply([&](auto&... f) { ((f = t), ...); }, image_fields(v.volume_image_metadata));

    kstest::TempDir dir;
    ASSERT_TRUE(save_server_config((dir / "vm.config").string(), s));
    ASSERT_TRUE(save_volume_config((dir / "x.conf").string(), v));
    server_conf s2;
    volume v2;
    ASSERT_EQ(fill_server_config(dir.str(), s2), 0) << log.text();
    ASSERT_EQ(fill_volume_config(dir.str(), "x", v2), 0) << log.text();
    EXPECT_TRUE(fields(s2) == fields(s));
    EXPECT_TRUE(fields(v2) == fields(v));
  }
}

TEST(ArchiveRoundTrip, VolumeWithoutMetadataOrAttachmentsKeepsTheDeviceName) {
  volume v;
  v.id = "vol";
  v.attached_device_name = "vdc";
  volume back;
  back.metadata = {{"stale", "pair"}};
  back.attachments.resize(2);
  from_archive_text(to_archive_text(v), back);
  EXPECT_TRUE(back.metadata.empty());
  EXPECT_TRUE(back.attachments.empty());
  EXPECT_EQ(back.attached_device_name, "vdc");
}

struct BadFile {
  char const* what;
  std::string content;
};

TEST(ArchiveLoad, DamagedOrForeignFilesFailWithSevenAndLeaveTheRecord) {
  std::string const good = golden_text("server_full.vm.config");
  std::string const newer = "22 serialization::archive 99" + good.substr(std::string("22 serialization::archive 19").size());
  BadFile const cases[] = {
      {"empty file", ""},
      {"not an archive", "hello world\n"},
      {"truncated in the middle", good.substr(0, good.size() / 2)},
      {"truncated inside a string", good.substr(0, good.find("web server") + 4)},
      {"newer archive format", newer},
      {"string length past the end", "22 serialization::archive 19 0 0 999999 short\n"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    kstest::LogCapture log;
    kstest::TempDir dir;
    kstest::write_file(dir / "vm.config", c.content);
    kstest::write_file(dir / "v1.conf", c.content);
    server_conf s;
    s.name = "kept";
    EXPECT_EQ(fill_server_config(dir.str(), s), 7);
    EXPECT_EQ(s.name, "kept");
    volume v;
    v.id = "kept";
    EXPECT_EQ(fill_volume_config(dir.str(), "v1", v), 7);
    EXPECT_EQ(v.id, "kept");
    EXPECT_TRUE(log.contains("int fill_server_config(const string&, server_conf&): exception:")) << log.text();
    EXPECT_TRUE(log.contains("int fill_volume_config(const string&, const string&, volume&): exception:"))
        << log.text();
  }
}

TEST(ArchiveLoad, MissingFilesNameThePath) {
  kstest::LogCapture log;
  kstest::TempDir dir;
  server_conf s;
  volume v;
  EXPECT_EQ(fill_server_config(dir.str(), s), 7);
  EXPECT_EQ(fill_volume_config(dir.str(), "vol-9", v), 7);
  std::string const text = log.text();
  EXPECT_NE(text.find("Error: int fill_server_config(const string&, server_conf&): " + dir.str() +
                      "/vm.config doesn't exist"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Error: int fill_volume_config(const string&, const string&, volume&): : " + dir.str() +
                      "/vol-9.conf doesn't exist"),
            std::string::npos)
      << text;
}

// A volume id of a saved description names a file inside the directory,
// never one beside or above it.
TEST(ArchiveLoad, VolumeIdsThatLeaveTheDirectoryAreRefused) {
  kstest::TempDir dir;
  fs::create_directories(dir / "d");
  volume saved;
  saved.id = "outside";
  ASSERT_TRUE(save_volume_config((dir / "outside.conf").string(), saved));
  ASSERT_TRUE(save_volume_config((dir / "d" / "x.conf").string(), saved));
  for (std::string const& id : {std::string("../outside"), std::string("x/../../outside"), std::string(".."),
                                std::string(""), std::string("x\n")}) {
    kstest::LogCapture log;
    volume v;
    v.id = "kept";
    EXPECT_EQ(fill_volume_config((dir / "d").string(), id, v), 7) << id;
    EXPECT_EQ(v.id, "kept") << id;
    EXPECT_TRUE(log.contains("Error: int fill_volume_config(const string&, const string&, volume&): the volume id \"" +
                             id.substr(0, id.find('\n'))))
        << log.text();
  }
}

TEST(ArchiveLoad, ADirectoryInPlaceOfTheFileIsRefused) {
  kstest::LogCapture log;
  kstest::TempDir dir;
  fs::create_directory(dir / "vm.config");
  server_conf s;
  EXPECT_EQ(fill_server_config(dir.str(), s), 7);
  EXPECT_TRUE(log.contains("int fill_server_config(const string&, server_conf&): \"" + dir.str() +
                           "/vm.config\" is a folder, not a regular file"))
      << log.text();
  EXPECT_FALSE(log.contains("doesn't exist")) << log.text();
}

// ---- lengths and counts that the file does not hold ------------------------------

// Far below what any length named by the files below would take.
std::size_t const kSmallAllocation = 64 * 1024;

std::string hostile_text(std::string const& name) {
  return kstest::read_file(kstest::source_path("tests/rustack/fixtures/hostile_descriptions/" + name));
}

struct HostileFile {
  char const* name;     // in tests/rustack/fixtures/hostile_descriptions; *.vm.config or *.conf
  std::string refusal;  // the reason in the Error line
};

void PrintTo(HostileFile const& f, std::ostream* out) { *out << f.name; }

std::string const kServerReader = "int fill_server_config(const string&, server_conf&)";
std::string const kVolumeReader = "int fill_volume_config(const string&, const string&, volume&)";

// What reading a refused description allocated.
struct Allocations {
  std::size_t largest = 0;  // the largest single allocation
  std::size_t peak = 0;     // the most held at once
};

// Reads `text` as the restore reads a description; 7 and the record left as
// it was are asserted.
Allocations refused_allocations(bool volume_file, std::string const& text) {
  kstest::TempDir dir;
  kstest::write_file(dir / (volume_file ? "v1.conf" : "vm.config"), text);
  server_conf s;
  s.name = "kept";
  volume v;
  v.id = "kept";
  int rc = 0;
  Allocations seen;
  {
    kstest::LargestAllocation watch;
    rc = volume_file ? fill_volume_config(dir.str(), "v1", v) : fill_server_config(dir.str(), s);
    seen = {watch.bytes(), watch.peak_growth()};
  }
  EXPECT_EQ(rc, 7);
  EXPECT_EQ(s.name, "kept");
  EXPECT_EQ(v.id, "kept");
  return seen;
}

std::size_t refused_allocation(bool volume_file, std::string const& text) {
  return refused_allocations(volume_file, text).largest;
}

class HostileDescription : public ::testing::TestWithParam<HostileFile> {};

// Each file is read as the restore reads it: 7, the record untouched, an
// Error with the reason, and never an allocation of the size it names.
TEST_P(HostileDescription, IsRefusedBeforeAllocatingWhatItNames) {
  HostileFile const& f = GetParam();
  std::string const name = f.name;
  bool const server = name.size() > 10 && name.compare(name.size() - 10, 10, ".vm.config") == 0;
  kstest::LogCapture log;
  EXPECT_LT(refused_allocation(!server, hostile_text(name)), kSmallAllocation);
  std::string const reader = server ? kServerReader : kVolumeReader;
  EXPECT_TRUE(log.contains("Error: " + reader + ": exception:" + f.refusal)) << log.text();
}

INSTANTIATE_TEST_SUITE_P(
    ArchiveBounds, HostileDescription,
    ::testing::Values(
        // The first field of a 46-byte vm.config (found by fuzzing the reader).
        HostileFile{"vm_config_string_2e9.vm.config",
                    "the archive names a string of 2000000000 bytes where 2 bytes are left"},
        HostileFile{"vm_config_string_3e9.vm.config",
                    "the archive names a string of 3000000000 bytes where 2 bytes are left"},
        // The signature of the header is a string too.
        HostileFile{"signature_length_2e9.vm.config",
                    "the archive names a string of 2000000000 bytes where 33 bytes are left"},
        HostileFile{"string_length_max.conf",
                    "the archive names a string of 18446744073709551615 bytes where 2 bytes are left"},
        HostileFile{"metadata_count_3e7.vm.config",
                    "the archive names a collection of 30000000 elements where 15 bytes are left"},
        HostileFile{"addresses_count_1e7.vm.config",
                    "the archive names a collection of 10000000 elements where 23 bytes are left"},
        HostileFile{"attachments_count_1e7.conf",
                    "the archive names a collection of 10000000 elements where 19 bytes are left"},
        HostileFile{"security_groups_count_max.vm.config",
                    "the archive names a collection of 18446744073709551615 elements where 7 bytes are left"}),
    [](::testing::TestParamInfo<HostileFile> const& info) {
      std::string n = info.param.name;
      return n.substr(0, n.find('.'));
    });

// ---- collections: grown as read, bounded in memory --------------------------------

std::string const kMemoryLeft = " bytes of memory are left for the descriptions";

std::string memory_refusal(std::size_t count, std::size_t element_size, std::size_t left) {
  return "the archive names a collection of " + std::to_string(count) + " elements of " +
         std::to_string(element_size) + " bytes where " + std::to_string(left) + kMemoryLeft;
}

std::string string_refusal(std::size_t size, std::size_t left) {
  return "the archive names a string of " + std::to_string(size) + " bytes where " + std::to_string(left) +
         kMemoryLeft;
}

class CountedDescription : public ::testing::TestWithParam<kstest::CountShape> {};

// A count just under half of what is left of a file at the size cap, over
// as many real elements as fit: refused at its count, with no allocation
// beyond the file's text (the library's loader asked for 500 MiB to 1 GiB at
// once), and the text held once, never copied for the parser.
TEST_P(CountedDescription, IsRefusedAtItsCount) {
  kstest::CountedText const t = kstest::counted_text(GetParam());
  kstest::LogCapture log;
  Allocations const seen = refused_allocations(t.volume, t.text);
  EXPECT_LE(seen.largest, t.text.size() + kSmallAllocation);
  EXPECT_LE(seen.peak, t.text.size() + kSmallAllocation) << "bytes held at once";
  std::string const reader = t.volume ? kVolumeReader : kServerReader;
  // The record itself took its size before the collection.
  std::size_t const record = t.volume ? sizeof(volume) : sizeof(server_conf);
  EXPECT_TRUE(log.contains("Error: " + reader + ": exception:" +
                           memory_refusal(t.count, t.element_size, rustack_archive::kDescriptionMemory - record)))
      << log.text();
}

INSTANTIATE_TEST_SUITE_P(ArchiveBounds, CountedDescription,
                         ::testing::Values(kstest::CountShape::vm_metadata, kstest::CountShape::vm_addresses,
                                           kstest::CountShape::volume_attachments),
                         [](::testing::TestParamInfo<kstest::CountShape> const& info) {
                           std::string const n = ::testing::PrintToString(info.param);
                           return n.substr(0, n.find('.'));
                         });

// `text` with the number after `before` replaced by `count`.
std::string with_count(std::string text, std::string const& before, std::size_t count) {
  std::size_t const at = text.find(before);
  EXPECT_NE(at, std::string::npos) << before;
  std::size_t const digits = at + before.size();
  return text.replace(digits, text.find(' ', digits) - digits, std::to_string(count));
}

// A genuine file whose count is raised to one the memory bound admits, with
// blanks after it enough for the bound on the input: the collection's
// storage is the count it was charged for, never more, and the elements the
// count names but the file lacks are refused.
TEST(ArchiveBounds, ACountIsAllocatedOnlyAsCharged) {
  struct Row {
    char const* what;
    char const* golden;
    char const* before;  // the text before the count
    std::size_t count;
    std::size_t element_size;
  } const rows[] = {
      {"metadata", "server_full.vm.config", "9 user-0002 0 0 ", 200000, sizeof(std::pair<std::string, std::string>)},
      {"addresses", "server_full.vm.config", "7 net two 0 0 ", 100000, sizeof(vm_address)},
      {"attachments", "volume_full.conf", "5 false 0 0 ", 100000, sizeof(volume_attachment)},
      {"security groups", "server_full.vm.config", "key\\with\\backslashes 0 0 ", 400000, sizeof(std::string)},
  };
  for (Row const& row : rows) {
    SCOPED_TRACE(row.what);
    std::string const text = with_count(golden_text(row.golden), row.before, row.count) +
                             std::string(2 * row.count, ' ');
    kstest::LogCapture log;
    std::size_t const largest = refused_allocation(std::string(row.golden) == "volume_full.conf", text);
    EXPECT_LE(largest, std::max(text.size(), row.count * row.element_size) + kSmallAllocation);
  }
}

// What one archive may take: the record, its collections and its strings
// together exactly the bound loads; one element or one byte more is refused,
// also when two collections share it.
TEST(ArchiveBounds, ARecordTakesAtMostTheMemoryBound) {
  std::size_t const bound = rustack_archive::kDescriptionMemory;
  std::size_t const pair_size = sizeof(std::pair<std::string, std::string>);
  std::size_t const group_size = sizeof(std::string);
  std::size_t const room = bound - sizeof(server_conf);  // what the record leaves
  std::size_t const pairs = room / 2 / pair_size;
  std::size_t const groups = room / group_size;
  std::size_t const groups_after_pairs = (room - pairs * pair_size) / group_size;
  std::size_t const rest = room - groups * group_size;
  std::size_t const rest_after_pairs = room - pairs * pair_size - groups_after_pairs * group_size;
  struct Row {
    char const* what;
    std::size_t pairs;
    std::size_t groups;
    std::size_t ip;       // bytes of a string after both
    std::string refusal;  // empty: it loads
  } const rows[] = {
      {"groups and a string filling the bound", 0, groups, rest, ""},
      {"one group more", 0, groups + 1, 0, memory_refusal(groups + 1, group_size, room)},
      {"one byte more in the string", 0, groups, rest + 1, string_refusal(rest + 1, rest)},
      {"pairs, groups and a string filling it", pairs, groups_after_pairs, rest_after_pairs, ""},
      {"one group more after the pairs", pairs, groups_after_pairs + 1, 0,
       memory_refusal(groups_after_pairs + 1, group_size, room - pairs * pair_size)},
      {"one byte more after the pairs", pairs, groups_after_pairs, rest_after_pairs + 1,
       string_refusal(rest_after_pairs + 1, rest_after_pairs)},
  };
  for (Row const& row : rows) {
    SCOPED_TRACE(row.what);
    server_conf s;
    s.metadata.resize(row.pairs);
    s.security_groups.resize(row.groups);
    s.hypervisor_ip = std::string(row.ip, '1');
    std::string const text = to_archive_text(s);
    server_conf back;
    back.name = "kept";
    kstest::LargestAllocation watch;
    try {
      from_archive_text(text, back);
      EXPECT_TRUE(row.refusal.empty()) << "loaded";
      EXPECT_EQ(back.metadata.size(), row.pairs);
      EXPECT_EQ(back.security_groups.size(), row.groups);
      EXPECT_EQ(back.hypervisor_ip, s.hypervisor_ip);
    } catch (rustack_archive::bound_error const& e) {
      EXPECT_EQ(e.what(), row.refusal);
      EXPECT_EQ(back.name, "kept");
    }
    // A collection's storage is what it was charged for.
    EXPECT_LE(watch.bytes(), std::max(bound, text.size() + kSmallAllocation));
  }
}

template <class Record>
void expect_every_cut_refused(std::string const& golden) {
  std::string const text = golden_text(golden);
  std::size_t const whole = text.find_last_not_of(" \n") + 1;
  for (std::size_t cut = 0; cut < whole; ++cut) {
    Record r;
    kstest::LargestAllocation watch;
    EXPECT_ANY_THROW(from_archive_text(text.substr(0, cut), r)) << golden << " cut to " << cut << " bytes";
    EXPECT_LT(watch.bytes(), kSmallAllocation) << golden << " cut to " << cut << " bytes";
  }
}

// A file cut anywhere before its last character fails, also inside or right
// after the length of its last string (which the stock reader fills up with
// what it had).
TEST(ArchiveBounds, EveryCutOfAGenuineFileIsRefused) {
  expect_every_cut_refused<server_conf>("server_full.vm.config");
  expect_every_cut_refused<server_conf>("server_empty.vm.config");
  expect_every_cut_refused<volume>("volume_full.conf");
  expect_every_cut_refused<volume>("volume_empty.conf");
}

// The bound is what is left after the blank that follows the length: a
// last string that takes all of it loads, one byte more is refused.
TEST(ArchiveBounds, ALastStringMayTakeExactlyWhatIsLeft) {
  std::string const text = golden_text("volume_full.conf");
  std::size_t const last = text.rfind(" 3 vdb\n");
  ASSERT_NE(last, std::string::npos);
  volume v;
  from_archive_text(text.substr(0, last) + " 4 vdb\n", v);
  EXPECT_EQ(v.attached_device_name, "vdb\n");
  try {
    from_archive_text(text.substr(0, last) + " 5 vdb\n", v);
    ADD_FAILURE() << "a string of 5 bytes with 4 left was loaded";
  } catch (rustack_archive::bound_error const& e) {
    EXPECT_STREQ(e.what(), "the archive names a string of 5 bytes where 4 bytes are left");
  }
  EXPECT_EQ(v.attached_device_name, "vdb\n");
}

// ---- one budget for all the descriptions of a restore -------------------------------

// What a record keeps by the budget's rule, found from the record itself
// rather than from its text: the bytes of its strings and sizeof each
// element of its collections; kept_record adds the record's own size.
// Declared first, as each may hold the others.
std::size_t kept(std::string const& s);
template <class A, class B>
std::size_t kept(std::pair<A, B> const& p);
template <class T>
std::size_t kept(std::vector<T> const& v);
std::size_t kept(vm_address const& a);
std::size_t kept(volume_attachment const& a);
std::size_t kept(volume_image_metadata const& m);

template <class Tuple>
std::size_t kept_fields(Tuple const& all) {
  return std::apply([](auto const&... f) { return (std::size_t{0} + ... + kept(f)); }, all);
}

std::size_t kept(std::string const& s) { return s.size(); }
template <class A, class B>
std::size_t kept(std::pair<A, B> const& p) {
  return kept(p.first) + kept(p.second);
}
template <class T>
std::size_t kept(std::vector<T> const& v) {
  std::size_t bytes = v.size() * sizeof(T);
  for (T const& e : v) bytes += kept(e);
  return bytes;
}
std::size_t kept(vm_address const& a) { return kept_fields(fields(a)); }
std::size_t kept(volume_attachment const& a) { return kept_fields(fields(a)); }
std::size_t kept(volume_image_metadata const& m) { return kept_fields(fields(m)); }

template <class Record>
std::size_t kept_record(Record const& r) {
  return sizeof(Record) + kept_fields(fields(r));
}

// A collection just past a power of two, grown element by element, would
// hold up to twice its elements, and its old storage beside the new while
// it grows: what a description holds at once is what it was charged for.
TEST(ArchiveBounds, ACollectionIsHeldAtWhatItWasCharged) {
  struct Row {
    char const* what;
    server_conf server;
  };
  std::vector<Row> rows(3);
  rows[0].what = "262145 empty security groups";
  rows[0].server.security_groups.resize((1u << 18) + 1);
  rows[1].what = "131073 empty metadata pairs";
  rows[1].server.metadata.resize((1u << 17) + 1);
  rows[2].what = "65537 addresses";
  rows[2].server.addresses.resize((1u << 16) + 1);
  for (Row const& row : rows) {
    SCOPED_TRACE(row.what);
    std::string const text = to_archive_text(row.server);
    server_conf back;
    std::size_t peak = 0;
    {
      kstest::LargestAllocation watch;
      from_archive_text(text, back);
      peak = watch.peak_growth();
    }
    EXPECT_TRUE(fields(back) == fields(row.server));
    EXPECT_LE(peak, kept_record(row.server) + kSmallAllocation) << "bytes held at once";
  }
}

// The descriptions of a restore folder: vm.config names the volumes, v1 to
// vN, each made by `make`.
struct SavedRestore {
  server_conf server;
  std::vector<volume> volumes;
};

SavedRestore saved_restore(server_conf server, std::size_t count,
                           std::function<volume(std::string const&)> const& make) {
  SavedRestore saved{std::move(server), {}};
  saved.server.attached_volumes.clear();
  for (std::size_t k = 1; k <= count; ++k) {
    std::string const id = "v" + std::to_string(k);
    saved.server.attached_volumes.push_back(id);
    saved.volumes.push_back(make(id));
  }
  return saved;
}

std::size_t kept_all(SavedRestore const& saved) {
  std::size_t bytes = kept_record(saved.server);
  for (volume const& v : saved.volumes) bytes += kept_record(v);
  return bytes;
}

std::string record_refusal(std::size_t size, std::size_t left) {
  return "the archive names a record of " + std::to_string(size) + " bytes where " + std::to_string(left) +
         kMemoryLeft;
}

struct SharedRow {
  char const* what;
  SavedRestore saved;
  std::size_t budget;   // bytes for them all
  std::size_t refused;  // 0: vm.config, k: volume vk; none: all of them load
  std::string refusal;  // the reason of its Error line
};

constexpr std::size_t none = std::size_t(-1);

void PrintTo(SharedRow const& row, std::ostream* out) { *out << row.what; }

std::vector<SharedRow> shared_rows() {
  std::size_t const bound = rustack_archive::kDescriptionMemory;
  std::size_t const pair_size = sizeof(std::pair<std::string, std::string>);
  server_conf named;
  named.name = "db";
  // Four volumes of a quarter of the bound each: each alone far within it,
  // together past it at the fourth. Before that collection or string the
  // fourth has taken its record and its id.
  SavedRestore const pairs = saved_restore(named, 4, [&](std::string const& id) {
    volume v;
    v.id = id;
    v.metadata.resize(bound / 4 / pair_size);
    return v;
  });
  SavedRestore const texts = saved_restore(named, 4, [&](std::string const& id) {
    volume v;
    v.id = id;
    v.description = std::string(bound / 4, 'd');
    return v;
  });
  auto before_fourth = [&](SavedRestore const& saved) {
    return bound - kept_record(saved.server) - 3 * kept_record(saved.volumes[0]) - sizeof(volume) -
           std::string("v4").size();
  };
  // Every field filled; the last the reader takes is the volume's
  // attached_device_name, "vdb".
  SavedRestore const full = saved_restore(sample_server(), 2, [](std::string const& id) {
    volume v = sample_volume();
    v.id = id;
    return v;
  });
  std::size_t const all = kept_all(full);
  std::size_t const up_to_v1 = kept_record(full.server) + kept_record(full.volumes[0]);
  return {
      {"metadata_of_four_quarters", pairs, bound, 4,
       memory_refusal(bound / 4 / pair_size, pair_size, before_fourth(pairs))},
      {"descriptions_of_four_quarters", texts, bound, 4, string_refusal(bound / 4, before_fourth(texts))},
      {"exactly_the_bound", full, all, none, ""},
      {"one_byte_past_the_bound", full, all - 1, 2, string_refusal(3, 2)},
      {"a_record_past_the_bound", full, up_to_v1 + sizeof(volume) - 1, 2,
       record_refusal(sizeof(volume), sizeof(volume) - 1)},
      // The last vm.config takes is the id "v2" of its last volume.
      {"vm_config_past_the_bound", full, kept_record(full.server) - 1, 0, string_refusal(2, 1)},
  };
}

class SharedBudget : public ::testing::TestWithParam<SharedRow> {};

// vm.config and the volume descriptions it names read as a restore reads
// them, with one budget: what they keep together is bounded, and the one
// that crosses the bound is refused (7, its record untouched, an Error with
// the reason); nothing is left of an exactly met bound.
TEST_P(SharedBudget, BoundsAllTheDescriptionsOfARestore) {
  SharedRow const& row = GetParam();
  kstest::TempDir dir;
  ASSERT_TRUE(save_server_config((dir / "vm.config").string(), row.saved.server));
  for (volume const& v : row.saved.volumes) ASSERT_TRUE(save_volume_config((dir / (v.id + ".conf")).string(), v));
  // Each of them alone is within the bound of a description.
  for (volume const& v : row.saved.volumes) {
    volume alone;
    ASSERT_EQ(fill_volume_config(dir.str(), v.id, alone), 0) << v.id;
  }

  kstest::LogCapture log;
  rustack_archive::description_budget budget(row.budget);
  std::size_t refused = none;
  server_conf s;
  s.name = "kept";
  if (fill_server_config(dir.str(), s, budget) != 0) {
    refused = 0;
    EXPECT_EQ(s.name, "kept");
  } else {
    EXPECT_TRUE(fields(s) == fields(row.saved.server));
    for (std::size_t k = 0; k < s.attached_volumes.size(); ++k) {
      volume v;
      v.id = "kept";
      if (fill_volume_config(dir.str(), s.attached_volumes[k], v, budget) != 0) {
        refused = k + 1;
        EXPECT_EQ(v.id, "kept");
        break;
      }
      EXPECT_TRUE(fields(v) == fields(row.saved.volumes.at(k))) << s.attached_volumes[k];
    }
  }
  EXPECT_EQ(refused, row.refused);
  if (row.refused == none) {
    EXPECT_EQ(budget.left(), 0u);
  } else {
    std::string const reader = row.refused == 0 ? kServerReader : kVolumeReader;
    EXPECT_TRUE(log.contains("Error: " + reader + ": exception:" + row.refusal)) << log.text();
  }
}

INSTANTIATE_TEST_SUITE_P(ArchiveBounds, SharedBudget, ::testing::ValuesIn(shared_rows()),
                         [](::testing::TestParamInfo<SharedRow> const& info) { return std::string(info.param.what); });

}  // namespace
