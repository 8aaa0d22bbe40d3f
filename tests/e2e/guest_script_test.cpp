// Which scripts a backup runs inside the guest, through virsh and the guest
// agent, for each server state, administrator account, hypervisor type and
// choice of script: the expected guest-exec calls, in order.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "e2e/backup_client.h"
#include "e2e/cloud_objects.h"

namespace fs = boost::filesystem;
using namespace kstest::e2e;

namespace {

char const* const kDefault = "/opt/kestrova/scripts/rustack.sh";
char const* const kFreeze = "/opt/app/freeze";
char const* const kThaw = "/opt/app/thaw";

// One guest-exec request: the program and its arguments, "program arg ...".
using Exec = std::string;

struct GuestRow {
  char const* name;
  char const* status;        // of the server
  bool admin;                // an administrator account in the module configuration
  char const* hypervisor;    // the server's hypervisor (node3 is not QEMU)
  char const* before;        // script_before_snapshot, empty: not given
  char const* after;         // script_after_snapshot
  bool default_in_guest;     // /opt/kestrova/scripts/rustack.sh exists in the guest
  bool later_failure;        // the second attachment is refused after the first script ran
  std::vector<Exec> calls;   // expected guest-exec requests
  // The guest beyond the standard one: rules that come first, other members.
  boost::json::array rules = {};
  boost::json::object guest = {};
  char const* params = "";  // more module parameters
  int exit_code = -1;       // -1: 6 after a later failure, else 0
  std::string line = "";    // a text of the log
};

void PrintTo(GuestRow const& row, std::ostream* out) { *out << row.name; }

std::string probe() { return std::string("/usr/bin/test -f ") + kDefault; }
std::string call(char const* script, char const* arg) { return std::string(script) + " " + arg; }

std::vector<GuestRow> rows() {
  char const* const qemu = "node2.cloud.test";
  char const* const other = "node3.cloud.test";
  return {
      {"default_script_absent", "ACTIVE", true, qemu, "", "", false, false, {probe()}},
      {"default_script_present", "ACTIVE", true, qemu, "", "", true, false,
       {probe(), call(kDefault, "before"), call(kDefault, "after")}},
      {"before_given", "ACTIVE", true, qemu, kFreeze, "", true, false, {call(kFreeze, "before")}},
      {"after_given_default_absent", "ACTIVE", true, qemu, "", kThaw, false, false, {probe(), call(kThaw, "after")}},
      {"after_given_default_present", "ACTIVE", true, qemu, "", kThaw, true, false,
       {probe(), call(kDefault, "before"), call(kThaw, "after")}},
      {"both_given", "ACTIVE", true, qemu, kFreeze, kThaw, true, false,
       {call(kFreeze, "before"), call(kThaw, "after")}},
      {"server_not_active", "SHUTOFF", true, qemu, kFreeze, kThaw, true, false, {}},
      {"no_admin_account", "ACTIVE", false, qemu, kFreeze, kThaw, true, false, {}},
      {"hypervisor_not_qemu", "ACTIVE", true, other, kFreeze, kThaw, true, false, {}},
      // A guest whose "before" script ran gets its "after" script also when
      // the backup fails later.
      {"both_given_later_failure", "ACTIVE", true, qemu, kFreeze, kThaw, true, true,
       {call(kFreeze, "before"), call(kThaw, "after")}},
      {"default_present_later_failure", "ACTIVE", true, qemu, "", "", true, true,
       {probe(), call(kDefault, "before"), call(kDefault, "after")}},
      // The probe has a pause and the poll after it to find the file.
      {"probe_slower_than_its_first_poll", "ACTIVE", true, qemu, "", "", false, false,
       {probe(), call(kDefault, "before"), call(kDefault, "after")},
       {{{"path", "/usr/bin/test"}, {"args", {"-f", kDefault}}, {"exitcode", 0}, {"polls", 1}}}},
      // A "before" script the agent did not start owes no "after".
      {"before_missing", "ACTIVE", true, qemu, kFreeze, kThaw, true, false, {call(kFreeze, "before")},
       {{{"path", kFreeze}, {"exec_error", "Failed to execute child process \u201c/opt/app/freeze\u201d (No such file "
                                           "or directory)"}}},
       {}, "", 6, "Info: The script '/opt/app/thaw' with 'after' is not run inside VM "},
      {"before_not_executable", "ACTIVE", true, qemu, kFreeze, kThaw, true, false, {call(kFreeze, "before")},
       {{{"path", kFreeze}, {"exec_error", "Failed to execute child process \u201c/opt/app/freeze\u201d (Permission "
                                           "denied)"}}},
       {}, "", 6, "Guest agent command failed, error was \\'Failed to execute child process"},
      {"domain_not_running", "ACTIVE", true, qemu, kFreeze, kThaw, true, false, {call(kFreeze, "before")}, {},
       {{"running", false}}, "", 6, "error: Requested operation is not valid: domain is not running'"},
      {"agent_not_connected", "ACTIVE", true, qemu, kFreeze, kThaw, true, false, {call(kFreeze, "before")}, {},
       {{"agent", false}}, "", 6, "error: Guest agent is not responding: QEMU guest agent is not connected'"},
      {"unknown_domain", "ACTIVE", true, qemu, kFreeze, kThaw, true, false, {call(kFreeze, "before")}, {},
       {{"domains", {"instance-99999999"}}}, "", 6, "error: failed to get domain \\'"},
      // Without a configured script the probe fails the same way: no scripts.
      {"default_agent_hung", "ACTIVE", true, qemu, "", "", true, false, {probe()}, {}, {{"agent", "hung"}}, "", 0,
       ": internal VM script execution timed out"},
      // A "before" script that the agent started owes its "after" script
      // however it ended.
      {"before_fails", "ACTIVE", true, qemu, kFreeze, kThaw, true, false,
       {call(kFreeze, "before"), call(kThaw, "after")}, {{{"path", kFreeze}, {"exitcode", 3}}}, {}, "", 6,
       ": internal VM script returned: 3"},
      {"before_killed", "ACTIVE", true, qemu, kFreeze, kThaw, true, false,
       {call(kFreeze, "before"), call(kThaw, "after")}, {{{"path", kFreeze}, {"signal", 9}}}, {}, "", 6,
       ": internal VM script was killed by signal 9"},
      {"before_times_out", "ACTIVE", true, qemu, kFreeze, kThaw, true, false,
       {call(kFreeze, "before"), call(kThaw, "after")}, {{{"path", kFreeze}, {"never", true}}}, {},
       "execution_script_timeout:2", 6,
       "Warning: The 'before' script '/opt/app/freeze' still runs inside VM "},
      {"before_status_unknown", "ACTIVE", true, qemu, kFreeze, kThaw, true, false,
       {call(kFreeze, "before"), call(kThaw, "after")}, {{{"path", kFreeze}, {"status_error", "agent gone"}}}, {},
       "", 6, "Warning: Whether the 'before' script '/opt/app/freeze' still runs inside VM "},
  };
}

// The standard seed and a hypervisor that is not QEMU.
std::string seed_with_other_hypervisor() {
  boost::json::value seed = boost::json::parse(kstest::FakeCloud::standard_seed());
  seed.at("hypervisors").as_array().push_back(
      {{"hypervisor_hostname", "node3.cloud.test"}, {"hypervisor_type", "VMware"}, {"host_ip", "192.168.100.13"}});
  return boost::json::serialize(seed);
}

boost::json::object guest(bool default_in_guest, boost::json::array scripts = {}) {
  scripts.push_back(
      {{"path", "/usr/bin/test"}, {"args", {"-f", kDefault}}, {"exitcode", default_in_guest ? 0 : 1}});
  // The scripts take a poll or two, so the module waits for them.
  for (char const* s : {kDefault, kFreeze, kThaw}) scripts.push_back({{"path", s}, {"exitcode", 0}, {"polls", 1}});
  return {{"hosts", {"192.168.100.12", "192.168.100.13"}}, {"scripts", scripts}};
}

class GuestScripts : public ::testing::TestWithParam<GuestRow> {};

TEST_P(GuestScripts, RunAsTheTableSays) {
  GuestRow const& row = GetParam();
  fs::remove("/opt/kestrova/log/ks_module_rustack.log");
  HarnessOptions options;
  options.seed_json = seed_with_other_hypervisor();
  if (!row.admin) options.config.admin_name.clear();
  Harness h(options);
  h.cloud().set_polls(quick_polls());
  VmSpec spec;
  spec.status = row.status;
  spec.hypervisor_hostname = row.hypervisor;
  Vm const vm = h.make_vm(spec);
  boost::json::object fixture = guest(row.default_in_guest, row.rules);
  for (auto const& member : row.guest) fixture[member.key()] = member.value();
  h.set_virsh_fixture(fixture);
  if (row.later_failure)
    h.cloud().add_fault({{"method", "POST"}, {"path", ".*/os-volume_attachments"}, {"nth", 2}, {"status", 500}});
  kstest::TempDir store;
  BackupClient client(h, store.str());
  CloudObjects const before = cloud_objects(h.inventory());

  std::string params;
  if (*row.before) params += std::string("script_before_snapshot:") + row.before;
  if (*row.after) params += std::string(params.empty() ? "" : ",") + "script_after_snapshot:" + row.after;
  if (*row.params) params += std::string(params.empty() ? "" : ",") + row.params;
  ClientRun const run = client.backup(vm.id, "db-full", "", params);
  int const status = row.exit_code >= 0 ? row.exit_code : row.later_failure ? 6 : 0;
  EXPECT_EQ(run.result.status, status) << run.command_line() << "\n" << h.log_text();
  EXPECT_NE(h.log_text().find(row.line), std::string::npos) << row.line << "\n" << h.log_text();
  EXPECT_EQ(h.log_text().find("whose 'before' script has run"), std::string::npos) << h.log_text();

  std::vector<Exec> execs;
  for (VirshCall const& c : h.virsh_calls()) {
    boost::json::value const request = c.request();
    if (request.is_null() || request.at("execute") != "guest-exec") continue;
    // Every agent command goes to the server's domain on its hypervisor, in the C locale.
    EXPECT_EQ(c.argv.at(1), "qemu+ssh://root@192.168.100.12/system");
    EXPECT_EQ(c.argv.at(3), vm.instance_name);
    EXPECT_EQ(c.lang, "C");
    Exec e(request.at("arguments").at("path").as_string());
    for (auto const& a : request.at("arguments").at("arg").as_array()) e += " " + std::string(a.as_string());
    execs.push_back(e);
  }
  EXPECT_EQ(execs, row.calls) << h.log_text();

  // The hypervisor is asked only when scripts may run at all; over ssh its
  // host is probed before the first agent command.
  bool queried = false;
  for (auto const& e : h.request_log())
    queried |= e.at("path").as_string() == "/nova-api/v2/os-hypervisors/detail";
  EXPECT_EQ(queried, std::string(row.status) == "ACTIVE" && row.admin);
  if (!row.calls.empty()) {
    std::vector<boost::json::object> const ssh = h.ssh_calls();
    ASSERT_FALSE(ssh.empty());
    EXPECT_EQ(ssh.front().at("host").as_string(), "192.168.100.12");
  }
  EXPECT_EQ(cloud_objects(h.inventory()), before);
}

INSTANTIATE_TEST_SUITE_P(Matrix, GuestScripts, ::testing::ValuesIn(rows()),
                         [](::testing::TestParamInfo<GuestRow> const& info) { return std::string(info.param.name); });

// A shutdown signal while the "before" script runs: its owed "after" script
// waits until "before" has ended, or its time-out is spent, and the run
// still ends with 17 and leaves nothing in the cloud.
struct SignalRow {
  char const* name;
  boost::json::object freeze;  // the rule of the "before" script
  char const* timeout;         // execution_script_timeout
  std::string line;            // a text of the log
  int within = 0;              // seconds from the signal to the end of the run; 0: not timed
};

void PrintTo(SignalRow const& row, std::ostream* out) { *out << row.name; }

class SignalDuringBefore : public ::testing::TestWithParam<SignalRow> {};

TEST_P(SignalDuringBefore, AfterWaitsForBefore) {
  SignalRow const& row = GetParam();
  fs::remove("/opt/kestrova/log/ks_module_rustack.log");
  Harness h;
  h.cloud().set_polls(quick_polls());
  // The status polls of "before" on the real clock, so the signal comes
  // while it runs.
  h.cap_clock_rate(1);
  Vm const vm = h.make_vm();
  boost::json::object freeze = row.freeze;
  freeze["path"] = kFreeze;
  h.set_virsh_fixture(guest(false, {freeze}));
  kstest::TempDir store;
  BackupClient client(h, store.str());
  CloudObjects const before = cloud_objects(h.inventory());

  std::unique_ptr<ChildProcess> run = client.start_backup(
      vm.id, "db-full", "",
      std::string("script_before_snapshot:") + kFreeze + ",script_after_snapshot:" + kThaw +
          ",execution_script_timeout:" + row.timeout);
  auto polled = [&] {
    for (VirshCall const& c : h.virsh_calls())
      if (c.request().is_object() && c.request().at("execute") == "guest-exec-status") return true;
    return false;
  };
  for (int i = 0; i < 300 && !polled(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(polled()) << h.log_text();
  auto const signalled = std::chrono::steady_clock::now();
  run->send_signal(SIGTERM);
  ProcessResult const r = run->wait(std::chrono::seconds(120));
  auto const took = std::chrono::steady_clock::now() - signalled;
  std::string const log = h.log_text();
  EXPECT_EQ(r.status, 17) << log;
  if (row.within > 0) {
    EXPECT_LT(took, std::chrono::seconds(row.within)) << log;
  }

  // "after" starts once, after the last status poll of "before".
  std::vector<std::string> order;
  for (VirshCall const& c : h.virsh_calls()) {
    boost::json::value const request = c.request();
    if (request.is_null()) continue;
    if (request.at("execute") == "guest-exec")
      order.emplace_back(request.at("arguments").at("path").as_string());
    else if (order.back() == kFreeze || order.back() == "status of before")
      order.emplace_back("status of before");
  }
  ASSERT_GE(order.size(), 4u) << log;
  EXPECT_EQ(order.front(), kFreeze);
  EXPECT_EQ(order.back(), kThaw);
  for (std::size_t k = 1; k + 1 < order.size(); ++k) EXPECT_EQ(order[k], "status of before") << k;
  EXPECT_NE(log.find("Info: Waiting for the 'before' script '/opt/app/freeze' (pid "), std::string::npos) << log;
  EXPECT_NE(log.find(row.line), std::string::npos) << row.line << "\n" << log;
  EXPECT_EQ(cloud_objects(h.inventory()), before);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SignalDuringBefore,
    ::testing::Values(
        SignalRow{"before_ends", {{"exitcode", 0}, {"polls", 4}}, "20",
                  "Info: Running the script '/opt/app/thaw' with 'after' inside VM instance-"},
        SignalRow{"before_outlasts_its_time_out", {{"never", true}}, "3",
                  "Warning: The 'before' script '/opt/app/freeze' still runs inside VM "},
        // Each poll answered just inside a call's limit: the wait ends
        // within its total (its pauses left and one time-out more: 6 s),
        // cutting or skipping the poll that would pass it, not after four
        // polls of 2.4 s and three pauses.
        SignalRow{"every_poll_answers_late", {{"never", true}, {"status_delay", 2.4}}, "3",
                  "Warning: Whether the 'before' script '/opt/app/freeze' still runs inside VM ", 10}),
    [](::testing::TestParamInfo<SignalRow> const& info) { return std::string(info.param.name); });

// A start of a guest script that gets no answer may have reached the agent.
// One of "after" (virsh ended by a signal to the module or to itself, or by
// libvirt's own error) is started again from the clean-up after a Warning;
// one of "before" makes "after" owed all the same, after the whole time-out
// of "before". The clean-up holds the ending signals back, so each of its
// virsh calls ends within the script's time-out: a start that hangs there
// too is ended and given up, and the run still ends with nothing left in
// the cloud.
struct CutRow {
  char const* name;
  boost::json::object freeze;  // the rule of the "before" script
  boost::json::array thaw;     // how the starts of "after" end ("exec_plan" of the stand-in)
  std::size_t signal_at;       // SIGTERM to the module once this many starts are logged; 0: none
  int signals;                 // of them; the second once the next start is logged
  int status;
  std::vector<std::string> starts;
  std::string line;      // a text of the log
  bool given_up;         // the clean-up's start of "after" got no answer either
  bool ended_at_limit;   // a start of the clean-up was ended at the script's time-out
  bool before_waited_out;  // the start of "before" got no answer: its whole time-out passed first
};

void PrintTo(CutRow const& row, std::ostream* out) { *out << row.name; }

class SignalDuringAStart : public ::testing::TestWithParam<CutRow> {};

TEST_P(SignalDuringAStart, AfterRunsOnceMoreWithinTheBound) {
  CutRow const& row = GetParam();
  fs::remove("/opt/kestrova/log/ks_module_rustack.log");
  Harness h;
  h.cloud().set_polls(quick_polls());
  // The module's pauses on the real clock: the wait for "before" is timed.
  h.cap_clock_rate(1);
  Vm const vm = h.make_vm();
  boost::json::object freeze = row.freeze;
  freeze["path"] = kFreeze;
  boost::json::object thaw = {{"path", kThaw}, {"exitcode", 0}, {"exec_plan", row.thaw}};
  h.set_virsh_fixture(guest(false, {freeze, thaw}));
  kstest::TempDir store;
  BackupClient client(h, store.str());
  CloudObjects const before = cloud_objects(h.inventory());

  auto starts = [&] {
    std::vector<std::string> out;
    for (VirshCall const& c : h.virsh_calls())
      if (c.request().is_object() && c.request().at("execute") == "guest-exec")
        out.emplace_back(c.request().at("arguments").at("path").as_string());
    return out;
  };
  auto await_starts = [&](std::size_t n) {
    for (int i = 0; i < 1500 && starts().size() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return starts().size() >= n;
  };
  int const timeout = 3;
  std::unique_ptr<ChildProcess> run =
      client.start_backup(vm.id, "db-full", "",
                          std::string("script_before_snapshot:") + kFreeze + ",script_after_snapshot:" + kThaw +
                              ",execution_script_timeout:" + std::to_string(timeout));
  auto signalled = std::chrono::steady_clock::now();
  if (row.signal_at > 0) {
    // virsh has logged the start: the module waits for its answer.
    ASSERT_TRUE(await_starts(row.signal_at)) << h.log_text();
    signalled = std::chrono::steady_clock::now();
    run->send_signal(SIGTERM);
    if (row.signals > 1) {
      ASSERT_TRUE(await_starts(row.signal_at + 1)) << h.log_text();
      run->send_signal(SIGTERM);
    }
  }
  ProcessResult const r = run->wait(std::chrono::seconds(120));
  auto const took = std::chrono::steady_clock::now() - signalled;
  std::string const log = h.log_text();
  EXPECT_EQ(r.status, row.status) << log;
  EXPECT_EQ(starts(), row.starts) << log;
  EXPECT_NE(log.find(row.line), std::string::npos) << row.line << "\n" << log;
  std::string const given_up = ": the script '/opt/app/thaw' with 'after' got no answer to its start inside VM " +
                               vm.instance_name + "; the guest may stay as its 'before' script '/opt/app/freeze' left it";
  EXPECT_EQ(log.find(given_up) != std::string::npos, row.given_up) << log;
  EXPECT_EQ(log.find("got no answer within the script's time-out of 3 seconds and was ended") != std::string::npos,
            row.ended_at_limit)
      << log;
  if (!row.given_up) {
    // The last start got its answer: the script ran to its end.
    EXPECT_EQ(log.find("with 'after' failed inside VM"), std::string::npos) << log;
  }
  if (row.before_waited_out) {
    // No pid of "before" to follow: its whole time-out passed before "after" started.
    EXPECT_GE(took, std::chrono::seconds(timeout)) << log;
  }
  // The time-out of the hung start, a second for its virsh to end, the clean-up.
  if (row.given_up) {
    EXPECT_LT(took, std::chrono::seconds(timeout + 15)) << log;
  }
  EXPECT_EQ(cloud_objects(h.inventory()), before);
  EXPECT_TRUE(h.block_devices().empty());
}

CutRow cut_row(char const* name, boost::json::object freeze, boost::json::array thaw, std::size_t signal_at,
               int signals, int status, std::size_t thaw_starts, std::string line, bool given_up = false) {
  std::vector<std::string> calls{kFreeze};
  calls.insert(calls.end(), thaw_starts, kThaw);
  bool const waited_out = line.find("' may have started inside VM ") != std::string::npos;
  return {name, std::move(freeze), std::move(thaw), signal_at, signals, status, calls, std::move(line), given_up,
          given_up, waited_out};
}

// The clean-up's once more cut by a signal: given up, not ended at a limit.
CutRow once_more_cut(CutRow row) {
  row.given_up = true;
  row.ended_at_limit = false;
  return row;
}

std::vector<CutRow> cut_rows() {
  std::string const again = "Warning: The script '/opt/app/thaw' with 'after' may have started once already inside VM ";
  std::string const may_have_started = "Warning: The 'before' script '/opt/app/freeze' may have started inside VM ";
  boost::json::object const ok = {{"exitcode", 0}};
  return {
      cut_row("module_signalled", ok, {"hang"}, 2, 1, 17, 2, again),
      // "before" failed: the start of "after" is the preparation's clean-up.
      cut_row("module_signalled_in_the_clean_up", {{"exitcode", 3}}, {"hang"}, 2, 1, 17, 2, again),
      cut_row("virsh_signalled", ok, {"killed"}, 0, 0, 6, 2, again),
      cut_row("libvirt_cannot_connect", ok, {"unreachable"}, 0, 0, 6, 2, again),
      // The clean-up's start hangs too: ended at the script's time-out.
      cut_row("retry_hangs_too", ok, {"hang", "hang"}, 2, 1, 17, 2, again, true),
      cut_row("retry_hangs_too_signalled_again", ok, {"hang", "hang"}, 2, 2, 17, 2, again, true),
      cut_row("backup_fails_retry_hangs", ok, {"unreachable", "hang"}, 0, 0, 6, 2, again, true),
      // The failure's clean-up starts "after" once more, and a signal cuts
      // that start: it was the last, the shutdown's clean-up gives it up.
      once_more_cut(cut_row("backup_fails_retry_signalled", ok, {"unreachable", "hang"}, 3, 1, 17, 2, again)),
      once_more_cut(cut_row("agent_lost_retry_signalled", ok, {"disappeared", "hang"}, 3, 1, 17, 2, again)),
      // The start of "before" got no answer: it may run, and "after" is owed.
      cut_row("before_start_signalled", {{"exitcode", 0}, {"exec_plan", {"hang"}}}, {}, 1, 1, 17, 1, may_have_started),
      // libvirt words its time-out and a lost agent alike, whether or not it
      // had written the request: "before" may have started.
      cut_row("before_agent_not_available", {{"exitcode", 0}, {"exec_plan", {"not_responding"}}}, {}, 0, 0, 6, 1,
              may_have_started),
      cut_row("before_agent_disappeared", {{"exitcode", 0}, {"exec_plan", {"disappeared"}}}, {}, 0, 0, 6, 1,
              may_have_started),
      // libvirt checks the agent's channel before it writes: nothing started.
      cut_row("before_agent_not_connected", {{"exitcode", 0}, {"exec_plan", {"not_connected"}}}, {}, 0, 0, 6, 0,
              "Info: The script '/opt/app/thaw' with 'after' is not run inside VM "),
  };
}

INSTANTIATE_TEST_SUITE_P(Rows, SignalDuringAStart, ::testing::ValuesIn(cut_rows()),
                         [](::testing::TestParamInfo<CutRow> const& info) { return std::string(info.param.name); });

// The hypervisor's host_ip goes into "qemu+<protocol>://root@<host>/system"
// and to ssh. One that is no host is refused before virsh or ssh runs with
// it, and the backup then goes on as when the hypervisor cannot be reached:
// without the default script, or failing when a "before" script was asked.
struct AddressRow {
  std::string name;
  std::string host_ip;
  std::string shown;  // how the refusal shows it: in quotes, on one line
  std::string protocol;
  bool refused;  // false: a good address of a hypervisor that cannot be reached
  bool before;   // script_before_snapshot given
  int status;
};

void PrintTo(AddressRow const& row, std::ostream* out) { *out << row.name; }

std::vector<AddressRow> address_rows() {
  struct Host {
    char const* name;
    std::string ip, shown;
  };
  std::vector<Host> const hosts = {
      {"command_query", "1.2.3.4/system?command=/tmp/x&", "'1.2.3.4/system?command=/tmp/x&'"},
      {"user", "user@1.2.3.4", "'user@1.2.3.4'"},
      {"port", "1.2.3.4:16509", "'1.2.3.4:16509'"},
      {"blank", "", "''"},
      {"leading_dash", "-oProxyCommand=/tmp/x", "'-oProxyCommand=/tmp/x'"},
      // The module reads host_ip in its JSON form, so the line end arrives
      // as "\n", whose backslash the quotes escape.
      {"line_end", "192.168.100.12\nMAIN SNAPSHOT FILENAME:/forged",
       "'192.168.100.12\\\\nMAIN SNAPSHOT FILENAME:/forged'"},
      {"ipv6_zone", "[fe80::1%eth0]", "'[fe80::1%eth0]'"},
  };
  std::string const good = "192.168.100.12";
  std::vector<AddressRow> rows;
  for (std::string const protocol : {"ssh", "tcp"}) {
    rows.push_back({"unreachable_" + protocol, good, "", protocol, false, false, 0});
    rows.push_back({"unreachable_before_" + protocol, good, "", protocol, false, true, 6});
    for (Host const& host : hosts)
      rows.push_back({std::string(host.name) + "_" + protocol, host.ip, host.shown, protocol, true, false, 0});
    rows.push_back({"command_query_before_" + protocol, hosts[0].ip, hosts[0].shown, protocol, true, true, 6});
  }
  return rows;
}

std::string seed_with_host_ip(std::string const& host_ip) {
  boost::json::value seed = boost::json::parse(kstest::FakeCloud::standard_seed());
  for (auto& h : seed.at("hypervisors").as_array())
    if (h.at("hypervisor_hostname") == "node2.cloud.test") h.as_object()["host_ip"] = host_ip;
  return boost::json::serialize(seed);
}

class HypervisorAddress : public ::testing::TestWithParam<AddressRow> {};

TEST_P(HypervisorAddress, IsAHostOrNothingRuns) {
  AddressRow const& row = GetParam();
  fs::remove("/opt/kestrova/log/ks_module_rustack.log");
  HarnessOptions options;
  options.seed_json = seed_with_host_ip(row.host_ip);
  options.config.protocol = row.protocol;
  Harness h(options);
  h.cloud().set_polls(quick_polls());
  Vm const vm = h.make_vm();
  // Every address would answer and the guest has the default script, so
  // only the refusal keeps the scripts from running; the control rows make
  // the good address unreachable instead.
  boost::json::object fixture = guest(true);
  if (row.refused) {
    fixture.erase("hosts");
  } else {
    fixture["hosts"] = boost::json::array{"10.9.9.9"};
    h.set_ssh_fixture({});
  }
  h.set_virsh_fixture(fixture);
  kstest::TempDir store;
  BackupClient client(h, store.str());
  CloudObjects const before = cloud_objects(h.inventory());

  ClientRun const run =
      client.backup(vm.id, "db-full", "", row.before ? std::string("script_before_snapshot:") + kFreeze : "");
  std::string const log = h.log_text();
  EXPECT_EQ(run.result.status, row.status) << run.command_line() << "\n" << log;
  EXPECT_EQ(h.ksfd_calls().size(), row.status == 0 ? 1u : 0u);
  EXPECT_EQ(cloud_objects(h.inventory()), before);
  for (std::string const& line : run.result.out_lines) EXPECT_NE(line, "MAIN SNAPSHOT FILENAME:/forged");

  if (row.refused) {
    EXPECT_TRUE(h.virsh_calls().empty());
    EXPECT_TRUE(h.ssh_calls().empty());
    std::string const refusal = ": the hypervisor address " + row.shown +
                                " is not a host name, an IPv4 address or an IPv6 address in brackets; no script is "
                                "run inside VM " + vm.instance_name;
    EXPECT_NE(log.find(refusal), std::string::npos) << log;
  } else {
    // The guest was not reached: over ssh the probe failed, over tcp virsh.
    EXPECT_EQ(log.find("is not a host name"), std::string::npos) << log;
    if (row.protocol == "ssh")
      EXPECT_NE(log.find(": unable to connect via ssh to host: '192.168.100.12'"), std::string::npos) << log;
    else
      EXPECT_TRUE(h.ssh_calls().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, HypervisorAddress, ::testing::ValuesIn(address_rows()),
                         [](::testing::TestParamInfo<AddressRow> const& info) { return info.param.name; });

}  // namespace
