// libFuzzer target: the recording reader of quarvelix log and stats, and what they make of
// what it reads. Input: two bytes giving the size of the pieces the file arrives in (1 to
// 65,536, little-endian), then the file.
//
// Checked: the reader hands on exactly the events replay would use, in order; its report
// is clean exactly when it has nothing to say; the log table, the JSON lines, the figures
// and the gnuplot data carry no terminal control character and no byte that could end a
// gnuplot data word; the script carries nothing of the recording; JSON lines (the first
// 32 of each input) read back as the events they came from; replay_problem agrees with
// to_decision.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "record_replay.h"
#include "recording.h"

namespace {

using quarvelix::RecordReplayEvent;

void check(bool condition) {
  if (!condition) std::abort();
}

// Shown text: printable UTF-8 and line ends only (no C0 but "\n", no DEL, no C1).
bool terminal_safe(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<uint8_t>(text[i]);
    if ((byte < 0x20 && byte != '\n') || byte == 0x7F) return false;
    if (byte == 0xC2 && i + 1 < text.size() && static_cast<uint8_t>(text[i + 1]) >= 0x80 &&
        static_cast<uint8_t>(text[i + 1]) < 0xA0) {
      return false;
    }
  }
  return true;
}

bool plain_ascii(std::string_view text) {
  for (char c : text) {
    if ((c < 0x20 && c != '\n') || c >= 0x7F) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t piece = 1 + (size_t{data[0]} | size_t{data[1]} << 8);
  const std::string_view file(reinterpret_cast<const char*>(data) + 2, size - 2);

  const std::vector<RecordReplayEvent> replayed = quarvelix::decode_event_file(file);
  std::vector<RecordReplayEvent> read;
  quarvelix::cli::RecordingSummary summary;
  std::string table_text;
  quarvelix::cli::LogTable table([&table_text](const std::string& text) {
    // Kept short: only what it is made of matters.
    if (table_text.size() < 65536) table_text += text;
  });
  uint64_t last_line = 0;
  size_t offset = 0;
  const quarvelix::cli::RecordingReport report = quarvelix::cli::read_recording(
      [&](char* buffer, size_t capacity) {
        const size_t n = std::min({capacity, piece, file.size() - offset});
        std::copy_n(file.data() + offset, n, buffer);
        offset += n;
        return n;
      },
      [&](uint64_t line, RecordReplayEvent&& event) {
        check(line > last_line);
        last_line = line;
        const std::string json = quarvelix::cli::json_line(event);
        check(terminal_safe(json));
        // Reading back costs a parse: the first events of each input are enough.
        if (read.size() < 32) {
          const auto again = quarvelix::decode_event(json);
          check(again && *again == event);
        }
        check(quarvelix::cli::replay_problem(event).has_value() !=
              quarvelix::to_decision(event).has_value());
        summary.add(event);
        table.add(event);
        read.push_back(std::move(event));
      });
  table.finish();

  check(read == replayed);
  check(report.events == read.size());
  check(summary.events() == read.size());
  check(report.clean() == report.problem().empty());
  check(report.lines >= last_line);
  check(terminal_safe(table_text));
  check(terminal_safe(quarvelix::cli::stats_text(summary)));
  check(terminal_safe(report.problem()));

  const std::string delays = quarvelix::cli::gnuplot_delay_data(summary);
  const std::string decisions = quarvelix::cli::gnuplot_decision_data(summary);
  check(plain_ascii(delays) && plain_ascii(decisions));
  check(decisions.find_first_of("\"#'") == std::string::npos);
  const std::string script =
      quarvelix::cli::gnuplot_script(summary, "out.png", "/dev/fd/3", "/dev/fd/4");
  check(plain_ascii(script));
  return 0;
}
