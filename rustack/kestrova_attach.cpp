/*
 * Attaches a made volume to the Kestrova VM and finds its block device, keeping the host-wide
 * attach lock from before the device census until the device is checked. An attach_run carries
 * what one backup or restore shares between its attachments: the lock, the settings, the bounds,
 * the device roots and the devices already reported. Every failure returns with the lock still
 * held, for the caller's clean-up.
 */
#include "rustack/kestrova_attach.h"

#include "rustack/curl_api.h"
#include "rustack/ks_module_rustack.h"
#include "rustack/volume_wait.h"
#include "support/log/ks_log.h"
#include "support/utils/quoting.h"

namespace rustack_device {

namespace {

// The looks of the device wait (wait_bounds), as its time-out message says.
char const* const kDeviceChecks = "300";

}  // namespace

// The lock bound is worked out once for the run, so every attachment of the run waits at most the
// same time for the lock.
attach_run::attach_run(attach_lock& lock, conf const& settings, std::uint32_t attachment_bound)
    : lock(lock),
      settings(settings),
      attachment_bound(attachment_bound),
      lock_bound(attach_lock_bound(settings.timeout, attachment_bound, 300)) {}

bool attach_to_kestrova_vm(curlAPI& client, attach_run& run, std::string const& project,
                           std::string const& volume_id, std::string const& volume_text, char const* signature,
                           std::string& device) {
  conf const& settings = run.settings;
  // No other module attaches a volume to this machine until the device of
  // this one is known.
  if (!run.lock.acquire(run.lock_bound, signature, volume_id)) return false;
  // Counted under the lock and before the request, so that wait_for_attached_device can tell the
  // new disk from those already present.
  device_census const before = block_devices_under(run.roots.dev);
  // From here on the volume's disk may appear, whatever the request's reply:
  // a failure keeps the lock through its clean-up.
  run.lock.attachment_pending(volume_id);
  std::string hint;
  if (client.attach_volume(settings.vm_id, volume_id, hint) != 0) {
    long const code = client.last_http_code();
    // Only a 4xx answer marks the attachment refused; a 5xx or transport failure stays pending,
    // since the request may have reached the cloud.
    if (code >= 400 && code < 500) run.lock.attachment_refused();
    KsLogStream(KsLogLvl::Error) << signature << ": unable to attach volume '" << kestrova::as_one_line(volume_id)
                                 << "' to server '" << kestrova::as_one_line(settings.vm_name) << "'" << std::endl;
    return false;
  }
  // `reported` maps each device the cloud named to its volume: if vol-b is reported at a device
  // vol-a got earlier in the run, the two cannot be told apart, so the run stops.
  auto const same_hint = run.reported.find(hint);
  if (same_hint != run.reported.end()) {
    KsLogStream(KsLogLvl::Error) << signature << ": volumes '" << kestrova::as_one_line(same_hint->second) << "' and '"
                                 << kestrova::as_one_line(volume_id) << "' were both reported at device '"
                                 << kestrova::as_one_line(hint) << "'" << std::endl;
    return false;
  }
  run.reported[hint] = volume_id;
  if (rustack_wait::wait_for_volume_status(
          client, project, volume_id, "available", "in-use", false, run.attachment_bound, signature,
          ": unable to attach volume: '" + kestrova::as_one_line(volume_id) + "' to server: '" + settings.vm_id +
              "'. Break by timeout " + std::to_string(run.attachment_bound)) != 0)
    return false;
  if (wait_for_attached_device(run.roots, hint, volume_id, before, settings.vm_name, signature,
                               ": unable to find just attached volume: '" + volume_text + "' to server: '" +
                                   settings.vm_id + "'. Break by timeout " + kDeviceChecks,
                               device) != 0)
    return false;
  if (check_block_device(device, settings.vm_name) != 0) return false;
  // Reached only on success; every earlier return leaves the lock held.
  run.lock.release();
  return true;
}

}  // namespace rustack_device
