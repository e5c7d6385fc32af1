// Runs with the library preloaded and a region it creates at its first call: the
// lifecycle hooks must keep the region's binding table in step with the descriptors.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "preload_support.h"

namespace {

using quarvelix::preload_test::as_sockaddr;
using quarvelix::preload_test::Listener;
using quarvelix::preload_test::my_slot;
using quarvelix::preload_test::REGION;  // set by run_with_region

// The process id in the name keeps test processes running at the same time from sharing a region.
std::string region_name() { return "/qx_binding_" + std::to_string(getpid()); }

// Empty when the table holds no binding for fd, which the tests tell apart from being bound to
// some slot.
std::optional<uint32_t> owner(int fd) { return REGION->binding_of(fd); }

// Runs work on a new thread and returns that thread's slot.
template <class Work>
uint32_t on_other_thread(Work work) {
  uint32_t slot = 0;
  std::thread t([&] {
    // Taken inside the thread because the slot depends on the caller. Two threads can get the same
    // slot, so a different thread does not guarantee a different owner.
    slot = my_slot();
    work();
  });
  // The join makes the write to slot, and whatever work stored through its captures, visible to
  // the caller.
  t.join();
  return slot;
}

// A failed connect is reported but does not stop the test. The caller gets the descriptor either
// way and must close it.
int connect_to(const Listener& server) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(connect(fd, as_sockaddr(server.addr), sizeof server.addr), 0);
  return fd;
}

TEST(Binding, SocketBindsTheCreatorAndConnectRebindsTheConnector) {
  const Listener server;
  EXPECT_EQ(owner(server.fd), my_slot());

  int fd = -1;
  const uint32_t creator = on_other_thread([&] { fd = socket(AF_INET, SOCK_STREAM, 0); });
  ASSERT_GE(fd, 0);
  EXPECT_EQ(owner(fd), creator);

  const uint32_t connector = on_other_thread([&] {
    EXPECT_EQ(connect(fd, as_sockaddr(server.addr), sizeof server.addr), 0);
  });
  // With equal slots, a connect that rebinds looks the same as one that leaves the creator's
  // binding in place.
  if (connector == creator) GTEST_SKIP() << "both threads hash to one slot";
  EXPECT_EQ(owner(fd), connector);

  EXPECT_EQ(close(fd), 0);
  EXPECT_EQ(owner(fd), std::nullopt);
}

TEST(Binding, FailedConnectStillRebinds) {
  sockaddr_in gone{};
  {
    const Listener closed;  // nothing listens on its port once it is gone
    gone = closed.addr;
  }
  // Created on the main thread, so the owner changes only if the refused connect rebinds it.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const uint32_t connector = on_other_thread([&] {
    errno = 0;
    EXPECT_EQ(connect(fd, as_sockaddr(gone), sizeof gone), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
  });
  EXPECT_EQ(owner(fd), connector);
  close(fd);
}

TEST(Binding, AcceptedConnectionsBelongToTheListenersOwner) {
  std::optional<Listener> server;
  // The optional delays construction until the other thread runs, so the listening socket is
  // created, and bound, there.
  const uint32_t listener_owner = on_other_thread([&] { server.emplace(); });
  EXPECT_EQ(owner(server->fd), listener_owner);

  // Both connects finish against the listen backlog before anyone accepts, so the accepts below
  // find connections waiting.
  const int client1 = connect_to(*server);
  const int client2 = connect_to(*server);
  int accepted = -1;
  int accepted4 = -1;
  // A further thread accepts, so the owner checked below has to come from the listener and not
  // from the accepting thread.
  on_other_thread([&] {
    accepted = accept(server->fd, nullptr, nullptr);
    accepted4 = accept4(server->fd, nullptr, nullptr, SOCK_CLOEXEC);
  });
  ASSERT_GE(accepted, 0);
  ASSERT_GE(accepted4, 0);
  EXPECT_EQ(owner(accepted), listener_owner);
  EXPECT_EQ(owner(accepted4), listener_owner);

  for (int fd : {accepted, accepted4, client1, client2}) close(fd);
}

TEST(Binding, DuplicatesCarryTheSourcesBinding) {
  int theirs = -1;
  const uint32_t their_slot = on_other_thread([&] { theirs = socket(AF_INET, SOCK_DGRAM, 0); });
  const int mine = socket(AF_INET, SOCK_DGRAM, 0);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);  // pipe is not intercepted: never bound
  EXPECT_EQ(owner(pipe_fds[0]), std::nullopt);

  // The main thread makes the copy of the other thread's socket, so their_slot can only come from
  // the source descriptor.
  const int copy = dup(theirs);
  EXPECT_EQ(owner(copy), their_slot);

  EXPECT_EQ(dup2(theirs, mine), mine);
  EXPECT_EQ(owner(mine), their_slot);
  EXPECT_EQ(dup2(pipe_fds[0], mine), mine);  // unbound source: the target ends unbound
  EXPECT_EQ(owner(mine), std::nullopt);
  // The target is unbound at this point, so dup3 has to create a binding, not merely replace one.
  EXPECT_EQ(dup3(theirs, mine, O_CLOEXEC), mine);
  EXPECT_EQ(owner(mine), their_slot);
  // Duplicating a descriptor onto itself leaves it open, so its binding must survive. Clearing the
  // target's entry before reading the source's would lose it.
  EXPECT_EQ(dup2(mine, mine), mine);
  EXPECT_EQ(owner(mine), their_slot);

  for (int fd : {copy, mine, theirs, pipe_fds[0], pipe_fds[1]}) close(fd);
  EXPECT_EQ(owner(copy), std::nullopt);
}

TEST(Binding, FailuresChangeNothingAndKeepErrno) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  const uint8_t* table = REGION->data() + QUARVELIX_BINDING_TABLE_OFFSET;
  // A copy of the whole table, 8 bytes per descriptor, so a stray write to another descriptor's
  // entry shows up too.
  const std::vector<uint8_t> before(table, table + QUARVELIX_MAX_DESCRIPTORS * 8);

  errno = 0;
  EXPECT_EQ(close(-1), -1);
  EXPECT_EQ(errno, EBADF);
  errno = 0;
  EXPECT_EQ(dup2(fd, -1), -1);
  EXPECT_EQ(errno, EBADF);
  errno = 0;
  // A datagram socket cannot accept, so the call fails on a valid, bound descriptor.
  EXPECT_EQ(accept(fd, nullptr, nullptr), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  errno = 0;
  EXPECT_EQ(socket(-1, SOCK_STREAM, 0), -1);
  EXPECT_EQ(errno, EAFNOSUPPORT);
  EXPECT_EQ(std::memcmp(before.data(), table, before.size()), 0);

  // Successful calls leave errno as the caller set it, bookkeeping included.
  errno = 4321;
  const int other = socket(AF_INET, SOCK_DGRAM, 0);
  const int copy = dup(other);
  EXPECT_EQ(close(copy), 0);
  EXPECT_EQ(close(other), 0);
  EXPECT_EQ(errno, 4321);
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  return quarvelix::preload_test::run_with_region(argc, argv, region_name());
}
