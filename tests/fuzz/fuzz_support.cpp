/*
 * Sets up logging once per process and gives the fuzz programs their scratch files.
 * LLVMFuzzerInitialize raises the log level to Debug, then drops the log and standard output
 * unless KS_FUZZ_LOG is exactly "1". scratch_directory makes its folder on first use; write_file
 * replaces a file whole, and each aborts when the filesystem fails.
 */
#include "fuzz/fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>

#include <boost/filesystem.hpp>

#include "support/log/ks_log.h"

namespace {

class Discarded : public KsDestination::KsLogger {
 protected:
  int write_log_impl(std::string const&) override { return 0; }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Debug: every message is built and formatted, as in the program.
  KsLogStream::set_global_log_level(KsLogLvl::Debug);
  char const* keep = std::getenv("KS_FUZZ_LOG");
  if (keep == nullptr || std::strcmp(keep, "1") != 0) {
    KsLogStream::set_default_loggers(std::unique_ptr<KsDestination::KsLogger>(new Discarded));
    // With no buffer, writes to std::cout set its badbit and print nothing.
    std::cout.rdbuf(nullptr);
  }
  return 0;
}

namespace ks_fuzz {

std::string const& scratch_directory() {
  // The static is built once, so only the first call touches the filesystem.
  static std::string const path = [] {
    std::string const directory = "/opt/kestrova/var/fuzz";
    boost::system::error_code ec;
    boost::filesystem::create_directories(directory, ec);
    if (ec) {
      std::fprintf(stderr, "%s: %s\n", directory.c_str(), ec.message().c_str());
      std::abort();
    }
    return directory;
  }();
  return path;
}

void write_file(std::string const& path, std::string const& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing before the check also catches a failure to flush the buffered bytes.
  out.close();
  if (!out) {
    std::fprintf(stderr, "cannot write the input to %s\n", path.c_str());
    std::abort();
  }
}

}  // namespace ks_fuzz
