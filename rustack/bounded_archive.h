// A reader of the text archives of the saved descriptions that never trusts
// a length or a count it reads: a backup store may be damaged or made by
// someone else, and the stock reader allocates whatever size a file names.
//
// It reads exactly the format of boost::archive::text_iarchive (with the
// header, no flags) and differs only in refusing, before anything is
// allocated for it, a string longer than what is left of the input, a
// collection of more elements than what is left could hold (every element of
// a text archive takes at least a digit and a separator, two bytes), and
// whatever would take more memory than is left of its description_budget
// (rustack/description_budget.h). A vector's storage is reserved at the
// count it was charged for, once that count has passed both bounds (see
// load() below).
#pragma once

#include <cstddef>
#include <ios>
#include <istream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

#include <boost/archive/text_iarchive.hpp>
#include <boost/serialization/collection_size_type.hpp>
#include <boost/serialization/item_version_type.hpp>
#include <boost/serialization/library_version_type.hpp>
#include <boost/serialization/nvp.hpp>
#include <boost/serialization/vector.hpp>

#include "rustack/description_budget.h"

namespace rustack_archive {

// What the reader throws for a length or count beyond the input or the
// memory budget.
class bound_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A seekable input stream over bytes it neither owns nor copies, which must
// outlive it: a description is read into memory once and parsed in place.
class text_view_stream : public std::istream {
 public:
  text_view_stream(char const* data, std::size_t size);
  text_view_stream(text_view_stream const&) = delete;
  text_view_stream& operator=(text_view_stream const&) = delete;

 private:
  class buffer : public std::streambuf {
   public:
    buffer(char const* data, std::size_t size);

   protected:
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override;
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;
  };
  buffer buffer_;
};

class bounded_text_iarchive : public boost::archive::text_iarchive_impl<bounded_text_iarchive> {
 public:
  // Reads the archive header at once (archive_exception when it is none);
  // `is` must be seekable, its end is the bound of every length. What the
  // archive reads takes from `budget`, which must outlive it.
  bounded_text_iarchive(std::istream& is, description_budget& budget);
  ~bounded_text_iarchive() override = default;

  // Takes `count` elements of `element_size` bytes from the budget;
  // bound_error when less is left.
  void admit_collection(std::size_t count, std::size_t element_size);
  // Takes the `size` of the record about to be read; bound_error when less
  // is left.
  void admit_record(std::size_t size);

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

  // "where N bytes of memory are left for the descriptions"
  std::string memory_left() const;

  description_budget& budget_;
  std::istream::pos_type end_;
  bool header_read_ = false;  // the header's signature is not kept, so not charged
};

// The library's loader default-constructs as many elements as the count
// names before it reads one. This one, more specialised and found by
// argument-dependent lookup, charges the count first, then reserves exactly
// that much (grown element by element, a vector would hold up to twice its
// elements, and its old storage beside the new while it grows) and
// constructs only the elements the input really holds. The text read is the
// same: the count, the item version (for the library versions that write
// it), the elements.
template <class U, class Allocator>
void load(bounded_text_iarchive& ar, std::vector<U, Allocator>& t, unsigned int /*version*/) {
  boost::serialization::collection_size_type count;
  ar >> BOOST_SERIALIZATION_NVP(count);
  ar.admit_collection(count, sizeof(U));
  if (boost::serialization::library_version_type(3) < ar.get_library_version()) {
    boost::serialization::item_version_type item_version(0);
    ar >> BOOST_SERIALIZATION_NVP(item_version);
  }
  std::vector<U, Allocator>().swap(t);
  t.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    t.emplace_back();
    ar >> boost::serialization::make_nvp("item", t.back());
  }
}

}  // namespace rustack_archive
