#include "framework/resource_list.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/parse_options.hpp>

#include "support/log/ks_log.h"
#include "support/utils/quoting.h"
#include "support/utils/regular_file.h"

namespace json = boost::json;

namespace {

// A list of resource paths: far above any real one.
constexpr std::uint64_t kMaxResourceListSize = 16u << 20;
// Boost.JSON's own bound, as for every other JSON the module reads; the
// paths stand two levels deep.
constexpr std::size_t kMaxResourceListDepth = json::parse_options().max_depth;

// The bytes the list's former reader let through in a string: ASCII, and a
// lead byte of 0xc0 to 0xf7 followed by as many continuation bytes as it
// announces (no check of overlong forms or of the code point's range).
// Escapes are decoded already; they always give such sequences.
bool is_accepted_text(std::string const& text) {
  for (std::size_t i = 0; i < text.size();) {
    auto const c = static_cast<unsigned char>(text[i++]);
    if (c < 0x80) continue;
    int const trailing = c >= 0xf8 ? -1 : c >= 0xf0 ? 3 : c >= 0xe0 ? 2 : c >= 0xc0 ? 1 : -1;
    if (trailing < 0) return false;
    for (int k = 0; k < trailing; ++k, ++i)
      if (i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) return false;
  }
  return true;
}

// Collects, in file order, the text of every member named "path" of every
// element of the top-level value: a string as decoded, a number as written,
// true, false and null as words, an object or array as "" (what a property
// tree holds for them). Duplicate members all count.
class path_collector {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  // `parsed` is the text given to the parser, `written` the file's text at
  // the same offsets (they differ only in overlong exponents).
  path_collector(std::list<std::string>& paths, char const* parsed, std::string const& written)
      : paths_(paths), parsed_(parsed), written_(written) {}

  std::string const& reason() const { return reason_; }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return open(true); }
  bool on_object_end(std::size_t, json::error_code&) { return close(); }
  bool on_array_begin(json::error_code&) { return open(false); }
  bool on_array_end(std::size_t, json::error_code&) { return close(); }
  bool on_key_part(json::string_view part, std::size_t, json::error_code&) { return append(part); }
  bool on_key(json::string_view part, std::size_t, json::error_code& ec) {
    append(part);
    if (!checked(ec)) return false;
    key_.swap(text_);
    text_.clear();
    return true;
  }
  bool on_string_part(json::string_view part, std::size_t, json::error_code&) { return append(part); }
  bool on_string(json::string_view part, std::size_t, json::error_code& ec) {
    append(part);
    return checked(ec) && scalar();
  }
  bool on_number_part(json::string_view part, json::error_code&) { return append_written(part); }
  bool on_int64(std::int64_t, json::string_view part, json::error_code&) { return append_written(part) && scalar(); }
  bool on_uint64(std::uint64_t, json::string_view part, json::error_code&) { return append_written(part) && scalar(); }
  bool on_double(double, json::string_view part, json::error_code&) { return append_written(part) && scalar(); }
  bool on_bool(bool value, json::error_code&) {
    text_ = value ? "true" : "false";
    return scalar();
  }
  bool on_null(json::error_code&) {
    text_ = "null";
    return scalar();
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  // A member of an element of the top-level value, named "path".
  bool is_path_member() const { return in_object_.size() == 2 && in_object_.back() && key_ == "path"; }

  bool open(bool object) {
    if (is_path_member()) paths_.emplace_back();
    in_object_.push_back(object);
    return true;
  }
  bool close() {
    in_object_.pop_back();
    return true;
  }
  bool append(json::string_view part) {
    text_.append(part.data(), part.size());
    return true;
  }
  // A number's text as the file has it (the parser's parts point into the
  // text it was given).
  bool append_written(json::string_view part) {
    text_.append(written_, static_cast<std::size_t>(part.data() - parsed_), part.size());
    return true;
  }
  bool checked(json::error_code& ec) {
    if (is_accepted_text(text_)) return true;
    reason_ = "invalid code sequence";
    ec = json::error::syntax;
    return false;
  }
  bool scalar() {
    if (is_path_member()) paths_.push_back(text_);
    text_.clear();
    return true;
  }

  std::list<std::string>& paths_;
  char const* parsed_;
  std::string const& written_;
  std::vector<bool> in_object_;  // one per open container, innermost last
  std::string key_;              // the name of the member being read
  std::string text_;             // the key, string or number being read
  std::string reason_;
};

// Boost.JSON refuses an exponent beyond the range of an int, which the list's
// former reader took like any other: the text to parse has each exponent of
// more than nine digits written as zeros, and the collector takes numbers
// from the file's own text. Digits stay digits, so what is valid JSON stays
// so and what is not stays not.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string with_short_exponents(std::string text, std::size_t from) {
  bool in_string = false;
  for (std::size_t i = from; i < text.size(); ++i) {
    char const c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    if ((c != 'e' && c != 'E') || i == from || !is_digit(text[i - 1])) continue;
    std::size_t digits = i + 1;
    if (digits < text.size() && (text[digits] == '+' || text[digits] == '-')) ++digits;
    std::size_t end = digits;
    while (end < text.size() && is_digit(text[end])) ++end;
    if (end - digits > 9) text.replace(digits, end - digits, end - digits, '0');
    i = end - 1;
  }
  return text;
}

// The paths of a list's text, or false with the reason. Valid JSON (with the
// list's one old leniency in strings, above) of at most kMaxResourceListDepth
// levels; an EF byte at the start opens a byte-order mark of three bytes,
// which is skipped whatever the other two are.
bool collect_paths(std::string const& content, std::list<std::string>& paths, std::string& reason) {
  std::size_t const skipped =
      !content.empty() && static_cast<unsigned char>(content[0]) == 0xef ? std::min<std::size_t>(3, content.size()) : 0;
  json::parse_options options;
  options.max_depth = kMaxResourceListDepth;
  options.allow_invalid_utf8 = true;  // checked by the collector instead
  std::string const parsed = with_short_exponents(content, skipped);
  json::basic_parser<path_collector> parser(options, paths, parsed.data(), content);
  json::error_code ec;
  std::size_t const used = parser.write_some(false, parsed.data() + skipped, parsed.size() - skipped, ec);
  if (!ec && skipped + used == content.size()) return true;
  if (!ec)
    reason = "data after the value";
  else if (!parser.handler().reason().empty())
    reason = parser.handler().reason();
  else if (ec == json::error::too_deep)
    reason = "nested deeper than " + std::to_string(kMaxResourceListDepth) + " levels";
  else
    reason = ec.message();
  reason += " at byte " + std::to_string(skipped + used);
  return false;
}

}  // namespace

void ResourceList::clear() { resources.clear(); }

bool ResourceList::is_empty() const { return resources.empty(); }

bool ResourceList::check_local_restrictions(std::vector<std::string> const& restrictions) const {
  for (auto const& restriction : restrictions) {
    for (auto const& resource : resources) {
      if (resource == restriction) {
        KsLogStream(KsLogLvl::Error) << __PRETTY_FUNCTION__ << ": Unable to backup this resource from ResourceList: "
                                     << kestrova::as_one_line(resource) << ". Local restriction" << std::endl;
        return false;
      }
    }
  }
  return true;
}

bool ResourceList::parse_json_file(std::string const& path) {
  clear();
  kestrova::file_content const file = kestrova::read_regular_file(path, kMaxResourceListSize);
  if (file.status == kestrova::open_status::missing) {
    KsLogStream(KsLogLvl::Error) << __PRETTY_FUNCTION__ << ": resource list file does not exist: "
                                 << kestrova::as_one_line(path) << std::endl;
    return false;
  }
  if (!file.ok()) {
    KsLogStream(KsLogLvl::Error) << __PRETTY_FUNCTION__ << ": " << file.error << std::endl;
    return false;
  }
  std::list<std::string> paths;
  std::string reason;
  if (!collect_paths(file.text, paths, reason)) {
    KsLogStream(KsLogLvl::Error) << __PRETTY_FUNCTION__ << ": json parser error: " << kestrova::as_one_line(path)
                                 << ": " << reason << std::endl;
    return false;
  }
  resources.swap(paths);
  if (resources.empty()) {
    KsLogStream(KsLogLvl::Warning) << __PRETTY_FUNCTION__ << ": there is no any resource in json file: "
                                   << kestrova::as_one_line(path) << std::endl;
  }
  return true;
}
