// A process whose main thread ends while another of its threads runs on:
// /proc/<pid>/stat then shows it as a zombie ("Z"), though it still runs.
// It ignores SIGTERM, prints "pid P" and keeps its standard output open.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

namespace {

void* run_on(void*) {
  for (;;) ::pause();
  return nullptr;
}

}  // namespace

int main() {
  ::signal(SIGTERM, SIG_IGN);
  std::printf("pid %d\n", static_cast<int>(::getpid()));
  std::fflush(stdout);
  pthread_t thread;
  if (::pthread_create(&thread, nullptr, run_on, nullptr) != 0) return 1;
  ::pthread_exit(nullptr);
}
