// The TLS hooks are linked into this program directly and reach the stand-in TLS
// library below them, as they would reach the host's.
#include "tls_observation.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "exports.h"
#include "fake_tls.h"
#include "frame.h"
#include "observed_names.h"
#include "process.h"
#include "tls_objects.h"

namespace quarvelix {
namespace {

using Bytes = std::vector<uint8_t>;

// Writes the low 16 bits of v, high byte first as TLS lengths require: 0x0102 becomes 01 02.
// Anything above 16 bits is dropped.
void put16(Bytes& out, size_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

constexpr uint8_t kCiphers[] = {0x13, 0x01, 0x13, 0x02};
constexpr uint8_t kCompression[] = {0x00};

// Builds ClientHello bytes; each *_delta skews one length field to break the hello.
struct Hello {
  Bytes session_id;
  Bytes ciphers = Bytes(std::begin(kCiphers), std::end(kCiphers));
  Bytes compression = Bytes(std::begin(kCompression), std::end(kCompression));
  // Written in the order given and without a check for repeats, so a test can place two
  // server_name extensions in one hello.
  std::vector<std::pair<uint16_t, Bytes>> extensions;
  Bytes after_extensions;  // inside the hello, past its extension block
  // A delta changes only the length that is written, not the bytes it covers, so every enclosing
  // length still matches the real size.
  int record_delta = 0, handshake_delta = 0, session_delta = 0, cipher_delta = 0,
      compression_delta = 0, extensions_delta = 0;

  // Builds from the inside out, because each length prefix needs the finished size of what it
  // covers. For hello_for("api.example.test") the extensions take 40 bytes, the hello body 85, the
  // handshake with its 4-byte header 89 and the whole record 94.
  Bytes bytes() const {
    Bytes body = {0x03, 0x03};
    body.resize(body.size() + 32, 0xAB);  // random
    body.push_back(static_cast<uint8_t>(session_id.size() + session_delta));
    append(body, session_id);
    put16(body, ciphers.size() + cipher_delta);
    append(body, ciphers);
    body.push_back(static_cast<uint8_t>(compression.size() + compression_delta));
    append(body, compression);
    Bytes ext;
    for (const auto& [type, data] : extensions) {
      put16(ext, type);
      put16(ext, data.size());
      append(ext, data);
    }
    // Counts the extension block alone. Bytes from after_extensions are covered by the handshake
    // length but not by this one, which is what makes them a tail inside the hello.
    put16(body, ext.size() + extensions_delta);
    append(body, ext);
    append(body, after_extensions);

    Bytes handshake = {0x01};
    // The handshake length is three bytes wide: the top byte is pushed on its own and put16 adds
    // the lower two.
    const size_t hs_len = body.size() + handshake_delta;
    handshake.push_back(static_cast<uint8_t>(hs_len >> 16));
    put16(handshake, hs_len & 0xFFFF);
    append(handshake, body);
    Bytes record = {0x16, 0x03, 0x01};
    put16(record, handshake.size() + record_delta);
    append(record, handshake);
    return record;
  }
};

// server_name extension data: a list of (type, name) entries, with skewable lengths.
Bytes server_names(const std::vector<std::pair<uint8_t, std::string>>& entries, int list_delta = 0,
                   int name_delta = 0) {
  Bytes list;
  for (const auto& [type, name] : entries) {
    list.push_back(type);
    // name_delta applies to each entry in the list, while the list length below is taken from the
    // bytes really present.
    put16(list, name.size() + name_delta);
    list.insert(list.end(), name.begin(), name.end());
  }
  Bytes data;
  // The list length leaves out its own two bytes: one entry "a.test" makes a list of 1 + 2 + 6 = 9
  // bytes and 11 bytes of extension data.
  put16(data, list.size() + list_delta);
  append(data, list);
  return data;
}

// The order of the extensions matters to the tests: they reach server_name as extensions[1], and
// one case damages the length of the extension in front of it.
Hello hello_for(const std::string& name) {
  Hello h;
  h.extensions = {{0x000A, {0x00, 0x02, 0x00, 0x1D}},  // supported groups first
                  {0x0000, server_names({{0, name}})},
                  {0x002B, {0x02, 0x03, 0x04}}};
  return h;
}

// Returns a string of its own, so the result does not depend on the buffer afterwards, and keeps
// "no name" (nullopt) distinct from an empty name.
std::optional<std::string> read_name(const Bytes& bytes) {
  const auto name = client_hello_server_name(bytes);
  if (!name) return std::nullopt;
  return std::string(*name);
}

TEST(ClientHello, WellFormedHellosYieldTheHostName) {
  struct Case {
    const char* what;
    Hello hello;
    const char* name;
  };
  Hello with_session = hello_for("api.example.test");
  with_session.session_id = Bytes(32, 0x55);
  Hello only_sni;
  only_sni.extensions = {{0x0000, server_names({{0, "a.test"}})}};
  Hello other_entry_first;
  // The entry of type 7 has to be stepped over by its length to reach the host name, which has
  // type 0.
  other_entry_first.extensions = {{0x0000, server_names({{7, "ignored"}, {0, "second.test"}})}};
  Hello upper_case = hello_for("API.Example.TEST.");  // normalised later, read as sent
  Hello tail_in_extension = hello_for("api.example.test");
  // bytes() takes the extension length from the data, so it grows from 21 to 22 while the name
  // list inside still claims 19 bytes.
  tail_in_extension.extensions[1].second.push_back(0x00);  // past the name list
  Hello tail_in_hello = hello_for("api.example.test");
  tail_in_hello.after_extensions = {0x00, 0x00};
  const Case cases[] = {
      {"no session id", hello_for("api.example.test"), "api.example.test"},
      {"session id", with_session, "api.example.test"},
      {"only extension", only_sni, "a.test"},
      {"non-host_name entry first", other_entry_first, "second.test"},
      {"raw bytes", upper_case, "API.Example.TEST."},
      {"bytes after the name list", tail_in_extension, "api.example.test"},
      {"bytes after the extensions", tail_in_hello, "api.example.test"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Bytes bytes = k.hello.bytes();
    EXPECT_EQ(read_name(bytes), k.name);
    // Only four bytes are added, less than a full five-byte record header, so what follows the
    // first record need not even be parseable.
    bytes.insert(bytes.end(), {0x17, 0x03, 0x03, 0x00});  // a second record after it is fine
    EXPECT_EQ(read_name(bytes), k.name);
  }
}

TEST(ClientHello, MalformedOrMisplacedHellosYieldNothing) {
  struct Case {
    const char* what;
    Bytes bytes;
  };
  // Starts each time from the same valid hello, so the one change made by the callback is the sole
  // reason for the rejection.
  auto skew = [](auto&& change) {
    Hello h = hello_for("api.example.test");
    change(h);
    return h.bytes();
  };
  const Bytes good = hello_for("api.example.test").bytes();
  Bytes other_type = good;
  // Byte 0 is the record's content type; 0x17 marks application data instead of a handshake.
  other_type[0] = 0x17;
  Bytes server_hello = good;
  // Byte 5 is the first after the record header and holds the handshake type; 2 is a ServerHello.
  server_hello[5] = 0x02;
  Bytes leading = good;
  leading.insert(leading.begin(), 0x00);
  Hello tiny_handshake;  // claims fewer than the 34 bytes of version and random
  // Without extensions the record is 54 bytes, of which 9 are the two headers, leaving a body of
  // 45. The delta is -(54 - 9 - 33) = -12, so the handshake claims 33 bytes, one fewer than
  // version and random need.
  tiny_handshake.handshake_delta = -static_cast<int>(tiny_handshake.bytes().size() - 9 - 33);
  Hello second_sni_only;
  // The search ends at the first server_name extension even though it holds no host name; falling
  // through to the second would return "never.read".
  second_sni_only.extensions = {{0x0000, server_names({{7, "x"}})},
                                {0x0000, server_names({{0, "never.read"}})}};
  Bytes long_first_extension = good;
  const size_t first_extension = 5 + 4 + 2 + 32 + 1 + 2 + 4 + 1 + 1 + 2;  // no session id
  // The sum above is 54, so this sets byte 56, the high byte of the first extension's data length.
  // The length goes from 0x0004 to 0x0104 = 260, with only 36 bytes left in the extension block.
  long_first_extension[first_extension + 2] = 0x01;  // its data length now runs past the list
  Hello no_sni;
  no_sni.extensions = {{0x000A, {0x00, 0x02, 0x00, 0x1D}}};
  // Several cases miss by a single byte, to pin the bounds exactly: the record claims 90 bytes
  // with 89 present, the handshake 86 with 85, the name list 20 with 19 and the name 17 with 16.
  // The name ending in 0xC3 is invalid because that byte opens a two-byte UTF-8 sequence that
  // never gets its second byte.
  const Case cases[] = {
      {"empty", {}},
      {"not a handshake record", other_type},
      {"not a ClientHello", server_hello},
      {"leading bytes", leading},
      {"first half of a split hello", Bytes(good.begin(), good.begin() + good.size() / 2)},
      {"record shorter than header", Bytes(good.begin(), good.begin() + 5)},
      {"record length past the buffer", skew([](Hello& h) { h.record_delta = 1; })},
      {"handshake length past the record", skew([](Hello& h) { h.handshake_delta = 1; })},
      {"handshake too short", tiny_handshake.bytes()},
      {"session id past the hello", skew([](Hello& h) { h.session_delta = 200; })},
      {"cipher suites past the hello", skew([](Hello& h) { h.cipher_delta = 500; })},
      {"compression past the hello", skew([](Hello& h) { h.compression_delta = 200; })},
      {"extensions past the hello", skew([](Hello& h) { h.extensions_delta = 1; })},
      {"extension data past the extensions", long_first_extension},
      {"name list past the extension",
       skew([](Hello& h) { h.extensions[1].second = server_names({{0, "api.example.test"}}, 1); })},
      {"name past the list",
       skew([](Hello& h) { h.extensions[1].second = server_names({{0, "api.example.test"}}, 0, 1); })},
      {"name not UTF-8", hello_for("bad\xC3").bytes()},
      {"first server_name has no host_name", second_sni_only.bytes()},
      {"no server_name extension", no_sni.bytes()},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(read_name(k.bytes), std::nullopt);
  }
}

TEST(ClientHello, EveryTruncationIsRejectedWithoutReadingPastTheEnd) {
  const Bytes good = hello_for("api.example.test").bytes();
  // Covers lengths 0 to 93 of a 94-byte record. In the longest cuts the host name is already
  // complete, but the record length still reaches past the buffer, so it must not be reported.
  for (size_t n = 0; n < good.size(); ++n) {
    const Bytes cut(good.begin(), good.begin() + n);  // exact-size buffer: ASan sees overreads
    EXPECT_EQ(read_name(cut), std::nullopt) << n;
  }
}

// ---- The TLS hooks and their maps ----

constexpr int kSetHostName = 55;
// Already in normalised form (lower case, no blanks, no trailing dot), so the same constant serves
// as input and as expected result.
constexpr const char* kName = "secure.example.test";

// Objects from the stand-in library, each with a descriptor number of its own; the
// numbers are not open, which the TLS hooks never look at.
class TlsHooks : public ::testing::Test {
 protected:
  // Objects made here are freed in TearDown. A test that frees an object itself has to take it
  // from fake_tls_new, or it would be freed twice.
  ssl_st* make_object() {
    ssl_st* ssl = fake_tls_new();
    objects_.push_back(ssl);
    return ssl;
  }
  // Numbers run 900, 901 and so on, and start again at 900 in every test because the list belongs
  // to the fixture. TearDown must therefore forget them, or a name could show up under the same
  // number in the next test.
  int next_fd() {
    fds_.push_back(900 + static_cast<int>(fds_.size()));
    return fds_.back();
  }
  void TearDown() override {
    for (ssl_st* ssl : objects_) SSL_free(ssl);
    for (int fd : fds_) process().descriptors().forget(fd);
  }

 private:
  std::vector<ssl_st*> objects_;
  std::vector<int> fds_;
};

TEST_F(TlsHooks, TheNameReachesTheDescriptorWhicheverIsSetFirst) {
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
    // Hiding the descriptor makes SSL_get_fd useless as a source, so in those cases the link has
    // to come from what the SSL_set_fd hook saw.
    fake_tls_hide_fd(ssl, k.library_knows_fd ? 0 : 1);
    // Blanks, capitals and the final dot all have to go before the name equals kName. It is a
    // writable array so that a hook normalising in place would be caught by the comparison in
    // set_name.
    char name[] = " Secure.Example.TEST. ";
    auto set_name = [&] {
      const long before = fake_tls_seen().ctrl;
      EXPECT_EQ(SSL_ctrl(ssl, kSetHostName, 0, name), 1000 + kSetHostName);
      const fake_tls_calls seen = fake_tls_seen();
      EXPECT_EQ(seen.ctrl, before + 1);
      // Compares pointers, not text: the library must get the caller's own buffer rather than a
      // normalised copy.
      EXPECT_EQ(seen.last_parg, name) << "the request reaches the library unchanged";
      EXPECT_EQ(std::string(name), " Secure.Example.TEST. ");
    };
    if (k.name_first) {
      set_name();
      // The name is known for the object only; there is no descriptor yet under which it could be
      // found.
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
  // The name is set first, so a hook that recorded the descriptor despite the failure would also
  // publish the name under fd.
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
  const Case cases[] = {
      {"null", nullptr}, {"empty", ""}, {"dots and blanks", " .. "}, {"not UTF-8", "bad\xC3"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ssl_st* ssl = make_object();
    const int fd = next_fd();
    ASSERT_EQ(SSL_set_fd(ssl, fd), 1);
    // Gives the object a good name first, so that there is a descriptor and a name for the
    // unusable one to remove.
    SSL_ctrl(ssl, kSetHostName, 0, const_cast<char*>(kName));
    const int calls = fake_tls_seen().ctrl;

    EXPECT_EQ(SSL_ctrl(ssl, kSetHostName, 0, const_cast<char*>(k.name)), 1000 + kSetHostName);
    EXPECT_EQ(fake_tls_seen().ctrl, calls + 1);
    EXPECT_EQ(fake_tls_seen().last_parg, k.name);
    // The whole record goes, not just the name: the descriptor link made by the successful
    // SSL_set_fd is dropped as well.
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
    // Gives each case its own label: 551, 530 and 550.
    SCOPED_TRACE(k.cmd * 10 + k.larg);
    char name[] = "secure.example.test";
    EXPECT_EQ(SSL_ctrl(k.ssl, k.cmd, k.larg, name), k.result);
    const fake_tls_calls seen = fake_tls_seen();
    EXPECT_EQ(seen.last_ssl, k.ssl);
    EXPECT_EQ(seen.last_cmd, k.cmd);
    EXPECT_EQ(seen.last_larg, k.larg);
    EXPECT_EQ(seen.last_parg, name);
  }
  // The object already has a descriptor, so a name wrongly taken from one of these calls would
  // appear in both lookups.
  EXPECT_EQ(process().tls_objects().server_name(ssl), std::nullopt);
  EXPECT_EQ(process().tls_objects().server_name(nullptr), std::nullopt);
  EXPECT_EQ(lookup_observed_sni(fd), std::nullopt);
}

TEST_F(TlsHooks, FreeForgetsTheObjectBeforeItsAddressIsReused) {
  // Not taken from make_object, because this test frees it itself and the reused object at the
  // same address is registered for TearDown below.
  ssl_st* ssl = fake_tls_new();
  SSL_ctrl(ssl, kSetHostName, 0, const_cast<char*>(kName));
  ASSERT_EQ(SSL_set_fd(ssl, next_fd()), 1);
  const int frees = fake_tls_seen().free;
  SSL_free(ssl);
  EXPECT_EQ(fake_tls_seen().free, frees + 1);
  // After the free the pointer serves only as a lookup key and is not dereferenced here.
  EXPECT_EQ(process().tls_objects().descriptor(ssl), std::nullopt);
  EXPECT_EQ(process().tls_objects().server_name(ssl), std::nullopt);

  ssl_st* reused = make_object();
  // Without the same address the last check would prove nothing, since a stale record is keyed by
  // that address.
  ASSERT_EQ(reused, ssl) << "the stand-in hands the freed slot out again";
  const int fd = next_fd();
  // Setting a descriptor is the moment when a name kept for this address would be passed on to it.
  ASSERT_EQ(SSL_set_fd(reused, fd), 1);
  EXPECT_EQ(lookup_observed_sni(fd), std::nullopt) << "the old object's name must not return";
}

TEST_F(TlsHooks, HooksKeepTheErrnoTheLibraryLeft) {
  ssl_st* ssl = make_object();
  // The three calls below take the hooks through recording a name, linking it to a descriptor and
  // forgetting the object; none of them may disturb errno.
  errno = 4321;
  SSL_ctrl(ssl, kSetHostName, 0, const_cast<char*>(kName));
  SSL_set_fd(ssl, next_fd());
  SSL_ctrl(ssl, kSetHostName, 0, nullptr);
  EXPECT_EQ(errno, 4321);
}

// ---- ClientHello bytes in outgoing data ----

TEST(SendHooks, AClientHelloNamesTheSendingDescriptor) {
  const Bytes hello = hello_for("Mail.Example.TEST.").bytes();
  struct Case {
    const char* what;
    // Lambdas without captures convert to this plain function pointer, so each sending call can
    // sit in the table.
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
    // A connected pair buffers what is sent, so the test needs no reader and both ends can act as
    // senders.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);

    // Half a hello names nothing; the whole one names the descriptor, errno untouched.
    const Bytes half(hello.begin(), hello.begin() + static_cast<ptrdiff_t>(hello.size() / 2));
    EXPECT_EQ(k.send_bytes(pair[0], half), static_cast<ssize_t>(half.size()));
    EXPECT_EQ(lookup_observed_sni(pair[0]), std::nullopt);
    errno = 4321;
    // The hello is recognised from the buffer of this one call, although half a hello has already
    // gone out on the same descriptor.
    EXPECT_EQ(k.send_bytes(pair[0], hello), static_cast<ssize_t>(hello.size()));
    EXPECT_EQ(errno, 4321);
    EXPECT_EQ(lookup_observed_sni(pair[0]), "mail.example.test");

    // From inside the library the bytes are only passed on.
    ASSERT_TRUE(enter_hook());
    // The result is stored and checked only after leave_hook, so a failing check cannot leave the
    // thread marked as inside a hook; the close calls below need the hooks active again.
    const ssize_t nested = k.send_bytes(pair[1], hello);
    leave_hook();
    EXPECT_EQ(nested, static_cast<ssize_t>(hello.size()));
    EXPECT_EQ(lookup_observed_sni(pair[1]), std::nullopt);

    close(pair[0]);
    close(pair[1]);
    // The closed number is only a key here: closing has to end the name, or the next descriptor
    // given this number would inherit it.
    EXPECT_EQ(lookup_observed_sni(pair[0]), std::nullopt);
  }
}

}  // namespace
}  // namespace quarvelix
