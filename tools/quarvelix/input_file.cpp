// Regular files only, opened without waiting and checked before anything is read.
#include "input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "units.h"

namespace quarvelix::cli {
namespace {

// Opens a path read-only, accepts it if fstat on the open descriptor reports a regular file, and
// then gives out bytes in sequence or from an offset. The type is judged on the descriptor and not
// on the path, so the file checked is the file read. A failure becomes a FileError whose text
// starts with the path. read advances the descriptor's position while read_at leaves it alone, so
// calls to the two can be mixed.
const char* kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

}  // namespace

InputFile::InputFile(const std::string& path) : path_(path) {
  // Not blocking: opening a FIFO would otherwise wait for a writer.
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd_ < 0) throw FileError(path + ": " + std::strerror(errno));
  struct stat st;
  if (fstat(fd_, &st) != 0) {
    // close may overwrite errno, so the reason is kept before the descriptor is released.
    const int error = errno;
    ::close(fd_);
    throw FileError(path + ": " + std::strerror(error));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd_);
    throw FileError(path + ": is " + kind_of(st.st_mode) + ", not a regular file");
  }
  size_ = static_cast<uint64_t>(st.st_size);
}

// The source is left with -1, which the destructor skips, so the descriptor is closed once.
InputFile::InputFile(InputFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

size_t InputFile::read(char* buffer, size_t capacity) {
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, capacity);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) throw FileError(path_ + ": " + std::strerror(errno));
  }
}

size_t InputFile::read_at(uint64_t offset, char* buffer, size_t capacity) {
  size_t got = 0;
  while (got < capacity) {
    // pread may return less than asked before the end, so the loop asks again for what is left.
    const ssize_t n = ::pread(fd_, buffer + got, capacity - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw FileError(path_ + ": " + std::strerror(errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

std::string read_small_file(const std::string& path, size_t max_bytes, const std::string& what) {
  InputFile file(path);
  auto too_large = [&] {
    return FileError(path + ": too large for " + what + " (at most " +
                     format_size_bytes(max_bytes) + ")");
  };
  if (file.size() > max_bytes) throw too_large();
  // The file may grow after the check: read no more than the limit allows.
  std::string text(max_bytes + 1, '\0');
  size_t length = 0;
  while (length < text.size()) {
    const size_t n = file.read(text.data() + length, text.size() - length);
    if (n == 0) break;
    length += n;
  }
  // With a limit of 10 the buffer holds 11 bytes; an 11th byte proves the file too large without
  // reading the rest.
  if (length > max_bytes) throw too_large();
  text.resize(length);
  return text;
}

}  // namespace quarvelix::cli
