// Saved descriptions whose first collection names just under as many
// elements as the reader's bound on the input allows (half of what is left
// after the count), followed by as many real elements as the file has room
// for, in their shortest form: what a damaged or hostile store can hold
// within the 16 MiB a description may have. A reader that sizes the
// collection from its count allocates hundreds of MiB; one that only grows
// it element by element still reaches hundreds of MiB on the real elements.
#pragma once

#include <cstddef>
#include <string>

namespace kstest {

enum class CountShape {
  vm_metadata,         // vm.config: the metadata pairs
  vm_addresses,        // vm.config: the addresses (after an empty metadata)
  volume_attachments,  // <id>.conf: the attachments (after an empty metadata)
};

struct CountedText {
  std::string name;          // a file name, ending in ".vm.config" or ".conf"
  bool volume;               // a volume description, else a vm.config
  std::string text;          // exactly the size asked for
  std::size_t count;         // what the collection names
  std::size_t element_size;  // sizeof one element in memory
};

constexpr std::size_t kCountShapeSize = 15u << 20;

CountedText counted_text(CountShape shape, std::size_t size = kCountShapeSize);

}  // namespace kstest
