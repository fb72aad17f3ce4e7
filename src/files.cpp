// files.cpp: what the command-line program asks of the file system that R
// cannot tell it: what kind of file a path names, and the whole of a stream
// (a pipe, a FIFO, standard input) read while interrupts are served.
//
// R's connections read a pipe or a FIFO with blocking calls: opening a FIFO
// waits for its writer, reading waits for data, and an interrupt is only
// taken once the call returns, which may be never.  Here a FIFO is opened
// without waiting, and every read comes after poll() has said that it will
// not block, poll() waiting at most kPollMilliseconds at a time, so that an
// interrupt (Ctrl-C, or the SIGTERM that signals.cpp makes into one) ends
// the read within that time.  Windows has neither FIFOs nor poll() on
// pipes: there R reads the stream itself.
#include "boundary.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#ifndef _WIN32
#include <poll.h>
#include <unistd.h>
#endif

using varnik::Boundary;
using varnik::Error;

namespace {

constexpr int kPollMilliseconds = 100;

std::string readPath(SEXP path, const char* what) {
  if (TYPEOF(path) != STRSXP || XLENGTH(path) != 1 || STRING_ELT(path, 0) == NA_STRING)
    throw Error(std::string(what) + " must be one path");
  return Rf_translateCharUTF8(STRING_ELT(path, 0));
}

#ifndef _WIN32
// A file descriptor closed however the read ends (an interrupt unwinds
// through here as an exception).
class Descriptor {
 public:
  explicit Descriptor(int fd, bool own) : fd_(fd), own_(own) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (own_ && fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
  bool own_;
};

// Waits until fd can be read without blocking, serving interrupts.
void awaitInput(Boundary& b, int fd) {
  for (;;) {
    struct pollfd p {};
    p.fd = fd;
    p.events = POLLIN;
    const int ready = poll(&p, 1, kPollMilliseconds);
    if (ready > 0) return;  // data, the end of the stream, or an error read() reports
    if (ready < 0 && errno != EINTR) throw Error(std::string("poll: ") + std::strerror(errno));
    b.checkInterrupt();
  }
}

SEXP readStream(Boundary& b, SEXP path) {
  const std::string name = readPath(path, "path");
  const bool standardInput = name == "-";
  int fd = 0;
  if (!standardInput) {
    // O_NONBLOCK: a FIFO opens at once, without its writer.
    do fd = open(name.c_str(), O_RDONLY | O_NONBLOCK); while (fd < 0 && errno == EINTR);
    if (fd < 0) throw Error(std::strerror(errno));
  }
  Descriptor in(fd, !standardInput);
  if (!standardInput) {
    // The reads wait in poll(), not in read(): the descriptor blocks again.
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  struct stat info {};
  const bool known = fstat(in.get(), &info) == 0;
  if (known && S_ISDIR(info.st_mode)) throw Error("it is a folder");
  const bool regular = known && S_ISREG(info.st_mode);
  std::vector<unsigned char> bytes;
  std::vector<unsigned char> chunk(65536);
  for (;;) {
    if (!regular) awaitInput(b, in.get());
    const ssize_t got = read(in.get(), chunk.data(), chunk.size());
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) {
        b.checkInterrupt();
        continue;
      }
      throw Error(std::strerror(errno));
    }
    if (got == 0) break;
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + got);
    if (regular) b.checkInterrupt();
  }
  SEXP out = b.protect(b.call([&] { return Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(bytes.size())); }));
  if (!bytes.empty()) std::memcpy(RAW(out), bytes.data(), bytes.size());
  return out;
}
#endif

// "file", "folder", "device", "pipe", "socket" or "other" for what `path`
// names (links followed), NA when nothing is there.
SEXP fileType(Boundary& b, SEXP path) {
  const std::string name = readPath(path, "path");
  struct stat info {};
  if (stat(name.c_str(), &info) != 0) return b.call([] { return Rf_ScalarString(NA_STRING); });
  const char* type = "other";
  if (S_ISREG(info.st_mode)) type = "file";
  else if (S_ISDIR(info.st_mode)) type = "folder";
  else if (S_ISCHR(info.st_mode)) type = "device";
#ifdef S_ISBLK
  else if (S_ISBLK(info.st_mode)) type = "device";
#endif
#ifdef S_ISFIFO
  else if (S_ISFIFO(info.st_mode)) type = "pipe";
#endif
#ifdef S_ISSOCK
  else if (S_ISSOCK(info.st_mode)) type = "socket";
#endif
  return b.call([&] { return Rf_mkString(type); });
}

}  // namespace

extern "C" {

SEXP varnik_file_type(SEXP path) {
  return varnik::entryPoint("varnik_file_type", [&](Boundary& b) { return fileType(b, path); });
}

// The whole stream at `path` ("-": standard input) as a raw vector; NULL
// where the platform leaves the reading to R.
SEXP varnik_read_stream(SEXP path) {
#ifdef _WIN32
  (void)path;
  return R_NilValue;
#else
  return varnik::entryPoint("varnik_read_stream", [&](Boundary& b) { return readStream(b, path); });
#endif
}

}  // extern "C"
