// The ssh probe of a hypervisor host, and finding which block device of this
// machine carries a disk serial number (lsblk, udevadm). No operation calls
// the disk functions.
#include <chrono>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <boost/system/system_error.hpp>

#include "rustack/call_time.h"
#include "rustack/ks_module_rustack.h"
#include "rustack/marker_text.h"
#include "rustack/poll.h"
#include "support/log/ks_log.h"
#include "support/utils/ks_utils_common.h"
#include "support/utils/quoting.h"

namespace {

// Signature texts that begin the Error lines of the four functions below.
char const* const kSshSig =
    "bool openstack::test_ssh_connection(const string&, const string&, unsigned int, bool, const string&, bool)";
char const* const kSerialSig = "int openstack::get_disk_serial_number(const string&, std::__cxx11::string&)";
char const* const kDevicesSig =
    "int openstack::get_block_devices_list(std::vector<std::__cxx11::basic_string<char> >&)";
char const* const kAttachedSig =
    "int openstack::get_attached_block_device_name(const string&, const string&, std::__cxx11::string&)";
// Tools are run by absolute path. --json makes lsblk print the object that get_block_devices_list
// parses.
char const* const kSsh = "/usr/bin/ssh";
char const* const kUdevadm = "/usr/bin/udevadm";
char const* const kLsblk = "/usr/bin/lsblk --json";
// Number of polls of get_attached_block_device_name, also printed in its time-out message.
unsigned const kAttachedAttempts = 300;

}  // namespace

namespace openstack {

// Runs ssh with public-key login only, in batch mode, and the remote command 'exit 0'. It returns
// true only when that command exits 0. On failure it logs an Error when as_error is set and a
// Warning otherwise. A zero limit runs ssh with no bound; any other limit lets
// execute_command_within end it and set ran_past.
bool test_ssh_connection(std::string const& host, std::string const& user, unsigned int connect_timeout,
                         bool as_error, std::string const& key_file, bool verbose,
                         std::chrono::milliseconds limit) {
  std::string output;
  bool ran_past = false;
  // A host that would read as an option of ssh is never passed to it.
  bool const usable = !host.empty() && host[0] != '-';
  if (usable) {
    // BatchMode and PasswordAuthentication=no make a missing key fail rather than wait for a
    // password. accept-new stores an unknown host key on first contact but refuses a changed one.
    // Without verbose, -q silences ssh's own messages.
    std::string const command =
        std::string(kSsh) + " " + (key_file.empty() ? "" : "-i " + kestrova::shell_quoted_if_needed(key_file) + " ") +
        (verbose ? "" : "-q ") + "-l " + kestrova::shell_quoted_if_needed(user) + " " +
        kestrova::shell_quoted_if_needed(host) + " -o ConnectTimeout=" + std::to_string(connect_timeout) +
        " -o PasswordAuthentication=no -o PubkeyAuthentication=yes -o BatchMode=yes"
        " -o StrictHostKeyChecking=accept-new 'exit 0'";
    int const status = limit.count() == 0
                           ? ks_utils_common::execute_command(command, output)
                           : ks_utils_common::execute_command_within(command, output, limit, ran_past);
    if (status == 0) return true;
  }

  // This line is also reached for an unusable host, where output is empty and ran_past is false,
  // so the message names only the host.
  std::string message = "unable to connect via ssh to host: " + kestrova::as_one_line(kestrova::as_quoted_single(host));
  if (!output.empty()) message += ", command output: " + kestrova::as_quoted_output(output);
  if (ran_past) message += ", ended after " + rustack_guest::seconds_text(limit) + " seconds";
  if (as_error)
    KsLogStream(KsLogLvl::Error) << kSshSig << ": " << message << std::endl;
  else
    KsLogStream(KsLogLvl::Warning) << message << std::endl;
  return false;
}

// Runs udevadm info for the device, filtered to its ID_SERIAL lines. It returns 1 when the command
// reports failure and 0 otherwise. serial is left unchanged when the output has no ID_SERIAL=
// marker.
int get_disk_serial_number(std::string const& device, std::string& serial) {
  std::string const command =
      std::string(kUdevadm) + " info --name=" + kestrova::shell_quoted_if_needed(device) + " | grep ID_SERIAL";
  std::string output;
  if (ks_utils_common::execute_command(command, output) != 0) {
    KsLogStream(KsLogLvl::Error) << kSerialSig << ": This command produced an error: " << kestrova::as_one_line(command)
                                 << "\n: command output: " << kestrova::as_one_line(output) << std::endl;
    return 1;
  }
  // The value ends with its line: grep also passes ID_SERIAL_SHORT and the
  // like, which must not become part of the serial.
  std::string value;
  // With no newline after the value, find gives npos and substr keeps the whole rest.
  if (rustack_text::text_after_marker(output, "ID_SERIAL=", value)) serial = value.substr(0, value.find('\n'));
  return 0;
}

// Runs lsblk and appends the name of each top-level entry of "blockdevices" whose type is "disk";
// other keys of the object are ignored. It returns 6 for a failed command, a non-object, an empty
// object or entry, or a non-array, and 2 for a JSON or other exception.
int get_block_devices_list(std::vector<std::string>& names) {
  std::string output;
  if (ks_utils_common::execute_command(kLsblk, output) != 0) {
    KsLogStream(KsLogLvl::Error) << kDevicesSig << ": This command produced an error: " << kLsblk
                                 << "\n: command output: " << kestrova::as_one_line(output) << std::endl;
    return 6;
  }
  try {
    boost::json::value const root = boost::json::parse(output);
    if (!root.is_object()) {
      KsLogStream(KsLogLvl::Error) << kDevicesSig << ": json value is not block devices object" << std::endl;
      return 6;
    }
    if (root.as_object().empty()) {
      KsLogStream(KsLogLvl::Error) << kDevicesSig << ": block devices object is empty" << std::endl;
      return 6;
    }
    for (auto const& member : root.as_object()) {
      if (member.key() != "blockdevices") continue;
      if (!member.value().is_array()) {
        KsLogStream(KsLogLvl::Error) << kDevicesSig << ": json is not an array of block devices" << std::endl;
        return 6;
      }
      for (auto const& device : member.value().as_array()) {
        if (!device.is_object()) {
          KsLogStream(KsLogLvl::Error) << kDevicesSig << ": json value is not block device object" << std::endl;
          return 6;
        }
        if (device.as_object().empty()) {
          KsLogStream(KsLogLvl::Error) << kDevicesSig << ": json object is empty. "
                                       << "Expected block device info" << std::endl;
          return 6;
        }
        // A missing "name" or "type", or one that is not a string, throws. The catch blocks below
        // turn that into 2 (6 for out of memory).
        std::string const name(device.at("name").as_string());
        std::string const type(device.at("type").as_string());
        if (type == "disk") names.push_back(name);
      }
    }
    return 0;
  } catch (std::bad_alloc const& e) {
    KsLogStream(KsLogLvl::Error) << kDevicesSig << ": json parsing failed: " << kestrova::as_one_line(e.what())
                                 << std::endl;
    return 6;
  } catch (boost::system::system_error const& e) {
    KsLogStream(KsLogLvl::Error) << kDevicesSig << ": boost::json: " << kestrova::as_one_line(e.what()) << std::endl;
    return 2;
  } catch (std::exception const& e) {
    KsLogStream(KsLogLvl::Error) << kDevicesSig << ": exception:" << kestrova::as_one_line(e.what()) << std::endl;
    return 2;
  }
}

// Polls up to 300 times for the disk whose serial equals `serial`, writes its name into device and
// returns 0. It returns 1 when the polls run out. vm appears only in messages.
int get_attached_block_device_name(std::string const& serial, std::string const& vm, std::string& device) {
  // A failed look is looked again after the next pause; the bound comes
  // after a last pause.
  rustack_poll::ending const end = rustack_poll::poll(kAttachedAttempts, rustack_poll::order::ask_between_sleeps, [&] {
    std::vector<std::string> names;
    if (get_block_devices_list(names) != 0) {
      KsLogStream(KsLogLvl::Error) << kAttachedSig << ": unable to get list of block devices on VM '"
                                   << kestrova::as_one_line(vm) << "'" << std::endl;
      // A failed listing or serial read counts as not yet found, so the search goes on at the next
      // poll instead of ending.
      return rustack_poll::answer::pending;
    }
    for (auto const& name : names) {
      std::string found;
      if (get_disk_serial_number(name, found) != 0) {
        KsLogStream(KsLogLvl::Error) << kAttachedSig << ": unable to get serial number of block device '"
                                     << kestrova::as_one_line(name) << "' inside the VM '" << kestrova::as_one_line(vm)
                                     << "'" << std::endl;
        return rustack_poll::answer::pending;
      }
      // The comparison is exact and the first matching disk in lsblk order is taken.
      if (found == serial) {
        device = name;
        return rustack_poll::answer::awaited;
      }
    }
    return rustack_poll::answer::pending;
  });
  if (end == rustack_poll::ending::awaited) return 0;
  KsLogStream(KsLogLvl::Error) << kAttachedSig << ": can't get device name of the disk attached to VM '"
                               << kestrova::as_one_line(vm) << "', break by timeout " << kAttachedAttempts
                               << std::endl;
  return 1;
}

}  // namespace openstack
