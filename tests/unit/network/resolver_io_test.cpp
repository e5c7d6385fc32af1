#include "resolver_io.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_time.h"

namespace quarvelix {
namespace {

constexpr uint64_t kMs = 1'000'000;

// What a lookup met outside the body: its configuration, the decisions it asked for, the
// real lookup and the addresses it taught.
struct Outside {
  const Config* config = nullptr;
  int decisions = 0;
  int real_lookups = 0;
  int real_answer = 0;
  std::vector<std::string> observed;  // "address host"
};
Outside* OUTSIDE = nullptr;

class LookupBody : public testing::Test {
 protected:
  ~LookupBody() override { OUTSIDE = nullptr; }

  int lookup(const char* node, const addrinfo* hints = nullptr) {
    const LookupWorld world{
        engine_,
        [](std::string_view, DecisionEvaluation evaluation) {
          ++OUTSIDE->decisions;
          return evaluation();
        },
        time_,
        [](const std::optional<std::string>&) { return CallPolicy{OUTSIDE->config}; },
        [](const sockaddr* address, socklen_t, std::string_view host) {
          char text[INET_ADDRSTRLEN] = {};
          inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text,
                    sizeof text);
          OUTSIDE->observed.push_back(std::string(text) + " " + std::string(host));
        },
    };
    addrinfo* res = nullptr;
    auto real = [this](const char*, const char*, const addrinfo*, addrinfo** out) {
      ++OUTSIDE->real_lookups;
      if (OUTSIDE->real_answer == 0) *out = &answer_;
      return OUTSIDE->real_answer;
    };
    return resolve_name(world, node, "80", hints, &res, real);
  }

  Outside outside_;
  const bool outside_known_ = (OUTSIDE = &outside_, true);
  FakeTime time_;
  ChaosEngine engine_{time_};
  // The real lookup's answer: one address.
  sockaddr_in address_{AF_INET, htons(80), {htonl(0x7f000002)}, {}};
  addrinfo answer_{0, AF_INET, SOCK_STREAM, 0, sizeof address_,
                   reinterpret_cast<sockaddr*>(&address_), nullptr, nullptr};
};

// Each decision carried out: the answer, whether the real lookup ran, the sleeps, and
// errno (the caller's unless a signal ended a sleep).
TEST_F(LookupBody, EachDecisionCarriedOut) {
  struct Case {
    const char* what;
    void (*set)(Config&);
    bool interrupted;
    int answer;
    int real_lookups;
    std::vector<uint64_t> sleeps;
    int errno_after;
  };
  const Case cases[] = {
      {"nothing configured", [](Config&) {}, false, 0, 1, {0}, 4321},
      {"a delay, then the real lookup", [](Config& c) { c.dns_delay_ns = 30 * kMs; }, false, 0, 1,
       {30 * kMs}, 4321},
      {"a time-out waits, then answers EAI_AGAIN", [](Config& c) { c.dns_timeout_ms = 20; },
       false, EAI_AGAIN, 0, {20 * kMs}, 4321},
      {"no such name", [](Config& c) { c.dns_nxdomain_ppm = 1'000'000; }, false, EAI_NONAME, 0,
       {0}, 4321},
      {"a signal ends the delay", [](Config& c) { c.dns_delay_ns = 30 * kMs; }, true, EAI_SYSTEM,
       0, {30 * kMs}, EINTR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Config config;
    c.set(config);
    outside_ = Outside{};
    outside_.config = &config;
    time_.sleeps.clear();
    time_.interrupted = c.interrupted;
    errno = 4321;
    EXPECT_EQ(lookup("Api.Example.COM."), c.answer);
    EXPECT_EQ(errno, c.errno_after);
    EXPECT_EQ(outside_.decisions, 1);
    EXPECT_EQ(outside_.real_lookups, c.real_lookups);
    EXPECT_EQ(time_.sleeps, c.sleeps);
    // Only a real answer teaches the name, in its one form.
    EXPECT_EQ(outside_.observed, c.real_lookups == 1
                                     ? std::vector<std::string>{"127.0.0.2 api.example.com"}
                                     : std::vector<std::string>{});
  }
}

// Lookups that ask no name server meet no fault and teach no name, whatever is configured;
// a failed real lookup teaches nothing either.
TEST_F(LookupBody, LookupsThatAskNoNameServerPassUntouched) {
  Config config;
  config.dns_nxdomain_ppm = 1'000'000;
  outside_.config = &config;
  addrinfo numeric{};
  numeric.ai_flags = AI_NUMERICHOST;
  EXPECT_EQ(lookup(nullptr), 0);
  EXPECT_EQ(lookup("127.1"), 0);
  EXPECT_EQ(lookup("fe80::1%eth0"), 0);
  EXPECT_EQ(lookup("localhost", &numeric), 0);
  EXPECT_EQ(outside_.decisions, 0);
  EXPECT_EQ(outside_.real_lookups, 4);
  EXPECT_TRUE(outside_.observed.empty());

  outside_ = Outside{};
  outside_.real_answer = EAI_NONAME;
  EXPECT_EQ(lookup("api.example.com"), EAI_NONAME);
  EXPECT_EQ(outside_.real_lookups, 1);
  EXPECT_TRUE(outside_.observed.empty());
}

}  // namespace
}  // namespace quarvelix
