// The adapter: the core's engine, resolution, decision log and network model, behind the
// supervisor's vocabulary. The only file of the backend that includes the core.
#include "core_adapter.h"

#include <errno.h>
#include <netdb.h>
#include <stdlib.h>

#include <string>
#include <utility>
#include <variant>

#include "base/time_source.h"
#include "chaos_engine.h"
#include "client_hello.h"
#include "config_resolution.h"
#include "lib.h"
#include "name_normalisation.h"
#include "network_model.h"
#include "observed_names.h"
#include "record_replay.h"
#include "rule_selection.h"
#include "shm_runtime.h"
#include "waits.h"

namespace quarvelix::notify {

struct DecisionState {
  Config config;
  int32_t connection = -1;
  Direction direction = Direction::Uplink;
  CallSite site = CallSite::None;
  FlowCharge charge;
};

namespace {

// The run's region as the preloaded library reads it: the default record and rule set,
// and the thread slots a controller wrote. No descriptor is bound to a slot: a
// program's descriptor numbers are its own, and the binding table is the library's.
class RunRegionSource final : public ConfigSource {
 public:
  explicit RunRegionSource(uint8_t* region) : region_(region) {}

  std::optional<uint32_t> owner_slot(int) override { return std::nullopt; }
  std::optional<QuarvelixConfig> thread_record(uint32_t slot) override {
    const uint8_t* record = readable(slot);
    if (record == nullptr) return std::nullopt;
    return read_stable_config(record);
  }
  std::optional<RuleSet> rule_set(uint32_t slot) override {
    if (readable(slot) == nullptr) return std::nullopt;
    RuleSet rules;
    load_bytes(
        rules.data(),
        slot == kDefaultPolicy ? default_rule_set(region_) : quarvelix::rule_set(region_, slot),
        QUARVELIX_RULE_SET_SIZE);
    return rules;
  }
  RecordCounter counter_of(uint32_t slot) override {
    const uint8_t* record = readable(slot);
    if (record == nullptr) return {RecordCounter::State::kNoRecord, 0};
    return {RecordCounter::State::kKnown, record_sequence(record)};
  }

 private:
  const uint8_t* readable(uint32_t slot) const {
    if (slot == kDefaultPolicy) {
      const uint8_t* record = default_record(region_);
      return load_word(record) == QUARVELIX_CONFIG_MAGIC ? record : nullptr;
    }
    if (slot >= QUARVELIX_THREAD_SLOTS || !slot_backed(region_, slot)) return nullptr;
    return quarvelix::thread_record(region_, slot);
  }

  uint8_t* region_;
};

RecordReplaySettings log_settings(const CoreSettings& settings) {
  RecordReplaySettings log;
  log.mode = settings.log == CoreSettings::Log::Record   ? RecordReplayMode::Record
             : settings.log == CoreSettings::Log::Replay ? RecordReplayMode::Replay
                                                         : RecordReplayMode::Off;
  log.path = settings.log_path;
  return log;
}

// The layers read the seed when they are built, from where the library reads it.
const CoreSettings& seeded(const CoreSettings& settings) {
  if (settings.seed) setenv("QUARVELIX_SEED", std::to_string(*settings.seed).c_str(), 1);
  return settings;
}

Direction direction_of(Way way) {
  return way == Way::Send ? Direction::Uplink : Direction::Downlink;
}

DescriptorKind descriptor_kind(SocketKind kind) {
  switch (kind) {
    case SocketKind::Stream:
      return DescriptorKind::Stream;
    case SocketKind::Datagram:
      return DescriptorKind::Datagram;
    case SocketKind::Other:
      return DescriptorKind::OtherSocket;
    case SocketKind::NotSocket:
      break;
  }
  return DescriptorKind::NotSocket;
}

std::optional<Endpoint> endpoint_of(const CallFacts& call) {
  if (!call.peer) return std::nullopt;
  Endpoint endpoint;
  endpoint.address = call.peer->address;
  endpoint.family = call.peer->ipv6 ? kFamilyIpv6 : kFamilyIpv4;
  endpoint.transport = call.kind == SocketKind::Stream     ? kTransportStream
                       : call.kind == SocketKind::Datagram ? kTransportDatagram
                                                           : kTransportUnknown;
  endpoint.port = call.peer->port;
  return endpoint;
}

// The sites the preloaded library logs the same calls under.
std::string_view site_name(CallSite site) {
  switch (site) {
    case CallSite::Connect:
      return kSiteConnectPre;
    case CallSite::Send:
      return kSiteUplinkPreSend;
    case CallSite::Sendto:
      return kSiteUplinkPreSendto;
    case CallSite::Write:
      return kSiteUplinkPreWrite;
    case CallSite::Writev:
      return kSiteUplinkPreWritev;
    case CallSite::Sendmsg:
      return kSiteUplinkPreSendmsg;
    case CallSite::Sendfile:
      return kSiteUplinkPreSendfile;
    case CallSite::Read:
      return kSiteDownlinkPreRead;
    case CallSite::Recv:
      return kSiteDownlinkPreRecv;
    case CallSite::Recvfrom:
      return kSiteDownlinkPreRecvfrom;
    case CallSite::Readv:
      return kSiteDownlinkPreReadv;
    case CallSite::Recvmsg:
      return kSiteDownlinkPreRecvmsg;
    case CallSite::None:
      break;
  }
  return kSiteUplinkPreSend;
}

// A send's duplicate draw, where the library draws one (not for sendfile).
std::optional<std::string_view> post_site_name(CallSite site) {
  switch (site) {
    case CallSite::Send:
      return kSiteUplinkPostSend;
    case CallSite::Sendto:
      return kSiteUplinkPostSendto;
    case CallSite::Write:
      return kSiteUplinkPostWrite;
    case CallSite::Writev:
      return kSiteUplinkPostWritev;
    case CallSite::Sendmsg:
      return kSiteUplinkPostSendmsg;
    default:
      return std::nullopt;
  }
}

template <typename D>
Plan plan_of(const D& directive) {
  Plan plan;
  switch (directive.kind) {
    case D::Kind::Proceed:
      break;
    case D::Kind::Delay:
      plan.wait_ns = directive.delay_ns;
      break;
    case D::Kind::Fail:
      plan.action = Plan::Action::Fail;
      plan.wait_ns = directive.delay_ns;
      plan.error = directive.error;
      break;
    case D::Kind::Discard:
      plan.action = Plan::Action::Discard;
      break;
  }
  return plan;
}

// Reordering and duplicates are the preloaded library's alone: the backend holds no data
// back and sends nothing twice, so neither is drawn.
void as_carried(Config& config) {
  config.reorder_ppm = 0;
  config.duplicate_ppm = 0;
}

bool counts_bytes(const Config& config, Direction direction) {
  const Config adjusted = direction_adjusted(config, direction);
  const bool budget = config.session_guard_enabled != 0 &&
                      (direction == Direction::Uplink ? config.session_max_uplink_bytes
                                                      : config.session_max_downlink_bytes) != 0;
  return adjusted.bandwidth_bps != 0 || config.reset_after_bytes != 0 || budget;
}

}  // namespace

struct CoreAdapter::Parts {
  explicit Parts(const CoreSettings& settings)
      : source(settings.region),
        resolver(source, server_names, host_names, time),
        engine(time),
        model(waits, time),
        log(log_settings(settings)) {}

  RealTimeSource time;
  RunRegionSource source;
  ObservedSniByFd server_names;
  ObservedHostnames host_names;  // none is learnt: lookups are the program's own
  ConfigResolver resolver;
  ChaosEngine engine;
  // The network model's runs of losses; its waits stay empty, since a call that waits is
  // held here, never told EAGAIN.
  WaitTable waits;
  NetworkModel model;
  RecordReplaySession log;

  // The decisions a call of the library makes after its pre-call one, in its order, so
  // that a recording made under either backend replays under the other: the payload
  // rewrite's (over `bytes`: none when rewrites are off) and a send's duplicate draw.
  ReplacementPayload after_pre(const DecisionState& state, std::span<const uint8_t> bytes,
                               uint64_t length, bool goes_on) {
    auto [rewrite, replacement] = engine.evaluate_r7_with_buffer(state.connection, state.config,
                                                                 state.direction, length, bytes);
    const LayerDecision& taken = rewrite;  // a lambda may not capture a structured binding
    decide(state.direction == Direction::Uplink ? kSiteUplinkMutation : kSiteDownlinkMutation,
           [&taken] { return taken; });
    const std::optional<std::string_view> post = post_site_name(state.site);
    if (state.direction == Direction::Uplink && goes_on && post) {
      decide(*post, [&] { return engine.evaluate_stream_post(state.config, Direction::Uplink); });
    }
    return std::move(replacement);
  }

  // A copy: the resolver's answer lasts only until it resolves again.
  std::optional<Config> resolve(const CallFacts& call) {
    const std::optional<Endpoint> endpoint = endpoint_of(call);
    const CallPolicy policy = resolver.resolve(slot_of(static_cast<uint32_t>(call.thread)),
                                               call.connection, [&endpoint] { return endpoint; });
    if (!policy) return std::nullopt;
    return *policy.config;
  }
  LayerDecision decide(std::string_view site, DecisionEvaluation evaluation) {
    return log.evaluate_or_replay(site, evaluation);
  }
};

CoreAdapter::CoreAdapter(const CoreSettings& settings)
    : parts_(std::make_unique<Parts>(seeded(settings))) {}

CoreAdapter::~CoreAdapter() = default;

bool CoreAdapter::reaches(const CallFacts& call) {
  std::optional<Config> config = parts_->resolve(call);
  if (!config) return false;
  as_carried(*config);
  return !injects_nothing(*config) || parts_->log.mode() != RecordReplayMode::Off;
}

std::optional<Plan> CoreAdapter::decide_connect(const CallFacts& call, uint32_t lost) {
  std::optional<Config> config = parts_->resolve(call);
  if (!config) return std::nullopt;
  const CallModel model = CallModel::of(*config, DescriptorKind::Stream);
  LayerDecision decision = parts_->decide(
      kSiteConnectPre, [&] { return parts_->engine.evaluate_connect(call.connection, *config); });
  if (!std::holds_alternative<Drop>(decision) || !model.network_loss) {
    return plan_of(map_connect_decision(std::move(decision), model));
  }
  // The request is sent again after the kernel's timer, until a try passes or the last
  // one is lost.
  const uint32_t nth = lost + 1;
  Plan plan;
  plan.wait_ns = connection_request_wait_ns(nth);
  if (nth >= kConnectionRequestTries) {
    plan.action = Plan::Action::Fail;
    plan.error = ETIMEDOUT;
  } else {
    plan.action = Plan::Action::TryAgain;
  }
  return plan;
}

DecidedCall CoreAdapter::decide_stream(const CallFacts& call, Way way, CallSite site,
                                       uint64_t asked, uint64_t expected) {
  std::optional<Config> config = parts_->resolve(call);
  if (!config) return {};
  as_carried(*config);
  if (injects_nothing(*config) && parts_->log.mode() == RecordReplayMode::Off) return {};
  auto state = std::make_shared<DecisionState>();
  state->config = *config;
  state->connection = call.connection;
  state->direction = direction_of(way);
  state->site = site;
  state->charge.expected_bytes = expected;
  LayerDecision pre = parts_->decide(site_name(site), [&] {
    return parts_->engine.evaluate_stream_pre(call.connection, state->config, asked,
                                              state->direction, &state->charge);
  });
  const CallModel model = CallModel::of(state->config, descriptor_kind(call.kind));
  // Never the EAGAIN wait of a non-blocking descriptor: an event loop told EAGAIN waits for
  // an edge that never comes. A delay holds the call itself.
  const StreamDirective directive =
      parts_->model.map_stream_decision(call.connection, state->direction, std::move(pre),
                                        /*nonblocking=*/false, &state->charge, model);
  DecidedCall decided;
  decided.plan = plan_of(directive);
  decided.rewrites = state->config.payload_mutation_enabled != 0 && site != CallSite::Sendfile;
  decided.counts_bytes = counts_bytes(state->config, state->direction);
  // Without a rewrite the later decisions are taken now; with one, over the bytes.
  const bool goes_on = decided.plan.action == Plan::Action::GoOn;
  const bool has_bytes =
      way == Way::Send ? site != CallSite::Sendfile && asked > 0 : goes_on && expected > 0;
  if (!decided.rewrites && has_bytes) parts_->after_pre(*state, {}, asked, goes_on);
  decided.state = std::move(state);
  return decided;
}

std::optional<std::vector<uint8_t>> CoreAdapter::rewrite(const DecidedCall& decided,
                                                         std::span<const uint8_t> bytes) {
  if (!decided.state || bytes.empty()) return std::nullopt;
  return parts_->after_pre(*decided.state, bytes, bytes.size(), true);
}

void CoreAdapter::settle(const DecidedCall& decided, uint64_t moved) {
  if (!decided.state) return;
  parts_->engine.settle_charge(decided.state->charge, moved);
  if (moved != 0) parts_->engine.record_stream_bytes(decided.state->connection, moved);
}

LookupPlan CoreAdapter::decide_lookup(pid_t thread, std::string_view name) {
  ObservedNames names;
  names.hostname = normalize_semantic_name(name);
  const CallPolicy policy =
      parts_->resolver.resolve_query(slot_of(static_cast<uint32_t>(thread)), names);
  if (!policy) return {};
  const Config& config = *policy.config;
  const LayerDecision decision =
      parts_->decide(kSiteDnsLookup, [&] { return parts_->engine.evaluate_dns_lookup(config); });
  // The network model's plan for a lookup, in a program's own resolver's terms: a time-out
  // is the program's own (its query goes unanswered), not a sleep and an error.
  const quarvelix::LookupAction plan = map_lookup_decision(decision);
  if (plan.lookup) {
    if (plan.sleep_ns == 0) return {};
    return {LookupAction::Delay, plan.sleep_ns};
  }
  switch (plan.code) {
    case EAI_AGAIN:
      return {LookupAction::Swallow, 0};
    case EAI_NONAME:
      return {LookupAction::NoSuchName, 0};
    default:
      return {LookupAction::ServerFailure, 0};
  }
}

void CoreAdapter::observe_server_name(int32_t connection, std::string_view name) {
  parts_->server_names.observe(connection, name);
}

void CoreAdapter::forget(int32_t connection) {
  parts_->engine.forget(connection, LifeEnd::Closed);
  parts_->model.forget(connection);
  parts_->server_names.forget(connection, LifeEnd::Closed);
}

std::optional<std::string> client_hello_name(std::span<const uint8_t> bytes) {
  const std::optional<std::string_view> name = client_hello_server_name(bytes);
  if (!name) return std::nullopt;
  return std::string(*name);
}

}  // namespace quarvelix::notify
