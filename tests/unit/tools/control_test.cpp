#include "control.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "shm_contract.h"
#include "shm_runtime.h"

namespace quarvelix::control {
namespace {

class ControlTest : public testing::Test {
 protected:
  void TearDown() override { Region::unlink(name_); }
  // Bytes of the object that take room in the file system.
  uint64_t allocated() const {
    struct stat st;
    const int fd = shm_open(name_.c_str(), O_RDONLY, 0);
    if (fd < 0 || fstat(fd, &st) != 0) return UINT64_MAX;
    close(fd);
    return uint64_t(st.st_blocks) * 512;
  }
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

TEST_F(ControlTest, CreateReservedAllocatesItsExtentsAndRefusesATakenName) {
  const Extent extents[] = {{QUARVELIX_THREAD_RECORDS_OFFSET, 4096},
                            {QUARVELIX_BINDING_TABLE_OFFSET, 8192}};
  Reservation made = Region::create_reserved(name_, extents);
  ASSERT_TRUE(made.region) << made.error;
  EXPECT_EQ(made.needed_bytes, 12288u);
  EXPECT_GT(made.available_bytes, 0u);
  EXPECT_FALSE(made.region->binding_of(0));
  EXPECT_FALSE(made.region->binding_of(131071));
  // Only the extents (and the binding table, which is written) take room.
  struct stat st;
  const int fd = shm_open(name_.c_str(), O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fstat(fd, &st), 0);
  close(fd);
  // The object holds the extension area after the region.
  EXPECT_EQ(st.st_size, static_cast<off_t>(QUARVELIX_EXTENDED_REGION_SIZE));
  EXPECT_LE(uint64_t(st.st_blocks) * 512, 4096u + QUARVELIX_MAX_DESCRIPTORS * 8 + 4096);

  const Reservation again = Region::create_reserved(name_, extents);
  EXPECT_FALSE(again.region);
  EXPECT_EQ(again.error, EEXIST);

  // More room later, for an existing object only.
  const Extent rules[] = {{QUARVELIX_RULE_AREA_OFFSET, 1 << 20}};
  EXPECT_EQ(reserve_extents(name_, rules), 0);
  struct stat grown;
  const int again_fd = shm_open(name_.c_str(), O_RDONLY, 0);
  ASSERT_EQ(fstat(again_fd, &grown), 0);
  close(again_fd);
  EXPECT_GE(uint64_t(grown.st_blocks - st.st_blocks) * 512, uint64_t{1} << 20);
  EXPECT_EQ(reserve_extents(name_ + "_absent", rules), ENOENT);
}

TEST_F(ControlTest, ReadThreadGivesRecordAndRulesAsAPair) {
  auto region = Region::create(name_);
  ASSERT_TRUE(region);
  EXPECT_FALSE(region->read_thread(7));  // no magic yet
  QuarvelixConfig record = empty_config();
  record.dns_nxdomain_ppm = 5;
  RuleSet rules{};
  rules[1].enabled = 1;
  rules[1].port_low = 443;
  region->write_thread(7, record, &rules);
  const auto policy = region->read_thread(7);
  ASSERT_TRUE(policy);
  EXPECT_EQ(policy->record.dns_nxdomain_ppm, 5u);
  EXPECT_EQ(policy->rules[1].port_low, 443u);

  // A writer that never finishes leaves nothing to read.
  begin_record_write(thread_record(region->data(), 7));
  EXPECT_FALSE(region->read_thread(7));
}

TEST_F(ControlTest, DefaultIsWrittenAndReadAsAPairUnderItsOwnCounter) {
  auto region = Region::create(name_);
  ASSERT_TRUE(region);
  EXPECT_FALSE(region->has_default());
  EXPECT_FALSE(region->read_default());
  QuarvelixConfig record = empty_config();
  record.latency_ns = 3'000'000;
  record.target_rule_count = 2;
  RuleSet rules{};
  rules[1].enabled = 1;
  rules[1].port_low = 8080;
  region->write_default(record, &rules);
  EXPECT_TRUE(region->has_default());
  const auto policy = region->read_default();
  ASSERT_TRUE(policy);
  EXPECT_EQ(policy->record.latency_ns, 3'000'000u);
  EXPECT_EQ(policy->record.sequence, 2u);
  EXPECT_EQ(policy->rules[1].port_low, 8080u);
  // The thread slots are not written, and the default's counter is its own.
  EXPECT_FALSE(region->read_thread(0));
  EXPECT_EQ(record_sequence(thread_record(region->data(), 0)), 0u);

  begin_record_write(default_record(region->data()));
  EXPECT_FALSE(region->read_default());
  EXPECT_TRUE(region->has_default());  // there, but not readable now
}

// A controller that does not know the extensions may leave junk in the record's tail: a
// policy read from it has the tail as the library reads it (nothing), marked, so that a
// change written back means what the record meant. Records made here carry the marker.
TEST_F(ControlTest, PoliciesReadCarryTheExtensionsAsTheLibraryReadsThem) {
  auto region = Region::create(name_);
  ASSERT_TRUE(region);
  EXPECT_TRUE(tail_fields_set(empty_config()));
  QuarvelixConfig unaware = empty_config();
  std::memset(reinterpret_cast<uint8_t*>(&unaware) + offsetof(QuarvelixConfig, loss_model), 0x01,
              64);
  unaware.latency_ns = 5;
  ASSERT_FALSE(tail_fields_set(unaware));
  region->write_default(unaware);
  const auto read = region->read_default();
  ASSERT_TRUE(read);
  EXPECT_TRUE(tail_fields_set(read->record));
  EXPECT_EQ(read->record.loss_model, 0u);
  EXPECT_EQ(read->record.latency_ns, 5u);

  region->update_default([](const std::optional<Policy>& current) {
    EXPECT_TRUE(current && tail_fields_set(current->record) && current->record.timeout_mode == 0);
    Policy next = *current;
    next.record.latency_ns = 6;
    return next;
  });
  QuarvelixConfig written;
  load_bytes(&written, default_record(region->data()), sizeof written);
  EXPECT_TRUE(tail_fields_set(written));
  EXPECT_EQ(written.jitter_distribution, 0u);
  EXPECT_EQ(written.latency_ns, 6u);
}

// A sparse region takes room only for what the library may touch, and each thread slot
// only once it is written.
TEST_F(ControlTest, SparseRegionBacksItsExtentsAndSlotsAsTheyAreWritten) {
  Reservation made = Region::create_sparse(name_, 100);
  ASSERT_TRUE(made.region) << made.error;
  Region& region = *made.region;
  EXPECT_TRUE(region.sparse());
  EXPECT_EQ(load_word(region.data() + QUARVELIX_BACKED_DESCRIPTOR_RECORDS_OFFSET), 100u);
  // 100 records take 22 pages; the extension area's process directory is backed too.
  const uint64_t expected = 22 * 4096 + QUARVELIX_GLOBAL_AREA_SIZE + QUARVELIX_MAX_DESCRIPTORS * 8 +
                            QUARVELIX_PROCESS_DIRECTORY_SIZE;
  EXPECT_EQ(made.needed_bytes, expected);
  EXPECT_EQ(allocated(), expected);
  EXPECT_FALSE(region.binding_of(131071));

  // Reading a slot that is not backed touches nothing.
  EXPECT_FALSE(region.read_thread(5));
  EXPECT_EQ(region.thread_record(5).magic, 0u);
  EXPECT_EQ(allocated(), expected);

  QuarvelixConfig record = empty_config();
  record.loss_ppm = 7;
  ASSERT_TRUE(region.write_thread(5, record));
  EXPECT_TRUE(slot_backed(region.data(), 5));
  EXPECT_FALSE(slot_backed(region.data(), 6));
  EXPECT_EQ(region.read_thread(5)->record.loss_ppm, 7u);
  // The record and the rule set: at most two pages each.
  EXPECT_GT(allocated(), expected);
  EXPECT_LE(allocated(), expected + 4 * 4096);

  const Reservation again = Region::create_sparse(name_, 100);
  EXPECT_EQ(again.error, EEXIST);
}

TEST_F(ControlTest, PolicyNameAndBoundDescriptors) {
  auto region = Region::create(name_);
  ASSERT_TRUE(region);
  EXPECT_FALSE(region->policy_name());
  region->set_policy_name("curl");
  EXPECT_EQ(region->policy_name(), "curl");
  EXPECT_EQ(region->bound_descriptor_count(), 0u);
  store_u64(binding_entry(region->data(), 3), 12);
  store_u64(binding_entry(region->data(), 131071), 0);
  store_u64(binding_entry(region->data(), 9), 65536);
  EXPECT_EQ(region->bound_descriptor_count(), 2u);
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
