// Messages of command-line errors built without the parser's own
// substitution: for ordinary text they equal the parser's what() (the
// oracle), and a name or value holding a placeholder is put in once, quoted,
// where the parser's what() would never end.
#include <string>
#include <vector>

#include <boost/program_options.hpp>
#include <gtest/gtest.h>

#include "framework/command_line_error.h"

namespace {

namespace po = boost::program_options;

// One option of each kind the module declares: a string, an int, an
// unsigned, a flag, and two that share a prefix.
po::options_description options() {
  po::options_description desc("test");
  desc.add_options()("backup,b", po::value<std::string>(), "")("compress,z", po::value<int>(), "")(
      "parallelism,p", po::value<unsigned>(), "")("help,h", "")("list-all-resource,l", "")(
      "list-all-resource--with-headers,L", "");
  return desc;
}

// Runs the parser on the arguments; the error it raises, or nullptr. The
// caller decides whether what() may be read.
template <typename Check>
void with_error(std::vector<std::string> args, Check const& check) {
  SCOPED_TRACE(args.front());
  args.insert(args.begin(), "prog");
  std::vector<char const*> argv;
  for (auto const& a : args) argv.push_back(a.c_str());
  po::positional_options_description none;
  po::variables_map vm;
  try {
    po::store(po::command_line_parser(static_cast<int>(argv.size()), argv.data())
                  .options(options())
                  .positional(none)
                  .run(),
              vm);
  } catch (po::error const& e) {
    check(e);
    return;
  }
  ADD_FAILURE() << "no error";
}

TEST(CommandLineErrorText, EqualsTheParsersWordingForOrdinaryText) {
  std::vector<std::vector<std::string>> const rows = {
      {"--no-such-option"},
      {"-q"},
      {"-b"},
      {"--backup"},
      {"--backup="},
      {"-z", "fast"},
      {"--compress=fast"},
      {"-zfast"},
      {"-p", "x"},
      {"--help=x"},
      {"-b", "x", "-b", "y"},
      {"-h", "-h"},
      {"--list-all"},
      {"-b", "x", "extra"},
      {"--backup", "a b", "-z", "a b"},
  };
  for (auto const& args : rows) {
    with_error(args, [&](po::error const& e) {
      std::string const ours = kestrova::command_line::error_text(e);
      EXPECT_EQ(ours, std::string(e.what()));
    });
  }
}

// Each would send the parser's what() round for good.
TEST(CommandLineErrorText, PlaceholdersInNamesAndValuesArePutInOnceAndQuoted) {
  struct Row {
    std::vector<std::string> args;
    std::string message;
  };
  std::vector<Row> const rows = {
      {{"--x%canonical_option%"}, "unrecognised option '--x%canonical_option%'"},
      {{"-%value%"}, "unrecognised option '-%value%'"},
      {{"--x%prefix%%option%%original_token%"}, "unrecognised option '--x%prefix%%option%%original_token%'"},
      {{"-z%value%"}, "the argument ('%value%') for option '--compress' is invalid"},
      {{"--compress=%value%%canonical_option%"},
       "the argument ('%value%%canonical_option%') for option '--compress' is invalid"},
      {{"-p", "%value%'%value%"}, "the argument ('%value%\\'%value%') for option '--parallelism' is invalid"},
      {{"--x'%canonical_option%\\"}, "unrecognised option '--x\\'%canonical_option%\\\\'"},
      {{"--x\n%canonical_option%"}, "unrecognised option '--x\n%canonical_option%'"},
  };
  for (auto const& row : rows) {
    with_error(row.args, [&](po::error const& e) {
      EXPECT_EQ(kestrova::command_line::error_text(e), row.message);
    });
  }
}

}  // namespace
