// Faults of the requests that make or attach the cloud objects of a backup
// and of a restore, through the real program: a signal while the request is
// out, a reply past the module's time-out, a reply without the new object's
// id, and one failed clean-up request. Whatever the cloud made on the
// module's behalf is gone afterwards (a failed restore keeps what it
// completed, each object named at Error). Also two modules at once on one Kestrova VM with the
// cloud's device hints crossed and no serial links, a module that waits for
// the attach lock while another's failed attach request is still carried
// out, the attach lock through the clean-up of a failed attach request, and
// two restores of one server at once whose first volume create loses its
// reply.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "e2e/backup_client.h"
#include "e2e/cloud_objects.h"

namespace fs = boost::filesystem;
namespace sc = kstest::standard_cloud;
using namespace kstest::e2e;

namespace {

enum class Path { backup, restore };

struct RequestRow {
  char const* name;
  Path path;
  // Fault rules as JSON text; with `signal`, SIGTERM goes once the first one
  // has fired (its request is then out, held by its "delay").
  std::vector<char const*> faults;
  int exit_code;
  bool signal = false;
  int timeout = 10;  // the module's request time-out, seconds
  // A failed restore keeps what it completed (its volumes, a server it
  // made), named at Error; every other row leaves nothing.
  bool keeps_named = false;
  char const* log_part = nullptr;  // a part of the log the run must write
};

void PrintTo(RequestRow const& row, std::ostream* out) { *out << row.name; }

// The attach requests go to the Kestrova VM, and in a restore at last to the
// new server.
#define SNAPSHOTS R"("method": "POST", "path": ".*/snapshots")"
#define VOLUMES R"("method": "POST", "path": ".*/volumes")"
#define ATTACHMENTS R"("method": "POST", "path": ".*/os-volume_attachments")"
#define SERVERS R"("method": "POST", "path": "/nova-api/v2/servers")"
// An id whose line end would start a result line of its own.
#define FORGED R"("x\nMAIN SNAPSHOT FILENAME:/forged")"

std::vector<RequestRow> const& rows() {
  static std::vector<RequestRow> const all = {
      // ---- the backup path ---------------------------------------------------------
      {"backup_snapshot_signal_in_flight", Path::backup, {"{" SNAPSHOTS R"(, "nth": 2, "delay": 3})"}, 17, true},
      {"backup_snapshot_times_out", Path::backup, {"{" SNAPSHOTS R"(, "nth": 2, "delay": 4})"}, 6, false, 3},
      {"backup_snapshot_reply_without_id", Path::backup,
       {"{" SNAPSHOTS R"(, "nth": 2, "patch": {"snapshot": {"id": null}}})"}, 6},
      {"backup_copy_signal_in_flight", Path::backup, {"{" VOLUMES R"(, "delay": 3})"}, 17, true},
      {"backup_copy_reply_too_late", Path::backup, {"{" VOLUMES R"(, "nth": 2, "delay_reply": 4})"}, 6, false, 3},
      {"backup_copy_reply_without_id", Path::backup, {"{" VOLUMES R"(, "patch": {"volume": {"id": null}}})"}, 6},
      {"backup_attach_signal_in_flight", Path::backup, {"{" ATTACHMENTS R"(, "delay": 3})"}, 17, true},
      {"backup_attach_times_out", Path::backup, {"{" ATTACHMENTS R"(, "nth": 2, "delay": 4})"}, 6, false, 3},
      {"backup_attach_reply_without_device", Path::backup,
       {"{" ATTACHMENTS R"(, "patch": {"volumeAttachment": {"device": null}}})"}, 6},
      // A create reply whose id is no plain token is a failed create: what it
      // made is looked up and removed.
      {"backup_snapshot_reply_with_a_forged_id", Path::backup,
       {"{" SNAPSHOTS R"(, "nth": 2, "patch": {"snapshot": {"id": )" FORGED "}}}"}, 6, false, 10, false,
       "the snapshot id in the reply is not a plain id: \"x\\nMAIN SNAPSHOT FILENAME:/forged\""},
      {"backup_copy_reply_with_a_forged_id", Path::backup,
       {"{" VOLUMES R"(, "nth": 2, "patch": {"volume": {"id": )" FORGED "}}}"}, 6, false, 10, false,
       "the volume id in the reply is not a plain id: \"x\\nMAIN SNAPSHOT FILENAME:/forged\""},
      // GET replies: the server's description, and then its first volume's.
      {"backup_server_description_with_a_forged_id", Path::backup,
       {R"({"method": "GET", "path": "/nova-api/v2/servers/[0-9a-f-]+", "patch": {"server": {"id": )" FORGED "}}}"},
       6, false, 10, false, "the server id in the reply is not a plain id: "},
      {"backup_volume_description_with_a_forged_id", Path::backup,
       {R"({"method": "GET", "path": ".*/volumes/[0-9a-f-]+", "patch": {"volume": {"id": )" FORGED "}}}"}, 6, false,
       10, false, "the volume id in the reply is not a plain id: "},
      {"backup_one_failed_detach", Path::backup,
       {R"({"method": "DELETE", "path": ".*/os-volume_attachments/.*", "status": 500})"}, 0},
      {"backup_one_failed_volume_delete", Path::backup,
       {R"({"method": "DELETE", "path": ".*/volumes/.*", "nth": 2, "status": 500})"}, 0},
      {"backup_one_failed_snapshot_delete", Path::backup,
       {R"({"method": "DELETE", "path": ".*/snapshots/.*", "status": 500})"}, 0},
      // The third version lookup is the release's (after the configuration's and the preparation's).
      {"backup_one_failed_version_lookup_in_release", Path::backup,
       {R"({"method": "GET", "path": "/cinder/", "nth": 3, "status": 500})"}, 0},

      // ---- the restore path --------------------------------------------------------
      {"restore_volume_signal_in_flight", Path::restore, {"{" VOLUMES R"(, "nth": 2, "delay": 3})"}, 17, true},
      {"restore_volume_times_out", Path::restore, {"{" VOLUMES R"(, "delay": 4})"}, 7, false, 3},
      {"restore_volume_reply_without_id", Path::restore,
       {"{" VOLUMES R"(, "nth": 2, "patch": {"volume": {"id": null}}})"}, 7},
      {"restore_volume_reply_with_a_forged_id", Path::restore,
       {"{" VOLUMES R"(, "nth": 2, "patch": {"volume": {"id": )" FORGED "}}}"}, 7, false, 10, false,
       "the volume id in the reply is not a plain id: "},
      {"restore_attach_signal_in_flight", Path::restore, {"{" ATTACHMENTS R"(, "delay": 3})"}, 17, true},
      {"restore_attach_times_out", Path::restore, {"{" ATTACHMENTS R"(, "nth": 2, "delay": 4})"}, 7, false, 3},
      // The second server list is the name search, once the volumes are complete.
      {"restore_signal_after_the_volumes_are_complete", Path::restore,
       {R"({"method": "GET", "path": "/nova-api/v2/servers/detail", "nth": 2, "delay": 3})"}, 17, true},
      {"restore_server_signal_in_flight", Path::restore, {"{" SERVERS R"(, "delay": 3})"}, 17, true},
      // The new server's first status poll.
      {"restore_signal_after_the_server_create", Path::restore,
       {R"({"method": "GET", "path": "/nova-api/v2/servers/[0-9a-f-]+", "delay": 3})"}, 17, true},
      {"restore_server_times_out", Path::restore, {"{" SERVERS R"(, "delay": 4})"}, 7, false, 3, true},
      {"restore_server_reply_without_id", Path::restore, {"{" SERVERS R"(, "patch": {"server": {"id": null}}})"}, 7,
       false, 10, true},
      {"restore_server_reply_with_a_forged_id", Path::restore,
       {"{" SERVERS R"(, "patch": {"server": {"id": )" FORGED "}}}"}, 7, false, 10, true,
       "the server id in the reply is not a plain id: "},
      {"restore_attach_to_the_new_server_signal_in_flight", Path::restore,
       {"{" ATTACHMENTS R"(, "nth": 3, "delay": 3})"}, 17, true},
      {"restore_one_failed_volume_delete_in_the_undo", Path::restore,
       {"{" VOLUMES R"(, "nth": 2, "status": 500})", R"({"method": "DELETE", "path": ".*/volumes/.*", "status": 500})"},
       7},
  };
  return all;
}

std::vector<std::string> lines_of(std::string const& text) {
  std::vector<std::string> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) out.push_back(line);
  return out;
}

std::string const* first_line_starting(std::vector<std::string> const& lines, std::string const& start) {
  for (auto const& line : lines)
    if (line.rfind(start, 0) == 0) return &line;
  return nullptr;
}

// The lines of the log at Error.
std::vector<std::string> error_lines(std::string const& log) {
  std::vector<std::string> out;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);)
    if (line.find("] Error: ") != std::string::npos) out.push_back(line);
  return out;
}

bool named_at_error(std::vector<std::string> const& errors, std::string const& id) {
  for (auto const& line : errors)
    if (line.find("'" + id + "'") != std::string::npos) return true;
  return false;
}

// Waits until fault rule `id` has fired; false after two minutes, or as
// soon as `give_up` answers true.
bool fired(Harness& h, int id, std::function<bool()> const& give_up = {}) {
  auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < end) {
    boost::json::value const faults = h.cloud().control("GET", "faults");
    for (auto const& r : faults.at("rules").as_array())
      if (r.at("id").to_number<int>() == id && r.at("fired").to_number<int>() > 0) return true;
    if (give_up && give_up()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Waits until the cloud has answered every request it got: one held by a
// "delay" is carried out after the module gave up on it, and what it makes
// must be counted too.
bool all_answered(Harness& h) {
  auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    bool pending = false;
    for (auto const& e : h.request_log())
      if (e.at("status").is_null()) pending = true;
    if (!pending) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

class RequestFault : public ::testing::TestWithParam<RequestRow> {};

TEST_P(RequestFault, LeavesNothingUnnamed) {
  RequestRow const& row = GetParam();
  Vm restored_from;
  if (row.path == Path::restore) restored_from = shared_backup().vm;
  fs::remove("/opt/kestrova/log/ks_module_rustack.log");

  Harness h;
  kstest::TempDir store;
  BackupClient client(h, store.str());
  Vm const vm = row.path == Path::backup ? h.make_vm() : restored_from;
  if (row.path == Path::restore) client.adopt("db-full", shared_backup().snapshot, shared_backup().archive);
  h.cloud().set_polls(quick_polls());
  // What the cloud carries out a second after the time-out must still be
  // found by the program's lookups, which pause two seconds between looks.
  if (row.timeout < ModuleConfig{}.timeout) h.cap_clock_rate(2);
  ModuleConfig config;
  config.timeout = row.timeout;
  h.write_config(config);
  CloudObjects const before = cloud_objects(h.inventory());
  std::vector<int> rules;
  for (char const* rule : row.faults) rules.push_back(h.cloud().add_fault(boost::json::parse(rule).as_object()));

  auto run = row.path == Path::backup ? client.start_backup(vm.id, "db-full")
                                      : client.start_restore("db-full", RestoreRequest(true));
  if (row.signal) {
    ASSERT_TRUE(fired(h, rules.front())) << h.log_text();
    run->send_signal(SIGTERM);
  }
  ProcessResult const r = run->wait(std::chrono::seconds(300));
  ASSERT_TRUE(all_answered(h));
  std::string const log = h.log_text();
  EXPECT_EQ(r.status, row.exit_code) << r.out << log;
  if (row.signal) {
    EXPECT_NE(log.find("Module was terminated. PID: "), std::string::npos) << log;
  }
  if (row.log_part) {
    EXPECT_NE(log.find(row.log_part), std::string::npos) << log;
  }
  // No value of the cloud writes a line of its own.
  EXPECT_EQ(first_line_starting(r.out_lines, "MAIN SNAPSHOT FILENAME:/forged"), nullptr) << r.out;
  EXPECT_EQ(first_line_starting(lines_of(log), "MAIN SNAPSHOT FILENAME:/forged"), nullptr) << log;

  // Nothing is attached to the Kestrova VM; every object the run made is
  // gone, or named at Error by a run that did not succeed; nothing that was
  // there before changed.
  EXPECT_TRUE(h.block_devices().empty());
  CloudObjects const after = cloud_objects(h.inventory());
  std::string const diff = difference(before, after);
  std::vector<std::string> const errors = error_lines(log);
  using Objects = std::map<std::string, std::string> CloudObjects::*;
  for (Objects kind : {&CloudObjects::servers, &CloudObjects::volumes, &CloudObjects::snapshots}) {
    for (auto const& [id, status] : after.*kind) {
      auto const old = (before.*kind).find(id);
      if (old != (before.*kind).end()) {
        EXPECT_EQ(status, old->second) << id << "\n" << diff;
        continue;
      }
      EXPECT_TRUE(row.keeps_named) << "left behind: " << id << "\n" << diff << log;
      EXPECT_TRUE(named_at_error(errors, id)) << "left behind and not named: " << id << "\n" << diff << log;
    }
  }
  for (auto const& [volume, where] : after.attachments) {
    if (before.attachments.count(volume)) continue;
    EXPECT_NE(where.rfind(sc::kestrova_vm, 0), 0u) << volume << " still attached to the Kestrova VM\n" << diff;
  }

  if (row.path == Path::backup) {
    // The release's last line tells how the task ended.
    std::string const end = "The task to make 1 backup of VM '" + vm.id + "' ";
    if (row.exit_code == 0) {
      EXPECT_NE(log.find(end + "completed successfully"), std::string::npos) << log;
    } else {
      EXPECT_EQ(log.find("completed successfully"), std::string::npos) << log;
    }
    if (row.exit_code == 17) {
      EXPECT_NE(log.find(end + "was interrupted; its temporary objects were removed"), std::string::npos) << log;
    }
    EXPECT_EQ(log.find("left behind"), std::string::npos) << log;
  }
}

INSTANTIATE_TEST_SUITE_P(Requests, RequestFault, ::testing::ValuesIn(rows()),
                         [](::testing::TestParamInfo<RequestRow> const& info) { return std::string(info.param.name); });

// A release whose clean-up requests the cloud keeps refusing (every try),
// or whose detach ends in an error state: the copies and snapshots stay.
struct ReleaseRow {
  char const* name;
  std::vector<char const*> faults;  // on requests only the release sends
  // What stays of the backup's objects.
  std::size_t volumes, snapshots, attached;
};

void PrintTo(ReleaseRow const& row, std::ostream* out) { *out << row.name; }

std::vector<ReleaseRow> const& release_rows() {
  static std::vector<ReleaseRow> const all = {
      {"every_detach_refused",
       {R"({"method": "DELETE", "path": ".*/os-volume_attachments/.*", "times": 0, "status": 500})"}, 2, 0, 2},
      {"every_volume_delete_refused", {R"({"method": "DELETE", "path": ".*/volumes/.*", "times": 0, "status": 500})"},
       2, 0, 0},
      {"every_snapshot_delete_refused",
       {R"({"method": "DELETE", "path": ".*/snapshots/.*", "times": 0, "status": 500})"}, 0, 2, 0},
      // The attachment stays in "detaching", the copy in "error".
      {"a_detach_ends_in_error", {R"({"method": "DELETE", "path": ".*/os-volume_attachments/.*", "state": "error"})"},
       1, 0, 1},
  };
  return all;
}

class ReleaseFault : public ::testing::TestWithParam<ReleaseRow> {};

// Such a release ends as one that cannot log in: each object left is named
// at Error, the last line says what is left, the run exits 6 and the client
// gets no result lines.
TEST_P(ReleaseFault, IsAFailureThatNamesWhatIsLeft) {
  ReleaseRow const& row = GetParam();
  fs::remove("/opt/kestrova/log/ks_module_rustack.log");
  Harness h;
  kstest::TempDir store;
  BackupClient client(h, store.str());
  Vm const vm = h.make_vm();
  h.cloud().set_polls(quick_polls());
  CloudObjects const before = cloud_objects(h.inventory());
  for (char const* rule : row.faults) h.cloud().add_fault(boost::json::parse(rule).as_object());

  ClientRun const run = client.backup(vm.id, "db-full");
  std::string const log = h.log_text();
  EXPECT_EQ(run.result.status, 6) << run.result.out << log;
  EXPECT_FALSE(h.ksfd_calls().empty()) << "the backup itself ran";
  for (auto const& line : run.result.out_lines) EXPECT_NE(line.rfind("MAIN ", 0), 0u) << line;
  EXPECT_EQ(log.find("completed successfully"), std::string::npos) << log;

  // What stays, by the cloud's own inventory.
  CloudObjects const after = cloud_objects(h.inventory());
  std::string const diff = difference(before, after);
  std::vector<std::pair<std::string, std::string>> left;  // kind, id
  for (auto const& [id, status] : after.volumes)
    if (!before.volumes.count(id)) left.emplace_back("volume", id);
  for (auto const& [id, status] : after.snapshots)
    if (!before.snapshots.count(id)) left.emplace_back("snapshot", id);
  std::size_t attached = 0;
  for (auto const& [volume, where] : after.attachments)
    if (!before.attachments.count(volume) && where.rfind(sc::kestrova_vm, 0) == 0) ++attached;
  EXPECT_EQ(after.volumes.size() - before.volumes.size(), row.volumes) << diff;
  EXPECT_EQ(after.snapshots.size() - before.snapshots.size(), row.snapshots) << diff;
  EXPECT_EQ(attached, row.attached) << diff;

  // Each one named at Error, with the server a copy is still attached to.
  std::string const sig = "Error: virtual bool KsModuleRuStack::release_resource_after_backup(): ";
  for (auto const& [kind, id] : left) {
    std::string const named = sig + kind + " '" + id + "' of project '" + sc::project + "' is left behind";
    std::vector<std::string> const lines = error_lines(log);
    auto const line = std::find_if(lines.begin(), lines.end(),
                                   [&](std::string const& l) { return l.find(named) != std::string::npos; });
    ASSERT_NE(line, lines.end()) << named << "\n" << log;
    bool const still_attached = after.attachments.count(id) != 0;
    EXPECT_EQ(line->find("attached to server '" + std::string(sc::kestrova_vm) + "'") != std::string::npos,
              still_attached)
        << *line;
  }

  // The last line names exactly what is left.
  std::string last;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);)
    if (line.find_first_not_of(' ') != std::string::npos) last = line;
  std::string const start =
      "] Info: The task to make 1 backup of VM '" + vm.id + "' failed; of its temporary objects these were left behind: ";
  auto const at = last.find(start);
  ASSERT_NE(at, std::string::npos) << last;
  std::string const named = last.substr(at + start.size());
  for (auto const& [kind, id] : left) EXPECT_NE(named.find(kind + " '" + id + "'"), std::string::npos) << last;
  EXPECT_EQ(static_cast<std::size_t>(std::count(named.begin(), named.end(), '\'')), 2 * left.size()) << last;
}

INSTANTIATE_TEST_SUITE_P(Releases, ReleaseFault, ::testing::ValuesIn(release_rows()),
                         [](::testing::TestParamInfo<ReleaseRow> const& info) { return std::string(info.param.name); });

// The items of a restore without deployment: the one image, read back.
std::string extracted_image(BackupClient const& client, std::string const& name) {
  std::string const dir = client.restore_dir(name);
  for (auto const& entry : directory_entries(dir)) {
    if (entry == "vm.config" || fs::path(entry).extension() == ".conf" || entry.find(".snap") != std::string::npos)
      continue;
    return kstest::read_file(dir + "/" + entry);
  }
  return std::string();
}

// Two servers of one volume each, alpha and beta, and the bytes of each.
struct TwoServers {
  explicit TwoServers(Harness& h)
      : a(h.make_vm({"alpha", {VolumeSpec("alpha-root", 1, true, true)}})),
        b(h.make_vm({"beta", {VolumeSpec("beta-root", 1, true, true)}})),
        bytes_a(h.read_volume(a.volume_ids[0])),
        bytes_b(h.read_volume(b.volume_ids[0])) {}
  Vm a, b;
  std::string bytes_a, bytes_b;
};

// Two backups at once on one Kestrova VM, of two servers with a volume each;
// no serial links, and the cloud names the other backup's device in each
// attach reply. Each archive holds its own server's bytes, or the run fails
// clearly: never an exit 0 with the other server's disk.
TEST(ConcurrentModules, CrossedHintsWithoutSerialLinksNeverMixTheDisks) {
  fs::remove("/opt/kestrova/log/ks_module_rustack.log");
  Harness h;
  h.cloud().set_polls(quick_polls());
  TwoServers const two(h);
  Vm const& a = two.a;
  Vm const& b = two.b;
  std::string const& bytes_a = two.bytes_a;
  std::string const& bytes_b = two.bytes_b;
  ASSERT_NE(bytes_a, bytes_b);
  h.set_device_faults({{"by_id", false}});
  // The first attachment is /dev/vdb and is reported as /dev/vdc, the
  // second the other way round.
  // The first one also takes a few polls, so that the other backup comes to
  // its attach request meanwhile.
  h.cloud().add_fault(boost::json::parse(R"({"method": "POST", "path": ".*/os-volume_attachments", "nth": 1,
                                             "polls": 3, "patch": {"volumeAttachment": {"device": "/dev/vdc"}}})")
                          .as_object());
  h.cloud().add_fault(boost::json::parse(R"({"method": "POST", "path": ".*/os-volume_attachments", "nth": 2,
                                             "patch": {"volumeAttachment": {"device": "/dev/vdb"}}})")
                          .as_object());
  kstest::TempDir store_a, store_b;
  BackupClient client_a(h, store_a.str()), client_b(h, store_b.str());
  auto run_a = client_a.start_backup(a.id, "alpha-full");
  auto run_b = client_b.start_backup(b.id, "beta-full");
  ProcessResult const ra = run_a->wait(std::chrono::seconds(300));
  ProcessResult const rb = run_b->wait(std::chrono::seconds(300));
  std::string const log = h.log_text();

  struct One {
    ProcessResult const& result;
    BackupClient const& client;
    std::string name, own, other;
  } const runs[] = {{ra, client_a, "alpha-full", bytes_a, bytes_b}, {rb, client_b, "beta-full", bytes_b, bytes_a}};
  for (One const& one : runs) {
    SCOPED_TRACE(one.name);
    // Both backups can tell their disks: the one that waited for the other
    // to finish attaching takes the one disk that appeared meanwhile.
    ASSERT_EQ(one.result.status, 0) << one.result.out << log;
    ASSERT_TRUE(one.client.keep(one.name));
    ClientRun const extract =
        one.client.restore(one.name, RestoreRequest(true, "", "without_deployment_restore:yes"));
    ASSERT_EQ(extract.result.status, 0) << extract.result.out << h.log_text();
    std::string const image = extracted_image(one.client, one.name);
    EXPECT_NE(image, one.other) << "the backup holds the other server's disk";
    EXPECT_EQ(image, one.own);
  }
  EXPECT_NE(log.find("Waiting while another module process attaches a volume to this VM"), std::string::npos) << log;
  EXPECT_TRUE(h.block_devices().empty());
}

// Two runs on one Kestrova VM, no serial links. The first (A) sends its
// attach request and gets no answer in time: the request times out, or a
// SIGTERM ends A while it is out. The cloud carries the attachment out all
// the same, later, while A cleans up; the second run (B) has been waiting for
// the attach lock meanwhile. B attaches its own volume and ends with its own
// bytes (or, when its own disk never shows, fails); it never takes A's disk,
// and it never finds two new disks. Nothing is left in the cloud.
struct PendingAttachRow {
  char const* name;
  Path first;   // A
  Path second;  // B
  bool signal;  // SIGTERM to A while its request is out; else the request times out
  bool second_disk_shows = true;  // false: nothing appears at B's device path
};

void PrintTo(PendingAttachRow const& row, std::ostream* out) { *out << row.name; }

class PendingAttachment : public ::testing::TestWithParam<PendingAttachRow> {};

// The module's request time-out in these runs, seconds.
constexpr int kPendingTimeout = 4;

// Once the cloud has handled the request that fault rule `id` fired on (its
// reply may still be held back): the volume that request attaches.
std::string handled_attach(Harness& h, int id) {
  for (auto const& e : h.request_log()) {
    auto const& entry = e.as_object();
    auto const& faults = entry.at("faults").as_array();
    if (std::none_of(faults.begin(), faults.end(), [&](auto const& f) { return f.template to_number<int>() == id; }))
      continue;
    if (entry.at("status").is_null()) return std::string();
    boost::system::error_code ec;
    boost::json::value const body = boost::json::parse(entry.at("body").as_string(), ec);
    if (ec || !body.is_object() || !body.as_object().if_contains("volumeAttachment")) return std::string();
    return text(body.at("volumeAttachment"), "volumeId");
  }
  return std::string();
}

bool has_device(Harness const& h, std::string const& volume) {
  for (BlockDevice const& d : h.block_devices())
    if (d.volume_id == volume) return true;
  return false;
}

template <class Condition>
bool wait_until(Condition const& done, std::chrono::steady_clock::time_point deadline) {
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::unique_ptr<ChildProcess> start_run(BackupClient const& client, Path path, Vm const& vm,
                                        std::string const& name) {
  return path == Path::backup ? client.start_backup(vm.id, name) : client.start_restore(name, RestoreRequest(true));
}

TEST_P(PendingAttachment, TheWaitingRunNeverGetsTheOthersDisk) {
  PendingAttachRow const& row = GetParam();
  fs::remove("/opt/kestrova/log/ks_module_rustack.log");
  Harness h;
  h.cloud().set_polls(quick_polls());
  TwoServers const two(h);
  Vm const& a = two.a;
  Vm const& b = two.b;
  std::string const& bytes_a = two.bytes_a;
  std::string const& bytes_b = two.bytes_b;
  ASSERT_NE(bytes_a, bytes_b);
  kstest::TempDir store_a, store_b;
  BackupClient client_a(h, store_a.str()), client_b(h, store_b.str());
  // A restore restores a backup of its own server.
  if (row.first == Path::restore) {
    ClientRun const made = client_a.backup(a.id, "alpha-full");
    ASSERT_EQ(made.result.status, 0) << made.result.out << h.log_text();
  }
  if (row.second == Path::restore) {
    ClientRun const made = client_b.backup(b.id, "beta-full");
    ASSERT_EQ(made.result.status, 0) << made.result.out << h.log_text();
  }
  ModuleConfig config;
  config.timeout = kPendingTimeout;
  // A's clean-up waits while its volume is still attaching, B for its own
  // attachment: longer than the steps of the test take.
  config.volume_attachment_timeout = 100;
  h.write_config(config);
  h.set_device_faults({{"by_id", false}});
  CloudObjects const before = cloud_objects(h.inventory());

  // A's request is carried out at once and answered only after A gave up on
  // it; its volume stays "attaching" until the test lets the cloud finish,
  // as a slow hypervisor would. B's attachment, too, finishes only when the
  // test says so: once A's disk is there.
  auto const rule = [&](std::string const& text) {
    return h.cloud().add_fault(boost::json::parse(text).as_object());
  };
  int const first_attach = rule("{" ATTACHMENTS R"(, "nth": 1, "polls": 1000, "delay_reply": )" +
                                std::to_string(kPendingTimeout + 2) + "}");
  int const second_attach = rule("{" ATTACHMENTS R"(, "nth": 2, "polls": 1000})");

  auto run_a = start_run(client_a, row.first, a, "alpha-full");
  ASSERT_TRUE(fired(h, first_attach)) << h.log_text();
  auto const sent = std::chrono::steady_clock::now();
  std::string va;
  ASSERT_TRUE(wait_until([&] { return !(va = handled_attach(h, first_attach)).empty(); },
                         sent + std::chrono::seconds(30)));
  // A's first detach of it is held past A's time-out too (the cloud carries
  // it out later), so that A's disk stays a while once it is there.
  rule(R"({"method": "DELETE", "path": ".*/os-volume_attachments/)" + va + R"(", "delay": )" +
       std::to_string(2 * kPendingTimeout) + "}");
  if (!row.second_disk_shows)
    h.set_device_fault_rules({boost::json::object{{"volumes", boost::json::array{va}}, {"by_id", false}},
                              boost::json::object{{"device", "none"}, {"by_id", false}}});

  auto run_b = start_run(client_b, row.second, b, "beta-full");
  // The log shows it at once (standard output comes in batches).
  ASSERT_TRUE(wait_until(
      [&] {
        return h.log_text().find("Waiting while another module process attaches a volume to this VM") !=
               std::string::npos;
      },
      std::chrono::steady_clock::now() + std::chrono::seconds(60)))
      << h.log_text();
  auto clean_up = sent + std::chrono::seconds(kPendingTimeout);
  if (row.signal) {
    ASSERT_LT(std::chrono::steady_clock::now(), clean_up) << "B came to the attach lock after A's time-out";
    run_a->send_signal(SIGTERM);
    clean_up = std::chrono::steady_clock::now();
  }
  // The cloud finishes A's attachment once B has sent its own attach
  // request, or, while B still waits for the lock, a few seconds into A's
  // clean-up.
  wait_until([&] { return !handled_attach(h, second_attach).empty(); }, clean_up + std::chrono::seconds(3));
  h.cloud().set_object("volumes", va, {{"polls", 0}});
  ASSERT_TRUE(
      wait_until([&] { return has_device(h, va); }, std::chrono::steady_clock::now() + std::chrono::seconds(60)))
      << h.log_text();
  std::string vb;
  ASSERT_TRUE(wait_until([&] { return !(vb = handled_attach(h, second_attach)).empty(); },
                         std::chrono::steady_clock::now() + std::chrono::seconds(120)))
      << h.log_text();
  h.cloud().set_object("volumes", vb, {{"polls", 0}});

  ProcessResult const ra = run_a->wait(std::chrono::seconds(300));
  ProcessResult const rb = run_b->wait(std::chrono::seconds(300));
  ASSERT_TRUE(all_answered(h));
  std::string const log = h.log_text();
  if (row.signal) {
    EXPECT_EQ(ra.status, 17) << ra.out << log;
    EXPECT_EQ(log.find("unable to attach volume '" + va + "'"), std::string::npos) << "A's request ended first\n"
                                                                                  << log;
  } else {
    EXPECT_EQ(ra.status, row.first == Path::backup ? 6 : 7) << ra.out << log;
  }
  // B's device census never saw A's disk arrive.
  EXPECT_EQ(log.find("new block devices appeared"), std::string::npos) << log;
  int const b_failed = row.second == Path::backup ? 6 : 7;
  EXPECT_EQ(rb.status, row.second_disk_shows ? 0 : b_failed) << rb.out << log;

  // Whatever B ended with holds B's bytes, never A's.
  CloudObjects const after = cloud_objects(h.inventory());
  std::string const diff = difference(before, after);
  std::vector<std::string> made_servers, made_volumes;
  for (auto const& [id, status] : after.servers)
    if (!before.servers.count(id)) made_servers.push_back(id);
  for (auto const& [id, status] : after.volumes)
    if (!before.volumes.count(id)) made_volumes.push_back(id);
  if (rb.status == 0 && row.second == Path::backup) {
    ASSERT_TRUE(client_b.keep("beta-full"));
    ClientRun const extract = client_b.restore("beta-full", RestoreRequest(true, "", "without_deployment_restore:yes"));
    ASSERT_EQ(extract.result.status, 0) << extract.result.out << h.log_text();
    std::string const image = extracted_image(client_b, "beta-full");
    EXPECT_FALSE(image == bytes_a) << "the backup holds A's disk";
    EXPECT_TRUE(image == bytes_b) << "the backup does not hold B's disk (" << image.size() << " bytes)";
  }
  bool const b_restored = rb.status == 0 && row.second == Path::restore;
  if (b_restored) {
    ASSERT_EQ(made_servers.size(), 1u) << diff << log;
    ASSERT_EQ(made_volumes.size(), 1u) << diff << log;
    auto const where = after.attachments.find(made_volumes[0]);
    ASSERT_NE(where, after.attachments.end()) << diff;
    EXPECT_EQ(where->second.rfind(made_servers[0], 0), 0u) << diff;
    EXPECT_TRUE(h.read_volume(made_volumes[0]) == bytes_b) << "B's image went elsewhere";
  } else {
    // Nothing of either run is left.
    EXPECT_EQ(after, before) << diff << log;
  }
  EXPECT_FALSE(after.volumes.count(va)) << diff;
  EXPECT_TRUE(h.read_volume(a.volume_ids[0]) == bytes_a) << "A's server's volume changed";
  EXPECT_TRUE(h.block_devices().empty());
}

INSTANTIATE_TEST_SUITE_P(
    ConcurrentModules, PendingAttachment,
    ::testing::Values(
        PendingAttachRow{"backup_attach_times_out_backup_waits", Path::backup, Path::backup, false},
        PendingAttachRow{"restore_attach_times_out_restore_waits", Path::restore, Path::restore, false},
        PendingAttachRow{"backup_sigterm_while_attaching_restore_waits", Path::backup, Path::restore, true},
        PendingAttachRow{"restore_sigterm_while_attaching_backup_waits", Path::restore, Path::backup, true},
        // Only A's disk ever appears: B would take it for its own.
        PendingAttachRow{"backup_attach_times_out_backup_waits_its_disk_never_shows", Path::backup, Path::backup,
                         false, false}),
    [](::testing::TestParamInfo<PendingAttachRow> const& info) { return std::string(info.param.name); });

// Two restores of one server's two backup records at once on one Kestrova
// VM, the second started a second after the first's first volume create
// reached the cloud; that request's connection is dropped a few seconds
// later, before or after the cloud made the volume. Both copies have the
// same name, description and size. The first restore finds its own volume
// or none and fails cleanly (7, nothing of its own left); the second waits
// for the first's lookup to end and succeeds (0), and nothing of it is
// deleted. The volume lists come two to a page.
struct ConcurrentRow {
  char const* name;
  char const* fault;  // the rule of the first volume create
};

void PrintTo(ConcurrentRow const& row, std::ostream* out) { *out << row.name; }

class ConcurrentRestores : public ::testing::TestWithParam<ConcurrentRow> {};

// Two backup records of one server, "db-one" and "db-two".
void back_up_twice(Harness& h, BackupClient& client, Vm const& vm) {
  for (char const* name : {"db-one", "db-two"}) {
    ClientRun const backup = client.backup(vm.id, name);
    ASSERT_EQ(backup.result.status, 0) << backup.result.out << h.log_text();
  }
}

TEST_P(ConcurrentRestores, NeitherTakesTheOthersVolume) {
  ConcurrentRow const& row = GetParam();
  fs::remove("/opt/kestrova/log/ks_module_rustack.log");
  Harness h;
  h.cloud().set_polls(quick_polls());
  kstest::TempDir store;
  BackupClient client(h, store.str());
  Vm const vm = h.make_vm();
  ASSERT_NO_FATAL_FAILURE(back_up_twice(h, client, vm));
  h.cloud().control("POST", "options", R"({"volume_page_limit": 2})");
  // A new volume stays "creating" for a few seconds, as in a real cloud, so
  // that the second restore's copy is in a state a create gives while the
  // first one looks; the first restore's looks pause two real seconds.
  boost::json::object polls = quick_polls();
  polls["volume_create"] = 3;
  h.cloud().set_polls(polls);
  h.cap_clock_rate(1);
  CloudObjects const before = cloud_objects(h.inventory());
  std::size_t const log_start = h.request_log().size();
  int const rule = h.cloud().add_fault(boost::json::parse(row.fault).as_object());

  auto first = client.start_restore("db-one", RestoreRequest(true));
  ASSERT_TRUE(fired(h, rule)) << h.log_text();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  auto second = client.start_restore("db-two", RestoreRequest(true));
  ProcessResult const r1 = first->wait(std::chrono::seconds(300));
  ProcessResult const r2 = second->wait(std::chrono::seconds(300));
  ASSERT_TRUE(all_answered(h));
  std::string const log = h.log_text();
  EXPECT_EQ(r1.status, 7) << r1.out << log;
  EXPECT_EQ(r2.status, 0) << r2.out << log;
  EXPECT_NE(log.find("Waiting while another module process creates an object in the cloud"), std::string::npos)
      << log;

  // What is new is the second restore's server and its two volumes, on it.
  CloudObjects const after = cloud_objects(h.inventory());
  std::string const diff = difference(before, after);
  std::vector<std::string> made_servers, made_volumes;
  for (auto const& [id, status] : after.servers)
    if (!before.servers.count(id)) made_servers.push_back(id);
  for (auto const& [id, status] : after.volumes)
    if (!before.volumes.count(id)) made_volumes.push_back(id);
  ASSERT_EQ(made_servers.size(), 1u) << diff << log;
  EXPECT_EQ(made_volumes.size(), vm.volume_ids.size()) << diff << log;
  for (std::string const& id : made_volumes) {
    auto const where = after.attachments.find(id);
    ASSERT_NE(where, after.attachments.end()) << id << " is on no server\n" << diff;
    EXPECT_EQ(where->second.rfind(made_servers[0], 0), 0u) << id << " is not on the new server\n" << diff;
  }
  for (auto const& [id, status] : after.snapshots) EXPECT_TRUE(before.snapshots.count(id)) << id << "\n" << diff;
  EXPECT_TRUE(h.block_devices().empty());
  // Nothing of the second restore was ever asked to go.
  std::vector<std::string> kept = made_volumes;
  kept.push_back(made_servers[0]);
  boost::json::array const requests = h.request_log();
  for (std::size_t i = log_start; i < requests.size(); ++i) {
    auto const& e = requests[i].as_object();
    if (e.at("method").as_string() != "DELETE") continue;
    std::string const path(e.at("path").as_string());
    for (std::string const& id : kept)
      EXPECT_FALSE(std::regex_search(path, std::regex("/(volumes|servers)/" + id + "$"))) << path << "\n" << log;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ConcurrentRestores,
    ::testing::Values(ConcurrentRow{"first_volume_create_dropped_before_it_is_made",
                                    "{" VOLUMES R"(, "delay": 3, "drop": true})"},
                      ConcurrentRow{"first_volume_create_dropped_after_it_is_made",
                                    "{" VOLUMES R"(, "delay_reply": 3, "drop_reply": true})"}),
    [](::testing::TestParamInfo<ConcurrentRow> const& info) { return std::string(info.param.name); });

// The process that holds the attach lock now, by the kernel's lock table;
// 0 when none does.
pid_t attach_lock_holder() {
  int const fd = ::open("/opt/kestrova/var/rustack-attach.lock", O_RDWR | O_CLOEXEC);
  if (fd < 0) return 0;
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  pid_t holder = 0;
  if (::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK) holder = probe.l_pid;
  ::close(fd);
  return holder;
}

// A failed attach request whose volume the cloud may still attach (an
// answer of 500) keeps the attach lock through the clean-up until the volume
// is removed; one the cloud refused (409) attaches nothing, and the lock
// goes before the clean-up. The clean-up is caught at its volume delete,
// which the cloud holds for a while.
struct FailedAttachRow {
  char const* name;
  Path path;
  int status;  // the answer to the attach request
  bool kept;
};

void PrintTo(FailedAttachRow const& row, std::ostream* out) { *out << row.name; }

class FailedAttachRequest : public ::testing::TestWithParam<FailedAttachRow> {};

TEST_P(FailedAttachRequest, KeepsTheAttachLockThroughTheCleanUpWhileItMayBeCarriedOut) {
  FailedAttachRow const& row = GetParam();
  fs::remove("/opt/kestrova/log/ks_module_rustack.log");
  Harness h;
  h.cloud().set_polls(quick_polls());
  kstest::TempDir store;
  BackupClient client(h, store.str());
  Vm const vm = h.make_vm({"alpha", {VolumeSpec("alpha-root", 1, true, true)}});
  if (row.path == Path::restore) {
    ClientRun const made = client.backup(vm.id, "alpha-full");
    ASSERT_EQ(made.result.status, 0) << made.result.out << h.log_text();
  }
  CloudObjects const before = cloud_objects(h.inventory());
  h.cloud().add_fault(boost::json::parse("{" ATTACHMENTS R"(, "status": )" + std::to_string(row.status) + "}")
                          .as_object());
  int const held_delete = h.cloud().add_fault(
      boost::json::parse(R"({"method": "DELETE", "path": ".*/volumes/.*", "delay": 2})").as_object());

  auto run = start_run(client, row.path, vm, "alpha-full");
  ASSERT_TRUE(fired(h, held_delete)) << h.log_text();
  pid_t const holder = attach_lock_holder();
  ProcessResult const r = run->wait(std::chrono::seconds(300));
  std::string const log = h.log_text();
  EXPECT_EQ(r.status, row.path == Path::backup ? 6 : 7) << r.out << log;
  EXPECT_EQ(holder, row.kept ? run->pid() : 0) << log;
  EXPECT_EQ(attach_lock_holder(), 0);
  EXPECT_EQ(cloud_objects(h.inventory()), before) << difference(before, cloud_objects(h.inventory()));
  EXPECT_TRUE(h.block_devices().empty());
}

INSTANTIATE_TEST_SUITE_P(Requests, FailedAttachRequest,
                         ::testing::Values(FailedAttachRow{"backup_attach_refused", Path::backup, 409, false},
                                           FailedAttachRow{"backup_attach_server_error", Path::backup, 500, true},
                                           FailedAttachRow{"restore_attach_refused", Path::restore, 409, false},
                                           FailedAttachRow{"restore_attach_server_error", Path::restore, 500, true}),
                         [](::testing::TestParamInfo<FailedAttachRow> const& info) {
                           return std::string(info.param.name);
                         });

// The guest step of a backup's clean-up throws: an exception injected at the
// first one-second pause of the owed "after" script's status polls, the
// failure's clean-up after a failed attach request (500) and the shutdown's
// after SIGTERM while the attach request is out. The steps after it still
// run: the copy and the snapshot are removed, the attach lock kept for the
// pending attachment stays until the copy's delete (which the cloud holds),
// and the local files go.
// The process has ended (a zombie its parent has not waited for yet).
bool has_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  std::string::size_type const close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z';
}

struct ThrowingGuestRow {
  char const* name;
  char const* attach_fault;  // held by its "delay" while the test arms the fault
  bool signal;               // SIGTERM while the attach request is out
  int status;
};

void PrintTo(ThrowingGuestRow const& row, std::ostream* out) { *out << row.name; }

class ThrowingGuestStep : public ::testing::TestWithParam<ThrowingGuestRow> {};

TEST_P(ThrowingGuestStep, TheStepsAfterItStillRun) {
  ThrowingGuestRow const& row = GetParam();
  char const* const freeze = "/opt/app/freeze";
  char const* const thaw = "/opt/app/thaw";
  fs::remove("/opt/kestrova/log/ks_module_rustack.log");
  Harness h;
  h.cloud().set_polls(quick_polls());
  Vm const vm = h.make_vm({"alpha", {VolumeSpec("alpha-root", 1, true, true)}});
  // "after" runs past one status poll, so its wait pauses once.
  h.set_virsh_fixture({{"hosts", {"192.168.100.12"}},
                       {"scripts",
                        {{{"path", freeze}, {"exitcode", 0}}, {{"path", thaw}, {"exitcode", 0}, {"polls", 1}}}}});
  kstest::TempDir faults;
  std::string const armed = (faults / "armed").string();
  h.throw_at_sleep(std::chrono::seconds(1), armed);
  kstest::TempDir store;
  BackupClient client(h, store.str());
  CloudObjects const before = cloud_objects(h.inventory());
  int const attach = h.cloud().add_fault(boost::json::parse(row.attach_fault).as_object());
  int const held_delete = h.cloud().add_fault(
      boost::json::parse(R"({"method": "DELETE", "path": ".*/volumes/.*", "delay": 2})").as_object());

  auto run = client.start_backup(vm.id, "alpha-full", "",
                                 std::string("script_before_snapshot:") + freeze + ",script_after_snapshot:" + thaw);
  ASSERT_TRUE(fired(h, attach)) << h.log_text();
  // The module waits for the attach reply: no sleep of its own until then.
  kstest::write_file(armed, "");
  if (row.signal) run->send_signal(SIGTERM);
  // The copy's delete, or the end of a run that never sends one.
  bool const deleted = fired(h, held_delete, [&] { return has_ended(run->pid()); });
  pid_t const holder = deleted ? attach_lock_holder() : 0;
  ProcessResult const r = run->wait(std::chrono::seconds(300));
  ASSERT_TRUE(all_answered(h));
  std::string const log = h.log_text();
  EXPECT_EQ(r.status, row.status) << r.out << log;
  EXPECT_NE(log.find(": clean-up: the owed 'after' script: injected fault: a sleep of 1000 ms"), std::string::npos)
      << log;
  std::size_t thaws = 0;
  for (VirshCall const& c : h.virsh_calls())
    if (c.request().is_object() && c.request().at("execute") == "guest-exec" &&
        c.request().at("arguments").at("path") == thaw)
      ++thaws;
  EXPECT_EQ(thaws, 1u) << "'after' starts once, from the clean-up";
  EXPECT_TRUE(deleted) << log;
  EXPECT_EQ(holder, run->pid()) << log;
  EXPECT_EQ(attach_lock_holder(), 0);
  EXPECT_EQ(cloud_objects(h.inventory()), before) << difference(before, cloud_objects(h.inventory()));
  EXPECT_TRUE(h.block_devices().empty());
  // The descriptions and the list file went too.
  for (fs::recursive_directory_iterator it(h.task_dir()), end; it != end; ++it)
    EXPECT_TRUE(fs::is_directory(it->symlink_status())) << it->path();
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ThrowingGuestStep,
    ::testing::Values(ThrowingGuestRow{"failure_clean_up", "{" ATTACHMENTS R"(, "delay": 2, "status": 500})", false, 6},
                      ThrowingGuestRow{"shutdown_clean_up", "{" ATTACHMENTS R"(, "delay": 3})", true, 17}),
    [](::testing::TestParamInfo<ThrowingGuestRow> const& info) { return std::string(info.param.name); });

// The shutdown's clean-up of a restore stopped by SIGTERM while its server
// create is out: its server step throws (an injected fault at the first
// one-second pause of the wait for the server to go, its delete sent). The
// server is named as left behind, and the restored volumes are removed all
// the same.
TEST(ThrowingCleanUpStep, TheRestoredVolumesGoWhenTheServerStepThrows) {
  Vm const restored_from = shared_backup().vm;
  fs::remove("/opt/kestrova/log/ks_module_rustack.log");
  Harness h;
  kstest::TempDir store;
  BackupClient client(h, store.str());
  client.adopt("db-full", shared_backup().snapshot, shared_backup().archive);
  h.cloud().set_polls(quick_polls());
  kstest::TempDir faults;
  std::string const armed = (faults / "armed").string();
  h.throw_at_sleep(std::chrono::seconds(1), armed);
  CloudObjects const before = cloud_objects(h.inventory());
  int const create = h.cloud().add_fault(boost::json::parse("{" SERVERS R"(, "delay": 3})").as_object());

  auto run = client.start_restore("db-full", RestoreRequest(true));
  ASSERT_TRUE(fired(h, create)) << h.log_text();
  // The module waits for the create's reply: no sleep of its own until then.
  kstest::write_file(armed, "");
  run->send_signal(SIGTERM);
  ProcessResult const r = run->wait(std::chrono::seconds(300));
  ASSERT_TRUE(all_answered(h));
  std::string const log = h.log_text();
  EXPECT_EQ(r.status, 17) << r.out << log;
  EXPECT_NE(log.find(": clean-up: the restored server: injected fault: a sleep of 1000 ms"), std::string::npos)
      << log;
  EXPECT_TRUE(log_has(log, "Error: virtual void KsModuleRuStack::handle_shutdown_signal\\(\\): server '[^']+' named "
                           "'[^']+' is left behind$"))
      << log;
  CloudObjects const after = cloud_objects(h.inventory());
  EXPECT_EQ(after.volumes, before.volumes) << difference(before, after);
  EXPECT_EQ(after.snapshots, before.snapshots) << difference(before, after);
  EXPECT_TRUE(h.block_devices().empty());
}

// A restore that waits for another's create lock ends at once on SIGTERM
// (17, nothing made): the lock holds no signal back.
TEST(CreateLock, ATerminationWhileWaitingForItEndsTheRunAtOnce) {
  fs::remove("/opt/kestrova/log/ks_module_rustack.log");
  Harness h;
  h.cloud().set_polls(quick_polls());
  kstest::TempDir store;
  BackupClient client(h, store.str());
  Vm const vm = h.make_vm();
  ASSERT_NO_FATAL_FAILURE(back_up_twice(h, client, vm));
  h.cap_clock_rate(1);
  CloudObjects const before = cloud_objects(h.inventory());
  int const rule = h.cloud().add_fault(boost::json::parse("{" VOLUMES R"(, "delay": 8, "drop": true})").as_object());
  auto first = client.start_restore("db-one", RestoreRequest(true));
  ASSERT_TRUE(fired(h, rule)) << h.log_text();
  auto second = client.start_restore("db-two", RestoreRequest(true));
  auto const waiting = [&] {
    return h.log_text().find("Waiting while another module process creates an object in the cloud") !=
           std::string::npos;
  };
  auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!waiting() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(waiting()) << h.log_text();
  auto const signalled = std::chrono::steady_clock::now();
  second->send_signal(SIGTERM);
  ProcessResult const r2 = second->wait(std::chrono::seconds(60));
  auto const took = std::chrono::steady_clock::now() - signalled;
  ProcessResult const r1 = first->wait(std::chrono::seconds(300));
  ASSERT_TRUE(all_answered(h));
  std::string const log = h.log_text();
  EXPECT_EQ(r2.status, 17) << r2.out << log;
  // The first one holds the lock for several seconds more.
  EXPECT_LT(took, std::chrono::seconds(4)) << log;
  EXPECT_NE(log.find("Module was terminated. PID: "), std::string::npos) << log;
  EXPECT_EQ(r1.status, 7) << r1.out << log;
  EXPECT_EQ(cloud_objects(h.inventory()), before) << difference(before, cloud_objects(h.inventory()));
  EXPECT_TRUE(h.block_devices().empty());
}

}  // namespace
