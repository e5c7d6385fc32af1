/*
 * Tests the check made on a library before it is preloaded: the real library passes, while a text
 * file, a directory, a program and a library of the other word size are each refused with a
 * reason.
 */
#include "library_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

namespace quarvelix::cli {
namespace {

// No problem reads as "none", so a pass and a refusal compare as plain strings.
std::string problem_of(const std::string& path) { return preload_problem(path).value_or("none"); }

TEST(PreloadProblem, OnlyASharedLibraryOfThisArchitecture) {
  EXPECT_EQ(problem_of(QX_LIBRARY), "none");
  EXPECT_EQ(problem_of("/etc/passwd"), "/etc/passwd: not a shared library (no ELF header)");
  EXPECT_EQ(problem_of("/"), "/: is a directory, not a regular file");
  // This test program: a position-independent executable, which the loader refuses.
  EXPECT_NE(problem_of("/proc/self/exe").find("a program, not a shared library"),
            std::string::npos);

  std::ifstream in(QX_LIBRARY, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(bytes.size(), 64u);
  // In an ELF header byte 4 is the class, 1 for 32-bit and 2 for 64-bit. Flipping that one byte
  // leaves the rest of the real library as it was.
  bytes[4] = bytes[4] == 1 ? 2 : 1;  // the other word size
  const std::string other = testing::TempDir() + "/qx_other_arch_" + std::to_string(getpid());
  // The unnamed stream closes here, so the check below reads a complete copy.
  std::ofstream(other, std::ios::binary) << bytes;
  EXPECT_NE(problem_of(other).find(": built for another architecture"), std::string::npos);
  std::remove(other.c_str());
}

}  // namespace
}  // namespace quarvelix::cli
