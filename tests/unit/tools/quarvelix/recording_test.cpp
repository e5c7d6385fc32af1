#include "recording.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarvelix::cli {
namespace {

RecordReplayEvent event(const char* site, const char* decision, uint64_t value = 0,
                        std::optional<std::string> policy = "p") {
  return {site, decision, value, std::move(policy)};
}

TEST(Recording, ValuesInTheUnitsOfTheirDecision) {
  struct Case {
    RecordReplayEvent event;
    const char* text;
  };
  const Case cases[] = {
      {event("connect_pre", "delay_ns", 50'000'000), "50ms"},
      {event("connect_pre", "delay_ns", 1'234'567), "1.234567ms"},
      {event("stream_downlink_pre_recv", "timeout_ms", 1'500), "1.5s"},
      {event("connect_pre", "connection_error_kind", 2), "refused"},
      {event("connect_pre", "connection_error_kind", 9), "9"},
      {event("stream_uplink_post_send", "duplicate", 2), "2x"},
      {event("dns_lookup", "nxdomain"), "-"},
      {event("connect_pre", "continue"), "-"},
  };
  for (const Case& c : cases) EXPECT_EQ(event_value_text(c.event), c.text) << c.text;
}

TEST(Recording, LogTableHasOneRowPerEvent) {
  const std::string table = log_table({event("connect_pre", "delay_ns", 10'000'000),
                                       event("dns_lookup", "nxdomain", 0, std::nullopt)});
  EXPECT_EQ(table,
            "#  SITE         DECISION  VALUE  POLICY\n"
            "1  connect_pre  delay_ns   10ms  p\n"
            "2  dns_lookup   nxdomain      -  -\n");
}

TEST(Recording, SummaryCountsPerSiteAndDecision) {
  const RecordingSummary summary =
      summarize({event("dns_lookup", "nxdomain"), event("connect_pre", "delay_ns", 30),
                 event("connect_pre", "delay_ns", 10, "q"), event("connect_pre", "continue")});
  EXPECT_EQ(summary.events, 4u);
  ASSERT_EQ(summary.counts.size(), 3u);
  EXPECT_EQ(summary.counts[0].site + " " + summary.counts[0].decision, "connect_pre continue");
  EXPECT_EQ(summary.counts[1].decision, "delay_ns");
  EXPECT_EQ(summary.counts[1].count, 2u);
  EXPECT_EQ(summary.counts[2].site, "dns_lookup");
  EXPECT_EQ(summary.delays_ns, (std::vector<uint64_t>{30, 10}));
  EXPECT_EQ(summary.policies, (std::vector<std::string>{"p", "q"}));
}

// Buckets of a 1-2-5 series; the histogram spans the first to the last used bucket.
TEST(Recording, HistogramBuckets) {
  const auto buckets = delay_histogram({500, 1'000, 1'999, 2'000, 7'000'000, 60'000'000'000});
  ASSERT_FALSE(buckets.empty());
  EXPECT_EQ(bucket_label(buckets.front()), "<1us");
  EXPECT_EQ(buckets.front().count, 1u);
  EXPECT_EQ(bucket_label(buckets[1]), "1us-2us");
  EXPECT_EQ(buckets[1].count, 2u);
  EXPECT_EQ(bucket_label(buckets[2]), "2us-5us");
  EXPECT_EQ(bucket_label(buckets.back()), ">=50s");
  EXPECT_EQ(buckets.back().count, 1u);
  uint64_t total = 0;
  for (const auto& b : buckets) total += b.count;
  EXPECT_EQ(total, 6u);

  const auto middle = delay_histogram({10'000'000, 15'000'000, 40'000'000});
  ASSERT_EQ(middle.size(), 2u);
  EXPECT_EQ(bucket_label(middle[0]), "10ms-20ms");
  EXPECT_EQ(middle[0].count, 2u);
  EXPECT_EQ(bucket_label(middle[1]), "20ms-50ms");
  EXPECT_TRUE(delay_histogram({}).empty());
}

TEST(Recording, StatsTextWithFiguresAndBars) {
  std::vector<RecordReplayEvent> events;
  for (uint64_t ms : {12, 14, 16, 18, 45})
    events.push_back(event("connect_pre", "delay_ns", ms * 1'000'000 + 400));
  const std::string text = stats_text(summarize(events), 8);
  EXPECT_NE(text.find("5 events, policy p\n"), std::string::npos) << text;
  EXPECT_NE(text.find("connect_pre  delay_ns  5\n"), std::string::npos) << text;
  EXPECT_NE(text.find("5 delays: min 12ms  p50 16ms  p95 45ms  p99 45ms  max 45ms\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  10ms-20ms | ######## 4\n  20ms-50ms | ##       1\n"), std::string::npos)
      << text;
  EXPECT_NE(stats_text(summarize({event("dns_lookup", "nxdomain")})).find("no delays injected"),
            std::string::npos);
}

TEST(Recording, GnuplotScriptByExtension) {
  const std::vector<RecordReplayEvent> events = {event("connect_pre", "delay_ns", 5'000'000),
                                                 event("dns_lookup", "nxdomain")};
  const std::string png = gnuplot_script(summarize(events), events, "/tmp/it's.png");
  EXPECT_NE(png.find("set terminal pngcairo"), std::string::npos);
  EXPECT_NE(png.find("set output '/tmp/it''s.png'"), std::string::npos);
  EXPECT_NE(png.find("\"5ms-10ms\" 1\n"), std::string::npos);
  EXPECT_NE(png.find("$decisions << EOD\n1 0\n2 1\nEOD"), std::string::npos) << png;
  EXPECT_NE(png.find("set ytics ('delay_ns' 0, 'nxdomain' 1)"), std::string::npos) << png;
  EXPECT_NE(gnuplot_script(summarize({}), {}, "x.svg").find("set terminal svg"), std::string::npos);
}

}  // namespace
}  // namespace quarvelix::cli
