// Recordings read piece by piece, and shown as tables, figures and gnuplot data.
#include "recording.h"

#include <algorithm>
#include <cstdio>

#include "text.h"
#include "units.h"

namespace quarvelix::cli {
namespace {

constexpr uint64_t kNsPerMs = 1'000'000;
constexpr std::string_view kOther = "(other)";

// The width is a minimum: longer text comes back whole, so a wide cell pushes its row to the right
// and loses nothing.
std::string padded(std::string text, size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

std::string right_aligned(const std::string& text, size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

// ---- Reading ---------------------------------------------------------------------------

// Hands events on with their line numbers and counts what was wrong.
class ReportingSink final : public EventLogSink {
 public:
  ReportingSink(const TakeEvent& take, RecordingReport& report) : take_(take), report_(report) {}
  // The decoder is built with the sink and the sink asks the decoder for line numbers, so this
  // link is made once both exist. It has to come before the first feed(), because event() uses
  // decoder_ without a check.
  void attach(const EventLogDecoder& decoder) { decoder_ = &decoder; }

  void event(RecordReplayEvent&& event) override {
    ++report_.events;
    take_(decoder_->lines(), std::move(event));
  }
  void skipped(uint64_t line, SkippedLine why) override {
    if (why == SkippedLine::Empty) return;  // carries nothing
    // The two references pick the counter and the first-line field of one kind, so too-long and
    // undecodable lines are tallied apart. The line number is kept only when the count leaves
    // zero.
    uint64_t& count = why == SkippedLine::TooLong ? report_.long_lines : report_.bad_lines;
    uint64_t& first = why == SkippedLine::TooLong ? report_.first_long_line : report_.first_bad_line;
    if (count++ == 0) first = line;
  }

 private:
  // Both references belong to the caller and must outlive the sink; read_recording keeps the
  // report and the sink in the same call.
  const TakeEvent& take_;
  RecordingReport& report_;
  const EventLogDecoder* decoder_ = nullptr;
};

std::string lines_text(uint64_t count) {
  return std::to_string(count) + (count == 1 ? " line" : " lines");
}

// ---- Counting delays -------------------------------------------------------------------

// 1us, 2us, 5us, 10us ... 50s: the bucket bounds above the first bucket.
const std::vector<uint64_t>& bucket_bounds() {
  // Built on first use and never freed, so the reference handed out stays valid until the process
  // ends. Eight decades of three steps make 24 bounds in ascending order, which the binary search
  // in add_delay relies on.
  static const auto* bounds = [] {
    auto* list = new std::vector<uint64_t>;
    for (uint64_t decade = 1'000; decade <= 10'000'000'000; decade *= 10) {
      for (uint64_t step : {1, 2, 5}) list->push_back(decade * step);
    }
    return list;
  }();
  return *bounds;
}

// Nearest rank: the smallest value with at least `percent` of the values at or below it.
uint64_t rank_of(uint64_t count, unsigned percent) {
  // Adding 99 rounds the division up: for 10 values, p50 gives 599 / 100 = 5 and p95 gives 1049 /
  // 100 = 10. Ranks count from 1, so callers subtract 1 to index a sorted list; the floor of 1
  // keeps that from wrapping.
  return std::max<uint64_t>((count * percent + 99) / 100, 1);
}

// A delay to three decimals of its unit, for reading: 19.560708ms -> 19.561ms.
std::string rounded_duration(uint64_t ns) {
  // The largest unit that fits is used, and a thousandth of it is the step. For 19,560,708 ns the
  // step is 1,000: 19,560 whole steps, and the remainder 708 is at least 500, so the result is
  // 19,561 steps. Below one millisecond the step is 1 ns or less than a microsecond's thousandth
  // never arises, so the value is exact.
  for (uint64_t unit : {uint64_t{1'000'000'000}, uint64_t{1'000'000}, uint64_t{1'000}}) {
    if (ns < unit) continue;
    const uint64_t step = unit / 1000;
    const uint64_t rounded = (ns / step + (ns % step >= step / 2 ? 1 : 0)) * step;
    return format_duration_ns(rounded);
  }
  return format_duration_ns(ns);
}

// Text a gnuplot data file can hold as one word whatever it is: no blank, quote or "#".
std::string plot_label(std::string_view name) {
  // The cut counts bytes and may fall inside a UTF-8 character; that does no harm, since each byte
  // outside ASCII becomes a "?" of its own.
  std::string out;
  for (char c : name.substr(0, 32)) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("_.:+=@/-").find(c) != std::string_view::npos;
    out += plain ? c : '?';
  }
  return out.empty() ? "?" : out;
}

// gnuplot text strings in single quotes, where only a doubled quote needs care; the
// caller keeps control characters out.
std::string gnuplot_text(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

}  // namespace

// Joins how the data ended with what was skipped on the way, separated by "; ". An empty text
// means there is nothing to report.
std::string RecordingReport::problem() const {
  std::vector<std::string> parts;
  switch (end) {
    case EventLogEnd::Clean:
      break;
    case EventLogEnd::Truncated:
      parts.push_back("cut short: the data ends inside a gzip member, after line " +
                      std::to_string(lines));
      break;
    case EventLogEnd::Damaged:
      // With neither a line nor an event decoded, the input is taken for some other kind of file;
      // after any line, it is a recording damaged part way, and the position helps to find the
      // place.
      if (lines == 0 && events == 0) {
        parts.push_back("not a recording (not gzip data)");
      } else {
        parts.push_back("damaged gzip data near byte " + std::to_string(end_offset) +
                        ", after line " + std::to_string(lines) + "; the rest is not read");
      }
      break;
    case EventLogEnd::NotUtf8:
      parts.push_back("line " + std::to_string(lines) + " is not UTF-8; the rest is not read");
      break;
  }
  // Bad lines alone do not condemn a recording: the blunt wording is used only when no event was
  // decoded at all, otherwise the count and the first line number are given.
  if (bad_lines != 0) {
    parts.push_back(events == 0 ? "not a recording: no line of it is a decision"
                                : lines_text(bad_lines) + " not a decision (the first is line " +
                                      std::to_string(first_bad_line) + ")");
  }
  if (long_lines != 0) {
    parts.push_back(lines_text(long_lines) + " longer than " +
                    std::to_string(kMaxEventLineBytes) + " bytes, skipped (the first is line " +
                    std::to_string(first_long_line) + ")");
  }
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : "; ") + part;
  return text;
}

// Events reach `take` while the loop runs, one piece of at most 16 KiB at a time, so the caller
// sees them before it can know how the data ends. The loop stops when `read` gives 0 or the
// decoder wants no more; in both cases finish() says which end it was, and the sink has already
// filled in the counts.
RecordingReport read_recording(const ReadBytes& read, const TakeEvent& take) {
  RecordingReport report;
  ReportingSink sink(take, report);
  EventLogDecoder decoder(sink);
  sink.attach(decoder);
  std::array<char, 16384> piece;
  for (;;) {
    const size_t n = read(piece.data(), piece.size());
    if (n == 0 || !decoder.feed({piece.data(), n})) break;
  }
  report.end = decoder.finish();
  report.lines = decoder.lines();
  report.end_offset = decoder.bytes_read();
  return report;
}

std::optional<std::string> replay_problem(const RecordReplayEvent& event) {
  // to_decision alone decides whether the event can be replayed. What follows only finds the
  // reason: no bound for the name means the decision is unknown, otherwise the value is too large.
  if (to_decision(event)) return std::nullopt;
  const auto bound = replayed_value_bound(event.decision);
  if (!bound) return in_quotes(event.decision) + " is not a decision replay knows";
  return event.decision + " " + std::to_string(event.value) + " is above " +
         std::to_string(*bound) + ", the most a replayed " + event.decision + " may be";
}

// ---- log ---------------------------------------------------------------------------------

std::string event_value_text(const RecordReplayEvent& event) {
  if (event.decision == "delay_ns") return format_duration_ns(event.value);
  if (event.decision == "timeout_ms") {
    // Above 18,446,744,073,709 ms the product would wrap around 64 bits and show a short time-out,
    // so such a value is printed in milliseconds as it stands.
    if (event.value > UINT64_MAX / kNsPerMs) return std::to_string(event.value) + "ms";
    return format_duration_ns(event.value * kNsPerMs);
  }
  if (event.decision == "connection_error_kind") {
    static const char* const kKinds[] = {"0", "reset", "refused", "unreachable"};
    // The table is indexed by the recorded value; a value past its end is shown as its number.
    return event.value < 4 ? kKinds[event.value] : std::to_string(event.value);
  }
  if (event.decision == "duplicate") return std::to_string(event.value) + "x";
  return event.value == 0 ? "-" : std::to_string(event.value);
}

std::string json_line(const RecordReplayEvent& event) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string line = encode_event(event);
  std::string out;
  out.reserve(line.size());
  for (size_t i = 0; i < line.size(); ++i) {
    const auto byte = static_cast<uint8_t>(line[i]);
    // Only inside strings can these bytes occur, where \u is the same character.
    if (byte == 0x7F) {
      out += "\\u007f";
    } else if (byte == 0xC2 && i + 1 < line.size() && static_cast<uint8_t>(line[i + 1]) >= 0x80 &&
               static_cast<uint8_t>(line[i + 1]) < 0xA0) {
      const auto code = static_cast<uint8_t>(line[++i]);
      out += "\\u00";
      out += kHex[code >> 4];
      out += kHex[code & 0xF];
    } else {
      out += line[i];
    }
  }
  return out;
}

// Rows are held back until the column widths can be measured. Once they are fixed, each row is
// written at once, so memory stays bounded by kWidthRows rows however long the recording is; a
// later, wider cell just overruns its column.
void LogTable::add(const RecordReplayEvent& event) {
  Row row{printable(event.site, kShownBytes), printable(event.decision, kShownBytes),
          event_value_text(event),
          event.policy_name ? printable(*event.policy_name, kShownBytes) : "-"};
  if (widths_known_) {
    write_row(++count_, row);
    return;
  }
  held_.push_back(std::move(row));
  if (held_.size() == kWidthRows) {
    // More may follow: leave room for numbers of eight digits.
    number_width_ = 8;
    finish();
  }
}

void LogTable::finish() {
  // Makes a second call harmless: add() may have finished the table already when the caller does.
  // A table without rows still gets its header here.
  if (widths_known_) return;
  widths_known_ = true;
  number_width_ = std::max(number_width_, std::to_string(held_.size()).size());
  for (const Row& row : held_) {
    site_width_ = std::max(site_width_, row.site.size());
    decision_width_ = std::max(decision_width_, row.decision.size());
    value_width_ = std::max(value_width_, row.value.size());
  }
  write_(right_aligned("#", number_width_) + "  " + padded("SITE", site_width_) + "  " +
         padded("DECISION", decision_width_) + "  " + right_aligned("VALUE", value_width_) +
         "  POLICY\n");
  for (const Row& row : held_) write_row(++count_, row);
  // Clearing alone would keep the capacity; the held rows are not needed again, so their memory is
  // given back.
  held_.clear();
  held_.shrink_to_fit();
}

void LogTable::write_row(uint64_t number, const Row& row) {
  write_(right_aligned(std::to_string(number), number_width_) + "  " +
         padded(row.site, site_width_) + "  " + padded(row.decision, decision_width_) + "  " +
         right_aligned(row.value, value_width_) + "  " + row.policy + "\n");
}

std::string log_table(const std::vector<RecordReplayEvent>& events) {
  std::string out;
  LogTable table([&out](const std::string& text) { out += text; });
  for (const RecordReplayEvent& event : events) table.add(event);
  // Needed for short lists: with fewer than kWidthRows events every row is still held at this
  // point.
  table.finish();
  return out;
}

// ---- stats -------------------------------------------------------------------------------

RecordingSummary::RecordingSummary() : buckets_(bucket_bounds().size() + 1, 0) {}

// Takes one event into every figure at once, so nothing has to be read twice. Each collection has
// a limit, which keeps memory bounded even when every event brings a new name. events_ goes up
// first because add_point derives the event's position from it.
void RecordingSummary::add(const RecordReplayEvent& event) {
  ++events_;
  auto key = std::make_pair(printable(event.site, kShownBytes),
                            printable(event.decision, kShownBytes));
  // Pairs already in the table go on being counted after it is full; only new ones fall to
  // other_count_. The rows of counts() therefore still add up to the number of events.
  if (auto it = counts_.find(key); it != counts_.end()) {
    ++it->second;
  } else if (counts_.size() < kMaxCountRows) {
    counts_.emplace(std::move(key), 1);
  } else {
    ++other_count_;
  }
  if (event.policy_name) {
    std::string name = printable(*event.policy_name, kShownBytes);
    if (policies_.count(name) == 0) {
      if (policies_.size() < kMaxPolicies) {
        policies_.insert(std::move(name));
      } else {
        ++more_policies_;
      }
    }
  }
  if (event.decision == "delay_ns") add_delay(event.value);

  // The plot rows are keyed by the cut but otherwise raw name; plot_label makes it fit for a data
  // file when the rows are read out.
  const std::string name = event.decision.substr(0, kShownBytes);
  auto row = row_of_.find(name);
  // A name gets the next free id, starting at 0, and keeps it. Names that come when all ids are
  // taken share the id kMaxPlotRows, which is never given to a name of its own.
  if (row == row_of_.end() && row_of_.size() < kMaxPlotRows) {
    row = row_of_.emplace(name, row_of_.size()).first;
  }
  add_point(row != row_of_.end() ? row->second : kMaxPlotRows);
}

void RecordingSummary::add_delay(uint64_t ns) {
  ++delay_count_;
  min_delay_ = std::min(min_delay_, ns);
  max_delay_ = std::max(max_delay_, ns);
  const auto& bounds = bucket_bounds();
  // upper_bound finds the first bound above the delay, so a bucket includes its low end and
  // excludes its high end: 999 ns goes to bucket 0, exactly 1us to bucket 1.
  ++buckets_[std::upper_bound(bounds.begin(), bounds.end(), ns) - bounds.begin()];

  // Exact while there are few; then in buckets of 1/1024 of their size.
  auto fine_index = [](uint64_t v) -> size_t {
    // Values below 2^kFineBits have a bucket each. Above, the top bit sets the shift and the
    // kFineBits bits after it pick the bucket. With 10 bits, 5000 has top bit 12, so the shift is
    // 2; 5000 >> 2 is 1250, whose low ten bits are 226, and the index is 3 * 1024 + 226 = 3298.
    // Indexes rise with the value, which lets delay_figures walk them in order.
    if (v < (uint64_t{1} << kFineBits)) return static_cast<size_t>(v);
    const unsigned shift = 63 - static_cast<unsigned>(__builtin_clzll(v)) - kFineBits;
    return (size_t{shift + 1} << kFineBits) +
           static_cast<size_t>((v >> shift) & ((uint64_t{1} << kFineBits) - 1));
  };
  // An empty fine_ doubles as the sign that the delays are still kept one by one.
  if (fine_.empty() && delays_.size() < kExactDelays) {
    delays_.push_back(ns);
    return;
  }
  // Happens once, when the exact list is full: the kept delays move into the buckets before the
  // new one is added, so the buckets cover every delay from the first on.
  if (fine_.empty()) {
    fine_.assign(kFineBuckets, 0);
    for (uint64_t kept : delays_) ++fine_[fine_index(kept)];
    delays_.clear();
    delays_.shrink_to_fit();
  }
  ++fine_[fine_index(ns)];
}

void RecordingSummary::add_point(size_t row) {
  const uint64_t index = events_ - 1;
  // If the limit were 4 stretches, events 0 to 3 would have one each; index 4 then merges them
  // into two stretches of width 2 and lands in stretch 2. Going upwards in place is fine, as i / 2
  // never passes i. The loop keeps the number of bins within the limit for any length of
  // recording.
  while (index / bin_width_ >= kMaxPlotBins) {
    // Twice as many events per stretch: merge neighbours.
    for (size_t i = 0; i < bins_.size(); i += 2) {
      bins_[i / 2] = bins_[i] | (i + 1 < bins_.size() ? bins_[i + 1] : 0);
    }
    bins_.resize((bins_.size() + 1) / 2);
    bin_width_ *= 2;
  }
  const size_t bin = static_cast<size_t>(index / bin_width_);
  if (bins_.size() <= bin) bins_.resize(bin + 1, 0);
  // One bit per row id: a decision made many times within a stretch is one point in the plot. The
  // shared id kMaxPlotRows needs a bit too, so that constant must stay below 32.
  bins_[bin] |= uint32_t{1} << row;
}

std::vector<DecisionCount> RecordingSummary::counts() const {
  std::vector<DecisionCount> out;
  for (const auto& [key, count] : counts_) out.push_back({key.first, key.second, count});
  // The remainder goes last, outside the order of the map, and only when some pair found no room.
  if (other_count_ != 0) out.push_back({std::string(kOther), std::string(kOther), other_count_});
  return out;
}

std::optional<DelayFigures> RecordingSummary::delay_figures() const {
  // Past this check there is at least one delay, so the sorted list below is not empty and rank 1
  // exists.
  if (delay_count_ == 0) return std::nullopt;
  DelayFigures figures;
  figures.count = delay_count_;
  figures.min_ns = min_delay_;
  figures.max_ns = max_delay_;
  uint64_t* percentiles[] = {&figures.p50_ns, &figures.p95_ns, &figures.p99_ns};
  const unsigned percents[] = {50, 95, 99};
  if (fine_.empty()) {
    // Sorts a copy, since this method is const and more delays may be added afterwards.
    std::vector<uint64_t> sorted = delays_;
    std::sort(sorted.begin(), sorted.end());
    for (size_t i = 0; i < 3; ++i) *percentiles[i] = sorted[rank_of(sorted.size(), percents[i]) - 1];
    return figures;
  }
  figures.exact = false;
  for (size_t i = 0; i < 3; ++i) {
    const uint64_t rank = rank_of(delay_count_, percents[i]);
    // Adds up bucket counts from the smallest delay on until the rank is reached; the bucket that
    // reaches it holds the value sought.
    uint64_t seen = 0;
    for (size_t index = 0; index < fine_.size(); ++index) {
      seen += fine_[index];
      if (seen < rank) continue;
      // The middle of the bucket, within the delays seen.
      uint64_t low = index, width = 1;
      // Undoes fine_index. With 10 bits, index 3298 gives shift 3 - 1 = 2, low (1024 + 226) << 2 =
      // 5000 and width 4, so the answer is 5002 for delays of 5000 to 5003 ns. The clamp then
      // keeps the middle from lying outside the smallest and largest delay, which are known
      // exactly.
      if (index >= (size_t{1} << kFineBits)) {
        const unsigned shift = static_cast<unsigned>(index >> kFineBits) - 1;
        low = ((uint64_t{1} << kFineBits) + (index & ((size_t{1} << kFineBits) - 1))) << shift;
        width = uint64_t{1} << shift;
      }
      *percentiles[i] = std::clamp(low + width / 2, min_delay_, max_delay_);
      break;
    }
  }
  return figures;
}

std::vector<DelayBucket> RecordingSummary::delay_histogram() const {
  const auto& bounds = bucket_bounds();
  std::vector<DelayBucket> all;
  uint64_t low = 0;
  for (size_t i = 0; i < buckets_.size(); ++i) {
    // The last bucket has no bound above it; UINT64_MAX stands for that, and bucket_label turns it
    // into ">=".
    const uint64_t high = i < bounds.size() ? bounds[i] : UINT64_MAX;
    all.push_back({low, high, buckets_[i]});
    low = high;
  }
  auto used = [](const DelayBucket& b) { return b.count != 0; };
  const auto first = std::find_if(all.begin(), all.end(), used);
  if (first == all.end()) return {};
  // base() of the reverse iterator points one past the last used bucket, as the end of a range
  // must. Only empty buckets at both ends are cut; those in between stay, so that gaps show in the
  // histogram.
  const auto last = std::find_if(all.rbegin(), all.rend(), used).base();
  return {first, last};
}

// The position in this list is the row number decision_points() gives, so both must go through
// row_of_ in the same order, with "(other)" after the names.
std::vector<std::string> RecordingSummary::decision_rows() const {
  std::vector<std::string> rows;
  for (const auto& [name, id] : row_of_) rows.push_back(plot_label(name));
  if (events_ > 0 && std::any_of(bins_.begin(), bins_.end(), [](uint32_t mask) {
        return (mask >> kMaxPlotRows) & 1;
      })) {
    rows.push_back(std::string(kOther));
  }
  return rows;
}

std::vector<std::pair<uint64_t, size_t>> RecordingSummary::decision_points() const {
  // Row ids are given as names first appear; rows are drawn in name order.
  std::vector<size_t> row_by_id(kMaxPlotRows + 1, row_of_.size());
  size_t position = 0;
  // The shared id kMaxPlotRows is not in row_of_, so its entry keeps the initial value
  // row_of_.size(), the very place where decision_rows() appends "(other)".
  for (const auto& [name, id] : row_of_) row_by_id[id] = position++;
  std::vector<std::pair<uint64_t, size_t>> points;
  for (size_t bin = 0; bin < bins_.size(); ++bin) {
    for (size_t id = 0; id <= kMaxPlotRows; ++id) {
      // A point stands at the first event of its stretch, counted from 1: stretch 3 of width 4 is
      // drawn at event 13, wherever in 13 to 16 the decision fell.
      if ((bins_[bin] >> id) & 1) points.emplace_back(bin * bin_width_ + 1, row_by_id[id]);
    }
  }
  return points;
}

std::string bucket_label(const DelayBucket& bucket) {
  if (bucket.low_ns == 0) return "<" + format_duration_ns(bucket.high_ns);
  if (bucket.high_ns == UINT64_MAX) return ">=" + format_duration_ns(bucket.low_ns);
  return format_duration_ns(bucket.low_ns) + "-" + format_duration_ns(bucket.high_ns);
}

std::string stats_text(const RecordingSummary& summary, size_t bar_width) {
  std::string out = std::to_string(summary.events()) + " events";
  if (!summary.policies().empty()) {
    out += ", policy";
    for (const std::string& name : summary.policies()) out += " " + name;
    if (summary.more_policies() != 0) {
      out += " and " + std::to_string(summary.more_policies()) + " more";
    }
  }
  out += "\n\n";
  const std::vector<DecisionCount> counts = summary.counts();
  size_t site_width = 4, decision_width = 8;
  for (const DecisionCount& c : counts) {
    site_width = std::max(site_width, c.site.size());
    decision_width = std::max(decision_width, c.decision.size());
  }
  out += padded("SITE", site_width) + "  " + padded("DECISION", decision_width) + "  COUNT\n";
  for (const DecisionCount& c : counts) {
    out += padded(c.site, site_width) + "  " + padded(c.decision, decision_width) + "  " +
           std::to_string(c.count) + "\n";
  }
  const auto figures = summary.delay_figures();
  // From here on at least one delay exists, so the histogram has a used bucket and `most`, the
  // divisor for the bars, cannot be 0.
  if (!figures) return out + "\nno delays injected\n";

  out += "\n" + std::to_string(figures->count) + " delays: min " +
         rounded_duration(figures->min_ns) + "  p50 " + rounded_duration(figures->p50_ns) +
         "  p95 " + rounded_duration(figures->p95_ns) + "  p99 " +
         rounded_duration(figures->p99_ns) + "  max " + rounded_duration(figures->max_ns) +
         (figures->exact ? "" : "  (percentiles within 0.1%)") + "\n";
  const std::vector<DelayBucket> buckets = summary.delay_histogram();
  uint64_t most = 0;
  size_t label_width = 0;
  for (const DelayBucket& bucket : buckets) {
    most = std::max(most, bucket.count);
    label_width = std::max(label_width, bucket_label(bucket).size());
  }
  // The fullest bucket gets bar_width marks and the others their share, rounded down. With a width
  // of 40 and a fullest bucket of 200, a count of 3 gives 120 / 200 = 0, which is raised to one
  // mark.
  for (const DelayBucket& bucket : buckets) {
    // Every non-empty bucket shows at least one mark.
    const size_t marks =
        bucket.count == 0 ? 0 : std::max<size_t>(1, bucket.count * bar_width / most);
    out += "  " + right_aligned(bucket_label(bucket), label_width) + " | " +
           padded(std::string(marks, '#'), bar_width) + " " + std::to_string(bucket.count) + "\n";
  }
  return out;
}

// Column 1 is the label, quoted so that it is one field, and column 2 the count; the script's
// "using 0:2:xtic(1)" depends on this order. Without delays the text is empty.
std::string gnuplot_delay_data(const RecordingSummary& summary) {
  std::string data;
  for (const DelayBucket& bucket : summary.delay_histogram()) {
    data += "\"" + bucket_label(bucket) + "\" " + std::to_string(bucket.count) + "\n";
  }
  return data;
}

// Columns are event number, row number and row label, as the script's "using 1:2:2:ytic(3)" reads
// them. The label is unquoted, which works because plot_label leaves no blanks in it.
std::string gnuplot_decision_data(const RecordingSummary& summary) {
  const std::vector<std::string> rows = summary.decision_rows();
  std::string data;
  for (const auto& [event, row] : summary.decision_points()) {
    data += std::to_string(event) + " " + std::to_string(row) + " " + rows[row] + "\n";
  }
  return data;
}

// The script only refers to the two data files by path; they have to hold what gnuplot_delay_data
// and gnuplot_decision_data give for the same summary, or axes and points will not match.
std::string gnuplot_script(const RecordingSummary& summary, const std::string& output,
                           const std::string& delay_data, const std::string& decision_data) {
  // Only a lower-case ".svg" ending selects SVG; any other name gets PNG.
  const bool svg = output.size() >= 4 && output.substr(output.size() - 4) == ".svg";
  std::string script;
  script += svg ? "set terminal svg size 1000,750 noenhanced\n"
                : "set terminal pngcairo size 1000,750 noenhanced\n";
  script += "set output " + gnuplot_text(output) + "\n";
  script += "set multiplot layout 2,1 title 'quarvelix: " + std::to_string(summary.events()) +
            " decisions'\n";
  script +=
      "set title 'Injected delays'\nset ylabel 'decisions'\nset style fill solid 0.6\n"
      "set boxwidth 0.8\nset xtics rotate by -30\nset yrange [0:*]\n";
  // gnuplot stops with an error when a data file has no points, so an empty panel plots NaN over a
  // fixed range instead. The label is unset right after, or it would appear in the second panel
  // too.
  if (!summary.delay_figures()) {
    script +=
        "set label 1 'no delays injected' at graph 0.5,0.5 center\n"
        "plot [0:1] [0:1] NaN notitle\nunset label 1\n";
  } else {
    script += "plot " + gnuplot_text(delay_data) + " using 0:2:xtic(1) with boxes notitle\n";
  }
  script +=
      "set title 'Decisions over the recording'\nset xlabel 'event'\nset ylabel ''\n"
      "set xtics norotate autofreq\n";
  // Rows are numbered from 0, so the range leaves half a row free at each end. It is written as a
  // sum for gnuplot to work out: three rows give [-0.5:3-0.5], which is -0.5 to 2.5.
  if (summary.events() == 0) {
    script += "plot [0:1] [0:1] NaN notitle\n";
  } else {
    // The row labels come with the points, from the data.
    script += "set yrange [-0.5:" + std::to_string(summary.decision_rows().size()) +
              "-0.5]\nplot " + gnuplot_text(decision_data) +
              " using 1:2:2:ytic(3) with points pt 7 ps 0.6 lc variable notitle\n";
  }
  script += "unset multiplot\n";
  return script;
}

}  // namespace quarvelix::cli
