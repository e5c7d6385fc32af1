// The connect body: connection requests decided one by one.
#include "connect_io.h"

#include <errno.h>

#include <utility>
#include <variant>

namespace quarvelix {
namespace {

DescriptorKind kind_of_fd(int fd) { return peer_cache().kind_of(fd); }

DirectiveResult decide_and_carry_out(const ConnectWorld& world, int fd, const Config& config) {
  const bool network = config.loss_model == QUARVELIX_LOSS_MODEL_NETWORK;
  const CallModel model = CallModel::of(config, network ? world.kind_of(fd) : DescriptorKind::Stream);
  for (uint32_t lost = 0;;) {
    LayerDecision decision = world.decide(
        kSiteConnectPre, [&] { return world.engine.evaluate_connect(fd, config); });
    // A datagram socket sends nothing when it connects: nothing to lose (the mapping
    // lets it through).
    if (!std::holds_alternative<Drop>(decision) || !model.network_loss || model.datagram) {
      return apply_connect_directive(map_connect_decision(std::move(decision), model), world.time);
    }
    const uint64_t wait = connection_request_wait_ns(++lost);
    if (lost >= kConnectionRequestTries) {
      return apply_connect_directive(ConnectDirective::fail_after(wait, ETIMEDOUT), world.time);
    }
    const DirectiveResult waited = apply_connect_directive(ConnectDirective::delay(wait), world.time);
    if (waited.handled) return waited;
  }
}

}  // namespace

ConnectWorld process_connect_world() {
  return ConnectWorld{global_fault_osi_engine(), record_replay_evaluate_or_replay, process_time(),
                      kind_of_fd};
}

DirectiveResult connect_faults(const ConnectWorld& world, int fd, const Config& config) noexcept {
  const int caller_errno = errno;
  const DirectiveResult result = decide_and_carry_out(world, fd, config);
  // The library's own calls leave nothing behind: errno is the fault's or the caller's.
  if (!result.handled) errno = caller_errno;
  return result;
}

}  // namespace quarvelix
