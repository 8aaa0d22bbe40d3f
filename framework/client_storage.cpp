// Client-defined storages and electronic-signature verification.
//
// The backup client tells a module per task where the archive lives (a local
// directory, an S3 store or the module's default storage) in a file it
// enciphers under the task secret; the client also asks the module to delete
// or to verify archives kept there.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <new>
#include <sstream>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem.hpp>
#include <boost/json.hpp>

#include "framework/ks_module_universal.h"
#include "support/cppcrypto/ctr.h"
#include "support/cppcrypto/kuznyechik.h"
#include "support/log/ks_log.h"
#include "support/utils/ks_utils_common.h"
#include "support/utils/quoting.h"
#include "support/utils/regular_file.h"

namespace fs = boost::filesystem;
namespace json = boost::json;

namespace {

// Paths are built by plain concatenation, so the trailing slash is required: task id "7" gives the
// storages file "7.client_defined_storages" and the signature file "task_7.archive.sign" in this
// directory.
char const kTasksDirectory[] = "/opt/kestrova/var/tasks/";
// The counter of the storages file starts from the first two bytes of this.
char const kStoragesIv[] = "qTr8mv3#$!5zpkw";
// mode.init reads only this many bytes of kStoragesIv, so the rest of the array, its terminating
// NUL included, never reaches the cipher.
constexpr std::size_t kStoragesIvLength = 2;
// The Kuznyechik key length. A shorter task secret is padded with zero bytes up to it, and a
// longer one is cut to it.
constexpr std::size_t kKeyLength = 32;
// One short line per storage: anything bigger is not a storages file.
constexpr std::uint64_t kMaxStoragesFileSize = 1u << 20;
// Only its first line counts, a key of 32 bytes.
constexpr std::uint64_t kMaxTaskSecretSize = 64u << 10;

// A JSON value as compact text without any double-quote character.
std::string unquoted_text(json::value const& value) {
  // serialize gives compact JSON text, so a string value keeps its escapes without its quotes, and
  // an object loses the quotes of its keys. For example, "/data" becomes /data, a"b becomes a\b,
  // and {"k":1} becomes {k:1}.
  std::string text = json::serialize(value);
  text.erase(std::remove(text.begin(), text.end(), '"'), text.end());
  return text;
}

// The key is wrapped as a JSON string so it gets the same escaping and quote removal as values. A
// comparison with a plain word only matches a key that serializes to exactly that word.
std::string unquoted_key(json::string_view key) { return unquoted_text(json::value(json::string(key))); }

// For task "42" this gives task_42.archive.sign. verify_in_client_defined_storage writes the file
// and removes it again.
std::string archive_sign_path(std::string const& task_id) {
  return kTasksDirectory + std::string("task_") + task_id + ".archive.sign";
}

// The snapshot counterpart of archive_sign_path: task "42" gives task_42.snapshot.sign.
std::string snapshot_sign_path(std::string const& task_id) {
  return kTasksDirectory + std::string("task_") + task_id + ".snapshot.sign";
}

// An installation without the client's directories gets no task secret:
// the Error names the first directory on the way that is missing.
void log_missing_tasks_directory(char const* signature) {
  // The parent is tested first, so when neither directory exists only the parent is named. When
  // both exist, nothing is logged.
  for (char const* directory : {"/opt/kestrova/var", "/opt/kestrova/var/tasks"}) {
    boost::system::error_code ec;
    // The error_code overload returns false instead of throwing, so a directory that can't be
    // examined is reported as missing.
    if (fs::is_directory(directory, ec)) continue;
    KsLogStream(KsLogLvl::Error) << signature << ": the directory " << directory
                                 << " does not exist; the backup client writes the secret of each task into "
                                    "/opt/kestrova/var/tasks"
                                 << std::endl;
    return;
  }
}

using boost::algorithm::starts_with;

// openssl reads the digest as the option "-" + name, so a name that is one of
// its own options (out, sign, hex, ...) or carries "=value" would change what
// the verification does: "-out" swallows "-verify" and the check passes
// without verifying anything. A name must be letters, digits, '-' and '_'
// and begin with a digest family. An empty name leaves a lone "-", with
// which openssl uses its default digest.
bool is_digest_name(std::string const& name) {
  if (name.empty()) return true;
  // The character test runs before the family test, so "sha256=x" fails here on '=' even though it
  // begins with "sha".
  for (unsigned char c : name) {
    bool const ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  // ASCII-only lowercasing, independent of the locale, so "SHA256" and "Sha256" both match the
  // family "sha".
  std::string folded = name;
  std::transform(folded.begin(), folded.end(), folded.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  // Prefix families. "sha256", "sha3-512", "md5" and "streebog256" pass, while openssl option
  // words such as "out", "sign" and "hex" start with none of them and are rejected.
  static char const* const kFamilies[] = {"sha", "md", "sm3", "blake2", "ripemd", "rmd", "whirlpool",
                                          "ssl3-", "streebog", "gost"};
  // Once the alphabet check has passed, any suffix after a family is accepted; whether the digest
  // really exists is left to openssl.
  for (char const* family : kFamilies)
    if (starts_with(folded, family)) return true;
  return false;
}

void log_not_a_digest_name(char const* signature, std::string const& name) {
  KsLogStream(KsLogLvl::Error) << signature
                               << ": not a digest name (--sign_hash): " << kestrova::as_one_line_quoted(name)
                               << std::endl;
}

// A JSON object that the client passed. False, with an Error after the
// signature, when it does not parse (the other failures after
// `other_failure`) or is no object.
bool parse_client_object(std::string const& text, char const* signature, char const* other_failure,
                         json::value& parsed) {
  try {
    // This overload throws on malformed text, so syntax errors arrive as exceptions rather than
    // through an error_code.
    parsed = json::parse(text);
  } catch (std::bad_alloc const& e) {
    // bad_alloc gets fixed wording, while every other exception gets the caller's other_failure
    // text. Its catch must come first because bad_alloc also derives from std::exception.
    KsLogStream(KsLogLvl::Error) << signature << ": json parsing failed: " << kestrova::as_one_line(e.what())
                                 << std::endl;
    return false;
  } catch (std::exception const& e) {
    KsLogStream(KsLogLvl::Error) << signature << other_failure << kestrova::as_one_line(e.what()) << std::endl;
    return false;
  }
  // An array, number or string parses fine but is rejected here, so callers can call as_object()
  // on a true result without checking.
  if (!parsed.is_object()) {
    KsLogStream(KsLogLvl::Error) << signature << ": json value is not an object" << std::endl;
    return false;
  }
  return true;
}

}  // namespace

// Answers false for every storage type number, whatever the type.
bool KsModuleUniversal::check_supported_client_defined_storage(int) { return false; }

// Only the verify operation reads the e-sign inputs (esign, key_file, sign_hash).
bool KsModuleUniversal::need_esign_for_operation(KsModuleOperations operation) {
  return operation == op_verify_in_client_defined_storage;
}

// ---- loading the storages of a task -------------------------------------------------------

bool KsModuleUniversal::load_client_defined_storages() {
  // Without a task id there is no file to find; this is success, and client_defined_storages is
  // left as it is.
  if (options_.task_id.empty()) {
    KsLogStream(KsLogLvl::Debug) << "No task id -  client defined storages loading skipped" << std::endl;
    return true;
  }
  try {
    KsLogStream(KsLogLvl::Debug) << "Check method of access to client defined storage" << std::endl;
    std::string const secret_path = get_task_secret();
    // The file at the path get_task_secret returns is read with a 64 KiB cap (65536 bytes), and
    // its status picks the branch below.
    kestrova::file_content const secret_file = kestrova::read_regular_file(secret_path, kMaxTaskSecretSize);
    // A missing, refused or unreadable secret returns false. A secret that can't be opened, and an
    // empty first line below, return true with no storage loaded.
    switch (secret_file.status) {
      case kestrova::open_status::ok:
        break;
      case kestrova::open_status::missing:
        KsLogStream(KsLogLvl::Error) << __PRETTY_FUNCTION__ << ": task secret file doesn't exist: " << secret_path
                                     << std::endl;
        log_missing_tasks_directory(__PRETTY_FUNCTION__);
        return false;
      case kestrova::open_status::cannot_open:
        KsLogStream(KsLogLvl::Error) << __PRETTY_FUNCTION__ << ": can't open task secret file: " << secret_path
                                     << std::endl;
        return true;
      case kestrova::open_status::refused:
      case kestrova::open_status::read_failed:
        KsLogStream(KsLogLvl::Error) << __PRETTY_FUNCTION__ << ": task secret file: " << secret_file.error
                                     << std::endl;
        return false;
    }
    // The key is the first line only: "abc\ndef" gives "abc", and text with no newline is used
    // whole. With CRLF endings the '\r' stays part of the key.
    std::string const secret = secret_file.text.substr(0, secret_file.text.find('\n'));
    if (secret.empty()) {
      KsLogStream(KsLogLvl::Error) << __PRETTY_FUNCTION__ << ": task secret is empty" << std::endl;
      return true;
    }

    // Unlike the signature files, this name has no "task_" prefix.
    std::string const path = kTasksDirectory + options_.task_id + ".client_defined_storages";
    kestrova::file_content const storages = kestrova::read_regular_file(path, kMaxStoragesFileSize);
    // A missing storages file means the task defines no storage; that is success with nothing
    // loaded.
    switch (storages.status) {
      case kestrova::open_status::ok:
        break;
      case kestrova::open_status::missing:
        return true;
      case kestrova::open_status::cannot_open:
        KsLogStream(KsLogLvl::Error) << __PRETTY_FUNCTION__ << ": can't open: " << path << std::endl;
        return true;
      case kestrova::open_status::refused:
        KsLogStream(KsLogLvl::Error) << __PRETTY_FUNCTION__ << ": " << storages.error << std::endl;
        return false;
      case kestrova::open_status::read_failed:
        KsLogStream(KsLogLvl::Error) << __PRETTY_FUNCTION__ << ": read error from " << path << std::endl;
        return false;
    }
    std::string const& data = storages.text;
    KsLogStream(KsLogLvl::Debug) << "Found the file of methods: " << path << ", size: " << data.size() << std::endl;

    // The key is zero-filled first. A 10-byte secret gives 10 key bytes then 22 zeros, and a
    // 40-byte secret loses its last 8 bytes.
    unsigned char key[kKeyLength] = {};
    std::copy_n(secret.begin(), std::min(secret.size(), kKeyLength), key);
    cppcrypto::kuznyechik cipher;
    cppcrypto::ctr mode(cipher);
    mode.init(key, kKeyLength, reinterpret_cast<unsigned char const*>(kStoragesIv), kStoragesIvLength);
    // The key copy is wiped once init has taken it; mode.clear() below wipes the state kept inside
    // the mode.
    std::fill(std::begin(key), std::end(key), 0);
    // CTR output is as long as its input, so the buffer is sized to the enciphered data.
    std::string text(data.size(), '\0');
    mode.decrypt(reinterpret_cast<unsigned char const*>(data.data()), data.size(),
                 reinterpret_cast<unsigned char*>(&text[0]));
    mode.clear();
    // The plaintext ends at its first NUL, so zero padding after the records is dropped. For
    // example, "r1\nr2\n\0\0" yields two records.
    std::size_t const zero = text.find('\0');
    if (zero != std::string::npos) text.resize(zero);

    std::istringstream records(text);
    std::string record;
    // One JSON record per line, with blank lines skipped. A record that fails is logged and
    // skipped without losing the others. Records are appended, so loading twice lists storages
    // twice.
    while (std::getline(records, record)) {
      if (record.empty()) continue;
      ClientDefinedStorageInfo info;
      if (split_client_defined_storage_record(record, info)) client_defined_storages.push_back(info);
    }
    if (!client_defined_storages.empty())
      KsLogStream(KsLogLvl::Debug) << "CLient defined methods of access to the storage: "
                                   << client_defined_storages.size() << std::endl;
    else
      KsLogStream(KsLogLvl::Debug) << client_defined_storages.size()
                                   << " methods of access to client defined storage loaded" << std::endl;
    return true;
  } catch (std::exception const& e) {
    // Any exception from reading, decryption or record parsing, for example bad_alloc, ends the
    // load as a failure.
    KsLogStream(KsLogLvl::Error) << __PRETTY_FUNCTION__ << ": " << kestrova::as_one_line(e.what()) << std::endl;
    return false;
  }
}

bool KsModuleUniversal::split_client_defined_storage_record(std::string const& record, ClientDefinedStorageInfo& info) {
  json::value parsed;
  try {
    boost::system::error_code ec;
    // The error_code overload reports syntax errors in ec, but allocation can still throw, hence
    // the catches below.
    parsed = json::parse(record, ec);
    if (ec) {
      KsLogStream(KsLogLvl::Error) << __PRETTY_FUNCTION__ << ": boost::json: " << ec.message() << ": "
                                   << kestrova::as_one_line(record) << std::endl;
      return false;
    }
  } catch (std::bad_alloc const& e) {
    KsLogStream(KsLogLvl::Error) << __PRETTY_FUNCTION__ << ": json parsing failed: " << kestrova::as_one_line(e.what())
                                 << std::endl;
    return false;
  } catch (std::exception const& e) {
    KsLogStream(KsLogLvl::Error) << __PRETTY_FUNCTION__ << ": " << kestrova::as_one_line(e.what()) << std::endl;
    return false;
  }
  if (!parsed.is_object()) {
    KsLogStream(KsLogLvl::Error) << __PRETTY_FUNCTION__ << ": json value is not an object" << std::endl;
    return false;
  }
  json::object const& object = parsed.as_object();
  json::value const* id = object.if_contains("id");
  json::value const* method = object.if_contains("method");
  if (!id || !method) {
    KsLogStream(KsLogLvl::Error) << __PRETTY_FUNCTION__
                                 << ": storage record format is invalid: " << kestrova::as_one_line(record)
                                 << std::endl;
    return false;
  }
  // Only a signed 64-bit integer passes: 5.0, 1e3, "5" and numbers above INT64_MAX stored as
  // unsigned are all rejected.
  if (!id->is_int64()) {
    KsLogStream(KsLogLvl::Error) << __PRETTY_FUNCTION__ << ": id is not a number: " << kestrova::as_one_line(record)
                                 << std::endl;
    return false;
  }
  std::int64_t const id_value = id->as_int64();
  // For example, with a 32-bit int, 4294967297 (2^32 + 1) would become 1.
  if (id_value < INT_MIN || id_value > INT_MAX) {
    // Cut to an int it would name another storage.
    KsLogStream(KsLogLvl::Error) << __PRETTY_FUNCTION__ << ": id is out of range: " << kestrova::as_one_line(record)
                                 << std::endl;
    return false;
  }
  if (!method->is_object()) {
    KsLogStream(KsLogLvl::Error) << __PRETTY_FUNCTION__ << ": method is not an object" << std::endl;
    return false;
  }
  json::object const& methods = method->as_object();
  // An empty method object stands for the module's default storage, type 3, with no parameters.
  if (methods.empty()) {
    info.id = static_cast<int>(id_value);
    info.type = 3;
    info.params.clear();
    return true;
  }
  // Members are read in object order, and the first recognised key decides; unknown keys are
  // passed over. {"x":1,"s3":{...}} gives type 2.
  for (auto const& member : methods) {
    std::string const name = unquoted_key(member.key());
    if (name == "local-directory") {
      info.id = static_cast<int>(id_value);
      info.type = 1;
      // For a local directory, {"local-directory":"/data"} gives params /data.
      info.params = unquoted_text(member.value());
      return true;
    }
    if (name == "s3") {
      info.id = static_cast<int>(id_value);
      info.type = 2;
      // s3 parameters keep their quotes, so params stays parseable JSON.
      info.params = json::serialize(member.value());
      return true;
    }
  }
  // Reached when a non-empty method object has neither recognised key.
  KsLogStream(KsLogLvl::Error) << __PRETTY_FUNCTION__
                               << ": can't parse client defined storage json string: " << kestrova::as_one_line(record)
                               << std::endl;
  return false;
}

// ---- choosing a storage ---------------------------------------------------------------------

bool KsModuleUniversal::client_defined_storage_prepare() {
  // An empty list is success with only a Warning: storage_id, storage_type and autonomous are left
  // untouched.
  if (client_defined_storages.empty()) {
    KsLogStream(KsLogLvl::Warning) << __PRETTY_FUNCTION__ << "No client defined storage" << std::endl;
    return true;
  }
  // Storages are tried in file order. Only a local directory that is missing or not a directory
  // moves on to the next storage; every other case returns.
  for (auto const& storage : client_defined_storages) {
    if (!check_supported_client_defined_storage(storage.type)) {
      KsLogStream(KsLogLvl::Info) << "The module doesn't support client defined storage type: " << storage.type
                                  << std::endl;
      return false;
    }
    // These are set before any check, so after skipped storages they hold the last storage tried.
    storage_id = storage.id;
    storage_type = storage.type;
    if (storage.type == 1) {
      KsLogStream(KsLogLvl::Info) << "Use client defined storage '"
                                  << "local-directory"
                                  << "'@" << kestrova::as_one_line(storage.params) << std::endl;
      // fs::exists and fs::is_directory without an error_code throw filesystem_error, for example
      // on a permission error, and that exception leaves this method.
      if (!fs::exists(storage.params)) {
        KsLogStream(KsLogLvl::Error) << kestrova::as_one_line(storage.params) << " doen't exist" << std::endl;
        continue;
      }
      if (!fs::is_directory(storage.params)) {
        KsLogStream(KsLogLvl::Error) << kestrova::as_one_line(storage.params) << " is not a directory" << std::endl;
        continue;
      }
      // A restore keeps its own working directory; every other operation works inside the storage
      // directory.
      if (options_.operation != op_restore) options_.tmp_operation_directory = storage.params;
      // This check comes after tmp_operation_directory is already changed, so a false return
      // leaves that change in place.
      if (!options_.supports_autonomous) {
        KsLogStream(KsLogLvl::Error) << "To use client defined storage the module MUST support autonomous mode"
                                     << std::endl;
        return false;
      }
      options_.autonomous = true;
      ClientDefinedArchiveInfo info;
      switch (options_.operation) {
        case op_backup:
          if (!options_.remote_backup_host.empty()) {
            KsLogStream(KsLogLvl::Info) << "Unable to use remote backup host while you use client defined storage"
                                        << std::endl;
            options_.remote_backup_host.clear();
          }
          // A reference such as "local-directory:5@snap" is reduced to "snap"; a name that doesn't
          // split is kept unchanged.
          if (split_client_defined_archive_name(options_.reference_snapshot, info)) {
            options_.reference_snapshot = info.file;
            KsLogStream(KsLogLvl::Info) << "Rename reference snapshot to: "
                                        << kestrova::as_one_line(options_.reference_snapshot) << std::endl;
          }
          break;
        case op_restore:
          if (split_client_defined_archive_name(options_.meta_file, info)) {
            options_.meta_file = info.file;
            KsLogStream(KsLogLvl::Info) << "Rename snapshot to: " << kestrova::as_one_line(options_.meta_file)
                                        << std::endl;
          }
          break;
        case op_delete_from_client_defined_storage:
        case op_verify_in_client_defined_storage:
          break;
        default:
          KsLogStream(KsLogLvl::Info) << __PRETTY_FUNCTION__ << ", line: " << __LINE__
                                      << ": unsupported operation: " << options_.operation << std::endl;
          return false;
      }
      // The first usable local directory wins, and later storages are not examined.
      return true;
    }
    // The default storage needs no path checks, only autonomous mode.
    if (storage.type == 3) {
      KsLogStream(KsLogLvl::Info) << __PRETTY_FUNCTION__ << " Using module default storage." << std::endl;
      options_.autonomous = true;
      return true;
    }
    // An s3 storage (type 2) and any unknown type end here.
    KsLogStream(KsLogLvl::Error) << __PRETTY_FUNCTION__ << ": unsupported client defined storage type: "
                                 << storage.type << std::endl;
    return false;
  }
  // Reached only when every storage was a local directory that failed the existence or directory
  // checks.
  KsLogStream(KsLogLvl::Error) << "There is no good client defined storage" << std::endl;
  return false;
}

bool KsModuleUniversal::split_client_defined_archive_name(std::string const& name, ClientDefinedArchiveInfo& info) {
  // Matching is by prefix. No word is a prefix of another, so the order doesn't change the result.
  static std::pair<char const*, int> const methods[] = {{"local-directory", 1}, {"default", 3}, {"s3", 2}};
  std::size_t position = std::string::npos;
  for (auto const& method : methods) {
    if (starts_with(name, method.first)) {
      info.type = method.second;
      position = std::string(method.first).size();
      break;
    }
  }
  if (position == std::string::npos) return false;
  // The method word, one separator character, then the id.
  if (position + 1 >= name.size()) return false;
  // The separator is skipped whatever character it is. Trace "local-directory:12@/b/a.tar":
  // position 15 becomes 16, the digits "12" give id 12 and end 18, and file becomes /b/a.tar.
  ++position;
  // Leading whitespace and one sign are accepted before the digits.
  std::size_t digits = name.find_first_not_of(" \t\n\v\f\r", position);
  if (digits == std::string::npos) return false;
  bool negative = false;
  if (name[digits] == '+' || name[digits] == '-') {
    negative = name[digits] == '-';
    ++digits;
  }
  long long id = 0;
  std::size_t end = digits;
  for (; end < name.size() && name[end] >= '0' && name[end] <= '9'; ++end) {
    id = id * 10 + (name[end] - '0');
    // The bound 2147483648 (INT_MAX + 1) lets "-2147483648" through, and stopping at once keeps
    // the long long from overflowing on long digit runs.
    if (id > static_cast<long long>(INT_MAX) + 1) return false;
  }
  // No digits, as in "s3:@x", is no id.
  if (end == digits) return false;
  if (negative) id = -id;
  // A positive 2147483648 passes the loop but is rejected here.
  if (id < INT_MIN || id > INT_MAX) return false;
  info.id = static_cast<int>(id);
  // The '@' is searched anywhere after the digits: "local-directory:5 x@f" still gives file "f",
  // and the file keeps any later '@'.
  std::size_t const at = name.find('@', end);
  info.file = at == std::string::npos ? std::string() : name.substr(at + 1);
  // An empty file name fails, but info.type and info.id have already been set.
  return !info.file.empty();
}

// ---- deleting (operation 19) ---------------------------------------------------------------------

bool KsModuleUniversal::parse_json_of_client_defined_storage(std::string const& text,
                                                             std::vector<std::pair<int, std::string>>& list) {
  json::value parsed;
  if (!parse_client_object(text, __PRETTY_FUNCTION__, ": exception: ", parsed)) return false;
  json::object const& object = parsed.as_object();
  // An empty object means the module's default storage, type 3, with no path.
  if (object.empty()) {
    list.emplace_back(3, std::string());
    return true;
  }
  static std::string const local = "local-directory";
  static std::string const s3 = "s3";
  for (auto const& member : object) {
    std::string const key = unquoted_key(member.key());
    // Only values are used; keys are just logged. An object or array value becomes quote-less text
    // and matches neither method word.
    std::string const value = unquoted_text(member.value());
    KsLogStream(KsLogLvl::Debug) << "Key: " << kestrova::as_one_line(key) << ", value: " << kestrova::as_one_line(value)
                                 << std::endl;
    if (value.empty()) continue;
    // The method word and one separator character come before the storage;
    // a value that ends at the word names no storage in particular.
    if (starts_with(value, local)) {
      // "local-directory:/mnt" gives (1, "/mnt"), and "local-directory" alone gives (1, "").
      list.emplace_back(1, value.size() > local.size() + 1 ? value.substr(local.size() + 1) : std::string());
    } else if (starts_with(value, s3)) {
      list.emplace_back(2, value.size() > s3.size() + 1 ? value.substr(s3.size() + 1) : std::string());
    } else {
      // A value of an unknown type is logged and skipped, and the parse still succeeds.
      KsLogStream(KsLogLvl::Error) << __PRETTY_FUNCTION__
                                   << ": wrong client defined storage type here: " << kestrova::as_one_line(value)
                                   << std::endl;
    }
  }
  return true;
}

// Deletes nothing: it logs each requested item and reports success.
bool KsModuleUniversal::delete_from_client_defined_storage(std::vector<std::pair<int, std::string>> list) {
  KsLogStream(KsLogLvl::Warning) << "The module doesn't support deletion from client defined storage" << std::endl;
  for (auto const& item : list)
    KsLogStream(KsLogLvl::Warning) << "Type: " << item.first << " " << kestrova::as_one_line(item.second) << std::endl;
  return true;
}

// ---- verifying (operation 20) ------------------------------------------------------------------------

bool KsModuleUniversal::verify_in_client_defined_storage() {
  // The digest name is checked before any signature file is written, so a rejected name leaves no
  // files behind.
  if (!is_digest_name(options_.sign_hash)) {
    log_not_a_digest_name(__PRETTY_FUNCTION__, options_.sign_hash);
    return false;
  }
  std::string archive_name, archive_sign, snapshot_sign;
  // Keys absent from the JSON leave their strings empty; an empty archive_name then fails the
  // split below.
  if (!parse_esign_json(options_.esign, archive_name, archive_sign, snapshot_sign)) {
    KsLogStream(KsLogLvl::Error) << __PRETTY_FUNCTION__
                                 << ": can't parse json: " << kestrova::as_one_line(options_.esign) << std::endl;
    return false;
  }
  ClientDefinedArchiveInfo info;
  // Only local-directory archives are verified here; "default" and "s3" names are refused.
  if (!split_client_defined_archive_name(archive_name, info) || info.type != 1) {
    KsLogStream(KsLogLvl::Error) << __PRETTY_FUNCTION__
                                 << ": unsupported client defined storage here: " << kestrova::as_one_line(archive_name)
                                 << std::endl;
    return false;
  }
  std::string const archive_sig = archive_sign_path(options_.task_id);
  std::string const snapshot_sig = snapshot_sign_path(options_.task_id);
  // The result of std::remove is not checked, and the Debug line is logged either way.
  auto remove_signature = [](std::string const& path) {
    std::remove(path.c_str());
    KsLogStream(KsLogLvl::Debug) << "Remove obsoleted e-sign " << path << std::endl;
  };
  if (!write_esign(archive_sign, archive_sig)) return false;
  KsLogStream(KsLogLvl::Debug) << "Create e-sign " << archive_sig << std::endl;
  // When the second signature can't be written, the first is removed, so no signature file of this
  // task stays behind.
  if (!write_esign(snapshot_sign, snapshot_sig)) {
    remove_signature(archive_sig);
    return false;
  }
  KsLogStream(KsLogLvl::Debug) << "Create e-sign " << snapshot_sig << std::endl;

  // The archive goes to ksfd, while the snapshot, options_.meta_file, goes to openssl with
  // sign_hash. Both are always run before either signature file is removed.
  bool const archive_ok =
      check_filename_by_esing(options_.key_file, options_.sign_hash, archive_sig, info.file, false);
  bool const snapshot_ok =
      check_filename_by_esing(options_.key_file, options_.sign_hash, snapshot_sig, options_.meta_file, true);
  remove_signature(archive_sig);
  remove_signature(snapshot_sig);
  // The verdict goes to standard output. The method returns true for both verdicts; false means
  // the verification could not be set up.
  std::cout << "VERIFICATION RESULT:" << (archive_ok && snapshot_ok ? "Trusted" : "Wrong status") << std::endl;
  return true;
}

bool KsModuleUniversal::parse_esign_json(std::string const& text, std::string& archive_name, std::string& archive_sign,
                                         std::string& snapshot_sign) {
  json::value parsed;
  if (!parse_client_object(text, __PRETTY_FUNCTION__, ": ", parsed)) return false;
  json::object const& object = parsed.as_object();
  // Unlike parse_json_of_client_defined_storage, an empty object is an error here. A non-empty
  // object with none of the three keys still succeeds.
  if (object.empty()) {
    KsLogStream(KsLogLvl::Error) << __PRETTY_FUNCTION__ << ": json object value is empty" << std::endl;
    return false;
  }
  for (auto const& member : object) {
    std::string const key = unquoted_key(member.key());
    if (key == "archive_name")
      archive_name = unquoted_text(member.value());
    else if (key == "archive_sign")
      archive_sign = unquoted_text(member.value());
    else if (key == "snapshot_sign")
      snapshot_sign = unquoted_text(member.value());
  }
  return true;
}

bool KsModuleUniversal::write_esign(std::string const& hex, std::string const& path) {
  try {
    std::string bytes;
    // Hex is read in pairs, and an odd last character is dropped: "abc" gives the single byte
    // 0xab. A pair that can't parse adds nothing, while "1z" parses as 1 and gives byte 0x01.
    for (std::size_t i = 0; i + 2 <= hex.size(); i += 2) {
      std::istringstream pair(hex.substr(i, 2));
      int value = 0;
      pair >> std::hex >> value;
      if (!pair.fail()) bytes += static_cast<char>(value & 0xff);
    }
    // trunc replaces any file left at this path by an earlier run.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out.is_open()) {
      KsLogStream(KsLogLvl::Error) << __PRETTY_FUNCTION__ << ": can't create: " << path << std::endl;
      return false;
    }
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The stream is checked after close, so errors raised while flushing on close are caught too.
    out.close();
    if (out.fail()) {
      KsLogStream(KsLogLvl::Error) << __PRETTY_FUNCTION__ << ": can't write: " << path << std::endl;
      return false;
    }
    return true;
  } catch (std::exception const& e) {
    KsLogStream(KsLogLvl::Error) << __PRETTY_FUNCTION__ << ": " << kestrova::as_one_line(e.what()) << std::endl;
    return false;
  }
}

bool KsModuleUniversal::check_filename_by_esing(std::string const& key, std::string const& hash,
                                                std::string const& sigfile, std::string const& file,
                                                bool use_openssl) {
  try {
    KsLogStream(KsLogLvl::Debug) << "Verify the file: " << kestrova::as_one_line(file) << " by e-sing located in "
                                 << sigfile << ", public key: " << key << std::endl;
    using kestrova::shell_quoted;
    // The digest is checked again here, and only for the openssl path, the one that puts it on the
    // command line.
    if (use_openssl && !is_digest_name(hash)) {
      log_not_a_digest_name(__PRETTY_FUNCTION__, hash);
      return false;
    }
    // The file is openssl's only word that is no option value: one that
    // begins with "-" is passed as "./-..." so it stays a file.
    std::string const openssl_file = !file.empty() && file[0] == '-' ? "./" + file : file;
    // The digest goes unquoted after a lone "-", for example -sha256, so only is_digest_name keeps
    // it a single word; every path goes through shell_quoted.
    std::string const command =
        use_openssl ? "/usr/bin/openssl dgst -signature " + shell_quoted(sigfile) + " -" + hash + " -verify " +
                          shell_quoted(key) + " " + shell_quoted(openssl_file)
                    : "/opt/kestrova/bin/ksfd -n " + shell_quoted(file) + " -g " + shell_quoted(sigfile) +
                          " --verify --public-key " + shell_quoted(key);
    // Collects the verifier's output, which is not read afterwards.
    std::string output;
    // Only an exit with 0 is a good signature: a verifier ended by a signal
    // or one that could not be started has confirmed nothing.
    if (ks_utils_common::execute_command(command, output) == 0) {
      KsLogStream(KsLogLvl::Info) << "Verification of: '" << kestrova::as_one_line(file) << "': [ ok ]" << std::endl;
      return true;
    }
    KsLogStream(KsLogLvl::Error) << ": Verification of: '" << kestrova::as_one_line(file) << "': [ failed ]"
                                 << std::endl;
    return false;
  } catch (std::exception const& e) {
    // Any exception, for example from building the command or running it, counts as a failed
    // verification.
    KsLogStream(KsLogLvl::Error) << __PRETTY_FUNCTION__ << ": " << kestrova::as_one_line(e.what()) << std::endl;
    return false;
  }
}
