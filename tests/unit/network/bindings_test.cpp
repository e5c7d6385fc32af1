/*
 * Checks how descriptors are bound to the slot of the thread that uses them, and how that binding
 * is copied, cleared and stored. Each test body runs through in_child and reports success by
 * returning 0, so its bindings and environment changes stay out of the next test. Inside, calls go
 * through the process-wide functions, and the outcome is read back from the shared region to show
 * what really reached the table. The region has to be attached before binding, because binding
 * does not attach by itself.
 */
#include "bindings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/thread_id.h"
#include "child_process.h"
#include "with_region.h"
#include "control.h"
#include "observed_names.h"
#include "process.h"
#include "shm_runtime.h"

namespace quarvelix {
namespace {

using testing_support::in_child;

// ---- With the shared region ----

using testing_support::WithRegion;

// Reads the shared table directly, whereas bound_slot and fd_bound answer for the calling process,
// which may be using a table of its own.
std::optional<uint32_t> binding(const control::Region& region, int fd) {
  return region.binding_of(fd);
}


TEST_F(WithRegion, BindCloneAndClear) {
  EXPECT_EQ(in_child([&] {
              auto region = attach();
              CHILD_CHECK(region);
              const uint32_t me = slot_of(current_tid());

              bind_fd_to_current_thread(40);
              CHILD_CHECK(binding(*region, 40) == me);
              observe_sni_for_fd(40, "tls.example");

              // The first argument is the source and the second the target; the observed name
              // travels along with the binding.
              process().descriptors().clone(40, 41);  // bound onto unbound
              CHILD_CHECK(binding(*region, 41) == me);
              CHILD_CHECK(lookup_observed_sni(41) == "tls.example");

              bind_fd_to_current_thread(43);
              observe_sni_for_fd(43, "other.example");
              // Descriptor 42 was never bound, and cloning copies that state too: the target loses
              // its old binding and name instead of keeping them.
              process().descriptors().clone(42, 43);  // unbound onto bound
              CHILD_CHECK(binding(*region, 43) == std::nullopt);
              CHILD_CHECK(lookup_observed_sni(43) == std::nullopt);

              // Clearing unbinds, forgets the name and wipes the descriptor record.
              QuarvelixConfig junk = control::empty_config();
              store_bytes(descriptor_record(region->data(), 40), &junk, 12);
              process().descriptors().forget(40);
              CHILD_CHECK(binding(*region, 40) == std::nullopt);
              CHILD_CHECK(lookup_observed_sni(40) == std::nullopt);
              CHILD_CHECK(load_word(descriptor_record(region->data(), 40)) == 0);
              // The clone made earlier is an independent entry, so clearing its source leaves it
              // bound.
              CHILD_CHECK(binding(*region, 41) == me);

              // The highest valid number; QUARVELIX_MAX_DESCRIPTORS itself is already out of
              // range.
              bind_fd_to_current_thread(QUARVELIX_MAX_DESCRIPTORS - 1);
              CHILD_CHECK(binding(*region, QUARVELIX_MAX_DESCRIPTORS - 1) == me);
              return 0;
            }),
            0);
}

TEST_F(WithRegion, OutOfRangeDescriptorsLeaveTheTableAlone) {
  EXPECT_EQ(in_child([&] {
              auto region = attach();
              CHILD_CHECK(region);
              // Gives descriptor 3 a binding, so that cloning from it has something to copy and
              // cloning onto it has something to lose.
              bind_fd_to_current_thread(3);
              uint8_t* table = region->data() + QUARVELIX_BINDING_TABLE_OFFSET;
              // Copies the whole table at eight bytes per entry, so a stray write to any entry
              // shows up, not just one to descriptor 3.
              const std::vector<uint8_t> before(table, table + QUARVELIX_MAX_DESCRIPTORS * 8);
              for (int fd : {-1, static_cast<int>(QUARVELIX_MAX_DESCRIPTORS)}) {
                bind_fd_to_current_thread(fd);
                process().descriptors().clone(3, fd);
                // An out-of-range source is ignored rather than treated as unbound; otherwise this
                // would clear descriptor 3, as cloning an unbound descriptor does.
                process().descriptors().clone(fd, 3);
                process().descriptors().forget(fd);
              }
              CHILD_CHECK(std::memcmp(before.data(), table, before.size()) == 0);
              return 0;
            }),
            0);
}

TEST_F(WithRegion, BindingNeverAttaches) {
  EXPECT_EQ(in_child([&] {
              // The environment names a region, so staying detached below comes from the calls
              // themselves and not from a lack of settings.
              setenv("QUARVELIX_CONFIG_SHM", name_.c_str(), 1);
              setenv("QUARVELIX_SHM_OPEN_MODE", "creator", 1);
              bind_fd_to_current_thread(5);
              process().descriptors().clone(5, 6);
              process().descriptors().forget(5);
              CHILD_CHECK(shm_region() == nullptr);
              return 0;
            }),
            0);
}

// The shared table belongs to the binding owner the run recorded (everyone, when none is);
// any other process binds in a table of its own and counts it in its process entry, so
// that another process's descriptors with the same numbers never look like its own.
TEST_F(WithRegion, OnlyTheBindingOwnerUsesTheSharedTable) {
  struct Case {
    const char* what;
    // owner_is_me counts only when owner_recorded is true.
    bool owner_recorded, owner_is_me;
    bool shared;  // whether this process binds in the shared table
  };
  const Case cases[] = {
      {"no owner recorded", false, false, true},
      {"owner is this process", true, true, true},
      {"owner is another process", true, false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(in_child([&] {
                auto region = control::Region::create(name_);
                CHILD_CHECK(region && region->has_extension_area());
                // In the child, getppid() is the test program, a process certain to differ from
                // the one doing the binding.
                if (k.owner_recorded)
                  region->set_binding_owner(k.owner_is_me ? getpid() : getppid());
                // Another process's descriptor 41 in the shared table.
                store_binding_entry(binding_entry(region->data(), 41), 9, 0);
                setenv("QUARVELIX_CONFIG_SHM", name_.c_str(), 1);
                unsetenv("QUARVELIX_SHM_OPEN_MODE");
                CHILD_CHECK(try_open_shm());

                const uint32_t me = slot_of(current_tid());
                bind_fd_to_current_thread(40);
                bind_fd_to_current_thread(41);
                // Seen from inside the process both descriptors are bound in every case; only the
                // place where that is stored differs, as the next two checks show.
                CHILD_CHECK(bound_slot(40) == me && bound_slot(41) == me);
                CHILD_CHECK(binding(*region, 40) == (k.shared ? std::optional(me) : std::nullopt));
                // Slot 9 was planted for descriptor 41 beforehand: the owner overwrites it, any
                // other process must leave it.
                CHILD_CHECK(binding(*region, 41) == (k.shared ? me : 9u));
                process().descriptors().forget(40);
                CHILD_CHECK(!fd_bound(40));
                if (!k.shared) {
                  // The other process's entry is left as it was; this one's count is its own.
                  bind_fd_to_current_thread(42);
                  const auto listed = region->processes();
                  CHILD_CHECK(listed.size() == 1);
                  CHILD_CHECK(listed[0].process.pid == static_cast<uint32_t>(getpid()));
                  // Descriptors 40 and 41 were bound, 40 was forgotten and 42 added, which leaves
                  // two; forgetting 41 below brings it to one.
                  CHILD_CHECK(listed[0].bound_descriptors == 2);
                  process().descriptors().forget(41);
                  CHILD_CHECK(binding(*region, 41) == 9u);
                  CHILD_CHECK(region->processes()[0].bound_descriptors == 1);
                }
                return 0;
              }),
              0);
    // Removes the name so that the next case can create a fresh region under it, without the owner
    // or entries of this one.
    control::Region::unlink(name_);
  }
}

}  // namespace
}  // namespace quarvelix
