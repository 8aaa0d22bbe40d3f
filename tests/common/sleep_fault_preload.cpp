// Preloaded (LD_PRELOAD, first) into the module under test: one chosen sleep
// throws, so that a test can make an exception come out of a step of the
// program that never throws on its own with the stand-ins (the guest step of
// a clean-up, say). KS_SLEEP_FAULT="<milliseconds>:<path>": the first call of
// nanosleep for exactly that long made once the file <path> exists throws
// std::runtime_error instead of sleeping; every other call sleeps as the
// next library in line (libfaketime, or the C library) makes it. The test
// makes the file while the program cannot sleep (it waits for a reply the
// stand-in cloud holds back), so the sleep that throws is the first one
// after that. The program's own pauses are std::this_thread::sleep_for,
// which calls nanosleep from the program's code: the exception unwinds
// through it as one of its own would.
#include <dlfcn.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {

using nanosleep_fn = int (*)(timespec const*, timespec*);

struct fault {
  long long nanoseconds = -1;  // none chosen
  std::string armed_by;
  bool thrown = false;
};

fault read_fault() {
  fault f;
  char const* text = std::getenv("KS_SLEEP_FAULT");
  if (!text) return f;
  char* end = nullptr;
  long long const ms = std::strtoll(text, &end, 10);
  if (*end != ':' || ms < 0 || end[1] == '\0') return f;
  f.nanoseconds = ms * 1000000LL;
  f.armed_by = end + 1;
  return f;
}

}  // namespace

extern "C" int nanosleep(timespec const* request, timespec* remaining) {
  static fault chosen = read_fault();
  static nanosleep_fn const next = reinterpret_cast<nanosleep_fn>(::dlsym(RTLD_NEXT, "nanosleep"));
  if (request && !chosen.thrown && chosen.nanoseconds >= 0 &&
      request->tv_sec * 1000000000LL + request->tv_nsec == chosen.nanoseconds &&
      ::access(chosen.armed_by.c_str(), F_OK) == 0) {
    chosen.thrown = true;
    throw std::runtime_error("injected fault: a sleep of " + std::to_string(chosen.nanoseconds / 1000000) + " ms");
  }
  return next(request, remaining);
}
