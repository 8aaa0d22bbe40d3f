// The command line: which argument vectors are accepted, the operation and
// fields they set, and the messages of refusals; the module-parameter string;
// the small helpers of the options record.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "framework/ks_module_options.h"
#include "framework_log.h"
#include "scripted_module.h"

namespace {

namespace fs = boost::filesystem;

// Put in as argv[0] for every parse. Rows check that the accepted options record it as
// program_path, and the usage and archiving messages quote it in full.
char const program[] = "/usr/lib/kestrova/ks_test_module";

// The result of one parse on a fresh module: what parse_module_options returned, a copy of the
// options it filled, the searchable text, and the hooks the module was asked to run.
struct Parsed {
  bool accepted = false;
  KsModuleOptions options;
  std::string output;  // standard output and the log
  // Hook names the scripted module recorded, in call order. Tests count
  // "load_custom_module_parameters" and check that "usage_custom" comes last.
  std::vector<std::string> calls;
  std::function<void(kstest::ScriptedModule&)> inspect;
};

// Parses program + args on a fresh module; `inspect` sees the module after.
Parsed parse(std::vector<std::string> args, std::function<void(kstest::ScriptedModule&)> const& inspect = nullptr) {
  // Collects the framework's log lines at Info level during this one parse. Its text is added to
  // the captured standard output, so a row can look for a message wherever it was sent.
  kstest::FrameworkLog log(KsLogLvl::Info);
  kstest::ScriptedModule module;
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  // argv points into the strings of `args`, which outlive the call. The trailing nullptr ends it
  // like a real argv, while argc is taken from args.size() before the nullptr is pushed, so it
  // does not count it.
  for (auto& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  // Help and usage text is printed, not logged; capturing standard output makes it searchable with
  // the log.
  testing::internal::CaptureStdout();
  Parsed result;
  // The module parses into its own options_ member, passed as the output parameter. It is copied
  // into the result only after the call returns.
  result.accepted = module.parse_module_options(static_cast<int>(args.size()), argv.data(), module.options_);
  result.output = testing::internal::GetCapturedStdout();
  result.output += log.text();
  result.options = module.options_;
  result.calls = module.calls;
  // Runs while the module still exists, before it is destroyed on return. This lets a check read
  // fields that parameter loading set on the module itself rather than on the options.
  if (inspect) inspect(module);
  return result;
}

using Check = std::function<void(KsModuleOptions const&)>;

// One table row. The same table type serves every instantiation of CommandLine, and the row's name
// becomes the test name.
struct Case {
  char const* name;
  std::vector<std::string> args;  // "@LIST" stands for a resource-list file
  bool accepted;
  unsigned operation;  // checked when accepted
  std::string message;  // must appear when not empty
  // Runs only when the row expects acceptance and the parse accepted. It checks fields beyond the
  // operation, such as resource, record_id or backup_type.
  Check check;
};

// Lets gtest print a failing parameter by its row name instead of dumping the struct's bytes.
std::ostream& operator<<(std::ostream& out, Case const& c) { return out << c.name; }

// Used as the name generator of each instantiation. gtest requires these names to be unique within
// an instantiation and made of letters, digits and underscores, which every row name here keeps.
template <typename Param>
std::string case_name(testing::TestParamInfo<Param> const& info) {
  return info.param.name;
}

// Shares one temporary directory across the whole suite. It holds the list.json that every "@LIST"
// argument is replaced with.
class CommandLine : public testing::TestWithParam<Case> {
 protected:
  // Runs once before the suite's first test. The list has two entries with a path member, one of
  // which also has a name, so -B rows expect the resources "/srv/a" and "/srv/b" in that order.
  static void SetUpTestSuite() {
    dir_ = new kstest::TempDir;
    kstest::write_file(*dir_ / "list.json", R"([{"path": "/srv/a"}, {"name": "b", "path": "/srv/b"}])");
  }
  // Runs once after the suite's last test. The pointer is cleared so that no later use of dir_
  // reaches a deleted object.
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // Valid only between SetUpTestSuite and TearDownTestSuite, since it dereferences dir_.
  static std::string list_path() { return (*dir_ / "list.json").string(); }
  static kstest::TempDir* dir_;
};
kstest::TempDir* CommandLine::dir_ = nullptr;

// Builds the arguments, parses, and compares acceptance. The operation, program_path and the row's
// check are looked at only when both sides accept, so a wrong acceptance is reported once instead
// of with a chain of field failures.
TEST_P(CommandLine, ParsesAsTable) {
  Case const& c = GetParam();
  // A copy, because the shared row must stay unchanged while "@LIST" is replaced.
  std::vector<std::string> args = c.args;
  // Every element equal to "@LIST" is replaced, so a row may use the list file more than once.
  for (auto& a : args)
    if (a == "@LIST") a = list_path();
  Parsed p = parse(args);
  // On a mismatch the whole captured text is shown, which usually holds the parser's reason.
  EXPECT_EQ(p.accepted, c.accepted) << p.output;
  if (c.accepted && p.accepted) {
    // The operation is cast to unsigned to compare with the table's plain numbers. For example,
    // the "backup" row expects 9 for -b and the "backup_list" row 10 for -B.
    EXPECT_EQ(static_cast<unsigned>(p.options.operation), c.operation);
    EXPECT_EQ(p.options.program_path, program);
    if (c.check) c.check(p.options);
  }
  // The message is checked whether or not the row is accepted. For example, "help" is accepted and
  // must print "Options description", and "archiving_backup" is accepted and must print its
  // warning. The match is a substring, so a row names only a distinctive part.
  if (!c.message.empty()) {
    EXPECT_NE(p.output.find(c.message), std::string::npos) << p.output;
  }
}

// Builds a check of backup_type alone, for rows where nothing else matters. For example, -1, -2
// and -3 set 1, 2 and 3.
Check type(std::uint32_t t) {
  return [t](KsModuleOptions const& o) { EXPECT_EQ(o.backup_type, t); };
}

// Every operation option alone, and with its value.
INSTANTIATE_TEST_SUITE_P(
    OperationsAlone, CommandLine,
    testing::Values(
        Case{"version", {"-V"}, true, 14, "", nullptr},
        Case{"update_config", {"-u", "o:n:u"}, true, 2, "",
             [](KsModuleOptions const& o) { EXPECT_EQ(o.configs_list, "o:n:u"); }},
        Case{"list_headers", {"-c"}, true, 5, "", nullptr},
        Case{"list_with_headers", {"-L"}, true, 4, "", nullptr},
        Case{"delete_from_storage", {"--delete_from_client_defined_storage", "{\"a\":\"s3:b\"}"}, true, 19, "",
             [](KsModuleOptions const& o) { EXPECT_EQ(o.client_defined_storage_json, "{\"a\":\"s3:b\"}"); }},
        Case{"verify_in_storage", {"--verify_in_client_defined_storage"}, true, 20, "", nullptr},
        Case{"show_backup_options", {"--show-backup-options"}, true, 15, "", nullptr},
        Case{"show_module_properties", {"--show-module-properties"}, true, 17, "", nullptr},
        Case{"check_client", {"-t"}, true, 1, "", nullptr},
        Case{"list_all", {"-l"}, true, 3, "", nullptr},
        Case{"full_supported", {"-1"}, true, 6, "", type(1)},
        Case{"incr_supported", {"-2"}, true, 6, "", type(2)},
        Case{"diff_supported", {"-3"}, true, 6, "", type(3)},
        Case{"dedup_supported", {"-D"}, true, 7, "", nullptr},
        Case{"archiving_supported", {"-a"}, true, 8, "", nullptr},
        Case{"autonomous_supported", {"--autonomous"}, true, 16, "", nullptr},
        Case{"restore_parameters", {"-o"}, true, 18, "", nullptr},
        Case{"backup", {"-b", "vm1"}, true, 9, "",
             [](KsModuleOptions const& o) {
               // -b on its own leaves the backup type at 1 and archiving mode off, as the plain
               // backup row expects.
               EXPECT_EQ(o.resource, "vm1");
               EXPECT_EQ(o.backup_type, 1u);
               EXPECT_FALSE(o.archiving_mode);
             }},
        Case{"backup_list", {"-B", "@LIST"}, true, 10, "",
             [](KsModuleOptions const& o) {
               // The order follows the file. The second entry's name member does not show up in
               // resources, only its path.
               EXPECT_EQ(o.resource_list.resources, (std::list<std::string>{"/srv/a", "/srv/b"}));
             }},
        Case{"restore", {"-r", "rec-1"}, true, 11, "",
             [](KsModuleOptions const& o) { EXPECT_EQ(o.record_id, "rec-1"); }},
        Case{"apply_replica", {"-R", "rec-2"}, true, 13, "",
             [](KsModuleOptions const& o) { EXPECT_EQ(o.record_id, "rec-2"); }},
        Case{"create_replica", {"-A", "vm2"}, true, 12, "",
             [](KsModuleOptions const& o) { EXPECT_EQ(o.resource, "vm2"); }},
        Case{"help", {"-h"}, true, 0, "Options description", nullptr},
        Case{"no_arguments", {}, false, 0, "Usage: /usr/lib/kestrova/ks_test_module", nullptr},
        Case{"empty_backup", {"-b", ""}, false, 0, "Resource is empty", nullptr},
        Case{"empty_replica", {"-A", ""}, false, 0, "Resource is empty", nullptr},
        Case{"empty_restore", {"-r", ""}, false, 0,
             "You must define restore object, record ID in server mode or archive file for authonomous mode",
             nullptr},
        Case{"empty_apply", {"-R", ""}, false, 0, "Record ID is empty", nullptr},
        Case{"empty_backup_list", {"-B", ""}, false, 0,
             "bool KsModuleUniversal::parse_module_options(int, char**, KsModuleOptions&): resource is empty",
             nullptr},
        Case{"missing_backup_list", {"-B", "/nonexistent/list.json"}, false, 0,
             "can't parse json file: /nonexistent/list.json", nullptr}),
    case_name<Case>);

// Two operations never combine; a backup-type option may precede -b, -B, -A.
INSTANTIATE_TEST_SUITE_P(
    OperationPairs, CommandLine,
    testing::Values(Case{"full_and_incr", {"-1", "-2"}, false, 0, "", nullptr},
                    Case{"backup_and_replica", {"-b", "x", "-A", "y"}, false, 0, "", nullptr},
                    Case{"version_and_check", {"-V", "-t"}, false, 0, "", nullptr},
                    Case{"list_and_list_headers", {"-l", "-L"}, false, 0, "", nullptr},
                    Case{"restore_and_apply", {"-r", "a", "-R", "b"}, false, 0, "", nullptr},
                    Case{"backup_and_restore", {"-b", "x", "-r", "y"}, false, 0, "", nullptr},
                    Case{"dedup_and_backup", {"-D", "-b", "x"}, false, 0, "", nullptr},
                    Case{"full_backup", {"-1", "-b", "x"}, true, 9, "", type(1)},
                    Case{"full_backup_list", {"-1", "-B", "@LIST"}, true, 10, "", type(1)},
                    Case{"full_replica", {"-1", "-A", "x"}, true, 12, "", type(1)},
                    Case{"incremental_backup", {"-2", "-b", "x", "-s", "/t/ref.snap"}, true, 9, "",
                         [](KsModuleOptions const& o) {
                           // -2 before -b takes the incremental type, and the -s value is stored
                           // as given. The NeverSucceeding rows show that without -s the same line
                           // is refused.
                           EXPECT_EQ(o.backup_type, 2u);
                           EXPECT_EQ(o.reference_snapshot, "/t/ref.snap");
                         }},
                    Case{"differential_backup_list", {"-3", "-B", "@LIST", "-s", "/t/ref.snap"}, true, 10, "",
                         type(3)}), case_name<Case>);

// Each modifier with an operation that allows it and one that does not.
INSTANTIATE_TEST_SUITE_P(
    Modifiers, CommandLine,
    testing::Values(
        Case{"autonomous_backup", {"-b", "x", "--autonomous"}, true, 9, "",
             [](KsModuleOptions const& o) { EXPECT_TRUE(o.autonomous); }},
        Case{"autonomous_with_media_server", {"-b", "x", "-m", "ms", "--autonomous"}, false, 0,
             "Can't use media server with autonomous mode", nullptr},
        Case{"autonomous_check_client", {"-t", "--autonomous"}, false, 0, "", nullptr},
        Case{"directory_backup", {"-b", "x", "-d", "/t"}, true, 9, "",
             [](KsModuleOptions const& o) {
               // With -b, -d goes to tmp_operation_directory alone. destination_resource stays
               // empty, unlike with -R in the next row, where the same option also fills it.
               EXPECT_EQ(o.tmp_operation_directory, "/t");
               EXPECT_EQ(o.destination_resource, "");
             }},
        Case{"directory_apply_replica", {"-R", "r", "-d", "/dst"}, true, 13, "",
             [](KsModuleOptions const& o) { EXPECT_EQ(o.destination_resource, "/dst"); }},
        Case{"directory_alone", {"-d", "/t"}, false, 0, "", nullptr},
        Case{"params_restore", {"-r", "x", "-e", "k:v"}, true, 11, "", nullptr},
        Case{"params_verify", {"--verify_in_client_defined_storage", "-e", "k:v"}, true, 20, "", nullptr},
        Case{"params_check_client", {"-t", "-e", "k:v"}, false, 0, "", nullptr},
        Case{"compress_kept", {"-b", "x", "-z", "3"}, true, 9, "",
             [](KsModuleOptions const& o) { EXPECT_EQ(o.compress, 3); }},
        Case{"compress_zero", {"-b", "x", "-z", "0"}, true, 9, "",
             [](KsModuleOptions const& o) { EXPECT_EQ(o.compress, 1); }},
        Case{"compress_nine", {"-r", "x", "-z", "9"}, true, 11, "",
             [](KsModuleOptions const& o) { EXPECT_EQ(o.compress, 1); }},
        Case{"compress_not_a_number", {"-b", "x", "-z", "fast"}, false, 0, "compress", nullptr},
        Case{"compress_version", {"-V", "-z", "2"}, false, 0, "", nullptr},
        Case{"restrictions_replica", {"-A", "x", "-j"}, true, 12, "",
             [](KsModuleOptions const& o) { EXPECT_TRUE(o.local_restrictions); }},
        Case{"restrictions_restore", {"-r", "x", "-j"}, false, 0, "", nullptr},
        Case{"archive_name_backup", {"-b", "x", "-n", "arch"}, true, 9, "",
             [](KsModuleOptions const& o) { EXPECT_EQ(o.archive_name, "arch"); }},
        Case{"archive_name_restore", {"-r", "x", "-n", "arch"}, false, 0, "", nullptr},
        // A copy name becomes file names below -d: one plain name or nothing.
        Case{"archive_name_parent", {"-b", "x", "-n", "../victim/precious"}, false, 0,
             "The archive name must be one file name, without '/' or control characters: \"../victim/precious\"",
             nullptr},
        Case{"archive_name_two_parts", {"-B", "@LIST", "-n", "a/b"}, false, 0, "\"a/b\"", nullptr},
        Case{"archive_name_dot", {"-A", "x", "-n", "."}, false, 0, "The archive name must be one file name", nullptr},
        Case{"archive_name_dot_dot", {"-b", "x", "-n", ".."}, false, 0, "The archive name must be one file name",
             nullptr},
        Case{"archive_name_line_break", {"-b", "x", "-n", "a\nMAIN SNAPSHOT FILENAME:/etc/shadow"}, false, 0,
             "The archive name must be one file name", nullptr},
        Case{"archive_name_absolute_by_client_archive", {"-b", "x", "-n", "a", "--client-archive", "/tmp/c"}, false,
             0, "The archive name must be one file name", nullptr},
        Case{"archive_name_dots_inside", {"-b", "x", "-n", "vm..full.1"}, true, 9, "", nullptr},
        // A restore's client archive may be a path: it names no file to make.
        Case{"client_archive_path_restore", {"-r", "x", "--client-archive", "/srv/a/vm_full_1.ksfd"}, true, 11, "",
             nullptr},
        Case{"client_archive_restore", {"-r", "x", "--client-archive", "c"}, true, 11, "",
             [](KsModuleOptions const& o) { EXPECT_EQ(o.archive_name, "c"); }},
        Case{"client_archive_wins", {"-b", "x", "-n", "a", "--client-archive", "c"}, true, 9, "",
             [](KsModuleOptions const& o) { EXPECT_EQ(o.archive_name, "c"); }},
        Case{"archiving_backup", {"-b", "x", "-a"}, true, 9,
             "Archiving mode: the module '/usr/lib/kestrova/ks_test_module' will delete the resource after the "
             "task is completed",
             [](KsModuleOptions const& o) { EXPECT_TRUE(o.archiving_mode); }},
        Case{"archiving_full_query", {"-1", "-a"}, false, 0, "", nullptr},
        Case{"archiving_incremental", {"-2", "-b", "x", "-s", "r.snap", "-a"}, false, 0, "", nullptr},
        Case{"archiving_restore", {"-r", "x", "-a"}, false, 0, "", nullptr},
        Case{"reference_full", {"-b", "x", "-s", "r.snap"}, false, 0,
             "Reference snapshot cannot be defined for full backup.", nullptr},
        Case{"reference_replica", {"-2", "-A", "x", "-s", "r.snap"}, false, 0, "", nullptr},
        Case{"media_server_restore", {"-r", "x", "-m", "ms"}, true, 11, "",
             [](KsModuleOptions const& o) { EXPECT_EQ(o.media_server, "ms"); }},
        Case{"media_server_check_client", {"-t", "-m", "ms"}, false, 0, "", nullptr},
        Case{"task_with_media_server", {"-b", "x", "-m", "ms", "-T", "t1"}, true, 9, "",
             [](KsModuleOptions const& o) { EXPECT_EQ(o.task_id, "t1"); }},
        Case{"task_autonomous", {"-b", "x", "--autonomous", "-T", "t1"}, true, 9, "", nullptr},
        Case{"task_parent", {"-r", "x", "-m", "ms", "-T", "../../../tmp/t"}, false, 0,
             "The task ID must be one file name, without '/' or control characters: \"../../../tmp/t\"", nullptr},
        Case{"task_line_break", {"--verify_in_client_defined_storage", "-T", "t\n1"}, false, 0,
             "The task ID must be one file name", nullptr},
        Case{"task_without_media_server", {"-b", "x", "-T", "t1"}, false, 0,
             "You must define media-server before task ID", nullptr},
        Case{"task_delete_from_storage", {"--delete_from_client_defined_storage", "{}", "-T", "t1"}, true, 19, "",
             nullptr},
        Case{"task_check_client", {"-t", "-T", "t1"}, false, 0, "Operation 1 incompatible with task ID", nullptr},
        Case{"granular_restore", {"-r", "x", "-f", "/list"}, true, 11, "",
             [](KsModuleOptions const& o) { EXPECT_EQ(o.granular_list, "/list"); }},
        Case{"granular_backup", {"-b", "x", "-f", "/list"}, false, 0,
             "The '-r' option must also be specified for granular restore", nullptr},
        Case{"dgst_replica", {"-A", "x", "--dgst"}, true, 12, "",
             [](KsModuleOptions const& o) { EXPECT_TRUE(o.dgst); }},
        Case{"dgst_restore_ignored", {"-r", "x", "--dgst"}, true, 11, "",
             [](KsModuleOptions const& o) { EXPECT_FALSE(o.dgst); }},
        Case{"restore_parameters_after_operation", {"-t", "-o"}, false, 0, "", nullptr},
        Case{"need_esign", {"--verify_in_client_defined_storage", "--need_esign"}, true, 20, "",
             [](KsModuleOptions const& o) { EXPECT_TRUE(o.need_esign); }},
        Case{"parallelism_and_memory", {"-b", "x", "-p", "4", "-G", "2048"}, true, 9, "",
             [](KsModuleOptions const& o) {
               // Both values are stored as unsigned. The Syntax rows and the error-text test show
               // that a non-number for -p is refused by the parser before any rule runs.
               EXPECT_EQ(o.parallelism, 4u);
               EXPECT_EQ(o.memory_threshold, 2048u);
             }}), case_name<Case>);

// The rules run in a fixed order, whatever the order on the command line.
INSTANTIATE_TEST_SUITE_P(
    RuleOrder, CommandLine,
    testing::Values(Case{"archiving_before_backup", {"-a", "-b", "x"}, true, 9, "",
                         [](KsModuleOptions const& o) { EXPECT_TRUE(o.archiving_mode); }},
                    Case{"type_after_backup", {"-b", "x", "-2", "-s", "r.snap"}, true, 9, "", type(2)},
                    Case{"reference_before_full", {"-b", "x", "-s", "r.snap", "-1"}, false, 0,
                         "Reference snapshot cannot be defined for full backup.", nullptr},
                    Case{"media_server_after_autonomous", {"--autonomous", "-b", "x", "-m", "ms"}, false, 0,
                         "Can't use media server with autonomous mode", nullptr},
                    Case{"task_before_media_server", {"-T", "t", "-m", "ms", "-b", "x"}, true, 9, "", nullptr},
                    Case{"directory_before_operation", {"-d", "/dst", "-R", "r"}, true, 13, "",
                         [](KsModuleOptions const& o) { EXPECT_EQ(o.destination_resource, "/dst"); }}), case_name<Case>);

// What Boost's parser does with the text: prefixes, repeats, positionals.
INSTANTIATE_TEST_SUITE_P(
    Syntax, CommandLine,
    testing::Values(Case{"prefix_of_version", {"--vers"}, true, 14, "", nullptr},
                    Case{"prefix_of_restore_parameters", {"--restore-p"}, true, 18, "", nullptr},
                    Case{"prefix_of_backup", {"--backup", "x"}, true, 9, "", nullptr},
                    Case{"ambiguous_prefix", {"--list-all"}, false, 0, "ambiguous", nullptr},
                    Case{"mixed_names", {"--backup_list", "@LIST"}, true, 10, "", nullptr},
                    Case{"double_hyphen_name", {"--list-all-resource--with-headers"}, true, 4, "", nullptr},
                    Case{"long_with_equals", {"--backup=vm7"}, true, 9, "",
                         [](KsModuleOptions const& o) { EXPECT_EQ(o.resource, "vm7"); }},
                    Case{"repeated_value", {"-b", "x", "-b", "y"}, false, 0, "more than once", nullptr},
                    Case{"repeated_flag", {"-t", "-t"}, false, 0, "more than once", nullptr},
                    Case{"positional", {"-b", "x", "extra"}, false, 0, "", nullptr},
                    Case{"unknown_option", {"--no-such-option"}, false, 0,
                         "bool KsModuleUniversal::parse_module_options(int, char**, KsModuleOptions&): ", nullptr},
                    Case{"missing_value", {"-b"}, false, 0, "", nullptr}), case_name<Case>);

// Combinations that can never succeed are refused before any work starts.
INSTANTIATE_TEST_SUITE_P(
    NeverSucceeding, CommandLine,
    testing::Values(Case{"incremental_without_reference", {"-2", "-b", "x", "-d", "/t", "-n", "a"}, false, 0,
                         "(-s option)", nullptr},
                    Case{"differential_list_without_reference", {"-3", "-B", "@LIST"}, false, 0, "(-s option)",
                         nullptr},
                    Case{"incremental_replica", {"-2", "-A", "x"}, false, 0, "cannot be used with -A", nullptr},
                    Case{"differential_replica", {"-3", "-A", "x"}, false, 0, "cannot be used with -A", nullptr},
                    Case{"incremental_query_alone", {"-2"}, true, 6, "", type(2)}), case_name<Case>);

// Arguments whose error message held the parser's own placeholders sent its
// substitution round for good. They are kept in
// tests/framework/fixtures/command_line/, one file per command line: the
// arguments after the program name, separated by NUL bytes.
struct PlaceholderRow {
  // A file name inside tests/framework/fixtures/command_line/. The part before the first dot also
  // becomes the test name.
  char const* file;
  char const* quoted;  // the Error names the token so
};

// Lets gtest print a failing row by its file name.
std::ostream& operator<<(std::ostream& out, PlaceholderRow const& row) { return out << row.file; }

// A function-local static, built on first call. The same rows feed the instantiation and
// EveryFixtureHasARow, so both compare against one list.
std::vector<PlaceholderRow> const& placeholder_rows() {
  static std::vector<PlaceholderRow> const rows = {
      {"unknown_long_option.args", "unrecognised option '--x%canonical_option%'"},
      {"unknown_short_option.args", "unrecognised option '-%canonical_option%'"},
      {"invalid_short_value.args", "the argument ('%value%') for option '--compress' is invalid"},
      {"invalid_long_value.args", "the argument ('%value%%canonical_option%') for option '--compress' is invalid"},
      {"invalid_unsigned_value.args", "the argument ('%value%%prefix%') for option '--parallelism' is invalid"},
      {"every_placeholder_in_a_name.args",
       "unrecognised option '--x%prefix%%option%%original_token%%value%%canonical_option%'"},
      {"name_with_a_line_break.args", "unrecognised option '--x\\n%canonical_option%'"},
  };
  return rows;
}

// Reads the fixture and splits it at NUL bytes. Since argv strings cannot hold a NUL, this keeps
// any argument intact, including one with a line break such as name_with_a_line_break.
std::vector<std::string> fixture_arguments(std::string const& file) {
  return kstest::nul_separated(kstest::read_file(kstest::source_path("tests/framework/fixtures/command_line/" + file)));
}

// parse() in a child process, so that a parse that never ends fails its row
// after `bound` instead of holding up the suite. `ended` is false then.
struct BoundedParse {
  // True only when the child closed its end of the pipe, or the read failed, before the deadline.
  // A timeout leaves it false, and then accepted and output stay at their defaults.
  bool ended = false;
  bool accepted = false;
  std::string output;
};

// Forks. The child runs parse() and writes a one-byte verdict followed by the output, while the
// parent reads with a single overall deadline. A child that never finishes is killed, so the row
// fails after `bound` instead of hanging the suite.
BoundedParse parse_within(std::vector<std::string> const& args, std::chrono::milliseconds bound) {
  int fds[2];
  // A failed pipe throws. gtest reports that as a failure of the row that called it.
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  pid_t const pid = ::fork();
  // Child: it only writes, so its copy of the read end is closed.
  if (pid == 0) {
    ::close(fds[0]);
    // The child is a copy of the parent, so parse() and its stdout capture act only inside the
    // child. Its gtest results are never reported back, which is why the verdict travels through
    // the pipe instead.
    Parsed const p = parse(args);
    // Report format: the first byte is '1' if accepted and '0' if not, and the rest is the
    // captured text. The parent splits it at index 0.
    std::string const report = (p.accepted ? "1" : "0") + p.output;
    // write may take fewer bytes than asked, so `at` advances by what it took. A failed write
    // returns -1 and ends the loop.
    ssize_t written = 0;
    for (std::size_t at = 0; at < report.size() && written >= 0; at += static_cast<std::size_t>(written))
      written = ::write(fds[1], report.data() + at, report.size() - at);
    ::_exit(0);
  }
  ::close(fds[1]);
  // Starts with ended false and accepted false, which is what a timeout returns.
  BoundedParse result;
  std::string report;
  // The deadline is fixed once, so `bound` limits the total wait over all reads, not each poll.
  auto const deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    // The time left is recomputed every round. For example, with a 2000 ms bound and 1500 ms
    // already spent, poll waits at most 500 ms.
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd pfd{fds[0], POLLIN, 0};
    // Leaves the loop with ended still false when no time is left, when poll times out (returns
    // 0), or when poll fails (returns -1).
    if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[4096];
    // read returns 0 once the child has exited and every write end is closed. That is only
    // possible because the parent closed its own copy of the write end above.
    ssize_t const n = ::read(fds[0], buffer, sizeof buffer);
    // End of file, or a failed read, counts as the child having ended. Any report gathered so far
    // is kept.
    if (n <= 0) {
      result.ended = true;
      break;
    }
    // The report may arrive in several pieces, each at most 4096 bytes.
    report.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  // Only a child still running at the deadline is killed. waitpid then reaps the child in both
  // cases, so none is left behind.
  if (!result.ended) ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // A child that ended without writing anything leaves accepted false and output empty. The row's
  // search for its line then fails.
  if (result.ended && !report.empty()) {
    result.accepted = report[0] == '1';
    result.output = report.substr(1);
  }
  return result;
}

// One test per fixture file. Each parse runs in a child process with a time bound.
class PlaceholderText : public testing::TestWithParam<PlaceholderRow> {};

// ASSERT stops the row on a timeout, so the checks below are not run against an empty output.
TEST_P(PlaceholderText, RefusedAtOnceWithTheTokenQuotedOnOneLine) {
  PlaceholderRow const& row = GetParam();
  // Two seconds is the bound given to each fixture's parse.
  BoundedParse const p = parse_within(fixture_arguments(row.file), std::chrono::seconds(2));
  ASSERT_TRUE(p.ended) << "the parse did not end within its bound";
  EXPECT_FALSE(p.accepted);
  // The token must follow the function prefix on the same line, quoted. For name_with_a_line_break
  // the break therefore has to appear as a backslash and "n", not as a raw line break.
  std::string const line =
      std::string("bool KsModuleUniversal::parse_module_options(int, char**, KsModuleOptions&): ") + row.quoted;
  EXPECT_NE(p.output.find(line), std::string::npos) << p.output;
}

// Names each test after its file without the suffix; for example, "unknown_long_option.args" gives
// "unknown_long_option".
INSTANTIATE_TEST_SUITE_P(Fixtures, PlaceholderText, testing::ValuesIn(placeholder_rows()),
                         [](testing::TestParamInfo<PlaceholderRow> const& info) {
                           std::string name = info.param.file;
                           // find returns npos when there is no dot, and substr then keeps the
                           // whole name.
                           return name.substr(0, name.find('.'));
                         });

// Every kept command line has its row.
TEST(PlaceholderText, EveryFixtureHasARow) {
  // Compared as sets, so each file in the directory needs a row and each row needs its file. A new
  // fixture without a row, or a row whose file is gone, fails here.
  std::set<std::string> files, rows;
  // A default-constructed directory_iterator is the end iterator. Every entry is listed by its
  // file name.
  for (fs::directory_iterator it(kstest::source_path("tests/framework/fixtures/command_line")), end; it != end; ++it)
    files.insert(it->path().filename().string());
  // Duplicated file names in the rows would collapse in the set and still compare equal.
  for (auto const& row : placeholder_rows()) rows.insert(row.file);
  // On a mismatch, gtest prints both sets, which shows the extra or missing name.
  EXPECT_EQ(files, rows);
}

// Each fragment is searched on its own, so the order of the fragments is not checked. Only the
// call order below is.
TEST(CommandLineHelp, PrintsTheHelpTextAndTheOptionListing) {
  // -h is accepted, with operation 0 in the table, and prints the help text.
  Parsed p = parse({"-h"});
  ASSERT_TRUE(p.accepted);
  for (char const* part : {"This utility is a part of Kestrova project\n", "Version: 2.1.0.test\n",
                           "Usage: /usr/lib/kestrova/ks_test_module\n", "       -V (show version)\n",
                           "compress_type: 1 - no compress, 2 - fast, 3 - optimal, 4 - best\n",
                           "       Remote replication: \n", "--list-all-resource--with-headers",
                           "--delete_from_client_defined_storage arg", "Delete the backup"})
    EXPECT_NE(p.output.find(part), std::string::npos) << part;
  // The module's own lines come at the end of the help text.
  EXPECT_EQ(p.calls.back(), "usage_custom");
  // The module parameters are not parsed for -h.
  EXPECT_EQ(std::count(p.calls.begin(), p.calls.end(), "load_custom_module_parameters"), 0);
}

// ---- module parameters (-e) -------------------------------------------------

struct ParamCase {
  // The row's test name, produced through case_name.
  char const* name;
  // The value given to -e, as comma-separated key:value items.
  std::string params;
  // Passed to parse() as `inspect`, so it reads the module's fields after loading.
  std::function<void(kstest::ScriptedModule&)> check;
  // Each text must appear somewhere in stdout or the log. An empty list checks nothing.
  std::vector<std::string> messages;
};

// Lets gtest print a failing row by its name.
std::ostream& operator<<(std::ostream& out, ParamCase const& c) { return out << c.name; }

class ModuleParameters : public testing::TestWithParam<ParamCase> {};

// Uses -r, since the Modifiers rows show -e accepted with a restore and refused with -t. Parameter
// loading must run exactly once per parse.
TEST_P(ModuleParameters, AppliesTheItems) {
  ParamCase const& c = GetParam();
  // The row's check runs inside parse(), on the module that loaded the parameters.
  Parsed p = parse({"-r", "rec", "-e", c.params}, c.check);
  EXPECT_TRUE(p.accepted) << p.output;
  // The module's hook list shows how often loading ran.
  EXPECT_EQ(std::count(p.calls.begin(), p.calls.end(), "load_custom_module_parameters"), 1);
  // On a miss, the missing text and the whole output are printed.
  for (auto const& m : c.messages) EXPECT_NE(p.output.find(m), std::string::npos) << m << "\n" << p.output;
}

using M = kstest::ScriptedModule;
using Params = std::map<std::string, std::string>;

// Items are split at commas and then at the first colon. The table covers dedicated fields, flags
// and switches, and the catch-all special_params map.
INSTANTIATE_TEST_SUITE_P(
    Table, ModuleParameters,
    testing::Values(
        ParamCase{"dedup_parameters",
                  "ksd_hash_algorithm:gost,ksd_hash_length:512,ksd_block_size:4096",
                  [](M& m) {
                    // The dedup keys fill the module's own fields with converted numbers and,
                    // unlike ordinary keys, are not copied into special_params.
                    EXPECT_EQ(m.hash_algorithm, "gost");
                    EXPECT_EQ(m.hash_length, 512);
                    EXPECT_EQ(m.block_size, 4096);
                    EXPECT_TRUE(m.special_params.empty());
                  },
                  {}},
        ParamCase{"ksfd_flag_last_wins",
                  "worker_parallelism:2,enable_flexible_dedup:yes,worker_parallelism:4",
                  [](M& m) {
                    // For these keys, a repeated key takes its last value: worker_parallelism 2
                    // and then 4 leaves "4". They are stored in ksfd_flags, and none reach
                    // special_params.
                    EXPECT_EQ(m.ksfd_flags, (Params{{"enable_flexible_dedup", "yes"}, {"worker_parallelism", "4"}}));
                    EXPECT_TRUE(m.special_params.empty());
                  },
                  {}},
        ParamCase{"special_first_wins", "network_uuid:first,network_uuid:second",
                  [](M& m) { EXPECT_EQ(m.special_params, (Params{{"network_uuid", "first"}})); }, {}},
        ParamCase{"bad_items_skipped",
                  "a:1,,b,c:,d:x:y,:z",
                  [](M& m) { EXPECT_EQ(m.special_params, (Params{{"a", "1"}, {"d", "x:y"}, {"", "z"}})); },
                  {"Separator ':' is not found in string: b", "Separator ':' is not found in string: c:"}},
        ParamCase{"true_words", "file_list:t,numeric_owner:true,last:true",
                  [](M& m) {
                    // Each key has its own words for true: "t" works for file_list, and "true" for
                    // numeric_owner and last.
                    EXPECT_TRUE(m.file_list);
                    EXPECT_TRUE(m.numeric_owner);
                    EXPECT_TRUE(m.last);
                  },
                  {}},
        ParamCase{"other_words_are_false", "file_list:yes,numeric_owner:1,last:t",
                  [](M& m) {
                    // "yes" and "1" give false for these keys, and "t" gives false for last. So
                    // the word that turns a key on differs from key to key.
                    EXPECT_FALSE(m.file_list);
                    EXPECT_FALSE(m.numeric_owner);
                    EXPECT_FALSE(m.last);
                  },
                  {}},
        ParamCase{"switches_only_turn_one_way",
                  "without_deployment_restore:no,use_snapshot:f,ignore_errors_snapshot:no,tmp_catalog:/c",
                  [](M& m) {
                    // These switches change only on the word that turns them. "no" leaves
                    // without_deployment_restore off, "f" leaves use_snapshot off, and "no" leaves
                    // ignore_errors_snapshot on. tmp_catalog is taken as given.
                    EXPECT_FALSE(m.without_deployment_restore);
                    EXPECT_FALSE(m.use_snapshot);
                    EXPECT_TRUE(m.ignore_errors_snapshot);
                    EXPECT_EQ(m.tmp_catalog, "/c");
                  },
                  {}},
        ParamCase{"switches_turned", "without_deployment_restore:yes,use_snapshot:true,ignore_errors_snapshot:f",
                  [](M& m) {
                    // "yes" and "true" turn the first two on, and "f" turns ignore_errors_snapshot
                    // off, the only word here that changes it.
                    EXPECT_TRUE(m.without_deployment_restore);
                    EXPECT_TRUE(m.use_snapshot);
                    EXPECT_FALSE(m.ignore_errors_snapshot);
                  },
                  {}},
        ParamCase{"snapshot_type_case_sensitive", "snapshot_type:LVM",
                  [](M& m) { EXPECT_EQ(m.snapshot_type, ""); }, {"Wrong value of snapshot_type, ignore..."}},
        ParamCase{"snapshot_type_dattobd", "snapshot_type:dattobd",
                  [](M& m) { EXPECT_EQ(m.snapshot_type, "dattobd"); }, {}},
        ParamCase{"snapshot_size_zero", "snapshot_size:0", [](M& m) { EXPECT_EQ(m.snapshot_size, 10); },
                  {"Wrong OS snaphot size: 0, set to default value: 10%"}},
        ParamCase{"snapshot_size_not_a_number", "snapshot_size:abc,k:v",
                  [](M& m) {
                    // An unconvertible size logs the conversion error and keeps 10. Loading goes
                    // on to the next item, so k:v still arrives in special_params.
                    EXPECT_EQ(m.snapshot_size, 10);
                    EXPECT_EQ(m.special_params, (Params{{"k", "v"}}));
                  },
                  {"can't convert abc to int"}},
        ParamCase{"lvm_snapshot_size", "lvm_snapshot_size:20",
                  [](M& m) {
                    // One item does three things: it sets the size, turns snapshots on, and picks
                    // the type "lvm".
                    EXPECT_EQ(m.snapshot_size, 20);
                    EXPECT_TRUE(m.use_snapshot);
                    EXPECT_EQ(m.snapshot_type, "lvm");
                  },
                  {}},
        ParamCase{"lvm_snapshot_size_not_a_number", "lvm_snapshot_size:x",
                  [](M& m) {
                    // When the size cannot be converted, none of the three changes: snapshots stay
                    // off and the type stays empty.
                    EXPECT_FALSE(m.use_snapshot);
                    EXPECT_EQ(m.snapshot_type, "");
                  },
                  {"can't convert x to int"}},
        ParamCase{"scripts", "script_before_snapshot:/bin/sh,script_after_snapshot:/nonexistent/x.sh",
                  [](M& m) {
                    // The existing /bin/sh is taken as the before script, while the nonexistent
                    // path leaves the after script empty. Both items are still kept in
                    // special_params under their keys.
                    EXPECT_EQ(m.before_snapshot_script, "/bin/sh");
                    EXPECT_EQ(m.after_snapshot_script, "");
                    EXPECT_EQ(m.special_params, (Params{{"script_after_snapshot", "/nonexistent/x.sh"},
                                                        {"script_before_snapshot", "/bin/sh"}}));
                  },
                  {}}),
    case_name<ParamCase>);

// A relative -d is made absolute once, against the working directory of the
// start, for every operation that takes it; an absolute one stays as given.
TEST(TemporaryDirectory, RelativeBecomesAbsoluteAgainstTheWorkingDirectory) {
  // The working directory is changed for the whole process. It is restored before any assertion,
  // so a failed ASSERT cannot leave the process inside a directory about to be removed.
  kstest::TempDir work;
  fs::path const before = fs::current_path();
  fs::current_path(work.path());
  std::string const cwd = fs::current_path().string();  // as getcwd gives it
  struct Row {
    std::vector<std::string> args;  // the operation, then -d and its value
    std::string directory;
  };
  // Relative values are joined to the working directory and cleaned: "./a//b/." gives cwd +
  // "/a/b", "." and "./" give cwd alone, and ".." is kept as written. The absolute "/abs/./x/" and
  // the empty value stay exactly as given.
  std::vector<Row> const rows = {
      {{"-b", "x", "-d", "task"}, cwd + "/task"},
      {{"-b", "x", "-d", "."}, cwd},
      {{"-b", "x", "-d", "./"}, cwd},
      {{"-r", "rec", "-d", "./a//b/."}, cwd + "/a/b"},
      {{"-A", "x", "-d", "../up"}, cwd + "/../up"},
      {{"-R", "rec", "-d", "dst"}, cwd + "/dst"},
      {{"-b", "x", "-d", "/abs/./x/"}, "/abs/./x/"},
      {{"-b", "x", "-d", ""}, ""},
  };
  // Every row is parsed first, while the working directory is the temporary one, and checked
  // afterwards.
  std::vector<Parsed> parsed;
  for (auto const& row : rows) parsed.push_back(parse(row.args));
  // Restored before the checks, for the reason given where it was changed.
  fs::current_path(before);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Failures name the row by its -d value.
    SCOPED_TRACE(rows[i].args.back());
    ASSERT_TRUE(parsed[i].accepted) << parsed[i].output;
    EXPECT_EQ(parsed[i].options.tmp_operation_directory, rows[i].directory);
    // For -R the same absolute path also becomes destination_resource.
    if (rows[i].args[0] == "-R") {
      EXPECT_EQ(parsed[i].options.destination_resource, rows[i].directory);
    }
  }
}

// Without a working directory a relative -d names nothing: refused.
TEST(TemporaryDirectory, RelativeWithoutAWorkingDirectoryIsRefused) {
  // Saved so the second half and the end of the test can return to it.
  fs::path const before = fs::current_path();
  Parsed p;
  {
    // The TempDir is destroyed at the end of this block while the working directory still points
    // into it. The process is left with a working directory that no longer exists, so reading it
    // fails.
    kstest::TempDir gone;
    fs::current_path(gone.path());
  }
  // A relative -d now has nothing to be joined to.
  p = parse({"-b", "x", "-d", "task"});
  fs::current_path(before);
  EXPECT_FALSE(p.accepted);
  // The message names the -d value quoted and is followed by the reason the working directory
  // could not be read.
  EXPECT_NE(p.output.find("Error: The temporary operation directory (-d) \"task\" is relative, and the working "
                          "directory cannot be read: "),
            std::string::npos)
      << p.output;
  // An absolute one needs none.
  fs::current_path("/");
  // "/" always exists, so the working directory is readable again here. Either way, an absolute -d
  // is kept as given and needs no working directory.
  EXPECT_TRUE(parse({"-b", "x", "-d", "/t"}).accepted);
  fs::current_path(before);
}

// Loading runs once even when no -e is given.
TEST(ModuleParametersParse, RunsWithoutOptionE) {
  Parsed p = parse({"-b", "x"});
  ASSERT_TRUE(p.accepted);
  EXPECT_EQ(std::count(p.calls.begin(), p.calls.end(), "load_custom_module_parameters"), 1);
}

// Only the dedup numbers refuse the whole command line when they cannot be converted;
// snapshot_size just warns. The refusal carries the conversion exception's text, here containing
// "stoi".
TEST(ModuleParametersParse, UnconvertibleDedupNumberRefusesTheCommandLine) {
  for (char const* params : {"ksd_block_size:big", "ksd_hash_length:x1"}) {
    Parsed p = parse({"-r", "rec", "-e", params});
    EXPECT_FALSE(p.accepted) << params;
    EXPECT_NE(p.output.find("parse_module_options(int, char**, KsModuleOptions&): stoi"), std::string::npos)
        << p.output;
  }
  // An empty value is skipped with a warning before any conversion.
  Parsed p = parse({"-r", "rec", "-e", "ksd_hash_length:"}, [](M& m) { EXPECT_EQ(m.hash_length, 256); });
  // An empty value is skipped before conversion, so hash_length keeps 256, the value the check
  // expects.
  EXPECT_TRUE(p.accepted);
}

// The parse keeps "a:1" and skips "b:" for having an empty value. "empty" is then added to the map
// directly.
TEST(SpecialParams, FindAndPresence) {
  parse({"-r", "rec", "-e", "a:1,b:"}, [](M& m) {
    m.special_params["empty"] = "";
    std::string value = "kept";
    // A present key with a non-empty value returns true and writes the value out.
    EXPECT_TRUE(m.find_special_param("a", value));
    EXPECT_EQ(value, "1");
    value = "kept";
    // A missing key returns false and leaves the out parameter untouched.
    EXPECT_FALSE(m.find_special_param("missing", value));
    EXPECT_EQ(value, "kept");
    // A key present with an empty value also returns false, but still overwrites the out parameter
    // with "".
    EXPECT_FALSE(m.find_special_param("empty", value));
    EXPECT_EQ(value, "");
    // Presence alone counts here, so the hand-added "empty" is found. "b", skipped during loading,
    // is not.
    EXPECT_TRUE(m.has_special_param_passed_from_client("empty"));
    EXPECT_FALSE(m.has_special_param_passed_from_client("b"));
  });
}

// ---- helpers ------------------------------------------------------------------

TEST(ShieldString, GivesBackTheTextThroughARealShell) {
  // The texts cover spaces, quotes, a line break, a tab, a backslash, the empty string, command
  // substitution in both forms, glob and other shell characters, a lone quote, and a leading dash.
  std::vector<std::string> const texts = {
      "plain", "a b", "it's", "x\ny", "tab\there", "back\\slash", "", "$(echo pwned)", "`id`",
      "*?[]{}<>|;&!~#:@.%^\"", "'", "-n"};
  for (auto const& text : texts) {
    std::string shielded = text;
    // Rewrites the string in place into shell-quoted form.
    shield_string_for_command(shielded);
    // printf '%s' prints its one argument without adding a line break. So the output equals the
    // text byte for byte only if the shell passed exactly one intact word; the empty text must
    // survive as an empty word, not vanish.
    kstest::RunResult r = kstest::run("printf '%s' " + shielded);
    EXPECT_EQ(r.status, 0) << shielded;
    EXPECT_EQ(r.output, text) << shielded;
  }
}

TEST(OptionsHelpers, CompressModeNames) {
  // The Modifiers rows show that a parsed -z of 0 or 9 is stored as 1. This table is only the
  // naming of codes.
  kstest::ScriptedModule m;
  std::vector<std::pair<unsigned, std::string>> const table = {
      {1, "None"}, {2, "fast"}, {3, "optimal"}, {4, "best"}, {0, "Wrong or deprecated compression type: 0"},
      {17, "Wrong or deprecated compression type: 17"}};
  // Codes 1 to 4 have names; anything else gives a message that includes the code, for example 0
  // and 17.
  for (auto const& [code, name] : table) EXPECT_EQ(m.compress_mode_str(code), name);
}

TEST(OptionsHelpers, TaskSecretPath) {
  // Collects the error logged when the task ID is empty.
  kstest::FrameworkLog log;
  kstest::ScriptedModule m;
  // With an empty ID the path still comes back, ending in "task_secret_" with the double slash
  // kept, and an error is logged.
  EXPECT_EQ(m.get_task_secret(), "/opt/kestrova/var/tasks//task_secret_");
  EXPECT_TRUE(log.contains("Error: Task ID is empty"));
  // Setting the ID on the module's options changes the next result directly.
  m.options_.task_id = "42";
  EXPECT_EQ(m.get_task_secret(), "/opt/kestrova/var/tasks//task_secret_42");
}

TEST(OptionsHelpers, SplitFullVersion) {
  // The expected parts of one version string.
  struct Row {
    std::string full, major_minor, third, fourth;
  };
  for (auto const& row : std::vector<Row>{{"2.1.0.948a6fb", "2.1", "0", "948a6fb"},
                                          {"2.1.0.948a6fb.9", "2.1", "0", "948a6fb"},
                                          {"3.4", "3.4", "", ""},
                                          {"7", "7.", "", ""}}) {
    // Preset to "x" to show that every output is overwritten, even with an empty string.
    std::string a = "x", b = "x", c = "x";
    // Returns 0 for every row, including the short ones.
    EXPECT_EQ(split_full_version(row.full, a, b, c), 0);
    EXPECT_EQ(a, row.major_minor) << row.full;
    EXPECT_EQ(b, row.third) << row.full;
    EXPECT_EQ(c, row.fourth) << row.full;
  }
}

// ---- resource list files (-B) -----------------------------------------------------

TEST(ResourceListFile, ReadsPathMembersInOrder) {
  // Collects the parse messages checked by each row.
  kstest::FrameworkLog log;
  kstest::TempDir dir;
  struct Row {
    std::string json;
    bool ok;
    std::list<std::string> paths;
    char const* message;
  };
  // Each row gives the JSON text, whether the parse succeeds, the paths expected on success, and a
  // log message to find, if any.
  std::vector<Row> const rows = {
      {R"([{"path": "/a"}, {"other": 1, "path": "/b"}])", true, {"/a", "/b"}, nullptr},
      {R"({"first": {"path": "/x"}, "second": {"path": "/y", "size": 3}})", true, {"/x", "/y"}, nullptr},
      {R"([{"name": "a"}])", true, {}, "there is no any resource in json file: "},
      {R"([{"path": "/a"}, )", false, {}, "json parser error: "},
      // What the list's reader has always given (a property tree's view):
      // every duplicate, numbers as written, words for true and null, ""
      // for a container, escapes decoded.
      {R"([{"path": "a", "path": "b"}])", true, {"a", "b"}, nullptr},
      {R"([{"path": 1.50e+3}, {"path": -0}, {"path": true}, {"path": null}, {"path": {"a": 1}}, {"path": [1]}])",
       true, {"1.50e+3", "-0", "true", "null", "", ""}, nullptr},
      {R"([{"path": 1e2147483648}, {"path": 2E-99999999999}])", true, {"1e2147483648", "2E-99999999999"}, nullptr},
      {R"([{"path": "caf\u00e9 \ud83d\ude00\n\/"}])", true, {"caf\xc3\xa9 \xf0\x9f\x98\x80\n/"}, nullptr},
      {R"([{"x": {"path": "no"}, "path": "yes"}, ["path"], "path"])", true, {"yes"}, nullptr},
      {R"({"path": "top"})", true, {}, "there is no any resource in json file: "},
      // A byte-order mark (an EF byte and the next two), and bytes that only
      // look like UTF-8 (an overlong NUL), pass; a lone continuation byte not.
      {"\xef\xbb\xbf[{\"path\": \"/bom\"}]", true, {"/bom"}, nullptr},
      {"[{\"path\": \"\xc0\x80\"}]", true, {"\xc0\x80"}, nullptr},
      {"[{\"path\": \"\x80\"}]", false, {}, ": invalid code sequence at byte "},
      {"[{\"path\": \"a\"}] x", false, {}, ": data after the value at byte "},
      {"[{\"path\": \"a\"}]\n\r\t ", true, {"a"}, nullptr},
      // Thirty-two levels and not one more.
      {("[{\"path\": \"/d\", \"x\": " + std::string(30, '[') + std::string(30, ']') + "}]"), true, {"/d"},
       nullptr},
      {("[{\"path\": \"/d\", \"x\": " + std::string(31, '[') + std::string(31, ']') + "}]"), false, {},
       ": nested deeper than 32 levels at byte "},
  };
  // Every row writes the same file, and the log is cleared so a message check sees only this row's
  // lines.
  for (auto const& row : rows) {
    log.clear();
    kstest::write_file(dir / "r.json", row.json);
    ResourceList list;
    // Preset with "stale": when the parse succeeds, the expected paths must replace it, not be
    // appended after it.
    list.resources = {"stale"};
    EXPECT_EQ(list.parse_json_file((dir / "r.json").string()), row.ok) << row.json;
    if (row.ok) {
      EXPECT_EQ(list.resources, row.paths) << row.json;
    }
    if (row.message) {
      EXPECT_TRUE(log.contains(row.message)) << log.text();
    }
    // is_empty agrees with the resources field for every row, whether or not the parse succeeded.
    EXPECT_EQ(list.is_empty(), list.resources.empty());
  }
  ResourceList list;
  // A file that does not exist returns false, with a message prefixed by the function's signature.
  EXPECT_FALSE(list.parse_json_file((dir / "missing.json").string()));
  EXPECT_TRUE(log.contains("bool ResourceList::parse_json_file("));
  EXPECT_TRUE(log.contains("): resource list file does not exist: "));
}

// The path comes from the command line: every line that names it names it
// on one line, a line break escaped, never raw.
TEST(ResourceListFile, NamesItsPathOnOneLine) {
  // Collects the messages that must name the path.
  kstest::FrameworkLog log;
  kstest::TempDir dir;
  // The file name holds a raw line break. "escaped" is the same path with backslash-n in its
  // place, the form the log must show.
  std::string const odd = (dir / "a\nb.json").string();
  std::string const escaped = (dir / "a\\nb.json").string();
  // First without the file, giving the "does not exist" message; then with "[]", which parses but
  // has no resources.
  for (bool present : {false, true}) {
    log.clear();
    if (present) kstest::write_file(odd, "[]");
    ResourceList list;
    // false when the file is absent. "[]" still returns true, with a warning.
    EXPECT_EQ(list.parse_json_file(odd), present);
    std::string const message =
        present ? "there is no any resource in json file: " : "resource list file does not exist: ";
    // Both messages end with the escaped path.
    EXPECT_TRUE(log.contains(message + escaped)) << log.text();
    // The raw line break must appear nowhere in the log.
    EXPECT_FALSE(log.contains("a\nb.json")) << log.text();
  }
}

// A list file without paths is accepted on the command line too, and leaves the list empty.
TEST(ResourceListFile, CommandLineAcceptsAListWithoutPaths) {
  kstest::TempDir dir;
  kstest::write_file(dir / "r.json", "[]");
  Parsed p = parse({"-B", (dir / "r.json").string()});
  EXPECT_TRUE(p.accepted);
  EXPECT_TRUE(p.options.resource_list.is_empty());
}

// A resource is refused only when a restriction equals it exactly.
TEST(ResourceListFile, RestrictionsMatchExactly) {
  kstest::FrameworkLog log;
  ResourceList list;
  list.resources = {"/srv/a", "/srv/b"};
  // None of these equals a resource: "/srv" is only a prefix, "/srv/a/" has a trailing slash, "
  // /srv/b" a leading space, and "" is empty. So the list passes.
  EXPECT_TRUE(list.check_local_restrictions({"/srv", "/srv/a/", " /srv/b", ""}));
  EXPECT_FALSE(list.check_local_restrictions({"/other", "/srv/b"}));
  // The refusal names the resource that matched.
  EXPECT_TRUE(log.contains("Unable to backup this resource from ResourceList: /srv/b. Local restriction"));
}

}  // namespace
