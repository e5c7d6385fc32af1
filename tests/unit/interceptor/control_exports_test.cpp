// The exported control functions, linked into this program directly.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <quarvelix/quarvelix.h>

#include "child_process.h"
#include "control.h"
#include "frame.h"
#include "shm_runtime.h"

namespace quarvelix {
namespace {

using testing_support::in_child;

class PolicyName : public testing::Test {
 protected:
  void TearDown() override { control::Region::unlink(name_); }

  // Runs `body` in a child whose library attached the region as its creator; `body` writes
  // as the controller. The child's exit status.
  int with_region(const std::function<int(control::Region&)>& body) {
    return in_child([&] {
      setenv("QUARVELIX_CONFIG_SHM", name_.c_str(), 1);
      setenv("QUARVELIX_SHM_OPEN_MODE", "creator", 1);
      {
        // As a first hook would: inside the guard, so the library's own calls go straight
        // to the C library.
        const HookScope scope;
        initialize();
      }
      if (shm_region() == nullptr) return 2;
      auto region = control::Region::open(name_);
      return region ? body(*region) : 3;
    });
  }

  std::string name_ = "/qx_control_exports_test_" + std::to_string(getpid());
};

TEST_F(PolicyName, NullWithoutARegionOrAName) {
  EXPECT_EQ(in_child([] { return quarvelix_get_policy_name() == nullptr ? 0 : 1; }), 0);
  EXPECT_EQ(with_region([](control::Region& region) {
              CHILD_CHECK(quarvelix_get_policy_name() == nullptr);
              region.set_policy_name(std::string(32, 'n'));
              const char* text = quarvelix_get_policy_name();
              CHILD_CHECK(text != nullptr && text == std::string(32, 'n'));
              return 0;
            }),
            0);
}

// Each thread reads into a text of its own: a second thread asking after the controller
// renamed the policy leaves the first thread's text as it was.
TEST_F(PolicyName, EachThreadKeepsItsOwnText) {
  EXPECT_EQ(with_region([](control::Region& region) {
              region.set_policy_name("first");
              std::promise<void> read_first, read_second;
              std::string kept;
              std::thread first([&] {
                const char* text = quarvelix_get_policy_name();
                read_first.set_value();
                read_second.get_future().wait();
                kept = text != nullptr ? text : "(null)";
              });
              read_first.get_future().wait();
              region.set_policy_name("second");
              std::string other;
              std::thread([&] {
                const char* text = quarvelix_get_policy_name();
                other = text != nullptr ? text : "(null)";
              }).join();
              read_second.set_value();
              first.join();
              CHILD_CHECK(kept == "first");
              CHILD_CHECK(other == "second");
              return 0;
            }),
            0);
}

}  // namespace
}  // namespace quarvelix
