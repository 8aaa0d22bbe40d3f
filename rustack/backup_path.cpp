// The backup hooks. The preparation snapshots every volume of the protected
// server, makes a volume of each snapshot, attaches it to the Kestrova VM,
// saves the server and volume descriptions and lists the block devices and
// the descriptions for ksfd; the release detaches and deletes those volumes,
// deletes the snapshots and removes the local files again.
#include <sys/stat.h>

#include <cstdint>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/system/system_error.hpp>

#include "rustack/attach_lock.h"
#include "rustack/cleanup_retry.h"
#include "rustack/create_lookup.h"
#include "rustack/curl_api.h"
#include "rustack/host_lock.h"
#include "rustack/kestrova_attach.h"
#include "rustack/ks_module_rustack.h"
#include "rustack/leftovers.h"
#include "rustack/poll.h"
#include "rustack/volume_wait.h"
#include "support/log/ks_log.h"
#include "support/utils/quoting.h"
#include "support/utils/scope_guard.h"
#include "support/utils/signals_held.h"

namespace fs = boost::filesystem;
using kestrova::as_one_line;

namespace {

// Each prefix names the hook whose log lines it leads.
char const* const kPrepareSig = "virtual bool KsModuleRuStack::prepare_resource_before_backup(const bool&)";
char const* const kReleaseSig = "virtual bool KsModuleRuStack::release_resource_after_backup()";
char const* const kCheckBlockSig = "int check_block_device(const string&, const string&)";

// The guest script used when none is configured, provided the test program run with -f finds it in
// the guest.
char const* const kDefaultScript = "/opt/kestrova/scripts/rustack.sh";
char const* const kTestProgram = "/usr/bin/test";

// Turns the numeric backup type into its name for the log. 1, 2 and 3 are named; any other type is
// printed as its number.
std::string backup_kind(std::uint32_t type) {
  switch (type) {
    case 1:
      return "full";
    case 2:
      return "incremental";
    case 3:
      return "differential";
    default:
      return std::to_string(type);
  }
}

// Statuses a snapshot may have while await_snapshots waits; any other status fails the wait at
// once.
bool snapshot_status_known(std::string const& status) {
  return status == "creating" || status == "available" || status == "downloading";
}

}  // namespace

// Returns 0 when `device` is itself a block device, and 2 in every other case, after an Error
// line. Neither check follows a symbolic link, so a link to a block device also gets 2. Filesystem
// and other exceptions are caught and give 2.
int check_block_device(std::string const& device, std::string const& server_name) {
  try {
    if (!fs::exists(fs::symlink_status(device))) {
      KsLogStream(KsLogLvl::Error) << kCheckBlockSig << ": attached device '" << as_one_line(device)
                                   << "' does not exist in server '" << as_one_line(server_name) << "'" << std::endl;
      return 2;
    }
    struct stat st {};
    if (::lstat(device.c_str(), &st) != 0) {
      KsLogStream(KsLogLvl::Error) << kCheckBlockSig << ": lsstat failed" << std::endl;
      return 2;
    }
    if (S_ISBLK(st.st_mode)) return 0;
    KsLogStream(KsLogLvl::Error) << kCheckBlockSig << ": volume was attached to server: '" << as_one_line(server_name)
                                 << "' as device '" << as_one_line(device) << "' but it is not a block device"
                                 << std::endl;
    return 2;
  } catch (fs::filesystem_error const& e) {
    KsLogStream(KsLogLvl::Error) << kCheckBlockSig << ": boost::filesystem:" << kestrova::as_one_line(e.what())
                                 << std::endl;
  } catch (std::exception const& e) {
    KsLogStream(KsLogLvl::Error) << kCheckBlockSig << ": exception:" << kestrova::as_one_line(e.what()) << std::endl;
  }
  return 2;
}

// Deletes the snapshots and copies this backup recorded. It works on copies of the lists so
// remove_objects can strip each object it removed. True only when nothing is left; with nothing
// recorded it returns true at once.
bool KsModuleRuStack::remove_backup_objects(curlAPI& client, char const* signature) {
  if (snapshot_ids.empty() && created_volume_ids.empty()) return true;
  std::vector<std::string> snapshots_left = snapshot_ids;
  std::set<std::string> volumes_left = created_volume_ids;
  rustack_cleanup::remove_objects(client, backup_project_id, snapshots_left, volumes_left, settings.vm_id,
                                  rustack_cleanup::settle_bound(settings), signature);
  // The members take over what is left while shutdown signals are held, so the two swaps are not
  // split by a shutdown.
  kestrova::signals_held held(kestrova::signals_held::which::shutdown);
  snapshot_ids.swap(snapshots_left);
  created_volume_ids.swap(volumes_left);
  // The lists keep what is still there.
  return snapshot_ids.empty() && created_volume_ids.empty();
}

// Removes the ksfd list, the VM description and every volume description. Empty paths and names
// that do not exist are skipped. symlink_status does not follow links, so a link is removed
// itself, not its target. Each failure is logged and the remaining files still go.
void KsModuleRuStack::remove_backup_files(char const* signature) {
  std::vector<std::string> paths{options_.resource_list_file, vm_config_path};
  paths.insert(paths.end(), volume_config_files.begin(), volume_config_files.end());
  for (std::string const& path : paths) {
    boost::system::error_code ec;
    if (path.empty() || !fs::exists(fs::symlink_status(path, ec))) continue;
    if (fs::remove(path, ec) && !ec)
      KsLogStream(KsLogLvl::Debug) << "Remove obsolete file: " << path << std::endl;
    else
      KsLogStream(KsLogLvl::Error) << signature << ": Unable to remove obsolete file: " << path << std::endl;
  }
}

// What the steps of one backup preparation share.
struct KsModuleRuStack::backup_run {
  // The attach lock is built on its default path, and the client from the module settings.
  explicit backup_run(conf const& settings) : client(settings) {}

  curlAPI client;
  rustack_device::attach_lock attach_lock;
  rustack_module_conf parameters;
  server_conf server;
  bool running = false;         // the server is ACTIVE
  bool admin = false;           // an administrator login is configured
  bool qemu = false;            // running, admin, and its hypervisor is QEMU
  bool default_script = false;  // the default script exists in the guest
  std::vector<volume> records;  // the server's volumes, with their snapshots
  std::map<std::string, std::string> items;  // the ksfd list: path -> its name in the backup
};

// Runs the preparation steps in order and returns true only when all of them succeed. The first
// step that fails, or any exception caught below, leads to fail, which always returns false.
bool KsModuleRuStack::prepare_resource_before_backup(bool const& replica) {
  backup_run run(settings);
  // Whatever this hook made goes again before it answers false; a guest whose
  // "before" script has run gets its "after" script first. Each step runs
  // whatever the one before it did. A copy whose attachment may still be
  // under way keeps the attach lock until the copies are detached or given
  // up (attach_lock.h).
  auto fail = [&]() -> bool {
    using rustack_cleanup::run_step;
    // The lock goes first, before the slower clean-ups, unless a copy's attachment is pending.
    run_step(kPrepareSig, "the attach lock", [&] { run.attach_lock.release_unless_pending(); });
    run_step(kPrepareSig, "the owed 'after' script", [&] { run_owed_after_script(run.client, kPrepareSig); });
    if (!run_step(kPrepareSig, "the copies and snapshots", [&] { remove_backup_objects(run.client, kPrepareSig); }))
      run_step(kPrepareSig, "the copies and snapshots left", [&] {
        rustack_cleanup::log_left_behind(backup_project_id, snapshot_ids, created_volume_ids, kPrepareSig, "");
      });
    // Here the lock goes in any case: the copies have been detached or given up by now.
    run.attach_lock.release();
    run_step(kPrepareSig, "the local files", [&] { remove_backup_files(kPrepareSig); });
    return false;
  };

  try {
    KsLogStream(KsLogLvl::Info) << "Got a task to make " << backup_kind(options_.backup_type) << " backup of VM '"
                                << as_one_line(options_.resource) << "'" << std::endl;
    KsLogStream(KsLogLvl::Info) << "Copy name: " << as_one_line(options_.archive_name) << std::endl;
    // Nothing is made before the server is known.
    if (!describe_backup_server(run)) return false;
    // The && chain stops at the first step that fails. Each step records what it made, such as
    // snapshot_ids, created_volume_ids and description paths, so that fail can remove it.
    if (run_before_script(run) && save_vm_description(run, replica) && describe_backup_volumes(run) &&
        take_snapshots(run) && await_snapshots(run) && attach_copies(run, replica) && run_after_script(run) &&
        write_backup_list(run))
      return true;
    return fail();
  } catch (fs::filesystem_error const& e) {
    KsLogStream(KsLogLvl::Error) << kPrepareSig << ": boost::filesystem:" << kestrova::as_one_line(e.what())
                                 << std::endl;
  } catch (boost::system::system_error const& e) {
    KsLogStream(KsLogLvl::Error) << kPrepareSig << ": json: " << kestrova::as_one_line(e.what()) << std::endl;
  } catch (std::exception const& e) {
    KsLogStream(KsLogLvl::Error) << kPrepareSig << ": exception:" << kestrova::as_one_line(e.what()) << std::endl;
  }
  return fail();
}

// Checks the server and reads its configuration. It sets running and admin, and sets qemu only for
// a running server when an administrator login is configured. Otherwise qemu stays false and no
// guest script runs.
bool KsModuleRuStack::describe_backup_server(backup_run& run) {
  std::string const& resource = options_.resource;
  if (!load_api_version(false)) {
    KsLogStream(KsLogLvl::Error) << kPrepareSig << ": unable to get API version " << std::endl;
    return false;
  }
  if (check_resource(resource) != 0) {
    KsLogStream(KsLogLvl::Error) << kPrepareSig << ": unable to get status of VM " << as_one_line(resource)
                                 << std::endl;
    return false;
  }
  run.running = resource_vm.status == "ACTIVE";
  run.admin = !settings.admin_name.empty();
  run.parameters = read_backup_parameters();
  server_conf& server = run.server;
  if (run.client.get_server_config(resource_vm.id, server, run.admin) != 0) {
    KsLogStream(KsLogLvl::Error) << kPrepareSig << ": unable to get VM configuration: '" << as_one_line(resource) << "'"
                                 << std::endl;
    return false;
  }
  // From here on a release, also one after an interruption, cleans up in
  // the server's project.
  {
    kestrova::signals_held held(kestrova::signals_held::which::shutdown);
    // The project and server name are set together while signals are held, so a release never sees
    // one without the other.
    backup_project_id = server.tenant_id;
    backup_server_name = server.name;
  }
  // Guest scripts run only in a running guest on a QEMU hypervisor, which
  // only the administrator can tell.
  if (run.running && run.admin) {
    if (run.client.get_hypervisor_info(server) != 0) {
      KsLogStream(KsLogLvl::Error) << kPrepareSig << ": unable to get info for hypervisor "
                                   << as_one_line(server.hypervisor_hostname) << std::endl;
      return false;
    }
    run.qemu = server.hypervisor_type == "QEMU";
  }
  return true;
}

// Starts the configured "before" script, or the default one when the guest has it. Returns true
// without running anything unless qemu is set; a failed start of either script fails the
// preparation.
bool KsModuleRuStack::run_before_script(backup_run& run) {
  if (!run.qemu) return true;
  server_conf const& server = run.server;
  rustack_module_conf const& parameters = run.parameters;
  std::string const& after_script = parameters.script_after_snapshot;
  // The "after" script is owed once the agent has started the "before" one.
  auto run_before = [&](std::string const& script, std::string const& after) -> bool {
    guest_script_call call;
    call.host = server.hypervisor_ip;
    call.domain = server.instance_name;
    call.before = script;
    call.after = after;
    call.timeout = parameters.execution_script_timeout;
    return run_before_script_inside_vm(call, &run.client) == 0;
  };
  if (!parameters.script_before_snapshot.empty()) return run_before(parameters.script_before_snapshot, after_script);
  std::string arguments = std::string("-f ") + kDefaultScript;
  unsigned int one_second = 1;
  // The test program runs with -f and a one-second timeout. Any nonzero answer, whether the script
  // is absent or the call failed, means no default script and no guest script at all.
  if (run_script_inside_vm(server.hypervisor_ip, server.instance_name, kTestProgram, arguments, &run.client,
                           one_second) != 0)
    return true;
  KsLogStream(KsLogLvl::Info) << "Default script exists in VM: " << kDefaultScript << std::endl;
  run.default_script = true;
  // E.g. with no scripts configured, the default script runs as both "before" and "after". With
  // only an "after" script configured, the default runs before and the configured one after.
  return run_before(kDefaultScript, after_script.empty() ? std::string(kDefaultScript) : after_script);
}

// The path is recorded before the file is written, so the local-file clean-up also removes a
// half-written one. For a replica the file is written but not put into the ksfd list.
bool KsModuleRuStack::save_vm_description(backup_run& run, bool replica) {
  {
    kestrova::signals_held held(kestrova::signals_held::which::shutdown);
    vm_config_path = options_.tmp_operation_directory + "/" + options_.archive_name + ".vm.config";
  }
  if (!save_server_config(vm_config_path, run.server)) {
    KsLogStream(KsLogLvl::Error) << kPrepareSig << ": unable to create virtual machine config file " << vm_config_path
                                 << std::endl;
    return false;
  }
  if (replica) {
    KsLogStream(KsLogLvl::Info) << "Do not save VM configuration for the replica" << std::endl;
  } else {
    KsLogStream(KsLogLvl::Info) << "VM configuration was captured here: " << vm_config_path << std::endl;
    run.items[vm_config_path] = "vm.config";
  }
  return true;
}

// Reads each attached volume's record in the server's order; the first volume that cannot be read
// fails the step.
bool KsModuleRuStack::describe_backup_volumes(backup_run& run) {
  for (std::string const& id : run.server.attached_volumes) {
    volume record;
    if (run.client.get_volume_info(run.server.tenant_id, id, record) != 0) {
      KsLogStream(KsLogLvl::Error) << kPrepareSig << ": unable to get information for volume: '" << as_one_line(id)
                                   << "'" << std::endl;
      return false;
    }
    run.records.push_back(record);
  }
  return true;
}

// Makes one snapshot per volume, each under the create lock. The search is set up before the
// request, so that when the request fails, any snapshot it may still have made is found and
// recorded for the clean-up.
bool KsModuleRuStack::take_snapshots(backup_run& run) {
  std::string const& project = run.server.tenant_id;
  std::string const& copy_name = options_.archive_name;
  for (volume& record : run.records) {
    // No other module process lists or makes a snapshot until the one this
    // request makes is known.
    rustack_lookup::create_lock lock;
    if (!lock.acquire(rustack_lookup::create_lock_bound(settings.timeout), kPrepareSig,
                      "a snapshot of volume '" + as_one_line(record.id) + "'"))
      return false;
    rustack_lookup::made_object_search const search =
        rustack_lookup::snapshot_search(run.client, lock, project, record, copy_name);
    std::string snapshot_id;
    int created = 0;
    {
      // A signal while the request is out waits until what it made is
      // listed for the clean-up.
      kestrova::signals_held held(kestrova::signals_held::which::shutdown);
      created = run.client.create_snapshot(project, copy_name, record, snapshot_id);
      if (created == 0) {
        snapshot_ids.push_back(snapshot_id);
      } else {
        for (std::string const& id : search.find_made(run.client, kPrepareSig)) snapshot_ids.push_back(id);
      }
    }
    lock.release();
    // A failed request fails the step even when find_made found a snapshot; such a snapshot is
    // recorded only so it can be deleted.
    if (created != 0) {
      KsLogStream(KsLogLvl::Error) << kPrepareSig << ": unable to create snapshot for volume: '"
                                   << as_one_line(record.id) << "'" << std::endl;
      return false;
    }
    // Only a snapshot ID the request returned becomes the record's snapshot.
    record.snapshot_id = snapshot_id;
  }
  return true;
}

// Polls, sleeping before each round, until every snapshot is available or the bound runs out. A
// failed status read or an unknown status ends the wait at once as failed.
bool KsModuleRuStack::await_snapshots(backup_run& run) {
  KsLogStream(KsLogLvl::Info) << "Wait while all snapshots "
                              << " becomes available ..." << std::endl;
  std::uint32_t const snapshot_bound =
      curlAPI::valid_timeout(settings.snapshot_creation_timeout, "snapshot_creation_timeout");
  volume const* pending = nullptr;  // the first snapshot not yet available
  rustack_poll::ending const end = rustack_poll::poll(snapshot_bound, rustack_poll::order::sleep_then_ask, [&] {
    pending = nullptr;
    for (volume const& record : run.records) {
      std::string status;
      if (run.client.get_snapshot_status(run.server.tenant_id, record.snapshot_id, status) != 0) {
        KsLogStream(KsLogLvl::Error) << kPrepareSig << ": unable to get status of snapshot: '"
                                     << as_one_line(record.snapshot_id) << "'" << std::endl;
        return rustack_poll::answer::failed;
      }
      if (!snapshot_status_known(status)) {
        KsLogStream(KsLogLvl::Error) << kPrepareSig << ": snapshot '" << as_one_line(record.snapshot_id)
                                     << "' has unexpected status: " << as_one_line(status) << std::endl;
        return rustack_poll::answer::failed;
      }
      // pending keeps the first snapshot in record order that is still not available in this
      // round, for the timeout message.
      if (status != "available" && !pending) pending = &record;
    }
    return pending ? rustack_poll::answer::pending : rustack_poll::answer::awaited;
  });
  if (end == rustack_poll::ending::bound)
    KsLogStream(KsLogLvl::Error) << kPrepareSig << ": can't create snapshot: '" << as_one_line(pending->snapshot_id)
                                 << "' of volume: '" << as_one_line(pending->id) << "'. Break by timeout "
                                 << snapshot_bound << std::endl;
  if (end != rustack_poll::ending::awaited) return false;
  KsLogStream(KsLogLvl::Info) << "All snapshots "
                              << " are available now" << std::endl;
  return true;
}

// Makes a volume from each snapshot, attaches it to this VM and saves its description. No two
// copies may appear under the same device file name. E.g. "/dev/vdb" and "/dev/disk/vdb" both give
// "vdb", and their description path and ksfd name would clash.
bool KsModuleRuStack::attach_copies(backup_run& run, bool replica) {
  std::uint32_t const creation_bound =
      curlAPI::valid_timeout(settings.volume_creation_timeout, "volume_creation_timeout");
  rustack_device::attach_run attaching(
      run.attach_lock, settings,
      curlAPI::valid_timeout(settings.volume_attachment_timeout, "volume_attachment_timeout"));
  std::map<std::string, std::string> names;  // device file name -> volume
  for (volume& record : run.records) {
    std::string copy_id;
    if (!make_copy(run, record, creation_bound, copy_id)) return false;
    std::string device;
    if (!rustack_device::attach_to_kestrova_vm(run.client, attaching, run.server.tenant_id, copy_id, record.id,
                                               kPrepareSig, device))
      return false;
    KsLogStream(KsLogLvl::Info) << "Volume '" << as_one_line(copy_id) << "' was successfully attached to VM '"
                                << as_one_line(settings.vm_id) << "'" << std::endl;

    std::string const device_name = fs::path(device).filename().string();
    auto const same_name = names.find(device_name);
    if (same_name != names.end()) {
      KsLogStream(KsLogLvl::Error) << kPrepareSig << ": volumes '" << as_one_line(same_name->second) << "' and '"
                                   << as_one_line(copy_id) << "' appeared as the same device '"
                                   << as_one_line(device_name) << "'" << std::endl;
      return false;
    }
    names[device_name] = copy_id;
    record.attached_device_name = device_name;
    if (!save_copy_description(run, record, device, replica)) return false;
  }
  return true;
}

// Creates a volume from the record's snapshot under the create lock. It records the new ID, or
// whatever the search finds after a failed request, for the clean-up. It then waits up to
// creation_bound for the status to go from creating to available.
bool KsModuleRuStack::make_copy(backup_run& run, volume const& record, std::uint32_t creation_bound,
                                std::string& copy_id) {
  std::string const& snapshot_id = record.snapshot_id;
  KsLogStream(KsLogLvl::Info) << "Creating a volume from snapshot '" << as_one_line(snapshot_id) << "' ..."
                              << std::endl;
  rustack_lookup::create_lock lock;
  if (!lock.acquire(rustack_lookup::create_lock_bound(settings.timeout), kPrepareSig,
                    "a volume from snapshot '" + as_one_line(snapshot_id) + "'"))
    return false;
  rustack_lookup::made_object_search const search =
      rustack_lookup::volume_search(run.client, lock, record, snapshot_id);
  int created = 0;
  {
    kestrova::signals_held held(kestrova::signals_held::which::shutdown);
    created = run.client.create_volume(record, copy_id, snapshot_id);
    if (created == 0) {
      created_volume_ids.insert(copy_id);
    } else {
      for (std::string const& id : search.find_made(run.client, kPrepareSig)) created_volume_ids.insert(id);
    }
  }
  lock.release();
  if (created != 0) {
    KsLogStream(KsLogLvl::Error) << kPrepareSig << ": unable to create volume from snapshot : '"
                                 << as_one_line(snapshot_id) << "'" << std::endl;
    return false;
  }
  KsLogStream(KsLogLvl::Info) << "Wait while new volume '" << as_one_line(copy_id) << "' becomes available ..."
                              << std::endl;
  if (rustack_wait::wait_for_volume_status(
          run.client, run.server.tenant_id, copy_id, "creating", "available", true, creation_bound, kPrepareSig,
          ": can't create volume: '" + as_one_line(copy_id) + "' from snapshot: '" + as_one_line(snapshot_id) +
              "'. Break by timeout " + std::to_string(creation_bound)) != 0)
    return false;
  KsLogStream(KsLogLvl::Info) << "New volume '" << as_one_line(copy_id) << "' is available now" << std::endl;
  return true;
}

// Writes the copy's description to <tmp>/<archive>_<device name>.config, e.g. "copy_vdb.config"
// for archive "copy" and device "vdb". The path is recorded first, so a half-written file is
// removed too.
bool KsModuleRuStack::save_copy_description(backup_run& run, volume const& record, std::string const& device,
                                            bool replica) {
  std::string const& device_name = record.attached_device_name;
  std::string const config_path =
      options_.tmp_operation_directory + "/" + options_.archive_name + "_" + device_name + ".config";
  {
    kestrova::signals_held held(kestrova::signals_held::which::shutdown);
    volume_config_files.push_back(config_path);
  }
  if (!save_volume_config(config_path, record)) {
    KsLogStream(KsLogLvl::Error) << kPrepareSig << ": unable to create volume config file" << std::endl;
    return false;
  }
  if (replica) {
    KsLogStream(KsLogLvl::Info) << "Do not save volume configuration for the replica" << std::endl;
  } else {
    KsLogStream(KsLogLvl::Info) << "Configuration of volume '" << as_one_line(record.id)
                                << "' was captured here: " << as_one_line(config_path) << std::endl;
    // For a backup, both the description and the device itself go into the ksfd list: the device
    // under its file name, the description as "<volume id>.conf". A replica lists neither.
    run.items[config_path] = record.id + ".conf";
    run.items[device] = device_name;
  }
  return true;
}

// Runs an "after" script only where a "before" one could have run. It picks the configured "after"
// script, else the default one if the guest had it, else none.
bool KsModuleRuStack::run_after_script(backup_run& run) {
  if (!run.running || !run.qemu) return true;
  rustack_module_conf const& parameters = run.parameters;
  std::string const script = !parameters.script_after_snapshot.empty() ? parameters.script_after_snapshot
                             : run.default_script                      ? std::string(kDefaultScript)
                                                                       : std::string();
  if (script.empty()) return true;
  // The one owed by the "before" script (the same script) stays owed until
  // the agent answers its start; a start that gets no answer fails the
  // preparation, whose clean-up starts it again.
  if (owed_after.owed()) return run_owed_after_call(run.client) == 0;
  std::string arguments = "after";
  unsigned int timeout = parameters.execution_script_timeout;
  // A script that no "before" start owes is run with the single argument "after".
  return run_script_inside_vm(run.server.hypervisor_ip, run.server.instance_name, script, arguments, &run.client,
                              timeout) == 0;
}

// Prints the list sorted by path (std::map order) and writes it to <tmp>/<archive>.ksfd.list. The
// path is recorded first, so the clean-up removes the file even after a failed write.
bool KsModuleRuStack::write_backup_list(backup_run& run) {
  std::cout << "File list to backup: " << std::endl;
  for (auto const& item : run.items)
    std::cout << as_one_line(item.first) << " : " << as_one_line(item.second) << std::endl;
  {
    kestrova::signals_held held(kestrova::signals_held::which::shutdown);
    options_.resource_list_file =
        options_.tmp_operation_directory + "/" + options_.archive_name + "." + "ksfd.list";
  }
  return add_to_ksfd_list_file(options_.resource_list_file, run.items, false);
}

// Releases what a preparation left. It runs an owed "after" script, then removes the copies and
// snapshots once the API version and a login can be had. Both of those are tried under the default
// retry_policy. It then removes the local files and logs how the task ended. Returns true only
// when every copy and snapshot is gone.
bool KsModuleRuStack::release_resource_after_backup() {
  using rustack_cleanup::run_step;
  rustack_cleanup::retry_policy const retries;
  // After a shutdown signal: an attach lock kept for a copy whose attachment
  // may still be under way goes once the copies are detached (or given up).
  auto let_go = kestrova::on_scope_exit([] { rustack_lock::host_lock::release_kept(); });
  // Each step runs whatever the one before it did.
  bool removed = false;
  bool named = false;  // the removal named what it left
  std::string why;     // why nothing was removed, when known
  try {
    curlAPI client(settings);
    // The guest first: a preparation cut short by a signal may have left it
    // quiesced.
    run_step(kReleaseSig, "the owed 'after' script", [&] { run_owed_after_script(client, kReleaseSig); });
    if (!rustack_cleanup::with_retries(retries, [&] { return load_api_version(false); })) {
      KsLogStream(KsLogLvl::Error) << kReleaseSig << ": unable to get API version " << std::endl;
      // why is appended to the leftover line below, so it says what stopped the removal.
      why = " (no API version)";
    } else if (!rustack_cleanup::with_retries(retries, [&] { return client.login(false) == 0; })) {
      KsLogStream(KsLogLvl::Error) << kReleaseSig << ": unable login to url: " << as_one_line(settings.url)
                                   << std::endl;
      why = " (no login)";
    } else {
      // A copy or snapshot that stays (each named at Error) fails the
      // release as a failed login does: the run is no success.
      removed = remove_backup_objects(client, kReleaseSig);
      named = true;
    }
  } catch (fs::filesystem_error const& e) {
    KsLogStream(KsLogLvl::Error) << kReleaseSig << ": fs:" << kestrova::as_one_line(e.what()) << std::endl;
  } catch (std::exception const& e) {
    KsLogStream(KsLogLvl::Error) << kReleaseSig << ": exception:" << kestrova::as_one_line(e.what()) << std::endl;
  }
  // When the removal never ran, its objects are named here instead, so every leftover is logged
  // once.
  if (!named)
    run_step(kReleaseSig, "the copies and snapshots left", [&] {
      rustack_cleanup::log_left_behind(backup_project_id, snapshot_ids, created_volume_ids, kReleaseSig, why);
    });
  run_step(kReleaseSig, "the local files", [&] { remove_backup_files(kReleaseSig); });
  run_step(kReleaseSig, "the end of the task", [&] {
    // The success line is logged only when log_unfinished_task_end wrote nothing.
    if (!log_unfinished_task_end(removed))
      KsLogStream(KsLogLvl::Info) << "The task to make " << options_.backup_type << " backup of VM '"
                                  << as_one_line(options_.resource) << "' completed successfully"
                                  << "\n"
                                  << std::endl;
  });
  return removed;
}

// Logs how an unsuccessful task ended and returns true, or returns false with nothing logged. An
// interruption is reported ahead of a failure. The line names every snapshot and volume still
// recorded, e.g. "snapshot 's1', volume 'v1'".
bool KsModuleRuStack::log_unfinished_task_end(bool released) {
  // The release of a backup that a shutdown signal stopped, whose ksfd run
  // failed or that leaves objects behind says so: never that the task
  // completed.
  char const* how = nullptr;
  if (shutdown_requested)
    how = "was interrupted";
  else if (!backup_succeeded || !released)
    how = "failed";
  if (!how) return false;
  std::string left;
  for (std::string const& id : snapshot_ids)
    left += (left.empty() ? "snapshot '" : ", snapshot '") + as_one_line(id) + "'";
  for (std::string const& id : created_volume_ids)
    left += (left.empty() ? "volume '" : ", volume '") + as_one_line(id) + "'";
  KsLogStream(KsLogLvl::Info) << "The task to make " << options_.backup_type << " backup of VM '"
                              << as_one_line(options_.resource) << "' " << how
                              << (left.empty() ? "; its temporary objects were removed"
                                               : "; of its temporary objects these were left behind: " + left)
                              << "\n"
                              << std::endl;
  return true;
}
