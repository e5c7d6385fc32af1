// One table of settings drives the options, the policy-file keys, the mapping onto record
// fields and the rendering back; bounds come from the record's own field table.
#include "policy.h"

#include <cstddef>
#include <cstring>
#include <set>

#include "shm_contract.h"
#include "text.h"
#include "units.h"

namespace quarvelix::cli {
namespace {

// Turns settings, held as text with an origin, into fields of a QuarvelixConfig, and turns a
// record back into option text. Each row of kSettings pairs a name and its help with an apply and
// a render function, and apply_settings and render_settings walk the rows in table order. Apply
// functions write into a working copy held by Change, so a refusal leaves the caller's record as
// it was. Values that do not parse or break a rule end as a UsageError. merge works on the
// settings before that and decides which ones of a base survive.
constexpr uint64_t kAlways = 1'000'000;
constexpr uint64_t kNsPerMs = 1'000'000;

// ---- Record fields by offset ----------------------------------------------------------

struct FieldBound {
  size_t offset;
  uint64_t bound;
};

// The macro expands the record's own field list into pairs of offset and bound, so a field added
// to that list gets its bound here without another edit.
constexpr FieldBound kFieldBounds[] = {
#define QX_FIELD_BOUND(field, bound) {offsetof(QuarvelixConfig, field), bound},
    QX_CONFIG_U64_FIELDS(QX_FIELD_BOUND)
#undef QX_FIELD_BOUND
};

uint64_t bound_of(size_t offset) {
  for (const FieldBound& field : kFieldBounds) {
    if (field.offset == offset) return field.bound;
  }
  // An offset outside the table gets kNoBound rather than an error.
  return kNoBound;
}

// The record's 64-bit fields sit at offsets that are only multiples of 4: copy, never
// reference.
uint64_t get(const QuarvelixConfig& record, size_t offset) {
  uint64_t value;
  std::memcpy(&value, reinterpret_cast<const uint8_t*>(&record) + offset, sizeof value);
  return value;
}

void put(QuarvelixConfig& record, size_t offset, uint64_t value) {
  std::memcpy(reinterpret_cast<uint8_t*>(&record) + offset, &value, sizeof value);
}

#define QX_FIELD(name) offsetof(QuarvelixConfig, name)

// ---- Values -----------------------------------------------------------------------------

[[noreturn]] void refuse(const SettingValue& value, const std::string& why) {
  // The origin says where the value came from, so a bad --loss is reported as "--loss: ...".
  throw UsageError(value.origin + ": " + why);
}

// Runs a unit parser, naming the setting in its complaint.
template <typename F>
auto parsed(const SettingValue& value, std::string_view text, F&& parse) {
  // text may be one piece of a compound value, such as the "5%" of "refused:5%"; the complaint
  // still carries the origin of the whole setting. Exceptions other than UnitError pass through
  // unchanged.
  try {
    return parse(text);
  } catch (const UnitError& error) {
    refuse(value, error.what());
  }
}

// The kind selects both the parser and the formatter of a field, so the two directions use the
// same unit. The two durations are written alike and differ in what the record stores.
enum class Kind { DurationNs, DurationMs, Ppm, Rate, Size, Count };

uint64_t parse_kind(Kind kind, std::string_view text) {
  switch (kind) {
    case Kind::DurationNs:
      return parse_duration_ns(text);
    case Kind::DurationMs: {
      const uint64_t ns = parse_duration_ns(text);
      // Refused rather than rounded: 2'000'000 ns is stored as 2, while 1'500'000 ns leaves a
      // remainder of 500'000 and has no exact value in the field.
      if (ns % kNsPerMs != 0) {
        throw UnitError(in_quotes(text) + " is not a whole number of milliseconds");
      }
      return ns / kNsPerMs;
    }
    case Kind::Ppm:
      return parse_ppm(text);
    case Kind::Rate:
      return parse_rate_bps(text);
    case Kind::Size:
      return parse_size_bytes(text);
    case Kind::Count:
      return parse_count(text);
  }
  return 0;
}

std::string format_kind(Kind kind, uint64_t value) {
  switch (kind) {
    case Kind::DurationNs:
      return format_duration_ns(value);
    case Kind::DurationMs:
      // Above 18'446'744'073'709 ms the multiplication below would wrap around, so such a value is
      // shown as a plain number of milliseconds.
      if (value > UINT64_MAX / kNsPerMs) return std::to_string(value) + "ms";
      return format_duration_ns(value * kNsPerMs);
    case Kind::Ppm:
      return format_ppm(value);
    case Kind::Rate:
      return format_rate_bps(value);
    case Kind::Size:
      return format_size_bytes(value);
    case Kind::Count:
      return std::to_string(value);
  }
  return {};
}

// A value for a field: "off" is 0; otherwise parsed in the field's unit and held to the
// field's bound.
uint64_t field_value(const SettingValue& value, std::string_view text, Kind kind, size_t offset) {
  // Tested before the parser and the bound, so "off" works for every kind that comes through here,
  // counts and sizes included.
  if (text == "off") return 0;
  const uint64_t parsed_value =
      parsed(value, text, [kind](std::string_view t) { return parse_kind(kind, t); });
  const uint64_t bound = bound_of(offset);
  // The bound itself is allowed. It is printed in the field's own unit, so the range in the
  // message can be compared with what was typed.
  if (parsed_value > bound) {
    refuse(value, in_quotes(text) + " is out of range (0 to " + format_kind(kind, bound) + ")");
  }
  return parsed_value;
}

// "a:b" -> ("a", "b"); no separator -> (text, nullopt).
std::pair<std::string_view, std::optional<std::string_view>> split_once(std::string_view text,
                                                                        char separator) {
  // Splits at the first separator: "1%,5%,80%" gives "1%" and "5%,80%". A trailing separator gives
  // an empty second part, which differs from none at all. Both parts are views into the caller's
  // text and must not outlive it.
  const size_t at = text.find(separator);
  if (at == std::string_view::npos) return {text, std::nullopt};
  return {text.substr(0, at), text.substr(at + 1)};
}

// ---- Named values -----------------------------------------------------------------------

struct Named {
  std::string_view name;
  uint64_t value;
};

// Shared by --conn-error, --reset-after and --budget-action, so a name added here is accepted and
// shown by all three.
constexpr Named kErrorKinds[] = {{"reset", QUARVELIX_CONN_ERROR_RESET},
                                 {"refused", QUARVELIX_CONN_ERROR_REFUSED},
                                 {"unreachable", QUARVELIX_CONN_ERROR_UNREACHABLE}};
constexpr Named kDirections[] = {{"both", QUARVELIX_PAYLOAD_BOTH},
                                 {"up", QUARVELIX_PAYLOAD_UPLINK},
                                 {"down", QUARVELIX_PAYLOAD_DOWNLINK}};
constexpr Named kLossModels[] = {{"network", QUARVELIX_LOSS_MODEL_NETWORK},
                                 {"error", QUARVELIX_LOSS_MODEL_ERROR}};
constexpr Named kJitterDistributions[] = {{"uniform", QUARVELIX_JITTER_UNIFORM},
                                          {"normal", QUARVELIX_JITTER_NORMAL},
                                          {"pareto", QUARVELIX_JITTER_PARETO},
                                          {"paretonormal", QUARVELIX_JITTER_PARETO_NORMAL}};

template <size_t N>
uint64_t named_value(const SettingValue& value, std::string_view text, const Named (&names)[N]) {
  std::string allowed;
  for (const Named& named : names) {
    // The match is exact, including case. The list of names grows during the search and is
    // complete just when nothing matched and the message needs it.
    if (named.name == text) return named.value;
    allowed += (allowed.empty() ? "" : ", ") + std::string(named.name);
  }
  refuse(value, in_quotes(text) + " is not one of " + allowed);
}

template <size_t N>
std::string name_of(uint64_t value, const Named (&names)[N]) {
  for (const Named& named : names) {
    if (named.value == value) return std::string(named.name);
  }
  // A value without a name in the table is shown as its number rather than left out.
  return std::to_string(value);
}

// ---- Byte strings of the payload rewrites -------------------------------------------

// C-style escapes: \\ \n \r \t \0 \xNN; every other byte stands for itself.
std::string unescape(const SettingValue& value, std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    // The increment moves from the backslash to the byte that selects the escape. When there is
    // none, reading text[i] would run past the end, so the value is refused first.
    if (++i == text.size()) refuse(value, in_quotes(text) + " ends with a lone backslash");
    switch (text[i]) {
      case '\\':
        out += '\\';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case '0':
        // One digit is consumed, with no octal form: \012 gives a zero byte followed by the
        // characters 1 and 2.
        out += '\0';
        break;
      case 'x': {
        auto hex = [&](char c) -> int {
          if (c >= '0' && c <= '9') return c - '0';
          if (c >= 'a' && c <= 'f') return c - 'a' + 10;
          if (c >= 'A' && c <= 'F') return c - 'A' + 10;
          refuse(value, in_quotes(text) + ": \\x needs two hex digits");
        };
        // i stands on the x, so i + 1 and i + 2 must both exist. In \x41 the size is 4 and i is 1,
        // so 3 is still inside and the result is 4 * 16 + 1 = 65, the letter A. In \x4 the size is
        // 3 and the text is refused.
        if (i + 2 >= text.size()) refuse(value, in_quotes(text) + ": \\x needs two hex digits");
        out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
        // Skips the two digits; the loop's own increment then moves on to the next byte.
        i += 2;
        break;
      }
      default:
        refuse(value, in_quotes(text) + ": unknown escape \\" + std::string(1, text[i]) +
                          " (use \\\\ \\n \\r \\t \\0 \\xNN)");
    }
  }
  return out;
}

// The reverse of unescape; `special` bytes are escaped too, so they can serve as
// separators.
std::string escape(std::string_view bytes, std::string_view special = "") {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    // char may be signed. The unsigned copy keeps bytes from 0x80 up above 0x7F in the test below
    // and gives kHex an index of 0 to 15.
    const auto byte = static_cast<uint8_t>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (byte < 0x20 || byte >= 0x7F || special.find(c) != std::string_view::npos) {
      // Control bytes use the hex form even where a short escape exists: a newline becomes \x0a.
      // unescape reads both forms, so the bytes survive the round trip.
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

template <size_t N>
void put_bytes(uint8_t (&field)[N], const std::string& bytes) {
  // Clears the whole field first, so that writing "ab" over an earlier "hello" leaves no "llo"
  // behind.
  std::memset(field, 0, N);
  std::memcpy(field, bytes.data(), std::min(bytes.size(), N));
}

template <size_t N>
std::string_view bytes_of(const uint8_t (&field)[N], uint64_t length) {
  // The length comes from the record, so it is cut to the size of the array before a view is made.
  // The view points into the record and is valid as long as the record is.
  return {reinterpret_cast<const char*>(field), static_cast<size_t>(std::min<uint64_t>(length, N))};
}

// ---- How settings write and read records ------------------------------------------

// What applying one setting works on.
struct Change {
  // The working copy of apply_settings, not the caller's record.
  QuarvelixConfig& record;
  // The whole policy, so that one setting can ask whether another was given too.
  const PolicySettings& policy;
  // The time a schedule starts from; it is passed in rather than read from a clock here.
  uint64_t now_ns;
};

// Writes a setting's value into the record; reads it back as option text, nullopt when
// the setting is off and left out.
using ApplyFn = void (*)(const SettingValue&, Change&);
using RenderFn = std::optional<std::string> (*)(const QuarvelixConfig&);

// Plain function pointers. What differs between fields, such as kind and offset, goes in as
// template arguments, so the table can be constexpr and needs no state per row.
struct Behaviour {
  ApplyFn apply;
  RenderFn render;
};

// A plain field: the value in its unit, held to the field's bound; shown unless 0.
template <Kind kind, size_t offset>
void apply_field(const SettingValue& value, Change& change) {
  // Changes the one field and switches nothing on; a setting that needs a switch as well has an
  // apply function of its own.
  put(change.record, offset, field_value(value, value.text, kind, offset));
}

template <Kind kind, size_t offset>
std::optional<std::string> render_field(const QuarvelixConfig& record) {
  const uint64_t value = get(record, offset);
  // 0 stands for off in a plain field, so a field set to 0 and one that was left alone are both
  // left out.
  if (value == 0) return std::nullopt;
  return format_kind(kind, value);
}

template <Kind kind, size_t offset>
constexpr Behaviour field() {
  return {apply_field<kind, offset>, render_field<kind, offset>};
}

// A session budget: switches the guard on. Without a stated action a record that has
// none answers a call beyond the budget with a connection reset.
template <Kind kind, size_t offset>
void apply_budget(const SettingValue& value, Change& change) {
  QuarvelixConfig& r = change.record;
  put(r, offset, field_value(value, value.text, kind, offset));
  // Worked out anew from all four limits: "--max-calls off" keeps the guard on while a byte limit
  // remains, and turns it off when it was the last limit.
  const bool any_limit = r.session_max_operations != 0 || r.session_max_uplink_bytes != 0 ||
                         r.session_max_downlink_bytes != 0 || r.session_max_duration_ms != 0;
  r.session_guard_enabled = any_limit ? 1 : 0;
  // An action already in the record is kept, so changing a limit later does not undo it. A stated
  // --budget-action is written by its own row, which comes after the four limits.
  if (any_limit && !change.policy.has("budget-action") && r.session_action == 0) {
    r.session_action = QUARVELIX_SESSION_ACTION_ERROR;
    r.session_error_kind = QUARVELIX_CONN_ERROR_RESET;
  }
}

template <Kind kind, size_t offset>
std::optional<std::string> render_budget(const QuarvelixConfig& r) {
  // Limits in a record whose guard is off have no effect to show, so they are left out.
  if (r.session_guard_enabled == 0) return std::nullopt;
  return render_field<kind, offset>(r);
}

template <Kind kind, size_t offset>
constexpr Behaviour budget() {
  return {apply_budget<kind, offset>, render_budget<kind, offset>};
}

// A payload rewrite: switches rewriting on with its kind (off, or a parameter setter that
// answers false, switches it off). Without a stated probability a record that has none
// rewrites every eligible payload, and without a stated output limit rewritten payloads
// may be of any length (0 would keep all but truncations from working).
using SetParametersFn = bool (*)(const SettingValue&, QuarvelixConfig&);
using ShowParametersFn = std::string (*)(const QuarvelixConfig&);

void start_rewrite(Change& change, uint64_t kind) {
  QuarvelixConfig& r = change.record;
  r.payload_mutation_enabled = 1;
  r.payload_mutation_kind = kind;
  // A value the record already has is kept. A stated probability is written by its own row further
  // down the table, so a stated 0 stays 0 instead of turning into the default. The output limit
  // follows the same rule.
  if (!change.policy.has("payload-probability") && r.payload_mutation_ppm == 0) {
    r.payload_mutation_ppm = kAlways;
  }
  if (!change.policy.has("payload-max-output") && r.payload_max_output_len == 0) {
    r.payload_max_output_len = UINT64_MAX;
  }
}

template <uint64_t kind, SetParametersFn set_parameters>
void apply_rewrite(const SettingValue& value, Change& change) {
  // The text is tested first, so the setter never sees "off". Switching off clears the switch and
  // the kind; the parameters stay in the record, where rendering passes them over.
  if (value.text == "off" || !set_parameters(value, change.record)) {
    change.record.payload_mutation_enabled = 0;
    change.record.payload_mutation_kind = 0;
    return;
  }
  start_rewrite(change, kind);
}

template <uint64_t kind, ShowParametersFn show_parameters>
std::optional<std::string> render_rewrite(const QuarvelixConfig& r) {
  // The record holds one kind, so of all the rewrite rows at most one is shown.
  if (r.payload_mutation_enabled == 0 || r.payload_mutation_kind != kind) return std::nullopt;
  return show_parameters(r);
}

template <uint64_t kind, SetParametersFn set_parameters, ShowParametersFn show_parameters>
constexpr Behaviour rewrite() {
  return {apply_rewrite<kind, set_parameters>, render_rewrite<kind, show_parameters>};
}

// A switch shown only when on; `shown` says whether the record is on.
std::optional<std::string> shown_as_switch(bool shown) {
  if (!shown) return std::nullopt;
  return "true";
}

// ---- Settings with rules of their own -------------------------------------------------

// The settings that only shape other faults are shown where those faults are on, so that
// what show prints gives the same record back whatever the command's defaults are.
bool loses_calls(const QuarvelixConfig& r) {
  // A budget that drops calls counts as loss as well, since --loss-as then has something to shape
  // even when every loss probability is 0.
  return r.loss_ppm != 0 || r.uplink_loss_ppm != 0 || r.downlink_loss_ppm != 0 ||
         r.ge_enabled != 0 ||
         (r.session_guard_enabled != 0 && r.session_action == QUARVELIX_SESSION_ACTION_DROP);
}

bool limits_rate(const QuarvelixConfig& r) {
  return r.bandwidth_bps != 0 || r.uplink_bandwidth_bps != 0 || r.downlink_bandwidth_bps != 0;
}

// --rate is each direction's own limit, a bucket for each, so that a relay moves data at
// the rate both ways at once. The shared limit (bandwidth_bps, one bucket for both
// directions) stays for controllers that write it; --rate replaces it. A direction's own
// option wins over --rate for that direction.
void apply_rate(const SettingValue& value, Change& change) {
  // The uplink field's bound is the one applied, also to the value written for the downlink.
  const uint64_t bps = field_value(value, value.text, Kind::Rate, QX_FIELD(uplink_bandwidth_bps));
  QuarvelixConfig& r = change.record;
  r.bandwidth_bps = 0;
  // With "--rate 1mbit --uplink-rate 64kbit" this leaves the uplink to its own row, which comes
  // later, and gives the downlink 1mbit. An uplink rate that is merely in the record, and not in
  // the policy, is replaced.
  if (!change.policy.has("uplink-rate")) r.uplink_bandwidth_bps = bps;
  if (!change.policy.has("downlink-rate")) r.downlink_bandwidth_bps = bps;
}

// The same rate both ways reads back as --rate; a shared limit a controller wrote is shown
// as the --rate nearest to it.
std::optional<std::string> render_rate(const QuarvelixConfig& r) {
  // Equal but zero rates are no limit, so zero is ruled out first. Two different rates, or a rate
  // on one side, are left to render_direction_rate.
  if (r.uplink_bandwidth_bps != 0 && r.uplink_bandwidth_bps == r.downlink_bandwidth_bps) {
    return format_kind(Kind::Rate, r.uplink_bandwidth_bps);
  }
  if (r.bandwidth_bps != 0) return format_kind(Kind::Rate, r.bandwidth_bps);
  return std::nullopt;
}

// A direction's rate, unless --rate says it for both.
template <size_t offset, size_t other>
std::optional<std::string> render_direction_rate(const QuarvelixConfig& r) {
  const uint64_t value = get(r, offset);
  // Equal rates were already shown by render_rate, and showing them here would say the same thing
  // twice. The two rows swap the offsets, so each direction is compared with the other.
  if (value == 0 || value == get(r, other)) return std::nullopt;
  return format_kind(Kind::Rate, value);
}

bool times_out(const QuarvelixConfig& r) {
  // Three sources can time a call out: connects, receives and a budget whose action is a time-out.
  // Without one of them --timeout-at-once has nothing to act on and is not shown.
  return r.connect_timeout_ms != 0 || r.recv_timeout_ms != 0 ||
         (r.session_guard_enabled != 0 && r.session_action == QUARVELIX_SESSION_ACTION_TIMEOUT);
}

void apply_jitter_dist(const SettingValue& value, Change& change) {
  change.record.jitter_distribution = named_value(value, value.text, kJitterDistributions);
}

std::optional<std::string> render_jitter_dist(const QuarvelixConfig& r) {
  // Uniform is the default, so leaving it out reads back the same.
  if (r.jitter_distribution == QUARVELIX_JITTER_UNIFORM) return std::nullopt;
  return name_of(r.jitter_distribution, kJitterDistributions);
}

void apply_gemodel(const SettingValue& value, Change& change) {
  QuarvelixConfig& r = change.record;
  if (value.text == "off") {
    // Just the switch is cleared. The four probabilities stay in the record, and render_gemodel
    // ignores them while the switch is off.
    r.ge_enabled = 0;
    return;
  }
  std::vector<std::string_view> parts;
  std::string_view rest = value.text;
  while (true) {
    const auto [head, tail] = split_once(rest, ',');
    // An empty piece is kept as a part of its own: "1%,,5%" counts as three parts, and the middle
    // one goes to the parser as empty text.
    parts.push_back(head);
    if (!tail) break;
    rest = *tail;
  }
  if (parts.size() < 2 || parts.size() > 4) {
    refuse(value, in_quotes(value.text) + " needs P,R[,BAD[,GOOD]]");
  }
  // The order follows the text P,R,BAD,GOOD and has to match defaults below, since one index walks
  // all three.
  const size_t fields[] = {QX_FIELD(ge_p_good_to_bad_ppm), QX_FIELD(ge_p_bad_to_good_ppm),
                           QX_FIELD(ge_loss_bad_ppm), QX_FIELD(ge_loss_good_ppm)};
  // The first two entries serve as fillers, because fewer than two parts were refused above.
  // "1%,25%" stores 10'000, 250'000, 1'000'000 and 0.
  const uint64_t defaults[] = {0, 0, kAlways, 0};
  for (size_t i = 0; i < 4; ++i) {
    // Left-out parts are written as well, so a BAD or GOOD value from an earlier policy does not
    // live on under a shorter setting.
    put(r, fields[i],
        i < parts.size() ? field_value(value, parts[i], Kind::Ppm, fields[i]) : defaults[i]);
  }
  r.ge_enabled = 1;
}

std::optional<std::string> render_gemodel(const QuarvelixConfig& r) {
  if (r.ge_enabled == 0) return std::nullopt;
  // All four values are written out, defaults included, so the text gives the same record whatever
  // a shorter form would fill in.
  return format_ppm(r.ge_p_good_to_bad_ppm) + "," + format_ppm(r.ge_p_bad_to_good_ppm) + "," +
         format_ppm(r.ge_loss_bad_ppm) + "," + format_ppm(r.ge_loss_good_ppm);
}

void apply_loss_as(const SettingValue& value, Change& change) {
  change.record.loss_model = named_value(value, value.text, kLossModels);
}

std::optional<std::string> render_loss_as(const QuarvelixConfig& r) {
  // Shown even at its default wherever calls can be lost, because the record's value and the
  // command's default may differ.
  if (!loses_calls(r)) return std::nullopt;
  return name_of(r.loss_model, kLossModels);
}

// The record holds a burst of two seconds as 0, the value every older controller writes.
constexpr uint64_t kTwoSecondBurstNs = 2'000'000'000;
constexpr uint64_t kShortestBurstNs = 1'000'000;

void apply_rate_burst(const SettingValue& value, Change& change) {
  // Parsed directly and not through field_value, which would turn "off" into 0, and 0 means a
  // burst of two seconds in this field.
  const uint64_t ns = parsed(value, value.text, parse_duration_ns);
  const uint64_t longest = bound_of(QX_FIELD(bandwidth_burst_ns));
  // The lower limit also keeps a typed zero out of the record, for the same reason.
  if (ns < kShortestBurstNs || ns > longest) {
    refuse(value,
           in_quotes(value.text) + " is out of range (1ms to " + format_duration_ns(longest) + ")");
  }
  // 2s is stored as 0 and 20ms as 20'000'000; render_rate_burst turns the 0 back into two seconds.
  change.record.bandwidth_burst_ns = ns == kTwoSecondBurstNs ? 0 : ns;
}

std::optional<std::string> render_rate_burst(const QuarvelixConfig& r) {
  // The burst shapes a rate limit, so without one it is not shown, even if the record holds a
  // value.
  if (!limits_rate(r)) return std::nullopt;
  return format_duration_ns(r.bandwidth_burst_ns == 0 ? kTwoSecondBurstNs : r.bandwidth_burst_ns);
}

void apply_timeout_at_once(const SettingValue& value, Change& change) {
  // Both answers are written, so a false value puts a record that fails at once back to waiting.
  change.record.timeout_mode =
      parsed(value, value.text, parse_switch) ? QUARVELIX_TIMEOUT_AT_ONCE : QUARVELIX_TIMEOUT_WAIT;
}

std::optional<std::string> render_timeout_at_once(const QuarvelixConfig& r) {
  return shown_as_switch(times_out(r) && r.timeout_mode == QUARVELIX_TIMEOUT_AT_ONCE);
}

void apply_conn_error(const SettingValue& value, Change& change) {
  QuarvelixConfig& r = change.record;
  if (value.text == "off") {
    // Kind and chance are cleared together, so neither is left over when the other is set again.
    r.conn_error_kind = QUARVELIX_CONN_ERROR_NONE;
    r.conn_error_ppm = 0;
    return;
  }
  const auto [kind, chance] = split_once(value.text, ':');
  r.conn_error_kind = named_value(value, kind, kErrorKinds);
  // "refused:5%" stores 50'000 and plain "refused" stores 1'000'000. An earlier chance in the
  // record is not kept when the new value states none.
  r.conn_error_ppm =
      chance ? field_value(value, *chance, Kind::Ppm, QX_FIELD(conn_error_ppm)) : kAlways;
}

std::optional<std::string> render_conn_error(const QuarvelixConfig& r) {
  // A kind with a chance of 0 never strikes, so it is treated as off.
  if (r.conn_error_kind == QUARVELIX_CONN_ERROR_NONE || r.conn_error_ppm == 0) return std::nullopt;
  std::string text = name_of(r.conn_error_kind, kErrorKinds);
  // At full chance the suffix is left out, as apply_conn_error fills in the same value.
  if (r.conn_error_ppm < kAlways) text.append(":").append(format_ppm(r.conn_error_ppm));
  return text;
}

void apply_reset_after(const SettingValue& value, Change& change) {
  QuarvelixConfig& r = change.record;
  const auto [size, kind] = split_once(value.text, ':');
  // "off" is accepted as the size and gives 0, so this setting needs no branch for it.
  r.reset_after_bytes = field_value(value, size, Kind::Size, QX_FIELD(reset_after_bytes));
  r.reset_error_kind = kind ? named_value(value, *kind, kErrorKinds) : QUARVELIX_CONN_ERROR_RESET;
  // A size of 0 is off, so the kind is cleared too. A kind typed beside it, as in "off:refused",
  // has still been checked against the names.
  if (r.reset_after_bytes == 0) r.reset_error_kind = 0;
}

std::optional<std::string> render_reset_after(const QuarvelixConfig& r) {
  if (r.reset_after_bytes == 0) return std::nullopt;
  std::string text = format_size_bytes(r.reset_after_bytes);
  // Reset is what a missing suffix means, so it is shown without one, and so is a record whose
  // kind is 0.
  if (r.reset_error_kind > QUARVELIX_CONN_ERROR_RESET) {
    text.append(":").append(name_of(r.reset_error_kind, kErrorKinds));
  }
  return text;
}

void apply_budget_action(const SettingValue& value, Change& change) {
  QuarvelixConfig& r = change.record;
  const auto [action, duration] = split_once(value.text, ':');
  if (action == "timeout") {
    // Time-out is the one action with a duration after the colon, and a bare "timeout" would leave
    // the record without a stated wait.
    if (!duration) refuse(value, "timeout needs a duration, e.g. timeout:5s");
    r.session_action = QUARVELIX_SESSION_ACTION_TIMEOUT;
    r.session_timeout_ms =
        field_value(value, *duration, Kind::DurationMs, QX_FIELD(session_timeout_ms));
    return;
  }
  // The test on duration rejects a suffix where none belongs: "drop:5s" and "reset:5s" both fall
  // through to the refusal at the end.
  if (!duration && action == "drop") {
    r.session_action = QUARVELIX_SESSION_ACTION_DROP;
    return;
  }
  for (const Named& kind : kErrorKinds) {
    if (!duration && kind.name == action) {
      r.session_action = QUARVELIX_SESSION_ACTION_ERROR;
      // The action and its kind are written together, as the kind alone says nothing about what
      // the budget does.
      r.session_error_kind = kind.value;
      return;
    }
  }
  refuse(value, in_quotes(value.text) +
                    " is not one of drop, timeout:DURATION, reset, refused, unreachable");
}

std::optional<std::string> render_budget_action(const QuarvelixConfig& r) {
  if (r.session_guard_enabled == 0) return std::nullopt;
  switch (r.session_action) {
    case QUARVELIX_SESSION_ACTION_DROP:
      return "drop";
    case QUARVELIX_SESSION_ACTION_TIMEOUT:
      return "timeout:" + format_kind(Kind::DurationMs, r.session_timeout_ms);
    case QUARVELIX_SESSION_ACTION_ERROR:
      return name_of(r.session_error_kind == 0 ? 1 : r.session_error_kind, kErrorKinds);
    default:
      // A guard without a known action has no option text, so the row is left out.
      return std::nullopt;
  }
}

// Parses "A,B" as two counts.
std::pair<uint64_t, uint64_t> two_counts(const SettingValue& value) {
  const auto [a, b] = split_once(value.text, ',');
  // A missing comma is reported here with the expected form, rather than as a bad number by the
  // parser.
  if (!b) refuse(value, in_quotes(value.text) + " needs two positions: A,B");
  return {parsed(value, a, parse_count), parsed(value, *b, parse_count)};
}

bool set_truncate(const SettingValue& value, QuarvelixConfig& r) {
  // A length of 0 is a value and not a way to switch off: "off" is dealt with in apply_rewrite,
  // and the answer true keeps rewriting on.
  r.truncate_len = field_value(value, value.text, Kind::Size, QX_FIELD(truncate_len));
  return true;
}

std::string show_truncate(const QuarvelixConfig& r) { return format_size_bytes(r.truncate_len); }

bool set_corrupt(const SettingValue& value, QuarvelixConfig& r) {
  const auto [count, seed] = split_once(value.text, ':');
  r.corrupt_count = parsed(value, count, parse_count);
  // A count of 0 would be a rewrite that changes nothing, so it is refused and the message points
  // to off.
  if (r.corrupt_count == 0) refuse(value, "needs a count above 0 (or off)");
  // "5:7" gives count 5 and seed 7. Without a seed 0 is written, which clears one from an earlier
  // policy and is left out again by show_corrupt.
  r.corrupt_seed = seed ? parsed(value, *seed, parse_count) : 0;
  return true;
}

std::string show_corrupt(const QuarvelixConfig& r) {
  std::string text = std::to_string(r.corrupt_count);
  if (r.corrupt_seed != 0) text.append(":").append(std::to_string(r.corrupt_seed));
  return text;
}

bool set_insert(const SettingValue& value, QuarvelixConfig& r) {
  // The first colon splits, so the bytes may hold colons themselves: "0:a:b" inserts "a:b" at
  // offset 0.
  const auto [offset, text] = split_once(value.text, ':');
  if (!text) refuse(value, in_quotes(value.text) + " needs OFFSET:BYTES");
  const std::string bytes = unescape(value, *text);
  // The size is taken after unescaping: \x41\x42 is eight characters on the command line but two
  // bytes here.
  if (bytes.empty() || bytes.size() > sizeof r.insert_bytes) {
    refuse(value, "inserts 1 to 64 bytes, not " + std::to_string(bytes.size()));
  }
  r.insert_offset = parsed(value, offset, parse_count);
  put_bytes(r.insert_bytes, bytes);
  // The length is kept apart from the bytes, since an inserted zero byte could not be told from
  // the padding.
  r.insert_len = bytes.size();
  return true;
}

std::string show_insert(const QuarvelixConfig& r) {
  return std::to_string(r.insert_offset) + ":" + escape(bytes_of(r.insert_bytes, r.insert_len));
}

bool set_replace(const SettingValue& value, QuarvelixConfig& r) {
  // The split comes before unescaping, so an equals sign inside FIND has to be written as \x3d:
  // "a\x3db=c" looks for "a=b". WITH may hold plain ones, because the first sign ends FIND.
  const auto [find_text, with_text] = split_once(value.text, '=');
  if (!with_text) refuse(value, in_quotes(value.text) + " needs FIND=WITH");
  const std::string find = unescape(value, find_text);
  const std::string with = unescape(value, *with_text);
  if (find.empty() || find.size() > sizeof r.replace_find) {
    refuse(value, "FIND must be 1 to 32 bytes, not " + std::to_string(find.size()));
  }
  // An empty WITH passes this test and removes what was found; an empty FIND was refused above.
  if (with.size() > sizeof r.replace_with) {
    refuse(value, "WITH must be 0 to 32 bytes, not " + std::to_string(with.size()));
  }
  put_bytes(r.replace_find, find);
  r.replace_find_len = find.size();
  put_bytes(r.replace_with, with);
  r.replace_with_len = with.size();
  return true;
}

std::string show_replace(const QuarvelixConfig& r) {
  // The equals sign is escaped in FIND alone, as set_replace splits at the first one and takes the
  // rest as WITH.
  return escape(bytes_of(r.replace_find, r.replace_find_len), "=") + "=" +
         escape(bytes_of(r.replace_with, r.replace_with_len));
}

bool set_mark_first_byte(const SettingValue& value, QuarvelixConfig&) {
  // The answer is the switch itself: false makes apply_rewrite turn rewriting off. The other
  // setters answer true whenever they return.
  return parsed(value, value.text, parse_switch);
}

std::string show_mark_first_byte(const QuarvelixConfig&) { return "true"; }

bool set_swap(const SettingValue& value, QuarvelixConfig& r) {
  const auto [a, b] = two_counts(value);
  // Swapping a position with itself would leave the payload unchanged while rewriting counts as
  // on.
  if (a == b) refuse(value, "swaps two different positions");
  r.swap_index_a = a;
  r.swap_index_b = b;
  return true;
}

std::string show_swap(const QuarvelixConfig& r) {
  return std::to_string(r.swap_index_a) + "," + std::to_string(r.swap_index_b);
}

std::optional<std::string> render_payload_probability(const QuarvelixConfig& r) {
  // Left out at 100%, the value start_rewrite fills in, and while no rewrite is on.
  if (r.payload_mutation_enabled == 0 || r.payload_mutation_ppm == kAlways) return std::nullopt;
  return format_ppm(r.payload_mutation_ppm);
}

void apply_payload_direction(const SettingValue& value, Change& change) {
  change.record.payload_direction = named_value(value, value.text, kDirections);
}

std::optional<std::string> render_payload_direction(const QuarvelixConfig& r) {
  if (r.payload_direction == QUARVELIX_PAYLOAD_BOTH) return std::nullopt;
  return name_of(r.payload_direction, kDirections);
}

void apply_payload_dry_run(const SettingValue& value, Change& change) {
  change.record.payload_dry_run = parsed(value, value.text, parse_switch) ? 1 : 0;
}

std::optional<std::string> render_payload_dry_run(const QuarvelixConfig& r) {
  return shown_as_switch(r.payload_dry_run != 0);
}

std::optional<std::string> render_payload_max_output(const QuarvelixConfig& r) {
  // The largest value stands for no limit and is what start_rewrite fills in, so it is left out. A
  // limit of 0 is shown, as it is a limit of its own.
  if (r.payload_mutation_enabled == 0 || r.payload_max_output_len == UINT64_MAX) {
    return std::nullopt;
  }
  return format_size_bytes(r.payload_max_output_len);
}

enum class SchedulePart { Ramp, On, Off };

// --on and --off are one setting in two halves, so each needs the other.
void apply_schedule(const SettingValue& value, Change& change, SchedulePart part) {
  QuarvelixConfig& r = change.record;
  const PolicySettings& policy = change.policy;
  // Both halves are compared before either is written, whichever one is being applied. "--on off
  // --off 5s" is refused here; two durations or two offs pass.
  if (part != SchedulePart::Ramp && policy.has("on") && policy.has("off")) {
    const SettingValue& on = policy.settings.at("on");
    const SettingValue& off = policy.settings.at("off");
    if ((on.text == "off") != (off.text == "off")) {
      refuse(on, in_quotes(on.text) + " contradicts " + off.origin + " " + in_quotes(off.text) +
                     ": a cycle needs two durations, and off for both ends it");
    }
  }
  if (value.text == "off") {
    r.schedule_mode = QUARVELIX_SCHEDULE_NONE;
    // The start time is cleared with the durations, so nothing of the old schedule is left in the
    // record.
    r.schedule_a_ns = r.schedule_b_ns = r.schedule_start_ns = 0;
    return;
  }
  const uint64_t ns = parsed(value, value.text, parse_duration_ns);
  if (ns == 0) refuse(value, "needs a duration above 0 (or off)");
  switch (part) {
    case SchedulePart::Ramp:
      // Reached for a ramp with a real duration. "--ramp off" has returned above, so it may stand
      // beside --on and --off, which then set up their cycle.
      if (policy.has("on") || policy.has("off")) {
        refuse(value, "a ramp and an on/off cycle cannot be combined");
      }
      r.schedule_mode = QUARVELIX_SCHEDULE_RAMP;
      r.schedule_a_ns = ns;
      // Clears the second half of a cycle the record may have held before.
      r.schedule_b_ns = 0;
      break;
    case SchedulePart::On:
      // A cycle needs both halves from the same policy; one that is merely in the running record
      // does not count.
      if (!policy.has("off")) refuse(value, "needs --off as well");
      r.schedule_mode = QUARVELIX_SCHEDULE_CYCLE;
      r.schedule_a_ns = ns;
      break;
    case SchedulePart::Off:
      if (!policy.has("on")) refuse(value, "needs --on as well");
      // Writes its duration and leaves the mode alone: --on stands earlier in the table and has
      // already set the cycle.
      r.schedule_b_ns = ns;
      break;
  }
  // Applying a schedule starts it anew, even with the durations it had before. The two halves of a
  // cycle write the same time.
  r.schedule_start_ns = change.now_ns;
}

template <SchedulePart part>
void apply_schedule_part(const SettingValue& value, Change& change) {
  apply_schedule(value, change, part);
}

// The duration of a ramp, or one half of a cycle (`second_half`: --off), as shown.
template <uint64_t mode, bool second_half>
std::optional<std::string> render_schedule_part(const QuarvelixConfig& r) {
  // The mode is a template argument, so a ramp is shown by its own row and a cycle by the rows of
  // --on and --off.
  if (r.schedule_mode != mode) return std::nullopt;
  return format_duration_ns(second_half ? r.schedule_b_ns : r.schedule_a_ns);
}

// ---- The table ------------------------------------------------------------------------

// Settings that cannot hold together. Over a base (a policy file, the running policy) a
// setting of such a kind replaces every setting of its kind. On one command line a
// second payload rewrite is refused here; a ramp beside an on/off cycle by the schedule
// itself, as --on and --off are one setting in two halves.
enum class OnlyOne { None, Rewrite, Schedule };

struct Setting {
  SettingInfo info;  // name, value hint (empty for a switch), help, help section
  Behaviour behaviour;
  // Rows that do not name a kind can be combined freely with the others.
  OnlyOne only_one = OnlyOne::None;
};

// Help sections.
constexpr std::string_view kTiming = "Delay, loss and rate (every IP call)";
constexpr std::string_view kDirection = "Per direction (uplink: sending, downlink: receiving)";
constexpr std::string_view kConnections = "Connections";
constexpr std::string_view kLookups = "Name lookups";
constexpr std::string_view kSessionBudgets = "Session budgets (per connection)";
constexpr std::string_view kPayload = "Payload rewrites (one at a time; off stops rewriting)";
constexpr std::string_view kSchedule = "Schedule (starts when the policy is written)";
constexpr std::string_view kRepeatable = "Repeatable runs";

// Every setting, in the order options are listed, applied and shown.
constexpr Setting kSettings[] = {
    {{"latency", "DURATION", "delay added to each call, e.g. 100ms", kTiming},
     field<Kind::DurationNs, QX_FIELD(latency_ns)>()},
    {{"jitter", "DURATION", "random extra delay up to this, e.g. 10ms", kTiming},
     field<Kind::DurationNs, QX_FIELD(jitter_ns)>()},
    {{"jitter-dist", "uniform|normal|pareto|paretonormal",
      "how --jitter spreads delays: uniform (0 to the jitter on top of the latency; "
      "the default), or around the latency with the jitter as the spread",
      kTiming},
     {apply_jitter_dist, render_jitter_dist}},
    {{"jitter-correlation", "PERCENT",
      "how much each delay of a connection follows the one before, e.g. 75%", kTiming},
     field<Kind::Ppm, QX_FIELD(jitter_correlation_ppm)>()},
    {{"loss", "PROBABILITY", "chance that a call is lost, e.g. 1%, 0.5%, 1000ppm", kTiming},
     field<Kind::Ppm, QX_FIELD(loss_ppm)>()},
    {{"burst", "COUNT", "a loss drops this many calls in a row", kTiming},
     field<Kind::Count, QX_FIELD(burst_len)>()},
    {{"gemodel", "P,R[,BAD[,GOOD]]",
      "two-state loss: chance to enter (P) and leave (R) the bad state, loss in the bad "
      "(default 100%) and good state (default 0)",
      kTiming},
     {apply_gemodel, render_gemodel}},
    {{"loss-as", "network|error",
      "what a lost call becomes: network (streams stall and retransmit, datagrams "
      "vanish; the default) or error (the call fails with EIO)",
      kTiming},
     {apply_loss_as, render_loss_as}},
    {{"loss-rto", "DURATION",
      "first stall of a lost stream call, doubling on each loss in a row (default 200ms)", kTiming},
     field<Kind::DurationNs, QX_FIELD(loss_rto_ns)>()},
    {{"loss-give-up", "COUNT",
      "losses in a row after which a stream call fails as timed out (default 15)", kTiming},
     field<Kind::Count, QX_FIELD(loss_give_up)>()},
    {{"rate", "RATE", "bandwidth limit of each direction, e.g. 1mbit, 64kbit, 125kB/s", kTiming},
     {apply_rate, render_rate}},
    {{"rate-burst", "DURATION",
      "how much the rate lets through at once after an idle time, as time at the "
      "rate (at least 1ms; default 20ms)",
      kTiming},
     {apply_rate_burst, render_rate_burst}},
    {{"duplicate", "PROBABILITY",
      "chance that sent data is sent again (on streams only with --loss-as error)", kTiming},
     field<Kind::Ppm, QX_FIELD(duplicate_ppm)>()},
    {{"duplicate-max", "COUNT", "most extra copies of one send (default 1)", kTiming},
     field<Kind::Count, QX_FIELD(duplicate_max_count)>()},
    {{"reorder", "PROBABILITY",
      "chance that data is held back and overtaken (a stall on streams unless "
      "--loss-as error)",
      kTiming},
     field<Kind::Ppm, QX_FIELD(reorder_ppm)>()},
    {{"reorder-window", "COUNT", "held-back items that force a release", kTiming},
     field<Kind::Count, QX_FIELD(reorder_window)>()},
    {{"reorder-hold", "DURATION", "longest time data is held back", kTiming},
     field<Kind::DurationNs, QX_FIELD(reorder_max_delay_ns)>()},

    {{"uplink-latency", "DURATION", "--latency for this direction only", kDirection},
     field<Kind::DurationNs, QX_FIELD(uplink_latency_ns)>()},
    {{"uplink-jitter", "DURATION", "--jitter for this direction only", kDirection},
     field<Kind::DurationNs, QX_FIELD(uplink_jitter_ns)>()},
    {{"uplink-loss", "PROBABILITY", "--loss for this direction only", kDirection},
     field<Kind::Ppm, QX_FIELD(uplink_loss_ppm)>()},
    {{"uplink-burst", "COUNT", "--burst for this direction only", kDirection},
     field<Kind::Count, QX_FIELD(uplink_burst_len)>()},
    {{"uplink-rate", "RATE", "--rate for this direction only", kDirection},
     {apply_field<Kind::Rate, QX_FIELD(uplink_bandwidth_bps)>,
      render_direction_rate<QX_FIELD(uplink_bandwidth_bps), QX_FIELD(downlink_bandwidth_bps)>}},
    {{"downlink-latency", "DURATION", "--latency for this direction only", kDirection},
     field<Kind::DurationNs, QX_FIELD(downlink_latency_ns)>()},
    {{"downlink-jitter", "DURATION", "--jitter for this direction only", kDirection},
     field<Kind::DurationNs, QX_FIELD(downlink_jitter_ns)>()},
    {{"downlink-loss", "PROBABILITY", "--loss for this direction only", kDirection},
     field<Kind::Ppm, QX_FIELD(downlink_loss_ppm)>()},
    {{"downlink-burst", "COUNT", "--burst for this direction only", kDirection},
     field<Kind::Count, QX_FIELD(downlink_burst_len)>()},
    {{"downlink-rate", "RATE", "--rate for this direction only", kDirection},
     {apply_field<Kind::Rate, QX_FIELD(downlink_bandwidth_bps)>,
      render_direction_rate<QX_FIELD(downlink_bandwidth_bps), QX_FIELD(uplink_bandwidth_bps)>}},

    {{"connect-timeout", "DURATION",
      "every connect waits this long, then fails as timed out (ETIMEDOUT)", kConnections},
     field<Kind::DurationMs, QX_FIELD(connect_timeout_ms)>()},
    {{"recv-timeout", "DURATION",
      "every receive waits this long, then fails as timed out (ETIMEDOUT)", kConnections},
     field<Kind::DurationMs, QX_FIELD(recv_timeout_ms)>()},
    {{"timeout-at-once", "",
      "time-outs (connect, receive, budget) fail at once instead of waiting their time",
      kConnections},
     {apply_timeout_at_once, render_timeout_at_once}},
    {{"conn-error", "KIND[:PROBABILITY]",
      "answer connects and stream calls with an error: reset, refused or unreachable, "
      "e.g. refused:5% (default 100%)",
      kConnections},
     {apply_conn_error, render_conn_error}},
    {{"reset-after", "SIZE[:KIND]",
      "once a connection carried this many bytes, answer its calls with an error "
      "(default reset), e.g. 10KB",
      kConnections},
     {apply_reset_after, render_reset_after}},

    {{"dns-delay", "DURATION", "delay added to each name lookup", kLookups},
     field<Kind::DurationNs, QX_FIELD(dns_delay_ns)>()},
    {{"dns-timeout", "DURATION", "every name lookup fails as timed out, at once", kLookups},
     field<Kind::DurationMs, QX_FIELD(dns_timeout_ms)>()},
    {{"nxdomain", "PROBABILITY", "chance that a lookup answers \"no such name\"", kLookups},
     field<Kind::Ppm, QX_FIELD(dns_nxdomain_ppm)>()},

    {{"max-calls", "COUNT", "calls a connection may make", kSessionBudgets},
     budget<Kind::Count, QX_FIELD(session_max_operations)>()},
    {{"max-bytes-up", "SIZE", "bytes a connection may send", kSessionBudgets},
     budget<Kind::Size, QX_FIELD(session_max_uplink_bytes)>()},
    {{"max-bytes-down", "SIZE", "bytes a connection may receive", kSessionBudgets},
     budget<Kind::Size, QX_FIELD(session_max_downlink_bytes)>()},
    {{"max-duration", "DURATION", "how long a connection may live", kSessionBudgets},
     budget<Kind::DurationMs, QX_FIELD(session_max_duration_ms)>()},
    {{"budget-action", "ACTION",
      "what a call beyond a budget gets: drop, timeout:DURATION, reset (default), "
      "refused or unreachable",
      kSessionBudgets},
     {apply_budget_action, render_budget_action}},

    {{"truncate", "LENGTH", "cut payloads to LENGTH bytes", kPayload},
     rewrite<QUARVELIX_MUTATION_TRUNCATE, set_truncate, show_truncate>(),
     OnlyOne::Rewrite},
    {{"corrupt", "COUNT[:SEED]", "flip bits in COUNT bytes of a payload", kPayload},
     rewrite<QUARVELIX_MUTATION_CORRUPT, set_corrupt, show_corrupt>(),
     OnlyOne::Rewrite},
    {{"insert", "OFFSET:BYTES",
      "insert up to 64 bytes at OFFSET (escapes \\n \\r \\t \\0 \\xNN \\\\)", kPayload},
     rewrite<QUARVELIX_MUTATION_INSERT, set_insert, show_insert>(),
     OnlyOne::Rewrite},
    {{"replace", "FIND=WITH",
      "replace the first FIND (1 to 32 bytes) by WITH (0 to 32 bytes); escapes as for --insert",
      kPayload},
     rewrite<QUARVELIX_MUTATION_REPLACE, set_replace, show_replace>(),
     OnlyOne::Rewrite},
    {{"mark-first-byte", "", "set the first byte of payloads to 0xFF", kPayload},
     rewrite<QUARVELIX_MUTATION_SET_FIRST_BYTE, set_mark_first_byte, show_mark_first_byte>(),
     OnlyOne::Rewrite},
    {{"swap", "A,B", "swap the bytes at positions A and B", kPayload},
     rewrite<QUARVELIX_MUTATION_SWAP, set_swap, show_swap>(),
     OnlyOne::Rewrite},
    {{"payload-probability", "PROBABILITY", "chance that a payload is rewritten (default 100%)",
      kPayload},
     {apply_field<Kind::Ppm, QX_FIELD(payload_mutation_ppm)>, render_payload_probability}},
    {{"payload-direction", "up|down|both", "which payloads are rewritten (default both)", kPayload},
     {apply_payload_direction, render_payload_direction}},
    {{"payload-min-len", "SIZE", "shortest payload rewritten", kPayload},
     field<Kind::Size, QX_FIELD(payload_min_len)>()},
    {{"payload-max-len", "SIZE", "longest payload rewritten", kPayload},
     field<Kind::Size, QX_FIELD(payload_max_len)>()},
    {{"payload-every", "N", "rewrite every N-th payload of a connection, each direction apart",
      kPayload},
     field<Kind::Count, QX_FIELD(payload_every_n)>()},
    {{"payload-dry-run", "", "decide rewrites (and record them) but leave payloads alone",
      kPayload},
     {apply_payload_dry_run, render_payload_dry_run}},
    {{"payload-max-output", "SIZE", "longest rewritten payload sent (default no limit)", kPayload},
     {apply_field<Kind::Size, QX_FIELD(payload_max_output_len)>, render_payload_max_output}},

    {{"ramp", "DURATION", "grow every fault from nothing to full strength over this", kSchedule},
     {apply_schedule_part<SchedulePart::Ramp>,
      render_schedule_part<QUARVELIX_SCHEDULE_RAMP, false>},
     OnlyOne::Schedule},
    {{"on", "DURATION", "faults on for this long, then off for --off, in turn", kSchedule},
     {apply_schedule_part<SchedulePart::On>, render_schedule_part<QUARVELIX_SCHEDULE_CYCLE, false>},
     OnlyOne::Schedule},
    {{"off", "DURATION", "see --on", kSchedule},
     {apply_schedule_part<SchedulePart::Off>, render_schedule_part<QUARVELIX_SCHEDULE_CYCLE, true>},
     OnlyOne::Schedule},

    {{"seed", "N", "seed every random choice, so a run repeats", kRepeatable},
     field<Kind::Count, QX_FIELD(seed)>()},
};

const Setting* find_setting(std::string_view name) {
  for (const Setting& setting : kSettings) {
    // The match is on the bare name, "loss" and not "--loss". The result points into the constant
    // table, so it stays valid for the whole run.
    if (setting.info.name == name) return &setting;
  }
  return nullptr;
}

// Settings whose values together make no sense, refused with both named: one given now,
// the other given too or already in the record (set changes one of them).
void refuse_contradictions(const PolicySettings& policy, const QuarvelixConfig& r) {
  // Acts when this policy touches one of the two lengths, so a record that already holds such a
  // pair does not block unrelated changes.
  if (!policy.has("payload-min-len") && !policy.has("payload-max-len")) return;
  // A longest length of 0 is taken as no upper limit, and equal lengths are fine. A shortest of
  // 2000 with a longest of 1000 goes on to the refusal.
  if (r.payload_max_len == 0 || r.payload_min_len <= r.payload_max_len) return;
  auto named = [&](const std::string& setting, uint64_t bytes) {
    const auto it = policy.settings.find(setting);
    // The limit given now is named by its origin, the other one as part of the running policy, so
    // the user sees which side to change.
    const std::string where =
        it == policy.settings.end() ? "the running policy's --" + setting : it->second.origin;
    return where + " " + format_size_bytes(bytes);
  };
  throw UsageError(named("payload-min-len", r.payload_min_len) + " is above " +
                   named("payload-max-len", r.payload_max_len) + ": no payload would be rewritten");
}

}  // namespace

const std::vector<SettingInfo>& setting_infos() {
  // Built on the first call and not freed, so references and pointers to the entries stay valid
  // until the process ends, even during the destruction of other statics.
  static const auto* infos = [] {
    auto* list = new std::vector<SettingInfo>;
    for (const Setting& setting : kSettings) list->push_back(setting.info);
    return list;
  }();
  return *infos;
}

const SettingInfo* setting_info(std::string_view name) {
  const Setting* setting = find_setting(name);
  return setting == nullptr ? nullptr : &setting->info;
}

PolicySettings merge(PolicySettings base, const PolicySettings& overrides) {
  std::set<OnlyOne> replaced_kinds;
  // Collects the kinds the overrides bring: a truncate brings Rewrite and removes a corrupt from
  // the base; a ramp brings Schedule and removes both --on and --off.
  for (const auto& [name, value] : overrides.settings) {
    const Setting* setting = find_setting(name);
    if (setting != nullptr && setting->only_one != OnlyOne::None)
      replaced_kinds.insert(setting->only_one);
  }
  for (auto it = base.settings.begin(); it != base.settings.end();) {
    const Setting* setting = find_setting(it->first);
    // None is never put in the set, so ordinary settings stay. An unknown name stays as well, so
    // that apply_settings can report it with its origin.
    const bool replaced = setting != nullptr && replaced_kinds.count(setting->only_one) != 0;
    // erase returns the entry after the removed one; stepping an iterator to an erased entry would
    // be undefined.
    it = replaced ? base.settings.erase(it) : std::next(it);
  }
  for (const auto& [name, value] : overrides.settings) base.settings[name] = value;
  // Targets and the all-descriptors switch are replaced as one scope: a single --target on the
  // command line drops every target of the base and its switch too.
  if (overrides.has_scope()) {
    base.targets = overrides.targets;
    base.all_descriptors = overrides.all_descriptors;
  }
  if (overrides.name) base.name = overrides.name;
  return base;
}

void apply_command_defaults(QuarvelixConfig& record) {
  // These values are written without looking at the record, so the call has to come before
  // apply_settings; after it, a given --loss-as, --timeout-at-once or --rate-burst would be lost.
  record.loss_model = QUARVELIX_LOSS_MODEL_NETWORK;
  record.timeout_mode = QUARVELIX_TIMEOUT_WAIT;
  record.bandwidth_burst_ns = kDefaultRateBurstNs;
}

void apply_settings(const PolicySettings& policy, uint64_t now_ns, QuarvelixConfig& record) {
  // A second payload rewrite is refused before anything is written.
  const SettingValue* rewrite_given = nullptr;
  // Presence is what counts, not the value: "--corrupt off" beside "--truncate 10" is refused too.
  for (const Setting& setting : kSettings) {
    if (setting.only_one != OnlyOne::Rewrite) continue;
    auto it = policy.settings.find(std::string(setting.info.name));
    if (it == policy.settings.end()) continue;
    if (rewrite_given != nullptr) {
      throw UsageError(it->second.origin + ": only one payload rewrite at a time (" +
                       rewrite_given->origin + " is given too)");
    }
    rewrite_given = &it->second;
  }
  for (const auto& [name, value] : policy.settings) {
    // The loop that applies settings looks up the table's names in the policy and would pass over
    // an unknown one in silence, so it is caught here.
    if (find_setting(name) == nullptr) throw UsageError(value.origin + ": unknown setting");
  }
  QuarvelixConfig result = record;
  Change change{result, policy, now_ns};
  // Table order decides, not the order in which the user gave the settings. Several rows rely on
  // it: --rate before the rates of each direction, the budgets before their action, --on before
  // --off.
  for (const Setting& setting : kSettings) {
    auto it = policy.settings.find(std::string(setting.info.name));
    if (it != policy.settings.end()) setting.behaviour.apply(it->second, change);
  }
  // Checked after all rows have run, when both lengths have their final values, whether from this
  // policy or from the record.
  refuse_contradictions(policy, result);
  // The one write to the caller's record, reached when nothing above has thrown.
  record = result;
}

std::vector<std::pair<std::string, std::string>> render_settings(const QuarvelixConfig& record) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Setting& setting : kSettings) {
    // Rows whose render function answers nullopt are left out, so a record without faults can give
    // an empty list.
    if (auto text = setting.behaviour.render(record)) out.emplace_back(setting.info.name, *text);
  }
  return out;
}

std::string checked_policy_name(const SettingValue& name) {
  if (name.text.empty()) throw UsageError(name.origin + ": the name is empty");
  // The limit is in bytes and not in characters: twenty letters of two bytes each make 40 and are
  // refused.
  if (name.text.size() > QUARVELIX_TEXT_FIELD_SIZE) {
    throw UsageError(name.origin + ": " + in_quotes(name.text) + " is longer than 32 bytes");
  }
  if (!is_valid_utf8(name.text)) throw UsageError(name.origin + ": the name is not UTF-8");
  for (char c : name.text) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and the letters
    // of a valid UTF-8 name would pass for control characters.
    if (static_cast<uint8_t>(c) < 0x20)
      throw UsageError(name.origin + ": the name has a control character");
  }
  return name.text;
}

}  // namespace quarvelix::cli
