/*
 * Checks which fault R5TransportFaults answers to a connect, an uplink or a downlink call, and
 * which rule wins when several are configured. Byte counts go in through record_stream_bytes and
 * stay in the layer per descriptor; process, reached here through judge, weighs that total against
 * the Config given with the call. A test therefore records bytes before it judges, and builds a
 * new layer wherever totals or draws have to start from zero.
 */
#include "layers/r5_transport_faults.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace quarvelix {
namespace {

constexpr auto kConnect = OperationKind::Connect;
constexpr auto kUp = OperationKind::StreamUplink;
constexpr auto kDown = OperationKind::StreamDownlink;
const LayerDecision kReset = ConnectionErrorKind{QUARVELIX_CONN_ERROR_RESET};
const LayerDecision kRefused = ConnectionErrorKind{QUARVELIX_CONN_ERROR_REFUSED};
const LayerDecision kUnreachable = ConnectionErrorKind{QUARVELIX_CONN_ERROR_UNREACHABLE};

// The direction stays Uplink even for a downlink operation, so the answers expected below follow
// from the operation alone.
LayerDecision judge(const R5TransportFaults& layer, const Config& config, OperationKind op,
                    int32_t fd = 3) {
  return layer.process(LayerContext{10, 0, fd, config, op, Direction::Uplink});
}

TEST(R5TransportFaults, ChecksInOrder) {
  struct Case {
    std::string name;
    std::function<void(Config&)> configure;
    uint64_t recorded;  // bytes recorded on fd 3 first
    LayerDecision connect, uplink, downlink;
  };
  const Case cases[] = {
      {"nothing configured", [](Config&) {}, 5'000, Continue{}, Continue{}, Continue{}},
      {"reset after bytes, kind 0 answered as reset; never on connect",
       [](Config& c) { c.reset_after_bytes = 1'000; }, 1'000, Continue{}, kReset, kReset},
      {"reset after bytes, one short", [](Config& c) { c.reset_after_bytes = 1'000; }, 999,
       Continue{}, Continue{}, Continue{}},
      {"reset kind passed on",
       [](Config& c) {
         c.reset_after_bytes = 1;
         c.reset_error_kind = QUARVELIX_CONN_ERROR_UNREACHABLE;
       },
       1, Continue{}, kUnreachable, kUnreachable},
      {"certain connection error everywhere",
       [](Config& c) {
         c.conn_error_kind = QUARVELIX_CONN_ERROR_REFUSED;
         c.conn_error_ppm = 1'000'000;
       },
       0, kRefused, kRefused, kRefused},
      {"connection error kind 0 ignores the probability",
       [](Config& c) { c.conn_error_ppm = 1'000'000; }, 0, Continue{}, Continue{}, Continue{}},
      {"connect timeout only on connect", [](Config& c) { c.connect_timeout_ms = 3'000; }, 0,
       TimeoutMs{3'000}, Continue{}, Continue{}},
      {"receive timeout only on downlink", [](Config& c) { c.recv_timeout_ms = 250; }, 0,
       Continue{}, Continue{}, TimeoutMs{250}},
      {"reset wins over connection error, which wins over timeouts",
       [](Config& c) {
         // Both the reset and the connection error are due here. A connect is exempt from the
         // reset and so gets REFUSED, while the stream calls, with 1 byte recorded against a limit
         // of 1, get the reset.
         c.reset_after_bytes = 1;
         c.conn_error_kind = QUARVELIX_CONN_ERROR_REFUSED;
         c.conn_error_ppm = 1'000'000;
         c.connect_timeout_ms = 9;
         c.recv_timeout_ms = 9;
       },
       1, kRefused, kReset, kReset},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new layer for each row, because bytes recorded on fd 3 would otherwise carry over into the
    // next one.
    R5TransportFaults layer(std::nullopt);
    Config config;
    c.configure(config);
    layer.record_stream_bytes(3, c.recorded);
    EXPECT_EQ(judge(layer, config, kConnect), c.connect);
    // Judging a 10-byte call must not add to the total: in the row with 999 bytes recorded, the
    // downlink call after this one would otherwise see 1,009 and be reset.
    EXPECT_EQ(judge(layer, config, kUp), c.uplink);
    EXPECT_EQ(judge(layer, config, kDown), c.downlink);
  }
}

TEST(R5TransportFaults, ByteTotalsPerDescriptor) {
  R5TransportFaults layer(std::nullopt);
  Config config;
  config.reset_after_bytes = 1'000;
  layer.record_stream_bytes(3, 600);  // a send
  layer.record_stream_bytes(3, 399);  // a receive adds to the same total
  layer.record_stream_bytes(3, 0);
  // Bytes without a valid descriptor must not count towards fd 3, whose total stays at 600 + 399 =
  // 999, one below the limit.
  layer.record_stream_bytes(-1, 5'000);
  EXPECT_EQ(judge(layer, config, kUp), LayerDecision{Continue{}});
  layer.record_stream_bytes(3, 1);
  EXPECT_EQ(judge(layer, config, kUp), kReset);
  EXPECT_EQ(judge(layer, config, kUp, 4), LayerDecision{Continue{}});
  // Totals saturate rather than wrap back under the limit.
  layer.record_stream_bytes(3, UINT64_MAX);
  // A wrapping sum would be 1,000 + UINT64_MAX = 999, just under the limit, and the call would
  // pass.
  EXPECT_EQ(judge(layer, config, kDown), kReset);
  // A cleared (closed) descriptor number starts again from 0.
  layer.clear_fd_state(-1);
  layer.clear_fd_state(3);
  EXPECT_EQ(judge(layer, config, kUp), LayerDecision{Continue{}});
}

TEST(R5TransportFaults, RandomConnectionErrorFollowsItsDraws) {
  R5TransportFaults layer(std::nullopt);
  Config config;
  config.conn_error_kind = QUARVELIX_CONN_ERROR_UNREACHABLE;
  config.conn_error_ppm = 400'000;
  config.seed = 8;
  for (uint64_t counter = 0; counter < 30; ++counter) {
    // Each judged call takes one draw, so the loop counter is also the draw's number. The
    // comparison is strict: a remainder of 399,999 fires and 400,000 does not.
    const bool fires = stateless_draw(8, counter, kTransportFaultsStream) % 1'000'000 < 400'000;
    EXPECT_EQ(judge(layer, config, kUp), fires ? kUnreachable : LayerDecision{Continue{}});
  }
}

}  // namespace
}  // namespace quarvelix
