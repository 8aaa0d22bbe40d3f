// Client-defined storages: the storages file enciphered here with openssl's
// Kuznyechik-CTR and read back, its records, the choice of a storage and what
// it changes for a backup and a restore; archive names and the delete list;
// signature verification with a real openssl key pair.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/test_util.h"
#include "ksfd_module.h"
#include "support/cppcrypto/ctr.h"
#include "support/cppcrypto/kuznyechik.h"

namespace {

namespace fs = boost::filesystem;
using kstest::ScopedEnv;
using ::testing::HasSubstr;
using ::testing::Not;

// The storages file as the client writes it: the text enciphered with
// Kuznyechik in counter mode under the secret line padded to 32 bytes, the
// counter starting at "qT" followed by zero bytes. openssl's GOST engine is
// the oracle; without it, the crypto library of this project stands in.
std::string encipher(std::string const& text, std::string const& secret_line) {
  // The key is at most the first 32 bytes of the secret line; substr takes the whole line when it
  // is shorter, so a 35-byte line loses its last 3 bytes here.
  std::string key = secret_line.substr(0, 32);
  // Pads short keys with zero bytes; for example, "abc\r" becomes those 4 bytes followed by 28
  // zeros.
  key.resize(32, '\0');
  kstest::TempDir dir;
  kstest::write_file(dir / "plain", text);
  // The key goes to openssl as hex with -K, so its zero bytes and any carriage return reach it
  // intact, and openssl derives no key from a password.
  auto r = kstest::run("openssl enc -engine gost -kuznyechik-ctr -K " + kstest::hex(key) +
                       " -iv 7154000000000000 -in " + (dir / "plain").string() + " -out " + (dir / "cipher").string());
  // A zero status means the engine loaded and the cipher ran; any other status falls through to
  // this project's own cipher.
  if (r.status == 0) return kstest::read_file(dir / "cipher");
  // The static flag keeps the note to one print per test binary, however many files are
  // enciphered; r.output carries openssl's own complaint.
  static bool noted = false;
  if (!noted) std::cerr << "note: openssl's GOST engine is not usable, enciphering with this project's library\n" << r.output;
  noted = true;
  cppcrypto::kuznyechik cipher;
  cppcrypto::ctr mode(cipher);
  // The same 32-byte key and the same two-byte counter start as the openssl path, so either path
  // must give the bytes the module deciphers.
  mode.init(reinterpret_cast<unsigned char const*>(key.data()), 32, reinterpret_cast<unsigned char const*>("qT"), 2);
  // Counter mode adds no padding, so the ciphertext is exactly as long as the text.
  std::string out(text.size(), '\0');
  mode.encrypt(reinterpret_cast<unsigned char const*>(text.data()), text.size(),
               reinterpret_cast<unsigned char*>(&out[0]));
  return out;
}

// For example, task "t1" gives "/opt/kestrova/var/tasks/t1.client_defined_storages".
std::string storages_path(std::string const& task) {
  return "/opt/kestrova/var/tasks/" + task + ".client_defined_storages";
}

// The secret file's whole content and the line the key comes from are passed apart, so a test can
// make them disagree and check what the module derives.
void write_storages(std::string const& task, std::string const& secret_file, std::string const& secret_line,
                    std::string const& text) {
  // The secret is written first; the storages file alone would be deciphered under no known key.
  kstest::write_file(kstest::task_secret_path(task), secret_file);
  kstest::write_file(storages_path(task), encipher(text, secret_line));
}

// What one load left behind: its return value, a copy of the module's storages and the log lines
// written during it.
struct Loaded {
  bool ok = false;
  std::vector<KsModuleUniversal::ClientDefinedStorageInfo> storages;
  std::string log;
};

// A fresh module for each load, so no storages from an earlier load or task stay in the list.
Loaded load(std::string const& task) {
  kstest::KsfdModule module;
  module.options_.task_id = task;
  // The log object is created before the load and read after it, so l.log is what this load wrote.
  kstest::FrameworkLog log;
  Loaded l;
  l.ok = module.load_client_defined_storages();
  l.storages = module.client_defined_storages;
  l.log = log.text();
  return l;
}

// One "type,id,params;" per storage in list order, and "" for none; for example, local-directory 7
// at /srv/a gives "1,7,/srv/a;".
std::string describe(std::vector<KsModuleUniversal::ClientDefinedStorageInfo> const& storages) {
  std::string out;
  for (auto const& s : storages) out += std::to_string(s.type) + "," + std::to_string(s.id) + "," + s.params + ";";
  return out;
}

TEST(StoragesFile, RecordsReadBackInFileOrder) {
  KS_REQUIRE_SANDBOX();
  std::string text =
      "{\"id\": 7, \"method\": {\"local-directory\": \"/srv/a\"}}\n"
      "\n"
      "{\"id\": 8, \"method\": {}}\n"
      "{\"id\": 9, \"method\": {\"s3\": {\"bucket\": \"b\", \"region\": \"r\"}}}\n"
      "{\"id\": \"10\", \"method\": {}}\n"
      "{\"id\": 11, \"method\": {\"ftp\": \"x\"}}\n"
      "{\"id\": 4294967303, \"method\": {}}\n"
      "{\"id\": -2147483649, \"method\": {}}\n"
      "{\"id\": 12}\n"
      "[1, 2]\n"
      "{\"id\": 13, \"method\": \"x\"}\n"
      "not json\n"
      "{\"id\": -5, \"method\": {\"other\": 1, \"s3\": \"x\", \"local-directory\": \"/d\"}}\n"
      "{\"id\": 2147483647, \"method\": {}}\n";
  // The text ends at its first zero byte.
  text += std::string(1, '\0') + "{\"id\": 99, \"method\": {}}\n";
  // The secret file has a line feed, and the key is that line without it.
  write_storages("t1", "s3cret\n", "s3cret", text);
  Loaded l = load("t1");
  // The load succeeds although most lines are refused; only a broken secret or storages file makes
  // it fail.
  ASSERT_TRUE(l.ok) << l.log;
  // Traced: /srv/a is type 1; an empty method is type 3; s3 is type 2 with its object compacted;
  // the -5 record keeps only s3, so s3 wins over local-directory and "other" is ignored;
  // 2147483647 passes while one past either int bound is refused; the blank line is skipped.
  EXPECT_EQ(describe(l.storages),
            "1,7,/srv/a;3,8,;2,9,{\"bucket\":\"b\",\"region\":\"r\"};2,-5,\"x\";3,2147483647,;");
  // Each refused line is logged with its reason and text, and the last message counts the five
  // records kept.
  for (char const* message :
       {": id is not a number: {\"id\": \"10\"", ": can't parse client defined storage json string: {\"id\": 11",
        ": id is out of range: {\"id\": 4294967303", ": id is out of range: {\"id\": -2147483649",
        ": storage record format is invalid: {\"id\": 12}", ": json value is not an object",
        ": method is not an object", ": boost::json: ", ": not json",
        "CLient defined methods of access to the storage: 5"}) {
    EXPECT_THAT(l.log, HasSubstr(message));
  }
  // No message names the record after the zero byte, so the text past it was never parsed.
  EXPECT_THAT(l.log, Not(HasSubstr("99")));
}

// The key is the first line of the secret file without its line feed (a
// carriage return stays), padded with zero bytes or cut to 32 bytes.
TEST(StoragesFile, KeyFromTheTaskSecret) {
  KS_REQUIRE_SANDBOX();
  struct {
    std::string file;
    std::string line;
  } const cases[] = {
      {"abc\r\nnot part of it\n", "abc\r"},
      {"0123456789abcdef0123456789abcdefXYZ\n", "0123456789abcdef0123456789abcdef"},
      {"no line end", "no line end"},
  };
  for (auto const& c : cases) {
    // The file contents and the key line of each case differ only in what the module must strip or
    // cut; each case rewrites task t2's files.
    write_storages("t2", c.file, c.line, "{\"id\": 3, \"method\": {}}\n");
    Loaded l = load("t2");
    EXPECT_TRUE(l.ok);
    EXPECT_EQ(describe(l.storages), "3,3,;") << l.log;
  }
  // Another key gives another text, which holds no record.
  write_storages("t2", "abc\n", "abd", "{\"id\": 3, \"method\": {}}\n");
  // The module derives "abc" from "abc\n", but the text was enciphered under "abd", so what it
  // deciphers holds no record.
  EXPECT_EQ(describe(load("t2").storages), "");
}

TEST(StoragesFile, MissingPieces) {
  KS_REQUIRE_SANDBOX();
  struct {
    char const* name;
    char const* task;
    char const* secret;  // nullptr: no secret file
    bool storages_file;
    bool ok;
    char const* message;
  } const cases[] = {
      {"no_task", "", nullptr, false, true, "client defined storages loading skipped"},
      {"no_secret", "m1", nullptr, true, false, ": task secret file doesn't exist: /opt/kestrova/var/tasks//task_secret_m1"},
      {"empty_secret", "m2", "\nkey\n", true, true, ": task secret is empty"},
      {"no_storages_file", "m3", "key\n", false, true, ""},
  };
  // Each case uses its own task, so files from earlier cases cannot satisfy a later one.
  for (auto const& c : cases) {
    // The empty_secret case has a key on its second line, yet it is refused, since only the first
    // line counts.
    if (c.secret) kstest::write_file(kstest::task_secret_path(c.task), c.secret);
    // Enciphered under "key", which matches the first line of the m3 secret.
    if (c.storages_file) kstest::write_file(storages_path(c.task), encipher("{\"id\": 3, \"method\": {}}\n", "key"));
    Loaded l = load(c.task);
    EXPECT_EQ(l.ok, c.ok) << c.name << l.log;
    EXPECT_TRUE(l.storages.empty()) << c.name;
    // The no_storages_file message is "", which any log contains: a missing storages file is no
    // error and yields no storages.
    EXPECT_THAT(l.log, HasSubstr(c.message)) << c.name;
  }
}

// A secret or storages file that is no regular file, or far larger than any
// real one, fails the load (exit 14) at once, naming what it is; a FIFO that
// no one writes is not waited for.
TEST(StoragesFile, OddFilesFailAtOnce) {
  KS_REQUIRE_SANDBOX();
  struct {
    char const* name;
    bool secret;       // the secret is odd, else the storages file
    char const* make;  // shell command over $F
    std::string what;  // after the path
  } const cases[] = {
      {"secret_fifo", true, "mkfifo \"$F\"", " is a FIFO, not a regular file"},
      {"secret_folder", true, "mkdir \"$F\"", " is a folder, not a regular file"},
      {"secret_device", true, "ln -s /dev/zero \"$F\"", " is a character device, not a regular file"},
      {"secret_over_cap", true, "truncate -s 65537 \"$F\"", " is too large: 65537 bytes, over the cap of 65536 bytes"},
      {"storages_fifo", false, "mkfifo \"$F\"", " is a FIFO, not a regular file"},
      {"storages_folder", false, "mkdir \"$F\"", " is a folder, not a regular file"},
      {"storages_over_cap", false, "truncate -s 1048577 \"$F\"",
       " is too large: 1048577 bytes, over the cap of 1048576 bytes"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // A task per case, so a FIFO or folder left by one case is never met by another.
    std::string const task = std::string("odd_") + c.name;
    std::string const secret = kstest::task_secret_path(task);
    // When the storages file is the odd one, a good secret is written first so the load gets as
    // far as that file.
    if (!c.secret) kstest::write_file(secret, "key\n");
    std::string const odd = c.secret ? secret : storages_path(task);
    // The path is shell-quoted into F; secret_device makes a symbolic link to /dev/zero, and its
    // expected "character device" shows the check follows links.
    ASSERT_EQ(kstest::run("F=" + kstest::sh_quote(odd) + "; " + c.make).status, 0);
    ::alarm(20);  // a load that waited for a writer ends the program here
    Loaded const l = load(task);
    ::alarm(0);
    // Each cap case is one byte over: 65537 against 65536 for the secret and 1048577 against
    // 1048576 for the storages file.
    EXPECT_FALSE(l.ok);
    EXPECT_TRUE(l.storages.empty());
    // The secret is named as the module builds its path.
    std::string const shown = c.secret ? "/opt/kestrova/var/tasks//task_secret_" + task : odd;
    // The secret's message has its own "task secret file: " prefix, while the storages file's has
    // only ": " before the quoted path.
    EXPECT_THAT(l.log, HasSubstr((c.secret ? ": task secret file: \"" : ": \"") + shown + "\"" + c.what)) << l.log;
  }
}

// ---- choosing a storage -----------------------------------------------------------------

class Storages : public testing::Test {
 protected:
  void SetUp() override {
    KS_REQUIRE_SANDBOX();
    // 40000 bytes of a single letter, so a restore can be compared byte for byte.
    kstest::write_file(src_ / "disk0", std::string(40000, 'd'));
    kstest::write_file(src_ / "vm.config", "name=vm\n");
  }
  // Every test of this fixture uses task t7, whose key line matches its secret file.
  void storages(std::string const& text) { write_storages("t7", "secret\n", "secret", text); }
  // For example, local(7, "/s") gives {"id": 7, "method": {"local-directory": "/s"}} and a line
  // feed; the directory is inserted as it is.
  std::string local(int id, std::string const& dir) {
    return "{\"id\": " + std::to_string(id) + ", \"method\": {\"local-directory\": \"" + dir + "\"}}\n";
  }
  // Replaces any earlier module, so each run starts from a module built from these options alone.
  kstest::KsfdModule& module(bool autonomous, std::vector<int> supported) {
    KsModuleOptions o = kstest::module_capabilities();
    o.supports_autonomous = autonomous;
    module_.reset(new kstest::KsfdModule(o));
    // Type numbers as describe shows them: 1 local-directory, 2 s3, 3 the module's default.
    module_->supported_storages = std::move(supported);
    // Each source file is paired with its name in the archive; a restore writes the disk back as
    // "vdb".
    module_->items = {{(src_ / "disk0").string(), "vdb"}, {(src_ / "vm.config").string(), "vm.config"}};
    module_->list_file = (aux_ / "ksfd.list").string();
    return *module_;
  }
  kstest::TempDir src_, store_, aux_, work_, restore_;
  std::unique_ptr<kstest::KsfdModule> module_;
};

// The -d directory does not exist, yet the backup succeeds, because the archive goes to the chosen
// storage's directory instead.
std::vector<std::string> const kBackup = {"-1", "-b", "vm", "-d", "/nonexistent", "-n", "arch", "-m", "media1", "-T", "t7"};

TEST_F(Storages, BackupAndRestoreThroughALocalDirectory) {
  // The first storage is no directory; the next one that is wins.
  kstest::write_file(aux_ / "file", "x");
  // Order matters: id 5 is a file and is skipped, id 7 is the first directory and wins, and id 8
  // is never tried.
  storages(local(5, (aux_ / "file").string()) + local(7, store_.str()) + local(8, aux_.str()));
  kstest::ModuleRun b = kstest::run_module(module(true, {1}), kBackup);
  ASSERT_EQ(b.code, 0u) << b.out << b.log;
  // The refused storage is logged by its path, and the choice goes on to the next record.
  EXPECT_THAT(b.log, HasSubstr(aux_.str() + "/file is not a directory"));
  // The output names the storage as type and id, and the archive path lies in that storage's
  // directory, not under -d.
  EXPECT_THAT(b.out, HasSubstr("CLIENT DEFINED STORAGE:local-directory@7\nMAIN ARCHIVE FILENAME:" + store_.str() +
                               "/arch.ksfd\n"));
  // Both the archive and its snapshot land in the storage directory.
  EXPECT_TRUE(fs::exists(store_ / "arch.ksfd"));
  EXPECT_TRUE(fs::exists(store_ / "arch.snap"));

  // The restore names archive and snapshot by storage; the restore directory
  // is the client's own.
  kstest::ModuleRun r = kstest::run_module(
      module(true, {1}), {"-r", "rec", "-d", restore_.str(), "-m", "media1", "-T", "t7", "--client-archive",
                          "local-directory:7@" + store_.str() + "/arch.ksfd", "-M",
                          "local-directory:7@" + store_.str() + "/arch.snap"});
  ASSERT_EQ(r.code, 0u) << r.out << r.log;
  // Both files are renamed back to their place in the storage after the restore.
  EXPECT_THAT(r.log, HasSubstr("Rename snapshot to: " + store_.str() + "/arch.snap"));
  EXPECT_THAT(r.log, HasSubstr("Rename restored object to: " + store_.str() + "/arch.ksfd"));
  // The restored disk takes its archive name "vdb" under the restore point's ".rest" directory.
  EXPECT_EQ(kstest::read_file(restore_ / "rec.rest" / "vdb"), std::string(40000, 'd'));
  // The snapshot is still there after the restore.
  EXPECT_TRUE(fs::exists(store_ / "arch.snap"));
}

TEST_F(Storages, ModuleDefaultStorageSkipsTheRestoreRun) {
  // An empty method makes id 3 a record of the default type 3.
  storages("{\"id\": 3, \"method\": {}}\n");
  // The archive's file part "x" names no real file; the run still succeeds, since ksfd does not
  // run at all.
  kstest::ModuleRun r = kstest::run_module(
      module(true, {3}), {"-r", "rec", "-d", restore_.str(), "-m", "media1", "-T", "t7", "--client-archive", "default:3@x"});
  EXPECT_EQ(r.code, 0u) << r.out << r.log;
  EXPECT_THAT(r.log, HasSubstr(" Using module default storage."));
  EXPECT_THAT(r.log, HasSubstr("Module default storage. Skipping ksfd run."));
  // No ksfd command line was logged, so nothing was started.
  EXPECT_THAT(r.log, Not(HasSubstr(":ksfd command:")));
}

TEST_F(Storages, RefusedStoragesEndInit) {
  struct {
    char const* name;
    std::string text;
    bool autonomous;
    std::vector<int> supported;
    char const* message;
  } const cases[] = {
      // This program's module supports no storage type at all.
      {"unsupported", local(7, store_.str()), false, {}, "The module doesn't support client defined storage type: 1"},
      {"not_autonomous", local(7, store_.str()), false, {1}, "To use client defined storage the module MUST support autonomous mode"},
      {"no_directory", local(7, "/nonexistent/store"), true, {1}, "There is no good client defined storage"},
      {"s3", "{\"id\": 2, \"method\": {\"s3\": {}}}\n", true, {2}, ": unsupported client defined storage type: 2"},
  };
  for (auto const& c : cases) {
    // Each case rewrites the storages file of task t7 before its backup.
    storages(c.text);
    kstest::ModuleRun r = kstest::run_module(module(c.autonomous, c.supported), kBackup);
    // Each case fails in init, before any backup work; the module returns through the common
    // message checked next.
    EXPECT_FALSE(r.init_ok) << c.name;
    EXPECT_THAT(r.log, HasSubstr(c.message)) << c.name;
    // The s3 case is refused although type 2 is supported, and no_directory fails because its only
    // record's directory is missing.
    EXPECT_THAT(r.log, HasSubstr(": can't prepare the module to work with client defined storage")) << c.name;
  }
  // A task whose secret file is missing.
  fs::remove(kstest::task_secret_path("t7"));
  // With the secret gone, loading fails before any storage is judged.
  kstest::ModuleRun r = kstest::run_module(module(true, {1}), kBackup);
  EXPECT_FALSE(r.init_ok);
  EXPECT_THAT(r.log, HasSubstr(": Can't load cliend defined storages info"));
}

// ---- names and lists ----------------------------------------------------------------------

TEST(ArchiveNames, TakenApart) {
  struct {
    char const* name;
    bool ok;
    int type, id;
    char const* file;
  } const cases[] = {
      {"local-directory:7@/srv/a", true, 1, 7, "/srv/a"},
      {"default#3@x", true, 3, 3, "x"},
      {"s3:12@bucket/key@2", true, 2, 12, "bucket/key@2"},
      {"local-directory: 42 rest@/b", true, 1, 42, "/b"},
      {"local-directory:-4@/b", true, 1, -4, "/b"},
      {"s3:12", false, 0, 0, ""},
      {"s3:12@", false, 0, 0, ""},
      {"local-directory:@/srv/a", false, 0, 0, ""},
      {"local-directory:99999999999@/srv/a", false, 0, 0, ""},
      {"local-directory", false, 0, 0, ""},
      {"ftp:1@/x", false, 0, 0, ""},
      {"", false, 0, 0, ""},
  };
  for (auto const& c : cases) {
    // Zero-initialised, and its fields are checked only when the split succeeds.
    KsModuleUniversal::ClientDefinedArchiveInfo info{};
    // The split is at the first '@', so "s3:12@bucket/key@2" keeps "bucket/key@2" as the file; "
    // 42 rest" reads 42; an id past int's range, an empty id or an empty file is refused.
    EXPECT_EQ(KsModuleUniversal::split_client_defined_archive_name(c.name, info), c.ok) << c.name;
    if (!c.ok) continue;
    EXPECT_EQ(info.type, c.type) << c.name;
    EXPECT_EQ(info.id, c.id) << c.name;
    EXPECT_EQ(info.file, c.file) << c.name;
  }
}

TEST(DeleteList, PairsFromTheJson) {
  KS_REQUIRE_SANDBOX();
  using Pairs = std::vector<std::pair<int, std::string>>;
  struct {
    char const* json;
    bool ok;
    Pairs pairs;
    char const* message;
  } const cases[] = {
      {"{}", true, {{3, ""}}, ""},
      {R"({"a": "local-directory:/srv/a", "b": "s3:bucket", "c": "", "d": "s3:", "e": "s3"})", true,
       {{1, "/srv/a"}, {2, "bucket"}, {2, ""}, {2, ""}}, "Key: a, value: local-directory:/srv/a"},
      {R"({"a": "ftp:/x", "b": "local-directory:/y"})", true, {{1, "/y"}}, ": wrong client defined storage type here: ftp:/x"},
      {"[1]", false, {}, ": json value is not an object"},
      {"{", false, {}, ": exception: "},
  };
  // Each case uses a fresh module and its own log.
  for (auto const& c : cases) {
    kstest::KsfdModule module;
    kstest::FrameworkLog log;
    Pairs pairs;
    // The ftp case still returns true: an unknown type is logged and skipped, not fatal.
    EXPECT_EQ(module.parse_json_of_client_defined_storage(c.json, pairs), c.ok) << c.json;
    // "{}" yields one pair, the default type 3 with no path; in the second case five keys yield
    // four pairs, in the object's order, with two of the pathless values giving type 2 and an
    // empty path.
    EXPECT_EQ(pairs, c.pairs) << c.json;
    EXPECT_THAT(log.text(), HasSubstr(c.message)) << c.json;
  }
}

TEST(SignatureFile, BytesFromHexadecimalPairs) {
  KS_REQUIRE_SANDBOX();
  kstest::TempDir dir;
  struct {
    char const* hex;
    std::string bytes;
  } const cases[] = {
      {"0a1bff", std::string("\x0a\x1b\xff", 3)},
      {"0a1", std::string("\x0a", 1)},  // a last single character is ignored
      {"zz0A", std::string("\x0a", 1)},  // a pair that is no number is skipped
      {"00", std::string(1, '\0')},
      {"", ""},
  };
  // One module writes every case to the same path.
  kstest::KsfdModule module;
  for (auto const& c : cases) {
    // "0a1" follows "0a1bff" and must read back as one byte, so each write replaces the file
    // rather than writing over its start.
    std::string const path = (dir / "sig").string();
    // Even an empty string writes an empty file and returns true.
    ASSERT_TRUE(module.write_esign(c.hex, path)) << c.hex;
    EXPECT_EQ(kstest::read_file(path), c.bytes) << c.hex;
  }
  kstest::FrameworkLog log;
  // A missing parent directory makes the write fail and log the path.
  EXPECT_FALSE(module.write_esign("00", (dir / "no" / "sig").string()));
  EXPECT_THAT(log.text(), HasSubstr(": can't create: " + dir.str() + "/no/sig"));
}

// ---- verification (operation 20) ------------------------------------------------------------

char const kArchive[] = "it's $a.ksfd";
// Both names hold a quote, a space and a dollar sign; the test's own shell commands quote them.
char const kSnapshot[] = "it's $a.snap";

class Verify : public testing::Test {
 protected:
  void SetUp() override {
    KS_REQUIRE_SANDBOX();
    // The tarball is unpacked below TMPDIR, into a directory of its own.
    tmpdir_.reset(new ScopedEnv("TMPDIR", tmp_.str()));
    // The key line "secret" for task t9, which every verify run names.
    kstest::write_file(kstest::task_secret_path("t9"), "secret\n");
    // Only "good" signs anything; "other" serves as a public key that matches no signature.
    for (char const* key : {"good", "other"}) {
      ASSERT_EQ(0, kstest::run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + p(key) +
                               ".pem && openssl pkey -in " + p(key) + ".pem -pubout -out " + p(key) + ".pub")
                       .status);
    }
    // Names the shell would split or expand.
    kstest::write_file(dir_ / kArchive, std::string(100000, 'a'));
    // The snapshot is a gzip tarball of the pack directory's contents, made from inside it.
    fs::create_directories(dir_ / "pack");
    kstest::write_file(dir_ / "pack" / "arch.meta", "meta");
    ASSERT_EQ(0, kstest::run("cd " + p("pack") + " && tar czf " + kstest::sh_quote(p(kSnapshot)) + " .").status);
  }
  std::string p(std::string const& name) const { return (dir_ / name).string(); }
  // Signs with the named digest into sig.bin, overwritten on each call, and returns the hex form
  // that write_esign turns back into bytes.
  std::string signature(std::string const& key, std::string const& file, std::string const& digest = "sha256") const {
    auto r = kstest::run("openssl dgst -" + digest + " -sign " + p(key) + ".pem -out " + p("sig.bin") + " " +
                         kstest::sh_quote(file));
    EXPECT_EQ(r.status, 0) << r.output;
    return kstest::hex(kstest::read_file(p("sig.bin")));
  }
  // The archive reaches the module only through archive_name in the JSON, and the snapshot through
  // -M.
  kstest::ModuleRun verify(std::string const& esign, std::string const& key = "good",
                           std::string const& hash = "sha256") {
    kstest::KsfdModule module;
    return kstest::run_module(module, {"--verify_in_client_defined_storage", "-T", "t9", "-k", p(key) + ".pub",
                                       "--sign_hash", hash, "-M", p(kSnapshot), "--esign", esign});
  }
  std::string esign(std::string const& archive_sign, std::string const& snapshot_sign,
                    std::string const& name = std::string()) const {
    // The default archive name is local-directory:7 at the archive's path; the values are inserted
    // unescaped, which the hex signatures and these paths allow.
    return R"({"archive_name": ")" + (name.empty() ? "local-directory:7@" + p(kArchive) : name) +
           R"(", "archive_sign": ")" + archive_sign + R"(", "snapshot_sign": ")" + snapshot_sign + R"("})";
  }
  // tmp_ is TMPDIR for every run, so an empty tmp_ shows that each unpacked tarball was removed.
  kstest::TempDir dir_, tmp_;
  std::unique_ptr<ScopedEnv> tmpdir_;
};

TEST_F(Verify, Verdicts) {
  std::string const archive_ok = signature("good", p(kArchive));
  std::string const snapshot_ok = signature("good", p(kSnapshot));
  // A well-formed signature of a different file, so it fails only on content.
  std::string const wrong = signature("good", p("pack/arch.meta"));
  // An archive of the tool whose blocks were hashed with SHA-512 (-5) is
  // signed with SHA-512; the module's verify command names no digest.
  kstest::write_file(p("disk"), std::string(70000, 'd'));
  // The list maps the source file to the name "disk" inside the archive.
  kstest::write_file(p("list"), "KSFD file list:\n   " + p("disk") + " : disk\n");
  // The real tool builds this archive, so its blocks carry SHA-512 hashes the module reads.
  auto made = kstest::run("cd / && /opt/kestrova/bin/ksfd -a sha2 -5 -b 4096 -c " + p("list") + " -x " + p("none") +
                          " -z None -n " + p("sha512.ksfd") + " -m " + p("sha512.meta"));
  ASSERT_EQ(made.status, 0) << made.output;
  // Reached through a local-directory name, as the other archive is.
  std::string const sha512_archive = "local-directory:7@" + p("sha512.ksfd");
  struct {
    char const* name;
    std::string esign;
    std::string key;
    char const* only;  // the stand-in's faults apply to this mode
    char const* verdict;
    std::string hash = "sha256";
  } const cases[] = {
      {"trusted", esign(archive_ok, snapshot_ok), "good", "", "Trusted"},
      // Without a digest name openssl takes its default one; names ignore case.
      {"default_digest", esign(archive_ok, snapshot_ok), "good", "", "Trusted", ""},
      {"upper_case_digest", esign(archive_ok, snapshot_ok), "good", "", "Trusted", "SHA256"},
      {"other_digest", esign(archive_ok, snapshot_ok), "good", "", "Wrong status", "sha512"},
      {"sha512_archive", esign(signature("good", p("sha512.ksfd"), "sha512"), signature("good", p(kSnapshot), "sha512"),
                               sha512_archive),
       "good", "", "Trusted", "sha512"},
      {"sha512_archive_signed_sha256", esign(signature("good", p("sha512.ksfd")), snapshot_ok, sha512_archive), "good",
       "", "Wrong status"},
      {"archive_signature_wrong", esign(wrong, snapshot_ok), "good", "", "Wrong status"},
      {"snapshot_signature_wrong", esign(archive_ok, wrong), "good", "", "Wrong status"},
      {"other_key", esign(archive_ok, snapshot_ok), "other", "", "Wrong status"},
      // A verifier that did not finish confirmed nothing.
      {"verifier_killed", esign(archive_ok, snapshot_ok), "good", "verify", "Wrong status"},
  };
  // The two variables are set only for cases that name a mode, and their ScopedEnv objects end
  // with the iteration.
  for (auto const& c : cases) {
    std::unique_ptr<ScopedEnv> only, raise;
    if (*c.only) {
      only.reset(new ScopedEnv("KSFD_STANDIN_ONLY", c.only));
      raise.reset(new ScopedEnv("KSFD_STANDIN_RAISE", "9"));
    }
    kstest::ModuleRun r = verify(c.esign, c.key, c.hash);
    // A run exits with 0 whatever the verdict; the verdict is reported in the output.
    EXPECT_EQ(r.code, 0u) << c.name << r.log;
    // Also checked after failed verifications, so every path cleans up what it unpacked.
    EXPECT_TRUE(fs::is_empty(tmp_.path())) << c.name << ": the unpacked tarball was left behind";
    // Exactly one result line, with the expected verdict.
    EXPECT_EQ(kstest::lines_with(r.out, "VERIFICATION RESULT:"),
              std::vector<std::string>{std::string("VERIFICATION RESULT:") + c.verdict})
        << c.name << r.out << r.log;
    // The signature files live for one verification; the client's tarball
    // was read, not used up.
    EXPECT_FALSE(fs::exists("/opt/kestrova/var/tasks/task_t9.archive.sign")) << c.name;
    // Both signature files are gone after each run, whatever the verdict.
    EXPECT_FALSE(fs::exists("/opt/kestrova/var/tasks/task_t9.snapshot.sign")) << c.name;
    // The snapshot tarball the client gave is still in place.
    EXPECT_TRUE(fs::exists(p(kSnapshot))) << c.name;
    if (std::string(c.verdict) == "Trusted") {
      // The archive path is picked by which archive the case's JSON names.
      std::string const archive = c.esign.find("sha512.ksfd") == std::string::npos ? p(kArchive) : p("sha512.ksfd");
      EXPECT_THAT(r.log, HasSubstr("Verification of: '" + archive + "': [ ok ]"));
      EXPECT_THAT(r.log, HasSubstr("Verification of: '" + p(kSnapshot) + "': [ ok ]"));
    } else {
      // At least one of the two files was logged as failed.
      EXPECT_THAT(r.log, HasSubstr("': [ failed ]")) << c.name;
    }
  }
}

// The digest name becomes an openssl option: anything but a digest name is
// refused before a signature file is written or anything runs.
TEST_F(Verify, DigestNamesThatAreNoDigestAreRefused) {
  // Valid signatures, so any refusal below comes from the digest name alone.
  std::string const archive_ok = signature("good", p(kArchive));
  std::string const snapshot_ok = signature("good", p(kSnapshot));
  std::string const written = p("written");
  // Each value would be read as an option, a file to write, a second argument or a shell command
  // if passed through; the last differs from a good name only by a line feed.
  for (std::string const& hash :
       {"out=" + written, std::string("out"), std::string("sign"), std::string("hex"), std::string("-sha256"),
        "sha256 -out " + written, "sha256=" + written, std::string("sha256;touch ") + written,
        std::string("sha256\n")}) {
    kstest::ModuleRun r = verify(esign(archive_ok, snapshot_ok), "good", hash);
    // Exit 12, the same code the JSON refusals give.
    EXPECT_EQ(r.code, 12u) << hash << r.log;
    EXPECT_THAT(r.log, HasSubstr(": not a digest name (--sign_hash): ")) << hash;
    // No verdict is reported, and no verification was started.
    EXPECT_THAT(r.out, Not(HasSubstr("VERIFICATION RESULT:"))) << hash;
    EXPECT_THAT(r.log, Not(HasSubstr("Verification of: "))) << hash;
    // Nothing was written under the name smuggled into the digest, no signature file exists, and
    // no tarball was unpacked.
    EXPECT_FALSE(fs::exists(written)) << hash;
    EXPECT_FALSE(fs::exists("/opt/kestrova/var/tasks/task_t9.snapshot.sign")) << hash;
    EXPECT_TRUE(fs::is_empty(tmp_.path())) << hash;
  }
  // The check itself refuses as well, whoever calls it.
  kstest::KsfdModule module;
  kstest::FrameworkLog log;
  // The direct call refuses the bare option name "out" too and logs it quoted.
  EXPECT_FALSE(module.check_filename_by_esing(p("good") + ".pub", "out", p("sig.bin"), p(kSnapshot), true));
  EXPECT_THAT(log.text(), HasSubstr(": not a digest name (--sign_hash): \"out\""));
}

// A file whose name begins with "-" is read as a file, not as an option.
TEST_F(Verify, FileNamedLikeAnOption) {
  // The name starts with "-" and would read as an option to openssl.
  kstest::write_file(dir_ / "-out=x", "data");
  // sh_quote plus the directory prefix keep the test's own openssl call from reading the name as
  // an option.
  std::string const sig = signature("good", p("-out=x"));
  kstest::KsfdModule module;
  ASSERT_TRUE(module.write_esign(sig, p("sig")));
  fs::path const before = fs::current_path();
  // The file is then named relatively, from inside its directory, so the name as given starts with
  // "-".
  fs::current_path(dir_.path());
  kstest::FrameworkLog log;
  // The name is passed as it is, with no "./" added by the test.
  bool const ok = module.check_filename_by_esing(p("good") + ".pub", "sha256", p("sig"), "-out=x", true);
  fs::current_path(before);
  EXPECT_TRUE(ok) << log.text();
  // No file "x" appeared, so "-out=x" was not taken as an output option.
  EXPECT_FALSE(fs::exists(dir_ / "x"));
}

TEST_F(Verify, Refusals) {
  struct {
    char const* name;
    std::string esign;
    char const* message;
  } const cases[] = {
      {"not_json", "{", ": can't parse json: {"},
      {"empty_object", "{}", ": json object value is empty"},
      {"not_an_object", "[]", ": json value is not an object"},
      {"s3_archive", esign("00", "00", "s3:1@bucket/arch"), ": unsupported client defined storage here: s3:1@bucket/arch"},
      {"no_archive_name", R"({"archive_sign": "00"})", ": unsupported client defined storage here: "},
  };
  // Each refusal uses the fixture's good key and sha256.
  for (auto const& c : cases) {
    kstest::ModuleRun r = verify(c.esign);
    // Each refusal ends with exit 12, as the digest-name refusals do.
    EXPECT_EQ(r.code, 12u) << c.name << r.log;
    EXPECT_THAT(r.log, HasSubstr(c.message)) << c.name;
    // No verdict is printed for a refused request.
    EXPECT_THAT(r.out, Not(HasSubstr("VERIFICATION RESULT:"))) << c.name;
  }
}

}  // namespace
