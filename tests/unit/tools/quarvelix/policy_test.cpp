/*
 * Tests the path of a policy from text to record and rules, and back. Options or a policy file
 * become a PolicySettings, where each value keeps the origin that messages quote; apply_settings
 * turns it into a QuarvelixConfig and build_scope turns its targets into rules. render_settings
 * and render_scope go the other way, and many tests feed their output in again and compare bytes.
 * Refusals arrive as UsageError and are matched by text, and a refused change must leave the
 * record as it was. Records start from empty_config or from the command's defaults, which decides
 * what has to be rendered.
 */
#include "policy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "policy_text.h"
#include "shm_contract.h"

namespace quarvelix::cli {
namespace {

using control::empty_config;

// A fixed time in place of a clock, so that the start a ramp or cycle stores can be compared
// exactly, and two applications of the same options give equal bytes.
constexpr uint64_t kNow = 123'456'789'000;

using Options = std::vector<std::pair<std::string, std::string>>;

// The settings as the command line gives them, each named by its option.
PolicySettings from_options(const Options& options, const std::vector<std::string>& targets = {}) {
  PolicySettings policy;
  // The origin is the option with its dashes, which is how a refusal of it begins. The key has no
  // dashes. A name given twice keeps its last text.
  for (const auto& [name, text] : options) policy.settings[name] = {text, "--" + name};
  for (const std::string& target : targets) policy.targets.push_back({target, "--target"});
  return policy;
}

// Works on its own copy of the record and returns it, so a test can layer one set of options on
// the result of another. A refusal is not caught here and fails the calling test.
QuarvelixConfig applied(const Options& options, QuarvelixConfig record = empty_config()) {
  apply_settings(from_options(options), kNow, record);
  return record;
}

// Turns a refusal into its text. An action that throws nothing gives "(accepted)", which matches
// none of the expected refusals, so a missing refusal shows as a failure. Other exception types
// pass through.
std::string message_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const UsageError& error) {
    return error.what();
  }
  return "(accepted)";
}

// Compares every byte of the record, so a stray write to a field that a test does not mention is
// caught as well.
bool same_record(const QuarvelixConfig& a, const QuarvelixConfig& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Each option sets exactly the fields it stands for: the whole record is compared.
TEST(ApplySettings, EachOptionSetsItsFieldsAndNothingElse) {
  // expect edits an empty record by hand into what the options should produce. A field it leaves
  // alone must come out of apply_settings as empty_config had it.
  struct Case {
    Options options;
    std::function<void(QuarvelixConfig&)> expect;
  };
  // Shares are stored in parts per million: 1% is 10,000 and 0.5% is 5,000. Rates are stored in
  // bits per second, so 125kB/s is 125,000 × 8 = 1,000,000, the same as 1mbit. Durations go to
  // nanoseconds or milliseconds, as the field's suffix says.
  const Case cases[] = {
      {{{"latency", "100ms"}}, [](auto& r) { r.latency_ns = 100'000'000; }},
      {{{"jitter", "10ms"}}, [](auto& r) { r.jitter_ns = 10'000'000; }},
      {{{"loss", "1%"}}, [](auto& r) { r.loss_ppm = 10'000; }},
      {{{"loss", "0.5%"}}, [](auto& r) { r.loss_ppm = 5'000; }},
      {{{"loss", "1000ppm"}}, [](auto& r) { r.loss_ppm = 1'000; }},
      {{{"burst", "4"}}, [](auto& r) { r.burst_len = 4; }},
      // Each direction gets the rate (a bucket of its own), and a direction's own
      // option wins for that direction whichever comes first.
      {{{"rate", "1mbit"}},
       [](auto& r) { r.uplink_bandwidth_bps = r.downlink_bandwidth_bps = 1'000'000; }},
      {{{"rate", "125kB/s"}},
       [](auto& r) { r.uplink_bandwidth_bps = r.downlink_bandwidth_bps = 1'000'000; }},
      {{{"downlink-rate", "64kbit"}, {"rate", "1mbit"}},
       [](auto& r) {
         r.uplink_bandwidth_bps = 1'000'000;
         r.downlink_bandwidth_bps = 64'000;
       }},
      {{{"connect-timeout", "2s"}}, [](auto& r) { r.connect_timeout_ms = 2'000; }},
      {{{"recv-timeout", "500ms"}}, [](auto& r) { r.recv_timeout_ms = 500; }},
      {{{"reset-after", "10KB"}},
       [](auto& r) {
         // KB counts in thousands, so 10KB is 10,000, while the 1KiB of the next case is 1,024.
         // With no kind after the size, the error is a reset.
         r.reset_after_bytes = 10'000;
         r.reset_error_kind = QUARVELIX_CONN_ERROR_RESET;
       }},
      {{{"reset-after", "1KiB:unreachable"}},
       [](auto& r) {
         r.reset_after_bytes = 1'024;
         r.reset_error_kind = QUARVELIX_CONN_ERROR_UNREACHABLE;
       }},
      {{{"conn-error", "refused:5%"}},
       [](auto& r) {
         // The part after the colon is the probability: 5% is 50,000 ppm. The next case leaves it
         // out and gets 1,000,000, an error on every try.
         r.conn_error_kind = QUARVELIX_CONN_ERROR_REFUSED;
         r.conn_error_ppm = 50'000;
       }},
      {{{"conn-error", "reset"}},
       [](auto& r) {
         r.conn_error_kind = QUARVELIX_CONN_ERROR_RESET;
         r.conn_error_ppm = 1'000'000;
       }},
      {{{"duplicate", "1%"}, {"duplicate-max", "3"}},
       [](auto& r) {
         r.duplicate_ppm = 10'000;
         r.duplicate_max_count = 3;
       }},
      {{{"reorder", "1%"}, {"reorder-window", "3"}, {"reorder-hold", "20ms"}},
       [](auto& r) {
         r.reorder_ppm = 10'000;
         r.reorder_window = 3;
         r.reorder_max_delay_ns = 20'000'000;
       }},
      {{{"dns-delay", "200ms"}}, [](auto& r) { r.dns_delay_ns = 200'000'000; }},
      {{{"dns-timeout", "1s"}}, [](auto& r) { r.dns_timeout_ms = 1'000; }},
      {{{"nxdomain", "100%"}}, [](auto& r) { r.dns_nxdomain_ppm = 1'000'000; }},
      {{{"uplink-latency", "20ms"}, {"downlink-loss", "2%"}, {"downlink-rate", "64kbit"}},
       [](auto& r) {
         r.uplink_latency_ns = 20'000'000;
         r.downlink_loss_ppm = 20'000;
         r.downlink_bandwidth_bps = 64'000;
       }},
      {{{"uplink-jitter", "1ms"},
        {"uplink-burst", "2"},
        {"uplink-rate", "1gbit"},
        {"downlink-latency", "5ms"},
        {"downlink-jitter", "2ms"},
        {"downlink-burst", "3"},
        {"uplink-loss", "1ppm"}},
       [](auto& r) {
         r.uplink_jitter_ns = 1'000'000;
         r.uplink_burst_len = 2;
         r.uplink_bandwidth_bps = 1'000'000'000;
         r.downlink_latency_ns = 5'000'000;
         r.downlink_jitter_ns = 2'000'000;
         r.downlink_burst_len = 3;
         r.uplink_loss_ppm = 1;
       }},
      {{{"gemodel", "1%,10%"}},
       [](auto& r) {
         // Two values are the least this option takes. The loss in the bad state, left out here,
         // becomes 100%, and the loss in the good state stays at the empty record's value.
         r.ge_enabled = 1;
         r.ge_p_good_to_bad_ppm = 10'000;
         r.ge_p_bad_to_good_ppm = 100'000;
         r.ge_loss_bad_ppm = 1'000'000;
       }},
      {{{"ramp", "30s"}},
       [](auto& r) {
         // The schedule needs a starting point as well as a length, so the time handed to
         // apply_settings is stored with it.
         r.schedule_mode = QUARVELIX_SCHEDULE_RAMP;
         r.schedule_a_ns = 30'000'000'000;
         r.schedule_start_ns = kNow;
       }},
      {{{"on", "10s"}, {"off", "20s"}},
       [](auto& r) {
         // The on time goes to the a field and the off time to the b field. A ramp uses the a
         // field for its whole length, so the mode decides how that field reads.
         r.schedule_mode = QUARVELIX_SCHEDULE_CYCLE;
         r.schedule_a_ns = 10'000'000'000;
         r.schedule_b_ns = 20'000'000'000;
         r.schedule_start_ns = kNow;
       }},
      {{{"max-calls", "3"}},
       [](auto& r) {
         // One budget is enough to switch the guard on. Without a budget-action, running out of
         // budget is an error of the reset kind.
         r.session_guard_enabled = 1;
         r.session_max_operations = 3;
         r.session_action = QUARVELIX_SESSION_ACTION_ERROR;
         r.session_error_kind = QUARVELIX_CONN_ERROR_RESET;
       }},
      {{{"max-bytes-up", "1KB"}, {"max-bytes-down", "2KB"}, {"budget-action", "drop"}},
       [](auto& r) {
         r.session_guard_enabled = 1;
         r.session_max_uplink_bytes = 1'000;
         r.session_max_downlink_bytes = 2'000;
         r.session_action = QUARVELIX_SESSION_ACTION_DROP;
       }},
      {{{"max-duration", "5s"}, {"budget-action", "timeout:2s"}},
       [](auto& r) {
         // The time after the colon belongs to the action and is stored apart from the budget:
         // 5,000 ms until it runs out, then a 2,000 ms time-out.
         r.session_guard_enabled = 1;
         r.session_max_duration_ms = 5'000;
         r.session_action = QUARVELIX_SESSION_ACTION_TIMEOUT;
         r.session_timeout_ms = 2'000;
       }},
      {{{"truncate", "10"}},
       [](auto& r) {
         // Choosing a rewrite also fills in what was not said: it applies to every payload,
         // 1,000,000 ppm, and the output length has no bound, UINT64_MAX. Both would otherwise
         // keep the empty record's values.
         r.payload_mutation_enabled = 1;
         r.payload_mutation_kind = QUARVELIX_MUTATION_TRUNCATE;
         r.truncate_len = 10;
         r.payload_mutation_ppm = 1'000'000;
         r.payload_max_output_len = UINT64_MAX;
       }},
      {{{"corrupt", "3:7"}, {"payload-probability", "5%"}, {"payload-max-output", "64KiB"}},
       [](auto& r) {
         // The text is COUNT:SEED. The stated probability and output bound take the place of the
         // defaults seen in the truncate case: 5% gives 50,000 ppm and 64KiB gives 65,536.
         r.payload_mutation_enabled = 1;
         r.payload_mutation_kind = QUARVELIX_MUTATION_CORRUPT;
         r.corrupt_count = 3;
         r.corrupt_seed = 7;
         r.payload_mutation_ppm = 50'000;
         r.payload_max_output_len = 65'536;
       }},
      {{{"insert", "4:a:\\x00\\n"}},
       [](auto& r) {
         // The first colon ends the offset and the second is data. The parser receives the escapes
         // as text and turns each into one byte, so a, colon, NUL and newline make 4 bytes. The
         // length is stored beside them because a NUL may stand among the bytes.
         r.payload_mutation_enabled = 1;
         r.payload_mutation_kind = QUARVELIX_MUTATION_INSERT;
         r.insert_offset = 4;
         std::memcpy(r.insert_bytes, "a:\0\n", 4);
         r.insert_len = 4;
         r.payload_mutation_ppm = 1'000'000;
         r.payload_max_output_len = UINT64_MAX;
       }},
      {{{"replace", "HTTP/1.1 200=HTTP/1.1 503"}, {"payload-direction", "down"}},
       [](auto& r) {
         // FIND and WITH are 12 bytes each here and carry their own lengths, since neither field
         // relies on a terminator. The direction narrows the rewrite to what is received.
         r.payload_mutation_enabled = 1;
         r.payload_mutation_kind = QUARVELIX_MUTATION_REPLACE;
         std::memcpy(r.replace_find, "HTTP/1.1 200", 12);
         r.replace_find_len = 12;
         std::memcpy(r.replace_with, "HTTP/1.1 503", 12);
         r.replace_with_len = 12;
         r.payload_direction = QUARVELIX_PAYLOAD_DOWNLINK;
         r.payload_mutation_ppm = 1'000'000;
         r.payload_max_output_len = UINT64_MAX;
       }},
      {{{"mark-first-byte", "true"},
        {"payload-dry-run", "true"},
        {"payload-min-len", "2"},
        {"payload-max-len", "1KB"},
        {"payload-every", "3"}},
       [](auto& r) {
         // The conditions are stored next to the rewrite, and a dry run still counts as an enabled
         // rewrite. 1KB is 1,000 here too.
         r.payload_mutation_enabled = 1;
         r.payload_mutation_kind = QUARVELIX_MUTATION_SET_FIRST_BYTE;
         r.payload_dry_run = 1;
         r.payload_min_len = 2;
         r.payload_max_len = 1'000;
         r.payload_every_n = 3;
         r.payload_mutation_ppm = 1'000'000;
         r.payload_max_output_len = UINT64_MAX;
       }},
      {{{"swap", "0,5"}},
       [](auto& r) {
         // The first position is 0, which the empty record holds already, so the second index is
         // the one to expect.
         r.payload_mutation_enabled = 1;
         r.payload_mutation_kind = QUARVELIX_MUTATION_SWAP;
         r.swap_index_b = 5;
         r.payload_mutation_ppm = 1'000'000;
         r.payload_max_output_len = UINT64_MAX;
       }},
      {{{"seed", "42"}}, [](auto& r) { r.seed = 42; }},
      {{{"loss-as", "network"}, {"loss-rto", "50ms"}, {"loss-give-up", "3"}},
       [](auto& r) {
         r.loss_model = QUARVELIX_LOSS_MODEL_NETWORK;
         r.loss_rto_ns = 50'000'000;
         r.loss_give_up = 3;
       }},
      {{{"loss-as", "error"}}, [](auto&) {}},
      {{{"jitter-dist", "paretonormal"}, {"jitter-correlation", "75%"}},
       [](auto& r) {
         // A correlation is a share like the losses, so 75% is stored as 750,000 ppm.
         r.jitter_distribution = QUARVELIX_JITTER_PARETO_NORMAL;
         r.jitter_correlation_ppm = 750'000;
       }},
      {{{"rate-burst", "20ms"}}, [](auto& r) { r.bandwidth_burst_ns = 20'000'000; }},
      {{{"rate-burst", "2s"}}, [](auto&) {}},  // two seconds is the record's 0
      {{{"timeout-at-once", "false"}}, [](auto& r) { r.timeout_mode = QUARVELIX_TIMEOUT_WAIT; }},
  };
  for (const Case& c : cases) {
    // Names the case by its first option in a failure message, as the same assertions run for the
    // whole table.
    SCOPED_TRACE(c.options.front().first + " " + c.options.front().second);
    QuarvelixConfig expected = empty_config();
    c.expect(expected);
    const QuarvelixConfig got = applied(c.options);
    EXPECT_TRUE(same_record(got, expected));
    // The record must also pass the contract's own check, so a combination the options accept
    // cannot be one that a reader of the record would turn down.
    EXPECT_TRUE(is_valid(got));
  }
}

// A refusal names the option, the value and what is allowed; bounds are the record's.
TEST(ApplySettings, RefusalsNameTheOptionAndTheAllowedRange) {
  // A null message marks a case that has to be accepted. Other messages are looked for as a part
  // of the refusal, so a case may stop before the end of a long text.
  struct Case {
    Options options;
    const char* message;
  };
  // Bounds are probed on both sides: 60s passes, 61s does not, and 60.000000001s is refused for a
  // single nanosecond too many. The units follow the option, so a value below one millisecond's
  // step is refused where the field counts milliseconds: 1500us would be 1.5 ms.
  const Case cases[] = {
      {{{"latency", "60s"}}, nullptr},
      {{{"latency", "61s"}}, "--latency: \"61s\" is out of range (0 to 60s)"},
      {{{"jitter", "60.000000001s"}}, "--jitter: \"60.000000001s\" is out of range (0 to 60s)"},
      {{{"loss", "100%"}}, nullptr},
      {{{"loss", "150%"}}, "--loss: \"150%\" is out of range (0 to 100%)"},
      {{{"nxdomain", "1000001ppm"}}, "--nxdomain: \"1000001ppm\" is out of range (0 to 100%)"},
      {{{"rate", "100gbit"}}, nullptr},
      {{{"rate", "101gbit"}}, "--rate: \"101gbit\" is out of range (0 to 100gbit)"},
      {{{"burst", "1000001"}}, "--burst: \"1000001\" is out of range (0 to 1000000)"},
      {{{"reorder-window", "1000001"}}, "--reorder-window: \"1000001\" is out of range"},
      {{{"latency", "100"}}, "--latency: \"100\" needs a unit (ns, us, ms, s, min, h)"},
      {{{"latency", "100sec2"}}, "--latency: unknown unit \"sec2\" in \"100sec2\""},
      {{{"rate", "1mbps"}}, "--rate: \"1mbps\" is ambiguous"},
      {{{"connect-timeout", "1500us"}},
       "--connect-timeout: \"1500us\" is not a whole number of milliseconds"},
      {{{"conn-error", "refuse"}},
       "--conn-error: \"refuse\" is not one of reset, refused, unreachable"},
      {{{"conn-error", "refused:150%"}}, "--conn-error: \"150%\" is out of range (0 to 100%)"},
      {{{"reset-after", "1KB:boom"}}, "--reset-after: \"boom\" is not one of"},
      {{{"truncate", "10"}, {"corrupt", "3"}}, "only one payload rewrite at a time"},
      {{{"corrupt", "0"}}, "--corrupt: needs a count above 0"},
      {{{"insert", "0:"}}, "--insert: inserts 1 to 64 bytes, not 0"},
      {{{"insert", "0:" + std::string(65, 'x')}}, "--insert: inserts 1 to 64 bytes, not 65"},
      {{{"insert", "0:\\xZZ"}}, "\\x needs two hex digits"},
      {{{"insert", "0:\\q"}}, "unknown escape \\q"},
      {{{"replace", "=x"}}, "--replace: FIND must be 1 to 32 bytes, not 0"},
      {{{"replace", "abc"}}, "--replace: \"abc\" needs FIND=WITH"},
      {{{"swap", "1,1"}}, "--swap: swaps two different positions"},
      {{{"swap", "1"}}, "--swap: \"1\" needs two positions"},
      {{{"gemodel", "1%"}}, "--gemodel: \"1%\" needs P,R[,BAD[,GOOD]]"},
      {{{"gemodel", "1%,200%"}}, "--gemodel: \"200%\" is out of range (0 to 100%)"},
      {{{"budget-action", "timeout"}}, "--budget-action: timeout needs a duration"},
      {{{"budget-action", "explode"}}, "--budget-action: \"explode\" is not one of drop"},
      {{{"on", "10s"}}, "--on: needs --off as well"},
      {{{"off", "10s"}}, "--off: needs --on as well"},
      {{{"ramp", "10s"}, {"on", "1s"}, {"off", "1s"}},
       "--ramp: a ramp and an on/off cycle cannot be combined"},
      {{{"ramp", "0"}}, "--ramp: needs a duration above 0"},
      {{{"payload-direction", "sideways"}},
       "--payload-direction: \"sideways\" is not one of both, up, down"},
      {{{"payload-dry-run", "perhaps"}}, "--payload-dry-run: \"perhaps\" is neither on nor off"},
      {{{"lattency", "1ms"}}, "--lattency: unknown setting"},
      {{{"loss-as", "packets"}}, "--loss-as: \"packets\" is not one of network, error"},
      {{{"loss-rto", "61s"}}, "--loss-rto: \"61s\" is out of range (0 to 60s)"},
      {{{"loss-give-up", "1000001"}}, "--loss-give-up: \"1000001\" is out of range"},
      {{{"jitter-dist", "gauss"}},
       "--jitter-dist: \"gauss\" is not one of uniform, normal, pareto, paretonormal"},
      {{{"jitter-correlation", "101%"}}, "--jitter-correlation: \"101%\" is out of range"},
      {{{"rate-burst", "500us"}}, "--rate-burst: \"500us\" is out of range (1ms to 60s)"},
      {{{"rate-burst", "off"}}, "--rate-burst: \"off\""},
      {{{"rate-burst", "2min"}}, "--rate-burst: \"2min\" is out of range (1ms to 60s)"},
      {{{"timeout-at-once", "maybe"}}, "--timeout-at-once: \"maybe\" is neither on nor off"},
      {{{"burst", "1.0"}}, "--burst: \"1.0\" is not a whole number"},
      // Settings that contradict each other name both.
      {{{"payload-min-len", "10"}, {"payload-max-len", "5"}},
       "--payload-min-len 10B is above --payload-max-len 5B: no payload would be rewritten"},
      {{{"payload-min-len", "5"}, {"payload-max-len", "5"}}, nullptr},
      {{{"payload-min-len", "10"}, {"payload-max-len", "0"}}, nullptr},  // 0: no limit
      {{{"on", "1s"}, {"off", "off"}},
       "--on: \"1s\" contradicts --off \"off\": a cycle needs two durations"},
      {{{"on", "off"}, {"off", "2s"}}, "--on: \"off\" contradicts --off \"2s\""},
      {{{"on", "off"}, {"off", "off"}}, nullptr},
      // A message quotes a short prefix of a value of any length.
      {{{"latency", std::string(1'000'000, '9') + "ms"}},
       "--latency: \"9999999999999999999999999999999999999999...\" is too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.front().first + " " + c.options.front().second);
    QuarvelixConfig record = empty_config();
    // A value that differs from the empty record, so that a refusal which resets the record is
    // noticed as well as one that applies half of the change.
    record.latency_ns = 5;
    const QuarvelixConfig before = record;
    const std::string message =
        message_of([&] { apply_settings(from_options(c.options), kNow, record); });
    if (c.message == nullptr) {
      EXPECT_EQ(message, "(accepted)");
      // An accepted case may change the record, so the comparison with the earlier copy is
      // skipped.
      continue;
    }
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    EXPECT_TRUE(same_record(record, before)) << "a refused policy changed the record";
  }
}

// set changes one half of a pair: the other half is the running policy's.
TEST(ApplySettings, ContradictingTheRunningPolicyIsRefused) {
  // The maximum is already in the record and is not part of the next call, so the contradiction
  // can be found only by comparing the new setting with the stored value: 1KB is 1,000 and lies
  // above 100.
  QuarvelixConfig record = applied({{"payload-max-len", "100"}});
  const QuarvelixConfig before = record;
  EXPECT_EQ(message_of([&] {
              apply_settings(from_options({{"payload-min-len", "1KB"}}), kNow, record);
            }),
            "--payload-min-len 1KB is above the running policy's --payload-max-len 100B: no "
            "payload would be rewritten");
  // The running policy stays whole, because the refusal comes before anything is written to the
  // record that the caller holds.
  EXPECT_TRUE(same_record(record, before));
}

// A running policy changes setting by setting: what is not given keeps its value, "off"
// and 0 switch a fault off, and defaults never override what a record already has.
TEST(ApplySettings, ChangesKeepWhatIsNotGiven) {
  // Sets up values that later steps must keep, such as the 5% payload probability and the drop
  // action. Both differ from what the options would fill in by themselves, which makes an unwanted
  // default visible.
  QuarvelixConfig record = applied({{"latency", "100ms"},
                                    {"loss", "1%"},
                                    {"corrupt", "2"},
                                    {"payload-probability", "5%"},
                                    {"max-calls", "9"},
                                    {"budget-action", "drop"},
                                    {"ramp", "10s"}});
  // One step with four kinds of change: loss goes off, truncate takes the place of corrupt, the
  // call budget is removed and a byte budget comes in.
  record = applied(
      {{"loss", "off"}, {"truncate", "4"}, {"max-calls", "0"}, {"max-bytes-up", "1KB"}}, record);
  EXPECT_EQ(record.latency_ns, 100'000'000u);
  EXPECT_EQ(record.loss_ppm, 0u);
  EXPECT_EQ(record.payload_mutation_kind, QUARVELIX_MUTATION_TRUNCATE);
  // Still the 5% given at first. A new rewrite on a record that has one already does not bring
  // back the 1,000,000 ppm default.
  EXPECT_EQ(record.payload_mutation_ppm, 50'000u);
  EXPECT_EQ(record.session_action, QUARVELIX_SESSION_ACTION_DROP);
  // Removing the call budget does not switch the guard off, since the byte budget of the same step
  // is now set.
  EXPECT_EQ(record.session_guard_enabled, 1u);
  EXPECT_EQ(record.schedule_mode, QUARVELIX_SCHEDULE_RAMP);

  // Takes away what is left. 0 does for the latency and the budget what "off" does for the rewrite
  // and the ramp.
  record = applied({{"truncate", "off"}, {"max-bytes-up", "0"}, {"ramp", "off"}, {"latency", "0"}},
                   record);
  EXPECT_EQ(record.payload_mutation_enabled, 0u);
  // With the last budget gone the guard goes off too, although the command line has no option that
  // says so directly.
  EXPECT_EQ(record.session_guard_enabled, 0u);
  EXPECT_EQ(record.schedule_mode, QUARVELIX_SCHEDULE_NONE);
  // The start time is cleared together with the mode; a stale one would keep the record from
  // matching a record without a schedule.
  EXPECT_EQ(record.schedule_start_ns, 0u);
  EXPECT_EQ(record.latency_ns, 0u);
  EXPECT_TRUE(render_settings(record).empty());
}

TEST(RenderSettings, SameUnitsAsTheOptions) {
  // The inputs are spelled differently from what is expected back: 0.1s returns as 100ms, 5000ppm
  // as 0.5%, 125kB/s as 1mbit, 2000ms as 2s and 10240 as 10KiB. A setting has one rendering,
  // however it was typed.
  const auto rendered = render_settings(applied({{"latency", "0.1s"},
                                                 {"loss", "5000ppm"},
                                                 {"conn-error", "refused:5%"},
                                                 {"rate", "125kB/s"},
                                                 {"connect-timeout", "2000ms"},
                                                 {"reset-after", "10240"},
                                                 {"on", "10s"},
                                                 {"off", "20s"}}));
  // A record without the command's defaults (as older controllers write it) shows the
  // loss model, burst and time-outs it keeps.
  const std::vector<std::pair<std::string, std::string>> expected = {{"latency", "100ms"},
                                                                     {"loss", "0.5%"},
                                                                     {"loss-as", "error"},
                                                                     {"rate", "1mbit"},
                                                                     {"rate-burst", "2s"},
                                                                     {"connect-timeout", "2s"},
                                                                     {"timeout-at-once", "true"},
                                                                     {"conn-error", "refused:5%"},
                                                                     {"reset-after", "10KiB"},
                                                                     {"on", "10s"},
                                                                     {"off", "20s"}};
  // Order counts in this comparison. It is the renderer's own and not that of the options:
  // conn-error is given before rate above, but comes after the time-outs here.
  EXPECT_EQ(rendered, expected);
}

// What show prints can be given back to run and gives the same record.
// The command's own records: losses as a network shows them, time-outs that wait, a 20 ms
// burst; show names them where the faults they shape are on, and what a user states wins.
TEST(ApplySettings, CommandDefaults) {
  QuarvelixConfig defaults = empty_config();
  // Edits the record in place. It changes how faults behave and turns none on, so the rendering
  // further down is empty.
  apply_command_defaults(defaults);
  EXPECT_EQ(defaults.loss_model, QUARVELIX_LOSS_MODEL_NETWORK);
  EXPECT_EQ(defaults.timeout_mode, QUARVELIX_TIMEOUT_WAIT);
  EXPECT_EQ(defaults.bandwidth_burst_ns, kDefaultRateBurstNs);
  EXPECT_TRUE(render_settings(defaults).empty()) << "nothing to show without a fault";

  // Each option switches on a fault that one of the defaults shapes, which makes the loss model
  // and the burst appear. The waiting time-out is the command's default and is not listed, whereas
  // a record that gives up at once shows timeout-at-once.
  const QuarvelixConfig record =
      applied({{"loss", "2%"}, {"rate", "1mbit"}, {"connect-timeout", "1s"}}, defaults);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"loss", "2%"}, {"loss-as", "network"}, {"rate", "1mbit"}, {"rate-burst", "20ms"},
      {"connect-timeout", "1s"}};
  EXPECT_EQ(render_settings(record), expected);

  // States the opposite of each default. These happen to be the values of a record that never had
  // the defaults, so they must be written over them and not taken for "not given".
  const QuarvelixConfig stated =
      applied({{"loss-as", "error"}, {"rate-burst", "2s"}, {"timeout-at-once", "true"}}, defaults);
  EXPECT_EQ(stated.loss_model, QUARVELIX_LOSS_MODEL_ERROR);
  // A burst of two seconds is stored as 0, the value that an empty record holds.
  EXPECT_EQ(stated.bandwidth_burst_ns, 0u);
  EXPECT_EQ(stated.timeout_mode, QUARVELIX_TIMEOUT_AT_ONCE);
}

TEST(RenderSettings, ReadsBackAsTheSameRecord) {
  // Each group is one policy, split so that no group holds two rewrites or two schedules, which
  // would be refused. Together they cover small and awkward values, such as 0.0001%, which is 1
  // ppm.
  const Options policies[] = {
      {{"latency", "100ms"},
       {"jitter", "1.5ms"},
       {"loss", "0.0001%"},
       {"burst", "4"},
       {"gemodel", "1%,10%,50%,0.1%"},
       {"rate", "1.5mbit"},
       {"duplicate", "1%"},
       {"duplicate-max", "2"},
       {"reorder", "1%"},
       {"reorder-window", "3"},
       {"reorder-hold", "20ms"},
       {"uplink-latency", "1ms"},
       {"downlink-rate", "64kbit"},
       {"connect-timeout", "2s"},
       {"recv-timeout", "500ms"},
       {"conn-error", "unreachable"},
       {"reset-after", "1MB:refused"},
       {"dns-delay", "200ms"},
       {"dns-timeout", "1s"},
       {"nxdomain", "50%"},
       {"max-calls", "10"},
       {"max-duration", "1.5s"},
       {"budget-action", "timeout:250ms"},
       {"ramp", "30s"},
       {"seed", "7"}},
      {{"truncate", "0"}, {"payload-probability", "0"}, {"payload-max-output", "0"}},
      {{"corrupt", "3:99"}, {"payload-direction", "up"}, {"payload-dry-run", "true"}},
      {{"insert", "2:\\x00=\\\\:\\xff"}},
      {{"replace", "a\\x3db=c=d"}, {"payload-min-len", "1"}, {"payload-every", "2"}},
      {{"mark-first-byte", "true"}, {"max-bytes-down", "5KB"}, {"budget-action", "refused"}},
      {{"swap", "3,1"}, {"on", "1s"}, {"off", "250ms"}},
  };
  for (const Options& options : policies) {
    SCOPED_TRACE(options.front().first);
    // The record made from the typed options is the reference. Fixed time matters here: the ramp
    // and the cycle store kNow in both passes.
    const QuarvelixConfig first = applied(options);
    Options rendered;
    // Takes the rendered pairs as if a user had typed them. The truncate group shows why zeros
    // must be rendered: a probability or output bound of 0 that was left out would come back as
    // 1,000,000 ppm and UINT64_MAX.
    for (const auto& [name, text] : render_settings(first)) rendered.emplace_back(name, text);
    // Compares records and not texts, so the spelling may change as long as the meaning does not.
    // The escaped bytes are put to the test here: \x3d is an equals sign inside FIND and must not
    // return as the one that separates FIND from WITH.
    EXPECT_TRUE(same_record(applied(rendered), first));
  }
  // The command's own records read back onto its defaults, whichever way the loss model,
  // the burst and the time-outs were set.
  QuarvelixConfig defaults = empty_config();
  apply_command_defaults(defaults);
  // The second group asks for what an empty record does anyway: loss as an error, a 2s burst and
  // time-outs at once. If rendering left these out, reading back onto the defaults would give the
  // network model, 20ms and waiting time-outs.
  const Options shaped[] = {
      {{"loss", "2%"},
       {"loss-rto", "300ms"},
       {"loss-give-up", "4"},
       {"jitter", "5ms"},
       {"jitter-dist", "pareto"},
       {"jitter-correlation", "25%"},
       {"rate", "1mbit"},
       {"recv-timeout", "1s"}},
      {{"uplink-loss", "1%"},
       {"loss-as", "error"},
       {"downlink-rate", "1mbit"},
       {"rate-burst", "2s"},
       {"connect-timeout", "1s"},
       {"timeout-at-once", "true"}},
  };
  for (const Options& options : shaped) {
    SCOPED_TRACE(options.front().first);
    const QuarvelixConfig first = applied(options, defaults);
    Options rendered;
    for (const auto& [name, text] : render_settings(first)) rendered.emplace_back(name, text);
    // Both passes start from the same defaults. Starting the second from an empty record would
    // miss the defaults that show does not print.
    EXPECT_TRUE(same_record(applied(rendered, defaults), first));
  }
}

// Covers three rules of merging: a setting given on both sides, settings that shut each other out,
// and targets, which are replaced or kept as a whole.
TEST(Merge, CommandLineOverridesTheFileSettingBySetting) {
  PolicySettings file = from_options(
      {{"latency", "100ms"}, {"loss", "1%"}, {"truncate", "10"}, {"ramp", "5s"}}, {"port=443"});
  file.name = SettingValue{"from-file", "f.toml:1: name"};
  // None of these options has the name of the file's rewrite or its ramp, so a merge by name alone
  // would keep both sides and apply_settings would refuse the result.
  const PolicySettings cli =
      from_options({{"latency", "50ms"}, {"corrupt", "3"}, {"on", "1s"}, {"off", "1s"}});
  PolicySettings merged = merge(file, cli);
  // Given on both sides, so the command line's text wins. The loss below is in the file alone and
  // stays.
  EXPECT_EQ(merged.settings.at("latency").text, "50ms");
  EXPECT_EQ(merged.settings.at("loss").text, "1%");
  EXPECT_FALSE(merged.has("truncate"));  // one rewrite at a time: the command line's
  EXPECT_FALSE(merged.has("ramp"));      // one schedule at a time
  // The command line names no target, which leaves the file's target in force.
  ASSERT_EQ(merged.targets.size(), 1u);
  EXPECT_EQ(merged.name->text, "from-file");

  // Asking for all descriptors is a choice of scope, so it has to push the file's target out. Left
  // in place, the two together would be refused by build_scope.
  PolicySettings all;
  all.all_descriptors = SettingValue{"true", "--all-descriptors"};
  merged = merge(merged, all);
  EXPECT_TRUE(merged.targets.empty());
  // No rules at all is how every descriptor is covered. It differs from giving no target, where
  // build_scope makes three rules.
  EXPECT_TRUE(build_scope(merged).rule_count == 0);
}

// ---- Targets ----

QuarvelixTargetRule address_rule(uint64_t family, const char* text, uint64_t match,
                                 uint64_t prefix = 0) {
  // Zeroed first, because the tests compare whole rules as bytes: an IPv4 address fills 4 bytes of
  // the address field and the rest has to be zero.
  QuarvelixTargetRule rule{};
  rule.enabled = 1;
  rule.family = family;
  rule.address_match = match;
  // An exact match leaves the prefix length at 0. With a prefix match the same 0 means that no bit
  // is compared, so every address of the family matches.
  rule.prefix_len = prefix;
  inet_pton(family == QUARVELIX_FAMILY_IPV4 ? AF_INET : AF_INET6, text, rule.address);
  return rule;
}

// Family, address, ports and protocol stay zero, so that the rule is about names alone. Callers
// pass an empty text for the name that is not used.
QuarvelixTargetRule name_rule(const char* host, const char* sni) {
  QuarvelixTargetRule rule{};
  rule.enabled = 1;
  control::set_text(rule.hostname, host);
  control::set_text(rule.sni, sni);
  return rule;
}

// With no targets the scope is still made of explicit rules: a prefix of length 0 for each IP
// family, and the pattern * for names.
TEST(BuildScope, WithoutTargetsEveryIpPeerAndEveryLookup) {
  const Scope scope = build_scope(PolicySettings{});
  ASSERT_EQ(scope.rule_count, 3u);
  const QuarvelixTargetRule expected[] = {
      address_rule(QUARVELIX_FAMILY_IPV4, "0.0.0.0", QUARVELIX_ADDRESS_MATCH_PREFIX),
      address_rule(QUARVELIX_FAMILY_IPV6, "::", QUARVELIX_ADDRESS_MATCH_PREFIX),
      name_rule("*", "")};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(std::memcmp(&scope.rules[i], &expected[i], sizeof expected[i]), 0) << i;
  }
  // The three rules are recognized as a group and shown as one word, not as three targets.
  EXPECT_EQ(render_scope(scope.rules, scope.rule_count), std::vector<std::string>{"default"});
  // What show calls it brings it back, after targets, for set.
  const Scope again = build_scope(from_options({}, {"default"}));
  // Compares the whole scope, including the rule slots past the count, so unused slots have to
  // hold the same bytes in both.
  EXPECT_EQ(std::memcmp(&again, &scope, sizeof scope), 0);
}

TEST(BuildScope, TargetsAsRules) {
  // rules holds what the target should become, in order. A target without a host, sni or address
  // takes two, one for each IP family.
  struct Case {
    const char* target;
    std::vector<QuarvelixTargetRule> rules;
  };
  // A single port is stored in the low field with 0 as the high one, and a range fills both. For
  // the protocol 0 is no limit, 1 is tcp and 2 is udp.
  auto with = [](QuarvelixTargetRule rule, uint64_t low, uint64_t high, uint64_t protocol) {
    rule.port_low = low;
    rule.port_high = high;
    rule.protocol = protocol;
    return rule;
  };
  const auto any4 = address_rule(QUARVELIX_FAMILY_IPV4, "0.0.0.0", QUARVELIX_ADDRESS_MATCH_PREFIX);
  const auto any6 = address_rule(QUARVELIX_FAMILY_IPV6, "::", QUARVELIX_ADDRESS_MATCH_PREFIX);
  // Names are brought to one form, so *.Example.COM. loses its capitals and its final dot. A port
  // or protocol alone becomes the IPv4 rule followed by the IPv6 rule, and the order matters to
  // the comparison.
  const Case cases[] = {
      {"host=*.Example.COM.", {name_rule("*.example.com", "")}},
      {"host=*", {name_rule("*", "")}},
      {"sni=api.example.com", {name_rule("", "api.example.com")}},
      {"addr=10.0.0.0/8",
       {address_rule(QUARVELIX_FAMILY_IPV4, "10.0.0.0", QUARVELIX_ADDRESS_MATCH_PREFIX, 8)}},
      {"addr=::1", {address_rule(QUARVELIX_FAMILY_IPV6, "::1", QUARVELIX_ADDRESS_MATCH_EXACT)}},
      {"addr=127.0.0.1,port=6379",
       {with(address_rule(QUARVELIX_FAMILY_IPV4, "127.0.0.1", QUARVELIX_ADDRESS_MATCH_EXACT), 6379,
             0, 0)}},
      {"port=443", {with(any4, 443, 0, 0), with(any6, 443, 0, 0)}},
      {"port=8000-8100,proto=tcp", {with(any4, 8000, 8100, 1), with(any6, 8000, 8100, 1)}},
      {"proto=udp", {with(any4, 0, 0, 2), with(any6, 0, 0, 2)}},
      {"host=db.internal,port=5432", {with(name_rule("db.internal", ""), 5432, 0, 0)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const Scope scope = build_scope(from_options({}, {c.target}));
    // Stops the case when the count is wrong, as the loop below would otherwise compare rules that
    // the target did not produce.
    ASSERT_EQ(scope.rule_count, c.rules.size());
    for (size_t i = 0; i < c.rules.size(); ++i) {
      EXPECT_EQ(std::memcmp(&scope.rules[i], &c.rules[i], sizeof c.rules[i]), 0) << i;
    }
    // Rendered back, the targets build the same rules.
    const Scope again = build_scope(from_options({}, render_scope(scope.rules, scope.rule_count)));
    // The target text may come back in another form, but it has to build an identical scope.
    EXPECT_EQ(std::memcmp(&again, &scope, sizeof scope), 0);
  }
}

TEST(BuildScope, RefusedTargets) {
  struct Case {
    // A list, because some refusals need several targets at once. The message is a part of the
    // expected text.
    std::vector<std::string> targets;
    const char* message;
  };
  // Two limits meet here. Five port targets need 5 × 2 = 10 rules and exceed the 8 of a policy,
  // while nine targets are turned down by their number. A 33-byte host is one byte over its field.
  // The byte \xe9 is not a complete UTF-8 sequence, and \xc0\xaf is an overlong one.
  const Case cases[] = {
      {{""}, "an empty target"},
      {{"host=a.b,addr=1.2.3.4"}, "names one of host=, sni= or addr="},
      {{"port=1,port=2"}, "port= is given twice"},
      {{"colour=red"}, "unknown key \"colour\""},
      {{"localhost"}, "is not KEY=VALUE"},
      {{"port=0"}, "a port is 1 to 65535"},
      {{"port=70000"}, "a port is 1 to 65535"},
      {{"port=9-3"}, "a port range goes from low to high"},
      {{"addr=1.2.3.4/33"}, "the prefix length after / must be 0 to 32"},
      {{"addr=::/129"}, "must be 0 to 128"},
      {{"addr=example.com"}, "is not an IPv4 or IPv6 address"},
      {{"proto=sctp"}, "proto= is tcp or udp"},
      {{"host=a*b"}, "a name pattern is an exact name"},
      {{"host=" + std::string(33, 'a')}, "takes at most 32 bytes"},
      // Patterns that can match no name: names are read as UTF-8 only.
      {{"host=caf\xe9.example"}, "host= is not UTF-8, so it would match no name"},
      {{"sni=\xc0\xaf.example,port=443"}, "sni= is not UTF-8"},
      {{"port=1", "port=2", "port=3", "port=4", "port=5"},
       "\"port=5\": the targets take more than the 8 rules a policy holds: a host=, sni= or "
       "addr= target takes one, a target of only port= or proto= two (IPv4 and IPv6)"},
      // Loose targets that would match more than they say.
      {{"host=*."}, "\"*.\" needs a name after it (\"*\" alone matches every name)"},
      {{"sni=*.."}, "\"*.\" needs a name after it"},
      {{"addr=10.0.0.0/1.0"}, "the prefix length after / must be 0 to 32"},
      {{"port=80.0"}, "a port is 1 to 65535"},
      {{"port=80,"}, "an empty part: a comma at an end, or two in a row"},
      {{",port=80"}, "an empty part"},
      {{"port=80,,proto=tcp"}, "an empty part"},
      {{"port=1", "default"}, "the default scope stands alone"},
      {{"port=1", "port=2", "port=3", "port=4", "port=5", "port=6", "port=7", "port=8", "port=9"},
       "at most 8 targets"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.targets.front());
    const std::string message = message_of([&] { build_scope(from_options({}, c.targets)); });
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    // Position 0 means that the message starts with the option, so a user can tell which argument
    // is meant.
    EXPECT_EQ(message.rfind("--target: ", 0), 0u) << message;
  }
  // Given in one place, the two scopes contradict each other and are refused. In the merge test
  // the same choice comes from the command line and replaces the file's targets.
  PolicySettings both = from_options({}, {"port=1"});
  both.all_descriptors = SettingValue{"true", "--all-descriptors"};
  EXPECT_NE(message_of([&] { build_scope(both); }).find("cannot be combined with targets"),
            std::string::npos);
}

// The upper edge of the rule limit, reached once with targets of one rule each and once with
// targets of two.
TEST(BuildScope, EightTargetsFit) {
  std::vector<std::string> targets;
  for (int i = 1; i <= 8; ++i) targets.push_back("addr=10.0.0." + std::to_string(i));
  const Scope scope = build_scope(from_options({}, targets));
  EXPECT_EQ(scope.rule_count, 8u);
  // Exact addresses come back letter for letter and in the order given, which is also the order of
  // the rules.
  EXPECT_EQ(render_scope(scope.rules, scope.rule_count), targets);
  // A target of only port= or proto= takes two rules: four of those fit.
  const std::vector<std::string> ports = {"port=1", "port=2", "proto=udp", "port=4,proto=tcp"};
  // Makes 4 × 2 = 8 rules. Rendering has to join each IPv4 and IPv6 pair again, or eight targets
  // would come out in place of four.
  const Scope four = build_scope(from_options({}, ports));
  EXPECT_EQ(four.rule_count, 8u);
  EXPECT_EQ(render_scope(four.rules, four.rule_count), ports);
}

// ---- Policy files ----

TEST(PolicyFile, KeysAreTheOptions) {
  const PolicySettings policy = parse_policy_file(R"(
name = "slow-api"
seed = 42
latency = "100ms"
connect_timeout = "2s"
burst = 4
payload-dry-run = true
target = ["host=*.example.com", "port=443"]
)",
                                                  "slow.toml");
  EXPECT_EQ(policy.name->text, "slow-api");
  // Numbers and booleans are kept as text, like words of the command line, so the file and the
  // options share one parser for values.
  EXPECT_EQ(policy.settings.at("seed").text, "42");
  EXPECT_EQ(policy.settings.at("connect-timeout").text, "2s");
  // The origin holds the file, the line and the key in its option spelling, though the file wrote
  // it with an underscore.
  EXPECT_EQ(policy.settings.at("connect-timeout").origin, "slow.toml:5: connect-timeout");
  EXPECT_EQ(policy.settings.at("burst").text, "4");
  EXPECT_EQ(policy.settings.at("payload-dry-run").text, "true");
  ASSERT_EQ(policy.targets.size(), 2u);
  EXPECT_EQ(policy.targets[1].text, "port=443");

  QuarvelixConfig record = empty_config();
  // Goes on to a record, which shows that settings read from a file need no further step before
  // they are applied.
  apply_settings(policy, kNow, record);
  EXPECT_EQ(record.connect_timeout_ms, 2'000u);
  EXPECT_EQ(record.seed, 42u);
}

// Messages carry file, line and key, whether the parser refuses the file or a later step refuses a
// value.
TEST(PolicyFile, RefusalsNameFileAndLine) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"latency = \"1ms\"\nlatncy = \"2ms\"\n", "p.toml:2: latncy: unknown setting"},
      {"latency = 1.5\n", "p.toml:1: latency: write the value as text with its unit"},
      {"burst = -1\n", "p.toml:1: burst: negative values are not allowed"},
      {"latency = [1]\n", "p.toml:1: latency: expected a text"},
      {"target = 443\n", "p.toml:1: target: expected a text or a list of texts"},
      {"latency = \"1ms\"\n\nlatency = \"2ms\"\n", "p.toml:3: "},
      {"latency = \"100\"\n", "p.toml:1: latency: \"100\" needs a unit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Both steps run inside the action, as the last case is well-formed and is refused by
    // apply_settings for its missing unit, with the origin that the parser recorded.
    const std::string message = message_of([&] {
      PolicySettings policy = parse_policy_file(c.text, "p.toml");
      QuarvelixConfig record = empty_config();
      apply_settings(policy, kNow, record);
    });
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
  }
}

// Policy files are input from others: regular files of bounded size, texts of bounded
// length, and messages that quote no more than a prefix.
TEST(PolicyFile, SizesAndKindsAreBounded) {
  // Far above the 1024 bytes allowed, so that the message must state the length and quote 40 bytes
  // instead of repeating the text.
  const std::string huge_name(100'000, 'n');
  const std::string message =
      message_of([&] { parse_policy_file("name = \"" + huge_name + "\"\n", "p.toml"); });
  EXPECT_EQ(message, "p.toml:1: name: a text of 100000 bytes is too long (at most 1024), starting \"" +
                         std::string(40, 'n') + "...\"");
  // An unknown key is cut in the same way as a value: 40 of its 5,000 bytes are quoted.
  EXPECT_EQ(message_of([] { parse_policy_file(std::string(5000, 'k') + " = 1\n", "p.toml"); }),
            "p.toml:1: " + std::string(40, 'k') +
                "...: unknown setting (the keys are the options of quarvelix run)");

  const std::string path = testing::TempDir() + "/qx_policy_" + std::to_string(getpid());
  // The content is one comment, which would parse without complaint. Its size is the limit plus 3
  // bytes, for the mark, the space and the line break, so nothing but the size can cause the
  // refusal.
  std::ofstream(path) << "# " << std::string(kMaxPolicyFileBytes, 'x') << "\n";
  EXPECT_EQ(message_of([&] { read_policy_file(path); }),
            path + ": too large for a policy file (at most 1MiB)");
  std::remove(path.c_str());
  // The device and the directory are refused for their kind, with the same messages as InputFile
  // gives.
  EXPECT_EQ(message_of([] { read_policy_file("/dev/zero"); }),
            "/dev/zero: is a device, not a regular file");
  EXPECT_EQ(message_of([] { read_policy_file("/"); }), "/: is a directory, not a regular file");
}

// The shipped examples are valid policies.
TEST(PolicyFile, ExamplesApply) {
  for (const char* example : {"slow-network.toml", "flaky-api.toml"}) {
    SCOPED_TRACE(example);
    const PolicySettings policy = read_policy_file(std::string(QX_EXAMPLES_DIR) + "/" + example);
    QuarvelixConfig record = empty_config();
    apply_settings(policy, kNow, record);
    const Scope scope = build_scope(policy);
    // The number of rules comes from the scope and is put into the record here, so that the
    // validity check sees the count the policy would have.
    record.target_rule_count = scope.rule_count;
    EXPECT_TRUE(is_valid(record));
    EXPECT_FALSE(render_settings(record).empty());
    // The name inside an example has to be its file name without the ending, so the name
    // slow-network belongs in slow-network.toml.
    EXPECT_EQ(checked_policy_name(*policy.name) + ".toml", example);
  }
}

// A NUL byte in a value would cut it where a C reader stops, so it is refused wherever
// text with a length comes in: option words (the control library's) and policy files.
TEST(PolicyText, NulBytesAreRefused) {
  using namespace std::string_literals;
  // read runs one of the ways in, and message is the part of the refusal that shows the NUL in its
  // escaped form.
  struct Case {
    std::function<void()> read;
    const char* message;
  };
  const Case cases[] = {
      {[] { parse_policy_words(split_words("--latency 100ms\0 --loss 100%"s)); },
       "a NUL byte in the options, in \"100ms\\x00\""},
      {[] { parse_policy_words({"--target", "port=80\0,addr=10.0.0.1"s}); },
       "a NUL byte in the options, in \"port=80\\x00,addr=10.0.0.1\""},
      {[] { parse_policy_file("target = \"addr=10.0.0.1\\u0000,port=80\"\n", "p.toml"); },
       "p.toml:1: target: a NUL byte in \"addr=10.0.0.1\\x00,port=80\""},
      {[] { parse_policy_file("name = \"api\\u0000x\"\n", "p.toml"); },
       "p.toml:1: name: a NUL byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_NE(message_of(c.read).find(c.message), std::string::npos) << message_of(c.read);
  }
}

// show prints what another controller may have written in a rule: control characters
// and bytes that are not UTF-8 come out escaped.
TEST(PolicyText, ShownTargetsAreEscaped) {
  // The empty braces zero all rules, which also ends the host name that is copied in without a
  // terminator below.
  control::Policy policy{empty_config(), {}};
  policy.record.target_rule_count = 1;
  policy.rules[0].enabled = 1;
  const char* written = "a\x1b[2J\xff.example";
  // Copies the raw bytes as another controller might store them, going round the command's own
  // checks of a host name. The 14 bytes fit the field, and the zeros after them mark the end.
  std::memcpy(policy.rules[0].hostname, written, std::strlen(written));
  // The escape character and the byte \xff must appear as \x1b and \xff in plain text. The
  // printable [2J between them stays as it is, and cannot act on a terminal without the character
  // before it.
  EXPECT_NE(describe_policy(policy).find("  --target host=a\\x1b[2J\\xff.example\n"),
            std::string::npos)
      << describe_policy(policy);
}

// A name is refused when it does not fit, not cut, so the name a user gives is the one stored.
// Exactly 32 bytes pass and 33 do not.
TEST(PolicyName, FitsTheRegionField) {
  EXPECT_EQ(checked_policy_name({std::string(32, 'n'), "--name"}), std::string(32, 'n'));
  EXPECT_NE(message_of([] {
              checked_policy_name({std::string(33, 'n'), "--name"});
            }).find("--name: \"" + std::string(33, 'n') + "\" is longer than 32 bytes"),
            std::string::npos);
  // An empty name is refused as well, so giving the option with no text is not the same as leaving
  // it out.
  EXPECT_NE(message_of([] {
              checked_policy_name({"", "--name"});
            }).find("empty"),
            std::string::npos);
  // \xC3 opens a two-byte UTF-8 character, and the byte that should follow is absent.
  EXPECT_NE(message_of([] {
              checked_policy_name({"\xC3", "--name"});
            }).find("not UTF-8"),
            std::string::npos);
}

}  // namespace
}  // namespace quarvelix::cli
