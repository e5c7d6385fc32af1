// Runs with the library preloaded over the real OpenSSL, and a region it creates at the
// first call. The calling thread's record fails every connect, but only for descriptors
// whose observed TLS server name is secure.example.test; a TLS server in this process
// (a throwaway self-signed certificate made here) answers on loopback.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "preload_support.h"

namespace quarvelix::preload_test {
namespace {

constexpr const char* kRuleName = "secure.example.test";
constexpr const char* kAskedName = "Secure.Example.TEST.";  // normalises to kRuleName

void fail_connects_named_by_the_rule() { fail_connects_for_tls_name(kRuleName); }

// A P-256 key and a self-signed certificate for it, valid for an hour.
struct Identity {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();

  Identity() {
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(kRuleName), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
  }
  ~Identity() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

// Accepts one connection on a thread of its own, completes the handshake, records the
// server name the client asked for and answers "ok".
class TlsServer {
 public:
  explicit TlsServer(const Identity& identity) : ctx_(SSL_CTX_new(TLS_server_method())) {
    SSL_CTX_use_certificate(ctx_, identity.cert);
    SSL_CTX_use_PrivateKey(ctx_, identity.key);
    thread_ = std::thread([this] { serve(); });
  }
  ~TlsServer() {
    finish();
    SSL_CTX_free(ctx_);
  }
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  const sockaddr_in& addr() const { return listener_.addr; }
  // Waits for the server to be done with its one connection.
  void finish() {
    if (thread_.joinable()) thread_.join();
  }
  // The name the client asked for; read after finish.
  const std::string& asked_name() const { return asked_name_; }

 private:
  void serve() {
    pollfd ready{listener_.fd, POLLIN, 0};
    if (poll(&ready, 1, 5000) != 1) return;
    const int fd = accept(listener_.fd, nullptr, nullptr);
    if (fd < 0) return;
    const timeval limit{5, 0};  // a client that stalls cannot hang the test
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
      asked_name_ = name != nullptr ? name : "";
      SSL_write(ssl, "ok", 2);
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    close(fd);
  }

  Listener listener_;
  SSL_CTX* ctx_;
  std::string asked_name_;
  std::thread thread_;
};

class OpenSsl : public ::testing::Test {
 protected:
  void SetUp() override { fail_connects_named_by_the_rule(); }
  void TearDown() override {
    clear_my_record();
    SSL_CTX_free(client_ctx_);
  }

  Identity identity_;
  SSL_CTX* client_ctx_ = SSL_CTX_new(TLS_client_method());  // verifies nothing
};

TEST_F(OpenSsl, ANameSetBeforeConnectFaultsTheConnect) {
  Listener server;
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  SSL* ssl = SSL_new(client_ctx_);
  ASSERT_EQ(SSL_set_fd(ssl, fd), 1);
  ASSERT_EQ(SSL_set_tlsext_host_name(ssl, kAskedName), 1);
  errno = 0;
  EXPECT_EQ(connect(fd, as_sockaddr(server.addr), sizeof server.addr), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_FALSE(server.take_connection());
  SSL_free(ssl);
  close(fd);
}

TEST_F(OpenSsl, AHandshakeStillWorksAndItsNameStaysWithTheDescriptor) {
  TlsServer server(identity_);
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(fd, as_sockaddr(server.addr()), sizeof server.addr()), 0);
  SSL* ssl = SSL_new(client_ctx_);
  ASSERT_EQ(SSL_set_tlsext_host_name(ssl, kAskedName), 1);
  ASSERT_EQ(SSL_set_fd(ssl, fd), 1);
  ASSERT_EQ(SSL_connect(ssl), 1);
  char answer[2] = {};
  EXPECT_EQ(SSL_read(ssl, answer, sizeof answer), 2);
  EXPECT_EQ(std::string(answer, 2), "ok");
  server.finish();
  EXPECT_EQ(server.asked_name(), kAskedName) << "the request reached OpenSSL unchanged";

  // The kernel would answer EISCONN; the library refuses first, by the observed name.
  errno = 0;
  EXPECT_EQ(connect(fd, as_sockaddr(server.addr()), sizeof server.addr()), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  SSL_shutdown(ssl);
  SSL_free(ssl);
  close(fd);
}

// s_client names its server before the object has a descriptor or a BIO: the library's
// look at the object must leave the program's OpenSSL error queue as it was.
TEST_F(OpenSsl, ANameSetBeforeAnyDescriptorLeavesTheErrorQueueAlone) {
  ERR_clear_error();
  SSL* ssl = SSL_new(client_ctx_);
  ASSERT_EQ(SSL_set_tlsext_host_name(ssl, kAskedName), 1);
  EXPECT_EQ(ERR_peek_error(), 0u) << ERR_error_string(ERR_peek_error(), nullptr);
  SSL_free(ssl);
}

TEST_F(OpenSsl, AClientHelloSentByHandNamesTheSendingDescriptor) {
  // The client writes into memory, not to a descriptor: only the bytes can name one.
  SSL* ssl = SSL_new(client_ctx_);
  BIO* to_server = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, BIO_new(BIO_s_mem()), to_server);
  ASSERT_EQ(SSL_set_tlsext_host_name(ssl, kAskedName), 1);
  SSL_set_connect_state(ssl);
  EXPECT_EQ(SSL_do_handshake(ssl), -1);  // waits for the server's answer
  std::vector<unsigned char> hello(BIO_ctrl_pending(to_server));
  ASSERT_GT(hello.size(), 0u);
  ASSERT_EQ(BIO_read(to_server, hello.data(), static_cast<int>(hello.size())),
            static_cast<int>(hello.size()));
  SSL_free(ssl);

  // A stream socket: a datagram socket's connect is never faulted. Connected, its second
  // connect would fail with EISCONN were the library not to refuse it.
  const Listener receiver("127.0.0.1");
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(connect(fd, as_sockaddr(receiver.addr), sizeof receiver.addr), 0);
  EXPECT_EQ(send(fd, hello.data(), hello.size(), 0), static_cast<ssize_t>(hello.size()));
  errno = 0;
  EXPECT_EQ(connect(fd, as_sockaddr(receiver.addr), sizeof receiver.addr), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  close(fd);
}

}  // namespace
}  // namespace quarvelix::preload_test

int main(int argc, char** argv) {
  return quarvelix::preload_test::run_with_region(argc, argv, "/qx_openssl_" + std::to_string(getpid()));
}
