#include "control.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "shm_runtime.h"

namespace quarvelix::control {
namespace {

class ControlTest : public testing::Test {
 protected:
  void TearDown() override { Region::unlink(name_); }
  std::string name_ = "/qx_control_test_" + std::to_string(getpid()) + "_" +
                      testing::UnitTest::GetInstance()->current_test_info()->name();
};

TEST_F(ControlTest, OpenNeedsAnExistingFullSizeObject) {
  EXPECT_FALSE(Region::open(name_));
  const int fd = shm_open(name_.c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 4096), 0);
  close(fd);
  EXPECT_FALSE(Region::open(name_));
  EXPECT_TRUE(Region::create(name_));  // grows it
  EXPECT_TRUE(Region::open(name_));
}

TEST_F(ControlTest, NewRegionHasEveryDescriptorUnbound) {
  auto region = Region::create(name_);
  ASSERT_TRUE(region);
  EXPECT_FALSE(region->binding_of(0));
  EXPECT_FALSE(region->binding_of(131071));
  EXPECT_FALSE(region->binding_of(-1));
  store_u64(binding_entry(region->data(), 4), 65535);
  EXPECT_EQ(region->binding_of(4), 65535u);
  store_u64(binding_entry(region->data(), 4), 65536);
  EXPECT_FALSE(region->binding_of(4));
}

TEST_F(ControlTest, ThreadWritesAreSeenThroughAnotherMapping) {
  auto writer = Region::create(name_);
  auto reader = Region::open(name_);
  ASSERT_TRUE(writer && reader);
  QuarvelixConfig record = empty_config();
  record.latency_ns = 5'000'000;
  record.sequence = 999;  // the writer's own counter wins
  RuleSet rules{};
  rules[0].enabled = 1;
  set_text(rules[0].hostname, "*.example.test");
  writer->write_thread(12, record, &rules);
  writer->set_policy_name("slow-dns");

  const auto copy = read_stable_config(thread_record(reader->data(), 12));
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->latency_ns, 5'000'000u);
  EXPECT_EQ(copy->sequence, 2u);
  const auto* read_rules = reinterpret_cast<const QuarvelixTargetRule*>(rule_set(reader->data(), 12));
  EXPECT_STREQ(reinterpret_cast<const char*>(read_rules[0].hostname), "*.example.test");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(reader->data() + QUARVELIX_POLICY_NAME_OFFSET)),
            "slow-dns");

  writer->write_thread(12, record);
  EXPECT_EQ(reader->thread_record(12).sequence, 4u);
}

TEST_F(ControlTest, WriteAllThreadsCoversEverySlot) {
  auto region = Region::create(name_);
  ASSERT_TRUE(region);
  QuarvelixConfig record = empty_config();
  record.loss_ppm = 10;
  region->write_all_threads(record);
  for (uint32_t slot : {0u, 1u, 40763u, 65535u}) {
    const auto copy = read_stable_config(thread_record(region->data(), slot));
    ASSERT_TRUE(copy) << slot;
    EXPECT_EQ(copy->loss_ppm, 10u);
  }
}

TEST(SetText, CutsAtThirtyTwoBytes) {
  uint8_t field[QUARVELIX_TEXT_FIELD_SIZE];
  set_text(field, std::string(40, 'x'));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(field), 32), std::string(32, 'x'));
  set_text(field, "ab");
  EXPECT_EQ(field[2], 0);
  EXPECT_EQ(field[31], 0);
  // A two-byte character across the limit is left out whole.
  set_text(field, std::string(31, 'y') + "\xC3\xA9");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(field), 31), std::string(31, 'y'));
  EXPECT_EQ(field[31], 0);
}

}  // namespace
}  // namespace quarvelix::control
