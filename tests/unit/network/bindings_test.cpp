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

              process().descriptors().clone(40, 41);  // bound onto unbound
              CHILD_CHECK(binding(*region, 41) == me);
              CHILD_CHECK(lookup_observed_sni(41) == "tls.example");

              bind_fd_to_current_thread(43);
              observe_sni_for_fd(43, "other.example");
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
              CHILD_CHECK(binding(*region, 41) == me);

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
              bind_fd_to_current_thread(3);
              uint8_t* table = region->data() + QUARVELIX_BINDING_TABLE_OFFSET;
              const std::vector<uint8_t> before(table, table + QUARVELIX_MAX_DESCRIPTORS * 8);
              for (int fd : {-1, static_cast<int>(QUARVELIX_MAX_DESCRIPTORS)}) {
                bind_fd_to_current_thread(fd);
                process().descriptors().clone(3, fd);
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

}  // namespace
}  // namespace quarvelix
