// Reading a decision recording for people: read piece by piece with whatever was wrong
// with it reported, the log as a table, counts per site and decision, the injected delays
// as figures and a histogram, and the data and script gnuplot draws them from. Memory
// stays bounded whatever the recording holds: one line is read at a time, and what is
// kept of the events is capped. Pure: no files, no processes, no printing.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "record_replay.h"

namespace quarvelix::cli {

// ---- Reading -----------------------------------------------------------------------------

// What reading a recording found besides its events.
struct RecordingReport {
  uint64_t events = 0;
  uint64_t lines = 0;
  EventLogEnd end = EventLogEnd::Clean;
  uint64_t end_offset = 0;      // file bytes read when reading ended
  uint64_t bad_lines = 0;       // lines holding something other than a decision
  uint64_t first_bad_line = 0;  // numbered from 1
  uint64_t long_lines = 0;      // lines past kMaxEventLineBytes, skipped unread
  uint64_t first_long_line = 0;

  bool clean() const { return end == EventLogEnd::Clean && bad_lines == 0 && long_lines == 0; }
  // What was wrong, in one sentence; empty when the recording is clean.
  std::string problem() const;
};

// Fills `buffer` with up to `capacity` bytes of the file; 0 at its end.
using ReadBytes = std::function<size_t(char* buffer, size_t capacity)>;
// Takes each event, with the number of its line.
using TakeEvent = std::function<void(uint64_t line, RecordReplayEvent&& event)>;

// Reads a recording as replay reads it (the same events, in order) and reports what
// replay passes over in silence. Throws what `read` and `take` throw.
RecordingReport read_recording(const ReadBytes& read, const TakeEvent& take);

// Why replay would not use the event as it is: an unknown decision name, or a number past
// its bound. Nothing when it would.
std::optional<std::string> replay_problem(const RecordReplayEvent& event);

// ---- log ---------------------------------------------------------------------------------

// An event's number in the units of its decision: "50ms" for a delay, "refused" for a
// connection error, "-" where the decision carries none.
std::string event_value_text(const RecordReplayEvent& event);

// The event as one JSON line (the recording's own form) with the terminal control
// characters JSON lets through (DEL, U+0080 to U+009F) escaped too.
std::string json_line(const RecordReplayEvent& event);

// The log as a table, one row per event: number, site, decision, value, policy. Rows are
// written as they come; the column widths are those of the first kWidthRows rows, and
// texts are shown printable and cut.
class LogTable {
 public:
  static constexpr size_t kWidthRows = 1000;
  static constexpr size_t kShownBytes = 64;

  explicit LogTable(std::function<void(const std::string&)> write) : write_(std::move(write)) {}
  void add(const RecordReplayEvent& event);
  // Writes what is still held (the heading, for a short recording).
  void finish();

 private:
  struct Row {
    std::string site, decision, value, policy;
  };
  void write_row(uint64_t number, const Row& row);

  std::function<void(const std::string&)> write_;
  std::vector<Row> held_;  // the first rows, until the widths are known
  bool widths_known_ = false;
  size_t number_width_ = 1, site_width_ = 4, decision_width_ = 8, value_width_ = 5;
  uint64_t count_ = 0;
};

// The whole table of `events` at once.
std::string log_table(const std::vector<RecordReplayEvent>& events);

// ---- stats -------------------------------------------------------------------------------

struct DecisionCount {
  std::string site;  // printable; "(other)" for the pairs past kMaxCountRows
  std::string decision;
  uint64_t count = 0;
};

struct DelayBucket {
  uint64_t low_ns = 0;   // inclusive
  uint64_t high_ns = 0;  // exclusive; UINT64_MAX for the last
  uint64_t count = 0;
};

struct DelayFigures {
  uint64_t count = 0;
  uint64_t min_ns = 0, p50_ns = 0, p95_ns = 0, p99_ns = 0, max_ns = 0;
  bool exact = true;  // false: the percentiles are within 0.1%
};

// A recording summed up event by event, in bounded memory.
class RecordingSummary {
 public:
  static constexpr size_t kMaxCountRows = 64;      // site and decision pairs counted apart
  static constexpr size_t kMaxPolicies = 16;       // policy names listed
  static constexpr size_t kExactDelays = 1 << 20;  // delays kept for exact percentiles
  static constexpr size_t kMaxPlotRows = 16;       // decisions drawn on rows of their own
  static constexpr size_t kMaxPlotBins = 2048;     // points along the recording
  static constexpr size_t kShownBytes = 64;

  RecordingSummary();
  void add(const RecordReplayEvent& event);

  uint64_t events() const { return events_; }
  // By site, then decision, in name order; "(other)" last.
  std::vector<DecisionCount> counts() const;
  // Policy names seen (printable), in name order, and how many more there were.
  const std::set<std::string>& policies() const { return policies_; }
  uint64_t more_policies() const { return more_policies_; }
  // Nothing when no delay was injected.
  std::optional<DelayFigures> delay_figures() const;
  // Buckets of a 1-2-5 series (1us, 2us, 5us, ... 50s), with one below the first and one
  // from the last up; only the span from the first to the last non-empty bucket.
  std::vector<DelayBucket> delay_histogram() const;

  // The decisions over the recording: (first event of a stretch, row) for every decision
  // in each stretch, the stretches growing so that there are at most kMaxPlotBins.
  std::vector<std::pair<uint64_t, size_t>> decision_points() const;
  // Row labels, by row (in name order; "(other)" last), for a plot: only letters, digits
  // and _ . : + = @ / -.
  std::vector<std::string> decision_rows() const;

 private:
  static constexpr unsigned kFineBits = 10;
  static constexpr size_t kFineBuckets = size_t{55} << kFineBits;
  void add_delay(uint64_t ns);
  void add_point(size_t row);

  uint64_t events_ = 0;
  std::map<std::pair<std::string, std::string>, uint64_t> counts_;
  uint64_t other_count_ = 0;
  std::set<std::string> policies_;
  uint64_t more_policies_ = 0;

  uint64_t delay_count_ = 0, min_delay_ = UINT64_MAX, max_delay_ = 0;
  std::vector<uint64_t> delays_;  // every delay, until kExactDelays
  std::vector<uint64_t> fine_;    // counts by fine bucket, once delays_ overflowed
  std::vector<uint64_t> buckets_;  // counts of the 1-2-5 series

  std::map<std::string, size_t> row_of_;  // decision name (cut) -> first-seen row id
  std::vector<uint32_t> bins_;            // per stretch, a bit for each row id seen
  uint64_t bin_width_ = 1;
};

// "50ms-100ms", "<1us", ">=50s".
std::string bucket_label(const DelayBucket& bucket);

// The counts table, the delay figures (min, p50, p95, p99, max) and the histogram with
// bars of at most `bar_width` characters.
std::string stats_text(const RecordingSummary& summary, size_t bar_width = 40);

// What gnuplot reads as data: a "LABEL" COUNT line per histogram bucket, and an EVENT ROW
// LABEL line per point of the decisions plot.
std::string gnuplot_delay_data(const RecordingSummary& summary);
std::string gnuplot_decision_data(const RecordingSummary& summary);

// The gnuplot script drawing the delay histogram above the decisions over the recording,
// to `output` as PNG or SVG by its extension. The recording's text reaches gnuplot only
// through the data files named here, never as script; `output` must hold no control
// character (its quotes are escaped).
std::string gnuplot_script(const RecordingSummary& summary, const std::string& output,
                           const std::string& delay_data, const std::string& decision_data);

}  // namespace quarvelix::cli
