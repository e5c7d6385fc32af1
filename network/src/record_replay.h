// The decision log: one event per decision, written as a line of compact JSON in its own
// gzip member, and read back from a file of concatenated gzip members.
#pragma once

#include <pthread.h>

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <type_traits>
#include <string>
#include <string_view>
#include <vector>

#include "base/function_ref.h"
#include "layers/layer.h"

namespace quarvelix {

// One logged decision. A plain value; owns its text.
struct RecordReplayEvent {
  std::string site;      // the decision-site name
  std::string decision;  // "continue", "delay_ns", ...: a log_name of kDecisionKinds
  uint64_t value = 0;    // the decision's number, 0 for kinds without one
  std::optional<std::string> policy_name;

  friend bool operator==(const RecordReplayEvent&, const RecordReplayEvent&) = default;
};

// The functions below never throw. Those that only build small values abort the process
// if memory runs out; the encoders and readers report it as an empty result instead.

// The event for `decision` at `site`, without a policy name. A Mutate decision is logged
// as "mutate" without its records, an Error without its text.
RecordReplayEvent from_decision(std::string_view site, const LayerDecision& decision) noexcept;

RecordReplayEvent with_policy_name(RecordReplayEvent event,
                                   std::optional<std::string> name) noexcept;

// The largest number a replayed event of each kind may carry. A recording is input from
// other people: a delay of centuries or a billion copies of a send is refused, not
// carried out. Duplicates and connection-error kinds stop where the engine itself stops;
// a delay where latency and jitter (two minutes together at most) and the wait of a rate
// limit on a large write are all far below.
inline constexpr uint64_t kMaxReplayedDelayNs = 3'600'000'000'000;  // an hour
inline constexpr uint64_t kMaxReplayedDuplicates = 65'536;
inline constexpr uint64_t kMaxReplayedConnectionErrorKind = 3;

// The bound of the number an event of the decision `name` carries; nothing for kinds whose
// number is not checked (timeouts only answer, nothing waits) or ignored.
std::optional<uint64_t> replayed_value_bound(std::string_view name) noexcept;

// The decision an event replays as; nothing when the name is not one of the logged names
// (compared byte for byte) or its number is above replayed_value_bound. "mutate" replays
// as Continue, "error" as an Error with kRecordReplayErrorText; kinds without a number
// ignore the stored value.
std::optional<LayerDecision> to_decision(const RecordReplayEvent& event) noexcept;

// The event as compact JSON with keys site, decision, value, policy_name (null when
// absent), without a line end. Text is written byte for byte apart from the JSON escapes,
// so a reader gets back exactly what was stored. Empty only if memory ran out.
std::string encode_event(const RecordReplayEvent& event) noexcept;

// `bytes` as one complete gzip member at level 6 with the fixed header
// 1f 8b 08 00 00000000 00 ff. Empty if zlib could not allocate its state.
std::string gzip_member(std::string_view bytes) noexcept;

// `bytes` appended to `out` as one complete gzip member of stored (uncompressed) blocks,
// with the same fixed header. No compressor state: nothing is allocated beyond `out`'s
// growth. False (and `out` as it was) only if memory ran out.
bool append_stored_gzip_member(std::string& out, std::string_view bytes) noexcept;

// What recording appends to the file for one event: the encoded line and "\n" in one
// stored gzip member (a line is too short for compression to pay for its set-up). Empty if
// it could not be built; the event is then lost.
std::string encode_event_member(const RecordReplayEvent& event) noexcept;

// One line (without its line end) as an event: a JSON object with "site", "decision",
// "value" (0..2^64-1 without sign, fraction or exponent) and an optional "policy_name"
// (string or null) in any order, other keys ignored, no key twice; or an array of those
// four values in that order. Nothing for any other line.
std::optional<RecordReplayEvent> decode_event(std::string_view line) noexcept;

// ---- Reading a log ---------------------------------------------------------------------

// The longest line (without its line end) read as an event. The library writes lines of a
// few hundred bytes; a longer one is skipped without being held, so that no reader keeps
// a line of any length in memory.
inline constexpr size_t kMaxEventLineBytes = 65'536;

// Why a line gave no event.
enum class SkippedLine : uint8_t { Empty, NotAnEvent, TooLong };

// Where reading a log ended.
enum class EventLogEnd : uint8_t {
  Clean,      // after a complete gzip member, or without any data
  Truncated,  // inside a gzip member: the file was cut short
  Damaged,    // at bytes that are not gzip, or a member whose data or check is wrong
  NotUtf8,    // at a line that is not UTF-8; nothing after it is read
};

// What a decoder hands on as lines complete: each event, and each line that gave none.
class EventLogSink {
 public:
  virtual void event(RecordReplayEvent&& event) = 0;
  virtual void skipped(uint64_t line, SkippedLine why) = 0;

 protected:
  ~EventLogSink() = default;
};

// Reads a log as its bytes arrive: inflates the gzip members in turn, splits their text at
// "\n" (a "\r" before it goes too; a last line without "\n" counts when the data ends
// cleanly) and decodes each line once it is complete, so at most one line is held. Lines
// that do not decode are skipped. Reading stops at damaged or truncated compressed data
// (an unfinished line there is dropped) and at the first line that is not UTF-8. Throws
// std::bad_alloc when memory runs out, and whatever the sink throws.
class EventLogDecoder {
 public:
  explicit EventLogDecoder(EventLogSink& sink);
  ~EventLogDecoder();
  EventLogDecoder(const EventLogDecoder&) = delete;
  EventLogDecoder& operator=(const EventLogDecoder&) = delete;

  // Takes the next bytes of the file. False once reading has stopped.
  bool feed(std::string_view bytes);
  // The data ended here.
  EventLogEnd finish();

  // Lines ended so far (the number of the last one handed on).
  uint64_t lines() const { return line_; }
  // File bytes inflated so far; where reading stopped, once it has.
  uint64_t bytes_read() const { return bytes_read_; }

 private:
  bool take_text(std::string_view text);
  bool end_line();

  EventLogSink& sink_;
  struct Inflater;
  Inflater* inflater_;        // owned; zlib's state must not move
  bool in_member_ = false;    // a member has begun and not yet ended
  std::optional<EventLogEnd> stopped_;
  std::string partial_;       // text of the line being read
  bool overlong_ = false;     // the line being read passed kMaxEventLineBytes; not kept
  uint64_t line_ = 0;
  uint64_t bytes_read_ = 0;
};

// The events of a whole log file, read as EventLogDecoder reads it; the events before the
// point where reading stopped are kept.
std::vector<RecordReplayEvent> decode_event_file(std::string_view file_bytes) noexcept;

// decode_event_file on the contents of `path`; no events when it cannot be opened or is not
// a regular file (a FIFO would never end). A read error part-way keeps what was read
// before it.
std::vector<RecordReplayEvent> read_event_file(const char* path) noexcept;

// ---- The file recording writes -----------------------------------------------------------

// Why the file a recording goes to is refused. The log may live in a shared directory
// under a fixed name, so the file must be the caller's own, with no other name: never a
// link to elsewhere, and never one of several hard links.
enum class RecordFileRefusal : uint8_t {
  None,
  CannotOpen,    // `error` says why
  SymbolicLink,
  NotRegular,    // a directory, FIFO, device or socket
  OtherOwner,
  SeveralLinks,
};

struct RecordFile {
  int fd = -1;  // open for writing when refusal is None; the caller closes it
  RecordFileRefusal refusal = RecordFileRefusal::None;
  int error = 0;
};

// Opens `path` for writing with `flags` added (O_CREAT, O_APPEND, ...), never following a
// link and never waiting for a FIFO's reader, and keeps it only when it passes the checks
// above. Keeps errno.
RecordFile open_record_file(const char* path, int flags) noexcept;

// ---- The session -----------------------------------------------------------------------

enum class RecordReplayMode : uint8_t { Off = 0, Record = 1, Replay = 2 };

inline constexpr const char* kDefaultRecordReplayPath = "/tmp/quarvelix_record_replay.jsonl.gz";
// The text of the decision every call gets once a replay went wrong.
inline constexpr std::string_view kFailFastText = "record_replay_fail_fast";

// Decision-site names, as the log stores them. Recordings hold these strings, so they are
// a file format: never renamed, only added to (the payload rewrite's sites keep the
// "l6_mutation" of their first spelling).
inline constexpr std::string_view kSiteConnectPre = "connect_pre";
inline constexpr std::string_view kSiteDnsLookup = "dns_lookup";
inline constexpr std::string_view kSiteUplinkPreSend = "stream_uplink_pre_send";
inline constexpr std::string_view kSiteUplinkPreSendto = "stream_uplink_pre_sendto";
inline constexpr std::string_view kSiteUplinkPreWrite = "stream_uplink_pre_write";
inline constexpr std::string_view kSiteDownlinkPreRead = "stream_downlink_pre_read";
inline constexpr std::string_view kSiteDownlinkPreRecv = "stream_downlink_pre_recv";
inline constexpr std::string_view kSiteDownlinkPreRecvfrom = "stream_downlink_pre_recvfrom";
inline constexpr std::string_view kSiteUplinkMutation = "stream_uplink_l6_mutation";
inline constexpr std::string_view kSiteDownlinkMutation = "stream_downlink_l6_mutation";
inline constexpr std::string_view kSiteUplinkPostSend = "stream_uplink_post_send";
inline constexpr std::string_view kSiteUplinkPostWrite = "stream_uplink_post_write";
inline constexpr std::string_view kSiteUplinkPostSendto = "stream_uplink_post_sendto";
// writev; sendmsg and each message of sendmmsg; sendfile and sendfile64 (no duplicates,
// so no post site); readv; recvmsg and each message of recvmmsg. The fortified
// __read_chk, __recv_chk and __recvfrom_chk use the sites of read, recv and recvfrom.
inline constexpr std::string_view kSiteUplinkPreWritev = "stream_uplink_pre_writev";
inline constexpr std::string_view kSiteUplinkPostWritev = "stream_uplink_post_writev";
inline constexpr std::string_view kSiteUplinkPreSendmsg = "stream_uplink_pre_sendmsg";
inline constexpr std::string_view kSiteUplinkPostSendmsg = "stream_uplink_post_sendmsg";
inline constexpr std::string_view kSiteUplinkPreSendfile = "stream_uplink_pre_sendfile";
inline constexpr std::string_view kSiteDownlinkPreReadv = "stream_downlink_pre_readv";
inline constexpr std::string_view kSiteDownlinkPreRecvmsg = "stream_downlink_pre_recvmsg";
// The reorder draw of a call whose pre-call decision was a delay: a delay and a reorder
// combine. Taken only where the configuration reorders.
inline constexpr std::string_view kSiteUplinkReorder = "stream_uplink_reorder";
inline constexpr std::string_view kSiteDownlinkReorder = "stream_downlink_reorder";

// Mode and path as the environment gives them: QUARVELIX_RECORD_REPLAY_MODE ("record" or
// "replay", any letter case, nothing around it; else Off) and QUARVELIX_RECORD_REPLAY_PATH
// (any UTF-8 text, even empty; else the default path).
struct RecordReplaySettings {
  RecordReplayMode mode = RecordReplayMode::Off;
  std::string path;
};
RecordReplaySettings record_replay_settings_from_environment();

// A borrowed callable producing a decision; lives only for one call.
using DecisionEvaluation = FunctionRef<LayerDecision>;

// The process's decision log: the mode, the file recording appends to, the events left to
// replay and the fail-fast latch. Every decision is taken under its one lock.
class RecordReplaySession {
 public:
  // Record mode creates (or empties) the file now; Replay mode reads it now.
  explicit RecordReplaySession(const RecordReplaySettings& settings);
  ~RecordReplaySession();
  RecordReplaySession(const RecordReplaySession&) = delete;
  RecordReplaySession& operator=(const RecordReplaySession&) = delete;

  // The decision for `site`: from the evaluation (Off, Record, which also appends it to
  // the file) or from the next stored event (Replay). The evaluation runs at most once,
  // never in Replay mode and never once the latch is set.
  LayerDecision evaluate_or_replay(std::string_view site, DecisionEvaluation evaluation);

  // Appends one event as a gzip member with one write; every failure is ignored.
  void persist_event(const RecordReplayEvent& event);

  // In the child of a fork, which never writes to its parent's log: closes the parent's
  // descriptor so the child does not hold it open.
  void close_file_in_child();

  static LayerDecision fail_fast_decision();

  RecordReplayMode mode() const { return mode_; }
  bool recording() const { return fd_ >= 0; }
  bool fail_fast_latched() const;
  size_t events_left() const;

 private:
  LayerDecision replay(std::string_view site);

  RecordReplayMode mode_;
  // Record mode only, when the file could be created: open for the process's life, so a
  // decision costs one write (a crash loses nothing that was written).
  int fd_ = -1;
  std::string line_;  // the last event's line, its capacity kept for the next
  // The members of recent events, to write again as they are (an empty member: none).
  struct EncodedEvent {
    RecordReplayEvent event;
    std::string member;
  };
  std::array<EncodedEvent, 8> encoded_;
  size_t next_encoded_ = 0;
  // Guards queue_, latched_, line_ and encoded_ and, when recording or replaying, serialises every
  // decision of the process (held for the evaluation and the append too), so the log
  // keeps the order decisions were taken.
  mutable pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
  std::deque<RecordReplayEvent> queue_;
  bool latched_ = false;
};

// RECORD_REPLAY, the process's decision log (Process::decision_log), for the core's
// modules below the process object: built from the environment at the first decision,
// never destroyed; in a child forked after it was built, a new one that neither records
// nor replays.
RecordReplaySession& record_replay();

// True when decisions are only evaluated: the process neither records nor replays them
// and no test watches the evaluations (Process::decisions_only_evaluated).
bool decisions_only_evaluated();

// Every decision site of the library goes through here.
inline LayerDecision record_replay_evaluate_or_replay(std::string_view site,
                                                      DecisionEvaluation evaluation) {
  return record_replay().evaluate_or_replay(site, evaluation);
}

}  // namespace quarvelix
