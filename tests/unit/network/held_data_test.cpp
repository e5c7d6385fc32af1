#include "held_data.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fake_time.h"

namespace quarvelix {
namespace {

constexpr uint64_t kMs = 1'000'000;

std::vector<uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

std::string text_of(const SharedBytes& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string texts_of(const std::vector<PendingDatagram>& datagrams) {
  std::string out;
  for (const PendingDatagram& d : datagrams) out += text_of(d.payload);
  return out;
}

std::string texts_of(const DatagramQueue& queue) {
  std::string out;
  for (const PendingDatagram& d : queue) out += text_of(d.payload);
  return out;
}

void stage_text(DatagramQueue& queue, const std::string& text, uint64_t now_ns = 0) {
  ASSERT_EQ(stage_reorder_send(queue, text.data(), text.size(), 0, now_ns), text.size());
}

// Held data and a clock the test moves by hand.
class ReorderQueue : public testing::Test {
 protected:
  FakeTime time_{1'000 * kMs};
};

TEST_F(ReorderQueue, WindowReleasesOldestBeyondIt) {
  struct Case {
    uint64_t window;
    std::string staged;  // one letter per datagram, staged in order
    std::string released;
    std::string held;
  };
  const Case cases[] = {
      {0, "A", "", "A"},
      {0, "AB", "A", "B"},
      {1, "AB", "A", "B"},
      {3, "ABC", "", "ABC"},
      {3, "ABCD", "A", "BCD"},
      {(uint64_t{1} << 32) | 2, "ABC", "A", "BC"},  // only the low 32 bits count
      {uint64_t{1} << 32, "AB", "A", "B"},          // low bits 0: as 1
  };
  for (const Case& c : cases) {
    DatagramQueue queue;
    std::string released;
    for (char letter : c.staged) {
      stage_text(queue, std::string(1, letter), time_.now);
      released += texts_of(enforce_reorder_window(queue, c.window));
    }
    EXPECT_EQ(released, c.released) << "window " << c.window << " staged " << c.staged;
    EXPECT_EQ(texts_of(queue), c.held) << "window " << c.window << " staged " << c.staged;
  }
}

TEST_F(ReorderQueue, ExpiryReleasesDueFrontDatagrams) {
  struct Case {
    std::vector<uint64_t> staged_at_ms;  // A, B, C... at these clock readings
    uint64_t max_delay_ms;
    uint64_t flush_at_ms;
    std::string released;
  };
  const Case cases[] = {
      {{0, 5, 20}, 10, 12, "A"},   {{0, 5, 20}, 10, 15, "AB"},  // exactly the maximum delay is due
      {{0, 5, 20}, 10, 30, "ABC"}, {{0, 5, 20}, 10, 9, ""},
      {{10, 0}, 10, 15, ""},        // B is due but A, in front, is not: the scan stops at A
      {{0}, 0, 1'000'000'000, ""},  // a maximum of 0 never expires
  };
  for (const Case& c : cases) {
    DatagramQueue queue;
    std::string all;
    for (size_t i = 0; i < c.staged_at_ms.size(); ++i) {
      time_.now = c.staged_at_ms[i] * kMs;
      all += static_cast<char>('A' + i);
      stage_text(queue, all.substr(i, 1), time_.now);
    }
    time_.now = c.flush_at_ms * kMs;
    const auto released = flush_expired_reorder(queue, c.max_delay_ms * kMs, time_.now);
    EXPECT_EQ(texts_of(released), c.released) << "flush at " << c.flush_at_ms;
    EXPECT_EQ(texts_of(released) + texts_of(queue), all) << "flush at " << c.flush_at_ms;
  }
}

TEST_F(ReorderQueue, StagingCopiesDataFlagsAndDestination) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  DatagramQueue queue;
  char data[] = "payload";
  EXPECT_EQ(stage_reorder_sendto(queue, data, 7, MSG_DONTWAIT, &to, sizeof to, time_.now), 7u);
  std::memset(data, 'x', sizeof data);  // the caller's buffer is theirs again
  std::memset(&to, 0, sizeof to);
  EXPECT_EQ(stage_reorder_send(queue, "plain", 5, MSG_MORE, time_.now), 5u);

  ASSERT_EQ(queue.size(), 2u);
  const PendingDatagram& first = queue[0];
  EXPECT_EQ(text_of(first.payload), "payload");
  EXPECT_EQ(first.flags, MSG_DONTWAIT);
  EXPECT_EQ(first.address_len, sizeof(sockaddr_in));
  ASSERT_EQ(first.address.size(), sizeof(sockaddr_in));
  sockaddr_in kept;
  std::memcpy(&kept, first.address.data(), sizeof kept);
  EXPECT_EQ(kept.sin_family, AF_INET);
  EXPECT_EQ(kept.sin_port, htons(9));
  EXPECT_EQ(kept.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(first.queued_at, time_.now);

  const PendingDatagram& second = queue[1];
  EXPECT_EQ(text_of(second.payload), "plain");
  EXPECT_EQ(second.flags, MSG_MORE);
  EXPECT_TRUE(second.address.empty());
  EXPECT_EQ(second.address.data(), nullptr);
  EXPECT_EQ(second.address_len, 0u);
}

TEST_F(ReorderQueue, StagingAddressEdgeCases) {
  std::vector<uint8_t> big(4096, 0xAB);
  struct Case {
    const void* address;
    socklen_t address_len;
    size_t stored_bytes;
  };
  const Case cases[] = {
      {nullptr, 16, 0},  // no address: the length is kept, as the caller passed it
      {big.data(), 0, 0},
      // The kernel refuses such a length without reading it; copy no more than an
      // address can be, keep the caller's length so the release fails alike.
      {big.data(), 4096, sizeof(sockaddr_storage)},
  };
  for (const Case& c : cases) {
    DatagramQueue queue;
    ASSERT_EQ(stage_reorder_sendto(queue, "x", 1, 0, c.address, c.address_len, time_.now), 1u);
    EXPECT_EQ(queue.front().address.size(), c.stored_bytes);
    EXPECT_EQ(queue.front().address_len, c.address_len);
  }
}

TEST_F(ReorderQueue, NothingToStageHoldsNothing) {
  DatagramQueue queue;
  EXPECT_EQ(stage_reorder_send(queue, "abc", 0, 0, time_.now), std::nullopt);
  EXPECT_EQ(stage_reorder_send(queue, nullptr, 3, 0, time_.now), std::nullopt);
  EXPECT_EQ(stage_reorder_sendto(queue, "abc", 0, 0, "addr", 4, time_.now), std::nullopt);
  EXPECT_EQ(stage_reorder_sendto(queue, nullptr, 3, 0, "addr", 4, time_.now), std::nullopt);
  EXPECT_TRUE(queue.empty());
}

TEST_F(ReorderQueue, ReleaseAfterSuccessOnlyWhenNotStaged) {
  DatagramQueue queue;
  EXPECT_EQ(pop_reorder_after_success(queue, false), std::nullopt);
  stage_text(queue, "A");
  stage_text(queue, "B");
  EXPECT_EQ(pop_reorder_after_success(queue, true), std::nullopt);
  const auto released = pop_reorder_after_success(queue, false);
  ASSERT_TRUE(released.has_value());
  EXPECT_EQ(text_of(released->payload), "A");
  EXPECT_EQ(texts_of(queue), "B");
}

// ---- Receive snapshots and delivery ------------------------------------------------

TEST(RecvSnapshot, CopiesNoMoreThanTheCallerHad) {
  std::vector<uint8_t> buffer(512);
  for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<uint8_t>(i);
  struct Case {
    const void* buffer;
    ssize_t count;
    size_t capacity;
    std::optional<size_t> held;
  };
  const Case cases[] = {
      {buffer.data(), 100, 512, 100},
      {buffer.data(), 1500, 512, 512},  // MSG_TRUNC reports the datagram's full length
      {buffer.data(), 0, 512, std::nullopt},
      {buffer.data(), -1, 512, std::nullopt},
      {nullptr, 100, 512, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto held = snapshot_recv_datagram(IoView::buffer(c.buffer, c.capacity), c.count,
                                             MSG_PEEK, 77);
    ASSERT_EQ(held.has_value(), c.held.has_value()) << c.count;
    if (!held) continue;
    EXPECT_EQ(held->payload.size(), *c.held);
    EXPECT_EQ(held->queued_at, 77u) << "stamped with the time given";
    EXPECT_EQ(std::memcmp(held->payload.data(), buffer.data(), *c.held), 0);
    EXPECT_EQ(held->flags, MSG_PEEK);
    EXPECT_TRUE(held->address.empty());
    EXPECT_EQ(held->address_len, 0u);
  }
}

TEST(RecvSnapshot, KeepsTheSourceAddressWithinItsBuffer) {
  std::vector<uint8_t> source(8, 0x5A);
  const char data[] = "data";
  struct Case {
    const void* address;
    socklen_t reported_len;  // what the real recvfrom wrote back
    socklen_t capacity;      // the caller's value before the call
    size_t stored_bytes;
    uint32_t stored_len;
  };
  const Case cases[] = {
      {source.data(), 8, 8, 8, 8},
      {source.data(), 16, 8, 8, 16},  // truncated address: the true length is kept
      {source.data(), 0, 8, 0, 0},
      {nullptr, 16, 8, 0, 0},
  };
  for (const Case& c : cases) {
    const socklen_t len = c.reported_len;
    const auto held = snapshot_recvfrom_datagram(IoView::buffer(data, 4), 4, 0, c.address, &len,
                                                 c.capacity, 0);
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(held->address.size(), c.stored_bytes) << c.reported_len;
    EXPECT_EQ(held->address_len, c.stored_len) << c.reported_len;
  }
  const auto no_len =
      snapshot_recvfrom_datagram(IoView::buffer(data, 4), 4, 0, source.data(), nullptr, 8, 0);
  ASSERT_TRUE(no_len.has_value());
  EXPECT_TRUE(no_len->address.empty());
  EXPECT_EQ(no_len->address_len, 0u);
}

TEST(RecvDelivery, TruncatesToTheCallersBuffer) {
  std::vector<uint8_t> payload(1500);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
  const PendingDatagram held = PendingDatagram::create(payload, 0, {}, 0, 0);

  std::vector<uint8_t> small(512, 0);
  EXPECT_EQ(write_pending_recv_result(held, IoView::buffer(small.data(), small.size())), 512);
  EXPECT_TRUE(std::equal(small.begin(), small.end(), payload.begin()));

  std::vector<uint8_t> large(4096, 0xEE);
  EXPECT_EQ(write_pending_recv_result(held, IoView::buffer(large.data(), large.size())), 1500);
  EXPECT_EQ(large[1500], 0xEE);

  EXPECT_EQ(write_pending_recv_result(held, IoView::buffer(nullptr, 512)), 0);
  EXPECT_EQ(write_pending_recv_result(held, IoView::buffer(small.data(), 0)), 0);

  // Into an I/O vector: buffer by buffer, as far as they reach.
  std::vector<uint8_t> first(1000, 0), second(300, 0xEE), third(600, 0xEE);
  iovec parts[] = {{first.data(), first.size()}, {second.data(), 0}, {third.data(), third.size()}};
  EXPECT_EQ(write_pending_recv_result(held, *IoView::vector(parts, 3)), 1500);
  EXPECT_EQ(second[0], 0xEE) << "an empty buffer takes nothing";
  EXPECT_TRUE(std::equal(third.begin(), third.begin() + 500, payload.begin() + 1000));
  EXPECT_EQ(third[500], 0xEE);
}

TEST(RecvDelivery, RestoresTheSourceAddress) {
  std::vector<uint8_t> stored(16);
  for (size_t i = 0; i < stored.size(); ++i) stored[i] = static_cast<uint8_t>(0x10 + i);
  const PendingDatagram held = PendingDatagram::create(bytes_of("hello"), 0, stored, 16, 0);

  uint8_t address[12];
  std::memset(address, 0xEE, sizeof address);
  socklen_t len = 8;
  char buffer[16];
  EXPECT_EQ(write_pending_recvfrom_result(held, IoView::buffer(buffer, sizeof buffer), address, &len), 5);
  EXPECT_EQ(std::string(buffer, 5), "hello");
  EXPECT_EQ(len, 16u) << "the full length, as recvfrom reports a truncated address";
  EXPECT_EQ(std::memcmp(address, stored.data(), 8), 0);
  EXPECT_EQ(address[8], 0xEE) << "wrote past the caller's address buffer";

  // Stored bytes fewer than the stored length (a truncated snapshot): only those go.
  const PendingDatagram short_address = PendingDatagram::create(
      bytes_of("x"), 0, std::vector<uint8_t>(stored.begin(), stored.begin() + 4), 16, 0);
  std::memset(address, 0xEE, sizeof address);
  len = sizeof address;
  EXPECT_EQ(write_pending_recvfrom_result(short_address, IoView::buffer(buffer, sizeof buffer),
                                          address, &len),
            1);
  EXPECT_EQ(address[4], 0xEE);
  EXPECT_EQ(len, 16u);

  // Nothing delivered: the address is untouched too.
  std::memset(address, 0xEE, sizeof address);
  len = 8;
  EXPECT_EQ(write_pending_recvfrom_result(held, IoView::buffer(buffer, 0), address, &len), 0);
  EXPECT_EQ(len, 8u);
  EXPECT_EQ(address[0], 0xEE);
  // No address wanted.
  EXPECT_EQ(write_pending_recvfrom_result(held, IoView::buffer(buffer, sizeof buffer), nullptr, nullptr), 5);
}

// A held datagram handed to receives of different kinds and sizes: what is delivered, what
// the call answers, whether a datagram was cut (MSG_TRUNC), and what stays at the front of
// the queue.
TEST_F(ReorderQueue, DeliveringHeldDataKeepsTheRestOfAByteStream) {
  struct Case {
    const char* what;
    size_t length;
    HeldDelivery how;
    std::string delivered;
    std::string left;
    bool truncated = false;
    ssize_t answer = -2;  // -2: the delivered length
  };
  const Case cases[] = {
      {"fits", 16, {}, "0123456789", "B"},
      {"datagram: the rest is lost", 4, {}, "0123", "B", true},
      {"datagram with MSG_TRUNC: its whole length", 4, {false, false, true}, "0123", "B", true, 10},
      {"stream: the rest stays at the front", 4, {false, true}, "0123", "456789B"},
      {"peek: everything stays", 4, {true, true}, "0123", "0123456789B"},
      {"peek on a datagram socket too", 4, {true, false}, "0123", "0123456789B", true},
      {"zero length takes nothing", 0, {false, true}, "", "0123456789B"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    DatagramQueue queue;
    queue.push_back(PendingDatagram::create(bytes_of("0123456789"), 0, {}, 0, 0));
    queue.push_back(PendingDatagram::create(bytes_of("B"), 0, {}, 0, 0));
    std::string buffer(16, '\0');
    bool truncated = !k.truncated;
    const ssize_t count = deliver_held(queue, IoView::buffer(buffer.data(), k.length), k.how,
                                       nullptr, nullptr, &truncated);
    EXPECT_EQ(count, k.answer == -2 ? static_cast<ssize_t>(k.delivered.size()) : k.answer);
    EXPECT_EQ(buffer.substr(0, k.delivered.size()), k.delivered);
    EXPECT_EQ(truncated, k.truncated);
    EXPECT_EQ(texts_of(queue), k.left);
  }
  DatagramQueue queue;
  queue.push_back(PendingDatagram::create(bytes_of("x"), 0, {}, 0, 0));
  EXPECT_EQ(deliver_held(queue, IoView::buffer(nullptr, 16), {}, nullptr, nullptr), 0);
  EXPECT_EQ(queue.size(), 1u) << "a null buffer takes nothing";

  // The source address comes with it, and stays with the rest.
  const std::vector<uint8_t> source = {1, 2, 3, 4};
  queue.front() = PendingDatagram::create(bytes_of("abc"), 0, source, 4, 0);
  uint8_t address[4] = {};
  socklen_t len = sizeof address;
  char two[2];
  EXPECT_EQ(deliver_held(queue, IoView::buffer(two, 2), {false, true}, address, &len), 2);
  EXPECT_EQ(address[3], 4);
  EXPECT_EQ(len, 4u);
  EXPECT_EQ(texts_of(queue), "c");
  EXPECT_EQ(queue.front().address_len, 4u);

  hold_rest(queue, reinterpret_cast<const uint8_t*>("zz"), 2, time_.now);
  hold_rest(queue, nullptr, 0, time_.now);
  EXPECT_EQ(texts_of(queue), "zzc");
}

TEST_F(ReorderQueue, UnsentReleasesGoBackToTheFrontInOrder) {
  DatagramQueue queue;
  stage_text(queue, "later");
  std::vector<PendingDatagram> released;
  released.push_back(PendingDatagram::create(bytes_of("ABCD"), 0, {}, 0, 1));
  released.push_back(PendingDatagram::create(bytes_of("EF"), 0, {}, 0, 2));
  return_unsent(queue, std::move(released), 1);  // three bytes of ABCD went out
  EXPECT_EQ(texts_of(queue), "DEFlater");
  EXPECT_EQ(queue.front().queued_at, 1u) << "a partly sent datagram keeps its time";
  return_unsent(queue, {}, 0);
  EXPECT_EQ(queue.size(), 3u);

  DatagramQueue written;
  ASSERT_EQ(stage_reorder_write(written, "w", 1, time_.now), 1u);
  EXPECT_TRUE(written.front().release_with_write);
  stage_text(written, "s");
  EXPECT_FALSE(written.back().release_with_write);
}

}  // namespace
}  // namespace quarvelix
