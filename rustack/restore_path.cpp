// The restore hooks. Before the extraction the request is checked; in the
// run marked last a volume is made for every saved volume, filled with dd
// through the Kestrova VM and detached again, and a new server boots from the
// restored boot volume with the others attached to it.
#include "rustack/restore_path.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>

#include "rustack/attach_lock.h"
#include "rustack/cleanup_retry.h"
#include "rustack/create_lookup.h"
#include "rustack/curl_api.h"
#include "rustack/kestrova_attach.h"
#include "rustack/ks_module_rustack.h"
#include "rustack/leftovers.h"
#include "rustack/poll.h"
#include "rustack/restore_bootable.h"
#include "rustack/volume_wait.h"
#include "support/log/ks_log.h"
#include "support/utils/ks_utils_common.h"
#include "support/utils/quoting.h"
#include "support/utils/scope_guard.h"
#include "support/utils/signals_held.h"

namespace fs = boost::filesystem;
using kestrova::as_one_line;

namespace {

// Prefixes every Error line that before_restore writes, so a failure can be traced to the hook
// that logged it.
char const* const kBeforeRestoreSig = "virtual bool KsModuleRuStack::before_restore()";
char const* const kDeploymentSig = "virtual bool KsModuleRuStack::deployment(const bool&)";
// Shared by restore_volumes, read_saved_volumes, fill_restored_volumes, make_restored_volume,
// complete_restored_volumes and write_image, so every failure while the volumes are restored
// carries one prefix.
char const* const kRestoreVolumesSig =
    "int KsModuleRuStack::restore_volumes(const server_conf&, const string&, "
    "std::set<std::__cxx11::basic_string<char> >&, std::__cxx11::string&)";
char const* const kDeployVmSig =
    "int KsModuleRuStack::deploy_vm(const string&, const rustack_server_parameters&, server_conf&)";

// Upper bound on the status polls of the new server in deploy_vm; the timeout message prints this
// count as its bound.
std::uint32_t const kServerPolls = 300;

// The next suffix for a taken server name; lives for the whole process.
std::int32_t server_name_counter = 2;

// Puts the separator only before a text that follows a non-empty result. For example,
// {"a","b","c"} with ", " gives "a, b, c", and an empty vector gives "".
std::string joined(std::vector<std::string> const& texts, char const* separator) {
  std::string out;
  for (std::string const& text : texts) out += (out.empty() ? "" : separator) + text;
  return out;
}

// Names at Error every complete restored volume that stays in the cloud,
// with its state and where it is attached; `originals` maps each to the
// volume it is a copy of.
void log_remaining_volumes(curlAPI& client, std::map<std::string, std::set<std::string>> const& volumes,
                           std::map<std::string, std::string> const& originals, conf const& settings,
                           char const* signature) {
  // Outer keys are projects and inner entries are restored volume ids. A volume missing from
  // `originals` is still reported, with an empty name for its original.
  for (auto const& entry : volumes) {
    for (std::string const& id : entry.second) {
      auto const original = originals.find(id);
      std::string const what = "the restored volume '" + id + "' (a copy of '" +
                               as_one_line(original != originals.end() ? original->second : std::string()) +
                               "') of project '" + as_one_line(entry.first) + "' remains";
      volume record;
      // A volume whose state cannot be read is still named, so no remaining volume goes unlogged.
      if (client.get_volume_info(entry.first, id, record) != 0) {
        KsLogStream(KsLogLvl::Error) << signature << ": " << what << " (its state cannot be read)" << std::endl;
        continue;
      }
      std::string where;
      // Each attachment adds one clause, so a volume with no attachments gets only its state.
      for (volume_attachment const& a : record.attachments)
        where += ", attached to server '" + as_one_line(settings.vm_name) + "' as '" + as_one_line(a.device) + "'";
      KsLogStream(KsLogLvl::Error) << signature << ": " << what << " in the state " << as_one_line(record.status)
                                   << where << std::endl;
    }
  }
}

// Writes the image onto the device of the restored volume `id` (a copy of
// the saved volume `original` of `saved_gib` GiB) with dd, once the image is
// known to fill the device exactly. A genuine image is the device the backup
// read, made from the same description, so it has the new volume's size; a
// shorter one comes from a damaged store and would leave the end of the disk
// unwritten. False after logging at Error.
bool write_image(std::string const& image, std::string const& device, std::string const& id,
                 std::string const& original, std::string const& saved_gib, std::uint32_t block_size_mb) {
  char const* const sig = kRestoreVolumesSig;
  // Both sizes are read before anything is written. The device size decides the outcome, and the
  // image must match it byte for byte.
  std::int64_t const image_size = ks_utils_common::get_file_size(image);
  std::int64_t const device_size = ks_utils_common::get_file_size(device);
  // A device size of zero or less is taken as unreadable, and nothing is written to that device.
  if (device_size <= 0) {
    KsLogStream(KsLogLvl::Error) << sig << ": unable to get the size of block device '" << as_one_line(device) << "'"
                                 << std::endl;
    return false;
  }
  // Exact equality is required. For example, an image of 10737418240 bytes on a 10 GiB device of
  // 10737418240 bytes passes. A 5 GiB image on that device fails here as shorter, and an 11 GiB
  // image fails one check earlier as larger.
  if (image_size > device_size) {
    KsLogStream(KsLogLvl::Error) << sig << ": the image '" << as_one_line(image) << "' of " << image_size
                                 << " bytes is larger than volume '" << as_one_line(id) << "' of " << device_size
                                 << " bytes" << std::endl;
    return false;
  }
  if (image_size < device_size) {
    KsLogStream(KsLogLvl::Error) << sig << ": the image '" << as_one_line(image) << "' of " << image_size
                                 << " bytes is shorter than the saved volume '" << as_one_line(original) << "' of "
                                 << as_one_line(saved_gib) << " GiB (" << device_size << " bytes on its new copy '"
                                 << as_one_line(id) << "')" << std::endl;
    return false;
  }
  std::string output;
  // dd_command ends with conv=fsync, so success means the data was flushed to the device. The
  // command's output is kept only for the Error line.
  if (ks_utils_common::execute_command(rustack_restore::dd_command(image, device, block_size_mb), output) != 0) {
    KsLogStream(KsLogLvl::Error) << sig << ": unable to copy archive to block device: " << as_one_line(output)
                                 << std::endl;
    return false;
  }
  return true;
}

}  // namespace

namespace rustack_restore {

// Checks the requested network against the cloud's list. Each refusal writes into `reason` a text
// starting with ": ", because callers append it directly after their signature.
bool check_network_choice(std::vector<network> const& networks, std::string const& network_uuid,
                          std::string& reason) {
  std::vector<std::string> labels;
  // Each label is rendered as "label(id)" on one line, for the messages that list the choices.
  for (network const& n : networks) labels.push_back(as_one_line(n.label + "(" + n.id + ")"));
  if (network_uuid.empty()) {
    // With no network given, the choice is left to the cloud only when there is at most one
    // network; two or more make the request ambiguous.
    if (networks.size() < 2) return true;
    reason = ": a network wasn't specified in restore parameters but there are " + std::to_string(networks.size()) +
             " networks aiavalable: " + joined(labels, ", ");
    return false;
  }
  // A network was named, but the cloud offers none it could be.
  if (networks.empty()) {
    reason = ": no networks are available on current RUSTACK cloud";
    return false;
  }
  // The syntax is checked before the search, so a malformed value gets its own message instead of
  // "unable to find".
  if (!ks_utils_common::is_valid_uuid(network_uuid)) {
    reason = ": invalid value of network_uuid parameter provided: " + kestrova_common::single_quoted(network_uuid);
    return false;
  }
  for (network const& n : networks)
    if (n.id == network_uuid) return true;
  reason = ": unable to find the specified network " + network_uuid + " among available networks: " +
           joined(labels, ", ");
  return false;
}

// Tries the name itself, then name_N with the shared counter, raising the counter after each
// suffix tried. For example, with "web" and "web_2" taken and the counter at 2, it returns "web_3"
// and leaves the counter at 4. Because the counter persists, a later call starts from a higher
// suffix.
std::string free_server_name(std::vector<rustack_vm_info> const& servers, std::string const& name,
                             std::int32_t& counter) {
  std::string candidate = name;
  while (curlAPI::server_name_exists(servers, candidate)) {
    KsLogStream(KsLogLvl::Info) << "Server with the name: " << as_one_line(candidate) << " exists in Rustack "
                                << std::endl;
    candidate = name + "_" + std::to_string(counter);
    KsLogStream(KsLogLvl::Info) << "Check new server name: '" << as_one_line(candidate) << "'" << std::endl;
    ++counter;
  }
  return candidate;
}

bool is_plain_file_name(std::string const& name) { return ks_utils_common::is_plain_name(name); }

// Both paths are shell-quoted, and the block size is given in MiB. For example, a block size of 4
// yields "bs=4M".
std::string dd_command(std::string const& image, std::string const& device, std::uint32_t block_size_mb) {
  return "/bin/dd if=" + kestrova::shell_quoted(image) + " of=" + kestrova::shell_quoted(device) +
         " bs=" + std::to_string(block_size_mb) + "M conv=fsync";
}

// Strict ordering of device paths: non-empty before empty, shorter before longer, then by
// characters. So "/dev/vdb" comes before "/dev/vdc", "/dev/vdz" before "/dev/vdaa", and "" comes
// last.
bool device_order_less(std::string const& a, std::string const& b) {
  // When exactly one of the two is empty, `a` comes first only if `b` is the empty one.
  if (a.empty() != b.empty()) return b.empty();
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

// Returns the lowest device path among the attachments by device_order_less. It returns "" when no
// attachment names a device.
std::string original_device(volume const& record) {
  std::string lowest;
  for (volume_attachment const& a : record.attachments)
    if (!a.device.empty() && (lowest.empty() || device_order_less(a.device, lowest))) lowest = a.device;
  return lowest;
}

// Among records marked bootable "true", picks the one with the lowest original device. The strict
// comparison keeps the earlier record on a tie. It returns records.size() when none is bootable,
// which callers treat as a failure.
std::size_t boot_volume_index(std::vector<volume> const& records) {
  std::size_t boot = records.size();
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i].bootable != "true") continue;
    if (boot == records.size() || device_order_less(original_device(records[i]), original_device(records[boot])))
      boot = i;
  }
  return boot;
}

// All indices except the boot one, ordered by original device. The stable sort keeps the server's
// volume order among equal devices. For example, devices vdc, vdb and "" give the order vdb, vdc,
// "".
std::vector<std::size_t> attachment_order(std::vector<volume> const& records, std::size_t boot) {
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < records.size(); ++i)
    if (i != boot) order.push_back(i);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return device_order_less(original_device(records[a]), original_device(records[b]));
  });
  return order;
}

}  // namespace rustack_restore

// Before extraction, checks the working directory, the API version, the login and the network
// choice. It makes nothing in the cloud, and any failure is logged and ends with false.
bool KsModuleRuStack::before_restore() {
  try {
    KsLogStream(KsLogLvl::Info) << "Got a task to restore an archive " << as_one_line(options_.record_id) << std::endl;
    std::string const& directory = options_.tmp_operation_directory;
    if (!fs::is_directory(directory)) {
      KsLogStream(KsLogLvl::Error) << kBeforeRestoreSig << ": directory " << directory << " doesn't exist"
                                   << std::endl;
      return false;
    }
    if (!load_api_version(false)) {
      KsLogStream(KsLogLvl::Error) << kBeforeRestoreSig << ": unable to get API version " << std::endl;
      return false;
    }
    curlAPI client(settings);
    if (client.login(false) != 0) {
      KsLogStream(KsLogLvl::Error) << kBeforeRestoreSig << ": unable to login " << std::endl;
      return false;
    }
    std::vector<network> networks;
    if (client.get_network_list(networks) != 0) {
      KsLogStream(KsLogLvl::Error) << kBeforeRestoreSig << ": unable to get list of available networks "
                                   << std::endl;
      return false;
    }
    std::string reason;
    // The network is checked here, before the extraction, so a request with an ambiguous or
    // unknown network fails before any volume is made.
    if (!rustack_restore::check_network_choice(networks, read_server_parameters().network_uuid, reason)) {
      KsLogStream(KsLogLvl::Error) << kBeforeRestoreSig << reason << std::endl;
      return false;
    }
    return true;
  } catch (fs::filesystem_error const& e) {
    KsLogStream(KsLogLvl::Error) << kBeforeRestoreSig << ": boost::filesystem:" << kestrova::as_one_line(e.what())
                                 << std::endl;
  } catch (std::exception const& e) {
    KsLogStream(KsLogLvl::Error) << kBeforeRestoreSig << ": exception:" << kestrova::as_one_line(e.what()) << std::endl;
  }
  return false;
}

bool KsModuleRuStack::after_restore() { return true; }

bool KsModuleRuStack::after_restore_last_file() { return true; }

// Runs the steps in order: settings, API version, resource check, login, the saved server
// description, the volumes, the new server, and finally the attachment of the non-boot volumes.
// The first failure stops it with false.
bool KsModuleRuStack::deployment(bool const&) {
  // However the deployment ends, a later signal removes nothing: a restore
  // that failed keeps what it completed.
  auto forget = kestrova::on_scope_exit([this] { forget_restore_objects(); });
  try {
    rustack_server_parameters const parameters = read_server_parameters();
    // Sets dd_block_size, which write_image uses for every volume of this restore.
    read_dd_block_size();
    if (!load_api_version(true)) {
      KsLogStream(KsLogLvl::Error) << kDeploymentSig << ": unable to get API version " << std::endl;
      return false;
    }
    // Must succeed before any description is read or anything is made in the cloud.
    if (check_resource("") != 0) {
      KsLogStream(KsLogLvl::Error) << kDeploymentSig << ": unable to get status of VM " << std::endl;
      return false;
    }
    curlAPI client(settings);
    if (client.login(false) != 0) {
      KsLogStream(KsLogLvl::Error) << kDeploymentSig << ": unable to login to url: " << as_one_line(settings.url)
                                   << std::endl;
      return false;
    }
    std::string const& directory = options_.tmp_operation_directory;
    // The descriptions are all kept until the last one is checked: one
    // bound for them all.
    restore_descriptions = rustack_archive::description_budget();
    server_conf server;
    // Reads vm.config against the fresh budget, so the read_saved_volumes calls draw on the same
    // bound afterwards.
    if (fill_server_config(directory, server, restore_descriptions) != 0) {
      KsLogStream(KsLogLvl::Error) << kDeploymentSig << ": unable to get server info from 'vm.config' file"
                                   << std::endl;
      return false;
    }
    std::set<std::string> created;
    std::string boot_volume_id;
    // Fills `created` and `boot_volume_id`, and also restored_attach_order, which the loop below
    // consumes.
    if (restore_volumes(server, directory, created, boot_volume_id) != 0) {
      KsLogStream(KsLogLvl::Error) << kDeploymentSig << ": failed to restore volumes" << std::endl;
      return false;
    }
    // The boot volume is passed to create_server. Only the other volumes are attached afterwards.
    if (deploy_vm(boot_volume_id, parameters, server) != 0) {
      KsLogStream(KsLogLvl::Error) << kDeploymentSig << ": failed to deploy VM: '" << as_one_line(server.name) << "'"
                                   << std::endl;
      // Names what the restore leaves in the cloud, because nothing made so far is removed.
      log_kept_restore_objects(client, kDeploymentSig);
      return false;
    }
    // Validated once and used as the bound for every attachment wait below.
    std::uint32_t const attachment_bound =
        curlAPI::valid_timeout(settings.volume_attachment_timeout, "volume_attachment_timeout");
    // Each entry pairs a new volume id with the project to poll it in. They come in device order,
    // without the boot volume.
    for (auto const& entry : restored_attach_order) {
      std::string const& id = entry.first;
      std::string device;
      if (client.attach_volume(server.id, id, device) != 0) {
        KsLogStream(KsLogLvl::Error) << kDeploymentSig << ": unable to attach volume '" << as_one_line(id)
                                     << "' to server '" << as_one_line(server.name) << "'" << std::endl;
        log_kept_restore_objects(client, kDeploymentSig);
        return false;
      }
      // Waits until the volume moves from "available" to "in-use", bounded by the validated
      // attachment timeout.
      if (rustack_wait::wait_for_volume_status(client, entry.second, id, "available", "in-use", false,
                                               attachment_bound, kDeploymentSig,
                                               ": unable to attach volume: '" + id + "' to server: '" + server.id +
                                                   "'. Break by timeout " + std::to_string(attachment_bound)) != 0) {
        log_kept_restore_objects(client, kDeploymentSig);
        return false;
      }
      KsLogStream(KsLogLvl::Info) << "Volume '" << as_one_line(id) << "' was successfully attached to VM '"
                                  << as_one_line(server.id) << "'" << std::endl;
    }
    return true;
  } catch (fs::filesystem_error const& e) {
    KsLogStream(KsLogLvl::Error) << kDeploymentSig << ": boost::filesystem:" << kestrova::as_one_line(e.what())
                                 << std::endl;
  } catch (std::exception const& e) {
    KsLogStream(KsLogLvl::Error) << kDeploymentSig << ": exception:" << kestrova::as_one_line(e.what()) << std::endl;
  }
  return false;
}

// What the steps of one restore of the volumes share.
struct KsModuleRuStack::restore_run {
  // Only builds the client; the login happens at the start of restore_volumes.
  explicit restore_run(conf const& settings) : client(settings) {}

  curlAPI client;
  rustack_device::attach_lock attach_lock;
  // records, images and new_ids share the index k, which is also the index into
  // server.attached_volumes. fill_restored_volumes and complete_restored_volumes depend on this.
  std::vector<volume> records;       // the saved descriptions, in the order of the server's volumes
  std::vector<std::string> images;   // the image file of each
  std::size_t boot = 0;              // the one the new server boots from
  std::vector<std::string> new_ids;  // the volume made for each
};

// Three phases: read and check everything, make and fill the volumes on the Kestrova VM, then
// detach them and mark them bootable. It returns 0 or 7, and only a failure in the second phase,
// or an exception, rolls anything back.
int KsModuleRuStack::restore_volumes(server_conf const& server, std::string const& directory,
                                     std::set<std::string>& created, std::string& boot_volume_id) {
  char const* const sig = kRestoreVolumesSig;
  restore_run run(settings);
  // A volume whose attachment may still be under way keeps the attach lock
  // until the volumes are detached (attach_lock.h).
  auto undo = [&]() -> int {
    // Runs first, so an attach that may still be under way keeps its lock while the volumes are
    // removed.
    rustack_cleanup::run_step(sig, "the attach lock", [&] { run.attach_lock.release_unless_pending(); });
    // Complete volumes stay (only a shutdown signal removes them).
    if (restore_volumes_complete) return 7;
    // Removes the volumes listed in restore_volumes_in_progress. Each clean-up step runs under its
    // own label.
    rustack_cleanup::run_step(sig, "the restored volumes", [&] { undo_restore_volumes(run.client, sig); });
    // Detached, or given up.
    run.attach_lock.release();
    return 7;
  };

  try {
    // Nothing has been made yet, so a failed login returns without undoing anything.
    if (run.client.login(false) != 0) {
      KsLogStream(KsLogLvl::Error) << sig << ": unable to login to url: " << as_one_line(settings.url) << std::endl;
      return 7;
    }
    // Every description and image is checked before anything is made.
    if (!read_saved_volumes(run, server, directory)) return 7;
    // A failure while making, attaching or writing volumes removes what was made.
    if (!fill_restored_volumes(run, server, created, boot_volume_id)) return undo();
    // From here on nothing is rolled back.
    if (!complete_restored_volumes(run, server)) return 7;
    // Cleared first, so a repeated call never attaches the volumes of an earlier run.
    restored_attach_order.clear();
    for (std::size_t k : rustack_restore::attachment_order(run.records, run.boot))
      restored_attach_order.emplace_back(run.new_ids[k], run.records[k].tenant_id);

    KsLogStream(KsLogLvl::Info) << "The following volume(s) are now available after the restore:" << std::endl;
    for (std::string const& id : created) KsLogStream(KsLogLvl::Info) << "volume ID: " << as_one_line(id) << std::endl;
    return 0;
  } catch (fs::filesystem_error const& e) {
    KsLogStream(KsLogLvl::Error) << sig << ": boost::filesystem:" << kestrova::as_one_line(e.what()) << std::endl;
  } catch (std::exception const& e) {
    KsLogStream(KsLogLvl::Error) << sig << ": exception:" << kestrova::as_one_line(e.what()) << std::endl;
  }
  // An exception also goes through undo. If the volumes were already complete, undo keeps them and
  // only deals with the lock.
  return undo();
}

// Reads each saved description in the server's volume order and checks its image file. It fills
// run.records and run.images in that same order and chooses the boot volume. The first problem
// logs and returns false before any volume is made.
bool KsModuleRuStack::read_saved_volumes(restore_run& run, server_conf const& server, std::string const& directory) {
  char const* const sig = kRestoreVolumesSig;
  // Maps each image name to the saved volume that claims it, so two volumes saved under one device
  // name are refused.
  std::map<std::string, std::string> image_owner;
  for (std::string const& id : server.attached_volumes) {
    volume record;
    if (fill_volume_config(directory, id, record, restore_descriptions) != 0) {
      KsLogStream(KsLogLvl::Error) << sig << ": unable to get volume info from" << as_one_line(id) << ".conf file"
                                   << std::endl;
      return false;
    }
    std::string const& name = record.attached_device_name;
    // The name is appended to the directory, so only a plain file name is accepted.
    if (!rustack_restore::is_plain_file_name(name)) {
      KsLogStream(KsLogLvl::Error) << sig << ": the image name " << kestrova::as_one_line_quoted(name) << " of volume '"
                                   << as_one_line(id) << "' is not a plain file name" << std::endl;
      return false;
    }
    auto const same = image_owner.find(name);
    if (same != image_owner.end()) {
      KsLogStream(KsLogLvl::Error) << sig << ": volumes '" << as_one_line(same->second) << "' and '"
                                   << as_one_line(id) << "' were both saved as the device '" << as_one_line(name)
                                   << "'" << std::endl;
      return false;
    }
    image_owner[name] = id;
    std::string const image = directory + "/" + name;
    // symlink_status judges a link itself rather than its target, so a symbolic link fails the
    // regular-file check below.
    fs::file_status const status = fs::symlink_status(image);
    if (!fs::exists(status)) {
      KsLogStream(KsLogLvl::Error) << sig << ": restored device '" << as_one_line(image) << "' doesn't exist"
                                   << std::endl;
      return false;
    }
    if (!fs::is_regular_file(status)) {
      KsLogStream(KsLogLvl::Error) << sig << ": restored device '" << as_one_line(image) << "' is not a regular file"
                                   << std::endl;
      return false;
    }
    // Every volume holds at least a GiB: an empty image is short whatever
    // the cloud's volumes measure, so no volume is made for it. Any other
    // is measured against the new volume's device (write_image).
    if (ks_utils_common::get_file_size(image) == 0) {
      KsLogStream(KsLogLvl::Error) << sig << ": the image '" << as_one_line(image)
                                   << "' of 0 bytes is shorter than the saved volume '" << as_one_line(id) << "' of "
                                   << as_one_line(record.size) << " GiB" << std::endl;
      return false;
    }
    run.records.push_back(std::move(record));
    run.images.push_back(image);
  }
  // A restore needs one bootable volume for the new server; without one, nothing is made.
  run.boot = rustack_restore::boot_volume_index(run.records);
  if (run.boot == run.records.size()) {
    KsLogStream(KsLogLvl::Error) << sig << ": none of the saved volumes is bootable, no server can boot from them"
                                 << std::endl;
    return false;
  }
  return true;
}

// For each record in order: make its volume, attach it to the Kestrova VM, check that its device
// is unique, and write its image. The first failure returns false, leaving later new_ids empty,
// and the caller undoes what is listed.
bool KsModuleRuStack::fill_restored_volumes(restore_run& run, server_conf const& server,
                                            std::set<std::string>& created, std::string& boot_volume_id) {
  char const* const sig = kRestoreVolumesSig;
  std::uint32_t const creation_bound =
      curlAPI::valid_timeout(settings.volume_creation_timeout, "volume_creation_timeout");
  // One attach run serves every volume of the loop, with the shared lock and the validated
  // attachment bound.
  rustack_device::attach_run attaching(
      run.attach_lock, settings,
      curlAPI::valid_timeout(settings.volume_attachment_timeout, "volume_attachment_timeout"));
  // Every slot starts empty and is set only once its volume exists, so the index k stays aligned
  // with run.records.
  run.new_ids.assign(run.records.size(), std::string());
  std::map<std::string, std::string> devices;  // device used -> volume
  for (std::size_t k = 0; k < run.records.size(); ++k) {
    volume const& record = run.records[k];
    if (!make_restored_volume(run, k, server.attached_volumes[k], creation_bound, created)) return false;
    std::string const& id = run.new_ids[k];
    // The boot volume id is recorded as soon as the volume exists, before it is attached or
    // written.
    if (k == run.boot) boot_volume_id = id;

    std::string device;
    if (!rustack_device::attach_to_kestrova_vm(run.client, attaching, record.tenant_id, id, as_one_line(record.id),
                                               sig, device))
      return false;
    // Two new volumes reported as one device would have their images written onto the same disk,
    // so the loop stops.
    auto const same_device = devices.find(device);
    if (same_device != devices.end()) {
      KsLogStream(KsLogLvl::Error) << sig << ": volumes '" << as_one_line(same_device->second) << "' and '"
                                   << as_one_line(id) << "' appeared as the same device '" << as_one_line(device) << "'"
                                   << std::endl;
      return false;
    }
    devices[device] = id;
    KsLogStream(KsLogLvl::Info) << "Volume '" << as_one_line(id) << "' was successfully attached to VM '"
                                << as_one_line(settings.vm_id) << "'" << std::endl;
    // The original id and saved size appear only in the messages; the image must still match the
    // device exactly.
    if (!write_image(run.images[k], device, id, server.attached_volumes[k], record.size, dd_block_size)) return false;
  }
  return true;
}

// Makes one copy of saved volume k and waits until it is available. The new id is listed for
// clean-up even when the request fails, as long as the search finds what the request made.
bool KsModuleRuStack::make_restored_volume(restore_run& run, std::size_t k, std::string const& original_id,
                                           std::uint32_t creation_bound, std::set<std::string>& created) {
  char const* const sig = kRestoreVolumesSig;
  volume const& record = run.records[k];
  std::string const& project = record.tenant_id;
  KsLogStream(KsLogLvl::Info) << "Creating a copy of backed up volume '" << as_one_line(record.id) << "' ..."
                              << std::endl;
  // The original volume, and the copies another restore of the same
  // server makes, have the same name and description: only a new one is
  // ever taken for it, and no other module process makes one meanwhile.
  rustack_lookup::create_lock lock;
  // The lock bound is derived from the per-request timeout in the settings.
  if (!lock.acquire(rustack_lookup::create_lock_bound(settings.timeout), sig,
                    "a copy of volume '" + as_one_line(record.id) + "'"))
    return false;
  // Prepared before the request, under the lock, so that after a failed request it can tell a
  // volume this request made from one that existed before.
  rustack_lookup::made_object_search const search = rustack_lookup::volume_search(run.client, lock, record, "");
  std::string id;
  int made = 0;
  {
    // A signal while the request is out waits until what it made is listed
    // for the clean-up.
    kestrova::signals_held held(kestrova::signals_held::which::shutdown);
    // On success, the new id is listed under its project before shutdown signals are let through.
    // On failure, whatever the search finds is listed instead, so a volume made by a failed
    // request is still cleaned up.
    made = rustack_restore::create_restored_volume(run.client, record, id, sig);
    if (made == 0) {
      restore_volumes_in_progress[project].insert(id);
    } else {
      for (std::string const& found : search.find_made(run.client, sig))
        restore_volumes_in_progress[project].insert(found);
    }
  }
  // Released only after the new volume is listed, so another process's lookup cannot take it.
  lock.release();
  if (made != 0) {
    KsLogStream(KsLogLvl::Error) << sig << ": unable to create volume to restore original one: '"
                                 << as_one_line(original_id) << "'" << std::endl;
    return false;
  }
  // `created` and new_ids receive only volumes whose request succeeded.
  created.insert(id);
  run.new_ids[k] = id;

  KsLogStream(KsLogLvl::Info) << "Wait while new volume '" << as_one_line(id) << "' becomes available..." << std::endl;
  // Waits for the state to move from "creating" to "available", bounded by
  // volume_creation_timeout.
  if (rustack_wait::wait_for_volume_status(run.client, project, id, "creating", "available", true, creation_bound, sig,
                                           ": volume: '" + id + "' is still not available. Break by timeout " +
                                               std::to_string(creation_bound)) != 0)
    return false;
  KsLogStream(KsLogLvl::Info) << "New volume '" << as_one_line(id) << "' is available now" << std::endl;
  return true;
}

// Detaches every listed volume from the Kestrova VM project by project, then marks the volumes
// complete and makes them bootable. A failure only logs what remains.
bool KsModuleRuStack::complete_restored_volumes(restore_run& run, server_conf const& server) {
  char const* const sig = kRestoreVolumesSig;
  bool detached = true;
  // A failure in one project does not stop the detaches in the others; it only clears `detached`.
  for (auto const& entry : restore_volumes_in_progress)
    if (run.client.detach_volumes(entry.first, entry.second, settings.vm_id) != 0) detached = false;

  // The volumes are complete: from here on a failure rolls nothing back,
  // also when one of them is still attached to the Kestrova VM (only a
  // shutdown signal removes them).
  std::map<std::string, std::set<std::string>> complete = restore_volumes_in_progress;
  {
    // The flag changes while shutdown signals are held, so a signal sees either the volumes in
    // progress or the volumes complete.
    kestrova::signals_held held(kestrova::signals_held::which::shutdown);
    restore_volumes_complete = true;
  }
  // Nova boots only from a volume marked bootable, which a volume made
  // without an image is not.
  if (detached && rustack_restore::mark_bootable(run.client, run.records, run.new_ids, sig)) return true;
  std::map<std::string, std::string> originals;
  // Maps each new volume to the saved volume it copies, for the messages about remaining volumes.
  for (std::size_t k = 0; k < run.records.size(); ++k) originals[run.new_ids[k]] = server.attached_volumes[k];
  log_remaining_volumes(run.client, complete, originals, settings, sig);
  return false;
}

// Chooses a free server name, creates the server from the boot volume and polls until it is
// ACTIVE. It returns 0 or 7.
int KsModuleRuStack::deploy_vm(std::string const& boot_volume_id, rustack_server_parameters const& parameters,
                               server_conf& server) {
  curlAPI client(settings);
  if (client.login(false) != 0) {
    KsLogStream(KsLogLvl::Error) << kDeployVmSig << ": unable to login to url: " << as_one_line(settings.url)
                                 << std::endl;
    return 7;
  }
  // From the list the name is chosen from to the end of the lookup: another
  // restore of the same server would choose the same name.
  rustack_lookup::create_lock lock;
  // The lock is held from the server list through the lookup after the request, so two restores
  // cannot choose the same free name.
  if (!lock.acquire(rustack_lookup::create_lock_bound(settings.timeout), kDeployVmSig,
                    "server '" + as_one_line(server.name) + "'"))
    return 7;
  std::vector<rustack_vm_info> servers;
  if (client.get_server_list(servers) != 0) {
    KsLogStream(KsLogLvl::Error) << kDeployVmSig << ": unable to get list of servers" << std::endl;
    return 7;
  }
  // server_name_counter is process-wide, so each later restore keeps counting from where this one
  // stopped.
  server.name = rustack_restore::free_server_name(servers, server.name, server_name_counter);
  KsLogStream(KsLogLvl::Info) << "Server will be restored with the name: " << as_one_line(server.name) << std::endl;
  // No server had the name when it was chosen: one that has it after a
  // failed request is the one it made.
  rustack_lookup::made_object_search const search = rustack_lookup::server_search(lock, server.name, servers);
  int made = 0;
  {
    kestrova::signals_held held(kestrova::signals_held::which::shutdown);
    // The name is recorded before the request, with signals held, so clean-up knows the server
    // even while its id is still unknown.
    restore_server_name = server.name;
    made = client.create_server(boot_volume_id, parameters, server);
    if (made == 0) {
      restore_server_id = server.id;
    } else {
      std::vector<std::string> const found = search.find_made(client, kDeployVmSig);
      // Only the first server found is recorded as the one made.
      if (!found.empty()) restore_server_id = found.front();
    }
  }
  lock.release();
  if (made != 0) {
    KsLogStream(KsLogLvl::Error) << kDeployVmSig << ": unable to create server" << std::endl;
    return 7;
  }
  KsLogStream(KsLogLvl::Info) << "Wait while new server '" << as_one_line(server.name) << "' with ID '"
                              << as_one_line(server.id) << "' becomes ACTIVE..." << std::endl;
  // Waits before each status question, up to kServerPolls times. A failed status read stops the
  // polling at once.
  rustack_poll::ending const end = rustack_poll::poll(kServerPolls, rustack_poll::order::sleep_then_ask, [&] {
    std::string status;
    if (client.get_server_status(server.id, status) != 0) {
      KsLogStream(KsLogLvl::Error) << kDeployVmSig << ": unable to get status of server: '" << as_one_line(server.name)
                                   << "'" << std::endl;
      return rustack_poll::answer::failed;
    }
    return status == "ACTIVE" ? rustack_poll::answer::awaited : rustack_poll::answer::pending;
  });
  // Only running out of polls is logged here; a failed status read has already logged its own
  // Error line.
  if (end == rustack_poll::ending::bound)
    KsLogStream(KsLogLvl::Error) << kDeployVmSig << ": unable to create server '" << as_one_line(server.name)
                                 << "'. Break by timeout " << kServerPolls << std::endl;
  // Anything other than the awaited ACTIVE state, including a failed read, returns 7.
  if (end != rustack_poll::ending::awaited) return 7;
  KsLogStream(KsLogLvl::Info) << "Server '" << as_one_line(server.name) << " is now ACTIVE" << std::endl;
  return 0;
}
