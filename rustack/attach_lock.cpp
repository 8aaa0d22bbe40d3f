/*
 * Pairs the host-wide attach lock with the ID of a volume whose attachment is pending.
 * attachment_pending records the volume and has the host lock kept through the shutdown;
 * attachment_refused and release clear it again. release_unless_pending lets the lock go only when
 * nothing is pending, so a clean-up that must first detach keeps other processes waiting.
 */
#include "rustack/attach_lock.h"

#include <cstdint>
#include <utility>

#include "support/log/ks_log.h"
#include "support/utils/quoting.h"

namespace rustack_device {

attach_lock::attach_lock(std::string path) : lock_("the attach lock", std::move(path)) {}

std::string attach_lock::default_path() { return "/opt/kestrova/var/rustack-attach.lock"; }

// Waits on the host lock; while it waits, the callback logs the waiting line at Info. On failure
// the host lock's reason is logged with the volume.
bool attach_lock::acquire(std::chrono::seconds bound, char const* signature, std::string const& volume_id) {
  // A lock the shutdown's clean-up let go of has no attachment pending.
  if (!held()) pending_volume_.clear();
  std::string why;
  if (lock_.acquire(
          bound,
          [] {
            KsLogStream(KsLogLvl::Info) << "Waiting while another module process attaches a volume to this VM ..."
                                        << std::endl;
          },
          why))
    return true;
  KsLogStream(KsLogLvl::Error) << signature << ": unable to attach volume '" << kestrova::as_one_line(volume_id)
                               << "': " << why << std::endl;
  return false;
}

void attach_lock::release() noexcept {
  lock_.release();
  pending_volume_.clear();
}

void attach_lock::attachment_pending(std::string const& volume_id) {
  pending_volume_ = volume_id;
  lock_.keep_through_shutdown(true);
}

void attach_lock::attachment_refused() noexcept {
  lock_.keep_through_shutdown(false);
  pending_volume_.clear();
}

void attach_lock::release_unless_pending() {
  if (!pending()) {
    release();
    return;
  }
  KsLogStream(KsLogLvl::Info) << "The attachment of volume '" << kestrova::as_one_line(pending_volume_)
                              << "' may still be under way: other module processes wait to attach until it is "
                                 "detached"
                              << std::endl;
}

// Doubles one holder's longest hold: its request seconds, attachment bound and device checks, plus
// 10. E.g. if request_seconds gives 60, with 120 and 20: one_hold is 210 and the bound is 420 s.
std::chrono::seconds attach_lock_bound(std::uint32_t request_timeout, std::uint32_t attachment_bound,
                                       std::uint32_t device_checks) {
  std::uint64_t const request = rustack_lock::request_seconds(request_timeout);
  std::uint64_t const one_hold = request + attachment_bound + device_checks + 10;
  return std::chrono::seconds(2 * one_hold);
}

}  // namespace rustack_device
