// Runs with the library preloaded over the stand-in TLS library, and a region it creates
// at the first call. The calling thread's record fails every connect, but only for
// descriptors whose observed TLS server name is secure.example.test: a refused connect
// to a live listener shows that the name reached the descriptor, a connect that
// succeeds shows that it did not.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "fake_tls.h"
#include "preload_support.h"

namespace quarvelix::preload_test {
namespace {

constexpr int kSetHostName = 55;
char kRuleName[] = "secure.example.test";

void fail_connects_named_by_the_rule() { fail_connects_for_tls_name(kRuleName); }

class TlsNames : public ::testing::Test {
 protected:
  void SetUp() override { fail_connects_named_by_the_rule(); }
  void TearDown() override {
    for (ssl_st* ssl : objects_) SSL_free(ssl);
    clear_my_record();
  }

  ssl_st* make_object() {
    objects_.push_back(fake_tls_new());
    return objects_.back();
  }

  // True when the library refused the connect itself: a connect that reaches the
  // kernel succeeds, as every target listens.
  static bool refused(int fd, const sockaddr_in& to) {
    errno = 0;
    const int result = connect(fd, as_sockaddr(to), sizeof to);
    return result == -1 && errno == ETIMEDOUT;
  }
  bool refused(int fd) const { return refused(fd, server_.addr); }

  Listener server_;

 private:
  std::vector<ssl_st*> objects_;
};

TEST_F(TlsNames, AHostNameReachesTheObjectsDescriptorInEitherOrder) {
  struct Case {
    const char* what;
    bool name_first;
    bool library_knows_fd;
  };
  const Case cases[] = {
      {"name, then descriptor", true, true},
      {"descriptor, then name", false, true},
      {"descriptor, then name; SSL_get_fd silent", false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ssl_st* ssl = make_object();
    fake_tls_hide_fd(ssl, k.library_knows_fd ? 0 : 1);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    char name[] = "Secure.EXAMPLE.test.";
    auto set_name = [&] { EXPECT_EQ(SSL_ctrl(ssl, kSetHostName, 0, name), 1000 + kSetHostName); };
    if (k.name_first) set_name();
    EXPECT_EQ(SSL_set_fd(ssl, fd), 1);
    if (!k.name_first) set_name();
    EXPECT_TRUE(refused(fd));
    close(fd);
  }
}

TEST_F(TlsNames, RequestsThatNameNothing) {
  struct Case {
    const char* what;
    bool set_fd_fails;
    long name_type;
    bool cleared_afterwards;
  };
  const Case cases[] = {
      {"SSL_set_fd answers 0", true, 0, false},
      {"name type other than host_name", false, 1, false},
      {"name cleared before SSL_set_fd", false, 0, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ssl_st* ssl = make_object();
    fake_tls_fail_set_fd(ssl, k.set_fd_fails ? 1 : 0);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const int calls = fake_tls_seen().ctrl;
    SSL_ctrl(ssl, kSetHostName, k.name_type, kRuleName);
    if (k.cleared_afterwards) SSL_ctrl(ssl, kSetHostName, 0, nullptr);
    EXPECT_EQ(fake_tls_seen().ctrl, calls + (k.cleared_afterwards ? 2 : 1));
    EXPECT_EQ(SSL_set_fd(ssl, fd), k.set_fd_fails ? 0 : 1);
    EXPECT_FALSE(refused(fd));
    close(fd);
  }
}

TEST_F(TlsNames, AClientHelloOnTheWireNamesTheDescriptor) {
  // The stand-in writes no handshake; these bytes are the ClientHello a client would
  // send for secure.example.test, cut down to the server_name extension.
  std::vector<uint8_t> hello = {0x16, 0x03, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0x03};
  hello.insert(hello.end(), 32, 0xAB);                                    // random
  hello.insert(hello.end(), {0x00, 0x00, 0x02, 0x13, 0x01, 0x01, 0x00});  // no session id
  const std::string name = "SECURE.example.test";
  const size_t list = 3 + name.size();
  hello.insert(hello.end(), {0x00, static_cast<uint8_t>(list + 6), 0x00, 0x00, 0x00,
                             static_cast<uint8_t>(list + 2), 0x00, static_cast<uint8_t>(list), 0x00,
                             0x00, static_cast<uint8_t>(name.size())});
  hello.insert(hello.end(), name.begin(), name.end());
  hello[4] = static_cast<uint8_t>(hello.size() - 5);
  hello[8] = static_cast<uint8_t>(hello.size() - 9);

  // A stream socket: a datagram socket's connect is never faulted.
  const Listener receiver("127.0.0.1");
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(fd, as_sockaddr(receiver.addr), sizeof receiver.addr), 0);
  const size_t half = hello.size() / 2;
  EXPECT_EQ(send(fd, hello.data(), half, 0), static_cast<ssize_t>(half));
  EXPECT_FALSE(refused(fd, receiver.addr)) << "half a hello names nothing";
  errno = 4321;
  EXPECT_EQ(send(fd, hello.data(), hello.size(), 0), static_cast<ssize_t>(hello.size()));
  EXPECT_EQ(errno, 4321);
  EXPECT_TRUE(refused(fd, receiver.addr));
  close(fd);
}

TEST_F(TlsNames, DuplicatesCarryTheNameAndCloseForgetsEveryObjectOnTheDescriptor) {
  ssl_st* first = make_object();
  ssl_st* second = make_object();
  fake_tls_hide_fd(first, 1);
  const int named = socket(AF_INET, SOCK_STREAM, 0);
  const int plain = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(SSL_set_fd(first, named), 1);
  ASSERT_EQ(SSL_set_fd(second, named), 1);
  SSL_ctrl(second, kSetHostName, 0, kRuleName);

  int copy = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(dup2(named, copy), copy);
  EXPECT_TRUE(refused(copy));
  EXPECT_EQ(dup2(plain, copy), copy);
  EXPECT_FALSE(refused(copy));
  close(copy);

  // After close the number comes back for a new socket: neither object may still name
  // it, whether through its descriptor (first) or its stored name (second).
  close(named);
  const int reused = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(reused, named);
  SSL_ctrl(first, kSetHostName, 0, kRuleName);
  ASSERT_EQ(SSL_set_fd(second, reused), 1);
  EXPECT_FALSE(refused(reused));
  close(reused);
  close(plain);
}

}  // namespace
}  // namespace quarvelix::preload_test

int main(int argc, char** argv) {
  return quarvelix::preload_test::run_with_region(argc, argv, "/qx_tls_names_" + std::to_string(getpid()));
}
