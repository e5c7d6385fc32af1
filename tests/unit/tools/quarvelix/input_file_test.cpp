/*
 * Tests that opening an input path turns away FIFOs, devices, directories and absent names, and
 * that a whole-file read keeps to its byte limit, with each refusal judged by its exact message.
 */
#include "input_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace quarvelix::cli {
namespace {

// The process id in the name keeps test runs that go on at the same time from sharing a file.
std::string temp_path(const std::string& name) {
  return testing::TempDir() + "/qx_input_" + std::to_string(getpid()) + "_" + name;
}

// Gives an empty string when the file opens, so a path that is wrongly accepted fails the
// comparison with its message.
std::string refusal(const std::string& path) {
  try {
    InputFile file(path);
  } catch (const FileError& error) {
    return error.what();
  }
  return "";
}

// Refused before a byte is read: a FIFO would hang the command, a device never end.
TEST(InputFile, OnlyRegularFilesAreOpened) {
  const std::string fifo = temp_path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(refusal(fifo), fifo + ": is a FIFO, not a regular file");
  unlink(fifo.c_str());
  EXPECT_EQ(refusal("/dev/zero"), "/dev/zero: is a device, not a regular file");
  EXPECT_EQ(refusal("/"), "/: is a directory, not a regular file");
  EXPECT_EQ(refusal("/nonexistent"), "/nonexistent: No such file or directory");
}

TEST(InputFile, SmallFilesAreReadWholeUpToTheirLimit) {
  const std::string path = temp_path("small");
  // The unnamed stream closes at the end of the statement, so all ten bytes are written before the
  // read below.
  std::ofstream(path) << "0123456789";
  // The limit is inclusive: ten bytes pass a limit of 10, and the same file is refused at 9.
  EXPECT_EQ(read_small_file(path, 10, "a test file"), "0123456789");
  try {
    read_small_file(path, 9, "a test file");
    ADD_FAILURE() << "a file over the limit was read";
  } catch (const FileError& error) {
    EXPECT_EQ(std::string(error.what()), path + ": too large for a test file (at most 9B)");
  }
  std::remove(path.c_str());
}

}  // namespace
}  // namespace quarvelix::cli
