// The host-wide lock of the step from an attach request to the identified
// block device. Without a serial link, a just-attached volume is told only by
// being the one disk that appeared since its attach request; a second module
// process that attached a volume to this machine at the same time would make
// that guess wrong (and a crossed device hint would point at the other
// volume). Every module process on the Kestrova VM therefore takes this lock
// before it looks at the block devices it will compare with, and holds it
// until the device is identified.
//
// An attach request that failed (no answer in time, a failed status read,
// no device found) may still be carried out: the volume's disk may appear
// later. From the request until its device is identified the attachment is
// pending, and a failure keeps the lock through its clean-up until that
// clean-up has detached the volume, or deleted it, or given up on it: the
// backup preparation's failure, the restore's undo, and the shutdown after a
// signal (host_lock::release_all_held passes the lock over; the clean-up lets
// go of it with host_lock::release_kept). Without a pending attachment the
// lock goes before the clean-up, which may take a while. Whoever waits for
// the lock still waits at most attach_lock_bound, and fails with its Error
// when a clean-up outlasts that.
//
// A host lock (host_lock.h) on /opt/kestrova/var/rustack-attach.lock. It is
// never held together with the create lock (create_lookup.h): an attachment
// makes no cloud object, a create waits for no attachment, and the clean-ups
// the lock is kept through (guest scripts, detaching and deleting volumes and
// snapshots, deleting a server) create nothing; so two module processes
// never wait for each other in a circle.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "rustack/host_lock.h"

namespace rustack_device {

class attach_lock {
 public:
  explicit attach_lock(std::string path = default_path());

  static std::string default_path();

  // Waits at most `bound` for the lock (polling; another holder ends its
  // hold within its own bounded waits). False after logging at Error, after
  // `signature`, why the lock cannot be had; `volume_id` names the volume in
  // that line.
  bool acquire(std::chrono::seconds bound, char const* signature, std::string const& volume_id);
  void release() noexcept;
  bool held() const { return lock_.held(); }

  // The attach request for `volume_id` is about to be sent (held): the
  // attachment is pending until release, and the shutdown keeps the lock.
  void attachment_pending(std::string const& volume_id);
  // The request was refused: nothing will be attached.
  void attachment_refused() noexcept;
  // Held with an attachment pending.
  bool pending() const { return held() && !pending_volume_.empty(); }
  // Before a clean-up: lets go unless an attachment is pending, which is
  // logged at Info (the caller lets go once the volume is detached).
  void release_unless_pending();

 private:
  rustack_lock::host_lock lock_;  // released by its destructor
  std::string pending_volume_;
};

// The longest to wait for the lock: twice what another process may hold it
// (its attach request, its attachment wait and its device wait), so that one
// more waiter before this one still fits.
std::chrono::seconds attach_lock_bound(std::uint32_t request_timeout, std::uint32_t attachment_bound,
                                       std::uint32_t device_checks);

}  // namespace rustack_device
