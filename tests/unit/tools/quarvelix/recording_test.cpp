/*
 * Follows recorded decisions from gzip bytes to what a user sees: reading with a report of what is
 * wrong, the log table, the statistics and the gnuplot input. event makes a decision, member packs
 * it as gzip data, and pieces_of feeds such bytes to read_recording in small reads. The statistics
 * and plot tests skip the gzip step: summarize adds events straight to a RecordingSummary, which
 * the text and plot functions then read. Several tests use hostile names or very many events, to
 * hold the output to escaped text and the kept state to fixed limits.
 */
#include "recording.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarvelix::cli {
namespace {

// The defaults suit tests that look at neither value nor policy; std::nullopt makes an event
// without a policy.
RecordReplayEvent event(const char* site, const char* decision, uint64_t value = 0,
                        std::optional<std::string> policy = "p") {
  return {site, decision, value, std::move(policy)};
}

RecordingSummary summarize(const std::vector<RecordReplayEvent>& events) {
  RecordingSummary summary;
  for (const RecordReplayEvent& e : events) summary.add(e);
  return summary;
}

// A file's bytes handed out in pieces of `piece`.
ReadBytes pieces_of(const std::string& file, size_t piece) {
  // The position `at` lives in the lambda, hence `mutable`, and a copy of the reader goes on from
  // its own position. `at` never passes the file's size, so the subtraction cannot wrap, and at
  // the end the reader returns 0.
  return [file, piece, at = size_t{0}](char* buffer, size_t capacity) mutable {
    const size_t n = std::min({capacity, piece, file.size() - at});
    file.copy(buffer, n, at);
    at += n;
    return n;
  };
}

// One event as a gzip member of its own, holding one line. Members can simply be joined, since
// gzip data may consist of several in a row.
std::string member(const RecordReplayEvent& e) { return encode_event_member(e); }

TEST(Recording, ValuesInTheUnitsOfTheirDecision) {
  struct Case {
    RecordReplayEvent event;
    const char* text;
  };
  // The decision says how the number is read: 1'500 is 1.5s as timeout_ms, and 2 is "refused" as
  // an error kind but "2x" as a duplicate. An error kind without a name, such as 9, stays a
  // number, and a decision that carries no value shows "-".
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

// ---- Reading ---------------------------------------------------------------------------

TEST(ReadRecording, HandsOnEventsWithTheirLines) {
  const std::string file = member(event("connect_pre", "delay_ns", 5)) +
                           gzip_member("\nnot a decision\n") + member(event("dns_lookup", "drop"));
  std::vector<std::pair<uint64_t, std::string>> seen;
  const RecordingReport report =
      read_recording(pieces_of(file, 3), [&](uint64_t line, RecordReplayEvent&& e) {
        seen.emplace_back(line, e.decision);
      });
  EXPECT_EQ(seen, (std::vector<std::pair<uint64_t, std::string>>{{1, "delay_ns"}, {4, "drop"}}));
  EXPECT_EQ(report.events, 2u);
  EXPECT_EQ(report.lines, 4u);
  EXPECT_FALSE(report.clean());  // the empty line passes, the other not
  EXPECT_EQ(report.problem(), "1 line not a decision (the first is line 3)");
}

TEST(ReadRecording, SaysWhatIsWrong) {
  const std::string good = member(event("connect_pre", "delay_ns", 5)) + member(event("s", "drop"));
  struct Case {
    const char* name;
    std::string file;
    std::string problem;
  };
  // Cutting 3 bytes hits the 8-byte trailer of the last member, after its text, so both lines are
  // still read. "{}" and "[1]" are valid JSON but not decisions, and a file with no decision at
  // all is called not a recording, where a single bad line is only counted.
  const Case cases[] = {
      {"clean", good, ""},
      {"empty", "", ""},
      {"cut short", good.substr(0, good.size() - 3),
       "cut short: the data ends inside a gzip member, after line 2"},
      {"not gzip", "plain text\n", "not a recording (not gzip data)"},
      {"garbage after the members", good + "garbage", "damaged gzip data near byte "},
      {"not a line of decisions", gzip_member("{}\n[1]\n"),
       "not a recording: no line of it is a decision"},
      {"not UTF-8", good + gzip_member("\xff\n"), "line 3 is not UTF-8; the rest is not read"},
      {"too long", good + gzip_member(std::string(kMaxEventLineBytes + 1, 'x')),
       "1 line longer than 65536 bytes, skipped (the first is line 3)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RecordingReport report =
        read_recording(pieces_of(c.file, 4096), [](uint64_t, RecordReplayEvent&&) {});
    // The byte where damage shows is zlib's to say: that case gives the start only.
    EXPECT_EQ(report.problem().substr(0, c.problem.size()), c.problem);
    // An empty expected text matches the start of any problem, so for the good cases this line is
    // the real check.
    EXPECT_EQ(report.clean(), c.problem.empty());
  }
}

TEST(ReadRecording, ReplayProblemsNameTheBound) {
  // 3'600'000'000'000 ns is one hour; the bound itself is still allowed.
  EXPECT_EQ(replay_problem(event("s", "delay_ns", 3'600'000'000'000)), std::nullopt);
  EXPECT_EQ(replay_problem(event("s", "delay_ns", UINT64_MAX)),
            "delay_ns 18446744073709551615 is above 3600000000000, the most a replayed delay_ns "
            "may be");
  EXPECT_EQ(replay_problem(event("s", "duplicate", 1'000'000'000)),
            "duplicate 1000000000 is above 65536, the most a replayed duplicate may be");
  // The unknown name is quoted with its escape character made visible, as the message may end up
  // on a terminal.
  EXPECT_EQ(replay_problem(event("s", "Drop\x1b[2J")),
            "\"Drop\\x1b[2J\" is not a decision replay knows");
}

// ---- log ---------------------------------------------------------------------------------

TEST(Recording, LogTableHasOneRowPerEvent) {
  const std::string table = log_table({event("connect_pre", "delay_ns", 10'000'000),
                                       event("dns_lookup", "nxdomain", 0, std::nullopt)});
  // Numbers and values are aligned right, the text columns left. A missing policy shows as "-", as
  // does a decision without a value.
  EXPECT_EQ(table,
            "#  SITE         DECISION  VALUE  POLICY\n"
            "1  connect_pre  delay_ns   10ms  p\n"
            "2  dns_lookup   nxdomain      -  -\n");
}

// Text from a recording never reaches the terminal as an escape sequence.
TEST(Recording, LogShowsControlCharactersEscaped) {
  const RecordReplayEvent hostile{"s\x1b]0;title\x07", "x\n!rm", 1, "p\x7f\xc2\x9b"};
  const std::string table = log_table({hostile});
  EXPECT_NE(table.find("s\\x1b]0;title\\x07  x\\x0a!rm"), std::string::npos) << table;
  EXPECT_NE(table.find("p\\x7f\\xc2\\x9b\n"), std::string::npos) << table;
  const std::string json = json_line(hostile);
  EXPECT_EQ(json,
            R"({"site":"s\u001b]0;title\u0007","decision":"x\n!rm","value":1,)"
            R"("policy_name":"p\u007f\u009b"})");
  // The JSON escapes lose nothing: the line decodes to the same event, control characters
  // included.
  EXPECT_EQ(decode_event(json), hostile);
}

// The table is written as it goes: only the first rows are held, for the widths.
TEST(Recording, LogTableWritesRowsAsTheyCome) {
  std::string out;
  LogTable table([&out](const std::string& text) { out += text; });
  // One row short of the sample, so nothing may be written yet.
  for (size_t i = 0; i < LogTable::kWidthRows - 1; ++i) table.add(event("connect_pre", "drop"));
  EXPECT_EQ(out, "");
  table.add(event("connect_pre", "drop"));
  // Comes after the widths are set. Its longer site and decision push the rest of the row to the
  // right instead of widening the table.
  table.add(event("stream_downlink_pre_recvfrom", "connection_error_kind", 3));
  // The number column is 8 wide here, not 1 as in the short table above, as the total number of
  // rows is not known when the header goes out.
  EXPECT_EQ(out.substr(0, out.find('\n')), "       #  SITE         DECISION  VALUE  POLICY");
  EXPECT_NE(out.find("\n    1001  stream_downlink_pre_recvfrom  connection_error_kind  "
                     "unreachable  p\n"),
            std::string::npos);
  table.finish();
  // The header and 1001 rows: the held sample is written once, not again by finish().
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1002);
}

// ---- stats -------------------------------------------------------------------------------

TEST(Recording, SummaryCountsPerSiteAndDecision) {
  const RecordingSummary summary =
      summarize({event("dns_lookup", "nxdomain"), event("connect_pre", "delay_ns", 30),
                 event("connect_pre", "delay_ns", 10, "q"), event("connect_pre", "continue")});
  EXPECT_EQ(summary.events(), 4u);
  const auto counts = summary.counts();
  ASSERT_EQ(counts.size(), 3u);
  // Rows are sorted by site, then decision, not by arrival: this event was added last and comes
  // first.
  EXPECT_EQ(counts[0].site + " " + counts[0].decision, "connect_pre continue");
  EXPECT_EQ(counts[1].decision, "delay_ns");
  EXPECT_EQ(counts[1].count, 2u);
  EXPECT_EQ(counts[2].site, "dns_lookup");
  EXPECT_EQ(summary.delay_figures()->count, 2u);
  EXPECT_EQ(summary.delay_figures()->min_ns, 10u);
  EXPECT_EQ(summary.policies(), (std::set<std::string>{"p", "q"}));
}

// Whatever the recording holds, what is kept of it stays small.
TEST(Recording, SummaryKeepsBoundedStateOfAnyRecording) {
  RecordingSummary summary;
  // 10'000 different decisions and policies, far more than the limits let the summary keep by
  // name.
  for (uint64_t i = 0; i < 10'000; ++i) {
    const std::string name = "d" + std::to_string(i);
    summary.add({"site", name, 0, "policy" + std::to_string(i)});
  }
  const auto counts = summary.counts();
  ASSERT_EQ(counts.size(), RecordingSummary::kMaxCountRows + 1);
  EXPECT_EQ(counts.back().site, "(other)");
  // Events past the row limit are still counted, in one last row, so the counts add up to 10'000.
  EXPECT_EQ(counts.back().count, 10'000 - RecordingSummary::kMaxCountRows);
  EXPECT_EQ(summary.policies().size(), RecordingSummary::kMaxPolicies);
  EXPECT_EQ(summary.more_policies(), 10'000 - RecordingSummary::kMaxPolicies);
  // 10'000 - 9984 leaves 16 policies named in the text.
  EXPECT_NE(stats_text(summary).find(" and 9984 more\n"), std::string::npos);
  const auto rows = summary.decision_rows();
  ASSERT_EQ(rows.size(), RecordingSummary::kMaxPlotRows + 1);
  EXPECT_EQ(rows.back(), "(other)");
  const auto points = summary.decision_points();
  EXPECT_LE(points.size(), RecordingSummary::kMaxPlotBins * rows.size());
  // A point is an event's number, from 1, and the index of its decision's row.
  EXPECT_EQ(points.front(), (std::pair<uint64_t, size_t>{1, 0}));  // "d0" sorts first
  EXPECT_LE(points.back().first, 10'000u);
}

// Past kExactDelays the percentiles come from buckets 1/1024 of a delay wide.
TEST(Recording, ManyDelaysGivePercentilesWithinATenthOfAPercent) {
  RecordingSummary summary;
  const uint64_t n = RecordingSummary::kExactDelays + 100'000;
  // The i-th delay is i microseconds, so the delay of rank r is r * 1'000 ns and the expected
  // percentiles can be worked out from ranks alone.
  for (uint64_t i = 1; i <= n; ++i) summary.add({"s", "delay_ns", i * 1'000, std::nullopt});
  const auto figures = summary.delay_figures();
  ASSERT_TRUE(figures);
  EXPECT_FALSE(figures->exact);
  // The smallest and largest delay stay exact even when the percentiles are not.
  EXPECT_EQ(figures->min_ns, 1'000u);
  EXPECT_EQ(figures->max_ns, n * 1'000);
  // The rank is n / 2 rounded up. The division must come before the factor 1'000, or an odd
  // fraction would survive into the expected value.
  const double p50 = static_cast<double>((n + 1) / 2 * 1'000);
  EXPECT_NEAR(static_cast<double>(figures->p50_ns), p50, p50 / 1000);
  // Adding 99 before dividing by 100 rounds the rank n * 99 / 100 up.
  const double p99 = static_cast<double>((n * 99 + 99) / 100 * 1'000);
  EXPECT_NEAR(static_cast<double>(figures->p99_ns), p99, p99 / 1000);
  EXPECT_NE(stats_text(summary).find("(percentiles within 0.1%)"), std::string::npos);
}

// Buckets of a 1-2-5 series; the histogram spans the first to the last used bucket.
TEST(Recording, HistogramBuckets) {
  std::vector<RecordReplayEvent> events;
  // The edges belong to the bucket above them: 1'000 ns counts in 1us-2us along with 1'999, and
  // 2'000 opens 2us-5us.
  for (uint64_t ns : {500, 1'000, 1'999, 2'000, 7'000'000})
    events.push_back(event("s", "delay_ns", ns));
  // Stands apart from the loop because this literal is a long, and the elements of a braced list
  // must have one type.
  events.push_back(event("s", "delay_ns", 60'000'000'000));
  const auto buckets = summarize(events).delay_histogram();
  ASSERT_FALSE(buckets.empty());
  EXPECT_EQ(bucket_label(buckets.front()), "<1us");
  EXPECT_EQ(buckets.front().count, 1u);
  EXPECT_EQ(bucket_label(buckets[1]), "1us-2us");
  EXPECT_EQ(buckets[1].count, 2u);
  EXPECT_EQ(bucket_label(buckets[2]), "2us-5us");
  EXPECT_EQ(bucket_label(buckets.back()), ">=50s");
  EXPECT_EQ(buckets.back().count, 1u);
  // The buckets in between are empty but present; the sum shows that no delay is lost or counted
  // twice.
  uint64_t total = 0;
  for (const auto& b : buckets) total += b.count;
  EXPECT_EQ(total, 6u);

  // 10 and 15 ms share a bucket and 40 ms falls in the next, so the result has two buckets and no
  // empty ones around them.
  const auto middle = summarize({event("s", "delay_ns", 10'000'000),
                                 event("s", "delay_ns", 15'000'000),
                                 event("s", "delay_ns", 40'000'000)})
                          .delay_histogram();
  ASSERT_EQ(middle.size(), 2u);
  EXPECT_EQ(bucket_label(middle[0]), "10ms-20ms");
  EXPECT_EQ(middle[0].count, 2u);
  EXPECT_EQ(bucket_label(middle[1]), "20ms-50ms");
  EXPECT_TRUE(summarize({event("s", "drop")}).delay_histogram().empty());
}

TEST(Recording, StatsTextWithFiguresAndBars) {
  std::vector<RecordReplayEvent> events;
  // The extra 400 ns must vanish from the text: 12'000'400 ns is shown as 12ms. With five delays
  // p50 is the third, 16ms, and p95 and p99 are both the fifth, 45ms.
  for (uint64_t ms : {12, 14, 16, 18, 45})
    events.push_back(event("connect_pre", "delay_ns", ms * 1'000'000 + 400));
  // Bars are scaled to 8 marks for the fullest bucket: 4 delays give 8 marks, so 1 delay gives 2.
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
  const RecordingSummary summary =
      summarize({event("connect_pre", "delay_ns", 5'000'000), event("dns_lookup", "nxdomain")});
  const std::string png = gnuplot_script(summary, "/tmp/it's.png", "/dev/fd/3", "/dev/fd/4");
  EXPECT_NE(png.find("set terminal pngcairo"), std::string::npos);
  // Inside single quotes gnuplot reads a doubled quote as one, so the path cannot end the string
  // early.
  EXPECT_NE(png.find("set output '/tmp/it''s.png'"), std::string::npos);
  EXPECT_NE(png.find("plot '/dev/fd/3' using 0:2:xtic(1) with boxes"), std::string::npos) << png;
  EXPECT_NE(png.find("plot '/dev/fd/4' using 1:2:2:ytic(3)"), std::string::npos) << png;
  EXPECT_EQ(gnuplot_delay_data(summary), "\"5ms-10ms\" 1\n");
  // Event number, row, name. The row numbers follow the sorted names and the third word labels the
  // axis.
  EXPECT_EQ(gnuplot_decision_data(summary), "1 0 delay_ns\n2 1 nxdomain\n");
  // The file extension picks the terminal, and a summary without events still gives a script.
  EXPECT_NE(gnuplot_script(RecordingSummary(), "x.svg", "a", "b").find("set terminal svg"),
            std::string::npos);
}

// A recording's text reaches gnuplot only as data words, never as script: a name that
// would end a gnuplot command and start another stays one word.
TEST(Recording, GnuplotGetsRecordedNamesOnlyAsDataWords) {
  // The first name tries to leave a quoted string and start a shell command; the second has
  // spaces, quotes and a comment sign, which would split or end a data word.
  const RecordingSummary summary =
      summarize({event("s", "x'\n!touch /tmp/owned\n"), event("s", "a \"b\" #c")});
  const std::string script = gnuplot_script(summary, "out.png", "/dev/fd/3", "/dev/fd/4");
  EXPECT_EQ(script.find("touch"), std::string::npos) << script;
  EXPECT_EQ(gnuplot_decision_data(summary), "1 1 x???touch?/tmp/owned?\n2 0 a??b???c\n");
}

}  // namespace
}  // namespace quarvelix::cli
