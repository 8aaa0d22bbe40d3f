// What the fuzzing programs of this folder share: libFuzzer's two entry
// points (one program per reader defines LLVMFuzzerTestOneInput; the
// initialisation is here), and the scratch files an input is written to.
//
// Every program runs inside the test sandbox (tests/sandbox/ks-sandbox) and
// refuses to start outside it: the first log message of a process writes
// the logger's configuration under /opt/kestrova, and the readers read
// their fixed paths there. The log is dropped unless KS_FUZZ_LOG=1 is set,
// standard output too (a libFuzzer report goes to standard error).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size);

namespace ks_fuzz {

inline std::string text_of(std::uint8_t const* data, std::size_t size) {
  return std::string(reinterpret_cast<char const*>(data), size);
}

// A folder of the sandbox's private /opt for the inputs written as files.
std::string const& scratch_directory();

// Writes `text` as the whole file at `path`; aborts when it cannot, since a
// run that silently reads an old input finds nothing.
void write_file(std::string const& path, std::string const& text);

}  // namespace ks_fuzz
