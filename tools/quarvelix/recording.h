// Reading a decision recording for people: the log as a table, counts per site and
// decision, the injected delays as a histogram, and a gnuplot script drawing both. Pure:
// the events come from the library's own reader.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "record_replay.h"

namespace quarvelix::cli {

// An event's number in the units of its decision: "50ms" for a delay, "refused" for a
// connection error, "-" where the decision carries none.
std::string event_value_text(const RecordReplayEvent& event);

// One line per event: number, site, decision, value, policy.
std::string log_table(const std::vector<RecordReplayEvent>& events);

struct DecisionCount {
  std::string site;
  std::string decision;
  uint64_t count = 0;
};

struct DelayBucket {
  uint64_t low_ns = 0;   // inclusive
  uint64_t high_ns = 0;  // exclusive; UINT64_MAX for the last
  uint64_t count = 0;
};

struct RecordingSummary {
  uint64_t events = 0;
  std::vector<DecisionCount> counts;  // by site, then decision, in name order
  std::vector<uint64_t> delays_ns;    // every delay_ns decision, in recording order
  std::vector<std::string> policies;  // policy names seen, in name order
};

RecordingSummary summarize(const std::vector<RecordReplayEvent>& events);

// Buckets of a 1-2-5 series (1us, 2us, 5us, 10us, ... 50s), with one below the first and
// one from the last up; only the span from the first to the last non-empty bucket.
std::vector<DelayBucket> delay_histogram(const std::vector<uint64_t>& delays_ns);

// "50ms-100ms", "<1us", ">=50s".
std::string bucket_label(const DelayBucket& bucket);

// The counts table, the delay figures (min, p50, p95, p99, max) and the histogram with
// bars of at most `bar_width` characters.
std::string stats_text(const RecordingSummary& summary, size_t bar_width = 40);

// A gnuplot script drawing the delay histogram above the decisions over the recording
// (event number against decision), to `output` as PNG or SVG by its extension.
std::string gnuplot_script(const RecordingSummary& summary,
                           const std::vector<RecordReplayEvent>& events, const std::string& output);

}  // namespace quarvelix::cli
