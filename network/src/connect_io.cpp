// The connect body: connection requests decided one by one.
#include "connect_io.h"

#include <errno.h>

#include <utility>
#include <variant>

namespace quarvelix {
namespace {

DescriptorKind kind_of_fd(int fd) { return peer_cache().kind_of(fd); }

// Each try is decided, mapped by the network model and carried out; a lost connection
// request under the network model is tried again.
DirectiveResult decide_and_carry_out(const ConnectWorld& world, int fd, const Config& config) {
  const CallModel model = CallModel::of_call(config, fd, world.kind_of);
  for (uint32_t lost = 0;;) {
    const LayerDecision decision = world.decide(
        kSiteConnectPre, [&] { return world.engine.evaluate_connect(fd, config); });
    const ConnectStep step = map_connect_try(decision, model, lost);
    const DirectiveResult done = apply_connect_directive(step.directive, world.time);
    if (done.handled || !step.try_again) return done;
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
