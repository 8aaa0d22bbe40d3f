// Lines of tar's listing read exactly, and lines it never writes refused.
// Real tar's listings of hostile tarballs are read in snapshot_files_test.
#include <string>

#include <gtest/gtest.h>

#include "framework/tar_listing.h"

namespace {

using kestrova::tar_listing::Member;
using kestrova::tar_listing::parse_line;
using kestrova::tar_listing::refusal;

// Each row is a line as tar lists it. parse_line takes the type from the mode's first letter and
// undoes the name's escapes, so "\303\274" gives the bytes 0xc3 0xbc and "\"", "\\", "\n", "\t"
// and "\001" give one byte each. Odd dates, a leading space, a device's "1,3" or a link's target
// leave the name whole.
TEST(TarListing, NamesAreUnescapedExactly) {
  struct Row {
    char const* line;
    char type;
    std::string name;
  } const rows[] = {
      {R"(-rw-r--r-- 0/0               1 2026-01-01 00:00:00 "./a b.meta")", '-', "./a b.meta"},
      {R"(drwxr-sr-x 0/0               0 2026-01-01 00:00:00 "./")", 'd', "./"},
      {R"(-rw-r--r-- 0/0               1 -3166904-02-24 14:13:21 "./q\"\\\n\t\001\303\274")", '-',
       "./q\"\\\n\t\001\xc3\xbc"},
      {R"(-rw-r--r-- 0/0               1 2242-03-16 12:56:31     " lead")", '-', " lead"},
      {R"(lrwxrwxrwx 0/0               0 2026-01-01 00:00:00 "./l" -> "/etc/passwd")", 'l', "./l"},
      {R"(hrw-r--r-- 0/0               0 2026-01-01 00:00:00 "./h" link to "./a")", 'h', "./h"},
      {R"(crw-rw-rw- 0/0             1,3 2026-01-01 00:00:00 "./null")", 'c', "./null"},
  };
  for (auto const& row : rows) {
    Member m;
    // ASSERT ends the test at the first refused row, since the member's fields are then not worth
    // comparing.
    ASSERT_TRUE(parse_line(row.line, m)) << row.line;
    EXPECT_EQ(m.type, row.type) << row.line;
    EXPECT_EQ(m.name, row.name) << row.line;
  }
}

// Each line breaks one rule: a message of tar, an empty line, a name unquoted or unclosed, text
// after a plain file's name, an unknown escape, an octal escape beyond a byte (\777 is 511, above
// 255), a trailing backslash, a mode run into the owner, a mode letter tar never writes.
TEST(TarListing, LinesTarNeverWritesAreRefused) {
  for (char const* line : {
           "/bin/tar: Removing leading `/' from member names",
           "",
           R"(-rw-r--r-- 0/0 1 2026-01-01 00:00:00 ./unquoted)",
           R"(-rw-r--r-- 0/0 1 2026-01-01 00:00:00 "./unterminated)",
           R"(-rw-r--r-- 0/0 1 2026-01-01 00:00:00 "./a" trailing)",  // only links name a target
           R"(-rw-r--r-- 0/0 1 2026-01-01 00:00:00 "./bad\q")",
           R"(-rw-r--r-- 0/0 1 2026-01-01 00:00:00 "./big\777")",
           R"(-rw-r--r-- 0/0 1 2026-01-01 00:00:00 "./cut\)",
           R"(-rw-r--r--0/0 1 2026-01-01 00:00:00 "./a")",
           R"(-rw-r-Xr-- 0/0 1 2026-01-01 00:00:00 "./a")",
       }) {
    Member m;
    EXPECT_FALSE(parse_line(line, m)) << line;
  }
}

// refusal gives an empty text for a member that may be unpacked, otherwise the reason. Set-id bits
// refuse a file whether shown as "s" or "S", but not a directory, and ".." refuses a path only as
// a whole component, not inside "a..b" or "c..".
TEST(TarListing, OnlyPlainMembersInsideTheFolderMayBeUnpacked) {
  struct Row {
    char type;
    char const* mode;
    char const* name;
    char const* why;
  } const rows[] = {
      {'-', "-rw-r--r--", "./ref.meta", ""},
      {'d', "drwsrwsrwt", "./sub/", ""},  // set-id bits of a directory are dropped
      {'-', "-rw-r--r--", "./a..b/c..", ""},
      {'-', "-rwsr-xr-x", "./tool", "a set-user-id or set-group-id file"},
      {'-', "-rwxr-Sr-x", "./tool", "a set-user-id or set-group-id file"},
      {'l', "lrwxrwxrwx", "./l", "a symbolic link"},
      {'h', "hrw-r--r--", "./h", "a hard link"},
      {'c', "crw-rw-rw-", "./c", "a character device"},
      {'b', "brw-rw-rw-", "./b", "a block device"},
      {'p', "prw-r--r--", "./p", "a FIFO"},
      {'s', "srwxr-xr-x", "./s", "a socket"},
      {'C', "Crw-r--r--", "./c", "a member of type 'C'"},
      {'-', "-rw-r--r--", "", "a member without a name"},
      {'-', "-rw-r--r--", "/etc/cron.d/x", "an absolute path"},
      {'d', "drwxr-xr-x", "..", "a path that leads out with \"..\""},
      {'-', "-rw-r--r--", "a/../../x", "a path that leads out with \"..\""},
      {'-', "-rw-r--r--", "./x/..", "a path that leads out with \"..\""},
  };
  for (auto const& row : rows) {
    Member m;
    m.type = row.type;
    m.mode = row.mode;
    m.name = row.name;
    EXPECT_EQ(refusal(m), row.why) << row.mode << " " << row.name;
  }
}

}  // namespace
