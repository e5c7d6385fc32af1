// The hooks are linked into this program directly, so its own calls reach them as a
// preloaded program's would.
#include "frame.h"

#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "exports.h"
#include "real_functions.h"

// Counts the calling thread's allocations while counting is on.
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void __libc_free(void*);
namespace {
thread_local bool counting = false;
thread_local int allocations = 0;
}  // namespace
extern "C" void* malloc(size_t n) {
  if (counting) ++allocations;
  return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t size) {
  if (counting) ++allocations;
  return __libc_calloc(n, size);
}
extern "C" void* realloc(void* p, size_t n) {
  if (counting) ++allocations;
  return __libc_realloc(p, n);
}
extern "C" void free(void* p) { __libc_free(p); }

namespace quarvelix {
namespace {

// Runs first: nothing in this program has made an intercepted call outside the guard.
TEST(Frame, PassThroughInsideTheLibraryOnlyCallsTheRealFunction) {
  ASSERT_TRUE(enter_hook());
  // Resolving an entry may allocate once; the pass-through itself must not.
  errno = 0;
  EXPECT_EQ(close(-1), -1);
  EXPECT_EQ(errno, EBADF);
  socket(-1, 0, 0);
  dup(-1);

  counting = true;
  errno = 0;
  const int closed = close(-1);
  const int closed_errno = errno;
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const int dup_fd = dup(fd);
  counting = false;

  EXPECT_EQ(closed, -1);
  EXPECT_EQ(closed_errno, EBADF);
  EXPECT_GE(fd, 0);
  EXPECT_GE(dup_fd, 0);
  EXPECT_EQ(allocations, 0);
  EXPECT_FALSE(is_initialized()) << "a nested call must not start the library";
  EXPECT_FALSE(enter_hook()) << "the outer hook's guard stays set";
  leave_hook();
  close(fd);
  close(dup_fd);
  EXPECT_TRUE(is_initialized());
}

TEST(Frame, GuardIsPerThreadAndClearedOnLeave) {
  ASSERT_TRUE(enter_hook());
  EXPECT_FALSE(enter_hook());
  bool other_thread_entered = false;
  std::thread([&] {
    other_thread_entered = enter_hook();
    leave_hook();
  }).join();
  EXPECT_TRUE(other_thread_entered);
  leave_hook();
  EXPECT_TRUE(enter_hook());
  leave_hook();
}

TEST(Frame, GuardIsClearedAfterEveryHookReturn) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  char byte;
  errno = 0;
  EXPECT_EQ(read(fd, &byte, 1), -1);  // not connected
  EXPECT_EQ(errno, ENOTCONN);
  sockaddr_in nowhere{};
  nowhere.sin_family = AF_INET;
  EXPECT_EQ(connect(-1, reinterpret_cast<sockaddr*>(&nowhere), sizeof nowhere), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(close(fd), 0);
  EXPECT_EQ(getaddrinfo(nullptr, nullptr, nullptr, nullptr), EAI_NONAME);
  ASSERT_TRUE(enter_hook());
  leave_hook();
}

TEST(Frame, ConcurrentFirstCallsAllComplete) {
  std::atomic<int> ready{0};
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      ready.fetch_add(1);
      while (ready.load() < 8) {
      }
      const int fd = socket(AF_INET, SOCK_DGRAM, 0);
      if (fd >= 0 && close(fd) == 0) ok.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_TRUE(is_initialized());
}

bool tls_library_mapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("libssl") != std::string::npos) return true;
  }
  return false;
}

TEST(Frame, TlsEntriesNeverResolveToOurOwnExports) {
  EXPECT_NE(reinterpret_cast<void*>(ORIG_SSL_CTRL()), reinterpret_cast<void*>(&::SSL_ctrl));
  EXPECT_NE(reinterpret_cast<void*>(ORIG_SSL_SET_FD()), reinterpret_cast<void*>(&::SSL_set_fd));
  EXPECT_NE(reinterpret_cast<void*>(ORIG_SSL_FREE()), reinterpret_cast<void*>(&::SSL_free));
  const bool found = ORIG_SSL_CTRL() != nullptr;
  // Either a TLS library was found and stays loaded, or none was and none stays mapped.
  EXPECT_EQ(found, tls_library_mapped());
  EXPECT_EQ(found, ORIG_SSL_SET_FD() != nullptr);
  EXPECT_EQ(found, ORIG_SSL_FREE() != nullptr);
  EXPECT_EQ(found, ORIG_SSL_GET_FD() != nullptr);
  if (!found) {
    // Without a TLS library the hooks answer 0 and skip the call.
    EXPECT_EQ(SSL_ctrl(nullptr, 55, 0, nullptr), 0);
    EXPECT_EQ(SSL_set_fd(nullptr, 3), 0);
    SSL_free(nullptr);
  }
}

}  // namespace
}  // namespace quarvelix
