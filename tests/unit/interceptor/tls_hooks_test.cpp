// The TLS hooks are linked into this program directly and reach the stand-in TLS
// library below them, as they would reach the host's; the send hooks report the server
// names of the ClientHellos they see.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "client_hello_bytes.h"
#include "exports.h"
#include "fake_tls.h"
#include "frame.h"
#include "observed_names.h"
#include "process.h"
#include "tls_objects.h"

namespace quarvelix {
namespace {

using namespace testing_support;

// ---- The TLS hooks and their maps ----

constexpr int kSetHostName = 55;
// The normalised form that lookups are expected to return; some tests also pass it in as a name
// that needs no change.
constexpr const char* kName = "secure.example.test";

// Objects from the stand-in library, each with a descriptor number of its own; the
// numbers are not open, which the TLS hooks never look at.
class TlsHooks : public ::testing::Test {
 protected:
  // Every object made here is freed in TearDown, so a test that frees an object itself must take
  // it from fake_tls_new instead.
  ssl_st* make_object() {
    ssl_st* ssl = fake_tls_new();
    objects_.push_back(ssl);
    return ssl;
  }
  // Numbers count up from 900 within a test: the first call gives 900, the second 901.
  int next_fd() {
    fds_.push_back(900 + static_cast<int>(fds_.size()));
    return fds_.back();
  }
  // Objects are freed through the hook, so its records of them go too. The descriptors need
  // forgetting as well, because the next test starts again at 900 and would otherwise find names
  // left by this one.
  void TearDown() override {
    for (ssl_st* ssl : objects_) SSL_free(ssl);
    for (int fd : fds_) process().descriptors().forget(fd);
  }

 private:
  std::vector<ssl_st*> objects_;
  std::vector<int> fds_;
};

TEST_F(TlsHooks, TheNameReachesTheDescriptorWhicheverIsSetFirst) {
  // The four cases cross the order of the two calls with whether the library can name the
  // descriptor. When SSL_get_fd is silent and the name comes second, the hook can only use the
  // descriptor it remembered from SSL_set_fd.
  struct Case {
    const char* what;
    bool name_first;
    bool library_knows_fd;  // the real SSL_get_fd answers the descriptor
  };
  const Case cases[] = {
      {"name, then descriptor", true, true},
      {"descriptor, then name", false, true},
      {"name, then descriptor; SSL_get_fd silent", true, false},
      {"descriptor, then name; SSL_get_fd silent", false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ssl_st* ssl = make_object();
    const int fd = next_fd();
    // The flag is the reverse of the field: 1 hides the descriptor, 0 leaves it visible.
    fake_tls_hide_fd(ssl, k.library_knows_fd ? 0 : 1);
    // A writable array, so that a hook normalising the text in place would be caught by the
    // comparison after the call.
    char name[] = " Secure.Example.TEST. ";
    auto set_name = [&] {
      const long before = fake_tls_seen().ctrl;
      EXPECT_EQ(SSL_ctrl(ssl, kSetHostName, 0, name), 1000 + kSetHostName);
      const fake_tls_calls seen = fake_tls_seen();
      EXPECT_EQ(seen.ctrl, before + 1);
      EXPECT_EQ(seen.last_parg, name) << "the request reaches the library unchanged";
      EXPECT_EQ(std::string(name), " Secure.Example.TEST. ");
    };
    if (k.name_first) {
      set_name();
      // The name is known but no descriptor is yet, so nothing may be found until SSL_set_fd joins
      // the two.
      EXPECT_EQ(lookup_observed_sni(fd), std::nullopt);
      EXPECT_EQ(SSL_set_fd(ssl, fd), 1);
    } else {
      EXPECT_EQ(SSL_set_fd(ssl, fd), 1);
      set_name();
    }
    EXPECT_EQ(lookup_observed_sni(fd), kName);
    EXPECT_EQ(process().tls_objects().descriptor(ssl), fd);
    EXPECT_EQ(process().tls_objects().server_name(ssl), kName);
  }
}

TEST_F(TlsHooks, AFailedSetFdRecordsNothing) {
  ssl_st* ssl = make_object();
  const int fd = next_fd();
  // The name is set first so that there is something a failed SSL_set_fd could wrongly pass on to
  // the descriptor.
  SSL_ctrl(ssl, kSetHostName, 0, const_cast<char*>(kName));
  fake_tls_fail_set_fd(ssl, 1);
  EXPECT_EQ(SSL_set_fd(ssl, fd), 0);
  EXPECT_EQ(process().tls_objects().descriptor(ssl), std::nullopt);
  EXPECT_EQ(lookup_observed_sni(fd), std::nullopt);
}

TEST_F(TlsHooks, AnUnusableNameForgetsTheObjectAndStillReachesTheLibrary) {
  struct Case {
    const char* what;
    const char* name;
  };
  // Each of these normalises to nothing. In the last, 0xC3 opens a two-byte UTF-8 sequence and the
  // text ends before its second byte.
  const Case cases[] = {
      {"null", nullptr}, {"empty", ""}, {"dots and blanks", " .. "}, {"not UTF-8", "bad\xC3"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ssl_st* ssl = make_object();
    const int fd = next_fd();
    // A complete pairing is made first, so that the unusable name has both a descriptor and a
    // server name to remove.
    ASSERT_EQ(SSL_set_fd(ssl, fd), 1);
    SSL_ctrl(ssl, kSetHostName, 0, const_cast<char*>(kName));
    const int calls = fake_tls_seen().ctrl;

    EXPECT_EQ(SSL_ctrl(ssl, kSetHostName, 0, const_cast<char*>(k.name)), 1000 + kSetHostName);
    EXPECT_EQ(fake_tls_seen().ctrl, calls + 1);
    // This compares pointers, not text: the library must get the very argument the caller passed,
    // null included.
    EXPECT_EQ(fake_tls_seen().last_parg, k.name);
    EXPECT_EQ(process().tls_objects().descriptor(ssl), std::nullopt);
    EXPECT_EQ(process().tls_objects().server_name(ssl), std::nullopt);
    // What the descriptor was told stays until the descriptor ends.
    EXPECT_EQ(lookup_observed_sni(fd), kName);
  }
}

TEST_F(TlsHooks, OtherRequestsAndNullObjectsOnlyReachTheLibrary) {
  ssl_st* ssl = make_object();
  const int fd = next_fd();
  ASSERT_EQ(SSL_set_fd(ssl, fd), 1);
  struct Case {
    ssl_st* ssl;
    int cmd;
    long larg;
    long result;
  };
  const Case cases[] = {
      {ssl, kSetHostName, 1, 1000 + kSetHostName},  // not a host_name
      {ssl, 53, 0, 1053},                           // another command
      {nullptr, kSetHostName, 0, 0},                // a name, but no object
  };
  for (const Case& k : cases) {
    // Gives each row its own number in a failure message: 551, 530 and 550.
    SCOPED_TRACE(k.cmd * 10 + k.larg);
    char name[] = "secure.example.test";
    EXPECT_EQ(SSL_ctrl(k.ssl, k.cmd, k.larg, name), k.result);
    const fake_tls_calls seen = fake_tls_seen();
    EXPECT_EQ(seen.last_ssl, k.ssl);
    EXPECT_EQ(seen.last_cmd, k.cmd);
    EXPECT_EQ(seen.last_larg, k.larg);
    EXPECT_EQ(seen.last_parg, name);
  }
  // Every row passed a usable name, so finding none here shows that the hook ignored all three
  // requests.
  EXPECT_EQ(process().tls_objects().server_name(ssl), std::nullopt);
  EXPECT_EQ(process().tls_objects().server_name(nullptr), std::nullopt);
  EXPECT_EQ(lookup_observed_sni(fd), std::nullopt);
}

TEST_F(TlsHooks, FreeForgetsTheObjectBeforeItsAddressIsReused) {
  ssl_st* ssl = fake_tls_new();
  SSL_ctrl(ssl, kSetHostName, 0, const_cast<char*>(kName));
  ASSERT_EQ(SSL_set_fd(ssl, next_fd()), 1);
  const int frees = fake_tls_seen().free;
  SSL_free(ssl);
  EXPECT_EQ(fake_tls_seen().free, frees + 1);
  // The freed pointer serves only as a key here and is not followed.
  EXPECT_EQ(process().tls_objects().descriptor(ssl), std::nullopt);
  EXPECT_EQ(process().tls_objects().server_name(ssl), std::nullopt);

  ssl_st* reused = make_object();
  ASSERT_EQ(reused, ssl) << "the stand-in hands the freed slot out again";
  // A fresh number is needed, since the earlier one was given the old object's name. A name still
  // stored under the reused address would reach this descriptor through SSL_set_fd.
  const int fd = next_fd();
  ASSERT_EQ(SSL_set_fd(reused, fd), 1);
  EXPECT_EQ(lookup_observed_sni(fd), std::nullopt) << "the old object's name must not return";
}

TEST_F(TlsHooks, HooksKeepTheErrnoTheLibraryLeft) {
  ssl_st* ssl = make_object();
  // Set once for three calls, which take the hooks through recording a name, joining it to a
  // descriptor and forgetting the object.
  errno = 4321;
  SSL_ctrl(ssl, kSetHostName, 0, const_cast<char*>(kName));
  SSL_set_fd(ssl, next_fd());
  SSL_ctrl(ssl, kSetHostName, 0, nullptr);
  EXPECT_EQ(errno, 4321);
}

// ---- ClientHello bytes in outgoing data ----

TEST(SendHooks, AClientHelloNamesTheSendingDescriptor) {
  // The mixed case and trailing dot show that names read from sent bytes are normalised like those
  // given to SSL_ctrl.
  const Bytes hello = hello_for("Mail.Example.TEST.").bytes();
  struct Case {
    const char* what;
    // The lambdas below capture nothing, so they convert to this plain function pointer.
    ssize_t (*send_bytes)(int fd, const Bytes& bytes);
  };
  const Case cases[] = {
      {"send", [](int fd, const Bytes& b) { return send(fd, b.data(), b.size(), 0); }},
      {"sendto",
       [](int fd, const Bytes& b) { return sendto(fd, b.data(), b.size(), 0, nullptr, 0); }},
      {"write", [](int fd, const Bytes& b) { return write(fd, b.data(), b.size()); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);

    // Half a hello names nothing; the whole one names the descriptor, errno untouched.
    const Bytes half(hello.begin(), hello.begin() + static_cast<ptrdiff_t>(hello.size() / 2));
    // The next call does not complete this half but sends the hello again from its start, so a
    // truncated one must not stop the descriptor from being named later.
    EXPECT_EQ(k.send_bytes(pair[0], half), static_cast<ssize_t>(half.size()));
    EXPECT_EQ(lookup_observed_sni(pair[0]), std::nullopt);
    errno = 4321;
    EXPECT_EQ(k.send_bytes(pair[0], hello), static_cast<ssize_t>(hello.size()));
    EXPECT_EQ(errno, 4321);
    EXPECT_EQ(lookup_observed_sni(pair[0]), "mail.example.test");

    // From inside the library the bytes are only passed on.
    ASSERT_TRUE(enter_hook());
    // The other end of the pair is used because pair[0] already has a name. The guard is released
    // before the checks, so that the closes below run as ordinary intercepted calls.
    const ssize_t nested = k.send_bytes(pair[1], hello);
    leave_hook();
    EXPECT_EQ(nested, static_cast<ssize_t>(hello.size()));
    EXPECT_EQ(lookup_observed_sni(pair[1]), std::nullopt);

    close(pair[0]);
    close(pair[1]);
    // The system may hand the same number to the next case's pair, where a name left over from
    // here would make the half-hello check fail.
    EXPECT_EQ(lookup_observed_sni(pair[0]), std::nullopt);
  }
}

}  // namespace
}  // namespace quarvelix
