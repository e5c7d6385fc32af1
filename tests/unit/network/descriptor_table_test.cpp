// The descriptor table against every part that keeps per-descriptor state: each lifecycle
// event leaves nothing of a number's previous life but what the event keeps on purpose,
// and a clone takes from its source only what goes with the open file (its binding and
// names), never the source's own state, which stays as it was.
#include "descriptor_table.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/thread_id.h"
#include "bindings.h"
#include "call_runtime.h"
#include "chaos_engine.h"
#include "child_process.h"
#include "with_region.h"
#include "config_resolution.h"
#include "control.h"
#include "fake_time.h"
#include "observed_names.h"
#include "process.h"
#include "readiness.h"
#include "shm_runtime.h"
#include "socket_runtime.h"
#include "tls_objects.h"

namespace quarvelix {
namespace {

using testing_support::in_child;

constexpr int kTarget = 200;  // the number whose life the event changes
constexpr int kSource = 201;  // a clone's source, with state of its own
constexpr int kBare = 203;    // a source with no state at all
constexpr int kInstance = 300;  // an epoll instance that watches both
constexpr int kWatched = 301;   // what each of them watches as an instance

// Every kind of state the library keeps for a descriptor.
enum class Kind {
  ByteTotal,         // the engine's (its layers forget together)
  Wait,              // the runtime's waits, loss runs and held data
  LossRun,
  HeldSends,
  HeldReceives,
  Watched,           // the epoll watches: the number watched by an instance
  Instance,          // and the number as an instance
  PeerFacts,         // the peer cache
  TlsObject,         // the TLS objects tied to the number
  Binding,           // the owner slot as this process sees it (a forked child: its own)
  RegionEntry,       // the shared binding table's entry
  DescriptorRecord,  // the region's record for the number
  ServerName,        // the observed names
  HostName,
};
constexpr Kind kKinds[] = {
    Kind::ByteTotal, Kind::Wait,     Kind::LossRun,     Kind::HeldSends,   Kind::HeldReceives,
    Kind::Watched,   Kind::Instance, Kind::PeerFacts,   Kind::TlsObject,   Kind::Binding,
    Kind::RegionEntry, Kind::DescriptorRecord, Kind::ServerName, Kind::HostName,
};
constexpr const char* kKindNames[] = {
    "byte total", "wait",        "loss run",    "held sends",        "held receives",
    "watched",    "instance",    "peer facts",  "TLS object",        "binding",
    "region entry", "descriptor record", "server name", "host name",
};

// What a kind of state of the target is after the event.
enum class After {
  Gone,    // nothing of it
  Kept,    // its own, as planted
  Source,  // the source's
  Caller,  // bound to the calling thread's slot
};

// Every part with per-descriptor state, joined to a table of its own in the process
// object's order.
struct Parts {
  Parts() {
    DescriptorState* const order[] = {&engine,      &runtime,  &epolls,      &peers,
                                      &tls,         &bindings, &server_names, &host_names};
    for (size_t slot = 0; slot < std::size(order); ++slot) table.attach(slot, *order[slot]);
  }

  FakeTime time;
  ChaosEngine engine{time};
  CallRuntime runtime{time};
  EpollWatches epolls;
  PeerCache peers;
  ObservedSniByFd server_names;
  ObservedHostnames host_names;
  TlsObjects tls{server_names};
  RegionBindings bindings;
  DescriptorTable table;
};

const ssl_st* tls_object(int fd) { return reinterpret_cast<const ssl_st*>(uintptr_t{0x1000} * fd); }

Endpoint peer_of(int fd) {
  Endpoint endpoint;
  endpoint.address = {127, 0, static_cast<uint8_t>(fd >> 8), static_cast<uint8_t>(fd)};
  endpoint.family = kFamilyIpv4;
  endpoint.transport = kTransportStream;
  endpoint.port = 80;
  return endpoint;
}

uint32_t slot_for(int fd) { return static_cast<uint32_t>(fd) + 1000; }

// The kernel's epoll_ctl, which takes every registration.
constexpr auto kAcceptEveryCtl = [](int, int, int, epoll_event*) { return 0; };

// The number names a datagram socket the cache learns; then, unknown to the cache, a
// pipe: a remembered answer shows as a socket.
void plant_peer_facts(PeerCache& peers, int fd, bool then_pipe) {
  const int socket_fd = socket(AF_INET, SOCK_DGRAM, 0);
  dup2(socket_fd, fd);
  close(socket_fd);
  peers.kind_of(fd);
  if (!then_pipe) return;
  int ends[2];
  if (pipe(ends) != 0) return;
  dup2(ends[0], fd);
  close(ends[0]);
  close(ends[1]);
}

void hold(HeldQueueTable& table, int fd) {
  QueueSession session(table, fd);
  session.items().push_back(PendingDatagram::create({1}, 0, {}, 0, 0));
}

// Everything a descriptor can have; `then_pipe` as for plant_peer_facts.
void plant(Parts& p, control::Region& region, int fd, bool then_pipe) {
  p.engine.record_stream_bytes(fd, 1000);
  p.runtime.waits().start(fd, Direction::Uplink, WaitReason::Delay, UINT64_MAX);
  p.runtime.losses().lost(fd);
  hold(p.runtime.uplink(), fd);
  hold(p.runtime.downlink(), fd);
  epoll_event event{};
  event.events = EPOLLIN;
  p.epolls.control(kInstance, EPOLL_CTL_ADD, fd, &event, kAcceptEveryCtl);
  p.epolls.control(fd, EPOLL_CTL_ADD, kWatched, &event, kAcceptEveryCtl);
  plant_peer_facts(p.peers, fd, then_pipe);
  p.tls.tie(tls_object(fd), fd);
  store_binding_entry(binding_entry(region.data(), static_cast<uint32_t>(fd)), slot_for(fd), 0);
  store_word(descriptor_record(region.data(), static_cast<uint32_t>(fd)), 0xABCD);
  p.server_names.observe(fd, "sni-" + std::to_string(fd) + ".test");
  p.host_names.observe(peer_of(fd), "host-" + std::to_string(fd) + ".test", 1);
  p.host_names.attach(fd, peer_of(fd));
}

std::optional<std::string> text_if(bool present, std::string text = "present") {
  return present ? std::optional<std::string>(std::move(text)) : std::nullopt;
}

// What fd has of a kind: nothing, or a text that tells whose it is where that matters.
std::optional<std::string> read(Parts& p, control::Region& region, int fd, Kind kind) {
  switch (kind) {
    case Kind::ByteTotal: {
      Config config;
      config.reset_after_bytes = 1000;
      return text_if(std::holds_alternative<ConnectionErrorKind>(
          p.engine.evaluate_stream_pre(fd, config, 1, Direction::Uplink)));
    }
    case Kind::Wait:
      return text_if(p.runtime.waits().wait_of(fd, Direction::Uplink).has_value());
    case Kind::LossRun:
      return text_if(p.runtime.losses().lost(fd) > 1);
    case Kind::HeldSends:
      return text_if(p.runtime.uplink().contains(fd));
    case Kind::HeldReceives:
      return text_if(p.runtime.downlink().contains(fd));
    case Kind::Watched:
      return text_if(p.epolls.watch_of(kInstance, fd).has_value());
    case Kind::Instance:
      return text_if(p.epolls.watch_of(fd, kWatched).has_value());
    case Kind::PeerFacts:
      return text_if(p.peers.kind_of(fd) == DescriptorKind::Datagram);
    case Kind::TlsObject:
      return text_if(p.tls.descriptor(tls_object(fd)) == fd);
    case Kind::Binding: {
      const auto slot = RegionConfigSource().owner_slot(fd);
      return slot ? std::optional<std::string>(std::to_string(*slot)) : std::nullopt;
    }
    case Kind::RegionEntry: {
      const auto slot = region.binding_of(fd);
      return slot ? std::optional<std::string>(std::to_string(*slot)) : std::nullopt;
    }
    case Kind::DescriptorRecord:
      return text_if(load_word(descriptor_record(region.data(), static_cast<uint32_t>(fd))) != 0);
    case Kind::ServerName:
      return p.server_names.lookup(fd);
    case Kind::HostName: {
      Endpoint unknown = peer_of(0);
      unknown.address = {10, 255, 255, 255};
      return p.host_names.lookup(fd, unknown);
    }
  }
  return std::nullopt;
}

struct Event {
  const char* name;
  bool in_forked_child;  // after the fork handler renewed the process
  int source;            // the clone's source, when the event is one
  void (*apply)(DescriptorTable& table, int source);
  // By kind, in kKinds order.
  std::vector<After> after;
};

void close_it(DescriptorTable& t, int) { t.forget(kTarget); }
void close_range_over_it(DescriptorTable& t, int) { t.forget_range(kTarget - 2, kTarget); }
void new_socket_on_it(DescriptorTable& t, int) { t.forget(kTarget, LifeEnd::NewSocket); }
void clone_onto_it(DescriptorTable& t, int source) { t.clone(source, kTarget); }

constexpr After G = After::Gone, K = After::Kept, S = After::Source, C = After::Caller;

// Columns, in kKinds order: byte total, wait, loss run, held sends, held receives, watched,
// instance, peer facts, TLS object, binding, region entry, descriptor record, server name,
// host name.
const Event kEvents[] = {
    {"close, fclose", false, kSource, close_it,
     {G, G, G, G, G, G, G, G, G, G, G, G, G, G}},
    {"close_range, closefrom", false, kSource, close_range_over_it,
     {G, G, G, G, G, G, G, G, G, G, G, G, G, G}},
    // Also what makes a close the library never saw (a vfork child's) harmless.
    {"socket reusing the number", false, kSource, new_socket_on_it,
     {G, G, G, G, G, G, G, G, K, C, C, K, G, G}},
    {"accept, dup, dup2, dup3 onto a live number", false, kSource, clone_onto_it,
     {G, G, G, G, G, G, G, G, K, S, S, K, S, S}},
    {"the same from a source without binding or names", false, kBare, clone_onto_it,
     {G, G, G, G, G, G, G, G, K, G, G, K, G, G}},
    {"a forked child closes the number", true, kSource, close_it,
     {G, G, G, G, G, G, G, G, G, G, K, K, G, G}},
    {"a forked child dups onto the number", true, kSource, clone_onto_it,
     {G, G, G, G, G, G, G, G, K, S, K, K, S, S}},
    {"a forked child's socket reuses the number", true, kSource, new_socket_on_it,
     {G, G, G, G, G, G, G, G, K, C, K, K, G, G}},
};

using DescriptorTableTest = testing_support::WithRegion;

// Each event in a child of its own, which attaches a region.
TEST_F(DescriptorTableTest, EveryEventAgainstEveryKindOfState) {
  for (const Event& event : kEvents) {
    SCOPED_TRACE(event.name);
    ASSERT_EQ(event.after.size(), std::size(kKinds));
    EXPECT_EQ(in_child([&] {
                auto region = attach();
                CHILD_CHECK(region);
                Parts p;
                plant(p, *region, kTarget, true);
                plant(p, *region, kSource, false);
                std::vector<std::optional<std::string>> planted, source_before;
                for (Kind kind : kKinds) {
                  planted.push_back(read(p, *region, kTarget, kind));
                  source_before.push_back(read(p, *region, event.source, kind));
                }
                // As the fork handler does in a child, while it has one thread.
                if (event.in_forked_child) process().renew_after_fork();
                const std::string caller = std::to_string(slot_of(current_tid()));

                event.apply(p.table, event.source);

                int wrong = 0;
                for (size_t i = 0; i < std::size(kKinds); ++i) {
                  const auto now = read(p, *region, kTarget, kKinds[i]);
                  std::optional<std::string> expected;
                  switch (event.after[i]) {
                    case After::Gone:
                      break;
                    case After::Kept:
                      expected = planted[i];
                      break;
                    case After::Source:
                      expected = source_before[i];
                      break;
                    case After::Caller:
                      expected = caller;
                      break;
                  }
                  if (now != expected) {
                    std::fprintf(stderr, "%s: the target's %s is %s, not %s\n", event.name,
                                 kKindNames[i], now.value_or("nothing").c_str(),
                                 expected.value_or("nothing").c_str());
                    ++wrong;
                  }
                  if (event.source != kSource) continue;
                  // The source keeps its own (the loss run has grown by each read).
                  const auto source_now = read(p, *region, kSource, kKinds[i]);
                  if (source_now != source_before[i]) {
                    std::fprintf(stderr, "%s: the source's %s is %s, not %s\n", event.name,
                                 kKindNames[i], source_now.value_or("nothing").c_str(),
                                 source_before[i].value_or("nothing").c_str());
                    ++wrong;
                  }
                }
                // Planting gave the target every kind, so that Gone means forgotten.
                for (size_t i = 0; i < std::size(kKinds); ++i) CHILD_CHECK(planted[i]);
                return wrong == 0 ? 0 : 1;
              }),
              0);
  }
}

// A part that notes the calls it gets.
struct Recorder final : DescriptorState {
  void forget(int fd, LifeEnd how) noexcept override {
    calls.push_back("forget " + std::to_string(fd) + (how == LifeEnd::NewSocket ? " new" : ""));
  }
  void clone(int from, int to) noexcept override {
    calls.push_back("clone " + std::to_string(from) + " " + std::to_string(to));
  }
  void forget_range(unsigned first, unsigned last) noexcept override {
    calls.push_back("range " + std::to_string(first) + " " + std::to_string(last));
  }
  std::vector<std::string> calls;
};

// What the table passes on, and what it does not: negative numbers, a clone onto itself,
// and numbers at or above the open-file limit name nothing. Parts are reached in slot
// order; a detached slot is skipped.
TEST(DescriptorTableRules, WhatReachesTheParts) {
  const long open_max = sysconf(_SC_OPEN_MAX);
  ASSERT_GT(open_max, 10);
  const std::string last_open = std::to_string(open_max - 1);
  struct Case {
    const char* what;
    void (*apply)(DescriptorTable& table);
    std::vector<std::string> calls;  // of each of the two parts
  };
  const Case cases[] = {
      {"forget", [](DescriptorTable& t) { t.forget(4); }, {"forget 4"}},
      {"forget a new socket", [](DescriptorTable& t) { t.forget(4, LifeEnd::NewSocket); },
       {"forget 4 new"}},
      {"forget a negative number", [](DescriptorTable& t) { t.forget(-1); }, {}},
      {"clone", [](DescriptorTable& t) { t.clone(4, 5); }, {"clone 4 5"}},
      {"clone onto itself", [](DescriptorTable& t) { t.clone(4, 4); }, {}},
      {"clone onto a negative number", [](DescriptorTable& t) { t.clone(4, -1); }, {}},
      {"a range within the limit", [](DescriptorTable& t) { t.forget_range(3, 9); }, {"range 3 9"}},
      {"a range to the end", [](DescriptorTable& t) { t.forget_range(3, UINT_MAX); },
       {"range 3 " + last_open}},
      {"a range beyond the limit",
       [](DescriptorTable& t) {
         t.forget_range(static_cast<unsigned>(sysconf(_SC_OPEN_MAX)), UINT_MAX);
       },
       {}},
      {"an empty range", [](DescriptorTable& t) { t.forget_range(9, 3); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Recorder first, second, detached;
    DescriptorTable table;
    table.attach(3, second);
    table.attach(1, first);
    table.attach(2, detached);
    table.detach(2);
    c.apply(table);
    EXPECT_EQ(first.calls, c.calls);
    EXPECT_EQ(second.calls, c.calls);
    EXPECT_TRUE(detached.calls.empty());
  }
}

// A part's default clone forgets the target as closed and its default range forgets each
// number, the largest unsigned included, without wrapping.
TEST(DescriptorTableRules, DefaultsOfAPart) {
  struct Forgetter final : DescriptorState {
    void forget(int fd, LifeEnd how) noexcept override { forgotten.emplace_back(fd, how); }
    std::vector<std::pair<int, LifeEnd>> forgotten;
  } part;
  part.clone(4, 5);
  part.DescriptorState::forget_range(UINT_MAX - 1, UINT_MAX);
  const std::vector<std::pair<int, LifeEnd>> expected = {
      {5, LifeEnd::Closed}, {static_cast<int>(UINT_MAX - 1), LifeEnd::Closed},
      {static_cast<int>(UINT_MAX), LifeEnd::Closed}};
  EXPECT_EQ(part.forgotten, expected);
}

}  // namespace
}  // namespace quarvelix
