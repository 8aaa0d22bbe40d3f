// The file and directory names of one task, snapshot tarballs, the result
// lines of a backup, the restore directory and the clean-up after a restore.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <iostream>
#include <sstream>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>

#include "framework/ks_module_universal.h"
#include "framework/shielded_word.h"
#include "framework/tar_listing.h"
#include "support/log/ks_log.h"
#include "support/utils/ks_utils_common.h"
#include "support/utils/quoting.h"
#include "support/utils/scope_guard.h"
#include "support/utils/signals_held.h"

namespace fs = boost::filesystem;

namespace {

std::string q(std::string const& value) { return kestrova::shell_quoted_if_needed(value); }

// A fresh directory only this process uses, for a tarball that belongs to no
// task directory.
std::string make_private_directory() {
  std::string pattern = (fs::temp_directory_path() / "ks_snapshot_XXXXXX").string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!::mkdtemp(buffer.data()))
    throw fs::filesystem_error("can't create a private directory", fs::path(pattern),
                               boost::system::error_code(errno, boost::system::system_category()));
  return buffer.data();
}

// A name that becomes one directory below the client's directory. The
// restore directory is removed with everything in it after the last run, so
// a name must never lead out of the client's directory.
bool one_directory_name(std::string const& name) { return ks_utils_common::is_plain_name(name); }

// The file name of a member that is a regular file directly in the folder
// ("./c1.meta" or "c1.meta"), or empty. Only for a member that may be
// unpacked: its name holds no "..".
std::string top_level_file(kestrova::tar_listing::Member const& member) {
  if (member.type != '-') return "";
  std::string file;
  std::size_t begin = 0;
  while (begin <= member.name.size()) {
    std::size_t end = member.name.find('/', begin);
    if (end == std::string::npos) end = member.name.size();
    std::string const part = member.name.substr(begin, end - begin);
    if (!part.empty() && part != ".") {
      if (!file.empty()) return "";
      file = part;
    }
    begin = end + 1;
  }
  return file;
}

// A member of the listing that is a regular file directly in the folder:
// its name as listed and its file name.
struct TopLevelFile {
  std::string member;
  std::string file;
};

// A snapshot tarball holds the meta file of ksfd and its folder, and it is
// unpacked as root: tar would make device nodes, links, set-id files and
// paths outside the folder as the tarball says. Its members are read first,
// exactly (names in C quotes, whatever bytes they hold), and one that is not
// a plain directory or regular file inside the folder refuses the tarball.
// False, with an Error naming the member, when it is refused or cannot be
// listed. `files` gets the regular files directly in the folder (the meta
// file among them names the reference's archive).
bool members_may_be_unpacked(std::string const& path, char const* signature, std::vector<TopLevelFile>& files) {
  files.clear();
  std::string const command =
      "LC_ALL=C /bin/tar --list --verbose --numeric-owner --quoting-style=c --force-local -zf " + q(path);
  std::string output;
  int const status = ks_utils_common::execute_command(command, output);
  if (status != 0) {
    KsLogStream(KsLogLvl::Error) << signature << ": command: '" << kestrova::as_one_line(command)
                                 << "' returned code: " << status << " result: " << kestrova::as_one_line(output)
                                 << std::endl;
    return false;
  }
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    // tar's own messages ("Removing leading `/'") share the output.
    if (line.rfind("/bin/tar: ", 0) == 0) continue;
    kestrova::tar_listing::Member member;
    if (!kestrova::tar_listing::parse_line(line, member)) {
      KsLogStream(KsLogLvl::Error) << signature << ": the snapshot tarball " << kestrova::as_one_line_quoted(path)
                                   << " cannot be listed exactly: " << kestrova::as_one_line_quoted(line)
                                   << std::endl;
      return false;
    }
    std::string const why = kestrova::tar_listing::refusal(member);
    if (!why.empty()) {
      KsLogStream(KsLogLvl::Error) << signature << ": the snapshot tarball " << kestrova::as_one_line_quoted(path)
                                   << " holds " << kestrova::as_one_line_quoted(member.name) << ", " << why
                                   << ": only directories and regular files inside its folder are unpacked"
                                   << std::endl;
      return false;
    }
    std::string file = top_level_file(member);
    if (!file.empty()) files.push_back({member.name, std::move(file)});
  }
  return true;
}

// What tar made, checked without following links: only directories and
// regular files of this user, no set-id file, no second name of a file (the
// listing may differ from what tar read, should the tarball change in
// between). The first entry that is none of these and why, or an empty name.
std::pair<std::string, std::string> first_foreign_entry(std::string const& directory) {
  auto check = [](std::string const& entry) -> std::string {
    struct stat st;
    if (::lstat(entry.c_str(), &st) != 0) return "which cannot be read";
    if (S_ISDIR(st.st_mode)) {
      // A set-group-id directory only passes its group on.
    } else if (!S_ISREG(st.st_mode)) {
      return "which is no directory or regular file";
    } else if (st.st_mode & (S_ISUID | S_ISGID)) {
      return "a set-user-id or set-group-id file";
    } else if (st.st_nlink > 1) {
      return "a hard link";
    }
    if (st.st_uid != ::geteuid()) return "which belongs to user " + std::to_string(st.st_uid);
    return "";
  };
  std::string why = check(directory);
  if (!why.empty()) return {directory, why};
  for (fs::recursive_directory_iterator it(directory), end; it != end; ++it) {
    why = check(it->path().string());
    if (!why.empty()) return {it->path().string(), why};
  }
  return {};
}

// Where a folder's name leads: the folder around it resolved, links
// included; with `follow_last`, a link in its own place followed too. (A
// link there that leads nowhere yet is not followed: a backup cannot make
// its snapshot folder through one, and fails before it unpacks.)
fs::path leads_to(std::string const& name, bool follow_last) {
  boost::system::error_code ec;
  fs::path const path = fs::absolute(fs::path(name), ec);
  if (ec) return fs::path(name).lexically_normal();
  fs::path const around = fs::weakly_canonical(path.parent_path(), ec);
  if (ec) return path.lexically_normal();
  fs::path const here = around / path.filename();
  if (!follow_last) return here;
  fs::path const there = fs::weakly_canonical(here, ec);
  return ec ? here : there;
}

// The file a path leads to through every link on its way (relative
// targets and ".." included), or the path itself when that cannot be told
// (it leads nowhere, or into a loop): ksfd then finds no file there either.
fs::path file_it_leads_to(std::string const& path) {
  boost::system::error_code ec;
  fs::path const target = fs::canonical(fs::path(path), ec);
  return ec ? fs::path(path) : target;
}

enum class Overlap { none, same, holds };

// Whether removing the unpack folder takes the new snapshot folder with it:
// the same folder, or one that holds it, wherever links lead. Unpacking
// replaces a link in the unpack folder's own place rather than the folder it
// leads to, so that one link is not followed; the new folder is followed to
// the end (ksfd writes where it leads). One folder reached under two names
// (a file system that ignores the case of names) is seen by its inode.
Overlap unpacking_overlaps(std::string const& unpack_directory, std::string const& snapshot_directory) {
  fs::path const unpack = leads_to(unpack_directory, false);
  fs::path const snapshot = leads_to(snapshot_directory, true);
  auto at = snapshot.begin();
  bool prefix = true;
  for (auto const& part : unpack) {
    if (at == snapshot.end() || *at != part) {
      prefix = false;
      break;
    }
    ++at;
  }
  if (prefix) return at == snapshot.end() ? Overlap::same : Overlap::holds;
  struct stat su;
  if (::lstat(unpack.c_str(), &su) != 0 || !S_ISDIR(su.st_mode)) return Overlap::none;
  bool first = true;
  for (fs::path p = snapshot; p.has_relative_path(); p = p.parent_path()) {
    struct stat sp;
    if (::stat(p.c_str(), &sp) == 0 && sp.st_dev == su.st_dev && sp.st_ino == su.st_ino)
      return first ? Overlap::same : Overlap::holds;
    first = false;
  }
  return Overlap::none;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

std::string KsModuleUniversal::archive_filename() const {
  return options_.tmp_operation_directory + "/" + options_.archive_name + (options_.autonomous ? ".ksfd" : "");
}

std::string KsModuleUniversal::archive_sign_filename() { return archive_filename() + ".signature"; }

std::string KsModuleUniversal::snapshot_filename() const {
  return options_.tmp_operation_directory + "/" + options_.archive_name + ".snap";
}

std::string KsModuleUniversal::snapshot_directory_path() const {
  return options_.tmp_operation_directory + "/" + options_.archive_name + ".snap_dir";
}

std::string KsModuleUniversal::meta_filename() const {
  return snapshot_directory_path() + "/" + options_.archive_name + ".meta";
}

std::string KsModuleUniversal::leveldb_directory_path() const {
  return options_.tmp_operation_directory + "/" + options_.archive_name + ".snap_dir/leveldb";
}

std::string KsModuleUniversal::reference_snapshot_directory_path() const {
  KsLogStream(KsLogLvl::Debug) << __PRETTY_FUNCTION__ << " : " << kestrova::as_one_line(reference_snapshot_directory)
                               << std::endl;
  return reference_snapshot_directory;
}

// ---- packing and unpacking ---------------------------------------------------------------

int KsModuleUniversal::pack_snapshot_file() const {
  std::string const command =
      "cd " + q(snapshot_directory_path()) + " && " + "/bin/tar" + " czf " + q(snapshot_filename()) + " .";
  std::string output;
  int const status = ks_utils_common::execute_command(command, output);
  if (status == 0) return 0;
  KsLogStream(KsLogLvl::Debug) << __PRETTY_FUNCTION__ << ": command: '" << kestrova::as_one_line(command)
                               << "' returned code: " << status << " result: " << kestrova::as_one_line(output)
                               << std::endl;
  KsLogStream(KsLogLvl::Error) << "Unable to pack snapshot file: " << kestrova::as_one_line(output) << std::endl;
  return 12;
}

int KsModuleUniversal::unpack_snapshot_file(std::string const& path) {
  KsLogStream(KsLogLvl::Debug) << __PRETTY_FUNCTION__ << " : "
                               << "unpacking: " << kestrova::as_one_line(path) << std::endl;
  fs::path const file = fs::path(path).filename();
  std::string const extension = file.extension().string();
  // A backup writes the archive named by -n: a reference of that name (its
  // meta file names it, whatever the tarball is called) would be written
  // over while ksfd reads it, and no restore could use the new archive.
  bool const makes_snapshot_directory = options_.operation == op_backup || options_.operation == op_backup_list ||
                                        options_.operation == op_create_replica;
  std::string const new_meta = fs::path(meta_filename()).filename().string();
  std::string const new_archive = fs::path(new_meta).stem().string();
  char const* const other_name = ": a reference must have another name than the new archive";
  if (extension == ".meta") {
    if (makes_snapshot_directory) {
      // Judged by its own name and by the file it leads to: a link of
      // another name to c1.meta is still archive c1's meta file.
      fs::path const target = file_it_leads_to(path);
      bool const named = file.string() == new_meta;
      if (named || target.filename().string() == new_meta) {
        KsLogStream(KsLogLvl::Error) << __PRETTY_FUNCTION__ << ": the meta file " << kestrova::as_one_line_quoted(path)
                                     << (named ? std::string(" is that")
                                               : " leads to " + kestrova::as_one_line_quoted(target.string()) +
                                                     ", the meta file")
                                     << " of an archive of the new archive's name "
                                     << kestrova::as_one_line_quoted(new_archive) << other_name << std::endl;
        return 12;
      }
    }
    options_.meta_file_path = path;
    return 0;
  }
  if (extension != ".snap") {
    KsLogStream(KsLogLvl::Error) << "Invalid snapshot file extension: " << kestrova::as_one_line_quoted(path)
                                 << std::endl;
    return 12;
  }
  // The storage operations have no task directory of their own, and the
  // client still needs its tarball (the verification reads it): unpack into
  // a private directory and leave the tarball where it is.
  bool const storage_operation = options_.operation == op_delete_from_client_defined_storage ||
                                 options_.operation == op_verify_in_client_defined_storage;
  bool const in_task_directory = !storage_operation && !options_.tmp_operation_directory.empty();
  std::string const unpack_directory =
      in_task_directory ? options_.tmp_operation_directory + "/" + file.stem().string() + ".snap_dir" : std::string();
  // A backup has made its new snapshot folder already: unpacking into it, or
  // into a folder that holds it, would remove it (a link in its place
  // included), and ksfd would read and write the same meta file.
  Overlap const overlap = in_task_directory && makes_snapshot_directory
                              ? unpacking_overlaps(unpack_directory, snapshot_directory_path())
                              : Overlap::none;
  if (overlap != Overlap::none) {
    KsLogStream(KsLogLvl::Error) << __PRETTY_FUNCTION__ << ": the snapshot tarball "
                                 << kestrova::as_one_line_quoted(path) << " would be unpacked into "
                                 << kestrova::as_one_line_quoted(unpack_directory)
                                 << (overlap == Overlap::same ? ", the new snapshot folder of this backup "
                                                              : ", which holds the new snapshot folder of this backup ")
                                 << kestrova::as_one_line_quoted(snapshot_directory_path()) << other_name << std::endl;
    return 12;
  }
  // tar would wait on a FIFO for good.
  boost::system::error_code ec;
  if (!fs::is_regular_file(fs::status(path, ec))) {
    KsLogStream(KsLogLvl::Error) << __PRETTY_FUNCTION__ << ": the snapshot tarball " << kestrova::as_one_line_quoted(path)
                                 << " is no regular file" << (ec ? ": " + kestrova::as_one_line(ec.message()) : "")
                                 << std::endl;
    return 12;
  }
  std::vector<TopLevelFile> files;
  if (!members_may_be_unpacked(path, __PRETTY_FUNCTION__, files)) return 12;
  if (makes_snapshot_directory) {
    for (auto const& f : files) {
      if (f.file != new_meta) continue;
      KsLogStream(KsLogLvl::Error) << __PRETTY_FUNCTION__ << ": the snapshot tarball "
                                   << kestrova::as_one_line_quoted(path) << " holds "
                                   << kestrova::as_one_line_quoted(f.member)
                                   << ", the meta file of an archive of the new archive's name "
                                   << kestrova::as_one_line_quoted(new_archive) << other_name << std::endl;
      return 12;
    }
  }
  // What is named here the shutdown's clean-up removes (it reads these
  // members): each is named before anything is made there, with the
  // shutdown signals held while it changes.
  if (!in_task_directory) {
    // tar gives the unpacked directory the mode it was packed with; the
    // directory around it stays private.
    if (private_snapshot_root_.empty()) {
      kestrova::signals_held held(kestrova::signals_held::which::shutdown);
      private_snapshot_root_ = make_private_directory();
    }
    name_reference_snapshot_directory(private_snapshot_root_ + "/" + fs::path(path).stem().string() + ".snap_dir");
    fs::remove_all(reference_snapshot_directory);
  } else {
    name_reference_snapshot_directory(unpack_directory);
    if (fs::exists(fs::symlink_status(reference_snapshot_directory))) {
      KsLogStream(KsLogLvl::Warning) << __PRETTY_FUNCTION__ << ": Removing already existing directory "
                                     << kestrova::as_one_line(reference_snapshot_directory) << std::endl;
      fs::remove_all(reference_snapshot_directory);
    }
  }
  // Whatever is unpacked goes again unless it is used.
  auto discard = kestrova::on_scope_exit([this] { remove_reference_snapshot_directory(); });
  fs::create_directories(reference_snapshot_directory);
  // Nobody else reaches it while tar writes; its own mode comes from the
  // tarball's "./" at the end.
  fs::permissions(reference_snapshot_directory, fs::owner_all);
  std::string const command = "/bin/tar xzf " + q(path) + " -C " + kestrova::shielded_word(reference_snapshot_directory) +
                              " --force-local --no-same-owner --no-same-permissions";
  std::string output;
  int const status = ks_utils_common::execute_command(command, output);
  if (status != 0) {
    KsLogStream(KsLogLvl::Error) << __PRETTY_FUNCTION__ << ": command: '" << kestrova::as_one_line(command)
                                 << "' returned code: " << status << " result: " << kestrova::as_one_line(output)
                                 << std::endl;
    return 12;
  }
  auto const foreign = first_foreign_entry(reference_snapshot_directory);
  if (!foreign.first.empty()) {
    KsLogStream(KsLogLvl::Error) << __PRETTY_FUNCTION__ << ": the snapshot tarball " << kestrova::as_one_line_quoted(path)
                                 << " unpacked " << kestrova::as_one_line_quoted(foreign.first) << ", "
                                 << foreign.second << std::endl;
    return 12;
  }
  if (!options_.autonomous && !storage_operation) {
    KsLogStream(KsLogLvl::Info) << "Removing obsolete snapshot file: " << kestrova::as_one_line(path) << std::endl;
    try {
      fs::remove(path);
    } catch (fs::filesystem_error const& e) {
      KsLogStream(KsLogLvl::Error) << __PRETTY_FUNCTION__ << ": filesystem error: " << kestrova::as_one_line(e.what())
                                   << std::endl;
      return 12;
    }
  }
  // The meta file handed to ksfd is a regular file of the folder itself.
  for (fs::directory_iterator it(reference_snapshot_directory), end; it != end; ++it) {
    if (it->path().extension() == ".meta" && fs::is_regular_file(it->symlink_status())) {
      options_.meta_file_path = it->path().string();
      discard.dismiss();
      return 0;
    }
  }
  KsLogStream(KsLogLvl::Debug) << __PRETTY_FUNCTION__ << ": command: '" << kestrova::as_one_line(command)
                               << "' returned code: " << status << " result: " << kestrova::as_one_line(output)
                               << std::endl;
  KsLogStream(KsLogLvl::Error) << __PRETTY_FUNCTION__ << "Snapshot doesn't contain any metafile!" << std::endl;
  return 12;
}

// ---- the end of a backup ----------------------------------------------------------------------

bool KsModuleUniversal::close_backup(bool const& replica) {
  try {
    fs::remove_all(leveldb_directory_path());
  } catch (fs::filesystem_error const& e) {
    KsLogStream(KsLogLvl::Error) << __PRETTY_FUNCTION__ << ": filesystem error: " << kestrova::as_one_line(e.what())
                                 << std::endl;
    return false;
  }
  if (pack_snapshot_file() != 0) {
    KsLogStream(KsLogLvl::Error) << __PRETTY_FUNCTION__ << ": can't create the main snapshot file: " << std::endl;
    return false;
  }
  std::string main_archive;
  if (options_.autonomous) {
    char const* method = storage_type == 1 ? "local-directory" : storage_type == 2 ? "s3" : storage_type == 3 ? "default" : nullptr;
    if (method) std::cout << "CLIENT DEFINED STORAGE:" << method << "@" << storage_id << std::endl;
    main_archive = archive_filename();
  } else {
    // The archive itself is on the media server.
    main_archive = snapshot_filename();
  }
  // A client-defined storage names the directory: it never breaks a line.
  std::cout << "MAIN ARCHIVE FILENAME:" << kestrova::as_one_line(main_archive) << std::endl;
  std::cout << "MAIN SNAPSHOT FILENAME:" << kestrova::as_one_line(snapshot_filename()) << std::endl;
  std::cout << "MAIN ARCHIVE SIGN FILENAME:" << kestrova::as_one_line(archive_sign_filename()) << std::endl;

  if (!replica && file_list && fs::exists(main_archive)) {
    std::string const command = "/opt/kestrova/bin/ksfd -l " + kestrova::shell_quoted(meta_filename()) + " -v 1";
    std::string output;
    if (ks_utils_common::execute_command(command, output) == 0) {
      std::cout << "FILE LISTING START:" << std::endl;
      std::cout << output;
      std::cout << "FILE LISTING END" << std::endl;
    } else {
      KsLogStream(KsLogLvl::Error) << __PRETTY_FUNCTION__
                                   << ": command produced error: " << kestrova::as_one_line(command) << std::endl;
      KsLogStream(KsLogLvl::Error) << "Command output start: ---------------------------------------------- "
                                   << std::endl;
      KsLogStream(KsLogLvl::Error) << kestrova::as_one_line(output) << std::endl;
      KsLogStream(KsLogLvl::Error) << "Command output end ------------------------------------------------- "
                                   << std::endl;
      return false;
    }
  }

  try {
    fs::remove_all(snapshot_directory_path());
    std::string const reference = reference_snapshot_directory_path();
    if (!reference.empty() && fs::exists(reference)) {
      KsLogStream(KsLogLvl::Info) << "Remove obsolete file: " << kestrova::as_one_line(reference) << std::endl;
      fs::remove_all(reference);
    }
  } catch (fs::filesystem_error const& e) {
    KsLogStream(KsLogLvl::Error) << __PRETTY_FUNCTION__ << ": filesystem error: " << kestrova::as_one_line(e.what())
                                 << std::endl;
    return false;
  }

  if (options_.supports_archiving && options_.archiving_mode) make_archiving();

  char const* kind = options_.backup_type == 2 ? "an incremental" : options_.backup_type == 3 ? "a differential" : "a full";
  KsLogStream(KsLogLvl::Info) << "The task to make " << kind << " backup of resource '" << options_.resource
                              << "' completed successfully" << std::endl
                              << std::endl;
  return true;
}

// ---- restore directory and clean-up ---------------------------------------------------------------

int KsModuleUniversal::define_restore_directory() {
  try {
    if (options_.tmp_operation_directory.empty()) {
      KsLogStream(KsLogLvl::Error) << __PRETTY_FUNCTION__
                                   << ": no temporary directory (-d) given; a restore directory is never made in the "
                                      "root directory"
                                   << std::endl;
      return 1;
    }
    if (!options_.archive_to_patch.empty()) {
      if (!one_directory_name(options_.archive_to_patch)) {
        KsLogStream(KsLogLvl::Error) << __PRETTY_FUNCTION__ << ": catalog 'archive to patch' is not a directory name: "
                                     << kestrova::as_one_line_quoted(options_.archive_to_patch) << std::endl;
        return 1;
      }
      options_.tmp_operation_directory += "/" + options_.archive_to_patch + ".rest";
      if (!fs::exists(options_.tmp_operation_directory)) {
        KsLogStream(KsLogLvl::Error) << __PRETTY_FUNCTION__ << ": catalog 'archive to patch' doesn't exist: "
                                     << options_.tmp_operation_directory << std::endl;
        return 1;
      }
      return 0;
    }
    std::string name;
    if (options_.autonomous && client_defined_storages.empty()) {
      // The archive of a full backup is named <resource>_full_<rest>: the
      // restore directory is named after the part behind the first separator.
      std::string const stem = fs::path(options_.archive_name).filename().stem().string();
      std::string const folded = lower(stem);
      std::string const separator = "_full_";
      std::size_t const first = folded.find(separator);
      if (first == std::string::npos) {
        name = stem;
      } else {
        std::size_t const begin = first + separator.size();
        std::size_t const second = folded.find(separator, begin);
        name = stem.substr(begin, second == std::string::npos ? std::string::npos : second - begin);
      }
    } else {
      if (!one_directory_name(options_.record_id)) {
        KsLogStream(KsLogLvl::Error) << __PRETTY_FUNCTION__ << ": record id is not a directory name: "
                                     << kestrova::as_one_line_quoted(options_.record_id) << std::endl;
        return 1;
      }
      name = options_.record_id;
    }
    options_.tmp_operation_directory += "/" + name + ".rest";
    if (!fs::exists(options_.tmp_operation_directory)) fs::create_directories(options_.tmp_operation_directory);
    return 0;
  } catch (fs::filesystem_error const& e) {
    KsLogStream(KsLogLvl::Error) << __PRETTY_FUNCTION__ << ": filesystem error: " << kestrova::as_one_line(e.what())
                                 << std::endl;
  } catch (std::exception const& e) {
    KsLogStream(KsLogLvl::Error) << __PRETTY_FUNCTION__ << ": exception: " << kestrova::as_one_line(e.what())
                                 << std::endl;
  }
  return 1;
}

void KsModuleUniversal::close_restore() {
  remove_reference_snapshot_directory();
  if (options_.operation != op_restore || !last || !remove_tmp_directory) return;
  try {
    KsLogStream(KsLogLvl::Info) << "Remove temporary operation directory: " << options_.tmp_operation_directory
                                << std::endl;
    fs::remove_all(options_.tmp_operation_directory);
  } catch (fs::filesystem_error const& e) {
    KsLogStream(KsLogLvl::Error) << __PRETTY_FUNCTION__ << ": boost::filesystem: " << kestrova::as_one_line(e.what())
                                 << std::endl;
  } catch (std::exception const& e) {
    KsLogStream(KsLogLvl::Error) << __PRETTY_FUNCTION__ << ": exception: " << kestrova::as_one_line(e.what())
                                 << std::endl;
  }
}

void KsModuleUniversal::name_reference_snapshot_directory(std::string directory) {
  kestrova::signals_held held(kestrova::signals_held::which::shutdown);
  reference_snapshot_directory = std::move(directory);
}

void KsModuleUniversal::remove_reference_snapshot_directory() noexcept {
  try {
    std::string const directory = reference_snapshot_directory_path();
    if (!directory.empty() && fs::exists(directory)) {
      KsLogStream(KsLogLvl::Info) << "Remove obsolete snapshot directory: " << kestrova::as_one_line(directory)
                                  << std::endl;
      fs::remove_all(directory);
    }
    if (!private_snapshot_root_.empty()) {
      fs::remove_all(private_snapshot_root_);
      kestrova::signals_held held(kestrova::signals_held::which::shutdown);
      private_snapshot_root_.clear();
    }
  } catch (fs::filesystem_error const& e) {
    try {
      KsLogStream(KsLogLvl::Error) << __PRETTY_FUNCTION__ << ": boost::filesystem: " << kestrova::as_one_line(e.what())
                                   << std::endl;
    } catch (...) {
    }
  } catch (std::exception const& e) {
    try {
      KsLogStream(KsLogLvl::Error) << __PRETTY_FUNCTION__ << ": exception: " << kestrova::as_one_line(e.what())
                                   << std::endl;
    } catch (...) {
    }
  } catch (...) {
  }
}
