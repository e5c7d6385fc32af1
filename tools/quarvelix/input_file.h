// Files the command reads (policy files, recordings): regular files only, refused by type
// before a byte is read, so a FIFO cannot hang the command and a device cannot feed it
// without end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace quarvelix::cli {

// A file that cannot be read. The text starts with the path and says why.
class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An open regular file. Movable, not copyable; closes on destruction.
class InputFile {
 public:
  // Throws FileError when `path` cannot be opened or is not a regular file (a directory,
  // FIFO, device or socket).
  explicit InputFile(const std::string& path);
  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&&) = delete;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  const std::string& path() const { return path_; }
  // The size when it was opened.
  uint64_t size() const { return size_; }
  // Up to `capacity` bytes; 0 at the end. Throws FileError.
  size_t read(char* buffer, size_t capacity);
  // Up to `capacity` bytes from `offset`, fewer only at the end. Throws FileError.
  size_t read_at(uint64_t offset, char* buffer, size_t capacity);

 private:
  std::string path_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

// The whole of a regular file of at most `max_bytes`, else FileError naming the limit
// (`what` says what the file is for: "a policy file").
std::string read_small_file(const std::string& path, size_t max_bytes, const std::string& what);

}  // namespace quarvelix::cli
