/*
 * Feeds TLS ClientHello bytes to the reader that finds the server name, and checks both what it
 * accepts and what it refuses. A Hello builder lays out the message, and its delta fields make one
 * length field disagree with the data behind it. The last test goes through server_name_sent,
 * which takes the bytes of a send from one buffer or several.
 */
#include "client_hello.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "client_hello_bytes.h"

namespace quarvelix {
namespace {

using namespace testing_support;

// Copies the name into a string of its own, so the result does not depend on the input bytes. A
// missing name stays nullopt.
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
  // Extension type 0x0000 is server_name, and an entry of type 0 in its list is a host name.
  only_sni.extensions = {{0x0000, server_names({{0, "a.test"}})}};
  Hello other_entry_first;
  // The reader has to step over an entry of another type by its length to reach the host name
  // behind it.
  other_entry_first.extensions = {{0x0000, server_names({{7, "ignored"}, {0, "second.test"}})}};
  Hello upper_case = hello_for("API.Example.TEST.");  // normalised later, read as sent
  Hello tail_in_extension = hello_for("api.example.test");
  // Index 1 is the server_name extension in what hello_for builds; the malformed cases rely on
  // this too.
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
    // The reader must go by the length in the first record's header, not by the size of the
    // buffer.
    bytes.insert(bytes.end(), {0x17, 0x03, 0x03, 0x00});  // a second record after it is fine
    EXPECT_EQ(read_name(bytes), k.name);
  }
}

TEST(ClientHello, MalformedOrMisplacedHellosYieldNothing) {
  struct Case {
    const char* what;
    Bytes bytes;
  };
  // Starts from a fresh valid hello for each case and applies one change, so a rejection can only
  // come from that change.
  auto skew = [](auto&& change) {
    Hello h = hello_for("api.example.test");
    change(h);
    return h.bytes();
  };
  const Bytes good = hello_for("api.example.test").bytes();
  Bytes other_type = good;
  // Byte 0 is the record type; 0x17 is application data instead of a handshake.
  other_type[0] = 0x17;
  Bytes server_hello = good;
  // Byte 5 follows the 5-byte record header and holds the handshake type; 2 is ServerHello.
  server_hello[5] = 0x02;
  Bytes leading = good;
  leading.insert(leading.begin(), 0x00);
  Hello tiny_handshake;  // claims fewer than the 34 bytes of version and random
  // The size less 9 header bytes is the handshake body. Taking away all but 33 of it makes the
  // length field claim 33, one byte short of the minimum.
  tiny_handshake.handshake_delta = -static_cast<int>(tiny_handshake.bytes().size() - 9 - 33);
  Hello second_sni_only;
  // The search ends at the first server_name extension; the host name in the second must not be
  // found.
  second_sni_only.extensions = {{0x0000, server_names({{7, "x"}})},
                                {0x0000, server_names({{0, "never.read"}})}};
  Bytes long_first_extension = good;
  // Record header, handshake header, version, random, session length, cipher length and suites,
  // compression length and method, extensions length: 54 bytes in all.
  const size_t first_extension = 5 + 4 + 2 + 32 + 1 + 2 + 4 + 1 + 1 + 2;  // no session id
  // Skips the 2-byte type and sets the high byte of the length, so the extension claims at least
  // 256 bytes.
  long_first_extension[first_extension + 2] = 0x01;  // its data length now runs past the list
  Hello no_sni;
  no_sni.extensions = {{0x000A, {0x00, 0x02, 0x00, 0x1D}}};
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
  // Stops one short of the full size, since the complete hello would be accepted.
  for (size_t n = 0; n < good.size(); ++n) {
    const Bytes cut(good.begin(), good.begin() + n);  // exact-size buffer: ASan sees overreads
    EXPECT_EQ(read_name(cut), std::nullopt) << n;
  }
}

// What a send's bytes say: a hello at the start of one buffer or spread over a vector's
// buffers names its server; other bytes, or a hello after other bytes, name nothing.
TEST(ClientHello, ASendsBytesNameTheServerOfAHelloAtTheirStart) {
  const Bytes hello = hello_for("api.example.test").bytes();
  // The cut after 7 bytes falls inside the 3-byte handshake length at offsets 6 to 8, so the
  // reader must join the buffers to read even that field.
  Bytes head(hello.begin(), hello.begin() + 7);
  Bytes tail(hello.begin() + 7, hello.end());
  Bytes empty;
  // The empty buffer in front must not hide that the hello is at the start of the data.
  iovec parts[] = {{empty.data(), 0}, {head.data(), head.size()}, {tail.data(), tail.size()}};
  EXPECT_EQ(server_name_sent(IoView::buffer(hello.data(), hello.size())), "api.example.test");
  EXPECT_EQ(server_name_sent(*IoView::vector(parts, 3)), "api.example.test");
  EXPECT_EQ(server_name_sent(*IoView::vector(parts, 2)), std::nullopt) << "half a hello";
  Bytes late = {'x'};
  late.insert(late.end(), hello.begin(), hello.end());
  EXPECT_EQ(server_name_sent(IoView::buffer(late.data(), late.size())), std::nullopt);
  // A view with a length but no bytes, like the null buffer below, has nothing to read and so
  // names nothing.
  EXPECT_EQ(server_name_sent(IoView::length_only(hello.size())), std::nullopt);
  EXPECT_EQ(server_name_sent(IoView::buffer(nullptr, 5)), std::nullopt);
}

}  // namespace
}  // namespace quarvelix
