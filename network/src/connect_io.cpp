// The connect body: connection requests decided one by one.
#include "connect_io.h"

#include <errno.h>

#include <utility>
#include <variant>

#include "base/saturating.h"
#include "call_runtime.h"

namespace quarvelix {
namespace {

// A plain function because ConnectWorld::kind_of is a bare function pointer, which can't carry the
// peer cache along.
DescriptorKind kind_of_fd(int fd) { return peer_cache().kind_of(fd); }

// Each try is decided, mapped by the network model and carried out; a lost connection
// request under the network model is tried again.
DirectiveResult decide_and_carry_out(const ConnectWorld& world, int fd, const Config& config) {
  const CallModel model = CallModel::of_call(config, fd, world.kind_of);
  // The count is carried from one try to the next. The loop has no bound of its own: it ends when
  // a directive is handled or the step asks for no further try.
  for (uint32_t lost = 0;;) {
    const LayerDecision decision = world.decide(
        kSiteConnectPre, [&] { return world.engine.evaluate_connect(fd, config); });
    const ConnectStep step = map_connect_try(decision, model, lost);
    const DirectiveResult done = apply_connect_directive(step.directive, world.time);
    // A handled result wins over try_again, so a sleep cut short by a signal ends the connect
    // instead of starting another try.
    if (done.handled || !step.try_again) return done;
  }
}

bool nonblocking_fd(int fd) { return is_nonblocking_fd(fd); }

// What a non-blocking connect's tries come to: the time their waits take, and the errno
// they end with (0: the connect goes through).
struct Tries {
  uint64_t wait_ns = 0;
  int32_t error = 0;
};

Tries decide_tries(const ConnectWorld& world, int fd, const Config& config) {
  const CallModel model = CallModel::of_call(config, fd, world.kind_of);
  Tries tries;
  for (uint32_t lost = 0;;) {
    const LayerDecision decision = world.decide(
        kSiteConnectPre, [&] { return world.engine.evaluate_connect(fd, config); });
    const ConnectStep step = map_connect_try(decision, model, lost);
    // Added up where the blocking path would sleep: two requests lost with waits of 1 s and 2 s,
    // then one that passes, give 3 s and error 0. Saturating, so that a huge sum can't wrap round
    // to a short wait. Added before the failure check, so a failing try's own delay counts too.
    tries.wait_ns = saturating_add(tries.wait_ns, step.directive.delay_ns);
    if (step.directive.kind == ConnectDirective::Kind::Fail) {
      tries.error = step.directive.error;
      return tries;
    }
    if (!step.try_again) return tries;
  }
}

}  // namespace

ConnectWorld process_connect_world() {
  return ConnectWorld{global_fault_osi_engine(), record_replay_evaluate_or_replay, process_time(),
                      kind_of_fd, &global_call_runtime().waits(), nonblocking_fd};
}

int connect_with_faults(const ConnectWorld& world, int fd, const Config& config,
                        FunctionRef<int()> real) noexcept {
  // The null checks come first, as nonblocking is called through its pointer.
  if (world.waits == nullptr || world.nonblocking == nullptr || !world.nonblocking(fd)) {
    const DirectiveResult outcome = connect_faults(world, fd, config);
    return outcome.handled ? outcome.value : real();
  }
  const Tries tries = decide_tries(world, fd, config);
  // With nothing to wait for, a failure is reported at once and the real connect is never made.
  if (tries.wait_ns == 0) {
    if (tries.error == 0) return real();
    errno = tries.error;
    return -1;
  }
  const int result = real();
  // A connect the kernel completes at once goes on like one in progress, since the decided wait
  // must still pass.
  if (result != 0 && errno != EINPROGRESS) return result;  // the kernel's own failure
  world.waits->start(fd, Direction::Uplink, WaitReason::Connect,
                     saturating_add(world.time.now_ns(), tries.wait_ns), tries.error);
  // Set last, because the calls before it may change errno.
  errno = EINPROGRESS;
  return -1;
}

std::optional<int> connect_again(WaitTable& waits, const TimeSource& time, int fd,
                                 FunctionRef<void()> abandon) noexcept {
  if (waits.empty()) return std::nullopt;
  const std::optional<Wait> wait = waits.wait_of(fd, Direction::Uplink);
  if (!wait || wait->reason != WaitReason::Connect) return std::nullopt;
  if (time.now_ns() < wait->deadline_ns) return EALREADY;
  // Ended before the error is looked at, so the outcome is given once; `wait` is a copy and stays
  // readable.
  waits.end(fd, Direction::Uplink);
  if (wait->error == 0) return std::nullopt;
  abandon();
  return wait->error;
}

int connect_outcome(WaitTable& waits, const TimeSource& time, int fd, int kernel,
                    FunctionRef<void()> abandon) noexcept {
  if (waits.empty()) return kernel;
  const std::optional<Wait> wait = waits.wait_of(fd, Direction::Uplink);
  if (!wait || wait->reason != WaitReason::Connect) return kernel;
  // Checked before the deadline: a kernel error is reported even inside the wait, and replaces the
  // decided one without calling abandon.
  if (kernel != 0) {
    waits.end(fd, Direction::Uplink);
    return kernel;
  }
  // The wait is kept here, so a later query can still learn the outcome. At the deadline itself it
  // counts as over.
  if (time.now_ns() < wait->deadline_ns) return 0;
  waits.end(fd, Direction::Uplink);
  if (wait->error != 0) abandon();
  return wait->error;
}

DirectiveResult connect_faults(const ConnectWorld& world, int fd, const Config& config) noexcept {
  // Saved first, since deciding and sleeping may change errno even when no fault results.
  const int caller_errno = errno;
  const DirectiveResult result = decide_and_carry_out(world, fd, config);
  // The library's own calls leave nothing behind: errno is the fault's or the caller's.
  if (!result.handled) errno = caller_errno;
  return result;
}

}  // namespace quarvelix
