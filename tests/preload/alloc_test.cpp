// Counts the heap allocations made while a preloaded program sends and receives over
// loopback: none once the descriptors are warm, on the pass-through path and on the
// configured path that decides no fault. The program's own malloc family comes first in
// the lookup order, so the library's allocations land here too.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "preload_support.h"

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void __libc_free(void* p);
}

namespace {
std::atomic<bool> g_counting{false};
std::atomic<int> g_allocations{0};

void count() {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1);
}
}  // namespace

extern "C" {
void* malloc(size_t size) {
  count();
  return __libc_malloc(size);
}
void* calloc(size_t n, size_t size) {
  count();
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t size) {
  count();
  return __libc_realloc(p, size);
}
void free(void* p) { __libc_free(p); }
}

namespace quarvelix::preload_test {
namespace {

// Sends and receives `rounds` 64-byte messages over a connected loopback pair; the
// number of allocations made during them.
int allocations_during(int rounds, int client, int server) {
  char buf[64] = {};
  for (int i = 0; i < 10; ++i) {  // warm: per-descriptor state is made once
    send(client, buf, sizeof buf, 0);
    recv(server, buf, sizeof buf, 0);
    write(server, buf, sizeof buf);
    read(client, buf, sizeof buf);
  }
  g_allocations = 0;
  g_counting = true;
  for (int i = 0; i < rounds; ++i) {
    send(client, buf, sizeof buf, 0);
    recv(server, buf, sizeof buf, 0);
    write(server, buf, sizeof buf);
    read(client, buf, sizeof buf);
  }
  g_counting = false;
  return g_allocations;
}

TEST(Allocations, NoneOnTheSteadyPaths) {
  const Listener listener;
  const int client = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(client, as_sockaddr(listener.addr), sizeof listener.addr), 0);
  const int server = accept(listener.fd, nullptr, nullptr);
  ASSERT_GE(server, 0);

  clear_my_record();
  EXPECT_EQ(allocations_during(200, client, server), 0) << "pass-through";

  set_my_record(control::empty_config());
  EXPECT_EQ(allocations_during(200, client, server), 0) << "configured, no fault";

  RuleSet rules{};
  rules[0].enabled = 1;
  rules[0].address_match = QUARVELIX_ADDRESS_MATCH_PREFIX;
  rules[0].family = QUARVELIX_FAMILY_IPV4;
  QuarvelixConfig record = control::empty_config();
  record.target_rule_count = 1;
  set_my_record(record, &rules);
  EXPECT_EQ(allocations_during(200, client, server), 0) << "configured through a rule";
  clear_my_record();
  close(client);
  close(server);
}

}  // namespace
}  // namespace quarvelix::preload_test

int main(int argc, char** argv) {
  using namespace quarvelix::preload_test;
  return run_with_region(argc, argv, "/qx_alloc_" + std::to_string(getpid()));
}
