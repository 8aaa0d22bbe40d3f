/*
 * Shared helpers for every mode: descriptors that close themselves, read and write loops that
 * retry on EINTR and on short transfers, name escaping, path helpers, flushed output, and the
 * faults a test requests through the environment. Each failure is thrown as Failure, with the
 * errno text where a call failed. Temporary files work in three parts: register_temp writes a path
 * into a fixed slot, on_fatal_signal unlinks every filled slot, and that handler only runs once
 * install_signal_dispositions has set it. load_faults builds the faults that faults() later
 * returns.
 */
#include "support.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>

namespace ksfd {

namespace {

// This reads errno when it is called, so it has to run before any other failing call can overwrite
// errno.
std::string errno_text() { return std::strerror(errno); }

// Slots read by the signal handler: plain arrays, written only while the
// handled signals are blocked.
constexpr int kTempSlots = 8;
// A slot is free when its first byte is NUL. Fixed arrays keep the handler away from the heap and
// from std::string.
char g_temp_paths[kTempSlots][PATH_MAX];

// Saves the previous mask in old so the caller can restore it. While the signals are blocked, the
// handler can never see a slot that is half written.
void block_cleanup_signals(sigset_t& old) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) sigaddset(&set, s);
  sigprocmask(SIG_BLOCK, &set, &old);
}

// Once the files are removed, the default action is restored and the signal is raised again. It is
// delivered when the handler returns, so the process ends by that same signal.
extern "C" void on_fatal_signal(int sig) {
  for (auto& p : g_temp_paths)
    if (p[0]) unlink(p);
  signal(sig, SIG_DFL);
  raise(sig);
}

// A job-control stop is dropped by the kernel when the process group is
// orphaned, which depends on how the caller was started; stopping with
// SIGSTOP always works and SIGCONT resumes as usual.
extern "C" void on_tstp(int) { kill(getpid(), SIGSTOP); }

// This stays default-constructed, with active set to false, until load_faults replaces it.
Faults g_faults;

}  // namespace

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

// Without the self-check, moving an object into itself would close its own descriptor.
Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

// Releasing first means the destructor never closes the descriptor a second time, even when this
// close fails and throws.
void Fd::close_checked(std::string const& what) {
  int fd = release();
  if (fd >= 0 && ::close(fd) != 0) throw Failure("cannot close " + what + ": " + errno_text());
}

Fd open_or_fail(std::string const& path, int flags, mode_t mode) {
  // O_CLOEXEC is always added, so a program this process executes never inherits the descriptor.
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) throw Failure("cannot open " + path + ": " + errno_text());
  return Fd(fd);
}

size_t read_some(int fd, void* buf, size_t n, std::string const& what) {
  size_t done = 0;
  auto* p = static_cast<char*>(buf);
  while (done < n) {
    ssize_t r = ::read(fd, p + done, n - done);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw Failure("read error on " + what + ": " + errno_text());
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return done;
}

void write_all(int fd, void const* buf, size_t n, std::string const& what) {
  auto const* p = static_cast<char const*>(buf);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      throw Failure("write error on " + what + ": " + errno_text());
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void pwrite_all(int fd, void const* buf, size_t n, off_t at, std::string const& what) {
  auto const* p = static_cast<char const*>(buf);
  while (n > 0) {
    ssize_t w = ::pwrite(fd, p, n, at);
    if (w < 0) {
      if (errno == EINTR) continue;
      throw Failure("write error on " + what + ": " + errno_text());
    }
    p += w;
    at += w;
    n -= static_cast<size_t>(w);
  }
}

// Reads in chunks of 65536 bytes. A short chunk can only mean end of file. For a file of 70000
// bytes, the reads return 65536 and then 4464, and the loop stops. For a file of exactly 65536
// bytes, a further read returns 0.
std::string read_whole_file(std::string const& path) {
  Fd fd = open_or_fail(path, O_RDONLY);
  std::string data;
  char buf[65536];
  for (;;) {
    size_t n = read_some(fd.get(), buf, sizeof buf, path);
    data.append(buf, n);
    if (n < sizeof buf) break;
  }
  return data;
}

std::string first_line_of(std::string const& path) {
  std::string data = read_whole_file(path);
  // Without a line feed, find gives npos and substr returns the whole text.
  return data.substr(0, data.find('\n'));
}

std::string escape(std::string const& raw) {
  static char const hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : raw) {
    // Examples: 'a' stays as it is, a blank becomes %20, '%' becomes %25, and byte 0xFF becomes
    // %FF.
    if (c > ' ' && c < 0x7f && c != '%') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string unescape(std::string const& escaped) {
  std::string out;
  for (size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] != '%') {
      out += escaped[i];
      continue;
    }
    // Two characters must follow the '%'. A hi of -1 skips the read of the second one, so "%4" at
    // the end of the text throws instead of reading past it.
    int hi = i + 2 < escaped.size() ? hex_value(escaped[i + 1]) : -1;
    int lo = hi >= 0 ? hex_value(escaped[i + 2]) : -1;
    if (lo < 0) throw Failure("bad escape in name: " + escaped);
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string c_unescape(std::string const& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A backslash at the very end of the text is kept as it is.
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    char c = text[++i];
    switch (c) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case '\\': out += '\\'; break;
      case 'x': {
        int hi = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
        int lo = hi >= 0 && i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
        // An incomplete \x sequence is copied as "\x", and the characters after it are processed
        // as usual.
        if (lo < 0) {
          out += "\\x";
        } else {
          out += static_cast<char>(hi * 16 + lo);
          i += 2;
        }
        break;
      }
      // An unknown escape keeps its backslash, so "\q" stays "\q".
      default: out += '\\'; out += c;
    }
  }
  return out;
}

bool parse_uint(std::string const& text, uint64_t& value) {
  // At most 19 digits, so v stays below 10^19, which is under 2^64 and cannot overflow. Signs,
  // blanks and an empty text are all refused.
  if (text.empty() || text.size() > 19) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  value = v;
  return true;
}

std::string absolute_path(std::string const& path) {
  // A relative path is joined to the working directory, and "." or ".." are not resolved.
  if (!path.empty() && path[0] == '/') return path;
  char buf[PATH_MAX];
  if (!getcwd(buf, sizeof buf)) throw Failure("cannot get the working directory: " + errno_text());
  return std::string(buf) + "/" + path;
}

std::string dirname_of(std::string const& path) {
  auto slash = path.find_last_of('/');
  // Examples: "f" gives ".", "/f" gives "/", and "a/b/f" gives "a/b".
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string basename_of(std::string const& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.find_last_of('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

bool exists(std::string const& path) {
  struct stat st;
  // lstat counts a dangling symbolic link as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

void rename_or_fail(std::string const& from, std::string const& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    throw Failure("cannot rename " + from + " to " + to + ": " + errno_text());
}

void out_line(std::string const& line) { out_raw(line + "\n"); }

void out_raw(std::string const& text) {
  // Flushing after each write means the text has left the process even if a signal ends it right
  // afterwards.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void install_signal_dispositions() {
  // Whatever the caller ignored or blocked, this process must stop, resume
  // and end on the usual signals.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int s : {SIGCONT, SIGTTIN, SIGTTOU, SIGQUIT}) signal(s, SIG_DFL);

  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sigemptyset(&sa.sa_mask);
  // SA_RESTART resumes system calls that the stop and continue interrupted.
  sa.sa_flags = SA_RESTART;
  sa.sa_handler = on_tstp;
  sigaction(SIGTSTP, &sa, nullptr);

  sa.sa_handler = on_fatal_signal;
  // While one cleanup handler runs, all four signals are blocked, so no second handler can
  // interrupt it.
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) sigaddset(&sa.sa_mask, s);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) sigaction(s, &sa, nullptr);
}

void register_temp(std::string const& path) {
  // A path must fit in a slot together with its terminating NUL.
  if (path.size() >= PATH_MAX) throw Failure("path too long: " + path);
  sigset_t old;
  block_cleanup_signals(old);
  bool placed = false;
  for (auto& p : g_temp_paths) {
    // Registering the same path twice fills a second slot.
    if (!p[0]) {
      std::memcpy(p, path.c_str(), path.size() + 1);
      placed = true;
      break;
    }
  }
  // The mask is restored before throwing, so a failure never leaves these signals blocked.
  sigprocmask(SIG_SETMASK, &old, nullptr);
  if (!placed) throw Failure("too many temporary files");
}

void unregister_temp(std::string const& path) {
  sigset_t old;
  block_cleanup_signals(old);
  for (auto& p : g_temp_paths)
    if (p[0] && path == p) p[0] = '\0';
  sigprocmask(SIG_SETMASK, &old, nullptr);
}

std::string temp_name_for(std::string const& final_path) {
  // For example, "/d/f.txt" in process 42 gives "/d/.f.txt.part-42".
  return dirname_of(final_path) + "/." + basename_of(final_path) + ".part-" + std::to_string(getpid());
}

Faults const& faults() { return g_faults; }

namespace {
// An empty value is treated the same as an unset variable.
char const* env(char const* name) {
  char const* v = std::getenv(name);
  return v && *v ? v : nullptr;
}
// "NAME:VALUE" of a variable, split at its last ':'.
bool env_item(char const* name, std::string& item, std::string& value) {
  char const* t = env(name);
  if (!t) return false;
  std::string const text = t;
  size_t const colon = text.rfind(':');
  // Splitting at the last ':' lets the item itself contain colons: "a:b:12" gives item "a:b" and
  // value "12". A leading ':' would leave the item empty, so it is refused.
  if (colon == std::string::npos || colon == 0) throw Failure(std::string("bad value of ") + name + ": " + t);
  item = text.substr(0, colon);
  value = text.substr(colon + 1);
  return true;
}
unsigned env_uint(char const* name) {
  uint64_t v = 0;
  if (char const* t = env(name)) {
    // An unset variable gives 0. Anything that is not digits, or is above 3600000, throws.
    if (!parse_uint(t, v) || v > 3600000) throw Failure(std::string("bad value of ") + name + ": " + t);
  }
  return static_cast<unsigned>(v);
}
}  // namespace

void load_faults(std::string const& mode) {
  Faults f;
  f.active = true;
  if (char const* only = env("KSFD_STANDIN_ONLY")) {
    // Commas around both the list and the mode make only whole entries match. With ONLY="a,b", the
    // text ",a,b," contains ",b," but not ",ab,".
    std::string list = std::string(",") + only + ",";
    f.active = list.find("," + mode + ",") != std::string::npos;
  }
  if (f.active) {
    if (char const* v = env("KSFD_STANDIN_EXIT")) {
      uint64_t code = 0;
      if (!parse_uint(v, code) || code > 255) throw Failure(std::string("bad value of KSFD_STANDIN_EXIT: ") + v);
      f.exit_status = static_cast<int>(code);
    }
    // Plain getenv is used here, so an empty value still sets has_pid_text, with an empty text.
    if (char const* v = std::getenv("KSFD_STANDIN_PID_TEXT")) {
      f.has_pid_text = true;
      f.pid_text = c_unescape(v);
    }
    f.no_pid = env("KSFD_STANDIN_NO_PID") != nullptr;
    if (char const* v = env("KSFD_STANDIN_OUTPUT")) f.output = c_unescape(v);
    if (char const* v = env("KSFD_STANDIN_TAIL")) f.tail = c_unescape(v);
    f.delay_item_ms = env_uint("KSFD_STANDIN_DELAY_ITEM_MS");
    f.delay_exit_ms = env_uint("KSFD_STANDIN_DELAY_EXIT_MS");
    unsigned sig = env_uint("KSFD_STANDIN_RAISE");
    if (sig >= 65) throw Failure("bad value of KSFD_STANDIN_RAISE");
    f.raise_signal = static_cast<int>(sig);
    std::string size;
    if (env_item("KSFD_STANDIN_CUT_ITEM", f.cut_item, size) && !parse_uint(size.c_str(), f.cut_size))
      throw Failure("bad value of KSFD_STANDIN_CUT_ITEM: " + f.cut_item + ":" + size);
    env_item("KSFD_STANDIN_SWAP_ITEM", f.swap_item, f.swap_file);
  }
  // Everything is assigned at the end, so a throw above leaves the earlier faults in place.
  g_faults = f;
}

void sleep_ms(unsigned ms) {
  struct timespec left;
  left.tv_sec = ms / 1000;
  left.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  // nanosleep writes the time still to go into left, so each retry sleeps only for that remainder.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace ksfd
