#include "run_names.h"

#include <gtest/gtest.h>

#include <string>

namespace quarvelix::cli {
namespace {

// ls, set and show find runs by these names, those of earlier versions included, and
// nothing else in /dev/shm.
TEST(RunNames, RegionNamesReadBackToTheProgram) {
  EXPECT_EQ(run_region_name(123, "0123456789abcdef"), "/quarvelix-run.123.0123456789abcdef");
  struct Case {
    const char* entry;
    std::optional<pid_t> program;
  };
  const Case cases[] = {
      {"quarvelix-run.123.0123456789abcdef", 123},
      {"quarvelix-run.4194304.ffffffffffffffff", 4194304},
      {"quarvelix-run.123", 123},  // as earlier versions named it
      {"quarvelix-run.123.0123456789ABCDEF", std::nullopt},
      {"quarvelix-run.123.0123456789abcde", std::nullopt},
      {"quarvelix-run.123.0123456789abcdef0", std::nullopt},
      {"quarvelix-run.123.", std::nullopt},
      {"quarvelix-run..0123456789abcdef", std::nullopt},
      {"quarvelix-run.0123", std::nullopt},
      {"quarvelix-run.+12", std::nullopt},
      {"quarvelix-run.1234567890", std::nullopt},
      {"quarvelix-run.12x", std::nullopt},
      {"quarvelix-run.", std::nullopt},
      {"quarvelix_123_config", std::nullopt},
      {"quarvelix-names.0.Ab12Cd", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(program_of_entry(c.entry), c.program);
  }
}

// A policy name may hold '/' and any other character but NUL; its lock file's name holds
// none of them.
TEST(RunNames, LockFileNamesAreHex) {
  EXPECT_EQ(name_lock_file("api"), "name-617069");
  EXPECT_EQ(name_lock_file("a/../b"), "name-612f2e2e2f62");
  EXPECT_EQ(name_lock_file("é"), "name-c3a9");
}

}  // namespace
}  // namespace quarvelix::cli
