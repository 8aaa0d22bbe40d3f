// Writes the saved descriptions of kstest::counted_text into the folder
// named, for the replay of saved_descriptions: inputs of 15 MiB, too large
// to keep in the tree.
#include <cstdio>
#include <fstream>
#include <string>

#include "rustack/count_shapes.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  using kstest::CountShape;
  for (CountShape shape : {CountShape::vm_metadata, CountShape::vm_addresses, CountShape::volume_attachments}) {
    kstest::CountedText const t = kstest::counted_text(shape);
    std::string const path = std::string(argv[1]) + "/" + t.name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(t.text.data(), static_cast<std::streamsize>(t.text.size()));
    out.close();
    if (!out) {
      std::fprintf(stderr, "%s: cannot write %s\n", argv[0], path.c_str());
      return 1;
    }
  }
  return 0;
}
