/*
 * Reads text archives while bounding every size the input names. A read-only streambuf over
 * borrowed bytes supports seeking, so the archive can record where its input ends when it is
 * constructed. Before anything is allocated, each string length and collection count is checked
 * against the bytes still unread. String bytes, admitted collections and records are also charged
 * to the description budget. A size that exceeds either bound throws bound_error naming the
 * figures involved.
 */
#include "rustack/bounded_archive.h"

// The library builds these templates only for its own archive classes.
#include <boost/archive/impl/archive_serializer_map.ipp>
#include <boost/archive/impl/basic_text_iarchive.ipp>
#include <boost/archive/impl/text_iarchive_impl.ipp>

namespace rustack_archive {

namespace {

// Positions through the buffer, which leaves the stream's state as the
// reading left it (tellg() fails on a stream at its end).
std::istream::pos_type position(std::istream& is) { return is.rdbuf()->pubseekoff(0, std::ios::cur, std::ios::in); }

// Finds the end offset and seeks back to where reading stood. A stream that cannot seek yields -1,
// which left() turns into 0 bytes.
std::istream::pos_type end_of(std::istream& is) {
  std::istream::pos_type const here = position(is);
  std::istream::pos_type const end = is.rdbuf()->pubseekoff(0, std::ios::end, std::ios::in);
  is.rdbuf()->pubseekpos(here, std::ios::in);
  return end;
}

}  // namespace

text_view_stream::buffer::buffer(char const* data, std::size_t size) {
  // The get area is only read: sputbackc writes nothing, and the default
  // pbackfail refuses a character that differs.
  char* const begin = const_cast<char*>(data);
  setg(begin, begin, begin + size);
}

std::streambuf::pos_type text_view_stream::buffer::seekoff(off_type off, std::ios_base::seekdir dir,
                                                           std::ios_base::openmode which) {
  off_type const size = egptr() - eback();
  off_type base = 0;
  if (dir == std::ios_base::cur) base = gptr() - eback();
  else if (dir == std::ios_base::end) base = size;
  // Refuses any target outside [0, size]. For example, with size 10 and the read position at 4,
  // seekoff(-5, cur) gives base 4, and -5 < -4 returns -1 with the position unchanged.
  if ((which & std::ios_base::in) == 0 || off < -base || off > size - base) return pos_type(off_type(-1));
  setg(eback(), eback() + base + off, egptr());
  return pos_type(base + off);
}

std::streambuf::pos_type text_view_stream::buffer::seekpos(pos_type pos, std::ios_base::openmode which) {
  return seekoff(off_type(pos), std::ios_base::beg, which);
}

text_view_stream::text_view_stream(char const* data, std::size_t size)
    : std::istream(nullptr), buffer_(data, size) {
  // The istream base is built before buffer_ exists, so it starts with a null buffer and is
  // attached here.
  rdbuf(&buffer_);
}

bounded_text_iarchive::bounded_text_iarchive(std::istream& is, description_budget& budget)
    : base(is, 0), budget_(budget), end_(end_of(is)) {
  init();
  // Set only after init() has loaded the header, so the header's signature string passes through
  // load(std::string&) without being charged.
  header_read_ = true;
}

std::size_t bounded_text_iarchive::left() {
  std::istream::pos_type const here = position(is);
  if (here == std::istream::pos_type(-1) || end_ == std::istream::pos_type(-1) || here > end_) return 0;
  return static_cast<std::size_t>(end_ - here);
}

void bounded_text_iarchive::load(std::string& s) {
  std::size_t size = 0;
  *this->This() >> size;
  // Consuming the separator first means `available` counts only the characters that can follow it.
  is.get();  // the blank between the length and the characters
  std::size_t const available = left();
  if (size > available)
    throw bound_error("the archive names a string of " + std::to_string(size) + " bytes where " +
                      std::to_string(available) + " bytes are left");
  if (header_read_ && !budget_.take(size, 1))
    throw bound_error("the archive names a string of " + std::to_string(size) + " bytes" + memory_left());
  s.resize(size);
  // An empty string reads nothing, so &s[0] is never used on an empty string.
  if (size > 0) is.read(&s[0], static_cast<std::streamsize>(size));
}

void bounded_text_iarchive::load(boost::serialization::collection_size_type& count) {
  std::size_t n = 0;
  base::load(n);
  std::size_t const available = left();
  // Each element takes at least two bytes, so with 9 bytes left at most 4 elements fit; a count of
  // 5 is refused.
  if (n > available / 2)
    throw bound_error("the archive names a collection of " + std::to_string(n) + " elements where " +
                      std::to_string(available) + " bytes are left");
  count = boost::serialization::collection_size_type(n);
}

void bounded_text_iarchive::admit_collection(std::size_t count, std::size_t element_size) {
  if (!budget_.take(count, element_size))
    throw bound_error("the archive names a collection of " + std::to_string(count) + " elements of " +
                      std::to_string(element_size) + " bytes" + memory_left());
}

void bounded_text_iarchive::admit_record(std::size_t size) {
  if (!budget_.take(1, size))
    throw bound_error("the archive names a record of " + std::to_string(size) + " bytes" + memory_left());
}

std::string bounded_text_iarchive::memory_left() const {
  return " where " + std::to_string(budget_.left()) + " bytes of memory are left for the descriptions";
}

}  // namespace rustack_archive

template class boost::archive::basic_text_iarchive<rustack_archive::bounded_text_iarchive>;
template class boost::archive::text_iarchive_impl<rustack_archive::bounded_text_iarchive>;
template class boost::archive::detail::archive_serializer_map<rustack_archive::bounded_text_iarchive>;
