// The control library through its C interface: option text to records and rules, the
// three scopes, save and restore, and the refusals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <quarvelix/control.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "control.h"
#include "shm_contract.h"
#include "shm_runtime.h"

namespace quarvelix::control {
namespace {

// Exercises the control library from both ends: policies go in as option text through its C
// functions, and are read back through save and show or straight from the shared memory region. A
// fixture test has a fresh region and one open handle to it. The scopes build on one another
// there: a thread without a record follows its process, and a process without one follows the
// run's default. Several tests therefore set the wider scope first and check that a change to the
// narrower one starts from it without altering it. The last test has two forked processes change
// one region at once.
constexpr uint32_t kThread = QUARVELIX_SCOPE_CALLING_THREAD;
constexpr uint32_t kTid = QUARVELIX_SCOPE_THREAD;
constexpr uint32_t kRun = QUARVELIX_SCOPE_RUN;
constexpr uint32_t kProcess = QUARVELIX_SCOPE_PROCESS;

// Slots are derived from the kernel's thread id, not from a pthread handle. The id is asked for at
// each call, so the answer is that of whichever thread calls.
uint32_t own_slot() { return slot_of(static_cast<uint32_t>(syscall(SYS_gettid))); }

// Holds two views of one region: control_ is the library's handle, opened by name, and region_ is
// the mapping the test made itself. What is written through the first can be read through the
// second, so a test need not take the library's word for what it wrote.
class ControlLibraryTest : public testing::Test {
 protected:
  void SetUp() override {
    // The region has to exist before the open below, which answers NO_REGION for a name that has
    // none.
    auto made = Region::create_sparse(name_, 16);
    ASSERT_TRUE(made.region) << std::strerror(made.error);
    region_.emplace(std::move(*made.region));
    ASSERT_EQ(quarvelix_control_open(name_.c_str(), &control_), QUARVELIX_CONTROL_OK)
        << quarvelix_control_error();
  }
  // The name depends on the process id alone, so tests run in one process use it in turn.
  // Unlinking it here lets the next SetUp make a region of its own.
  void TearDown() override {
    quarvelix_control_close(control_);
    Region::unlink(name_);
  }

  // kTid needs a real thread id, as 0 is refused there. The run scope may be given one as well,
  // which the two-process test does to treat both scopes alike.
  int apply(uint32_t scope, const char* options, uint32_t tid = 0) {
    return quarvelix_control_apply(control_, scope, tid, options);
  }
  // Uses EXPECT, because a failed ASSERT returns without a value and so does not compile in a
  // function that returns one.
  QuarvelixControlSaved saved(uint32_t scope, uint32_t tid = 0) {
    QuarvelixControlSaved out;
    EXPECT_EQ(quarvelix_control_save(control_, scope, tid, &out), QUARVELIX_CONTROL_OK);
    return out;
  }
  std::string shown(uint32_t scope) {
    char text[1024];
    EXPECT_EQ(quarvelix_control_show(control_, scope, 0, text, sizeof text, nullptr),
              QUARVELIX_CONTROL_OK);
    return text;
  }

  // The process id keeps test processes that run at the same time out of each other's regions.
  std::string name_ = "/qx_control_library_test_" + std::to_string(getpid());
  std::optional<Region> region_;
  QuarvelixControl* control_ = nullptr;
};

// `check` looks at what is particular to the options. What must hold for every case, such as
// presence and the magic number, is checked in the loop.
struct OptionsCase {
  const char* options;
  std::function<void(const QuarvelixControlSaved&)> check;
};

TEST_F(ControlLibraryTest, OptionTextBecomesTheCommandsRecordAndRules) {
  // Without --target the record has three rules, the third of them matching names by `*`.
  const auto default_targets = [](const QuarvelixControlSaved& s) {
    EXPECT_EQ(s.record.target_rule_count, 3u);
    EXPECT_EQ(s.rules[2].hostname[0], '*');
  };
  const OptionsCase cases[] = {
      {"",
       [&](const QuarvelixControlSaved& s) {
         EXPECT_EQ(s.record.latency_ns, 0u);
         default_targets(s);
       }},
      {"--latency 100ms --loss 1%",
       [&](const QuarvelixControlSaved& s) {
         // Times are held in nanoseconds and shares in parts per million: 100 ms is 100'000'000,
         // and 1% of a million is 10'000.
         EXPECT_EQ(s.record.latency_ns, 100'000'000u);
         EXPECT_EQ(s.record.loss_ppm, 10'000u);
         default_targets(s);
       }},
      {"  --jitter=1.5s\t--burst 4\n",
       [](const QuarvelixControlSaved& s) {
         // A value may follow `=` or a blank, and tabs, newlines and leading blanks separate words
         // as a space does. 1.5 s is 1'500'000'000 ns.
         EXPECT_EQ(s.record.jitter_ns, 1'500'000'000u);
         EXPECT_EQ(s.record.burst_len, 4u);
       }},
      {"--conn-error 'refused:5%' --target port=5432",
       [](const QuarvelixControlSaved& s) {
         // The single quotes are taken off, and the share follows the colon: 5% of a million is
         // 50'000.
         EXPECT_EQ(s.record.conn_error_kind, QUARVELIX_CONN_ERROR_REFUSED);
         EXPECT_EQ(s.record.conn_error_ppm, 50'000u);
         ASSERT_EQ(s.record.target_rule_count, 2u);  // IPv4 and IPv6
         EXPECT_EQ(s.rules[0].port_low, 5432u);
         EXPECT_EQ(s.rules[1].family, QUARVELIX_FAMILY_IPV6);
       }},
      {R"(--insert "0:a \"b\"" --target addr=127.0.0.1,port=80)",
       [](const QuarvelixControlSaved& s) {
         // A backslash inside double quotes keeps the quote mark after it, so five bytes are
         // inserted. The `0:` in front is not among them.
         EXPECT_EQ(
             std::string(reinterpret_cast<const char*>(s.record.insert_bytes), s.record.insert_len),
             "a \"b\"");
         // An address settles the family, so one rule is enough, where a port alone took one for
         // each family.
         ASSERT_EQ(s.record.target_rule_count, 1u);
         EXPECT_EQ(s.rules[0].port_low, 80u);
       }},
      // The network model, waiting time-outs and a short burst, as the command starts
      // from; and the options that change them.
      {"--loss 1%",
       [](const QuarvelixControlSaved& s) {
         EXPECT_EQ(s.record.loss_model, QUARVELIX_LOSS_MODEL_NETWORK);
         EXPECT_EQ(s.record.timeout_mode, QUARVELIX_TIMEOUT_WAIT);
         EXPECT_EQ(s.record.bandwidth_burst_ns, 20'000'000u);
       }},
      {"--loss-as error --loss-rto 50ms --loss-give-up 3 --jitter-dist pareto "
       "--jitter-correlation 75% --rate-burst 2ms --timeout-at-once",
       [](const QuarvelixControlSaved& s) {
         EXPECT_EQ(s.record.loss_model, QUARVELIX_LOSS_MODEL_ERROR);
         EXPECT_EQ(s.record.loss_rto_ns, 50'000'000u);
         EXPECT_EQ(s.record.loss_give_up, 3u);
         EXPECT_EQ(s.record.jitter_distribution, QUARVELIX_JITTER_PARETO);
         EXPECT_EQ(s.record.jitter_correlation_ppm, 750'000u);
         EXPECT_EQ(s.record.bandwidth_burst_ns, 2'000'000u);
         EXPECT_EQ(s.record.timeout_mode, QUARVELIX_TIMEOUT_AT_ONCE);
       }},
      {R"(--replace ab=c\ d --all-descriptors)",
       [](const QuarvelixControlSaved& s) {
         // Outside quotes a backslash keeps the blank after it in the same word, so the
         // replacement is `c d` and not `c`.
         EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.record.replace_with),
                               s.record.replace_with_len),
                   "c d");
         // No rules at all, unlike the three that stand when no target is given.
         EXPECT_EQ(s.record.target_rule_count, 0u);
       }},
  };
  for (const OptionsCase& c : cases) {
    SCOPED_TRACE(c.options);
    // apply changes the policy already in the scope. Without this clear, the settings of one case
    // would still be there in the next.
    ASSERT_EQ(quarvelix_control_clear(control_, kRun, 0), QUARVELIX_CONTROL_OK);
    ASSERT_EQ(apply(kRun, c.options), QUARVELIX_CONTROL_OK) << quarvelix_control_error();
    const QuarvelixControlSaved s = saved(kRun);
    EXPECT_EQ(s.present, 1u);
    EXPECT_EQ(s.record.magic, QUARVELIX_CONFIG_MAGIC);
    EXPECT_TRUE(tail_fields_set(s.record));  // the library reads the extensions it set
    c.check(s);
  }
}

// `message_part` need only occur somewhere in the error text, so the words around it may change.
struct RefusalCase {
  const char* options;
  const char* message_part;
};

TEST_F(ControlLibraryTest, RefusedOptionsWriteNothingAndSayWhy) {
  // A policy to lose: the loop checks after each refused text that these 20 ms are still there.
  ASSERT_EQ(apply(kRun, "--latency 20ms"), QUARVELIX_CONTROL_OK);
  const RefusalCase cases[] = {
      {"--latency 100xs", "unknown unit \"xs\""},
      {"--latency 50ms --loss 150%", "--loss: \"150%\" is out of range"},
      {"--frobnicate 1", "unknown option \"--frobnicate\""},
      {"latency 1ms", "unexpected argument \"latency\""},
      {"--latency", "--latency"},
      {"--latency '100ms", "a ' is not closed"},
      {"--latency \"100ms", "a \" is not closed"},
      {"--name api --latency 1ms", "--name: a name is not a fault setting"},
      {"--truncate 10 --corrupt 2", "only one payload rewrite at a time"},
      {"--target port=1 --target port=2 --target port=3 --target port=4 --target port=5",
       "more than the 8 rules"},
      {"--target nonsense=1", "--target"},
      {"--policy /nonexistent/slow.toml", "/nonexistent/slow.toml"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.options);
    // The run scope has a record that must stay as it is, and the thread scope has none and must
    // not gain one.
    for (uint32_t scope : {kThread, kRun}) {
      EXPECT_EQ(apply(scope, c.options), QUARVELIX_CONTROL_USAGE);
      EXPECT_NE(std::string(quarvelix_control_error()).find(c.message_part), std::string::npos)
          << quarvelix_control_error();
    }
    // `--latency 50ms --loss 150%` shows why this matters: its first option is good, yet the
    // latency must stay at 20 ms. The whole text is read before anything is written.
    EXPECT_EQ(saved(kRun).record.latency_ns, 20'000'000u);
    EXPECT_EQ(saved(kThread).present, 0u);
  }
  EXPECT_EQ(apply(kRun, "--latency 1ms"), QUARVELIX_CONTROL_OK);
  // A call that succeeds empties the error text, so an old message cannot be taken for a new one.
  EXPECT_STREQ(quarvelix_control_error(), "");
}

TEST_F(ControlLibraryTest, BadArgumentsAreRefusedNotFollowed) {
  QuarvelixControlSaved s{};
  char small[4];
  size_t length = 0;
  EXPECT_EQ(quarvelix_control_apply(nullptr, kThread, 0, "--latency 1ms"),
            QUARVELIX_CONTROL_INVALID);
  EXPECT_EQ(quarvelix_control_apply(control_, kThread, 0, nullptr), QUARVELIX_CONTROL_INVALID);
  EXPECT_EQ(quarvelix_control_apply(control_, 7, 0, "--latency 1ms"), QUARVELIX_CONTROL_INVALID);
  EXPECT_NE(std::string(quarvelix_control_error()).find("unknown scope 7"), std::string::npos);
  // The scope of a thread given by id, with no id given.
  EXPECT_EQ(quarvelix_control_apply(control_, kTid, 0, "--latency 1ms"), QUARVELIX_CONTROL_INVALID);
  EXPECT_EQ(quarvelix_control_save(control_, kThread, 0, nullptr), QUARVELIX_CONTROL_INVALID);
  // `present` may be 0 or 1 only.
  s.present = 2;
  EXPECT_EQ(quarvelix_control_restore(control_, kThread, 0, &s), QUARVELIX_CONTROL_INVALID);
  EXPECT_EQ(quarvelix_control_show(control_, kRun, 0, small, sizeof small, &length),
            QUARVELIX_CONTROL_INVALID);
  // Although the buffer was too small, the length reported is that of the whole text without its
  // terminator, so a caller can make room and ask again.
  EXPECT_EQ(length, shown(kRun).size());
  // The count of 2 takes in the null pointer, which has to be refused and not read as a string.
  const char* words[] = {"--latency", nullptr};
  EXPECT_EQ(quarvelix_control_apply_words(control_, kThread, 0, words, 2),
            QUARVELIX_CONTROL_INVALID);
  EXPECT_EQ(saved(kThread).present, 0u);

  QuarvelixControl* other = nullptr;
  EXPECT_EQ(quarvelix_control_open("/qx_control_library_test_none", &other),
            QUARVELIX_CONTROL_NO_REGION);
  // A failed open leaves the caller's handle null.
  EXPECT_EQ(other, nullptr);
  EXPECT_NE(std::string(quarvelix_control_error()).find("/qx_control_library_test_none"),
            std::string::npos);
  EXPECT_EQ(quarvelix_control_open(nullptr, nullptr), QUARVELIX_CONTROL_INVALID);
}

TEST_F(ControlLibraryTest, EnvironmentNamesTheDefaultRegion) {
  QuarvelixControl* other = nullptr;
  setenv("QUARVELIX_CONFIG_SHM", name_.c_str(), 1);
  // With a null name the open goes by the variable set above. It reaches the fixture's own region,
  // so the change made through `other` shows in saved().
  EXPECT_EQ(quarvelix_control_open(nullptr, &other), QUARVELIX_CONTROL_OK);
  EXPECT_EQ(quarvelix_control_apply(other, kRun, 0, "--loss 2%"), QUARVELIX_CONTROL_OK);
  quarvelix_control_close(other);
  unsetenv("QUARVELIX_CONFIG_SHM");
  EXPECT_EQ(saved(kRun).record.loss_ppm, 20'000u);
  // Without it, the name the library derives from the process id.
  EXPECT_EQ(quarvelix_control_open("", &other), QUARVELIX_CONTROL_NO_REGION);
  // A process with the id 1234 would look for `/quarvelix_1234_config`. The fixture's region has
  // another name, so nothing is found, and the message tells which name was tried.
  EXPECT_NE(std::string(quarvelix_control_error())
                .find("/quarvelix_" + std::to_string(getpid()) + "_config"),
            std::string::npos);
}

TEST_F(ControlLibraryTest, ThreadScopeStartsFromTheDefaultAndLeavesItAlone) {
  ASSERT_EQ(apply(kRun, "--loss 1% --target port=443"), QUARVELIX_CONTROL_OK);
  // The thread's first change starts from a copy of the run's record: the 1% loss and both rules
  // for port 443 come along, and only the latency is new.
  ASSERT_EQ(apply(kThread, "--latency 100ms"), QUARVELIX_CONTROL_OK);
  const auto own = region_->read_thread(own_slot());
  ASSERT_TRUE(own);
  EXPECT_EQ(own->record.latency_ns, 100'000'000u);
  EXPECT_EQ(own->record.loss_ppm, 10'000u);
  EXPECT_EQ(own->record.target_rule_count, 2u);
  EXPECT_EQ(own->rules[0].port_low, 443u);
  EXPECT_EQ(saved(kRun).record.latency_ns, 0u);
  // A loss is shown with what it becomes, as the command shows it.
  EXPECT_EQ(shown(kThread),
            "faults:\n  --latency 100ms\n  --loss 1%\n  --loss-as network\ntargets:\n"
            "  --target port=443\n");
  EXPECT_EQ(shown(kRun),
            "faults:\n  --loss 1%\n  --loss-as network\ntargets:\n  --target port=443\n");

  // Another thread's slot, by its id, from here, while that thread lives.
  std::promise<uint32_t> started;
  // Keeps the other thread alive: it hands over its id through `started`, then waits here until
  // the policy is written, as the id of an ended thread is refused.
  std::promise<void> applied;
  std::thread other_thread([&] {
    started.set_value(static_cast<uint32_t>(syscall(SYS_gettid)));
    applied.get_future().wait();
  });
  const uint32_t other_tid = started.get_future().get();
  // The status is kept and asserted only after the join. An ASSERT that failed before it would
  // leave the function with a joinable std::thread, whose destructor ends the program.
  const int status = apply(kTid, "--rate 1mbit --target default", other_tid);
  applied.set_value();
  other_thread.join();
  // If both ids led to one slot, the checks below would read a record that the two threads share.
  ASSERT_NE(slot_of(other_tid), own_slot());
  ASSERT_EQ(status, QUARVELIX_CONTROL_OK) << quarvelix_control_error();
  const auto other = region_->read_thread(slot_of(other_tid));
  ASSERT_TRUE(other);
  // One --rate sets both directions. The latency below is 0 because the record started from the
  // run's default, not from the calling thread's 100 ms, and `--target default` put three rules in
  // place of the inherited two.
  EXPECT_EQ(other->record.uplink_bandwidth_bps, 1'000'000u);
  EXPECT_EQ(other->record.downlink_bandwidth_bps, 1'000'000u);
  EXPECT_EQ(other->record.latency_ns, 0u);
  EXPECT_EQ(other->record.target_rule_count, 3u);

  // Cleared, a thread follows the default again; the default cleared has no faults.
  ASSERT_EQ(quarvelix_control_clear(control_, kThread, 0), QUARVELIX_CONTROL_OK);
  EXPECT_FALSE(region_->read_thread(own_slot()));
  EXPECT_EQ(shown(kThread), shown(kRun));
  ASSERT_EQ(quarvelix_control_clear(control_, kRun, 0), QUARVELIX_CONTROL_OK);
  EXPECT_EQ(shown(kRun),
            "faults: none\ntargets: every IP peer and every name lookup (the default)\n");
  // Clearing the run scope leaves a default record without faults, whereas clearing a thread's
  // scope leaves no record for read_thread to find.
  EXPECT_TRUE(region_->has_default());
}

// The process scope writes this process's entry, claimed at the first write and found
// again after; it starts from the run's default and leaves it alone, and a thread without a
// record of its own follows it. Another process gets an entry of its own.
TEST_F(ControlLibraryTest, ProcessScopeIsThisProcessesOwnEntry) {
  ASSERT_EQ(apply(kRun, "--loss 1%"), QUARVELIX_CONTROL_OK);
  EXPECT_EQ(saved(kProcess).present, 0u) << "nothing claimed by a read";
  EXPECT_TRUE(region_->processes().empty());
  EXPECT_EQ(shown(kProcess), shown(kRun));

  ASSERT_EQ(apply(kProcess, "--latency 20ms"), QUARVELIX_CONTROL_OK) << quarvelix_control_error();
  // The second change must find the entry the first one claimed: one entry is listed, and it holds
  // both the latency and the rate.
  ASSERT_EQ(apply(kProcess, "--rate 1mbit"), QUARVELIX_CONTROL_OK);
  const auto listed = region_->processes();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].process.pid, static_cast<uint32_t>(getpid()));
  const auto own = region_->read_process(listed[0].index);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->record.latency_ns, 20'000'000u);
  EXPECT_EQ(own->record.uplink_bandwidth_bps, 1'000'000u);
  EXPECT_EQ(own->record.downlink_bandwidth_bps, 1'000'000u);
  EXPECT_EQ(own->record.loss_ppm, 10'000u) << "started from the run's default";
  EXPECT_EQ(saved(kRun).record.latency_ns, 0u);
  EXPECT_EQ(shown(kThread), shown(kProcess)) << "a thread without a record follows its process";
  ASSERT_EQ(apply(kThread, "--jitter 1ms"), QUARVELIX_CONTROL_OK);
  // A thread's first record starts from its process's entry when there is one. The 20 ms can only
  // come from there, since the run's default has no latency.
  EXPECT_EQ(region_->read_thread(own_slot())->record.latency_ns, 20'000'000u);

  const QuarvelixControlSaved before = saved(kProcess);
  EXPECT_EQ(before.present, 1u);
  ASSERT_EQ(quarvelix_control_clear(control_, kProcess, 0), QUARVELIX_CONTROL_OK);
  // The entry's record is gone after the clear, so the process follows the run's default until the
  // restore brings the record back.
  EXPECT_FALSE(region_->read_process(listed[0].index));
  EXPECT_EQ(shown(kProcess), shown(kRun));
  ASSERT_EQ(quarvelix_control_restore(control_, kProcess, 0, &before), QUARVELIX_CONTROL_OK);
  EXPECT_EQ(saved(kProcess).record.latency_ns, 20'000'000u);

  // The child inherits the open handle and the mapping, yet the entry is that of the process that
  // makes the call, not of the one that opened the handle. So the child's change claims a second
  // entry.
  const pid_t child = fork();
  if (child == 0) {
    const bool ok = apply(kProcess, "--latency 3ms") == QUARVELIX_CONTROL_OK &&
                    region_->processes().size() == 2 &&
                    saved(kProcess).record.latency_ns == 3'000'000u;
    // The child must not return from the test: it would run TearDown, unlink the region the parent
    // still uses and go on with further tests. Its exit status carries the result, as checks that
    // fail in the child are not seen by the parent.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(status, 0);
  // The child's 3 ms went to its own entry.
  EXPECT_EQ(saved(kProcess).record.latency_ns, 20'000'000u);
}

// A thread's policy names its thread (id and start time) in the slot's extension record,
// so that a later thread of the slot does not inherit it; a change keeps the record's
// other extension fields.
TEST_F(ControlLibraryTest, ThreadScopeNamesItsThread) {
  const auto tid = static_cast<uint32_t>(syscall(SYS_gettid));
  uint8_t* at = extension_record(region_->data(), own_slot());
  ASSERT_EQ(apply(kThread, "--latency 1ms"), QUARVELIX_CONTROL_OK);
  // Written straight into the region, past the library. The second apply has to carry it over,
  // which it would not do if it filled the extension record afresh.
  store_u64(at + offsetof(QuarvelixExtension, reserved), 77);  // a later field's value
  ASSERT_EQ(apply(kThread, "--loss 1%"), QUARVELIX_CONTROL_OK);
  const auto record = region_->read_thread(own_slot());
  ASSERT_TRUE(record);
  EXPECT_TRUE(uses_extension_record(record->record));
  QuarvelixExtension written;
  load_bytes(&written, at, sizeof written);
  EXPECT_EQ(written.thread_id, tid);
  // The start time tells this thread from a later one that is given the same id.
  EXPECT_NE(written.thread_start_time, 0u);
  EXPECT_EQ(written.reserved[0], 77u);
}

// A region made by a controller that predates process entries has no process scope.
TEST(ControlLibraryWithoutProcessTable, ProcessScopeIsRefused) {
  const std::string name = "/qx_control_library_old_" + std::to_string(getpid());
  const int fd = shm_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  // ftruncate fills the object with zeros. The library opens a region of this size and writes its
  // run scope, while the process scope is refused.
  ASSERT_EQ(ftruncate(fd, QUARVELIX_REGION_SIZE), 0);
  // The object lives on under its name until it is unlinked, so the open below does not need this
  // descriptor.
  close(fd);
  QuarvelixControl* control = nullptr;
  ASSERT_EQ(quarvelix_control_open(name.c_str(), &control), QUARVELIX_CONTROL_OK);
  EXPECT_EQ(quarvelix_control_apply(control, kProcess, 0, "--latency 1ms"),
            QUARVELIX_CONTROL_INVALID);
  EXPECT_NE(std::string(quarvelix_control_error()).find("use the run scope"), std::string::npos);
  EXPECT_EQ(quarvelix_control_apply(control, kRun, 0, "--latency 1ms"), QUARVELIX_CONTROL_OK);
  quarvelix_control_close(control);
  Region::unlink(name);
}

// What show prints is option text the library takes back, switches included: applied
// again it gives the same record.
TEST_F(ControlLibraryTest, ShownPolicyAppliesBackToTheSameRecord) {
  ASSERT_EQ(apply(kRun,
                  "--recv-timeout 2s --timeout-at-once --mark-first-byte --payload-dry-run "
                  "--target port=443"),
            QUARVELIX_CONTROL_OK);
  const std::string text = shown(kRun);
  EXPECT_NE(text.find("  --timeout-at-once\n"), std::string::npos) << text;
  std::string options;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // Takes the option lines only, which are indented by two blanks, and drops headings such as
    // `faults:`. The indent is cut and a blank put after each option to keep them apart.
    if (line.rfind("  --", 0) == 0) options += line.substr(2) + " ";
  }
  const QuarvelixControlSaved before = saved(kRun);
  // Emptied first, so that whatever the record holds afterwards came from the text.
  ASSERT_EQ(quarvelix_control_clear(control_, kRun, 0), QUARVELIX_CONTROL_OK);
  ASSERT_EQ(apply(kRun, options.c_str()), QUARVELIX_CONTROL_OK) << quarvelix_control_error();
  QuarvelixConfig a = saved(kRun).record, b = before.record;
  // The sequence is left out of the comparison, since it moves with the writes and not with the
  // settings. The rest of the record must match byte for byte.
  a.sequence = b.sequence = 0;
  EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
}

TEST_F(ControlLibraryTest, RestorePutsBackExactlyWhatWasSaved) {
  ASSERT_EQ(apply(kRun, "--latency 5ms --ramp 10s --target host=db.example"), QUARVELIX_CONTROL_OK);
  // The two scopes start differently: the thread has no record, so its save says present 0, and
  // the run has one.
  for (uint32_t scope : {kThread, kRun}) {
    SCOPED_TRACE(scope);
    const QuarvelixControlSaved before = saved(scope);
    // Two changes lie between save and restore, so undoing only the latest would not pass.
    ASSERT_EQ(apply(scope, "--loss 100% --target port=1"), QUARVELIX_CONTROL_OK);
    ASSERT_EQ(apply(scope, "--latency 1s"), QUARVELIX_CONTROL_OK);
    ASSERT_EQ(quarvelix_control_restore(control_, scope, 0, &before), QUARVELIX_CONTROL_OK);
    const QuarvelixControlSaved after = saved(scope);
    EXPECT_EQ(after.present, before.present);
    QuarvelixConfig a = after.record, b = before.record;
    a.sequence = b.sequence = 0;
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
    // Compares the whole rules array, including the places beyond the record's rule count.
    EXPECT_EQ(std::memcmp(after.rules, before.rules, sizeof after.rules), 0);
  }
  // The thread had no record of its own, and has none again: it follows the default.
  EXPECT_FALSE(region_->read_thread(own_slot()));
  EXPECT_EQ(shown(kThread), shown(kRun));
}

// What restore writes, it writes as it is: anything save could not have given is refused,
// and the scope keeps its policy (before, a spoiled record turned the run's faults off).
TEST_F(ControlLibraryTest, RestoreRefusesWhatSaveDidNotGive) {
  ASSERT_EQ(apply(kRun, "--latency 5ms"), QUARVELIX_CONTROL_OK);
  ASSERT_EQ(apply(kThread, "--loss 1%"), QUARVELIX_CONTROL_OK);
  struct Case {
    const char* what;
    std::function<void(QuarvelixControlSaved&)> spoil;
    const char* message;
  };
  // Cases sit just past a limit where there is one: 1'000'001 parts per million is one more than
  // 100%, and a prefix of 33 is one more than the 32 bits of an IPv4 address.
  const Case cases[] = {
      {"present 2", [](QuarvelixControlSaved& s) { s.present = 2; }, "present is neither 0 nor 1"},
      {"reserved", [](QuarvelixControlSaved& s) { s.reserved = 1; }, "reserved is not 0"},
      {"no magic", [](QuarvelixControlSaved& s) { s.record.magic = 0; },
       "not one the library would use"},
      {"a field past its bound", [](QuarvelixControlSaved& s) { s.record.loss_ppm = 1'000'001; },
       "not one the library would use"},
      {"a prefix past its family's",
       [](QuarvelixControlSaved& s) {
         s.record.target_family = QUARVELIX_FAMILY_IPV4;
         s.record.target_prefix_len = 33;
       },
       "not one the library would use"},
      {"all ones", [](QuarvelixControlSaved& s) { std::memset(&s, 0xFF, sizeof s); },
       "present is neither 0 nor 1"},
      {"a record after present 0", [](QuarvelixControlSaved& s) { s.present = 0; },
       "present is 0, yet a record follows"},
      {"a rule after present 0",
       [](QuarvelixControlSaved& s) {
         // Everything is zero except a flag in the last of the eight rules, so a check of the
         // record alone, or of the first rules, would miss it.
         std::memset(&s, 0, sizeof s);
         s.rules[7].enabled = 1;
       },
       "present is 0, yet a record follows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (uint32_t scope : {kThread, kRun}) {
      // Saved anew for each try, because `spoil` changes it in place.
      QuarvelixControlSaved spoiled = saved(kRun);
      c.spoil(spoiled);
      EXPECT_EQ(quarvelix_control_restore(control_, scope, 0, &spoiled), QUARVELIX_CONTROL_INVALID);
      EXPECT_NE(std::string(quarvelix_control_error()).find(c.message), std::string::npos)
          << quarvelix_control_error();
    }
    // Both scopes are read after each case, so a refused restore that still wrote something is
    // found at the case that did it.
    EXPECT_EQ(saved(kRun).record.latency_ns, 5'000'000u);
    EXPECT_EQ(saved(kThread).record.loss_ppm, 10'000u);
  }
}

// A thread's policy by its id goes only to a thread that lives: one that has ended would
// take it nowhere, or pass it to the next thread given the id.
TEST_F(ControlLibraryTest, AThreadThatHasEndedIsRefused) {
  uint32_t ended = 0;
  std::thread([&] { ended = static_cast<uint32_t>(syscall(SYS_gettid)); }).join();
  // The kernel lets go of the id a moment after join returns.
  const std::string entry = "/proc/" + std::to_string(ended);
  struct stat st;
  // The thread's entry under /proc goes when the kernel drops the id. The wait is bounded: 1000
  // steps of a millisecond, about a second.
  for (int wait = 0; wait < 1000 && stat(entry.c_str(), &st) == 0; ++wait) usleep(1000);
  // 4'000'000'000 is far above the ids Linux gives out, so no thread can have it. It also does not
  // fit a signed 32-bit integer.
  for (uint32_t tid : {ended, uint32_t{4'000'000'000u}}) {
    SCOPED_TRACE(tid);
    EXPECT_EQ(apply(kTid, "--latency 1ms", tid), QUARVELIX_CONTROL_NO_THREAD);
    const std::string message = quarvelix_control_error();
    EXPECT_NE(message.find("no thread has the id " + std::to_string(tid)), std::string::npos)
        << message;
    EXPECT_FALSE(region_->read_thread(slot_of(tid)));
  }
  // The living are found, this thread by its id too.
  EXPECT_EQ(apply(kTid, "--latency 1ms", static_cast<uint32_t>(syscall(SYS_gettid))),
            QUARVELIX_CONTROL_OK);
}

// Processes of one run that change different settings of one scope at the same moment
// both see their change hold, round after round: each change is a read-modify-write that
// is made again when another came in between (before, one was lost in about half the
// rounds).
TEST_F(ControlLibraryTest, ConcurrentChangesFromTwoProcessesAreAllKept) {
  constexpr int kRounds = 1000;
  // Taken before the forks, so both children aim at the slot of the parent's thread, which lives
  // through the whole test.
  const auto main_tid = static_cast<uint32_t>(syscall(SYS_gettid));
  // The two options touch different fields, so whichever change is overwritten by the other can be
  // seen in the result.
  const char* const options[2] = {"--latency 7ms", "--loss 3%"};
  for (uint32_t scope : {kRun, kTid}) {
    SCOPED_TRACE(scope);
    // A thread starts from the default: it must hold neither setting.
    ASSERT_EQ(quarvelix_control_clear(control_, kRun, 0), QUARVELIX_CONTROL_OK);
    // Each child has a pair of pipes: one byte on `go` starts a round, and one byte on `done`
    // brings back the status of its change.
    int go[2][2], done[2][2];
    pid_t children[2];
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(pipe(go[i]), 0);
      ASSERT_EQ(pipe(done[i]), 0);
      children[i] = fork();
      ASSERT_GE(children[i], 0);
      if (children[i] == 0) {
        // The parent's pipe ends, or a child would never see its go pipe end.
        for (int j = 0; j <= i; ++j) {
          // The second child also inherits the parent's ends of the first child's pipes. If it
          // kept go[0][1] open, the first child's read would not end when the parent closes its
          // own copy, and waitpid would hang.
          close(go[j][1]);
          close(done[j][0]);
        }
        // Each round: one change, then its status back.
        char byte;
        // The read returns 0 once the parent has closed its end, which is how the child learns
        // that the rounds are over.
        while (read(go[i][0], &byte, 1) == 1) {
          const auto status = static_cast<char>(apply(scope, options[i], main_tid));
          if (write(done[i][1], &status, 1) != 1) break;
        }
        _exit(0);
      }
      // The parent drops the children's ends. If a child dies, its `done` pipe then has no writer
      // left, and the parent's read fails at once and does not block.
      close(go[i][0]);
      close(done[i][1]);
    }
    int lost = 0;
    for (int round = 0; round < kRounds; ++round) {
      // Without the clear, values left from the round before would hide a lost change.
      ASSERT_EQ(quarvelix_control_clear(control_, scope, main_tid), QUARVELIX_CONTROL_OK);
      // Both children are started before either reply is read, so that their changes overlap.
      for (int i = 0; i < 2; ++i) ASSERT_EQ(write(go[i][1], "g", 1), 1);
      for (int i = 0; i < 2; ++i) {
        char status = -1;
        // Once both replies are in, both changes are finished and the policy can be read.
        ASSERT_EQ(read(done[i][0], &status, 1), 1);
        ASSERT_EQ(status, QUARVELIX_CONTROL_OK);
      }
      const auto policy =
          scope == kRun ? region_->read_default() : region_->read_thread(slot_of(main_tid));
      ASSERT_TRUE(policy);
      // 3% is 30'000 parts per million. Losses are counted and not asserted here, so that the
      // failure tells how many of the rounds lost a change.
      if (policy->record.latency_ns != 7'000'000 || policy->record.loss_ppm != 30'000) ++lost;
    }
    for (int i = 0; i < 2; ++i) {
      // Closed before the wait: the end of this pipe is what makes the child leave its loop.
      close(go[i][1]);
      close(done[i][0]);
      waitpid(children[i], nullptr, 0);
    }
    EXPECT_EQ(lost, 0) << "of " << kRounds << " rounds";
  }
}

}  // namespace
}  // namespace quarvelix::control
