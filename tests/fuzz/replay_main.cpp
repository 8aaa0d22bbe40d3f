// The plain main of a fuzzing program, for the test suite: each file named,
// and each file of each folder named (in name order), goes once to the
// program's target. No fuzzing. A fault ends the program as under
// libFuzzer: a sanitizer report, an uncaught exception, a signal; and so
// do an allocation above 64 MiB, which no reader needs for inputs
// of a few kilobytes (a size read from the input and allocated unchecked),
// and an input that takes longer than kSecondsPerInput (a loop).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "fuzz/fuzz_support.h"

namespace {

constexpr unsigned kSecondsPerInput = 10;

void out_of_time(int) {
  static char const text[] = "replay: the input took longer than its time (a loop?)\n";
  ssize_t const written = ::write(STDERR_FILENO, text, sizeof text - 1);
  (void)written;
  std::abort();
}

namespace fs = boost::filesystem;

std::vector<fs::path> inputs_of(fs::path const& argument) {
  std::vector<fs::path> inputs;
  if (!fs::is_directory(argument)) {
    inputs.push_back(argument);
    return inputs;
  }
  for (auto const& entry : fs::directory_iterator(argument))
    if (fs::is_regular_file(entry.path())) inputs.push_back(entry.path());
  std::sort(inputs.begin(), inputs.end());
  return inputs;
}

}  // namespace

// GCC names AddressSanitizer by a macro, clang by a feature test.
#if defined(__SANITIZE_ADDRESS__)
#define KS_FUZZ_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KS_FUZZ_ASAN 1
#endif
#endif

#if defined(KS_FUZZ_ASAN)
// The sanitizer's own bound (a report, then the end); ASAN_OPTIONS may add
// to it.
extern "C" char const* __asan_default_options() { return "max_allocation_size_mb=64"; }
#else
constexpr std::size_t kMaxAllocationMb = 64;
constexpr std::size_t kMaxAllocation = kMaxAllocationMb << 20;

// Every new of the program (the readers' strings and containers) passes
// here; malloc() stays glibc's, so the default delete matches.
void* operator new(std::size_t size) {
  if (size > kMaxAllocation) {
    std::fprintf(stderr, "replay: an allocation of %zu bytes, above the bound of %zu MiB\n", size, kMaxAllocationMb);
    std::abort();
  }
  if (void* pointer = std::malloc(size == 0 ? 1 : size)) return pointer;
  throw std::bad_alloc();
}
#endif

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE-OR-FOLDER...\n", argv[0]);
    return 2;
  }
  LLVMFuzzerInitialize(&argc, &argv);
  ::signal(SIGALRM, out_of_time);
  std::size_t count = 0;
  for (int i = 1; i < argc; ++i) {
    for (fs::path const& input : inputs_of(argv[i])) {
      std::ifstream in(input.string(), std::ios::binary);
      if (!in) {
        std::fprintf(stderr, "replay: cannot read %s\n", input.c_str());
        return 1;
      }
      std::string const data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::fprintf(stderr, "replay: %s (%zu bytes)\n", input.c_str(), data.size());
      ::alarm(kSecondsPerInput);
      LLVMFuzzerTestOneInput(reinterpret_cast<std::uint8_t const*>(data.data()), data.size());
      ::alarm(0);
      ++count;
    }
  }
  if (count == 0) {
    std::fprintf(stderr, "replay: no input found\n");
    return 1;
  }
  std::fprintf(stderr, "replay: %zu inputs, no fault\n", count);
  return 0;
}
