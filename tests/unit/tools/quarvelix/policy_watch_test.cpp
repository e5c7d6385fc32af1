#include "policy_watch.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace quarvelix::cli {
namespace {

// A file in memory (empty text: cannot be read) and what the watch did with it: "applied X",
// "refused X" (a content with "bad" in it is refused) or "reported X".
struct FakeFile {
  std::string text = "latency = \"1ms\"";
  std::vector<std::string> events;

  PolicyWatch watch() {
    return PolicyWatch(
        text,
        [this] {
          if (text.empty()) throw std::runtime_error("policy.toml: No such file or directory");
          return text;
        },
        [this](const std::string& content) {
          if (content.find("bad") != std::string::npos) throw std::runtime_error("refused " + content);
          events.push_back("applied " + content);
        },
        [this](const std::string& reason) { events.push_back(reason); });
  }
};

using Events = std::vector<std::string>;

TEST(PolicyWatch, AChangeIsAppliedOnceItHeldStillForATick) {
  FakeFile file;
  PolicyWatch watch = file.watch();
  watch.tick();
  EXPECT_EQ(file.events, Events{});  // the content in force: nothing to do
  file.text = "latency = \"2";       // caught while being written
  watch.tick();
  file.text = "latency = \"200ms\"";
  watch.tick();
  EXPECT_EQ(file.events, Events{});
  watch.tick();
  watch.tick();
  EXPECT_EQ(file.events, Events{"applied latency = \"200ms\""});
}

TEST(PolicyWatch, ARefusalOrAnUnreadableFileIsSaidOnceAndTheLastGoodPolicyStays) {
  FakeFile file;
  PolicyWatch watch = file.watch();
  const auto ticks = [&](int n) {
    for (int i = 0; i < n; ++i) watch.tick();
  };
  file.text = "bad one";
  ticks(4);
  file.text = "";
  ticks(4);
  file.text = "latency = \"1ms\"";  // the policy in force again: nothing is written
  ticks(4);
  file.text = "bad one";  // refused again, having been fine in between
  ticks(2);
  file.text = "loss = \"1%\"";
  ticks(2);
  EXPECT_EQ(file.events, (Events{"refused bad one", "policy.toml: No such file or directory",
                                 "refused bad one", "applied loss = \"1%\""}));
}

}  // namespace
}  // namespace quarvelix::cli
