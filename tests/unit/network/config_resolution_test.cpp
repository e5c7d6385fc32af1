#include "config_resolution.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/thread_id.h"
#include "bindings.h"
#include "child_process.h"
#include "with_region.h"
#include "control.h"
#include "fake_time.h"
#include "observability.h"
#include "process.h"
#include "process_entries.h"
#include "shm_runtime.h"
#include "target_rules.h"

namespace quarvelix {
namespace {

using namespace testing_support;

// ---- Effective configuration with an in-memory source ----

// A region in memory. `on_rule_read` plays a controller that writes while a rule set is
// being read.
class FakeSource : public ConfigSource {
 public:
  std::optional<uint32_t> owner_slot(int fd) override {
    const auto found = bindings.find(fd);
    if (found == bindings.end()) return std::nullopt;
    return found->second;
  }

  std::optional<QuarvelixConfig> thread_record(uint32_t slot) override {
    ++record_reads;
    const auto found = records.find(slot);
    if (found == records.end() || !is_valid(found->second)) return std::nullopt;
    return found->second;
  }
  RecordCounter counter_of(uint32_t slot) override {
    if (unbacked.count(slot) != 0) return {RecordCounter::State::kNoRecord, 0};
    if (!report_sequences) return {};
    const auto found = records.find(slot);
    return {RecordCounter::State::kKnown, found == records.end() ? 0 : found->second.sequence};
  }
  std::optional<RuleSet> rule_set(uint32_t slot) override {
    ++rule_reads;
    if (on_rule_read) on_rule_read(slot);
    const auto found = rules.find(slot);
    if (found == rules.end()) return std::nullopt;
    return found->second;
  }

  std::optional<uint32_t> process_policy() override { return process; }
  std::optional<QuarvelixExtensionRecord> extension(uint32_t slot) override {
    ++extension_reads;
    const auto found = extensions.find(slot);
    if (found == extensions.end()) return std::nullopt;
    return found->second;
  }

  std::map<int, uint32_t> bindings;
  std::map<uint32_t, QuarvelixConfig> records;  // kDefaultPolicy: the default
  std::optional<uint32_t> process;              // this process's entry, as a slot number
  std::map<uint32_t, QuarvelixExtensionRecord> extensions;
  int extension_reads = 0;
  std::set<uint32_t> unbacked;                  // slots known to hold nothing
  std::map<uint32_t, RuleSet> rules;
  std::function<void(uint32_t)> on_rule_read;
  bool report_sequences = false;  // lets the resolver reuse what it read
  int record_reads = 0;
  int rule_reads = 0;
};

QuarvelixConfig record_with_latency(uint64_t latency_ns, uint64_t rule_count = 0) {
  QuarvelixConfig r = control::empty_config();
  r.latency_ns = latency_ns;
  r.target_rule_count = rule_count;
  r.sequence = 2;
  return r;
}

// What a resolution handed over, copied while it is valid; nothing for no policy.
std::optional<Config> copied(const CallPolicy& policy) {
  if (!policy) return std::nullopt;
  return *policy.config;
}

// The process's configuration of a call with this endpoint, copied.
std::optional<Config> for_endpoint(int fd, const std::optional<Endpoint>& endpoint) {
  return copied(runtime_config_for_peer(fd, [&endpoint] { return endpoint; }));
}

class Resolution : public testing::Test {
 protected:
  void SetUp() override {
    retries_before_ = reload_retry_total().load();
    applied_before_ = reload_applied_total().load();
  }
  std::optional<Config> resolve(int fd, const std::optional<Endpoint>& ep) {
    const ConfigResolver resolver(source_, sni_, hostnames_, time_);
    return copied(resolver.resolve(kCaller, fd, [&ep] { return ep; }));
  }
  uint64_t retries() const { return reload_retry_total().load() - retries_before_; }
  uint64_t applied() const { return reload_applied_total().load() - applied_before_; }

  static constexpr uint32_t kCaller = 100;
  static constexpr uint32_t kOwner = 200;
  FakeSource source_;
  ObservedSniByFd sni_;
  ObservedHostnames hostnames_;
  // Schedules are dated by it; observations are stamped with its readings.
  FakeTime time_;
  uint64_t retries_before_ = 0;
  uint64_t applied_before_ = 0;
};

TEST_F(Resolution, UsesTheOwnersRecordElseTheCallersOwn) {
  source_.records[kCaller] = record_with_latency(1);
  source_.records[kOwner] = record_with_latency(2);
  source_.bindings[5] = kOwner;
  source_.bindings[6] = 300;  // owner without a record

  EXPECT_EQ(resolve(5, kWeb)->latency_ns, 2u);
  EXPECT_EQ(resolve(6, kWeb)->latency_ns, 1u);
  EXPECT_EQ(resolve(7, kWeb)->latency_ns, 1u);  // never bound
  EXPECT_EQ(resolve(-1, std::nullopt)->latency_ns, 1u);

  source_.records[kOwner].magic = 0;  // the owner's record turns invalid
  EXPECT_EQ(resolve(5, kWeb)->latency_ns, 1u);
  source_.records.erase(kCaller);
  EXPECT_EQ(resolve(5, kWeb), std::nullopt);
}

// Owner's record, then the caller's, then this process's, then the run's default; a
// record that yields nothing (absent, invalid) passes on to the next. A lookup has no owner.
TEST_F(Resolution, FallsBackFromOwnerToCallerToProcessToDefault) {
  struct Case {
    const char* what;
    bool owner, caller, fallback;  // which of the three hold a valid record
    std::optional<uint64_t> call;  // latency of a call on the bound descriptor
    std::optional<uint64_t> lookup;
    bool process = false;  // whether this process's entry holds a valid record (latency 4)
  };
  const Case cases[] = {
      {"all three", true, true, true, 1, 2},
      {"owner and default", true, false, true, 1, 3},
      {"caller and default", false, true, true, 2, 2},
      {"default only", false, false, true, 3, 3},
      {"owner only", true, false, false, 1, std::nullopt},
      {"process before default", false, false, true, 4, 4, true},
      {"process only", false, false, false, 4, 4, true},
      {"caller before process", false, true, true, 2, 2, true},
      {"owner before process", true, false, true, 1, 4, true},
      {"none", false, false, false, std::nullopt, std::nullopt},
  };
  constexpr uint32_t kOwnProcess = kProcessPolicy + 7;
  source_.bindings[5] = kOwner;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    source_.process = kOwnProcess;
    source_.records[kOwnProcess] = record_with_latency(4);
    if (!k.process) source_.records[kOwnProcess].magic = 0;
    const std::pair<uint32_t, bool> slots[] = {{kOwner, k.owner}, {kCaller, k.caller}, {kDefaultPolicy, k.fallback}};
    uint64_t latency = 0;
    for (const auto& [slot, valid] : slots) {
      source_.records[slot] = record_with_latency(++latency);
      if (!valid) source_.records[slot].magic = 0;
    }
    const auto call = resolve(5, kWeb);
    EXPECT_EQ(call ? std::optional(call->latency_ns) : std::nullopt, k.call);
    const ConfigResolver resolver(source_, sni_, hostnames_, time_);
    const auto lookup =
        copied(resolver.resolve_query(kCaller, ObservedNames{"a.b.c", std::nullopt}));
    EXPECT_EQ(lookup ? std::optional(lookup->latency_ns) : std::nullopt, k.lookup);
  }
  // An unbound descriptor skips the owner; a slot known to hold nothing is not read.
  source_.process.reset();
  EXPECT_EQ(resolve(6, kWeb), std::nullopt);
  source_.records[kCaller] = record_with_latency(2);
  source_.unbacked = {kOwner, kCaller};
  source_.records[kDefaultPolicy] = record_with_latency(3);
  const int reads = source_.record_reads;
  EXPECT_EQ(resolve(5, kWeb)->latency_ns, 3u);
  EXPECT_EQ(source_.record_reads - reads, 1) << "only the default is read";
}

// A record's extension record is read in its pair check, and only when the record says
// it has one: what lies there otherwise means nothing.
TEST_F(Resolution, ExtensionRecordIsReadOnlyUnderItsBit) {
  QuarvelixExtensionRecord extension{};
  extension.extension.thread_id = current_tid();  // this thread's: it applies
  source_.extensions[kCaller] = extension;
  source_.records[kCaller] = record_with_latency(1);
  struct Case {
    const char* what;
    uint32_t magic, flags;
    int reads;
  };
  const Case cases[] = {
      {"bit set", QUARVELIX_EXTENSION_MAGIC,
       QUARVELIX_EXTENSION_TAIL_FIELDS | QUARVELIX_EXTENSION_RECORD, 1},
      {"bit clear", QUARVELIX_EXTENSION_MAGIC, QUARVELIX_EXTENSION_TAIL_FIELDS, 0},
      {"bit without the marker", 0, QUARVELIX_EXTENSION_RECORD, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    source_.records[kCaller].extension_magic = k.magic;
    source_.records[kCaller].extension_flags = k.flags;
    source_.records[kCaller].sequence += 2;
    const int reads = source_.extension_reads;
    ASSERT_TRUE(resolve(-1, kWeb));
    EXPECT_EQ(source_.extension_reads - reads, k.reads);
  }
}

// A calling thread's slot written for a thread (its id and start time) is that thread's
// only: a later thread of the slot follows what comes next, here the default. The owner's
// slot follows the descriptors its thread bound, whoever calls.
TEST_F(Resolution, ASlotWrittenForAnotherThreadPassesOnToTheNext) {
  const uint64_t me = current_tid();
  const uint64_t started = current_thread_start_time();
  ASSERT_NE(started, 0u);
  source_.records[kDefaultPolicy] = record_with_latency(3);
  source_.records[kCaller] = record_with_latency(1);
  source_.records[kCaller].extension_flags |= QUARVELIX_EXTENSION_RECORD;
  source_.records[kOwner] = source_.records[kCaller];
  source_.bindings[5] = kOwner;
  struct Case {
    const char* what;
    uint64_t tid, start;
    uint64_t latency;  // of a call with no owner
  };
  const Case cases[] = {
      {"no thread named", 0, 0, 1},
      {"this thread", me, started, 1},
      {"this thread, start time unknown", me, 0, 1},
      {"another thread", me + 1, started, 3},
      {"this id, reused by a later thread", me, started + 1, 3},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    QuarvelixExtensionRecord extension{};
    extension.extension.thread_id = k.tid;
    extension.extension.thread_start_time = k.start;
    source_.extensions[kCaller] = source_.extensions[kOwner] = extension;
    source_.records[kCaller].sequence += 2;
    source_.records[kOwner].sequence += 2;
    EXPECT_EQ(resolve(-1, kWeb)->latency_ns, k.latency);
    EXPECT_EQ(resolve(5, kWeb)->latency_ns, 1u);
    const ConfigResolver resolver(source_, sni_, hostnames_, time_);
    EXPECT_EQ(
        copied(resolver.resolve_query(kCaller, ObservedNames{"a.b", std::nullopt}))->latency_ns,
        k.latency);
  }
}

// The default is read with its own counter and rules, and kept apart from the slots
// this thread read: neither pushes the other out.
TEST_F(Resolution, DefaultIsReadAgainOnlyWhenItsCounterMoves) {
  source_.report_sequences = true;
  source_.bindings[5] = kOwner;
  source_.records[kOwner] = record_with_latency(1);
  source_.records[kOwner].magic = 0;
  source_.records[kDefaultPolicy] = record_with_latency(3, 1);
  source_.rules[kDefaultPolicy] = rule_set_of({addr(kPrefix, kIpv4, {}, 0)});
  const int reads_before = source_.record_reads;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(resolve(5, kWeb)->latency_ns, 3u);
  // The owner's invalid record and the caller's empty slot once each, the default and its
  // pair check once.
  EXPECT_EQ(source_.record_reads - reads_before, 4);
  EXPECT_EQ(source_.rule_reads, 1);
  EXPECT_EQ(applied(), 3u);

  source_.records[kDefaultPolicy].latency_ns = 4;
  EXPECT_EQ(resolve(5, kWeb)->latency_ns, 3u) << "same counter: the same record";
  source_.records[kDefaultPolicy].sequence += 2;
  EXPECT_EQ(resolve(5, kWeb)->latency_ns, 4u);
  EXPECT_EQ(source_.rule_reads, 2);
}

// A call under the default counts its rule hits where a slot's record would have been
// read: the owner's slot when the descriptor is bound, else the caller's.
TEST_F(Resolution, DefaultCountsItsHitsInTheSlotItStandsFor) {
  reset_advanced_metrics();
  source_.records[kDefaultPolicy] = record_with_latency(3, 1);
  source_.rules[kDefaultPolicy] = rule_set_of({host("db.internal")});
  source_.bindings[12] = kOwner;
  hostnames_.observe(endpoint(kWeb.address, 0, kTransportUnknown), "db.internal", time_.now);

  EXPECT_EQ(resolve(12, kWeb)->latency_ns, 3u);
  EXPECT_EQ(resolve(13, kWeb)->latency_ns, 3u);
  const auto metrics = advanced_metrics_snapshot();
  ASSERT_EQ(metrics.rule_count, 2u);
  EXPECT_EQ(metrics.rules[0].slot + metrics.rules[1].slot, kOwner + kCaller);
}

TEST_F(Resolution, WithoutRulesTheRuleSetIsNeverRead) {
  source_.records[kCaller] = record_with_latency(1);
  const auto config = resolve(-1, std::nullopt);
  ASSERT_TRUE(config);
  EXPECT_EQ(*config, to_config(source_.records[kCaller]));
  EXPECT_EQ(source_.rule_reads, 0);
  EXPECT_EQ(applied(), 0u);
}

// Names are looked up only for the kind of name rule in use; without rules the maps are
// never touched (no lock on the common path).
TEST_F(Resolution, ObservedNamesAreLookedUpOnlyForNameRules) {
  sni_.observe(5, "api.example.com");
  hostnames_.observe(kWeb, "a.b.c", time_.now);
  struct Case {
    const char* what;
    std::vector<QuarvelixTargetRule> rules;
    uint64_t sni_lookups;
    uint64_t hostname_lookups;
  };
  const Case cases[] = {
      {"no rules", {}, 0, 0},
      {"address rules", {addr(2, 1, {}, 0), addr(2, 2, {}, 0)}, 0, 0},
      {"a host-name rule", {addr(2, 2, {}, 0), host("a.b.c")}, 0, 1},
      {"a TLS-name rule", {sni("api.example.com")}, 1, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    source_.records[kCaller] = record_with_latency(7, k.rules.size());
    source_.rules[kCaller] = rule_set_of(k.rules);
    const uint64_t sni_before = sni_.lookups();
    const uint64_t hostname_before = hostnames_.lookups();
    const auto config = resolve(5, kWeb);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->latency_ns, 7u);
    EXPECT_EQ(sni_.lookups() - sni_before, k.sni_lookups);
    EXPECT_EQ(hostnames_.lookups() - hostname_before, k.hostname_lookups);
  }
}

// With a source that reports its counters, a record (and its rules) is read once per
// counter value; any change of the counter reads again. A slot without a usable record
// is remembered the same way.
TEST_F(Resolution, ReadsAgainOnlyWhenTheCounterMoves) {
  source_.report_sequences = true;
  source_.records[kCaller] = record_with_latency(1, 1);
  source_.rules[kCaller] = rule_set_of({addr(2, 1, {}, 0)});
  const int reads_before = source_.record_reads;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(resolve(-1, kWeb)->latency_ns, 1u);
  EXPECT_EQ(source_.record_reads - reads_before, 2) << "one record read, one pair check";
  EXPECT_EQ(source_.rule_reads, 1);

  source_.records[kCaller].latency_ns = 2;
  EXPECT_EQ(resolve(-1, kWeb)->latency_ns, 1u) << "same counter: the same record";
  source_.records[kCaller].sequence += 2;
  EXPECT_EQ(resolve(-1, kWeb)->latency_ns, 2u);
  EXPECT_EQ(applied(), 5u) << "rules are still applied on every call";

  source_.records[kOwner] = record_with_latency(3);
  source_.records[kOwner].magic = 0;
  source_.bindings[5] = kOwner;
  const int invalid_reads = source_.record_reads;
  EXPECT_EQ(resolve(5, kWeb)->latency_ns, 2u);
  EXPECT_EQ(resolve(5, kWeb)->latency_ns, 2u);
  EXPECT_EQ(source_.record_reads - invalid_reads, 1) << "the owner's invalid record is read once";
  source_.records[kOwner].magic = QUARVELIX_CONFIG_MAGIC;
  source_.records[kOwner].sequence += 2;
  EXPECT_EQ(resolve(5, kWeb)->latency_ns, 3u);

  // An odd counter (a writer at work) is never taken from memory.
  source_.records[kOwner].sequence += 1;
  const int busy_reads = source_.record_reads;
  resolve(5, kWeb);
  resolve(5, kWeb);
  EXPECT_EQ(source_.record_reads - busy_reads, 2);
}

TEST_F(Resolution, AppliesTheSchedule) {
  auto record = record_with_latency(100);
  record.schedule_mode = QUARVELIX_SCHEDULE_RAMP;
  record.schedule_a_ns = 1000;
  record.schedule_start_ns = 500;
  source_.records[kCaller] = record;
  time_.now = 750;
  EXPECT_EQ(resolve(-1, std::nullopt)->latency_ns, 25u);
}

TEST_F(Resolution, RulesNeedAnEndpointAndAMatch) {
  source_.records[kCaller] = record_with_latency(1, 2);
  source_.rules[kCaller] = rule_set_of(
      {host("x.y"), addr(kPrefix, kIpv4, ipv4(10, 9, 0, 0), 16), addr(kPrefix, kIpv4, {}, 0)});

  EXPECT_EQ(resolve(-1, std::nullopt), std::nullopt);  // rules configured, no endpoint
  EXPECT_EQ(resolve(-1, kWeb), std::nullopt);          // only the third rule would match
  const auto config = resolve(-1, endpoint(ipv4(10, 9, 1, 1), 80));
  ASSERT_TRUE(config);
  EXPECT_EQ(config->latency_ns, 1u);
  EXPECT_EQ(applied(), 1u);
  EXPECT_EQ(retries(), 0u);

  source_.rules.erase(kCaller);  // a rule set that cannot be read
  EXPECT_EQ(resolve(-1, endpoint(ipv4(10, 9, 1, 1), 80)), std::nullopt);
}

TEST_F(Resolution, SelectedRuleReplacesTheTargetFieldsAndIsCounted) {
  reset_advanced_metrics();
  auto record = record_with_latency(7, 3);
  set_name(record.target_hostname, "from.record");
  record.target_port = 1;
  source_.records[kOwner] = record;
  source_.bindings[11] = kOwner;
  auto rule = ports(protocol(sni("*.example.com"), kStream), 443, 444);
  rule.address_match = QUARVELIX_ADDRESS_MATCH_NONE;
  source_.rules[kOwner] = rule_set_of({host("nope"), addr(kExact, kIpv4, ipv4(1, 2, 3, 4)), rule});
  sni_.observe(11, "API.example.com");

  const auto config = resolve(11, kWeb);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->latency_ns, 7u);
  EXPECT_EQ(config->target_rule_count, 0u);
  EXPECT_EQ(config->target_port, 443u);
  EXPECT_EQ(config->target_protocol, kStream);
  EXPECT_EQ(config->target_family, QUARVELIX_FAMILY_NONE);
  EXPECT_EQ(config->target_hostname[0], 0);
  EXPECT_EQ(std::memcmp(config->target_sni, rule.sni, 32), 0);

  const auto metrics = advanced_metrics_snapshot();
  ASSERT_EQ(metrics.rule_count, 1u);
  EXPECT_EQ(metrics.rules[0].rule_index, 2u);
  EXPECT_EQ(metrics.rules[0].slot, kOwner);
  EXPECT_EQ(metrics.rules[0].hits, 1u);
  EXPECT_EQ(applied(), 1u);
}

// A name resolved on any thread of the process serves every thread's calls (a program
// often resolves on one thread and connects on another), and a connected descriptor keeps
// the name it connected with.
TEST_F(Resolution, HostNamesServeEveryThreadAndStayWithTheirDescriptor) {
  source_.records[kOwner] = record_with_latency(1, 1);
  source_.rules[kOwner] = rule_set_of({host("db.internal")});
  source_.records[kCaller] = record_with_latency(2, 1);
  source_.rules[kCaller] = rule_set_of({host("db.internal")});
  source_.bindings[12] = kOwner;
  hostnames_.observe(endpoint(kWeb.address, 0, kTransportUnknown), "DB.internal", time_.now);

  EXPECT_EQ(resolve(12, kWeb)->latency_ns, 1u);
  EXPECT_EQ(resolve(13, kWeb)->latency_ns, 2u);
  hostnames_.attach(12, kWeb);
  hostnames_.observe(endpoint(kWeb.address, 0, kTransportUnknown), "cache.internal", time_.now + 1);
  EXPECT_EQ(resolve(12, kWeb)->latency_ns, 1u);
  EXPECT_EQ(resolve(13, kWeb), std::nullopt);
}

// A descriptor's match is remembered while nothing it was made from may have changed: the
// peer is not asked again, and the configuration comes without a copy. A name observed
// later (or any change of a peer) makes it anew; a call's own destination is never
// remembered. A matched rule is counted on every call either way.
TEST_F(Resolution, RememberedMatchesLastUntilTheirInputsMayHaveChanged) {
  source_.report_sequences = true;
  source_.records[kCaller] = record_with_latency(5, 1);
  source_.rules[kCaller] = rule_set_of({host("db.internal")});
  const ConfigResolver resolver(source_, sni_, hostnames_, time_);
  int asked = 0;
  const bool own_peer = true;
  const bool* remember = &own_peer;
  const auto policy = [&] {
    return resolver.resolve(
        kCaller, 12,
        [&] {
          ++asked;
          return std::optional<Endpoint>(kWeb);
        },
        remember);
  };

  EXPECT_FALSE(policy());
  EXPECT_FALSE(policy());
  EXPECT_EQ(asked, 1);
  hostnames_.observe(endpoint(kWeb.address, 0, kTransportUnknown), "db.internal", time_.now);
  ASSERT_TRUE(policy());
  const CallPolicy again = policy();
  ASSERT_TRUE(again);
  EXPECT_EQ(again.config->latency_ns, 5u);
  EXPECT_FALSE(again.inert);
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(applied(), 2u);

  match_inputs_changed();  // a peer changed somewhere
  EXPECT_TRUE(policy());
  EXPECT_EQ(asked, 3);

  remember = nullptr;  // the call names its destination
  policy();
  policy();
  EXPECT_EQ(asked, 5);
}

TEST_F(Resolution, PairCheckGivesUpAfterThreeInconsistentReads) {
  source_.records[kCaller] = record_with_latency(1, 1);
  source_.rules[kCaller] = rule_set_of({addr(kPrefix, kIpv4, {}, 0)});
  source_.on_rule_read = [this](uint32_t slot) { source_.records[slot].sequence += 2; };

  EXPECT_EQ(resolve(-1, kWeb), std::nullopt);
  EXPECT_EQ(retries(), 3u);
  EXPECT_EQ(source_.rule_reads, 3);
  EXPECT_EQ(applied(), 0u);
}

TEST_F(Resolution, PairCheckUsesTheRecordReadAgain) {
  source_.records[kCaller] = record_with_latency(1, 1);
  source_.rules[kCaller] = rule_set_of({addr(kPrefix, kIpv4, {}, 0)});
  int writes = 2;  // the controller changes the record during the first two rule reads
  source_.on_rule_read = [&](uint32_t slot) {
    if (writes-- <= 0) return;
    source_.records[slot].sequence += 2;
    source_.records[slot].latency_ns += 10;
  };

  const auto config = resolve(-1, kWeb);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->latency_ns, 21u);
  EXPECT_EQ(retries(), 2u);
  EXPECT_EQ(applied(), 1u);
}

TEST_F(Resolution, PairCheckFollowsARecordThatDroppedItsRules) {
  source_.records[kCaller] = record_with_latency(1, 1);
  source_.rules[kCaller] = rule_set_of({host("never.matches")});
  source_.on_rule_read = [this](uint32_t slot) {
    source_.records[slot].sequence += 2;
    source_.records[slot].target_rule_count = 0;
    source_.records[slot].latency_ns = 5;
  };

  const auto config = resolve(-1, kWeb);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->latency_ns, 5u);
  EXPECT_EQ(retries(), 1u);
  EXPECT_EQ(applied(), 0u);
}

// ---- Resolver query configuration with an in-memory source ----

class QueryResolution : public Resolution {
 protected:
  std::optional<Config> query(std::optional<std::string> host,
                              std::optional<std::string> tls = std::nullopt) {
    const ConfigResolver resolver(source_, sni_, hostnames_, time_);
    return copied(resolver.resolve_query(kCaller, ObservedNames{std::move(host), std::move(tls)}));
  }
};

TEST_F(QueryResolution, WithoutRulesEveryLookupOfTheThreadIsConfigured) {
  auto record = record_with_latency(0);
  record.dns_nxdomain_ppm = 1'000'000;
  source_.records[kCaller] = record;
  source_.records[kOwner] = record_with_latency(1);
  source_.bindings[5] = kOwner;  // bindings play no part in a lookup

  for (const auto& name : {std::optional<std::string>("a.b.c"), std::optional<std::string>()}) {
    const auto config = query(name);
    ASSERT_TRUE(config);
    EXPECT_EQ(*config, to_config(record));
  }
  EXPECT_EQ(source_.rule_reads, 0);
  EXPECT_EQ(applied(), 0u);

  source_.records[kCaller].magic = 0;  // invalid: nothing, whatever other slots hold
  EXPECT_EQ(query("a.b.c"), std::nullopt);
}

TEST_F(QueryResolution, AppliesTheSchedule) {
  auto record = record_with_latency(0);
  record.dns_delay_ns = 1000;
  record.schedule_mode = QUARVELIX_SCHEDULE_CYCLE;  // on for A, off for B
  record.schedule_a_ns = 100;
  record.schedule_b_ns = 100;
  record.schedule_start_ns = 1;
  source_.records[kCaller] = record;
  time_.now = 51;
  EXPECT_EQ(query(std::nullopt)->dns_delay_ns, 1000u);
  time_.now = 151;
  EXPECT_EQ(query(std::nullopt)->dns_delay_ns, 0u);
}

TEST_F(QueryResolution, HostNameRuleSelectsMatchingNamesAndCountsTheHit) {
  reset_advanced_metrics();
  auto record = record_with_latency(3, 2);
  record.dns_nxdomain_ppm = 1'000'000;
  source_.records[kCaller] = record;
  source_.rules[kCaller] = rule_set_of({addr(kPrefix, kIpv4, {}, 0), host("*.b.c")});

  const auto config = query("a.b.c");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->dns_nxdomain_ppm, 1'000'000u);
  EXPECT_EQ(config->target_rule_count, 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(config->target_hostname)), "*.b.c");
  EXPECT_EQ(applied(), 1u);
  const auto metrics = advanced_metrics_snapshot();
  ASSERT_EQ(metrics.rule_count, 1u);
  EXPECT_EQ(metrics.rules[0].rule_index, 1u);
  EXPECT_EQ(metrics.rules[0].slot, kCaller);
  EXPECT_EQ(metrics.rules[0].hits, 1u);

  // Neither another name, nor no name, nor the wildcard's bare suffix, nor a TLS name
  // in place of the host name.
  EXPECT_EQ(query("d.e"), std::nullopt);
  EXPECT_EQ(query(std::nullopt), std::nullopt);
  EXPECT_EQ(query("b.c"), std::nullopt);
  EXPECT_EQ(query(std::nullopt, "a.b.c"), std::nullopt);
  EXPECT_EQ(applied(), 1u);
  EXPECT_EQ(advanced_metrics_snapshot().rules[0].hits, 1u);

  // Beside address rules, the pattern "*" lets every named lookup in.
  source_.records[kCaller].target_rule_count = 3;
  source_.rules[kCaller] =
      rule_set_of({addr(kPrefix, kIpv4, {}, 0), addr(kPrefix, kIpv6, {}, 0), host("*")});
  ASSERT_TRUE(query("localhost"));
  EXPECT_EQ(query("localhost")->dns_nxdomain_ppm, 1'000'000u);
  EXPECT_EQ(query(std::nullopt), std::nullopt);
}

TEST_F(QueryResolution, RulesThatNeedAnEndpointNeverMatch) {
  source_.records[kCaller] = record_with_latency(1, 4);
  source_.rules[kCaller] =
      rule_set_of({addr(kPrefix, kIpv4, {}, 0), addr(kExact, kIpv4, ipv4(127, 0, 0, 1)),
                   ports(host("a.b.c"), 53, 0), protocol(host("*.b.c"), kDatagram)});
  EXPECT_EQ(query("a.b.c"), std::nullopt);
  EXPECT_EQ(applied(), 0u);

  source_.rules[kCaller][3] = sni("*.b.c");  // a TLS name rule with no restriction
  EXPECT_EQ(query(std::nullopt, "x.b.c")->latency_ns, 1u);
}

TEST_F(QueryResolution, PairCheckAsForCalls) {
  source_.records[kCaller] = record_with_latency(1, 1);
  source_.rules[kCaller] = rule_set_of({host("a.b.c")});
  source_.on_rule_read = [this](uint32_t slot) { source_.records[slot].sequence += 2; };
  EXPECT_EQ(query("a.b.c"), std::nullopt);
  EXPECT_EQ(retries(), 3u);

  // A record that drops its rules while they are read applies to any name.
  source_.on_rule_read = [this](uint32_t slot) {
    source_.records[slot].sequence += 2;
    source_.records[slot].target_rule_count = 0;
  };
  EXPECT_EQ(query("d.e")->latency_ns, 1u);
  EXPECT_EQ(retries(), 4u);
  EXPECT_EQ(applied(), 0u);
}


// ---- With the shared region ----

using testing_support::WithRegion;


TEST_F(WithRegion, ResolutionReadsOwnerAndCaller) {
  EXPECT_EQ(in_child([&] {
              setenv("QUARVELIX_CONFIG_SHM", name_.c_str(), 1);
              setenv("QUARVELIX_SHM_OPEN_MODE", "creator", 1);
              // The first resolution attaches the region; it is empty, so nothing applies.
              CHILD_CHECK(!for_endpoint(-1, std::nullopt));
              CHILD_CHECK(shm_region() != nullptr);
              auto region = control::Region::open(name_);
              CHILD_CHECK(region);

              const uint32_t me = slot_of(current_tid());
              const uint32_t owner = (me + 1) % QUARVELIX_THREAD_SLOTS;
              region->write_thread(me, record_with_latency(1));
              region->write_thread(owner, record_with_latency(2));
              store_u64(binding_entry(region->data(), 50), owner);

              CHILD_CHECK(for_endpoint(50, std::nullopt)->latency_ns == 2);
              CHILD_CHECK(for_endpoint(51, std::nullopt)->latency_ns == 1);
              CHILD_CHECK(copied(runtime_config_for_fd(-1))->latency_ns == 1);
              region->write_thread(owner, QuarvelixConfig{});  // invalid: no magic
              CHILD_CHECK(for_endpoint(50, std::nullopt)->latency_ns == 1);
              return 0;
            }),
            0);
}

TEST_F(WithRegion, AddressRulesMatchTheCallsAddressArgument) {
  EXPECT_EQ(in_child([&] {
              auto region = attach();
              CHILD_CHECK(region);
              const uint32_t me = slot_of(current_tid());
              const RuleSet rules = rule_set_of({addr(kExact, kIpv4, ipv4(127, 0, 0, 1))});
              region->write_thread(me, record_with_latency(9, 1), &rules);

              sockaddr_in to{};
              to.sin_family = AF_INET;
              to.sin_port = htons(9);
              to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
              const auto* a = reinterpret_cast<const sockaddr*>(&to);
              const uint64_t applied = reload_applied_total().load();
              CHILD_CHECK(copied(runtime_config_for_addr_or_fd(-1, a, sizeof to))->latency_ns == 9);
              CHILD_CHECK(reload_applied_total().load() == applied + 1);
              to.sin_addr.s_addr = htonl(0x7F000002);
              CHILD_CHECK(!runtime_config_for_addr_or_fd(-1, a, sizeof to));
              CHILD_CHECK(!runtime_config_for_fd(-1));  // no endpoint at all
              return 0;
            }),
            0);
}

TEST_F(WithRegion, LookupsUseTheCallingThreadsRecordAndRules) {
  EXPECT_EQ(in_child([&] {
              setenv("QUARVELIX_CONFIG_SHM", name_.c_str(), 1);
              setenv("QUARVELIX_SHM_OPEN_MODE", "creator", 1);
              // The first lookup attaches the region; its record is empty.
              CHILD_CHECK(!runtime_dns_config_for_current_thread());
              CHILD_CHECK(shm_region() != nullptr);
              auto region = control::Region::open(name_);
              CHILD_CHECK(region);

              const uint32_t me = slot_of(current_tid());
              auto record = record_with_latency(0);
              record.dns_timeout_ms = 1500;
              region->write_thread(me, record);
              CHILD_CHECK(copied(runtime_dns_config_for_current_thread())->dns_timeout_ms == 1500);
              CHILD_CHECK(copied(runtime_dns_config_for_query("x.y", {}))->dns_timeout_ms == 1500);

              record.target_rule_count = 1;
              const RuleSet rules = rule_set_of({host("*.b.c")});
              region->write_thread(me, record, &rules);
              const uint64_t applied = reload_applied_total().load();
              CHILD_CHECK(copied(runtime_dns_config_for_query("a.b.c", {}))->dns_timeout_ms ==
                          1500);
              CHILD_CHECK(reload_applied_total().load() == applied + 1);
              CHILD_CHECK(!runtime_dns_config_for_query("d.e", std::nullopt));
              CHILD_CHECK(!runtime_dns_config_for_current_thread());

              // A descriptor bound to a configured slot does not help a lookup whose own
              // slot has no valid record.
              const uint32_t other = (me + 1) % QUARVELIX_THREAD_SLOTS;
              region->write_thread(other, record_with_latency(5));
              store_u64(binding_entry(region->data(), 60), other);
              region->write_thread(me, QuarvelixConfig{});
              CHILD_CHECK(!runtime_dns_config_for_current_thread());
              return 0;
            }),
            0);
}

// A default that a controller keeps rewriting is used whole or not at all: the record's
// fields and the rule applied with it always come from one version.
TEST_F(WithRegion, DefaultIsNeverUsedTorn) {
  EXPECT_EQ(in_child([&] {
              auto region = attach();
              CHILD_CHECK(region);
              auto version = [](uint64_t v) {
                QuarvelixConfig record = record_with_latency(v, 1);
                record.loss_ppm = v;
                record.dns_nxdomain_ppm = v;
                RuleSet rules{};
                rules[0].enabled = 1;
                rules[0].address_match = kPrefix;
                rules[0].family = kIpv4;
                rules[0].port_low = v;  // becomes target_port when the rule applies
                rules[0].port_high = 65535;
                return std::pair{record, rules};
              };
              const auto [first, first_rules] = version(1);
              region->write_default(first, &first_rules);
              std::atomic<bool> stop{false};
              std::thread writer([&] {
                for (uint64_t v = 2; !stop.load(std::memory_order_relaxed); v = v % 50 + 1) {
                  const auto [record, rules] = version(v);
                  region->write_default(record, &rules);
                  // Pauses now and then, or a reader of the pair would rarely get through.
                  if (v % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(20));
                }
              });
              int seen = 0;
              bool torn = false;
              const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
              while (seen < 2'000 && std::chrono::steady_clock::now() < deadline) {
                const auto config = for_endpoint(-1, kWeb);
                if (!config) continue;
                ++seen;
                torn |= config->loss_ppm != config->latency_ns ||
                        config->dns_nxdomain_ppm != config->latency_ns ||
                        config->target_port != config->latency_ns;
              }
              stop = true;
              writer.join();
              CHILD_CHECK(!torn);
              CHILD_CHECK(seen > 0);
              // A writer that never finishes leaves nothing to use.
              begin_record_write(default_record(region->data()));
              CHILD_CHECK(!for_endpoint(-1, kWeb));
              return 0;
            }),
            0);
}

// In a sparse region resolution reads only the slots the slot map backs, and the
// default; the thread's own empty slot costs no memory.
TEST_F(WithRegion, SparseRegionSlotsAreReadOnlyWhenBacked) {
  control::Reservation made = control::Region::create_sparse(name_, 16);
  ASSERT_TRUE(made.region);
  made.region->write_default(record_with_latency(3));
  auto allocated = [&] {
    struct stat st;
    stat(("/dev/shm" + name_).c_str(), &st);
    return uint64_t(st.st_blocks) * 512;
  };
  EXPECT_EQ(in_child([&] {
              setenv("QUARVELIX_CONFIG_SHM", name_.c_str(), 1);
              const uint64_t before = allocated();
              CHILD_CHECK(for_endpoint(-1, kWeb)->latency_ns == 3);
              CHILD_CHECK(copied(runtime_dns_config_for_query("a.b.c", {}))->latency_ns == 3);
              CHILD_CHECK(allocated() == before);
              auto region = control::Region::open(name_);
              CHILD_CHECK(region && region->write_thread(slot_of(current_tid()), record_with_latency(1)));
              CHILD_CHECK(for_endpoint(-1, kWeb)->latency_ns == 1);
              return 0;
            }),
            0);
}

}  // namespace
}  // namespace quarvelix
