// Task file names, unpacking snapshot tarballs (checked against real tar),
// the result lines of close_backup, the restore directory and the clean-up
// after a restore.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/tarball.h"
#include "common/test_util.h"
#include "ksfd_module.h"

namespace {

namespace fs = boost::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Each name is the task directory, a slash, the archive name and a suffix. For example, "/tmp/w" +
// "/" + "a.b" + ".snap" gives "/tmp/w/a.b.snap". The snapshot folder adds "_dir" to the snapshot
// name, and the meta file and the leveldb folder sit inside that folder.
TEST(TaskNames, DerivedFromDirectoryAndArchiveName) {
  KS_REQUIRE_SANDBOX();
  kstest::KsfdModule module;
  module.options_.tmp_operation_directory = "/tmp/w";
  module.options_.archive_name = "a.b";
  EXPECT_EQ(module.archive_filename(), "/tmp/w/a.b");
  EXPECT_EQ(module.archive_sign_filename(), "/tmp/w/a.b.signature");
  EXPECT_EQ(module.snapshot_filename(), "/tmp/w/a.b.snap");
  EXPECT_EQ(module.snapshot_directory_path(), "/tmp/w/a.b.snap_dir");
  EXPECT_EQ(module.meta_filename(), "/tmp/w/a.b.snap_dir/a.b.meta");
  EXPECT_EQ(module.leveldb_directory_path(), "/tmp/w/a.b.snap_dir/leveldb");
  // Switching to autonomous mode adds ".ksfd" only to the archive and its signature. The snapshot
  // name stays "/tmp/w/a.b.snap", so the snapshot folder, meta and leveldb paths do not depend on
  // the flag.
  module.options_.autonomous = true;
  EXPECT_EQ(module.archive_filename(), "/tmp/w/a.b.ksfd");
  EXPECT_EQ(module.archive_sign_filename(), "/tmp/w/a.b.ksfd.signature");
  EXPECT_EQ(module.snapshot_filename(), "/tmp/w/a.b.snap");
}

// ---- unpacking ----------------------------------------------------------------------

class Unpack : public testing::Test {
 protected:
  // Every test gets a fresh task directory "t" inside its own scratch folder, made before any
  // unpacking. The client's tarballs go to a sibling "client" folder, so removals in the task
  // directory can be told apart from removals of the client's files.
  void SetUp() override {
    KS_REQUIRE_SANDBOX();
    module_.options_.tmp_operation_directory = (work_ / "t").string();
    fs::create_directories(work_ / "t");
  }
  // A tarball packed as the framework packs one: the contents of a directory,
  // member list ".".
  std::string tarball(std::string const& name, std::vector<std::string> const& files) {
    // There is one packing folder per tarball name, so two tarballs made in one test never share
    // files.
    fs::path const dir = work_ / ("pack-" + name);
    fs::create_directories(dir);
    // Every packed file holds "content of <name>", which later checks read back to prove the right
    // file was unpacked.
    for (auto const& f : files) kstest::write_file(dir / f, "content of " + f);
    std::string const path = (work_ / "client" / name).string();
    fs::create_directories(work_ / "client");
    // Both paths are shell-quoted because tarball names with quotes, spaces and "$" pass through
    // here. Packing "." from inside the folder gives members named "./ref.meta" and so on, the
    // layout the module expects.
    auto r = kstest::run("cd " + kstest::sh_quote(dir.string()) + " && tar czf " + kstest::sh_quote(path) + " .");
    // This is EXPECT rather than ASSERT because the helper returns a value. A packing failure is
    // reported, but the path is still handed back.
    EXPECT_EQ(r.status, 0) << r.output;
    return path;
  }
  // The framework log is captured only around the one call, so log_ holds just that run's
  // messages. Each call replaces log_, which lets a loop check every case on its own.
  int unpack(std::string const& path) {
    kstest::FrameworkLog log;
    // The module's return code is passed through unchanged: 0 when a reference is ready, 12 for
    // each refusal and failure checked in this file.
    int const code = module_.unpack_snapshot_file(path);
    log_ = log.text();
    return code;
  }
  kstest::TempDir work_;
  kstest::KsfdModule module_;
  std::string log_;
};

// The unpack folder is the tarball's file name with "_dir" appended, in the task directory:
// "ref.snap" gives "<task>/ref.snap_dir". The meta path becomes the ".meta" member inside it.
TEST_F(Unpack, TarballIntoTheReferenceDirectory) {
  std::string const path = tarball("ref.snap", {"ref.meta", "other"});
  ASSERT_EQ(unpack(path), 0) << log_;
  // Only the tarball's file name is used; the "client" folder it came from does not appear in the
  // unpack folder's path.
  std::string const dir = module_.options_.tmp_operation_directory + "/ref.snap_dir";
  EXPECT_EQ(module_.reference_snapshot_directory, dir);
  EXPECT_EQ(module_.options_.meta_file_path, dir + "/ref.meta");
  EXPECT_EQ(kstest::read_file(dir + "/ref.meta"), "content of ref.meta");
  // Outside autonomous mode the tarball is used up.
  EXPECT_FALSE(fs::exists(path));
  EXPECT_THAT(log_, HasSubstr("Removing obsolete snapshot file: " + path));
}

// An unpack folder of the same name is left from an earlier run, holding a file the new tarball
// lacks.
TEST_F(Unpack, AutonomousKeepsTheTarballAndAnEarlierDirectoryIsReplaced) {
  module_.options_.autonomous = true;
  std::string const dir = module_.options_.tmp_operation_directory + "/ref.snap_dir";
  // The stale folder must exist before unpacking, so the check that "stale.meta" is gone shows the
  // old folder is removed whole, not merged with the new contents.
  fs::create_directories(dir);
  kstest::write_file(dir + "/stale.meta", "old");
  std::string const path = tarball("ref.snap", {"ref.meta"});
  ASSERT_EQ(unpack(path), 0) << log_;
  // In autonomous mode the client's tarball survives the unpacking, unlike the default mode.
  EXPECT_TRUE(fs::exists(path));
  EXPECT_FALSE(fs::exists(dir + "/stale.meta"));
  EXPECT_EQ(module_.options_.meta_file_path, dir + "/ref.meta");
  EXPECT_THAT(log_, HasSubstr(": Removing already existing directory " + dir));
}

// The tarball name holds an apostrophe, spaces and a "$". It must reach tar as one argument and
// name the unpack folder verbatim, as the expected meta path shows.
TEST_F(Unpack, UnusualNamesStayOneWord) {
  std::string const path = tarball("it's a $ref.snap", {"x.meta"});
  ASSERT_EQ(unpack(path), 0) << log_;
  EXPECT_EQ(module_.options_.meta_file_path, module_.options_.tmp_operation_directory + "/it's a $ref.snap_dir/x.meta");
}

// The directory after -C has a backslash before each shell character; the
// tarball's path is written as it is. An unpacking that fails half-way (a
// member below a file) leaves nothing of what it made.
TEST_F(Unpack, FailedExtractionIsLoggedAndRemoved) {
  // "./x" is a regular file and "./x/y" a member below it, so tar cannot finish. Its exit code 2
  // is logged, and the module turns it into 12.
  std::string const path = (work_ / "r.snap").string();
  kstest::write_tarball(path, {{"./ref.meta"}, {"./x"}, {"./x/y"}});
  ASSERT_EQ(unpack(path), 12);
  std::string escaped;
  // This rebuilds the task directory as the logged command shows it, with a backslash before each
  // '.'. Only '.' is escaped here, so the expectation matches only while the scratch path holds no
  // other character the log escapes.
  for (char c : module_.options_.tmp_operation_directory) escaped += c == '.' ? std::string("\\.") : std::string(1, c);
  EXPECT_THAT(log_, HasSubstr(": command: '/bin/tar xzf " + path + " -C " + escaped +
                              "/r\\.snap_dir --force-local --no-same-owner --no-same-permissions' returned code: 2"));
  // The half-made "r.snap_dir" and anything in it is gone, leaving the task directory empty.
  EXPECT_TRUE(fs::is_empty(module_.options_.tmp_operation_directory));
  // On failure the tarball stays, even outside autonomous mode where a successful unpack would
  // remove it.
  EXPECT_TRUE(fs::exists(path));
}

TEST_F(Unpack, Refusals) {
  // A named pipe with a ".snap" name passes the extension check but is not a regular file, so the
  // regular-file check must catch it.
  ASSERT_EQ(::mkfifo((work_ / "fifo.snap").c_str(), 0600), 0);
  // Each case pairs a path with a piece of text its refusal must log.
  struct {
    std::string path;
    std::string message;
  } const cases[] = {
      {tarball("nometa.snap", {"a.txt"}), "Snapshot doesn't contain any metafile!"},
      {"/nonexistent/r.snap", "the snapshot tarball \"/nonexistent/r.snap\" is no regular file"},
      // tar would wait for a writer for good.
      {(work_ / "fifo.snap").string(), "the snapshot tarball \"" + (work_ / "fifo.snap").string() + "\" is no regular file"},
      {"/x/ref.tgz", "Invalid snapshot file extension: \"/x/ref.tgz\""},
      {"/x/ref", "Invalid snapshot file extension: \"/x/ref\""},
      {"", "Invalid snapshot file extension: \"\""},
  };
  // Every case must return 12. Since unpack replaces log_ on each call, each message is matched
  // against its own run only.
  for (auto const& c : cases) {
    EXPECT_EQ(unpack(c.path), 12) << c.path;
    EXPECT_THAT(log_, HasSubstr(c.message)) << c.path;
  }
  // This file has the right extension but is not a gzip tarball. The listing step (tar with
  // --quoting-style=c) fails with code 2 before anything is extracted.
  kstest::write_file(work_ / "client" / "bad.snap", "not a tarball");
  EXPECT_EQ(unpack((work_ / "client" / "bad.snap").string()), 12);
  EXPECT_THAT(log_, HasSubstr("--quoting-style=c --force-local -zf " + (work_ / "client" / "bad.snap").string() +
                              "' returned code: 2"));
  // A failed unpacking does not use up the client's file, and leaves no folder.
  EXPECT_TRUE(fs::exists(work_ / "client" / "bad.snap"));
  // Neither the fifo case, the missing-meta case nor the broken tarball leaves a folder behind in
  // the task directory.
  EXPECT_TRUE(fs::is_empty(module_.options_.tmp_operation_directory));
}

// ---- tarballs that hold more than a folder of files ----------------------------------

struct HostileRow {
  // The row name is used as the test name and by PrintTo.
  char const* name;
  std::vector<kstest::TarMember> members;  // written by Python's tarfile
  std::string member;                      // as the Error names it (quoted, on one line)
  // The reason text the Error gives after the member name, such as "a FIFO" or "an absolute path".
  std::string why;
};

// With this, googletest prints only the row's name for a failing parameter, not the member list
// with its raw bytes.
void PrintTo(HostileRow const& row, std::ostream* out) { *out << row.name; }

// The rows live in a function-local static. The vector is built once, on first call, and the
// reference handed to ValuesIn stays valid for the whole run.
std::vector<HostileRow> const& hostile_rows() {
  using M = kstest::TarMember;
  // Most rows put a plain "./ref.meta" first, so the refusal must come from the later member and
  // not from a missing meta file. In "meta_linked_outside" the meta file itself is the link.
  static std::vector<HostileRow> const rows = {
      {"character_device", {{"./ref.meta"}, M{"./null", 'c', 0666, "", 1, 3}}, "\"./null\"", "a character device"},
      {"block_device", {{"./ref.meta"}, M{"./disk", 'b', 0666, "", 8, 0}}, "\"./disk\"", "a block device"},
      {"fifo", {{"./ref.meta"}, M{"./pipe", 'p', 0666}}, "\"./pipe\"", "a FIFO"},
      {"meta_linked_outside", {M{"./ref.meta", 'l', 0777, "/etc/shadow"}}, "\"./ref.meta\"", "a symbolic link"},
      {"hard_link", {{"./ref.meta"}, M{"./copy.meta", 'h', 0644, "./ref.meta"}}, "\"./copy.meta\"", "a hard link"},
      {"setuid_root", {{"./ref.meta"}, M{"./tool", '-', 04755}}, "\"./tool\"", "a set-user-id or set-group-id file"},
      {"setgid_file", {{"./ref.meta"}, M{"./tool", '-', 02755, "", 0, 0, 0, 50}}, "\"./tool\"",
       "a set-user-id or set-group-id file"},
      {"absolute", {{"./ref.meta"}, M{"/ref.meta"}}, "\"/ref.meta\"", "an absolute path"},
      {"parent", {{"./ref.meta"}, M{"../ref.meta"}}, "\"../ref.meta\"", "a path that leads out with \"..\""},
      {"parent_inside", {{"./ref.meta"}, M{"./sub/../../ref.meta"}}, "\"./sub/../../ref.meta\"",
       "a path that leads out with \"..\""},
      // A name that would be a listing line of its own, were it not escaped.
      {"line_break_in_a_name",
       {{"./ref.meta"}, M{"./dev\n-rw-r--r-- 0/0 7 2026-01-01 00:00 \"./fine.meta\"", 'c', 0666, "", 1, 3}},
       "\"./dev\\n-rw-r--r-- 0/0 7 2026-01-01 00:00 \\\"./fine.meta\\\"\"", "a character device"},
  };
  return rows;
}

// Each instance runs the same refusal check on one row of hostile_rows.
class HostileTarball : public testing::TestWithParam<HostileRow> {};

// The Error names the member, nothing of the tarball is made (no node, no
// link, no set-id file, no folder), and the client keeps its tarball.
TEST_P(HostileTarball, IsRefusedBeforeAnythingIsUnpacked) {
  KS_REQUIRE_SANDBOX();
  HostileRow const& row = GetParam();
  kstest::TempDir work;
  kstest::KsfdModule module;
  module.options_.tmp_operation_directory = (work / "t").string();
  fs::create_directories(work / "t");
  std::string const path = (work / "ref.snap").string();
  // The members are written as given, so names and types tar itself would not produce from a
  // folder can be tested.
  kstest::write_tarball(path, row.members);

  kstest::FrameworkLog log;
  // The refusal must come within 10 seconds, so a run that blocks, for example on a device or FIFO
  // member, fails the test instead of passing late.
  auto const start = std::chrono::steady_clock::now();
  EXPECT_EQ(module.unpack_snapshot_file(path), 12);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // The expected message joins the method's signature, the quoted tarball path, the member as
  // quoted in row.member, and row.why.
  EXPECT_TRUE(log.contains("int KsModuleUniversal::unpack_snapshot_file(const std::string&): the snapshot tarball \"" +
                           path + "\" holds " + row.member + ", " + row.why +
                           ": only directories and regular files inside its folder are unpacked"))
      << log.text();
  // Nothing was extracted: the task directory is still empty, so the check ran before tar made any
  // node, link or folder.
  EXPECT_TRUE(fs::is_empty(work / "t"));
  EXPECT_TRUE(fs::exists(path));
  // An empty meta path shows the refused run left no half-set reference behind.
  EXPECT_TRUE(module.options_.meta_file_path.empty());
}

// Test names come from row.name, so each hostile member shows up by name in the results.
INSTANTIATE_TEST_SUITE_P(Members, HostileTarball, testing::ValuesIn(hostile_rows()),
                         [](testing::TestParamInfo<HostileRow> const& info) { return std::string(info.param.name); });

// ---- a reference named like the new archive ------------------------------------------

enum class Refusal {
  // The unpacking goes ahead and the new snapshot folder is left as the run made it.
  none,
  same_folder,    // the unpack folder is the new snapshot folder
  folder_inside,  // the unpack folder holds the new snapshot folder
  same_archive,   // the reference is an archive of the new archive's name
};

// The constructor gives defaults to the last four fields, so most rows name only the first six.
// meta_link_row fills links and real_meta afterwards.
struct SameNameRow {
  SameNameRow(char const* name_, KsModuleOperations operation_, std::string archive_name_, bool snapshot_folder_,
              bool tarball_in_task_folder_, Refusal refused_, std::string reference_ = "c1.snap",
              bool reference_is_link_ = false, std::string new_folder_link_ = "", std::string unpack_folder_link_ = "")
      : name(name_),
        operation(operation_),
        archive_name(std::move(archive_name_)),
        snapshot_folder(snapshot_folder_),
        tarball_in_task_folder(tarball_in_task_folder_),
        refused(refused_),
        reference(std::move(reference_)),
        reference_is_link(reference_is_link_),
        new_folder_link(std::move(new_folder_link_)),
        unpack_folder_link(std::move(unpack_folder_link_)) {}
  // This is the test name and what PrintTo prints.
  char const* name;
  // The operation set on the module. Refusals are expected only in the rows for op_backup,
  // op_backup_list and op_create_replica; every restore and apply_replica row unpacks.
  KsModuleOperations operation;
  std::string archive_name;     // "self/" leads back into the task directory through a link
  bool snapshot_folder;         // made by the run before it unpacks, as a backup makes it
  bool tarball_in_task_folder;  // else in the client's own folder
  Refusal refused;
  // What the client hands over: a tarball of c1's snapshot folder (it holds
  // ./c1.meta) under this name, or c1.meta itself.
  std::string reference;
  bool reference_is_link;          // a symbolic link of that name to the tarball c1.snap beside it
  std::string new_folder_link;     // the new snapshot folder is a link to this folder of the task directory
  std::string unpack_folder_link;  // the unpack folder is a link to this folder of the task directory
  // Symbolic links made in the client's folder before the run (name, target),
  // and where below the test's folder the meta file they lead to lies; with
  // none, the bare meta file is the reference itself.
  std::vector<std::pair<std::string, std::string>> links = {};
  // This path is relative to the test's scratch folder. It is the file written as c1's meta when
  // links lead to it, and what fs::canonical must reach in the message.
  std::string real_meta = "";
};

// A bare meta file reached through `links` from `reference` in the
// client's folder; `real_meta` is c1's meta file, below the test's folder.
SameNameRow meta_link_row(char const* name, std::string archive_name, Refusal refused, std::string reference,
                          std::vector<std::pair<std::string, std::string>> links, std::string real_meta) {
  // Every such row is a backup with a snapshot folder, and the reference lies in the client's
  // folder, not the task directory.
  SameNameRow row{name, op_backup, std::move(archive_name), true, false, refused, std::move(reference)};
  row.links = std::move(links);
  row.real_meta = std::move(real_meta);
  return row;
}

// This makes googletest print only the row's name for a failing parameter.
void PrintTo(SameNameRow const& row, std::ostream* out) { *out << row.name; }

// Every entry below a folder, links not followed, with the bytes of each file
// (the size of a tarball).
std::vector<std::string> tree(fs::path const& top) {
  std::vector<std::string> entries;
  for (fs::recursive_directory_iterator it(top), end; it != end; ++it) {
    fs::file_status const st = it->symlink_status();
    std::string entry = it->path().string();
    if (fs::is_regular_file(st))
      entry += it->path().extension() == ".snap" ? " of " + std::to_string(fs::file_size(it->path())) + " bytes"
                                                 : " = " + kstest::read_file(it->path());
    if (fs::is_symlink(st)) entry += " -> " + fs::read_symlink(it->path()).string();
    entries.push_back(entry);
  }
  // Sorting makes two listings comparable whatever order the iterator visits entries in.
  std::sort(entries.begin(), entries.end());
  return entries;
}

class SameNameReference : public testing::TestWithParam<SameNameRow> {};

// -n c1 -s c1.snap: the reference would be unpacked into the backup's own new
// snapshot folder; -n c1 -s c1-copy.snap (or a link to c1.snap, or c1.meta
// itself): ksfd would write archive c1 over its own reference. The run is
// refused before anything is removed or made, and the clean-up after the
// refusal removes nothing either. A new snapshot folder that is a link into
// the unpack folder, or lies inside it, would go with the unpacking alike.
// Runs that make no snapshot folder, and references of another archive
// under any name, unpack as before.
TEST_P(SameNameReference, IsRefusedOnlyWhereItWouldReplaceTheNewSnapshotFolder) {
  KS_REQUIRE_SANDBOX();
  SameNameRow const& row = GetParam();
  kstest::TempDir work;
  fs::path const task = work / "t";
  fs::create_directories(task);
  // "self" is a link to "." inside the task directory, so an archive named "self/c1" gives
  // "<task>/self/c1.snap_dir", the same folder as "<task>/c1.snap_dir" under another spelling.
  if (row.archive_name.rfind("self/", 0) == 0) fs::create_directory_symlink(".", task / "self");
  kstest::KsfdModule module;
  module.options_.operation = row.operation;
  module.options_.tmp_operation_directory = task.string();
  module.options_.archive_name = row.archive_name;
  // The link must exist before the snapshot folder is filled, so leveldb and c1.meta below are
  // written through it into the task folder it points at.
  if (!row.new_folder_link.empty()) {
    fs::create_directories(task / row.new_folder_link);
    fs::create_directory_symlink(row.new_folder_link, module.snapshot_directory_path());
  }
  // This sets up the new snapshot folder as a backup leaves it, with leveldb/CURRENT and c1.meta.
  // Both are read back at the end to prove the reference never replaced them.
  if (row.snapshot_folder) {
    fs::create_directories(module.leveldb_directory_path());
    kstest::write_file(module.leveldb_directory_path() + "/CURRENT", "MANIFEST-000001");
    kstest::write_file(module.snapshot_directory_path() + "/c1.meta", "meta of the new backup");
  }
  // The unpack folder comes from the reference's stem: "c1.snap" gives "c1.snap_dir" and
  // "c1-copy.snap" gives "c1-copy.snap_dir", both in the task directory.
  std::string const unpack_folder = (task / (fs::path(row.reference).stem().string() + ".snap_dir")).string();
  // Making the unpack folder a link lets rows test where folders lead rather than what they are
  // named.
  if (!row.unpack_folder_link.empty()) fs::create_directory_symlink(row.unpack_folder_link, unpack_folder);
  fs::path const folder = row.tarball_in_task_folder ? task : work / "client";
  fs::path const reference = folder / row.reference;
  fs::create_directories(folder);
  // A reference ending in ".meta" is used as it is, without unpacking, as MetaFileIsTakenAsItIs
  // shows.
  bool const bare_meta = reference.extension() == ".meta";
  // The links are made relative to the client's folder and the real meta file under the scratch
  // folder. For example, "link.meta" -> "mid.meta" -> "../store/c1.meta" ends at
  // "<work>/store/c1.meta".
  if (bare_meta && !row.links.empty()) {
    fs::path const meta = work / row.real_meta;
    fs::create_directories(meta.parent_path());
    kstest::write_file(meta, "meta of the reference");
    for (auto const& link : row.links) {
      fs::create_directories((folder / link.first).parent_path());
      fs::create_symlink(link.second, folder / link.first);
    }
  } else if (bare_meta) {
    kstest::write_file(reference, "meta of the reference");
  } else {
    fs::create_directories(work / "pack");
    kstest::write_file(work / "pack" / "c1.meta", "meta of the reference");
    // With reference_is_link, c1's tarball is written as "c1.snap", and the reference, say
    // "other.snap", is a link to it. The name shows nothing of c1; the content does.
    fs::path const tarball = row.reference_is_link ? folder / "c1.snap" : reference;
    kstest::RunResult const packed = kstest::run("cd " + kstest::sh_quote((work / "pack").string()) + " && tar czf " +
                                                 kstest::sh_quote(tarball.string()) + " .");
    ASSERT_EQ(packed.status, 0) << packed.output;
    if (row.reference_is_link) fs::create_symlink("c1.snap", reference);
  }
  // The whole scratch tree is listed before the run, so a refusal plus its clean-up can be shown
  // to change nothing anywhere.
  std::vector<std::string> const before = tree(work.path());

  kstest::FrameworkLog log;
  int const code = module.unpack_snapshot_file(reference.string());
  if (row.refused != Refusal::none) {
    EXPECT_EQ(code, 12);
    // Every refusal message starts with the "Error: " prefix and the method's full signature.
    std::string const signature = "Error: int KsModuleUniversal::unpack_snapshot_file(const std::string&): ";
    std::string const why = ": a reference must have another name than the new archive";
    switch (row.refused) {
      case Refusal::same_folder:
        EXPECT_THAT(log.text(), HasSubstr(signature + "the snapshot tarball \"" + reference.string() +
                                          "\" would be unpacked into \"" + unpack_folder +
                                          "\", the new snapshot folder of this backup \"" +
                                          module.snapshot_directory_path() + "\"" + why));
        break;
      case Refusal::folder_inside:
        EXPECT_THAT(log.text(), HasSubstr(signature + "the snapshot tarball \"" + reference.string() +
                                          "\" would be unpacked into \"" + unpack_folder +
                                          "\", which holds the new snapshot folder of this backup \"" +
                                          module.snapshot_directory_path() + "\"" + why));
        break;
      case Refusal::same_archive:
        // The message depends on the reference. A tarball names its member "./c1.meta". A bare
        // meta file is named itself. A linked meta file also names the canonical path of the file
        // the links end at.
        EXPECT_THAT(log.text(),
                    HasSubstr(signature +
                              (!bare_meta ? "the snapshot tarball \"" + reference.string() +
                                                "\" holds \"./c1.meta\", the meta file"
                               : row.links.empty()
                                   ? "the meta file \"" + reference.string() + "\" is that"
                                   : "the meta file \"" + reference.string() + "\" leads to \"" +
                                         fs::canonical(work / row.real_meta).string() + "\", the meta file") +
                              " of an archive of the new archive's name \"c1\"" + why));
        break;
      case Refusal::none:
        break;
    }
    // A refused run sets neither the reference directory nor the meta path, so nothing later
    // treats it as unpacked.
    EXPECT_TRUE(module.reference_snapshot_directory.empty());
    EXPECT_TRUE(module.options_.meta_file_path.empty());
    // The backup's clean-up after a failed unpacking.
    module.remove_reference_snapshot_directory();
    EXPECT_EQ(tree(work.path()), before);
  } else {
    EXPECT_EQ(code, 0) << log.text();
    if (bare_meta) {
      EXPECT_EQ(module.options_.meta_file_path, reference.string());
      // A bare meta file needs no unpack folder. symlink_status makes even a dangling link in its
      // place count as existing.
      EXPECT_FALSE(fs::exists(fs::symlink_status(unpack_folder)));
    } else {
      EXPECT_EQ(module.options_.meta_file_path, unpack_folder + "/c1.meta");
      EXPECT_EQ(kstest::read_file(unpack_folder + "/c1.meta"), "meta of the reference");
      // A link in the unpack folder's place is replaced, not followed.
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(unpack_folder)));
    }
    // Even when unpacking goes ahead, the new backup's leveldb and meta file keep their own
    // contents.
    if (row.snapshot_folder) {
      EXPECT_EQ(kstest::read_file(module.leveldb_directory_path() + "/CURRENT"), "MANIFEST-000001");
      EXPECT_EQ(kstest::read_file(module.snapshot_directory_path() + "/c1.meta"), "meta of the new backup");
    }
  }
}

// In the first rows the archive "c1" and the tarball "c1.snap" meet in "<task>/c1.snap_dir". Rows
// with "./c1" and "self/c1" reach that folder through another spelling.
INSTANTIATE_TEST_SUITE_P(
    Runs, SameNameReference,
    testing::Values(
        SameNameRow{"backup", op_backup, "c1", true, true, Refusal::same_folder},
        SameNameRow{"backup_list_tarball_elsewhere", op_backup_list, "c1", true, false, Refusal::same_folder},
        SameNameRow{"create_replica", op_create_replica, "c1", true, true, Refusal::same_folder},
        SameNameRow{"dot_in_the_archive_name", op_backup, "./c1", true, true, Refusal::same_folder},
        SameNameRow{"same_folder_through_a_link", op_backup, "self/c1", true, true, Refusal::same_folder},
        SameNameRow{"backup_of_another_name", op_backup, "c2", true, true, Refusal::none},
        SameNameRow{"restore", op_restore, "c1", false, true, Refusal::none},
        SameNameRow{"apply_replica", op_apply_replica, "c1", false, true, Refusal::none},
        // The tarball's name says nothing: its meta file names the archive.
        SameNameRow{"renamed_copy", op_backup, "c1", true, false, Refusal::same_archive, "c1-copy.snap"},
        SameNameRow{"renamed_copy_backup_list", op_backup_list, "c1", true, true, Refusal::same_archive,
                    "c1-copy.snap"},
        SameNameRow{"renamed_copy_create_replica", op_create_replica, "c1", true, false, Refusal::same_archive,
                    "c1-copy.snap"},
        SameNameRow{"renamed_copy_archive_through_a_link", op_backup, "self/c1", true, true, Refusal::same_archive,
                    "c1-copy.snap"},
        SameNameRow{"link_to_the_tarball", op_backup, "c1", true, false, Refusal::same_archive, "other.snap", true},
        SameNameRow{"meta_file_itself", op_backup, "c1", true, false, Refusal::same_archive, "c1.meta"},
        SameNameRow{"meta_file_itself_create_replica", op_create_replica, "./c1", true, false, Refusal::same_archive,
                    "c1.meta"},
        SameNameRow{"renamed_copy_of_another_archive", op_backup, "c2", true, false, Refusal::none, "c1-copy.snap"},
        SameNameRow{"link_to_the_tarball_of_another_archive", op_backup, "c2", true, false, Refusal::none,
                    "other.snap", true},
        SameNameRow{"meta_file_of_another_archive", op_backup, "c2", true, false, Refusal::none, "c1.meta"},
        // A bare meta file is judged by the file it leads to, through any
        // number of links, relative ones and ".." among them.
        meta_link_row("link_to_the_meta_file", "c1", Refusal::same_archive, "link.meta", {{"link.meta", "c1.meta"}},
                      "client/c1.meta"),
        meta_link_row("link_to_a_link_to_the_meta_file", "c1", Refusal::same_archive, "link.meta",
                      {{"link.meta", "mid.meta"}, {"mid.meta", "../store/c1.meta"}}, "store/c1.meta"),
        meta_link_row("dotdot_in_the_path_to_a_link", "c1", Refusal::same_archive, "sub/../link.meta",
                      {{"link.meta", "c1.meta"}, {"sub/keep.meta", "../c1.meta"}}, "client/c1.meta"),
        meta_link_row("link_through_a_linked_folder", "./c1", Refusal::same_archive, "link.meta",
                      {{"store", "../elsewhere"}, {"link.meta", "store/c1.meta"}}, "elsewhere/c1.meta"),
        meta_link_row("link_to_the_meta_file_of_another_archive", "c2", Refusal::none, "link.meta",
                      {{"link.meta", "c1.meta"}}, "client/c1.meta"),
        meta_link_row("dangling_link", "c1", Refusal::none, "link.meta", {{"link.meta", "gone.meta"}},
                      "client/c1.meta"),
        SameNameRow{"restore_renamed_copy", op_restore, "c1", false, true, Refusal::none, "c1-copy.snap"},
        SameNameRow{"restore_meta_file", op_restore, "c1", false, false, Refusal::none, "c1.meta"},
        // Where the folders lead counts, not their names.
        SameNameRow{"new_folder_a_link_to_the_unpack_folder", op_backup, "c2", true, true, Refusal::same_folder,
                    "c1.snap", false, "c1.snap_dir"},
        SameNameRow{"new_folder_a_link_into_the_unpack_folder", op_backup, "c2", true, true, Refusal::folder_inside,
                    "c1.snap", false, "c1.snap_dir/inner"},
        SameNameRow{"new_folder_inside_the_unpack_folder", op_backup, "c1.snap_dir/c2", true, true,
                    Refusal::folder_inside},
        SameNameRow{"unpack_folder_a_link_to_the_new_folder", op_backup, "c2", true, true, Refusal::none, "c1.snap",
                    false, "", "c2.snap_dir"}),
    [](testing::TestParamInfo<SameNameRow> const& info) { return std::string(info.param.name); });

// What is unpacked belongs to the user who unpacks it and carries no set-id
// bit, whatever owner and mode the tarball names; odd names stay as they are.
TEST_F(Unpack, ForeignOwnersAndSetIdBitsAreNotKept) {
  using M = kstest::TarMember;
  // The name mixes spaces, quotes, a backslash, a line break, a control byte, non-ASCII bytes and
  // the text " -> ". It must come out as one file under exactly this name.
  std::string const odd = "./a b \"c\" \\d\nnext\x01 \xc3\xbc -> x.txt";
  std::string const path = (work_ / "ref.snap").string();
  // The folder modes 02777 and 06775 carry set-id bits. The checks below require that none of them
  // reaches the disk.
  kstest::write_tarball(path, {M{"./", 'd', 02777, "", 0, 0, 1234, 1234}, M{"./ref.meta", '-', 0666, "", 0, 0, 1234, 1234},
                               M{"./sub/", 'd', 06775, "", 0, 0, 1234, 1234}, M{odd, '-', 0644, "", 0, 0, 1234, 1234}});
  ASSERT_EQ(unpack(path), 0) << log_;
  std::string const dir = module_.options_.tmp_operation_directory + "/ref.snap_dir";
  EXPECT_EQ(module_.options_.meta_file_path, dir + "/ref.meta");
  // odd.substr(2) drops the leading "./", giving the file's name inside the unpack folder.
  // "content" is what write_tarball puts in a file member here.
  EXPECT_EQ(kstest::read_file(dir + "/" + odd.substr(2)), "content");
  // The check covers the unpack folder itself, the meta file, the subfolder and the oddly named
  // file.
  for (std::string const& entry : {dir, dir + "/ref.meta", dir + "/sub", dir + "/" + odd.substr(2)}) {
    struct stat st;
    // lstat looks at each entry itself, never at a link's target.
    ASSERT_EQ(::lstat(entry.c_str(), &st), 0) << entry;
    // Owner and group must be the effective user and group of this process, whatever the tarball
    // recorded.
    EXPECT_EQ(st.st_uid, ::geteuid()) << entry;
    EXPECT_EQ(st.st_gid, ::getegid()) << entry;
    EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID), 0u) << entry;
  }
}

TEST_F(Unpack, MetaFileIsTakenAsItIs) {
  // A reference directory is preset so the check below can show a bare meta file leaves it
  // untouched.
  module_.reference_snapshot_directory = "/before";
  // The test never makes "/x/ref.meta", yet the call returns 0. A ".meta" reference is accepted as
  // a path and neither unpacked nor copied.
  ASSERT_EQ(unpack("/x/ref.meta"), 0);
  EXPECT_EQ(module_.options_.meta_file_path, "/x/ref.meta");
  EXPECT_EQ(module_.reference_snapshot_directory, "/before");
}

// Without a task directory (the storage operations have none) the tarball is
// unpacked into a private directory, never next to the root directory.
TEST_F(Unpack, NoTaskDirectoryUsesAPrivateDirectory) {
  // TMPDIR points to a fresh folder, so the private directory's place and its later removal can be
  // checked.
  kstest::TempDir tmp;
  kstest::ScopedEnv tmpdir("TMPDIR", tmp.str());
  // An empty task directory is what makes the module fall back to a private directory.
  module_.options_.tmp_operation_directory.clear();
  std::string const path = tarball("ref.snap", {"ref.meta"});
  ASSERT_EQ(unpack(path), 0) << log_;
  std::string const dir = module_.reference_snapshot_directory;
  // The unpack folder sits inside a private directory, which in turn sits directly in TMPDIR.
  fs::path const root = fs::path(dir).parent_path();
  EXPECT_EQ(root.parent_path(), tmp.path());
  EXPECT_EQ(fs::path(dir).filename(), "ref.snap_dir");
  // The private directory is readable only by its owner, mode 0700.
  EXPECT_EQ(kstest::mode_of(root.string()), 0700u);
  EXPECT_EQ(module_.options_.meta_file_path, dir + "/ref.meta");
  // The clean-up removes the private directory too, not only "ref.snap_dir", so TMPDIR ends up
  // empty.
  module_.remove_reference_snapshot_directory();
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// The storage operations read the client's tarball and keep it; the private
// directory goes when the operation ends, however it ends.
TEST(StorageOperations, TarballKeptAndPrivateDirectoryRemoved) {
  KS_REQUIRE_SANDBOX();
  kstest::TempDir work, tmp;
  kstest::ScopedEnv tmpdir("TMPDIR", tmp.str());
  fs::create_directories(work / "pack");
  kstest::write_file(work / "pack" / "s.meta", "meta");
  std::string const good = (work / "s.snap").string();
  // These paths are passed to the shell unquoted, which holds as long as the scratch folder's name
  // needs no quoting.
  ASSERT_EQ(kstest::run("cd " + (work / "pack").string() + " && tar czf " + good + " .").status, 0);
  kstest::write_file(work / "bad.snap", "not a tarball");
  struct {
    char const* file;
    unsigned code;
  } const cases[] = {{"s.snap", 0}, {"bad.snap", 2}};
  for (auto const& c : cases) {
    kstest::KsfdModule module;
    // The storage operation runs through the module's command-line entry, with "{}" after the
    // operation flag and the tarball after "-M".
    kstest::ModuleRun r = kstest::run_module(
        module, {"--delete_from_client_defined_storage", "{}", "-M", (work / c.file).string()});
    EXPECT_EQ(r.code, c.code) << r.log;
    // The client's tarball stays in both cases, whether the run succeeded or failed.
    EXPECT_TRUE(fs::exists(work / c.file));
    // An empty TMPDIR after each run shows the private directory was removed on success and on
    // failure alike.
    EXPECT_TRUE(fs::is_empty(tmp.path())) << c.file;
    if (c.code == 0) {
      // The log names the removed folder as "ks_snapshot_" plus a generated part in TMPDIR, then
      // "s.snap_dir".
      EXPECT_THAT(r.log, MatchesRegex("(.|\n)*Remove obsolete snapshot directory: " + tmp.str() +
                                      "/ks_snapshot_[^/]+/s.snap_dir\n(.|\n)*"));
      EXPECT_THAT(r.log, HasSubstr("Type: 3"));
    }
  }
}

// ---- the result lines ------------------------------------------------------------------

struct ResultCase {
  char const* name;
  bool autonomous;
  // The module's storage type. Only 1, 2 and 3 add a storage line, and only in autonomous mode.
  int storage_type;
  // Each "@T" is replaced by the scratch folder before comparing.
  std::string lines;  // "@T" is the task directory
};

class CloseBackup : public testing::TestWithParam<ResultCase> {};

TEST_P(CloseBackup, ResultLinesAndCleanUp) {
  KS_REQUIRE_SANDBOX();
  ResultCase const& c = GetParam();
  kstest::TempDir work;
  kstest::KsfdModule module;
  module.options_.tmp_operation_directory = work.str();
  module.options_.archive_name = "arch";
  module.options_.autonomous = c.autonomous;
  module.options_.resource = "vm";
  module.storage_type = c.storage_type;
  module.storage_id = 42;
  // A snapshot folder with leveldb and a meta file gives close_backup something to pack into the
  // snapshot file.
  fs::create_directories(module.leveldb_directory_path());
  kstest::write_file(module.meta_filename(), "meta");
  // A reference directory is made too, so its removal by close_backup can be checked.
  module.reference_snapshot_directory = (work / "ref.snap_dir").string();
  fs::create_directories(module.reference_snapshot_directory);

  // The result lines go to standard output, so it is captured around the call and compared byte
  // for byte.
  testing::internal::CaptureStdout();
  bool const ok = module.close_backup(false);
  std::string const out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ok);
  std::string expected = c.lines;
  // The search restarts from the start after each replacement until no "@T" is left.
  for (auto at = expected.find("@T"); at != std::string::npos; at = expected.find("@T")) expected.replace(at, 2, work.str());
  EXPECT_EQ(out, expected);
  // After closing, the snapshot folder and the reference directory are gone, but the packed
  // snapshot file remains.
  EXPECT_FALSE(fs::exists(module.snapshot_directory_path()));
  EXPECT_FALSE(fs::exists(module.reference_snapshot_directory));
  EXPECT_TRUE(fs::exists(module.snapshot_filename()));
  EXPECT_EQ(module.count("make_archiving"), 0);
}

// Outside autonomous mode the archive line names the ".snap" file, the same path as the snapshot
// line.
std::string const kMediaLines =
    "MAIN ARCHIVE FILENAME:@T/arch.snap\nMAIN SNAPSHOT FILENAME:@T/arch.snap\nMAIN ARCHIVE SIGN FILENAME:@T/arch.signature\n";
// In autonomous mode the archive and its signature carry ".ksfd", while the snapshot line is
// unchanged.
std::string const kAutonomousLines =
    "MAIN ARCHIVE FILENAME:@T/arch.ksfd\nMAIN SNAPSHOT FILENAME:@T/arch.snap\n"
    "MAIN ARCHIVE SIGN FILENAME:@T/arch.ksfd.signature\n";

// Storage types 0 and 5 print no storage line. Types 1, 2 and 3 print local-directory, s3 and
// default, each followed by "@" and the storage id 42.
INSTANTIATE_TEST_SUITE_P(
    Storages, CloseBackup,
    testing::Values(ResultCase{"media_server", false, 0, kMediaLines},
                    // The storage line only in autonomous mode.
                    ResultCase{"media_server_ignores_storage", false, 1, kMediaLines},
                    ResultCase{"autonomous", true, 0, kAutonomousLines},
                    ResultCase{"local_directory", true, 1, "CLIENT DEFINED STORAGE:local-directory@42\n" + kAutonomousLines},
                    ResultCase{"s3", true, 2, "CLIENT DEFINED STORAGE:s3@42\n" + kAutonomousLines},
                    ResultCase{"module_default", true, 3, "CLIENT DEFINED STORAGE:default@42\n" + kAutonomousLines},
                    ResultCase{"unknown_type", true, 5, kAutonomousLines}),
    [](testing::TestParamInfo<ResultCase> const& info) { return std::string(info.param.name); });

// No snapshot folder exists, so packing fails. close_backup returns false, prints no result line,
// and logs both failure messages.
TEST(CloseBackupFailure, NoSnapshotDirectoryToPack) {
  KS_REQUIRE_SANDBOX();
  kstest::TempDir work;
  kstest::KsfdModule module;
  module.options_.tmp_operation_directory = work.str();
  module.options_.archive_name = "arch";
  kstest::FrameworkLog log;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(module.close_backup(false));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_THAT(log.text(), HasSubstr("Unable to pack snapshot file: "));
  EXPECT_THAT(log.text(), HasSubstr(": can't create the main snapshot file: "));
}

// ---- the restore directory ----------------------------------------------------------------

struct DirectoryCase {
  char const* name;
  bool autonomous;
  bool storages;
  std::string archive_name;
  std::string archive_to_patch;
  int code;
  std::string directory;  // below the client's directory
};

class RestoreDirectory : public testing::TestWithParam<DirectoryCase> {};

TEST_P(RestoreDirectory, ChosenAndCreated) {
  KS_REQUIRE_SANDBOX();
  DirectoryCase const& c = GetParam();
  kstest::TempDir work;
  // "p.rest" exists, so archive_to_patch "p" can be found, while "q" cannot.
  fs::create_directories(work / "p.rest");
  kstest::KsfdModule module;
  module.options_.tmp_operation_directory = work.str();
  module.options_.autonomous = c.autonomous;
  module.options_.archive_name = c.archive_name;
  module.options_.archive_to_patch = c.archive_to_patch;
  module.options_.record_id = "rec";
  // With a client-defined storage present, an autonomous run names the folder by its record id, as
  // the "storages_use_the_record" row shows.
  if (c.storages) module.client_defined_storages.push_back({1, 1, work.str()});
  kstest::FrameworkLog log;
  EXPECT_EQ(module.define_restore_directory(), c.code) << log.text();
  // The task directory is replaced by the chosen restore folder even when the call fails, as the
  // "q.rest" row shows.
  EXPECT_EQ(module.options_.tmp_operation_directory, work.str() + "/" + c.directory);
  if (c.code == 0) {
    EXPECT_TRUE(fs::is_directory(module.options_.tmp_operation_directory));
  } else {
    EXPECT_THAT(log.text(), HasSubstr(": catalog 'archive to patch' doesn't exist: " + work.str() + "/q.rest"));
  }
}

// Without autonomous mode the record id "rec" names the folder. Autonomous runs take the text
// after "_full_", in any case, without directories or extension: "/a/VM_FULL_X.ksfd" gives "X" and
// "a_full_b_Full_c" gives "b". An archive to patch names the folder itself and must already exist.
INSTANTIATE_TEST_SUITE_P(
    Names, RestoreDirectory,
    testing::Values(DirectoryCase{"record", false, false, "vm_full_2024", "", 0, "rec.rest"},
                    DirectoryCase{"behind_full", true, false, "vm_full_2024", "", 0, "2024.rest"},
                    DirectoryCase{"case_and_extension", true, false, "/a/VM_FULL_X.ksfd", "", 0, "X.rest"},
                    DirectoryCase{"between_two_separators", true, false, "a_full_b_Full_c", "", 0, "b.rest"},
                    DirectoryCase{"no_separator", true, false, "plain", "", 0, "plain.rest"},
                    DirectoryCase{"storages_use_the_record", true, true, "vm_full_2024", "", 0, "rec.rest"},
                    DirectoryCase{"archive_to_patch", false, false, "x", "p", 0, "p.rest"},
                    DirectoryCase{"archive_to_patch_missing", false, false, "x", "q", 1, "q.rest"}),
    [](testing::TestParamInfo<DirectoryCase> const& info) { return std::string(info.param.name); });

// The restore directory is removed with everything in it after the last run:
// it must lie below the client's directory, and the root directory is never
// its parent.
TEST(RestoreDirectory, NamesThatLeaveTheClientsDirectoryAreRefused) {
  KS_REQUIRE_SANDBOX();
  struct {
    // The path with "@" at the start replaced; an empty parent means no task directory was given.
    char const* parent;  // "@" is the scratch directory
    std::string record_id;
    std::string archive_to_patch;
    char const* message;
  } const cases[] = {
      {"@/d", "../out", "", ": record id is not a directory name: \"../out\""},
      {"@/d", "a/b", "", ": record id is not a directory name: \"a/b\""},
      {"@/d", "/abs", "", ": record id is not a directory name: \"/abs\""},
      {"@/d", "..", "", ": record id is not a directory name: \"..\""},
      {"@/d", ".", "", ": record id is not a directory name: \".\""},
      {"@/d", "", "", ": record id is not a directory name: \"\""},
      {"@/d", "rec\nMAIN SNAPSHOT FILENAME:x", "", ": record id is not a directory name: \"rec"},
      {"@/d", "rec", "p\r", ": catalog 'archive to patch' is not a directory name: \"p"},
      {"@/d", "rec", "../p", ": catalog 'archive to patch' is not a directory name: \"../p\""},
      {"", "rec", "", ": no temporary directory (-d) given; a restore directory is never made in the root directory"},
      {"", "rec", "p", ": no temporary directory (-d) given"},
  };
  for (auto const& c : cases) {
    kstest::TempDir work;
    fs::create_directories(work / "d");
    fs::create_directories(work / "p.rest");
    std::string parent = c.parent;
    // Only the leading "@" is replaced by the scratch folder.
    if (!parent.empty()) parent.replace(0, 1, work.str());
    kstest::KsfdModule module;
    module.options_.tmp_operation_directory = parent;
    module.options_.record_id = c.record_id;
    module.options_.archive_to_patch = c.archive_to_patch;
    kstest::FrameworkLog log;
    // Each refusal returns 1 and logs its reason.
    EXPECT_EQ(module.define_restore_directory(), 1) << c.record_id << log.text();
    EXPECT_THAT(log.text(), HasSubstr(c.message));
    // A refused call leaves the task directory as it was given.
    EXPECT_EQ(module.options_.tmp_operation_directory, parent);
    // No folder may appear outside the parent or in the root directory, whatever name was refused.
    EXPECT_FALSE(fs::exists(work / "out.rest"));
    EXPECT_FALSE(fs::exists(work / "d" / "a"));
    EXPECT_FALSE(fs::exists("/rec.rest"));
  }
}

// ---- after a restore ----------------------------------------------------------------------

struct CloseRestoreCase {
  char const* name;
  KsModuleOperations operation;
  bool last;
  bool remove_tmp;
  bool directory_kept;
};

class CloseRestore : public testing::TestWithParam<CloseRestoreCase> {};

TEST_P(CloseRestore, RemovesWhatTheRunMade) {
  KS_REQUIRE_SANDBOX();
  CloseRestoreCase const& c = GetParam();
  kstest::TempDir work;
  fs::path const dir = work / "rec.rest";
  // The restore folder holds an unpacked reference and a data file; the data file shows whether
  // the folder itself was removed.
  fs::create_directories(dir / "ref.snap_dir");
  kstest::write_file(dir / "vdb", "data");
  kstest::KsfdModule module;
  module.options_.operation = c.operation;
  module.options_.tmp_operation_directory = dir.string();
  module.reference_snapshot_directory = (dir / "ref.snap_dir").string();
  module.last = c.last;
  module.remove_tmp_directory = c.remove_tmp;
  // The qualified call runs KsModuleUniversal's close_restore directly, bypassing any override
  // KsfdModule may have.
  module.KsModuleUniversal::close_restore();
  // The reference directory goes in every case.
  EXPECT_FALSE(fs::exists(dir / "ref.snap_dir"));
  // The restore folder and its data survive unless the run is the last one and remove_tmp is set.
  EXPECT_EQ(fs::exists(dir / "vdb"), c.directory_kept);
  // The folder above the restore folder is never removed.
  EXPECT_TRUE(fs::exists(work.path()));
}

// Only op_restore with last and remove_tmp both true removes the restore folder; apply_replica
// keeps it even then.
INSTANTIATE_TEST_SUITE_P(
    Runs, CloseRestore,
    testing::Values(CloseRestoreCase{"restore_last", op_restore, true, true, false},
                    CloseRestoreCase{"restore_not_last", op_restore, false, true, true},
                    CloseRestoreCase{"restore_keep_directory", op_restore, true, false, true},
                    CloseRestoreCase{"apply_replica", op_apply_replica, true, true, true}),
    [](testing::TestParamInfo<CloseRestoreCase> const& info) { return std::string(info.param.name); });

// A module that unpacked nothing has no reference directory, so this clean-up logs no removal.
TEST(RemoveReference, NothingUnpackedNothingRemoved) {
  KS_REQUIRE_SANDBOX();
  kstest::KsfdModule module;
  kstest::FrameworkLog log;
  module.remove_reference_snapshot_directory();
  EXPECT_THAT(log.text(), ::testing::Not(HasSubstr("Remove obsolete snapshot directory")));
}

}  // namespace
