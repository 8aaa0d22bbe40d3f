// A reader of the text archives of the saved descriptions that never trusts
// a length or a count it reads: a backup store may be damaged or made by
// someone else, and the stock reader allocates whatever size a file names.
//
// It reads exactly the format of boost::archive::text_iarchive (with the
// header, no flags) and differs only in refusing, before anything is
// allocated for it, a string longer than what is left of the input or a
// collection of more elements than what is left could hold (every element of
// a text archive takes at least a digit and a separator, two bytes).
#pragma once

#include <cstddef>
#include <istream>
#include <stdexcept>
#include <string>

#include <boost/archive/text_iarchive.hpp>
#include <boost/serialization/collection_size_type.hpp>

namespace rustack_archive {

// What the reader throws for a length or count beyond the input.
class bound_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class bounded_text_iarchive : public boost::archive::text_iarchive_impl<bounded_text_iarchive> {
 public:
  // Reads the archive header at once (archive_exception when it is none);
  // `is` must be seekable, its end is the bound of every length.
  explicit bounded_text_iarchive(std::istream& is);
  ~bounded_text_iarchive() override = default;

 private:
  using base = boost::archive::text_iarchive_impl<bounded_text_iarchive>;
  friend class boost::archive::detail::interface_iarchive<bounded_text_iarchive>;
  friend class boost::archive::basic_text_iarchive<bounded_text_iarchive>;
  friend class boost::archive::load_access;

  using base::load;
  void load(std::string& s);
  void load(boost::serialization::collection_size_type& count);

  // Bytes from the read position to the end of the input; 0 when the stream
  // cannot tell.
  std::size_t left();

  std::istream::pos_type end_;
};

}  // namespace rustack_archive
