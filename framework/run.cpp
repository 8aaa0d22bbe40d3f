/*
 * Dispatches the requested operation to its handler and turns the outcome into the process's exit
 * code. run() catches any exception that escapes and maps it to 13, or to 17 when a shutdown
 * signal was deferred in the meantime. The backup, restore and replica sequences each take the
 * resource lock first, then load the configuration, then unpack what they need, and scope guards
 * clean up on every way out. The release hook runs at most once through release_once, whose state
 * the signal handler reads to defer a shutdown until the hook ends, so that run() rather than the
 * handler ends the process with 17.
 */
#include <unistd.h>

#include <exception>
#include <iostream>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/interprocess/sync/lock_options.hpp>

#include "framework/ks_module_universal.h"
#include "support/log/ks_log.h"
#include "support/utils/ks_utils_common.h"
#include "support/utils/quoting.h"
#include "support/utils/scope_guard.h"
#include "support/utils/version.h"

namespace {

void log_config_failure() {
  KsLogStream(KsLogLvl::Error) << "Unable to load configuration from config file." << std::endl;
}

// The exit code of a sequence that ran to its end: 0, or 100 with the
// Warning when ksfd reported a defect.
unsigned int finished(bool defect) {
  // For example, a backup that finished but whose ksfd reported a defect exits with 100, not 0.
  if (!defect) return 0;
  KsLogStream(KsLogLvl::Warning)
      << "The work of the module is completed without a guarantee of completeness and consistency of the data"
      << std::endl;
  return 100;
}

}  // namespace

// By the time a catch here is reached, unwinding has already run the scope guards inside the
// sequences, so any clean-up they hold is done.
unsigned int KsModuleUniversal::run() {
  try {
    return run_operation();
  } catch (boost::filesystem::filesystem_error const& e) {
    KsLogStream(KsLogLvl::Error) << __PRETTY_FUNCTION__ << ": filesystem error: " << kestrova::as_one_line(e.what())
                                 << std::endl;
  } catch (std::exception const& e) {
    KsLogStream(KsLogLvl::Error) << __PRETTY_FUNCTION__ << ": Database error: " << kestrova::as_one_line(e.what())
                                 << std::endl;
  }
  // The exception guard released the resource, and a shutdown signal came
  // meanwhile: the client asked for the end, and gets it.
  if (shutdown_deferred_) return end_deferred_shutdown();
  return 13;
}

// Kills the process's children as shutdown_handler does, and returns 17, the same exit status that
// handler gives.
unsigned int KsModuleUniversal::end_deferred_shutdown() {
  ks_utils_common::kill_childs(getpid());
  KsLogStream(KsLogLvl::Info) << "Module was terminated. PID: " << getpid() << std::endl;
  return 17;
}

unsigned int KsModuleUniversal::run_operation() {
  // The signature check answers for the named operation alone and runs nothing else: 0 when a
  // signature is needed, 14 when it is not.
  if (options_.need_esign) return need_esign_for_operation(options_.operation) ? 0 : 14;

  KsModuleOperations const operation = options_.operation;
  // The range test depends on the enum's order: only enumerators from op_backup to
  // op_apply_replica print the PID line, and a new one placed between them would print it too.
  if (operation >= op_backup && operation <= op_apply_replica)
    std::cout << "MODULE PID:" << getpid() << std::endl;

  switch (operation) {
    case op_check_client:
      // Every operation that needs the configuration exits with 2 when it cannot be loaded;
      // check_client's own result becomes the exit code unchanged.
      if (!load_module_config()) {
        log_config_failure();
        return 2;
      }
      return static_cast<unsigned int>(check_client(true));
    case op_update_config:
      return upgrade_config() ? 0 : 1;
    case op_list_all_resources:
    case op_list_all_resources_with_headers:
    case op_list_headers:
      if (!load_module_config()) {
        log_config_failure();
        return 2;
      }
      if (operation == op_list_all_resources) return static_cast<unsigned int>(list_all_resources());
      if (operation == op_list_all_resources_with_headers)
        return static_cast<unsigned int>(list_all_resources_with_header_labels());
      return static_cast<unsigned int>(list_header_labels());
    case op_backup_type_supported:
      // Type 1 is always supported, while types 2 and 3 depend on the module's flags; every
      // refusal, an unknown type included, exits with 3.
      switch (options_.backup_type) {
        case 1:
          return 0;
        case 2:
          if (options_.supports_incremental) return 0;
          KsLogStream(KsLogLvl::Error) << ": incremental backup is not supported by module "
                                       << kestrova::as_one_line(options_.program_path) << std::endl;
          return 3;
        case 3:
          if (options_.supports_differential) return 0;
          KsLogStream(KsLogLvl::Error) << ": differential backup is not supported by module "
                                       << kestrova::as_one_line(options_.program_path) << std::endl;
          return 3;
        default:
          KsLogStream(KsLogLvl::Error) << ": unknown backup type!" << std::endl;
          return 3;
      }
    case op_dedup_supported:
      return options_.supports_dedup ? 0 : 15;
    case op_archiving_supported:
      return options_.supports_archiving ? 0 : 16;
    case op_backup:
    case op_backup_list:
      // Both list and single backups share one sequence, which reads the operation again for the
      // local restrictions; the replica flag only changes how prepare and close run.
      return backup_sequence(false);
    case op_create_replica:
      return backup_sequence(true);
    case op_restore:
      return restore_sequence();
    case op_apply_replica:
      return apply_replica_sequence();
    case op_version:
      std::cout << kestrova::version_current << std::endl;
      return 0;
    case op_show_backup_options:
      autonomous_options();
      return 0;
    case op_autonomous_supported:
      return options_.supports_autonomous ? 0 : 14;
    case op_show_module_properties:
      module_properties();
      return 0;
    case op_restore_parameters:
      list_restore_parameters();
      return 0;
    case op_delete_from_client_defined_storage: {
      // Unlike the other operations, a configuration failure here is not logged.
      if (!load_module_config()) return 2;
      if (options_.client_defined_storage_json.empty()) {
        KsLogStream(KsLogLvl::Error) << "Empty json content" << std::endl;
        return 14;
      }
      std::vector<std::pair<int, std::string>> storages;
      if (!parse_json_of_client_defined_storage(options_.client_defined_storage_json, storages)) {
        KsLogStream(KsLogLvl::Error) << __PRETTY_FUNCTION__ << ": can't parse json" << std::endl;
        return 12;
      }
      // The tarball is unpacked into a private directory; it goes when the
      // operation ends, however it ends.
      auto clean_up = kestrova::on_scope_exit([this] { remove_reference_snapshot_directory(); });
      // An empty meta file name skips unpacking, and the deletion then runs without a reference
      // folder.
      if (!options_.meta_file.empty() && unpack_snapshot_file(options_.meta_file) != 0) {
        KsLogStream(KsLogLvl::Error) << "Unable to unpack snapshot file: "
                                     << kestrova::as_one_line_quoted(options_.meta_file) << "." << std::endl;
        return 2;
      }
      return delete_from_client_defined_storage(storages) ? 0 : 12;
    }
    case op_verify_in_client_defined_storage: {
      if (!load_module_config()) return 2;
      // The removal is bound before unpacking, so a partial unpack is removed as well.
      auto clean_up = kestrova::on_scope_exit([this] { remove_reference_snapshot_directory(); });
      if (!options_.meta_file.empty() && unpack_snapshot_file(options_.meta_file) != 0) {
        KsLogStream(KsLogLvl::Error) << "Unable to unpack snapshot file: "
                                     << kestrova::as_one_line_quoted(options_.meta_file) << "." << std::endl;
        return 2;
      }
      return verify_in_client_defined_storage() ? 0 : 12;
    }
    case op_none:
    default:
      // op_none and any unknown value end with 1, the same code as a failed configuration update.
      return 1;
  }
}

// The lock step of the operations 9 to 13. The scoped lock is the caller's and
// lives until its sequence returns, normally or through an exception.
bool KsModuleUniversal::take_resource_lock(kestrova::module::resource_file_scoped_lock& scoped,
                                           std::string const& name) {
  // Without one_source_at_a_time nothing is locked and scoped stays empty, so several runs may
  // work on one resource at once.
  if (!options_.one_source_at_a_time) return true;
  if (!reassign_resource_locker(name)) return false;
  // try_lock does not wait: a resource held by another process fails the operation at once, and
  // the caller returns 2.
  if (!resource_lock.try_lock()) {
    KsLogStream(KsLogLvl::Error) << "resource " << kestrova::as_one_line_quoted(name) << " is busy by another process!"
                                 << std::endl;
    return false;
  }
  // accept_ownership adopts the lock that try_lock already took instead of locking again. The swap
  // moves the unlock to the end of the caller's sequence, so held, now empty, unlocks nothing on
  // return.
  kestrova::module::resource_file_scoped_lock held(resource_lock, boost::interprocess::accept_ownership);
  scoped.swap(held);
  KsLogStream(KsLogLvl::Debug) << "resource" << kestrova::as_one_line_quoted(name) << " locked." << std::endl;
  return true;
}

bool KsModuleUniversal::release_once() {
  // Any call after the first, including one made while the first is still running, returns true
  // without running the hook again.
  if (release_state_ != static_cast<int>(ReleaseState::not_started)) return true;
  // The signal handler reads the running state to defer a shutdown and to treat a fault as one
  // inside the clean-up, so it must be set before the hook starts.
  release_state_ = static_cast<int>(ReleaseState::running);
  // done is set even when the hook throws, so a later shutdown is no longer deferred.
  auto mark_done = kestrova::on_scope_exit([this] { release_state_ = static_cast<int>(ReleaseState::done); });
  return release_resource_after_backup();
}

unsigned int KsModuleUniversal::backup_sequence(bool replica) {
  kestrova::module::resource_file_scoped_lock scoped;
  if (!take_resource_lock(scoped, options_.resource)) return 2;

  if (!load_module_config()) {
    log_config_failure();
    return 2;
  }
  if (options_.tmp_operation_directory.empty()) {
    KsLogStream(KsLogLvl::Error) << "Backup module: you must define tmp_operation_directory directory." << std::endl;
    return 4;
  }
  if (options_.archive_name.empty()) {
    KsLogStream(KsLogLvl::Error) << "Backup module: you must define archive name." << std::endl;
    return 5;
  }
  // Both folders exist before the reference is unpacked, so unpack_snapshot_file can refuse a
  // reference whose unpack folder is, or holds, this new snapshot folder. A failure here throws
  // into run() and exits with 13.
  boost::filesystem::create_directories(snapshot_directory_path());
  boost::filesystem::create_directories(leveldb_directory_path());

  // op_backup and op_create_replica check the single resource; op_backup_list checks each listed
  // resource against the restriction lines and stops at the first match. Every refusal exits with
  // 11.
  if (options_.local_restrictions) {
    if (options_.operation == op_backup && !check_local_restrictions()) {
      KsLogStream(KsLogLvl::Error) << "Backup module: Unable to backup this resource "
                                   << kestrova::as_one_line_quoted(options_.resource) << ". Local restriction."
                                   << std::endl;
      return 11;
    }
    if (options_.operation == op_backup_list) {
      std::vector<std::string> restrictions;
      if (!read_restriction_lines(restrictions)) return 11;
      if (!options_.resource_list.check_local_restrictions(restrictions)) return 11;
    }
    if (options_.operation == op_create_replica && !check_local_restrictions()) {
      KsLogStream(KsLogLvl::Error) << "Backup module: Unable to backup this resource "
                                   << kestrova::as_one_line_quoted(options_.resource)
                                   << " due to the local restriction." << std::endl;
      return 11;
    }
  }
  // Existence is checked after the restrictions, so a restricted resource exits with 11 even if it
  // does not exist.
  if (!resource_exists()) {
    KsLogStream(KsLogLvl::Error) << "Backup module: Unable to backup this resource "
                                 << kestrova::as_one_line_quoted(options_.resource) << ". Resource doesn't exist."
                                 << std::endl;
    return 2;
  }
  // The unpacked reference goes with the backup, however it ends (a
  // successful one has removed it already; a shutdown signal's clean-up
  // calls the same removal).
  auto remove_reference = kestrova::on_scope_exit([this] { remove_reference_snapshot_directory(); });
  if (!options_.reference_snapshot.empty() && unpack_snapshot_file(options_.reference_snapshot) != 0) {
    KsLogStream(KsLogLvl::Error) << "Backup module: Unable to unpack reference snapshot file: "
                                 << kestrova::as_one_line_quoted(options_.reference_snapshot) << "." << std::endl;
    return 2;
  }
  // From here on the module may hold temporary objects that only its release
  // hook removes; an exception must not leave them behind.
  auto release_guard = kestrova::on_scope_failure([this] { release_once(); });
  // A failed prepare returns 6 without running the release hook, because the guard is dismissed;
  // only an exception thrown by prepare triggers the release.
  if (!prepare_resource_before_backup(replica)) {
    release_guard.dismiss();
    return 6;
  }
  // The release hook runs whether or not make_backup succeeded, before either result is checked.
  bool const ok = make_backup();
  bool const released = release_once();
  release_guard.dismiss();
  // A shutdown signal came while the release hook ran; it has finished.
  if (shutdown_deferred_) return end_deferred_shutdown();
  // A failed release fails the run even after a successful backup: both cases give 6, and the
  // archive is neither packed nor reported.
  if (!released) return 6;
  if (!ok) return 6;
  if (defect && options_.archiving_mode) {
    // A backup that ksfd could not guarantee is no reason to delete the
    // only copy of the resource.
    KsLogStream(KsLogLvl::Warning) << "Archiving mode: the resource " << kestrova::as_one_line_quoted(options_.resource)
                                   << " is not deleted, since the backup finished with a defect" << std::endl;
    // Clearing the flag keeps close_backup from calling make_archiving.
    options_.archiving_mode = false;
  }
  if (!close_backup(replica)) return 6;
  return finished(defect);
}

unsigned int KsModuleUniversal::restore_sequence() {
  kestrova::module::resource_file_scoped_lock scoped;
  // A restore locks on the record id, not on a resource name.
  if (!take_resource_lock(scoped, options_.record_id)) return 2;

  if (!load_module_config()) {
    log_config_failure();
    return 2;
  }
  std::string const client_directory = options_.tmp_operation_directory;
  if (define_restore_directory() != 0) return 7;
  // For example, -d /tmp/t with record id r7 becomes /tmp/t/r7.rest. Only a changed directory is
  // kept in restore_directory_, which handle_shutdown_signal removes, so a shutdown before this
  // point never removes the client's own directory.
  if (options_.tmp_operation_directory != client_directory) restore_directory_ = options_.tmp_operation_directory;

  // An exception from here on marks the run as the last one, so close_restore may also remove the
  // restore directory.
  auto close_guard = kestrova::on_scope_failure([this] {
    last = true;
    close_restore();
  });
  // A failed step ends the run through close_restore; one up to the
  // extraction also makes it the last run, so the directory goes.
  auto fail = [&](bool make_last, unsigned int code = 7) {
    close_guard.dismiss();
    if (make_last) last = true;
    close_restore();
    return code;
  };
  if (!options_.meta_file.empty() && unpack_snapshot_file(options_.meta_file) != 0) {
    KsLogStream(KsLogLvl::Error) << "Unable to unpack snapshot file: "
                                 << kestrova::as_one_line_quoted(options_.meta_file) << "." << std::endl;
    // On a full -d the unpacking is the step that fails.
    return fail(true, 2);
  }
  if (!before_restore()) return fail(true);
  bool const ok = make_restore(false);
  // after_restore runs even when make_restore failed, and either failure ends the run as the last
  // one.
  if (!after_restore() || !ok) return fail(true);
  // Only the last run finishes the restored files and deploys them; an earlier run leaves the
  // restore directory for the next run.
  if (last) {
    if (!after_restore_last_file()) return fail(false);
    if (!without_deployment_restore && !deployment(false)) return fail(false);
  }
  close_guard.dismiss();
  // Without deployment the restore directory stays and only the unpacked reference is removed.
  // Otherwise close_restore also removes the restore directory when this was the last run and
  // remove_tmp_directory is set.
  if (without_deployment_restore)
    remove_reference_snapshot_directory();
  else
    close_restore();
  return finished(defect);
}

unsigned int KsModuleUniversal::apply_replica_sequence() {
  kestrova::module::resource_file_scoped_lock scoped;
  if (!take_resource_lock(scoped, options_.record_id)) return 2;

  // A configuration failure here is not logged.
  if (!load_module_config()) return 2;
  auto cleanup_guard = kestrova::on_scope_failure([this] { remove_reference_snapshot_directory(); });
  // Unlike a restore, this always unpacks: an empty meta file name has no .snap or .meta
  // extension, so it fails with 2.
  if (unpack_snapshot_file(options_.meta_file) != 0) {
    KsLogStream(KsLogLvl::Error) << "Unable to unpack snapshot file: "
                                 << kestrova::as_one_line_quoted(options_.meta_file) << "." << std::endl;
    cleanup_guard.dismiss();
    remove_reference_snapshot_directory();
    return 2;
  }
  // Each step runs only after the one before it succeeded, except after_restore, which runs
  // whenever before_restore succeeded, even when apply_replica failed.
  bool ok = before_restore();
  if (ok) {
    bool const applied = apply_replica();
    ok = after_restore() && applied;
    if (ok) ok = after_restore_last_file();
    if (ok) ok = deployment(true);
  }
  cleanup_guard.dismiss();
  // The unpacked reference is removed on every return here; an exception reaches the guard
  // instead.
  remove_reference_snapshot_directory();
  if (!ok) return 7;
  return finished(defect);
}
