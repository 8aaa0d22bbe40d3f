#include "framework/command_line_error.h"

#include <map>
#include <set>
#include <utility>
#include <vector>

#include <boost/program_options/cmdline.hpp>

#include "support/utils/quoting.h"

namespace po = boost::program_options;

namespace {

// The library keeps an error's names and values in protected members; a
// class derived from the error may name them, and the pointers it forms read
// them from any error of that kind. Never made, only named.
struct ErrorFields : po::error_with_option_name {
  using Texts = std::map<std::string, std::string>;
  using Defaults = std::map<std::string, std::pair<std::string, std::string>>;

  static Texts const& texts(po::error_with_option_name const& e) { return e.*(&ErrorFields::m_substitutions); }
  static Defaults const& defaults(po::error_with_option_name const& e) {
    return e.*(&ErrorFields::m_substitution_defaults);
  }
  static int style(po::error_with_option_name const& e) { return e.*(&ErrorFields::m_option_style); }
  static std::string prefix(po::error_with_option_name const& e) {
    return (e.*(&ErrorFields::get_canonical_option_prefix))();
  }
};

// Every occurrence of `from` in `text` replaced by `to`, the result never
// searched again.
std::string replace_all(std::string const& text, std::string const& from, std::string const& to) {
  std::string out;
  std::size_t begin = 0;
  for (std::size_t at; (at = text.find(from, begin)) != std::string::npos; begin = at + from.size())
    out.append(text, begin, at - begin).append(to);
  return out.append(text, begin, std::string::npos);
}

// The template of an ambiguous long option names its matches, as the
// library words it (a short option has only one).
std::string ambiguous_template(po::ambiguous_option const& e) {
  std::string text = e.m_error_template;
  int const style = ErrorFields::style(e);
  if (style == po::command_line_style::allow_dash_for_short || style == po::command_line_style::allow_slash_for_short)
    return text;
  std::set<std::string> const unique(e.alternatives().begin(), e.alternatives().end());
  if (unique.empty()) return text;
  std::vector<std::string> const names(unique.begin(), unique.end());
  text += " and matches ";
  if (names.size() > 1) {
    for (std::size_t i = 0; i + 1 < names.size(); ++i) text += "'%prefix%" + names[i] + "', ";
    text += "and ";
  }
  if (e.alternatives().size() > 1 && names.size() == 1) text += "different versions of ";
  return text + "'%prefix%" + names.back() + "'";
}

// One pass over the template: each "%name%" of a known name becomes its
// text, "'%name%'" its text in single quotes; what was put in is not read
// again.
std::string fill_in(std::string const& pattern, ErrorFields::Texts const& texts) {
  std::string out;
  bool after_quote = false;  // the last character written is a quote of the template
  std::size_t i = 0;
  while (i < pattern.size()) {
    std::size_t const close = pattern[i] == '%' ? pattern.find('%', i + 1) : std::string::npos;
    auto const found = close == std::string::npos ? texts.end() : texts.find(pattern.substr(i + 1, close - i - 1));
    if (found == texts.end()) {
      after_quote = pattern[i] == '\'';
      out += pattern[i++];
      continue;
    }
    bool const quoted = after_quote && close + 1 < pattern.size() && pattern[close + 1] == '\'';
    after_quote = false;
    if (quoted) {
      out.pop_back();
      out += kestrova::as_quoted_single(found->second);
      i = close + 2;
    } else {
      out += found->second;
      i = close + 1;
    }
  }
  return out;
}

}  // namespace

namespace kestrova::command_line {

std::string error_text(po::error const& error) {
  auto const* named = dynamic_cast<po::error_with_option_name const*>(&error);
  if (!named) return error.what();  // a fixed text
  auto const* ambiguous = dynamic_cast<po::ambiguous_option const*>(named);
  std::string pattern = ambiguous ? ambiguous_template(*ambiguous) : named->m_error_template;

  ErrorFields::Texts texts = ErrorFields::texts(*named);
  texts["canonical_option"] = named->get_option_name();
  texts["prefix"] = ErrorFields::prefix(*named);
  // A missing text takes the library's wording without it ("option" for
  // "option '%canonical_option%'"), applied to the template alone.
  for (auto const& d : ErrorFields::defaults(*named)) {
    auto const text = texts.find(d.first);
    if (text == texts.end() || text->second.empty()) pattern = replace_all(pattern, d.second.first, d.second.second);
  }
  return fill_in(pattern, texts);
}

}  // namespace kestrova::command_line
