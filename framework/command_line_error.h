// The message of a command-line error of Boost.Program_options, built here.
// The library's own what() replaces each placeholder ("%canonical_option%",
// "%value%", ...) again and again until none is left, so an option name or
// value that holds one ("--x%canonical_option%") never ends it: the run
// would spin at full CPU for good. Never call what() on such an error.
#pragma once

#include <string>

#include <boost/program_options/errors.hpp>

namespace kestrova::command_line {

// The library's wording of `error`, with each name and value put in once and
// never read again, so a placeholder inside one stays as it is; one that
// stands in single quotes is quoted as kestrova::as_quoted_single quotes
// (unchanged unless it holds a quote or a backslash). Errors without names
// or values keep their fixed text. The result may hold line breaks of the
// user's text: write it with kestrova::as_one_line.
std::string error_text(boost::program_options::error const& error);

}  // namespace kestrova::command_line
