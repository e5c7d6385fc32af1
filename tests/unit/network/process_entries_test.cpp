/*
 * Tests the table in shared memory that gives each process an entry for its own policy. An entry
 * is held by a process id together with a start time, so the tests first check how the start time
 * is parsed, then how entries are claimed, found, taken over and released. The last test runs the
 * library in a child process, which must see its entry appear and vanish.
 */
#include "process_entries.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>

#include "child_process.h"
#include "control.h"
#include "shm_runtime.h"

namespace quarvelix {
namespace {

using testing_support::in_child;

TEST(StartTime, ParsesFieldTwentyTwoAfterTheName) {
  // After the name, S is field 3 and the numbers 1 to 18 are fields 4 to 21, which puts 987654 in
  // field 22.
  const std::string tail = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 987654 19 20";
  struct Case {
    std::string stat;
    std::optional<uint64_t> start;
  };
  const Case cases[] = {
      {"123 (python3)" + tail, 987654},
      {"123 (a b) c) (d)" + tail, 987654},  // a name with spaces and parentheses
      {"123 (x) S 1 2 3", std::nullopt},    // cut short
      {"123 python3 S 1", std::nullopt},    // no name
      {"123 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 - 1", std::nullopt},
      {"123 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 123456789012345678901 1",
       std::nullopt},  // more digits than 64 bits hold
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.stat);
    EXPECT_EQ(parse_start_time(k.stat), k.start);
  }
  const auto self = start_time_of(static_cast<uint32_t>(getpid()), static_cast<uint32_t>(getpid()));
  ASSERT_TRUE(self);
  EXPECT_GT(*self, 0u);
}

class ProcessTable : public testing::Test {
 protected:
  void SetUp() override {
    auto made = control::Region::create(name_);
    ASSERT_TRUE(made && made->has_extension_area());
    region_.emplace(std::move(*made));
  }
  void TearDown() override { control::Region::unlink(name_); }

  uint8_t* base() { return region_->data(); }
  uint32_t generation() { return load_word(process_directory(base())); }
  // A holder counts as live by its process id alone, looked up in live_, so a test decides which
  // processes have ended without starting any.
  std::optional<uint32_t> claim(const ProcessIdentity& who) {
    return claim_process_entry(
        base(), who, [this](const ProcessIdentity& p) { return live_.count(p.pid) != 0; });
  }

  std::string name_ = "/qx_process_table_" + std::to_string(getpid()) + "_" +
                      testing::UnitTest::GetInstance()->current_test_info()->name();
  std::optional<control::Region> region_;
  std::set<uint32_t> live_;
};

// A process keeps its entry; a reused process id (another start time) is another process;
// an entry whose process is gone is taken again, cleared; a table of live processes is full.
TEST_F(ProcessTable, ClaimsFindsReclaimsAndFills) {
  const ProcessIdentity first{1000, 50};
  live_ = {1000};
  const auto index = claim(first);
  ASSERT_TRUE(index);
  EXPECT_EQ(claim(first), index);
  EXPECT_EQ(find_process_entry(process_directory(base()), first), index);
  EXPECT_EQ(find_process_entry(process_directory(base()), ProcessIdentity{1000, 51}), std::nullopt);
  region_->write_process(*index, control::empty_config());
  ASSERT_TRUE(region_->read_process(*index));

  // The first claim took one entry, so one fewer than the table's size fills it.
  for (uint32_t pid = 2000; pid < 2000 + QUARVELIX_PROCESS_ENTRIES - 1; ++pid) {
    live_.insert(pid);
    ASSERT_TRUE(claim({pid, 1}));
  }
  const ProcessIdentity late{3000, 7};
  EXPECT_EQ(claim(late), std::nullopt) << "every entry held by a live process";

  live_.erase(1000);  // the first process ends
  const uint32_t before = generation();
  // 3000 is absent from live_ and still gets the entry, since only the previous holder has to be
  // gone.
  EXPECT_EQ(claim(late), index);
  EXPECT_GT(generation(), before);
  EXPECT_FALSE(region_->read_process(*index)) << "the ended process's policy is gone";
  EXPECT_EQ(find_process_entry(process_directory(base()), first), std::nullopt);

  // A release names the holder it expects, so a late release for the first process cannot free the
  // entry that 3000 now holds.
  release_process_entry(base(), *index, first);  // not the holder: nothing changes
  EXPECT_EQ(find_process_entry(process_directory(base()), late), index);
  release_process_entry(base(), *index, late);
  EXPECT_EQ(find_process_entry(process_directory(base()), late), std::nullopt);
  // The slot is read by hand at its offset in the directory: its first word must be zero once
  // released.
  EXPECT_EQ(load_word(process_directory(base()) + offsetof(QuarvelixProcessDirectory, slots) +
                      *index * sizeof(QuarvelixProcessSlot)),
            0u);
}

// The library finds its own entry once a controller claims it, and notices a release,
// through the directory's generation.
TEST_F(ProcessTable, OwnEntryFollowsClaimsAndReleases) {
  EXPECT_EQ(in_child([&] {
              // name_ was built before the fork, so it still carries the parent's process id and
              // leads the child to the parent's region.
              setenv("QUARVELIX_CONFIG_SHM", name_.c_str(), 1);
              unsetenv("QUARVELIX_SHM_OPEN_MODE");
              CHILD_CHECK(try_open_shm());
              CHILD_CHECK(!own_process_entry());
              const auto pid = static_cast<uint32_t>(getpid());
              // The identity is made inside the child, because the entry must match the child's
              // own id and start time.
              const ProcessIdentity me{pid, *start_time_of(pid, pid)};
              const auto index = region_->claim_process(me);
              CHILD_CHECK(index && own_process_entry() == index);
              release_process_entry(base(), *index, me);
              CHILD_CHECK(!own_process_entry());
              return 0;
            }),
            0);
}

}  // namespace
}  // namespace quarvelix
