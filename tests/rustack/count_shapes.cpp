#include "count_shapes.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "rustack/records.h"

namespace kstest {

namespace {

// The text before the count: the header, the record's own class data and
// every field before the collection, empty (as the library writes them).
char const kVmPrefix[] = "22 serialization::archive 19 0 0 0  0  0  0  0  0 0 ";
char const kVmAddressesPrefix[] = "22 serialization::archive 19 0 0 0  0  0  0  0  0 0 0 0 0  0  0  0  0 0 ";
char const kVolumeAttachmentsPrefix[] =
    "22 serialization::archive 19 0 0 0  0  0  0  0  0  0  0  0  0 0 0 0 0  0  0  0  0  0  0 0 ";

CountedText shaped(std::string name, bool volume, std::string const& prefix, std::string const& element,
                   std::size_t element_size, std::size_t size) {
  // After the count: the item version, the element's class data, then
  // elements of empty strings, each "0" and one blank.
  std::string const between = " 0 0 0 ";
  for (std::size_t digits = 1; digits < 20; ++digits) {
    if (size < prefix.size() + digits + between.size()) break;
    std::size_t const left = size - prefix.size() - digits;
    std::size_t const count = left / 2 - 1;
    if (std::to_string(count).size() != digits) continue;
    std::string text = prefix + std::to_string(count) + between;
    text.reserve(size);
    while (text.size() + element.size() <= size) text += element;
    text.append(size - text.size(), ' ');
    return {std::move(name), volume, std::move(text), count, element_size};
  }
  throw std::invalid_argument("counted_text: no count fits " + std::to_string(size) + " bytes");
}

}  // namespace

CountedText counted_text(CountShape shape, std::size_t size) {
  switch (shape) {
    case CountShape::vm_metadata:
      return shaped("metadata_count.vm.config", false, kVmPrefix, "0 0 ",
                    sizeof(std::pair<std::string, std::string>), size);
    case CountShape::vm_addresses:
      return shaped("addresses_count.vm.config", false, kVmAddressesPrefix, "0 0 0 0 ", sizeof(vm_address),
                    size);
    case CountShape::volume_attachments:
      return shaped("attachments_count.conf", true, kVolumeAttachmentsPrefix, "0 0 0 ", sizeof(volume_attachment),
                    size);
  }
  throw std::invalid_argument("counted_text: no such shape");
}

}  // namespace kstest
