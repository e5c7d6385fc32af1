#include "stream_io.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fake_time.h"

namespace quarvelix {
namespace {

constexpr uint64_t kMs = 1'000'000;
constexpr int kFd = 7;

// What the bodies reach outside the call besides time, faked: the decisions taken (by
// site), what held data was released, the descriptor's kind and mode.
struct Outside {
  std::vector<std::string> sites;
  std::vector<std::string> released;
  bool nonblocking = false;
  DescriptorKind kind = DescriptorKind::Stream;
};
Outside* OUTSIDE = nullptr;

StreamWorld fake_world(const ChaosEngine& engine, CallRuntime& runtime,
                       const FakeTime& time) {
  return StreamWorld{
      engine,
      runtime,
      time,
      [](std::string_view site, DecisionEvaluation evaluation) {
        OUTSIDE->sites.emplace_back(site);
        return evaluation();
      },
      [](int) { return OUTSIDE->nonblocking; },
      [](int) { return OUTSIDE->kind; },
      [](int) -> std::optional<uint64_t> { return std::nullopt; },
      [](int, const PendingDatagram& d) {
        OUTSIDE->released.emplace_back(reinterpret_cast<const char*>(d.payload.data()),
                                       d.payload.size());
        return static_cast<ssize_t>(d.payload.size());
      },
  };
}

// The policy of a call whose configuration is always evaluated.
CallPolicy evaluated(const Config& config) { return CallPolicy{&config, false}; }
constexpr CallPolicy kNoPolicy{};

std::string text_of(const IoView& view) {
  std::vector<uint8_t> scratch;
  const auto bytes = view.contiguous(scratch);
  return std::string(bytes.begin(), bytes.end());
}

class StreamBodies : public testing::Test {
 protected:
  ~StreamBodies() override { OUTSIDE = nullptr; }

  Outside outside_;
  const bool outside_known_ = (OUTSIDE = &outside_, true);
  // The one clock of the engine, the runtime and the bodies' sleeps and waits.
  FakeTime time_{1'000 * kMs};
  CallRuntime runtime_{time_};
  ChaosEngine engine_{time_};
  StreamWorld world_ = fake_world(engine_, runtime_, time_);
};

// ---- Sends -----------------------------------------------------------------------------

// A program's three buffers, sent as one call (writev).
struct Vector {
  char a[4] = {'o', 'n', 'e', ' '};
  char b[4] = {'t', 'w', 'o', ' '};
  char c[5] = {'t', 'h', 'r', 'e', 'e'};
  iovec parts[3] = {{a, sizeof a}, {b, sizeof b}, {c, sizeof c}};
  IoView view() const { return *IoView::vector(parts, 3); }
};

// The real call of a send: what it was given, each time; it takes everything.
struct RealSend {
  std::vector<std::string> sent;
  std::vector<const iovec*> given;
  ssize_t operator()(const IoView& data) {
    sent.push_back(text_of(data));
    given.push_back(data.iov());
    return static_cast<ssize_t>(data.size());
  }
};

constexpr UplinkSites kSites{"pre", "post"};

// One decision over the whole vector, each fault family carried out on it: the caller's
// buffers reach the real call untouched (no copy) unless a rewrite or a hold needs them.
TEST_F(StreamBodies, EveryFaultFamilyOnAVectorSend) {
  struct Case {
    const char* what;
    std::function<void(Config&)> fault;
    ssize_t result;
    int error;
    std::vector<std::string> sent;
    bool in_place;  // the real call got the caller's own vector
    std::vector<std::string> sites;
  };
  const Case cases[] = {
      {"no fault", [](Config&) {}, 13, 0, {"one two three"}, true, {"pre", kSiteUplinkMutation.data(), "post"}},
      {"latency", [](Config& c) { c.latency_ns = 30 * kMs; }, 13, 0, {"one two three"}, true,
       {"pre", kSiteUplinkMutation.data(), "post"}},
      {"loss", [](Config& c) { c.loss_ppm = 1'000'000; }, -1, EIO, {}, false,
       {"pre", kSiteUplinkMutation.data()}},
      {"rewrite",
       [](Config& c) {
         c.payload_mutation_enabled = 1;
         c.payload_mutation_ppm = 1'000'000;
         c.payload_max_output_len = 1024;
         c.payload_mutation_kind = QUARVELIX_MUTATION_INSERT;
         c.insert_offset = 4;
         std::memcpy(c.insert_bytes, "+", 1);
         c.insert_len = 1;
       },
       13, 0, {"one +two three"}, false, {"pre", kSiteUplinkMutation.data(), "post"}},
      {"duplicate",
       [](Config& c) {
         c.duplicate_ppm = 1'000'000;
         c.duplicate_max_count = 2;
       },
       13, 0, {"one two three", "one two three", "one two three"}, true,
       {"pre", kSiteUplinkMutation.data(), "post"}},
      {"reorder", [](Config& c) { c.reorder_ppm = 1'000'000; }, 13, 0, {}, false,
       {"pre", kSiteUplinkMutation.data()}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    outside_.sites.clear();
    time_.slept = 0;
    runtime_.forget(kFd, LifeEnd::Closed);
    Config config;
    k.fault(config);
    Vector program;
    RealSend real;
    errno = 4321;
    const ssize_t result = send_stream(world_,
                                       {.fd = kFd,
                                        .data = program.view(),
                                        .sites = kSites,
                                        .release = HeldRelease::Write,
                                        .real = real},
                                       evaluated(config));
    EXPECT_EQ(result, k.result);
    EXPECT_EQ(errno, k.error == 0 ? 4321 : k.error);
    EXPECT_EQ(real.sent, k.sent);
    if (k.in_place) {
      ASSERT_FALSE(real.given.empty());
      EXPECT_EQ(real.given.front(), program.parts);
    }
    EXPECT_EQ(outside_.sites, k.sites);
    EXPECT_EQ(time_.slept, config.latency_ns);
  }
  // The held vector went out whole, gathered, with the next send.
  Vector later;
  RealSend real;
  send_stream(world_,
              {.fd = kFd,
               .data = later.view(),
               .sites = kSites,
               .release = HeldRelease::Write,
               .real = real},
              evaluated(Config{}));
  EXPECT_EQ(outside_.released, std::vector<std::string>{"one two three"});
}

// sendfile's bytes never pass through the program: no rewrite, duplicate or reordering
// is drawn or recorded for it, everything else applies.
TEST_F(StreamBodies, SendfileGetsEveryFaultButThoseThatNeedTheBytes) {
  Config config;
  config.latency_ns = 10 * kMs;
  config.reorder_ppm = 1'000'000;
  config.duplicate_ppm = 1'000'000;
  config.payload_mutation_enabled = 1;
  config.payload_mutation_ppm = 1'000'000;
  int calls = 0;
  const auto real = [&](const IoView& data) {
    ++calls;
    EXPECT_FALSE(data.has_bytes());
    return static_cast<ssize_t>(data.size());
  };
  const UplinkSites sendfile_sites{"pre_sendfile", ""};
  EXPECT_EQ(
      send_stream(
          world_,
          {.fd = kFd, .data = IoView::length_only(4096), .sites = sendfile_sites, .real = real},
          evaluated(config)),
      4096);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(time_.slept, 10 * kMs);
  EXPECT_EQ(outside_.sites, std::vector<std::string>{"pre_sendfile"});

  config = Config{};
  config.loss_ppm = 1'000'000;
  EXPECT_EQ(
      send_stream(
          world_,
          {.fd = kFd, .data = IoView::length_only(4096), .sites = sendfile_sites, .real = real},
          evaluated(config)),
      -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(calls, 1);
}

// On a non-blocking descriptor the EAGAIN time is the delay: the call that finds the
// wait over goes on at once and sleeps nothing.
TEST_F(StreamBodies, NonBlockingDelayIsPaidOnce) {
  outside_.nonblocking = true;
  Config config;
  config.latency_ns = 20 * kMs;
  Vector program;
  RealSend real;
  const SendCall call{.fd = kFd, .data = program.view(), .sites = kSites, .release = HeldRelease::Write, .real = real};
  EXPECT_EQ(send_stream(world_, call, evaluated(config)), -1);
  EXPECT_EQ(errno, EAGAIN);
  time_.now += 19 * kMs;
  EXPECT_EQ(send_stream(world_, call, evaluated(config)), -1);
  time_.now += kMs;
  EXPECT_EQ(send_stream(world_, call, evaluated(config)), 13);
  EXPECT_EQ(real.sent.size(), 1u);
  EXPECT_EQ(time_.slept, 0u) << "the delay was paid as EAGAIN";
  EXPECT_TRUE(runtime_.waits().empty());
}

// A bandwidth wait keeps the bits of the call that started it while the bucket refills,
// as a blocking call's sleep does; the call that ends the wait settles them. Handing
// them back at the EAGAIN instead let the bucket fill up to its cap during the wait and
// lose what a call larger than the cap needs.
TEST_F(StreamBodies, ABandwidthWaitKeepsItsCharge) {
  outside_.nonblocking = true;
  Config config;
  config.bandwidth_bps = 8'000'000;  // a bucket of 16 Mbit
  const size_t chunk = 2 * 1024 * 1024;  // 16.8 Mbit, more than the bucket holds
  std::vector<uint8_t> bytes(chunk);
  RealSend real;
  const SendCall call{.fd = kFd, .data = IoView::buffer(bytes.data(), chunk), .sites = kSites, .release = HeldRelease::Write, .real = real};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(send_stream(world_, call, evaluated(config)), -1);
    const auto deadline = runtime_.waits().next_deadline(kFd, Direction::Uplink, time_.now);
    ASSERT_TRUE(deadline.has_value());
    time_.now = *deadline;
    EXPECT_EQ(send_stream(world_, call, evaluated(config)), static_cast<ssize_t>(chunk));
    EXPECT_NEAR(static_cast<double>(engine_.flow_control().tokens()), 0.0, 64.0)
        << "the bucket neither lost nor gained bits over the wait";
  }
}

// ---- Receives --------------------------------------------------------------------------

// The real call of a receive: the peer's bytes, once, into whatever buffers it is given.
struct RealReceive {
  std::string arriving;
  int calls = 0;
  const IoView* into = nullptr;
  ssize_t operator()() {
    ++calls;
    if (arriving.empty()) {
      errno = EAGAIN;
      return -1;
    }
    const size_t n = into->copy_in({reinterpret_cast<const uint8_t*>(arriving.data()), arriving.size()});
    arriving.erase(0, n);
    return static_cast<ssize_t>(n);
  }
};

// Three buffers a program receives into (readv, recvmsg).
struct Buffers {
  char a[3] = {}, b[4] = {}, c[8] = {};
  iovec parts[3] = {{a, sizeof a}, {b, sizeof b}, {c, sizeof c}};
  IoView view() const { return *IoView::vector(parts, 3); }
  std::string text(ssize_t n) const {
    std::string all = std::string(a, sizeof a) + std::string(b, sizeof b) + std::string(c, sizeof c);
    return all.substr(0, n > 0 ? static_cast<size_t>(n) : 0);
  }
};

TEST_F(StreamBodies, EveryFaultFamilyOnAVectorReceive) {
  struct Case {
    const char* what;
    std::function<void(Config&)> fault;
    ssize_t result;
    int error;
    std::string received;
    int real_calls;
  };
  const Case cases[] = {
      {"no fault", [](Config&) {}, 9, 0, "ping pong", 1},
      {"latency", [](Config& c) { c.latency_ns = 30 * kMs; }, 9, 0, "ping pong", 1},
      {"timeout", [](Config& c) { c.recv_timeout_ms = 5; }, -1, ETIMEDOUT, "", 0},
      {"rewrite",
       [](Config& c) {
         c.payload_mutation_enabled = 1;
         c.payload_mutation_ppm = 1'000'000;
         c.payload_max_output_len = 1024;
         c.payload_mutation_kind = QUARVELIX_MUTATION_SWAP;
         c.swap_index_a = 1;
         c.swap_index_b = 6;
       },
       9, 0, "pong ping", 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Config config;
    k.fault(config);
    Buffers program;
    const IoView buffers = program.view();
    RealReceive real{"ping pong", 0, &buffers};
    errno = 4321;
    const ssize_t n = receive_stream(
        world_, {.fd = kFd, .buffer = buffers, .pre_site = "pre", .real = real}, evaluated(config));
    EXPECT_EQ(n, k.result);
    EXPECT_EQ(errno, k.error == 0 ? 4321 : k.error);
    EXPECT_EQ(program.text(n), k.received);
    EXPECT_EQ(real.calls, k.real_calls);
  }
}

// Held data is readable whatever the kernel says: the wait table says so while the data
// is held. A rewrite that lengthened a stream keeps its rest; a non-blocking reorder
// holds what arrived. Held data goes out scattered over the buffers, without a decision,
// and a recvmsg gets no control data or flags with it.
TEST_F(StreamBodies, HeldReceivedDataIsReadableUntilItIsTaken) {
  outside_.nonblocking = true;
  Config reorder;
  reorder.reorder_ppm = 1'000'000;
  Buffers first;
  const IoView first_view = first.view();
  RealReceive real{"0123456789abc", 0, &first_view};
  EXPECT_EQ(
      receive_stream(world_, {.fd = kFd, .buffer = first_view, .pre_site = "pre", .real = real},
                     evaluated(reorder)),
      -1);
  EXPECT_EQ(errno, EAGAIN);
  const auto held = runtime_.waits().wait_of(kFd, Direction::Downlink);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->reason, WaitReason::Held);

  Buffers second;
  const IoView second_view = second.view();
  char control[16];
  msghdr message{};
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  message.msg_flags = MSG_TRUNC;
  outside_.sites.clear();
  RealReceive nothing{"", 0, &second_view};
  const ssize_t n = receive_stream(
      world_,
      {.fd = kFd, .buffer = second_view, .pre_site = "pre", .message = &message, .real = nothing},
      evaluated(reorder));
  EXPECT_EQ(second.text(n), "0123456789abc");
  EXPECT_EQ(nothing.calls, 0);
  EXPECT_TRUE(outside_.sites.empty()) << "held data goes out without a decision";
  EXPECT_EQ(message.msg_controllen, 0u);
  EXPECT_EQ(message.msg_flags, 0);
  EXPECT_TRUE(runtime_.waits().empty());
}

// A receive's delay counts from when the data is there: a blocking receive makes the
// real call first and sleeps before it hands the data out (nothing came: nothing to
// delay); a non-blocking one starts its wait only once something is readable, and with
// nothing readable gets the kernel's answer.
TEST_F(StreamBodies, AReceiveIsDelayedFromWhenItsDataIsThere) {
  Config config;
  config.latency_ns = 30 * kMs;
  Buffers program;
  const IoView buffers = program.view();
  RealReceive real{"pong", 0, &buffers};
  uint64_t slept_before_call = ~0ull;
  const auto blocking = [&]() -> ssize_t {
    slept_before_call = time_.slept;
    return real();
  };
  const RecvCall call{.fd = kFd, .buffer = buffers, .pre_site = "pre", .real = blocking};
  EXPECT_EQ(receive_stream(world_, call, evaluated(config)), 4);
  EXPECT_EQ(slept_before_call, 0u);
  EXPECT_EQ(time_.slept, 30 * kMs);
  EXPECT_EQ(receive_stream(world_, call, evaluated(config)), -1) << "the kernel has nothing";
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(time_.slept, 30 * kMs);

  outside_.nonblocking = true;
  time_.readable = false;
  const RecvCall nonblocking{.fd = kFd, .buffer = buffers, .pre_site = "pre", .real = real};
  EXPECT_EQ(receive_stream(world_, nonblocking, evaluated(config)), -1);
  EXPECT_EQ(real.calls, 3) << "the kernel answered";
  EXPECT_TRUE(runtime_.waits().empty()) << "no wait without data";
  time_.readable = true;
  real.arriving = "late";
  EXPECT_EQ(receive_stream(world_, nonblocking, evaluated(config)), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(real.calls, 3) << "the wait started";
  time_.now += 30 * kMs;
  EXPECT_EQ(receive_stream(world_, nonblocking, evaluated(config)), 4);
  EXPECT_EQ(program.text(4), "late");
  EXPECT_EQ(time_.slept, 30 * kMs) << "the EAGAIN time was the delay";
}

// A delay and a reorder combine: the data of a delayed call may still be held. The draw
// has a decision site of its own, asked only where the configuration reorders, so that
// the decision logs of other configurations stay as they were.
TEST_F(StreamBodies, ADelayedCallMayStillBeHeld) {
  Config config;
  config.latency_ns = 30 * kMs;
  config.reorder_ppm = 1'000'000;
  Vector program;
  RealSend real;
  EXPECT_EQ(send_stream(world_,
                        {.fd = kFd,
                         .data = program.view(),
                         .sites = kSites,
                         .release = HeldRelease::Write,
                         .real = real},
                        evaluated(config)),
            13);
  EXPECT_EQ(time_.slept, 30 * kMs);
  EXPECT_TRUE(real.sent.empty()) << "held";
  EXPECT_EQ(outside_.sites,
            (std::vector<std::string>{"pre", kSiteUplinkMutation.data(), kSiteUplinkReorder.data()}));
}

// Held sends leave once their hold time is up with the program's next wait on the
// descriptor: a blocking receive waits for an answer no longer than until then, sends
// them, and then waits for the answer. A non-blocking one sends what is due and no more.
TEST_F(StreamBodies, HeldSendsLeaveWithTheNextReceiveOnceDue) {
  Config config;
  config.reorder_ppm = 1'000'000;
  config.reorder_max_delay_ns = 50 * kMs;
  Vector request;
  RealSend real_send;
  EXPECT_EQ(send_stream(world_,
                        {.fd = kFd,
                         .data = request.view(),
                         .sites = kSites,
                         .release = HeldRelease::Write,
                         .real = real_send},
                        evaluated(config)),
            13);
  EXPECT_EQ(runtime_.waits().held_sends_release(kFd), time_.now + 50 * kMs);

  Buffers program;
  const IoView buffers = program.view();
  RealReceive answer{"", 0, &buffers};
  const RecvCall call{.fd = kFd, .buffer = buffers, .pre_site = "pre", .real = answer};
  outside_.nonblocking = true;
  EXPECT_EQ(receive_stream(world_, call, kNoPolicy), -1);
  EXPECT_TRUE(outside_.released.empty()) << "not yet due";
  EXPECT_TRUE(time_.readiness_waits.empty()) << "a non-blocking receive waits for nothing";

  outside_.nonblocking = false;
  time_.readable = false;
  EXPECT_EQ(receive_stream(world_, call, kNoPolicy), -1);
  EXPECT_EQ(time_.readiness_waits, std::vector<uint64_t>{50 * kMs});
  EXPECT_EQ(outside_.released, std::vector<std::string>{"one two three"});
  EXPECT_FALSE(runtime_.waits().held_sends_release(kFd).has_value());
  EXPECT_TRUE(runtime_.waits().empty());
}

// Without a configuration the real call is made and the descriptor's waits end: nothing
// is delayed for a policy that went away.
TEST_F(StreamBodies, WithoutAConfigurationTheCallPassesAndWaitsEnd) {
  EXPECT_TRUE(runtime_.waits().delay_pending(kFd, Direction::Downlink, 50 * kMs, time_.now));
  Buffers program;
  const IoView buffers = program.view();
  RealReceive real{"data", 0, &buffers};
  EXPECT_EQ(receive_stream(world_, {.fd = kFd, .buffer = buffers, .pre_site = "pre", .real = real},
                           kNoPolicy),
            4);
  EXPECT_TRUE(runtime_.waits().empty());
  EXPECT_TRUE(outside_.sites.empty());
}

// A policy that injects nothing: with decisions only evaluated, its calls pass straight
// through and no decision is taken, yet the engine counts what evaluating them would
// have counted; while a wait of an earlier policy goes on, the call is evaluated.
TEST_F(StreamBodies, APolicyThatInjectsNothingPassesThroughCountedAsEvaluated) {
  Config inert;
  inert.duplicate_max_count = 3;  // settings of faults that are off change nothing
  inert.reorder_max_delay_ns = 5 * kMs;
  ASSERT_TRUE(injects_nothing(inert));
  ChaosEngine skipping_engine{time_};
  StreamWorld skipping = fake_world(skipping_engine, runtime_, time_);
  skipping.evaluations_only = [] { return true; };
  const auto calls = [&](const StreamWorld& world, CallPolicy policy) {
    Vector program;
    RealSend real;
    send_stream(world, {.fd = kFd, .data = program.view(), .sites = kSites, .real = real}, policy);
    send_stream(world, {.fd = kFd, .data = IoView::buffer("", 0), .sites = kSites, .real = real},
                policy);
    send_stream(world, {.fd = kFd, .data = IoView::length_only(9), .sites = {"pre", ""}, .real = real},
                policy);
    Buffers into;
    const IoView buffers = into.view();
    for (const char* arriving : {"data", ""}) {
      RealReceive receive{arriving, 0, &buffers};
      receive_stream(world, {.fd = kFd, .buffer = buffers, .pre_site = "pre", .real = receive},
                     policy);
    }
  };
  calls(world_, CallPolicy{&inert, false});
  EXPECT_FALSE(outside_.sites.empty());
  outside_.sites.clear();
  calls(skipping, CallPolicy{&inert, true});
  EXPECT_TRUE(outside_.sites.empty());
  EXPECT_EQ(skipping_engine.metrics_snapshot(), engine_.metrics_snapshot());

  ASSERT_TRUE(runtime_.waits().delay_pending(kFd, Direction::Uplink, 50 * kMs, time_.now));
  RealSend real;
  send_stream(skipping, {.fd = kFd, .data = IoView::buffer("x", 1), .sites = kSites, .real = real},
              CallPolicy{&inert, true});
  EXPECT_FALSE(outside_.sites.empty());
}

// ---- The network model ------------------------------------------------------------------

Config network_loss(uint64_t give_up = 0) {
  Config config;
  config.loss_ppm = 1'000'000;
  config.loss_model = QUARVELIX_LOSS_MODEL_NETWORK;
  config.loss_give_up = give_up;
  return config;
}

// A lost call on a byte stream is a retransmission: it stalls 200 ms, twice that on the
// next loss in a row and so on, and goes on; the give_up-th loss in a row fails as the
// kernel gives up, after its stall. A call that passes starts the run again, in either
// direction.
TEST_F(StreamBodies, LostStreamCallsStallDoublingThenGiveUp) {
  const Config lost = network_loss(3);
  Vector program;
  RealSend real;
  const SendCall send{.fd = kFd, .data = program.view(), .sites = kSites, .release = HeldRelease::Write, .real = real};
  struct Step {
    const Config* config;
    ssize_t result;
    int error;
    uint64_t stall_ms;
  };
  Config passing = network_loss(3);
  passing.loss_ppm = 0;
  const Step steps[] = {{&lost, 13, 0, 200},        {&lost, 13, 0, 400},
                        {&lost, -1, ETIMEDOUT, 800}, {&lost, 13, 0, 200},
                        {&passing, 13, 0, 0},        {&lost, 13, 0, 200}};
  int step = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(step++);
    time_.slept = 0;
    errno = 4321;
    EXPECT_EQ(send_stream(world_, send, evaluated(*s.config)), s.result);
    EXPECT_EQ(errno, s.error == 0 ? 4321 : s.error);
    EXPECT_EQ(time_.slept, s.stall_ms * kMs);
  }
  EXPECT_EQ(real.sent.size(), 5u) << "nothing is lost but the call that gave up";

  // A receive continues the descriptor's run; a configured first stall replaces 200 ms.
  Config receive_lost = network_loss(3);
  receive_lost.loss_rto_ns = 50 * kMs;
  Buffers buffers;
  const IoView view = buffers.view();
  RealReceive receive{"ping", 0, &view};
  time_.slept = 0;
  EXPECT_EQ(receive_stream(world_, {.fd = kFd, .buffer = view, .pre_site = "pre", .real = receive},
                           evaluated(receive_lost)),
            4);
  EXPECT_EQ(time_.slept, 100 * kMs) << "the second loss in a row";
}

// On a non-blocking descriptor a stall is a wait: EAGAIN and not ready until it ends; the
// call that ends it is the stalled call carried out, without a new decision.
TEST_F(StreamBodies, NonBlockingStallIsAWaitAndTheCallGoesOnAfterIt) {
  outside_.nonblocking = true;
  const Config lost = network_loss();
  Vector program;
  RealSend real;
  const SendCall send{.fd = kFd, .data = program.view(), .sites = kSites, .release = HeldRelease::Write, .real = real};
  EXPECT_EQ(send_stream(world_, send, evaluated(lost)), -1);
  EXPECT_EQ(errno, EAGAIN);
  const auto wait = runtime_.waits().wait_of(kFd, Direction::Uplink);
  ASSERT_TRUE(wait.has_value());
  EXPECT_EQ(wait->reason, WaitReason::Stall);
  EXPECT_TRUE(wait->withholds(time_.now + 199 * kMs));
  time_.now += 199 * kMs;
  EXPECT_EQ(send_stream(world_, send, evaluated(lost)), -1);
  EXPECT_EQ(errno, EAGAIN);
  outside_.sites.clear();
  time_.now += kMs;
  EXPECT_EQ(send_stream(world_, send, evaluated(lost)), 13);
  EXPECT_EQ(real.sent, std::vector<std::string>{"one two three"});
  EXPECT_EQ(std::count(outside_.sites.begin(), outside_.sites.end(), "pre"), 0);
  EXPECT_EQ(time_.slept, 0u);
  EXPECT_TRUE(runtime_.waits().empty());
}

// A lost datagram vanishes: the sender is told it went, the receiver takes it off the
// socket and finds nothing (a blocking receive goes on to the next datagram).
TEST_F(StreamBodies, LostDatagramsVanish) {
  outside_.kind = DescriptorKind::Datagram;
  const Config lost = network_loss();
  Vector program;
  RealSend real;
  errno = 4321;
  EXPECT_EQ(send_stream(world_,
                        {.fd = kFd,
                         .data = program.view(),
                         .sites = kSites,
                         .release = HeldRelease::Write,
                         .real = real},
                        evaluated(lost)),
            13);
  EXPECT_EQ(errno, 4321);
  EXPECT_TRUE(real.sent.empty());
  EXPECT_EQ(time_.slept, 0u);

  for (const bool nonblocking : {false, true}) {
    SCOPED_TRACE(nonblocking);
    outside_.nonblocking = nonblocking;
    Buffers buffers;
    const IoView view = buffers.view();
    // The fake hands the whole text out at once: one datagram, then nothing.
    RealReceive receive{"datagram", 0, &view};
    EXPECT_EQ(
        receive_stream(world_, {.fd = kFd, .buffer = view, .pre_site = "pre", .real = receive},
                       evaluated(lost)),
        -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(receive.calls, nonblocking ? 1 : 2) << "a blocking receive waits for the next one";
    EXPECT_EQ(buffers.text(3), std::string("dat", 3)) << "taken off the socket";
  }
  EXPECT_EQ(time_.slept, 0u);
}

// A time-out that takes its time: a blocking receive sleeps it and fails; a non-blocking
// one answers EAGAIN and is not ready until it is due, then ready so that the program
// comes to learn of it.
TEST_F(StreamBodies, TimeOutsThatWaitTakeTheirTime) {
  Config config;
  config.recv_timeout_ms = 500;
  config.timeout_mode = QUARVELIX_TIMEOUT_WAIT;
  Buffers buffers;
  const IoView view = buffers.view();
  RealReceive receive{"late", 0, &view};
  const RecvCall call{.fd = kFd, .buffer = view, .pre_site = "pre", .real = receive};
  EXPECT_EQ(receive_stream(world_, call, evaluated(config)), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_EQ(time_.slept, 500 * kMs);

  outside_.nonblocking = true;
  time_.slept = 0;
  EXPECT_EQ(receive_stream(world_, call, evaluated(config)), -1);
  EXPECT_EQ(errno, EAGAIN);
  auto wait = runtime_.waits().wait_of(kFd, Direction::Downlink);
  ASSERT_TRUE(wait.has_value());
  EXPECT_EQ(wait->reason, WaitReason::Timeout);
  EXPECT_TRUE(wait->withholds(time_.now + 499 * kMs));
  EXPECT_FALSE(wait->forces_ready(time_.now + 499 * kMs));
  EXPECT_TRUE(wait->forces_ready(time_.now + 500 * kMs));
  time_.now += 499 * kMs;
  EXPECT_EQ(receive_stream(world_, call, evaluated(config)), -1);
  EXPECT_EQ(errno, EAGAIN);
  time_.now += kMs;
  EXPECT_EQ(receive_stream(world_, call, evaluated(config)), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_EQ(receive.calls, 0);
  EXPECT_EQ(time_.slept, 0u);
  EXPECT_TRUE(runtime_.waits().empty());
}

// Under the network model a byte stream keeps its bytes in order and never carries them
// twice: a reorder stalls for the hold and sends in place, a duplicate is absorbed.
// Datagrams keep both.
TEST_F(StreamBodies, NetworkModelKeepsStreamBytesInOrderAndOnce) {
  struct Case {
    DescriptorKind kind;
    std::vector<std::string> sent_by_reorder;
    uint64_t reorder_stall;
    size_t copies;
  };
  const Case cases[] = {{DescriptorKind::Stream, {"one two three"}, 30 * kMs, 1},
                        {DescriptorKind::Datagram, {}, 0, 2}};
  for (const Case& k : cases) {
    SCOPED_TRACE(static_cast<int>(k.kind));
    outside_.kind = k.kind;
    time_.slept = 0;
    runtime_.forget(kFd, LifeEnd::Closed);
    Config reorder;
    reorder.loss_model = QUARVELIX_LOSS_MODEL_NETWORK;
    reorder.reorder_ppm = 1'000'000;
    reorder.reorder_max_delay_ns = 30 * kMs;
    Vector program;
    RealSend real;
    const SendCall call{.fd = kFd, .data = program.view(), .sites = kSites, .release = HeldRelease::Write, .real = real};
    EXPECT_EQ(send_stream(world_, call, evaluated(reorder)), 13);
    EXPECT_EQ(real.sent, k.sent_by_reorder);
    EXPECT_EQ(time_.slept, k.reorder_stall);

    Config duplicate;
    duplicate.loss_model = QUARVELIX_LOSS_MODEL_NETWORK;
    duplicate.duplicate_ppm = 1'000'000;
    RealSend twice;
    EXPECT_EQ(send_stream(world_,
                          {.fd = kFd + 1,
                           .data = program.view(),
                           .sites = kSites,
                           .release = HeldRelease::Write,
                           .real = twice},
                          evaluated(duplicate)),
              13);
    EXPECT_EQ(twice.sent.size(), k.copies);
  }
}

// A delay and a reorder combine under the network model too: a delayed stream call drawn
// for a reorder stalls for the hold after its delay and then moves its bytes in place. A
// blocking receive sleeps both once its data is there; a non-blocking send meets the delay
// wait, then the stall wait, then goes on without a new decision.
TEST_F(StreamBodies, ADelayedCallKeptInOrderStallsForTheHoldToo) {
  Config config;
  config.loss_model = QUARVELIX_LOSS_MODEL_NETWORK;
  config.latency_ns = 30 * kMs;
  config.reorder_ppm = 1'000'000;
  config.reorder_max_delay_ns = 20 * kMs;
  Vector program;
  RealSend real;
  const SendCall send{.fd = kFd, .data = program.view(), .sites = kSites, .release = HeldRelease::Write, .real = real};
  EXPECT_EQ(send_stream(world_, send, evaluated(config)), 13);
  EXPECT_EQ(time_.slept, 50 * kMs);
  EXPECT_EQ(real.sent, std::vector<std::string>{"one two three"});
  EXPECT_EQ(outside_.sites,
            (std::vector<std::string>{"pre", kSiteUplinkMutation.data(), kSiteUplinkReorder.data(), "post"}));

  Buffers buffers;
  const IoView into = buffers.view();
  RealReceive answer{"pong", 0, &into};
  uint64_t slept_before_call = ~0ull;
  const auto blocking = [&]() -> ssize_t {
    slept_before_call = time_.slept;
    return answer();
  };
  EXPECT_EQ(receive_stream(world_, {.fd = kFd, .buffer = into, .pre_site = "pre", .real = blocking},
                           evaluated(config)),
            4);
  EXPECT_EQ(slept_before_call, 50 * kMs) << "nothing slept before the data was there";
  EXPECT_EQ(time_.slept, 100 * kMs);
  EXPECT_EQ(buffers.text(4), "pong");

  outside_.nonblocking = true;
  RealSend later;
  const SendCall nonblocking{.fd = kFd + 1, .data = program.view(), .sites = kSites, .release = HeldRelease::Write, .real = later};
  EXPECT_EQ(send_stream(world_, nonblocking, evaluated(config)), -1);
  EXPECT_EQ(errno, EAGAIN);
  time_.now += 30 * kMs;
  EXPECT_EQ(send_stream(world_, nonblocking, evaluated(config)), -1) << "the stall";
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_TRUE(later.sent.empty());
  time_.now += 20 * kMs;
  EXPECT_EQ(send_stream(world_, nonblocking, evaluated(config)), 13);
  EXPECT_EQ(later.sent, std::vector<std::string>{"one two three"});
  EXPECT_EQ(time_.slept, 100 * kMs);
}

}  // namespace
}  // namespace quarvelix
