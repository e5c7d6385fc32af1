// Tables, a histogram and a gnuplot script from the events of a recording.
#include "recording.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "units.h"

namespace quarvelix::cli {
namespace {

constexpr uint64_t kNsPerMs = 1'000'000;

std::string padded(std::string text, size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

std::string right_aligned(const std::string& text, size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

// 1us, 2us, 5us, 10us ... 50s: the bucket bounds above the first bucket.
std::vector<uint64_t> bucket_bounds() {
  std::vector<uint64_t> bounds;
  for (uint64_t decade = 1'000; decade <= 10'000'000'000; decade *= 10) {
    for (uint64_t step : {1, 2, 5}) bounds.push_back(decade * step);
  }
  return bounds;
}

uint64_t percentile(const std::vector<uint64_t>& sorted, unsigned percent) {
  // Nearest rank: the smallest value with at least `percent` of the values at or below it.
  const size_t rank = (sorted.size() * percent + 99) / 100;
  return sorted[std::max<size_t>(rank, 1) - 1];
}

// A delay to three decimals of its unit, for reading: 19.560708ms -> 19.561ms.
std::string rounded_duration(uint64_t ns) {
  for (uint64_t unit : {uint64_t{1'000'000'000}, uint64_t{1'000'000}, uint64_t{1'000}}) {
    if (ns < unit) continue;
    const uint64_t step = unit / 1000;
    const uint64_t rounded = (ns / step + (ns % step >= step / 2 ? 1 : 0)) * step;
    return format_duration_ns(rounded);
  }
  return format_duration_ns(ns);
}

// gnuplot text strings are in single quotes, where only a doubled quote needs care.
std::string gnuplot_text(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

}  // namespace

std::string event_value_text(const RecordReplayEvent& event) {
  if (event.decision == "delay_ns") return format_duration_ns(event.value);
  if (event.decision == "timeout_ms") {
    if (event.value > UINT64_MAX / kNsPerMs) return std::to_string(event.value) + "ms";
    return format_duration_ns(event.value * kNsPerMs);
  }
  if (event.decision == "connection_error_kind") {
    static const char* const kKinds[] = {"0", "reset", "refused", "unreachable"};
    return event.value < 4 ? kKinds[event.value] : std::to_string(event.value);
  }
  if (event.decision == "duplicate") return std::to_string(event.value) + "x";
  return event.value == 0 ? "-" : std::to_string(event.value);
}

std::string log_table(const std::vector<RecordReplayEvent>& events) {
  size_t site_width = 4, decision_width = 8, value_width = 5;
  for (const RecordReplayEvent& event : events) {
    site_width = std::max(site_width, event.site.size());
    decision_width = std::max(decision_width, event.decision.size());
    value_width = std::max(value_width, event_value_text(event).size());
  }
  const size_t number_width = std::max<size_t>(1, std::to_string(events.size()).size());
  std::string out = right_aligned("#", number_width) + "  " + padded("SITE", site_width) + "  " +
                    padded("DECISION", decision_width) + "  " +
                    right_aligned("VALUE", value_width) + "  POLICY\n";
  size_t number = 0;
  for (const RecordReplayEvent& event : events) {
    out += right_aligned(std::to_string(++number), number_width) + "  " +
           padded(event.site, site_width) + "  " + padded(event.decision, decision_width) + "  " +
           right_aligned(event_value_text(event), value_width) + "  " +
           event.policy_name.value_or("-") + "\n";
  }
  return out;
}

RecordingSummary summarize(const std::vector<RecordReplayEvent>& events) {
  RecordingSummary summary;
  summary.events = events.size();
  std::map<std::pair<std::string, std::string>, uint64_t> counts;
  std::set<std::string> policies;
  for (const RecordReplayEvent& event : events) {
    ++counts[{event.site, event.decision}];
    if (event.decision == "delay_ns") summary.delays_ns.push_back(event.value);
    if (event.policy_name) policies.insert(*event.policy_name);
  }
  for (const auto& [key, count] : counts) summary.counts.push_back({key.first, key.second, count});
  summary.policies.assign(policies.begin(), policies.end());
  return summary;
}

std::vector<DelayBucket> delay_histogram(const std::vector<uint64_t>& delays_ns) {
  const std::vector<uint64_t> bounds = bucket_bounds();
  std::vector<DelayBucket> buckets;
  uint64_t low = 0;
  for (uint64_t high : bounds) {
    buckets.push_back({low, high, 0});
    low = high;
  }
  buckets.push_back({low, UINT64_MAX, 0});
  for (uint64_t delay : delays_ns) {
    const size_t index = std::upper_bound(bounds.begin(), bounds.end(), delay) - bounds.begin();
    ++buckets[index].count;
  }
  auto used = [](const DelayBucket& b) { return b.count != 0; };
  const auto first = std::find_if(buckets.begin(), buckets.end(), used);
  if (first == buckets.end()) return {};
  const auto last = std::find_if(buckets.rbegin(), buckets.rend(), used).base();
  return {first, last};
}

std::string bucket_label(const DelayBucket& bucket) {
  if (bucket.low_ns == 0) return "<" + format_duration_ns(bucket.high_ns);
  if (bucket.high_ns == UINT64_MAX) return ">=" + format_duration_ns(bucket.low_ns);
  return format_duration_ns(bucket.low_ns) + "-" + format_duration_ns(bucket.high_ns);
}

std::string stats_text(const RecordingSummary& summary, size_t bar_width) {
  std::string out = std::to_string(summary.events) + " events";
  if (!summary.policies.empty()) {
    out += ", policy";
    for (const std::string& name : summary.policies) out += " " + name;
  }
  out += "\n\n";
  size_t site_width = 4, decision_width = 8;
  for (const DecisionCount& c : summary.counts) {
    site_width = std::max(site_width, c.site.size());
    decision_width = std::max(decision_width, c.decision.size());
  }
  out += padded("SITE", site_width) + "  " + padded("DECISION", decision_width) + "  COUNT\n";
  for (const DecisionCount& c : summary.counts) {
    out += padded(c.site, site_width) + "  " + padded(c.decision, decision_width) + "  " +
           std::to_string(c.count) + "\n";
  }
  if (summary.delays_ns.empty()) return out + "\nno delays injected\n";

  std::vector<uint64_t> sorted = summary.delays_ns;
  std::sort(sorted.begin(), sorted.end());
  out += "\n" + std::to_string(sorted.size()) + " delays: min " + rounded_duration(sorted.front()) +
         "  p50 " + rounded_duration(percentile(sorted, 50)) + "  p95 " +
         rounded_duration(percentile(sorted, 95)) + "  p99 " +
         rounded_duration(percentile(sorted, 99)) + "  max " + rounded_duration(sorted.back()) +
         "\n";
  const std::vector<DelayBucket> buckets = delay_histogram(sorted);
  uint64_t most = 0;
  size_t label_width = 0;
  for (const DelayBucket& bucket : buckets) {
    most = std::max(most, bucket.count);
    label_width = std::max(label_width, bucket_label(bucket).size());
  }
  for (const DelayBucket& bucket : buckets) {
    // Every non-empty bucket shows at least one mark.
    const size_t marks =
        bucket.count == 0 ? 0 : std::max<size_t>(1, bucket.count * bar_width / most);
    out += "  " + right_aligned(bucket_label(bucket), label_width) + " | " +
           padded(std::string(marks, '#'), bar_width) + " " + std::to_string(bucket.count) + "\n";
  }
  return out;
}

std::string gnuplot_script(const RecordingSummary& summary,
                           const std::vector<RecordReplayEvent>& events,
                           const std::string& output) {
  const bool svg = output.size() >= 4 && output.substr(output.size() - 4) == ".svg";
  std::string script;
  script += svg ? "set terminal svg size 1000,750 noenhanced\n"
                : "set terminal pngcairo size 1000,750 noenhanced\n";
  script += "set output " + gnuplot_text(output) + "\n";

  // Decisions are drawn on rows, in name order.
  std::map<std::string, int> rows;
  for (const RecordReplayEvent& event : events) rows.emplace(event.decision, 0);
  int row = 0;
  for (auto& [decision, index] : rows) index = row++;

  script += "$delays << EOD\n";
  for (const DelayBucket& bucket : delay_histogram(summary.delays_ns)) {
    script += "\"" + bucket_label(bucket) + "\" " + std::to_string(bucket.count) + "\n";
  }
  script += "EOD\n$decisions << EOD\n";
  size_t number = 0;
  for (const RecordReplayEvent& event : events) {
    script += std::to_string(++number) + " " + std::to_string(rows[event.decision]) + "\n";
  }
  script += "EOD\n";

  script += "set multiplot layout 2,1 title " +
            gnuplot_text("quarvelix: " + std::to_string(summary.events) + " decisions") + "\n";
  script +=
      "set title 'Injected delays'\nset ylabel 'decisions'\nset style fill solid 0.6\n"
      "set boxwidth 0.8\nset xtics rotate by -30\nset yrange [0:*]\n";
  if (summary.delays_ns.empty()) {
    script +=
        "set label 1 'no delays injected' at graph 0.5,0.5 center\n"
        "plot [0:1] [0:1] NaN notitle\nunset label 1\n";
  } else {
    script += "plot $delays using 0:2:xtic(1) with boxes notitle\n";
  }
  script +=
      "set title 'Decisions over the recording'\nset xlabel 'event'\nset ylabel ''\n"
      "set xtics norotate autofreq\n";
  if (events.empty()) {
    script += "plot [0:1] [0:1] NaN notitle\n";
  } else {
    script += "set ytics (";
    for (const auto& [decision, index] : rows) {
      script += (index == 0 ? "" : ", ") + gnuplot_text(decision) + " " + std::to_string(index);
    }
    script += ")\nset yrange [-0.5:" + std::to_string(row) +
              "-0.5]\n"
              "plot $decisions using 1:2:2 with points pt 7 ps 0.6 lc variable notitle\n";
  }
  script += "unset multiplot\n";
  return script;
}

}  // namespace quarvelix::cli
