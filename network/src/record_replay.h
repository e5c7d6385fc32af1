// The decision log: one event per decision, written as a line of compact JSON in its own
// gzip member, and read back from a file of concatenated gzip members.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "layers/layer.h"

namespace quarvelix {

// One logged decision. A plain value; owns its text.
struct RecordReplayEvent {
  std::string site;      // the decision-site name
  std::string decision;  // "continue", "delay_ns", ... (see to_decision)
  uint64_t value = 0;    // the decision's number, 0 for kinds without one
  std::optional<std::string> policy_name;

  friend bool operator==(const RecordReplayEvent&, const RecordReplayEvent&) = default;
};

// The text an Error decision carries when it is replayed; the recorded text is not kept.
inline constexpr std::string_view kRecordReplayErrorText = "record_replay_error";

// The functions below never throw. Those that only build small values abort the process
// if memory runs out; the encoders and readers report it as an empty result instead.

// The event for `decision` at `site`, without a policy name. A Mutate decision is logged
// as "mutate" without its records, an Error without its text.
RecordReplayEvent from_decision(std::string_view site, const LayerDecision& decision) noexcept;

RecordReplayEvent with_policy_name(RecordReplayEvent event,
                                   std::optional<std::string> name) noexcept;

// The decision an event replays as; nothing when the name is not one of the logged names
// (compared byte for byte). "mutate" replays as Continue, "error" as an Error with
// kRecordReplayErrorText; kinds without a number ignore the stored value.
std::optional<LayerDecision> to_decision(const RecordReplayEvent& event) noexcept;

// The event as compact JSON with keys site, decision, value, policy_name (null when
// absent), without a line end. Text is written byte for byte apart from the JSON escapes,
// so a reader gets back exactly what was stored. Empty only if memory ran out.
std::string encode_event(const RecordReplayEvent& event) noexcept;

// `bytes` as one complete gzip member at level 6 with the fixed header
// 1f 8b 08 00 00000000 00 ff. Empty if zlib could not allocate its state.
std::string gzip_member(std::string_view bytes) noexcept;

// What recording appends to the file for one event: the encoded line and "\n" in one gzip
// member. Empty if it could not be built; the event is then lost.
std::string encode_event_member(const RecordReplayEvent& event) noexcept;

// One line (without its line end) as an event: a JSON object with "site", "decision",
// "value" (0..2^64-1 without sign, fraction or exponent) and an optional "policy_name"
// (string or null) in any order, other keys ignored, no key twice; or an array of those
// four values in that order. Nothing for any other line.
std::optional<RecordReplayEvent> decode_event(std::string_view line) noexcept;

// The events of a whole log file: the gzip members are inflated in turn and their text
// split at "\n" (a "\r" before it is dropped too; a last line without "\n" counts). Lines
// that do not decode are skipped. Reading stops at damaged or truncated compressed data
// (an unfinished line there is dropped) and at the first line that is not UTF-8; the
// events before that point are kept.
std::vector<RecordReplayEvent> decode_event_file(std::string_view file_bytes) noexcept;

// decode_event_file on the contents of `path`; no events when it cannot be opened. A read
// error part-way keeps what was read before it.
std::vector<RecordReplayEvent> read_event_file(const char* path) noexcept;

}  // namespace quarvelix
