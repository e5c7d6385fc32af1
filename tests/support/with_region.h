// A test whose library attaches to a region of its own: named for the test and the
// process, made by the library as creator and removed after the test.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "control.h"
#include "shm_runtime.h"

namespace quarvelix::testing_support {

class WithRegion : public ::testing::Test {
 protected:
  void TearDown() override { control::Region::unlink(name_); }

  // In the child: the library attaches as creator, the test writes as the controller.
  std::optional<control::Region> attach() {
    setenv("QUARVELIX_CONFIG_SHM", name_.c_str(), 1);
    setenv("QUARVELIX_SHM_OPEN_MODE", "creator", 1);
    if (!try_open_shm()) return std::nullopt;
    return control::Region::open(name_);
  }

  std::string name_ = "/qx_test_" + std::to_string(getpid()) + "_" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name();
};

}  // namespace quarvelix::testing_support
