/*
 * Checks how a process attaches to the shared region, reads records from it while others write,
 * and changes them by command. An attachment belongs to the whole process and lasts, so tests that
 * attach do so inside in_child, where the environment is set before the first try_open_shm and a
 * return of 0 means success. The parent prepares the object through control::Region or
 * make_object, and often inspects through its own mapping what the child left behind. The
 * ReadStableConfig tests need no region and work on a buffer in ordinary memory. Records are
 * guarded by their sequence: odd during a write, even and larger afterwards.
 */
#include "shm_runtime.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "child_process.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "control.h"
#include "lib.h"
#include "process.h"
#include "setpriority_compat.h"
#include "shm_contract.h"

namespace quarvelix {
namespace {

using testing_support::in_child;

// The preload frame's start-up registers the library's one fork handler; this program runs
// the core alone, so it registers the core's part of the handler itself.
[[maybe_unused]] const int kForkHandler =
    pthread_atfork(nullptr, nullptr, [] { process().renew_after_fork(); });

// Object names are shared by the whole system. The process id keeps parallel runs apart, and the
// tag keeps the tests of one run apart.
std::string unique_name(const char* tag) {
  return "/qx_shm_runtime_test_" + std::to_string(getpid()) + "_" + tag;
}

// A shared memory object outlives the processes that use it, so its name must be unlinked.
// TearDown also runs after a failed assertion has ended the test body.
class Attach : public testing::Test {
 protected:
  void TearDown() override { control::Region::unlink(name_); }
  std::string name_ = unique_name(testing::UnitTest::GetInstance()->current_test_info()->name());
};

// A null value removes the variable, while an empty string sets it to empty. The tests treat these
// as two separate inputs.
void use_env(const char* name, const char* value) {
  if (value == nullptr) {
    unsetenv(name);
  } else {
    setenv(name, value, 1);
  }
}

// Creates an object of `size` bytes owned by this user.
void make_object(const std::string& name, off_t size) {
  // ftruncate fills the new object with zeros, so its records have no magic and are not valid. Any
  // object of the same name should be unlinked first, since O_CREAT without O_EXCL would open it
  // and keep its contents.
  const int fd = shm_open(name.c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, size), 0);
  close(fd);
}

// Different threads can share a slot: 7694 and 65536 both map to 40762. The value for 65536 also
// differs from that for 0, so the id's upper bits count, and the largest id still lands below
// 65536.
TEST(SlotOf, KnownValues) {
  EXPECT_EQ(slot_of(0), 0u);
  EXPECT_EQ(slot_of(1), 40763u);
  EXPECT_EQ(slot_of(1234), 35430u);
  EXPECT_EQ(slot_of(7694), 40762u);
  EXPECT_EQ(slot_of(65536), 40762u);
  EXPECT_LT(slot_of(UINT32_MAX), 65536u);
}

TEST_F(Attach, CreatorModeCreatesAndUnbindsEveryDescriptor) {
  EXPECT_EQ(in_child([&] {
              use_env("QUARVELIX_CONFIG_SHM", name_.c_str());
              use_env("QUARVELIX_SHM_OPEN_MODE", "creator");
              // shm_region just reports the current state: it stays null until try_open_shm has
              // succeeded.
              CHILD_CHECK(shm_region() == nullptr);
              CHILD_CHECK(try_open_shm());
              uint8_t* region = shm_region();
              CHILD_CHECK(region != nullptr);
              // UINT64_MAX stands for no binding. A new object is zeroed, and 0 is a real slot
              // (slot_of(0) is 0), so the entries must be written before use or each descriptor
              // would seem bound to slot 0. The samples include both ends of the table.
              for (uint32_t fd : {0u, 1u, 77u, QUARVELIX_MAX_DESCRIPTORS - 1}) {
                CHILD_CHECK(load_u64(binding_entry(region, fd)) == UINT64_MAX);
              }
              return 0;
            }),
            0);
}

// The comparison is byte for byte: other case, a trailing blank, an empty value or an unset
// variable all leave the library switched on.
TEST_F(Attach, EnabledSwitchAcceptsOnlyTheFourExactValues) {
  struct Case {
    const char* value;
    bool attaches;
  };
  const Case cases[] = {{"0", false},  {"no", false},  {"off", false}, {"false", false},
                        {"OFF", true}, {"1", true},    {"", true},     {nullptr, true},
                        {"off ", true}, {"\xFF", true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.value == nullptr ? "unset" : k.value);
    // Each value needs its own child, because a process that has attached once would go on
    // reporting success whatever the switch says.
    EXPECT_EQ(in_child([&] {
                use_env("QUARVELIX_CONFIG_SHM", name_.c_str());
                use_env("QUARVELIX_SHM_OPEN_MODE", "creator");
                use_env("QUARVELIX_ENABLED", k.value);
                CHILD_CHECK(try_open_shm() == k.attaches);
                CHILD_CHECK((shm_region() != nullptr) == k.attaches);
                return 0;
              }),
              0);
  }
}

// The switch is consulted when attaching. Later calls report the attachment that exists, so
// turning the switch off does not detach a running process.
TEST_F(Attach, DisabledAfterAttachStillReportsAttached) {
  EXPECT_EQ(in_child([&] {
              use_env("QUARVELIX_CONFIG_SHM", name_.c_str());
              use_env("QUARVELIX_SHM_OPEN_MODE", "creator");
              CHILD_CHECK(try_open_shm());
              use_env("QUARVELIX_ENABLED", "off");
              CHILD_CHECK(try_open_shm());
              return 0;
            }),
            0);
}

TEST_F(Attach, EmptyOrUnsetNameFallsBackToProcessName) {
  // The cast gives both list elements the same type; a bare nullptr would keep the loop's list
  // type from being deduced.
  for (const char* value : {"", static_cast<const char*>(nullptr)}) {
    EXPECT_EQ(in_child([&] {
                use_env("QUARVELIX_CONFIG_SHM", value);
                use_env("QUARVELIX_SHM_OPEN_MODE", "creator");
                CHILD_CHECK(try_open_shm());
                // Computed in the child, since the fallback name is built from the id of the
                // process that attaches.
                const std::string derived = control::Region::default_name(getpid());
                const int fd = shm_open(derived.c_str(), O_RDONLY, 0);
                CHILD_CHECK(fd >= 0);
                close(fd);
                // TearDown knows just name_, so the object under the derived name has to be
                // removed here.
                shm_unlink(derived.c_str());
                return 0;
              }),
              0);
  }
}

// The process id in the default name is kept between attempts: a child made by fork must
// still derive the name from its own.
TEST_F(Attach, ForkedChildDerivesTheNameFromItsOwnProcessId) {
  EXPECT_EQ(in_child([&] {
              use_env("QUARVELIX_CONFIG_SHM", nullptr);
              use_env("QUARVELIX_SHM_OPEN_MODE", nullptr);
              // This failure leaves the kept process id and the wait before the next attempt
              // behind. The inner child below has to attach at once under its own id, so neither
              // may survive the fork; kForkHandler renews that state.
              CHILD_CHECK(!try_open_shm());  // nothing under this process's name
              const pid_t parent = getpid();
              return in_child([&] {
                use_env("QUARVELIX_SHM_OPEN_MODE", "creator");
                CHILD_CHECK(try_open_shm());
                const std::string own = control::Region::default_name(getpid());
                const std::string parents = control::Region::default_name(parent);
                const int fd = shm_open(own.c_str(), O_RDONLY, 0);
                // Both names are unlinked before the result is checked, so a failure leaves no
                // object behind, not even one wrongly made under the parent's name.
                shm_unlink(own.c_str());
                shm_unlink(parents.c_str());
                CHILD_CHECK(fd >= 0);
                close(fd);
                return 0;
              });
            }),
            0);
}

TEST_F(Attach, NameTooLongFailsInsteadOfFallingBack) {
  EXPECT_EQ(in_child([&] {
              // With the slash the name has 301 characters, more than the 255 that Linux allows.
              // An explicit name that cannot be opened must end in failure: attaching under the
              // process name would put the process in a region nobody configured.
              const std::string long_name = "/" + std::string(300, 'n');
              use_env("QUARVELIX_CONFIG_SHM", long_name.c_str());
              use_env("QUARVELIX_SHM_OPEN_MODE", "creator");
              CHILD_CHECK(!try_open_shm());
              const std::string derived = control::Region::default_name(getpid());
              const int fd = shm_open(derived.c_str(), O_RDONLY, 0);
              // Removes an object made by mistake before the check below can end the child.
              if (fd >= 0) shm_unlink(derived.c_str());
              CHILD_CHECK(fd < 0);
              return 0;
            }),
            0);
}

TEST_F(Attach, ModeIsCreatorIgnoringCaseOnly) {
  struct Case {
    const char* mode;
    bool creator;
  };
  const Case cases[] = {{"creator", true}, {"Creator", true},   {"CREATOR", true},
                        {"creator ", false}, {"create", false}, {nullptr, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.mode == nullptr ? "unset" : k.mode);
    // An earlier creator case leaves its object in place, and a case such as "create" could then
    // attach to it in open mode and seem to be a creator.
    control::Region::unlink(name_);
    // Without an existing object only creator mode can attach.
    EXPECT_EQ(in_child([&] {
                use_env("QUARVELIX_CONFIG_SHM", name_.c_str());
                use_env("QUARVELIX_SHM_OPEN_MODE", k.mode);
                CHILD_CHECK(try_open_shm() == k.creator);
                return 0;
              }),
              0);
  }
}

TEST_F(Attach, OpenModeRequiresTheFullSize) {
  // One byte short is refused, the exact size and a larger object are accepted. Pages past the end
  // of an object fault when touched, so a short one cannot be mapped and used as a full region.
  for (const off_t size : {off_t{QUARVELIX_REGION_SIZE} - 1, off_t{QUARVELIX_REGION_SIZE},
                           off_t{QUARVELIX_REGION_SIZE} + 4096}) {
    SCOPED_TRACE(size);
    control::Region::unlink(name_);
    make_object(name_, size);
    const bool expected = size >= off_t{QUARVELIX_REGION_SIZE};
    EXPECT_EQ(in_child([&] {
                use_env("QUARVELIX_CONFIG_SHM", name_.c_str());
                use_env("QUARVELIX_SHM_OPEN_MODE", nullptr);
                CHILD_CHECK(try_open_shm() == expected);
                return 0;
              }),
              0);
  }
}

// A process without a region must not pay an open per call, yet find a region made later.
TEST_F(Attach, FailedAttemptIsRetriedAfterTenMilliseconds) {
  EXPECT_EQ(in_child([&] {
              use_env("QUARVELIX_CONFIG_SHM", name_.c_str());
              use_env("QUARVELIX_SHM_OPEN_MODE", nullptr);
              const auto start = std::chrono::steady_clock::now();
              CHILD_CHECK(!try_open_shm());
              // From here on a real attempt would succeed, so a second failure means that no
              // attempt was made.
              use_env("QUARVELIX_SHM_OPEN_MODE", "creator");
              const bool again = try_open_shm();
              // Too soon to be tried at all (unless this process was held up for that long).
              if (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(5)) {
                CHILD_CHECK(!again);
              }
              // Polls until the wait has run out. The limit of 100 ms, counted from before the
              // first attempt, leaves a slow machine ample room beyond the 10 ms.
              while (!try_open_shm()) {
                CHILD_CHECK(std::chrono::steady_clock::now() - start < std::chrono::milliseconds(100));
              }
              return 0;
            }),
            0);
}

// Threads whose first calls meet while one of them attaches all find the region: none
// is turned away as if the attempt had failed.
TEST_F(Attach, ThreadsArrivingDuringTheAttemptFindTheRegion) {
  make_object(name_, QUARVELIX_REGION_SIZE);
  EXPECT_EQ(in_child([&] {
              use_env("QUARVELIX_CONFIG_SHM", name_.c_str());
              use_env("QUARVELIX_SHM_OPEN_MODE", nullptr);
              std::atomic<bool> go{false};
              std::atomic<int> found{0};
              std::vector<std::thread> threads;
              for (int i = 0; i < 8; ++i) {
                threads.emplace_back([&] {
                  // Holds the threads back until all eight exist, so that their first calls
                  // overlap. The object is already there in full size, so each call has to
                  // succeed; a thread treated as arriving after a failed attempt would leave the
                  // count below 8.
                  while (!go.load()) {
                  }
                  if (try_open_shm()) found.fetch_add(1);
                });
              }
              go.store(true);
              for (auto& t : threads) t.join();
              CHILD_CHECK(found.load() == 8);
              return 0;
            }),
            0);
}

TEST_F(Attach, CreatorModeKeepsRecordsButResetsBindings) {
  auto region = control::Region::create(name_);
  ASSERT_TRUE(region);
  QuarvelixConfig record = control::empty_config();
  record.latency_ns = 1234;
  region->write_thread(7, record);
  // Binds descriptor 3 to slot 7. The record in that slot has to survive the creator's attach,
  // while this entry must not.
  store_u64(binding_entry(region->data(), 3), 7);
  EXPECT_EQ(in_child([&] {
              use_env("QUARVELIX_CONFIG_SHM", name_.c_str());
              use_env("QUARVELIX_SHM_OPEN_MODE", "creator");
              CHILD_CHECK(try_open_shm());
              const auto copy = read_stable_config(thread_record(shm_region(), 7));
              CHILD_CHECK(copy && copy->latency_ns == 1234);
              return 0;
            }),
            0);
  // The parent's mapping shows the same memory, so the reset done by the child is visible here
  // without opening the region again.
  EXPECT_FALSE(region->binding_of(3).has_value());
}

TEST_F(Attach, RegionOfAnotherUserIsRefusedInBothModes) {
  // Changing an object's owner needs privileges, so without root the situation cannot be set up.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the object away";
  for (const char* mode : {"creator", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(mode == nullptr ? "open" : mode);
    control::Region::unlink(name_);
    make_object(name_, QUARVELIX_REGION_SIZE);
    const int fd = shm_open(name_.c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    // Root may open the object whatever its mode bits say, so a refusal in the child must come
    // from a check of the owner and not from shm_open.
    ASSERT_EQ(fchown(fd, 4242, 4242), 0);
    close(fd);
    EXPECT_EQ(in_child([&] {
                use_env("QUARVELIX_CONFIG_SHM", name_.c_str());
                use_env("QUARVELIX_SHM_OPEN_MODE", mode);
                CHILD_CHECK(!try_open_shm());
                return 0;
              }),
              0);
  }
}

// A record in ordinary memory, laid out as in the region.
struct alignas(8) RecordBuffer {
  uint8_t bytes[QUARVELIX_CONFIG_SIZE] = {};
};

// A plain copy that leaves the write protocol out: the sequence is whatever the record holds. Use
// it only while no other thread reads or writes the buffer.
void put(RecordBuffer& r, const QuarvelixConfig& c) { std::memcpy(r.bytes, &c, sizeof c); }

TEST(ReadStableConfig, ReturnsValidCopyAndRejectsInvalid) {
  RecordBuffer record;
  QuarvelixConfig c = control::empty_config();
  c.loss_ppm = 17;
  put(record, c);
  const auto copy = read_stable_config(record.bytes);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->loss_ppm, 17u);

  // One past the bound. The sequence is still even and the magic right, so this shows that
  // read_stable_config checks the content too and hands out no invalid copy.
  c.loss_ppm = 1'000'001;
  put(record, c);
  EXPECT_FALSE(read_stable_config(record.bytes));
}

TEST(ReadStableConfig, BusyWriterYieldsNothing) {
  RecordBuffer record;
  QuarvelixConfig c = control::empty_config();
  // An odd sequence marks a write in progress, so the reader gets nothing although every field is
  // valid. The same record with 42 is readable.
  c.sequence = 41;
  put(record, c);
  EXPECT_FALSE(read_stable_config(record.bytes));
  c.sequence = 42;
  put(record, c);
  EXPECT_TRUE(read_stable_config(record.bytes));
}

TEST(ReadStableConfig, WriterProtocolLeavesCounterEvenAndLarger) {
  RecordBuffer record;
  QuarvelixConfig c = control::empty_config();
  c.sequence = 0xFFFFFFFEu;  // the next write carries into the upper word
  put(record, c);
  // The sequence goes from 0xFFFFFFFE to 0xFFFFFFFF, which is odd and blocks readers, and then to
  // 0x100000000. The counter must therefore be handled as 64 bits: its lower word alone would fall
  // back to 0.
  begin_record_write(record.bytes);
  EXPECT_EQ(load_u64(record.bytes + offsetof(QuarvelixConfig, sequence)) & 1, 1u);
  EXPECT_FALSE(read_stable_config(record.bytes));
  end_record_write(record.bytes);
  EXPECT_EQ(load_u64(record.bytes + offsetof(QuarvelixConfig, sequence)), 0x100000000ull);
  EXPECT_TRUE(read_stable_config(record.bytes));
}

TEST(ReadStableConfig, NeverReturnsATornRecordWhileAWriterRewritesIt) {
  RecordBuffer record;
  put(record, control::empty_config());
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    uint64_t k = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      k = (k + 1) % 1'000'000;
      begin_record_write(record.bytes);
      for (size_t offset : {offsetof(QuarvelixConfig, latency_ns), offsetof(QuarvelixConfig, jitter_ns),
                            offsetof(QuarvelixConfig, loss_ppm), offsetof(QuarvelixConfig, burst_len),
                            offsetof(QuarvelixConfig, payload_max_output_len)}) {
        // The five fields get the same number, so a copy that mixes two writes shows up as a
        // difference. The factor spreads the values, for example k = 1 gives 65537 and k = 16
        // gives 48592, and the remainder keeps them within the bound of 1'000'000 for loss_ppm and
        // burst_len.
        store_u64(record.bytes + offset, k * 0x10001 % 1'000'000);
      }
      end_record_write(record.bytes);
      // Lets the reader in now and then; under emulation it could otherwise starve.
      if (k % 64 == 0) std::this_thread::yield();
    }
  });
  // A read that meets a write returns nothing, which is normal and not counted. The loop ends
  // after 2'000 copies or five seconds, and a single good copy is enough, so a slow machine does
  // not fail.
  int consistent = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (consistent < 2'000 && std::chrono::steady_clock::now() < deadline) {
    const auto copy = read_stable_config(record.bytes);
    if (!copy) continue;
    ++consistent;
    ASSERT_EQ(copy->latency_ns, copy->jitter_ns);
    ASSERT_EQ(copy->latency_ns, copy->loss_ppm);
    ASSERT_EQ(copy->latency_ns, copy->burst_len);
    ASSERT_EQ(copy->latency_ns, copy->payload_max_output_len);
  }
  stop = true;
  writer.join();
  EXPECT_GT(consistent, 0);
}

// Runs in a child so that no attachment from this process interferes. Without a region a command
// reports kNoRegion, a clear does nothing and the policy name is absent.
TEST(RegionWrites, NothingWithoutARegion) {
  EXPECT_EQ(in_child([] {
              CHILD_CHECK(update_config_for_tid(1, RecordWrites{}) ==
                          CommandOutcome::kNoRegion);
              clear_rule_for_fd(3);  // must not crash
              CHILD_CHECK(!get_current_policy_name());
              CHILD_CHECK(shm_region() == nullptr);  // and the name read did not attach
              return 0;
            }),
            0);
}

constexpr CommandOutcome kApplied = CommandOutcome::kApplied;

// The fields the in-band command sets, its arguments not checked against the bounds.
RecordWrites command(int which, int32_t who, int32_t prio) {
  // The lookup result is used without a check, so the command number must be one that
  // find_setpriority_command knows.
  return find_setpriority_command(which)->writes(who, prio);
}

TEST_F(Attach, CommandsWriteOnlyTheirFieldsAndTheMagic) {
  auto region = control::Region::create(name_);
  ASSERT_TRUE(region);
  EXPECT_EQ(in_child([&] {
              use_env("QUARVELIX_CONFIG_SHM", name_.c_str());
              CHILD_CHECK(try_open_shm());
              uint8_t* record = thread_record(shm_region(), slot_of(99));
              CHILD_CHECK(!read_stable_config(record));  // all zero: no magic
              CHILD_CHECK(update_config_for_tid(99, command(QUARVELIX_SETPRIORITY_LATENCY_LOSS, 20, 5000)) == kApplied);
              auto c = read_stable_config(record);
              CHILD_CHECK(c && c->latency_ns == 20'000'000 && c->loss_ppm == 5000);
              // Zeroed with memset so that memcmp can compare whole records, padding included. The
              // sequence is copied from the record read because its value is not what is tested
              // here; any other byte the command touched would show.
              QuarvelixConfig expected;
              std::memset(&expected, 0, sizeof expected);
              expected.magic = QUARVELIX_CONFIG_MAGIC;
              expected.latency_ns = 20'000'000;
              expected.loss_ppm = 5000;
              expected.sequence = c->sequence;
              CHILD_CHECK(std::memcmp(&*c, &expected, sizeof expected) == 0);

              // An argument of -1 gives a timeout of 0, while 2500 is stored as is.
              CHILD_CHECK(update_config_for_tid(99, command(QUARVELIX_SETPRIORITY_TIMEOUTS, -1, 2500)) == kApplied);
              c = read_stable_config(record);
              CHILD_CHECK(c && c->connect_timeout_ms == 0 && c->recv_timeout_ms == 2500);
              CHILD_CHECK(update_config_for_tid(99, command(QUARVELIX_SETPRIORITY_BANDWIDTH, 0, 3)) == kApplied);
              c = read_stable_config(record);
              // The bandwidth argument counts units of 1024, so 3 becomes 3072. The latency of 20
              // ms from the first command is still there: each command leaves the fields of the
              // earlier ones alone.
              CHILD_CHECK(c && c->bandwidth_bps == 3072 && c->latency_ns == 20'000'000);
              // Out of bound: written, but the record is no longer usable.
              CHILD_CHECK(update_config_for_tid(99, command(QUARVELIX_SETPRIORITY_LATENCY_LOSS, 60001, 0)) == kApplied);
              // 60001 ms is 60'001'000'000 ns, just past the bound of 60'000'000'000, so the
              // stable read refuses the whole record, including the bandwidth set before.
              CHILD_CHECK(!read_stable_config(record));
              return 0;
            }),
            0);
}

// With the thread's start time and an extension area, a command's record is for that
// thread only: its extension record names it, and the record says so in its marker; the
// fields it sets are as without.
TEST_F(Attach, CommandsNameTheirThreadWhereTheRegionHasRoom) {
  auto region = control::Region::create(name_);
  ASSERT_TRUE(region);
  EXPECT_EQ(
      in_child([&] {
        use_env("QUARVELIX_CONFIG_SHM", name_.c_str());
        CHILD_CHECK(try_open_shm());
        CHILD_CHECK(update_config_for_tid(99, command(QUARVELIX_SETPRIORITY_LATENCY_LOSS, 20, 5000),
                                          1234) == kApplied);
        // The record, its rule set and its extension record are read together, because the
        // record's marker says whether the extension record applies.
        const auto pair = read_policy_pair(thread_record(shm_region(), slot_of(99)),
                                           rule_set(shm_region(), slot_of(99)),
                                           extension_record(shm_region(), slot_of(99)));
        CHILD_CHECK(pair && pair->record.latency_ns == 20'000'000);
        CHILD_CHECK(uses_extension_record(pair->record) && tail_fields_set(pair->record));
        // The slot number alone does not identify a thread, since several ids map to one slot. The
        // start time adds what the id lacks: the system may give the same id to a later thread.
        CHILD_CHECK(pair->extension.extension.thread_id == 99);
        CHILD_CHECK(pair->extension.extension.thread_start_time == 1234);
        return 0;
      }),
      0);
}

// A thread's own changes start from the process's policy: a slot without a valid record
// gets the default record and rule set before the command applies; a slot with one keeps
// it.
TEST_F(Attach, CommandOnASlotWithoutARecordStartsFromTheDefault) {
  auto region = control::Region::create(name_);
  ASSERT_TRUE(region);
  QuarvelixConfig fallback = control::empty_config();
  fallback.latency_ns = 7'000'000;
  fallback.dns_nxdomain_ppm = 11;
  fallback.target_rule_count = 1;
  control::RuleSet default_rules{};
  default_rules[0].enabled = 1;
  default_rules[0].port_low = 443;
  region->write_default(fallback, &default_rules);
  QuarvelixConfig own = control::empty_config();
  own.latency_ns = 1'000'000;
  // This record has its own latency of 1 ms but a loss above 1'000'000, so it is invalid as a
  // whole. The command must replace it with the default, and the latency read back is 7 ms.
  QuarvelixConfig out_of_bound = own;
  out_of_bound.loss_ppm = 2'000'000;
  control::RuleSet own_rules{};
  // Port 22 here against 443 in the default rules shows which rule set the slot ended up with.
  // Rules stored beside an invalid record have to go together with it.
  own_rules[0].port_low = 22;

  struct Case {
    const char* what;
    std::optional<QuarvelixConfig> slot;  // what the slot holds before the command
    uint64_t latency_ns;
    uint64_t nxdomain_ppm;
    uint64_t rule_port;
  };
  const Case cases[] = {
      {"empty slot", std::nullopt, 7'000'000, 11, 443},
      {"invalid record", out_of_bound, 7'000'000, 11, 443},
      {"own record", own, 1'000'000, 0, 22},
  };
  uint32_t tid = 500;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Each case takes a new thread id so that it does not begin with the record left by the case
    // before.
    ++tid;
    if (k.slot) region->write_thread(slot_of(tid), *k.slot, &own_rules);
    EXPECT_EQ(in_child([&] {
                use_env("QUARVELIX_CONFIG_SHM", name_.c_str());
                CHILD_CHECK(try_open_shm());
                CHILD_CHECK(update_config_for_tid(tid, command(QUARVELIX_SETPRIORITY_BANDWIDTH, 0, 3)) ==
                            kApplied);
                return 0;
              }),
              0);
    // The command sets nothing but the bandwidth, so the remaining values show where the record
    // came from: 7'000'000, 11 and 443 from the default, or 1'000'000, 0 and 22 from the slot
    // itself.
    const auto policy = region->read_thread(slot_of(tid));
    ASSERT_TRUE(policy);
    EXPECT_EQ(policy->record.bandwidth_bps, 3072u);
    EXPECT_EQ(policy->record.latency_ns, k.latency_ns);
    EXPECT_EQ(policy->record.dns_nxdomain_ppm, k.nxdomain_ppm);
    EXPECT_EQ(policy->rules[0].port_low, k.rule_port);
    EXPECT_EQ(region->read_default()->record.bandwidth_bps, 0u) << "the default is left alone";
  }
}

// In a sparse region the library touches no page the controller did not back: reads and
// clears of what is not backed are skipped, and a command backs its slot first.
TEST_F(Attach, SparseRegionPagesAreTouchedOnlyWhenBacked) {
  // With this reservation the record of descriptor 4 is backed and that of descriptor 5000 is not;
  // the clears below depend on that difference.
  control::Reservation made = control::Region::create_sparse(name_, 10);
  ASSERT_TRUE(made.region);
  control::Region& region = *made.region;
  region.write_default(control::empty_config());
  const uint32_t high = 5000;  // its descriptor record is not backed
  store_u64(binding_entry(region.data(), high), 3);
  // Measures the memory behind the object; st_blocks counts units of 512 bytes. Touching a hole
  // through a shared mapping gives it a page, so even a stray read makes this number grow.
  auto allocated = [&] {
    struct stat st;
    stat(("/dev/shm" + name_).c_str(), &st);
    return uint64_t(st.st_blocks) * 512;
  };
  // Taken after the default record and the binding were written, so their pages are already
  // counted and a later rise comes from the child.
  const uint64_t before = allocated();
  EXPECT_EQ(in_child([&] {
              use_env("QUARVELIX_CONFIG_SHM", name_.c_str());
              CHILD_CHECK(try_open_shm());
              CHILD_CHECK(!get_target_rules_for_tid_slot(slot_of(77)));
              clear_rule_for_fd(static_cast<int>(high));
              clear_rule_for_fd(4);
              return 0;
            }),
            0);
  EXPECT_EQ(allocated(), before);
  EXPECT_FALSE(region.binding_of(static_cast<int>(high))) << "the binding table is backed";
  // Clearing is one complete write, so the sequence moves from 0 over 1 to 2.
  EXPECT_EQ(record_sequence(descriptor_record(region.data(), 4)), 2u) << "a backed record is cleared";

  EXPECT_EQ(in_child([&] {
              use_env("QUARVELIX_CONFIG_SHM", name_.c_str());
              CHILD_CHECK(try_open_shm());
              CHILD_CHECK(update_config_for_tid(77, command(QUARVELIX_SETPRIORITY_LATENCY_LOSS, 5, 0)) ==
                          kApplied);
              return 0;
            }),
            0);
  EXPECT_TRUE(slot_backed(region.data(), slot_of(77)));
  EXPECT_EQ(region.read_thread(slot_of(77))->record.latency_ns, 5'000'000u);
  // The command needs pages for its slot, so the size must grow, but by no more than four pages of
  // 4096 bytes, or 16384 bytes. A larger rise would mean that more than the slot was backed.
  EXPECT_GT(allocated(), before);
  EXPECT_LE(allocated(), before + 4 * 4096);
}

TEST_F(Attach, ClearRuleForFdIgnoresOutOfRangeDescriptors) {
  auto region = control::Region::create(name_);
  ASSERT_TRUE(region);
  uint8_t* base = region->data();
  const uint32_t last = QUARVELIX_MAX_DESCRIPTORS - 1;
  // Descriptors 0 and last are the ends of the valid range. Both get a binding and a record, so an
  // out-of-range call that was clamped or wrapped onto one of them could do visible damage.
  for (uint32_t fd : {0u, last}) {
    store_u64(binding_entry(base, fd), 5);
    QuarvelixConfig c = control::empty_config();
    c.sequence = 10;
    c.latency_ns = 9;
    store_bytes(descriptor_record(base, fd), &c, sizeof c);
  }
  EXPECT_EQ(in_child([&] {
              use_env("QUARVELIX_CONFIG_SHM", name_.c_str());
              CHILD_CHECK(try_open_shm());
              // The first two calls lie just outside the range, one below and one above it, and
              // must change nothing. The third is the highest valid descriptor and is cleared.
              clear_rule_for_fd(-1);
              clear_rule_for_fd(static_cast<int>(QUARVELIX_MAX_DESCRIPTORS));
              clear_rule_for_fd(static_cast<int>(last));
              return 0;
            }),
            0);
  EXPECT_EQ(region->binding_of(0), 5u);
  EXPECT_FALSE(region->binding_of(static_cast<int>(last)).has_value());
  EXPECT_TRUE(read_stable_config(descriptor_record(base, 0)));
  // Loaded as raw bytes because a cleared record has no magic, so read_stable_config would return
  // nothing.
  QuarvelixConfig cleared;
  load_bytes(&cleared, descriptor_record(base, last), sizeof cleared);
  // The sequence goes on from 10 to 12 and is not zeroed with the rest. A reader that saw 10
  // before the clear can thus tell that the record changed under it.
  EXPECT_EQ(cleared.sequence, 12u);
  QuarvelixConfig expected;
  std::memset(&expected, 0, sizeof expected);
  expected.sequence = 12;
  EXPECT_EQ(std::memcmp(&cleared, &expected, sizeof expected), 0);
}

TEST_F(Attach, RuleSetsAndPolicyName) {
  auto region = control::Region::create(name_);
  ASSERT_TRUE(region);
  control::RuleSet rules{};
  // The third rule is used, not the first, so a read that returned just the start of the set would
  // be noticed.
  rules[2].enabled = 1;
  rules[2].priority = 9;
  region->write_thread(300, control::empty_config(), &rules);

  struct Case {
    std::string name;
    const char* expected;
  };
  // The name with the inner NUL is built with an explicit length of 5, since otherwise the string
  // would end before it. Its text ends at once, so it counts as no name, like the empty one and
  // the one that is not UTF-8.
  const Case cases[] = {{std::string(32, 'p'), "pppppppppppppppppppppppppppppppp"},
                        {"", nullptr},
                        {std::string("\0tail", 5), nullptr},
                        {"bad\xFF", nullptr},
                        {"chaos-1", "chaos-1"}};
  for (const Case& k : cases) {
    region->set_policy_name(k.name);
    EXPECT_EQ(in_child([&] {
                use_env("QUARVELIX_CONFIG_SHM", name_.c_str());
                // This read must come first: get_current_policy_name does not attach by itself and
                // would find no region.
                const auto rules_read = get_target_rules_for_tid_slot(300);  // attaches
                CHILD_CHECK(rules_read && (*rules_read)[2].priority == 9);
                // QUARVELIX_THREAD_SLOTS is one past the last slot, so the answer is empty and
                // nothing beyond the table is read.
                CHILD_CHECK(!get_target_rules_for_tid_slot(QUARVELIX_THREAD_SLOTS));
                const auto name = get_current_policy_name();
                CHILD_CHECK(name.has_value() == (k.expected != nullptr));
                CHILD_CHECK(!name || *name == k.expected);
                return 0;
              }),
              0);
  }
}

}  // namespace
}  // namespace quarvelix
