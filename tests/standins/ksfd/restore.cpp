/*
 * Restores chosen items from a chain of backup archives into a directory, lists the items of a
 * meta file, and checks a file's signature. run_restore follows references from the newest archive
 * back to the full backup, checks the key against every archive and settles which items to
 * restore. A Restorer then applies the archives oldest first: full items are rewritten, delta
 * items are patched block by block, and items a later backup no longer held are removed. The
 * Restorer's set of present names carries state from one apply call to the next, so every apply
 * must come before finish, which checks digests and sets attributes.
 */
#include "restore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <set>

#include "archive.h"
#include "backup.h"
#include "crypto.h"
#include "meta.h"
#include "support.h"

namespace ksfd {

namespace {

// Upper bound on the references followed, so an endless run of distinct archives still stops with
// a Failure.
constexpr size_t kMaxChain = 10000;

// Where the reference of an archive is: on the media server, at the path it
// had, or, when the archives were moved together, beside this one.
std::string reference_path(ArchiveScan const& current) {
  std::string const& loc = current.header.reference_location;
  // The prefix is six characters long, so "media:x" is looked up as "x"; a media reference never
  // falls back to a file beside the current archive.
  if (loc.compare(0, 6, "media:") == 0) {
    std::string path = media_archive_path(loc.substr(6));
    if (exists(path)) return path;
    throw Failure("reference archive of " + current.path + " not found on the media server: " + loc.substr(6));
  }
  if (exists(loc)) return loc;
  // Example: a reference "/old/a.ksfd" read from "/new/b.ksfd" is also tried as "/new/a.ksfd".
  std::string beside = dirname_of(current.path) + "/" + basename_of(loc);
  if (exists(beside)) return beside;
  throw Failure("reference archive of " + current.path + " not found: " + loc);
}

// Newest first, ending at the full backup.
std::vector<ArchiveScan> load_chain(std::string const& newest) {
  std::vector<ArchiveScan> chain;
  chain.push_back(scan_archive(newest));
  std::set<std::string> ids = {chain.back().header.id};
  while (!chain.back().header.reference.empty()) {
    if (chain.size() >= kMaxChain) throw Failure("chain of references too long");
    std::string want = chain.back().header.reference;
    std::string path = reference_path(chain.back());
    ArchiveScan ref = scan_archive(path);
    // Another file can sit at the expected path, so the id read from its header must equal the one
    // the newer archive asked for.
    if (ref.header.id != want)
      throw Failure("archive " + path + " is not the reference of " + chain.back().path + " (id " + ref.header.id +
                    ", expected " + want + ")");
    // insert reports false for an id already seen, which means the references form a loop.
    if (!ids.insert(ref.header.id).second) throw Failure("loop in the chain of references at " + path);
    chain.push_back(std::move(ref));
  }
  return chain;
}

// Creates under dir each directory that precedes a slash in name, so "a/b/c" makes dir/a and
// dir/a/b but not dir/a/b/c; EEXIST is accepted so parents shared by several items are no error.
void make_parents(std::string const& dir, std::string const& name) {
  size_t pos = 0;
  while ((pos = name.find('/', pos)) != std::string::npos) {
    std::string d = dir + "/" + name.substr(0, pos);
    if (::mkdir(d.c_str(), 0755) != 0 && errno != EEXIST) throw Failure("cannot create " + d + ": " + std::strerror(errno));
    ++pos;
  }
}

// Hashes the file in 64 KiB reads and stops at the first read shorter than the buffer, including
// the empty read at end of file.
std::string digest_of_file(std::string const& path, std::string const& hash) {
  Fd fd = open_or_fail(path, O_RDONLY | O_NOFOLLOW);
  Digest d(hash);
  std::string buf(1 << 16, '\0');
  for (;;) {
    size_t n = read_some(fd.get(), &buf[0], buf.size(), path);
    d.update(buf.data(), n);
    if (n < buf.size()) break;
  }
  return d.final_hex();
}

class Restorer {
 public:
  Restorer(Options const& o, std::string dir, std::set<std::string> selected, std::string key)
      : o_(o), dir_(std::move(dir)), selected_(std::move(selected)), key_(std::move(key)) {}

  // Applies one archive of the chain on top of what the older ones left.
  void apply(ArchiveScan const& scan) {
    // Counts only selected items; this total is the denominator of the progress lines.
    size_t total_items = 0;
    for (auto const& i : scan.items) total_items += selected_.count(i.info.name);
    std::set<std::string> in_this;
    RecordReader in(scan.path);
    Record r;
    Fd out;
    std::string name, target;
    bool wanted = false, delta = false;
    uint64_t bs = scan.header.block_size;
    // Each block payload opens with an 8-byte little-endian block index; with crypto, 16 more
    // bytes follow and are passed to aes256_ctr beside the key, so the data starts at 24.
    size_t prefix = scan.header.crypto.empty() ? 8 : 24;
    size_t done = 0;
    uint64_t bytes = 0;
    while (in.next(r)) {
      if (r.type == record::kItem) {
        auto f = decode_fields(r.payload, "archive " + scan.path);
        name = field(f, "name", scan.path);
        delta = field(f, "base", scan.path) == "delta";
        wanted = selected_.count(name) != 0;
        // With wanted false, the block and end records that follow are skipped until the next item
        // record.
        if (!wanted) continue;
        in_this.insert(name);
        target = dir_ + "/" + name;
        // A delta is opened without truncation so its blocks overwrite only their own positions in
        // the version an earlier archive left.
        if (delta) {
          if (!present_.count(name))
            throw Failure("broken chain: " + name + " in " + scan.path + " has no earlier version to build on");
          out = open_or_fail(target, O_WRONLY | O_NOFOLLOW);
        } else {
          make_parents(dir_, name);
          out = open_or_fail(target, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
        }
      } else if (r.type == record::kBlock && wanted) {
        uint64_t index = read_u64_le(r.payload.data());
        std::string data = r.payload.substr(prefix);
        if (prefix > 8) data = aes256_ctr(key_, r.payload.substr(8, 16), data);
        // Blocks go to index times block size, e.g. index 3 with 4096-byte blocks lands at offset
        // 12288.
        pwrite_all(out.get(), data.data(), data.size(), static_cast<off_t>(index * bs), target);
      } else if (r.type == record::kItemEnd && wanted) {
        auto f = decode_fields(r.payload, "archive " + scan.path);
        uint64_t size = uint_field(f, "size", scan.path);
        struct stat st;
        if (::fstat(out.get(), &st) != 0) throw Failure("cannot stat " + target);
        // Growing here would leave a hole: the blocks must all have come.
        if (static_cast<uint64_t>(st.st_size) < size) throw Failure("broken chain: " + name + " is short in " + scan.path);
        // Trims to the recorded size, e.g. two 4096-byte blocks for a 5000-byte item leave 8192
        // bytes, cut back to 5000.
        if (::ftruncate(out.get(), static_cast<off_t>(size)) != 0) throw Failure("cannot truncate " + target);
        out.close_checked(target);
        present_.insert(name);
        bytes += size;
        ++done;
        // For example, 3 of 8 items gives 37%; with no selected items the line shows 100%.
        out_line("Unpacked: " + std::to_string(total_items ? done * 100 / total_items : 100) + "% (" +
                 std::to_string(done) + " of " + std::to_string(total_items) + " items, " + std::to_string(bytes) +
                 " bytes)");
        if (faults().delay_item_ms) sleep_ms(faults().delay_item_ms);
      }
    }
    if (o_.media) out_line("Transferred: " + std::to_string(in.bytes()) + " bytes");
    // What this backup no longer had is gone from its state.
    for (auto it = present_.begin(); it != present_.end();) {
      if (in_this.count(*it)) {
        ++it;
      } else {
        ::unlink((dir_ + "/" + *it).c_str());
        it = present_.erase(it);
      }
    }
  }

  // Checks each restored item against the digest of the newest archive and
  // gives it its attributes.
  void finish(ArchiveScan const& newest) {
    for (auto const& item : newest.items) {
      ItemInfo const& i = item.info;
      if (!selected_.count(i.name)) continue;
      std::string target = dir_ + "/" + i.name;
      // The hash named in the newest archive's header is used, matching how its item digests were
      // made.
      if (digest_of_file(target, newest.header.hash) != i.digest)
        throw Failure("restored " + i.name + " does not match the digest of " + newest.path);
      // The mask keeps permission, setuid, setgid and sticky bits and drops the file type bits.
      if (::chmod(target.c_str(), i.mode & 07777) != 0) throw Failure("cannot set the mode of " + target);
      // Ownership is only changed when running as root.
      if (geteuid() == 0 && ::lchown(target.c_str(), static_cast<uid_t>(i.uid), static_cast<gid_t>(i.gid)) != 0)
        throw Failure("cannot set the owner of " + target);
      struct timespec times[2];
      // Access and modification times both get the stored mtime with zero nanoseconds.
      times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(i.mtime);
      times[0].tv_nsec = times[1].tv_nsec = 0;
      ::utimensat(AT_FDCWD, target.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
  }

 private:
  // Held by reference, so the Options must outlive the Restorer.
  Options const& o_;
  std::string dir_;
  std::set<std::string> selected_;
  std::string key_;
  // Names restored so far and still held by the latest archive applied.
  std::set<std::string> present_;
};

// What a damaged store would have given for an item, as a test asks for it.
void damage_items(std::string const& dir) {
  // Test faults: cut_item is truncated to cut_size, and swap_item gets the contents of swap_file
  // in place of its own.
  Faults const& f = faults();
  if (!f.cut_item.empty()) {
    std::string const target = dir + "/" + f.cut_item;
    if (::truncate(target.c_str(), static_cast<off_t>(f.cut_size)) != 0)
      throw Failure("cannot cut " + target + ": " + std::strerror(errno));
  }
  if (!f.swap_item.empty()) {
    std::string const target = dir + "/" + f.swap_item;
    std::string const bytes = read_whole_file(f.swap_file);
    Fd out = open_or_fail(target, O_WRONLY | O_TRUNC | O_NOFOLLOW);
    write_all(out.get(), bytes.data(), bytes.size(), target);
    out.close_checked(target);
  }
}

// Type letter then one character per permission bit, e.g. a regular file with mode 0640 gives
// "-rw-r-----".
std::string permissions(ItemInfo const& i) {
  std::string s = i.type == "blockdev" ? "b" : "-";
  char const* rwx = "rwxrwxrwx";
  for (int b = 0; b < 9; ++b) s += (i.mode & (0400u >> b)) ? rwx[b] : '-';
  return s;
}

}  // namespace

int run_restore(Options const& o) {
  // With media the archive comes from -R via the media server, otherwise from the path in -r.
  std::string newest = o.media ? media_archive_path(o.value("-R")) : o.value("-r");
  if (o.media && !exists(newest)) throw Failure("record " + o.value("-R") + " not found on the media server");
  std::vector<ArchiveScan> chain = load_chain(newest);
  if (o.media) {
    // The meta file must name the newest archive of the chain.
    Meta m = read_meta(o.value("-m"));
    if (m.archive_id != chain.front().header.id)
      throw Failure("meta file " + o.value("-m") + " does not describe record " + o.value("-R"));
  }

  std::string key = o.crypto.empty() ? std::string() : key_from_file(o.key_file);
  for (auto const& a : chain) check_key(a.header, o.crypto, key, "archive " + a.path);

  std::set<std::string> selected;
  // By default every item of the newest archive is restored; each granular name must be one of
  // them or the restore fails.
  for (auto const& i : chain.front().items) selected.insert(i.info.name);
  if (!o.granular.empty()) {
    std::set<std::string> wanted;
    for (auto const& n : o.granular) {
      if (!selected.count(n)) throw Failure("no item " + n + " in the archive");
      wanted.insert(n);
    }
    selected = wanted;
  }

  std::string dir = o.value("-d");
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) throw Failure("restore directory does not exist: " + dir);

  Restorer restorer(o, dir, selected, key);
  // The chain runs newest first, so it is walked in reverse to start from the full backup.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) restorer.apply(*it);
  restorer.finish(chain.front());
  // Damage comes after finish, so the digest checks have already passed on the intact files.
  damage_items(dir);
  fault_point();
  return 0;
}

int run_list(Options const& o) {
  Meta m = read_meta(o.value("-l"));
  for (auto const& i : m.items) {
    // At verbosity zero only the names are printed.
    if (o.verbosity == 0) {
      out_line(i.name);
      continue;
    }
    char when[32];
    time_t t = static_cast<time_t>(i.mtime);
    struct tm tm;
    // The time is shown in UTC.
    gmtime_r(&t, &tm);
    strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
    out_line(permissions(i) + " " + std::to_string(i.uid) + "/" + std::to_string(i.gid) + " " + std::to_string(i.size) +
             " " + when + " " + i.name);
  }
  fault_point();
  return 0;
}

// The digest an archive of this tool was signed with is the one its blocks
// were hashed with (-2 or -5 of its backup); any other file was signed
// with SHA-256.
std::string signing_digest_of(std::string const& file) {
  try {
    RecordReader in(file);
    Record r;
    // Only a first record that is a header counts; a Failure from reading or decoding is caught
    // and leads to SHA-256.
    if (in.next(r) && r.type == record::kHeader) return ArchiveHeader::decode(r.payload, "archive " + file).hash;
  } catch (Failure const&) {
  }
  return "sha256";
}

int run_verify(Options const& o) {
  std::string sig = read_whole_file(o.value("-g"));
  // The module's verify command names no digest: then the archive's own.
  std::string const digest = o.has("-2") || o.has("-5") ? o.digest : signing_digest_of(o.value("-n"));
  bool good = verify_file(o.value("-n"), sig, o.value("--public-key"), digest);
  out_line(good ? "Verified OK" : "Verification failure");
  fault_point();
  // The exit status is 1 when the signature does not verify.
  return good ? 0 : 1;
}

}  // namespace ksfd
