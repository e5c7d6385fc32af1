// The decision log format: events, their JSON lines, and gzip members in and out.
#include "record_replay.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <new>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "base/errno_keeper.h"
#include "base/locks.h"
#include "chaos_engine.h"
#include "shm_contract.h"
#include "shm_runtime.h"

namespace quarvelix {

static_assert(kMaxReplayedDuplicates == kMaxDuplicateTrials,
              "a replayed duplicate is held to the engine's own limit");
static_assert(kMaxReplayedConnectionErrorKind == QUARVELIX_CONN_ERROR_UNREACHABLE);

namespace {

// ---- Encoding -------------------------------------------------------------------------

// Characters with a two-character JSON escape, and the letter that follows the backslash.
constexpr std::string_view kShortEscaped = "\"\\\b\t\n\f\r";
constexpr std::string_view kShortEscapeLetters = "\"\\btnfr";

// Escapes only what JSON requires; every other byte, non-ASCII included, is copied.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Site names, decisions and most policy names need no escape: copied in one piece.
  size_t plain = 0;
  while (plain < text.size()) {
    const char c = text[plain];
    if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\') break;
    ++plain;
  }
  out.append(text.data(), plain);
  for (const char c : text.substr(plain)) {
    const auto byte = static_cast<unsigned char>(c);
    if (const size_t i = kShortEscaped.find(c); i != std::string_view::npos) {
      out += '\\';
      out += kShortEscapeLetters[i];
    } else if (byte < 0x20) {
      out += "\\u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    } else {
      out += c;
    }
  }
  out += '"';
}

// Largest piece handed to zlib at once: its counters are 32-bit.
constexpr size_t kZlibPiece = size_t{1} << 30;

struct DeflateEnd {
  z_stream* stream;
  ~DeflateEnd() { deflateEnd(stream); }
};

// ---- Decoding one line ------------------------------------------------------------------

// Builds one event from the SAX events of one line. Only the top-level object or array
// (depth 1) carries fields; anything deeper sits inside an ignored key's value.
class EventSax {
 public:
  using Json = nlohmann::json;

  bool null() { return scalar(Kind::Null); }
  bool boolean(bool) { return scalar(Kind::Other); }
  bool number_integer(Json::number_integer_t) { return scalar(Kind::Other); }
  bool number_unsigned(Json::number_unsigned_t value) {
    return scalar(Kind::Unsigned, nullptr, value);
  }
  bool number_float(Json::number_float_t, const Json::string_t&) { return scalar(Kind::Other); }
  bool string(Json::string_t& text) { return scalar(Kind::String, &text); }
  bool binary(Json::binary_t&) { return scalar(Kind::Other); }
  bool start_object(std::size_t) { return open(Form::Object); }
  bool start_array(std::size_t) { return open(Form::Array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(Json::string_t& name);
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  // The event, once the parser accepted the whole line.
  std::optional<RecordReplayEvent> event();

 private:
  enum class Kind { Null, Unsigned, String, Other };
  enum class Form { None, Object, Array };
  // Array positions, in order.
  enum class Field { Site = 0, Decision = 1, Value = 2, PolicyName = 3, Ignored = 4 };
  static constexpr size_t kArrayLength = 4;

  std::optional<Field> take_field();
  bool scalar(Kind kind, Json::string_t* text = nullptr, uint64_t number = 0);
  bool open(Form form);
  bool close();

  size_t depth_ = 0;
  Form form_ = Form::None;
  Field key_field_ = Field::Ignored;  // object form: the field of the last key
  size_t array_index_ = 0;            // array form: values taken so far
  std::set<std::string> keys_;
  std::optional<std::string> site_;
  std::optional<std::string> decision_;
  std::optional<uint64_t> value_;
  std::optional<std::string> policy_name_;
};

bool EventSax::key(Json::string_t& name) {
  if (depth_ != 1) return true;
  if (!keys_.insert(name).second) return false;  // a repeated key makes the line ambiguous
  if (name == "site") {
    key_field_ = Field::Site;
  } else if (name == "decision") {
    key_field_ = Field::Decision;
  } else if (name == "value") {
    key_field_ = Field::Value;
  } else if (name == "policy_name") {
    key_field_ = Field::PolicyName;
  } else {
    key_field_ = Field::Ignored;
  }
  return true;
}

std::optional<EventSax::Field> EventSax::take_field() {
  if (form_ == Form::Object) return key_field_;
  if (array_index_ == kArrayLength) return std::nullopt;
  return static_cast<Field>(array_index_++);
}

bool EventSax::scalar(Kind kind, Json::string_t* text, uint64_t number) {
  if (depth_ == 0) return false;  // a bare value is not an event
  if (depth_ > 1) return true;
  const auto field = take_field();
  if (!field) return false;
  switch (*field) {
    case Field::Site:
      if (kind != Kind::String) return false;
      site_ = std::move(*text);
      return true;
    case Field::Decision:
      if (kind != Kind::String) return false;
      decision_ = std::move(*text);
      return true;
    case Field::Value:
      // Negative, fractional, exponent and out-of-range numbers all arrive as other kinds.
      if (kind != Kind::Unsigned) return false;
      value_ = number;
      return true;
    case Field::PolicyName:
      if (kind == Kind::Null) return true;
      if (kind != Kind::String) return false;
      policy_name_ = std::move(*text);
      return true;
    case Field::Ignored:
      return true;
  }
  return false;
}

bool EventSax::open(Form form) {
  if (depth_ == 0) {
    form_ = form;
  } else if (depth_ == 1) {
    const auto field = take_field();
    if (field != Field::Ignored) return false;  // every named field is a scalar
  }
  ++depth_;
  return true;
}

bool EventSax::close() {
  --depth_;
  return true;
}

std::optional<RecordReplayEvent> EventSax::event() {
  if (form_ == Form::Array && array_index_ != kArrayLength) return std::nullopt;
  if (!site_ || !decision_ || !value_) return std::nullopt;
  return RecordReplayEvent{std::move(*site_), std::move(*decision_), *value_,
                           std::move(policy_name_)};
}

// ---- Reading a file -------------------------------------------------------------------

constexpr size_t kInflatePiece = 16384;

}  // namespace

// zlib's state, which must stay where inflateInit2 put it.
struct EventLogDecoder::Inflater {
  z_stream stream{};
  std::array<unsigned char, kInflatePiece> out;
};

EventLogDecoder::EventLogDecoder(EventLogSink& sink) : sink_(sink), inflater_(new Inflater) {
  if (inflateInit2(&inflater_->stream, 15 + 16) != Z_OK) {  // gzip wrapper only
    delete inflater_;
    throw std::bad_alloc();
  }
}

EventLogDecoder::~EventLogDecoder() {
  inflateEnd(&inflater_->stream);
  delete inflater_;
}

bool EventLogDecoder::feed(std::string_view bytes) {
  z_stream& zs = inflater_->stream;
  while (!stopped_) {
    if (!in_member_) {
      if (bytes.empty()) return true;
      in_member_ = true;
    }
    const size_t piece = std::min(bytes.size(), kZlibPiece);
    zs.next_in = reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data()));
    zs.avail_in = static_cast<uInt>(piece);
    zs.next_out = inflater_->out.data();
    zs.avail_out = static_cast<uInt>(inflater_->out.size());
    const int rc = inflate(&zs, Z_NO_FLUSH);
    const size_t consumed = piece - zs.avail_in;
    const size_t produced = inflater_->out.size() - zs.avail_out;
    bytes.remove_prefix(consumed);
    bytes_read_ += consumed;
    if (!take_text({reinterpret_cast<const char*>(inflater_->out.data()), produced})) break;
    if (rc == Z_STREAM_END) {
      if (inflateReset(&zs) != Z_OK) stopped_ = EventLogEnd::Damaged;
      in_member_ = false;
    } else if (rc == Z_BUF_ERROR || (rc == Z_OK && consumed == 0 && produced == 0)) {
      // No progress: the member goes on in bytes not given yet.
      if (bytes.empty()) return true;
      stopped_ = EventLogEnd::Damaged;
    } else if (rc != Z_OK) {
      stopped_ = EventLogEnd::Damaged;
    } else if (bytes.empty() && zs.avail_out != 0) {
      return true;  // everything given was inflated
    }
  }
  return false;
}

EventLogEnd EventLogDecoder::finish() {
  if (stopped_) return *stopped_;
  if (in_member_) {
    stopped_ = EventLogEnd::Truncated;
    return *stopped_;
  }
  if (!partial_.empty() || overlong_) end_line();
  if (!stopped_) stopped_ = EventLogEnd::Clean;
  return *stopped_;
}

// Adds inflated text to the line being read, ending a line at each "\n".
bool EventLogDecoder::take_text(std::string_view text) {
  while (!text.empty()) {
    const size_t newline = text.find('\n');
    const std::string_view piece = text.substr(0, newline);
    // One byte more than the limit leaves room for a "\r" before the line end.
    if (!overlong_ && partial_.size() + piece.size() > kMaxEventLineBytes + 1) {
      overlong_ = true;
      partial_.clear();
      partial_.shrink_to_fit();
    }
    if (!overlong_) partial_.append(piece);
    if (newline == std::string_view::npos) return true;
    if (!end_line()) return false;
    text.remove_prefix(newline + 1);
  }
  return true;
}

bool EventLogDecoder::end_line() {
  ++line_;
  std::string_view line = partial_;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (overlong_ || line.size() > kMaxEventLineBytes) {
    overlong_ = false;
    partial_.clear();
    sink_.skipped(line_, SkippedLine::TooLong);
    return true;
  }
  if (!is_valid_utf8(line)) {
    stopped_ = EventLogEnd::NotUtf8;
    return false;
  }
  std::optional<RecordReplayEvent> event = decode_event(line);
  const bool empty = line.empty();
  partial_.clear();
  if (event) {
    sink_.event(std::move(*event));
  } else {
    sink_.skipped(line_, empty ? SkippedLine::Empty : SkippedLine::NotAnEvent);
  }
  return true;
}

namespace {

// Collects the events of a log; skipped lines are of no interest to replay.
struct EventCollector final : EventLogSink {
  std::vector<RecordReplayEvent> events;
  void event(RecordReplayEvent&& e) override { events.push_back(std::move(e)); }
  void skipped(uint64_t, SkippedLine) override {}
};

}  // namespace

RecordReplayEvent from_decision(std::string_view site, const LayerDecision& decision) noexcept {
  RecordReplayEvent event;
  event.site = std::string(site);
  // A valueless decision cannot come from the engine; log it as the error it would be.
  const size_t tag = decision.valueless_by_exception() ? tag_of<Error>() : decision.index();
  const DecisionKind& kind = kDecisionKinds[tag];
  event.decision = std::string(kind.log_name);
  event.value = kind.logged_value(decision);  // the Error row reads nothing of it
  return event;
}

RecordReplayEvent with_policy_name(RecordReplayEvent event,
                                   std::optional<std::string> name) noexcept {
  event.policy_name = std::move(name);
  return event;
}

std::optional<uint64_t> replayed_value_bound(std::string_view name) noexcept {
  if (name == kDecisionKinds[tag_of<DelayNs>()].log_name) return kMaxReplayedDelayNs;
  if (name == kDecisionKinds[tag_of<Duplicate>()].log_name) return kMaxReplayedDuplicates;
  if (name == kDecisionKinds[tag_of<ConnectionErrorKind>()].log_name) {
    return kMaxReplayedConnectionErrorKind;
  }
  return std::nullopt;
}

std::optional<LayerDecision> to_decision(const RecordReplayEvent& event) noexcept {
  const auto* found =
      std::find_if(kDecisionKinds.begin(), kDecisionKinds.end(),
                   [&event](const DecisionKind& kind) { return kind.log_name == event.decision; });
  if (found == kDecisionKinds.end()) return std::nullopt;
  if (const auto bound = replayed_value_bound(event.decision); bound && event.value > *bound) {
    return std::nullopt;
  }
  return found->replayed(event.value);
}

namespace {

// Appends the event's line (without its newline) to out. Throws when memory runs out.
void append_event_line(std::string& out, const RecordReplayEvent& event) {
  out.reserve(out.size() + 64 + event.site.size() + event.decision.size() +
              (event.policy_name ? event.policy_name->size() : 0));
  out += "{\"site\":";
  append_json_string(out, event.site);
  out += ",\"decision\":";
  append_json_string(out, event.decision);
  out += ",\"value\":";
  char digits[20];
  const auto [end, ec] = std::to_chars(std::begin(digits), std::end(digits), event.value);
  (void)ec;  // 20 digits hold every 64-bit value
  out.append(digits, end);
  out += ",\"policy_name\":";
  if (event.policy_name) {
    append_json_string(out, *event.policy_name);
  } else {
    out += "null";
  }
  out += '}';
}

}  // namespace

std::string encode_event(const RecordReplayEvent& event) noexcept {
  try {
    std::string out;
    append_event_line(out, event);
    return out;
  } catch (...) {
    return {};
  }
}

std::string gzip_member(std::string_view bytes) noexcept {
  try {
    z_stream zs{};
    if (deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
    DeflateEnd end{&zs};
    // No name, comment or extra field; time 0; operating system "unknown".
    gz_header header{};
    header.os = 255;
    if (deflateSetHeader(&zs, &header) != Z_OK) return {};
    std::string out;
    std::array<unsigned char, 16384> piece;
    const auto* next = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t unfed = bytes.size();
    for (;;) {
      if (zs.avail_in == 0 && unfed > 0) {
        const size_t n = std::min(unfed, kZlibPiece);
        zs.next_in = const_cast<unsigned char*>(next);
        zs.avail_in = static_cast<uInt>(n);
        next += n;
        unfed -= n;
      }
      zs.next_out = piece.data();
      zs.avail_out = static_cast<uInt>(piece.size());
      const int rc = deflate(&zs, unfed == 0 ? Z_FINISH : Z_NO_FLUSH);
      out.append(reinterpret_cast<const char*>(piece.data()), piece.size() - zs.avail_out);
      if (rc == Z_STREAM_END) return out;
      if (rc != Z_OK) return {};
    }
  } catch (...) {
    return {};
  }
}

bool append_stored_gzip_member(std::string& out, std::string_view bytes) noexcept {
  const size_t kept = out.size();
  try {
    // No name, comment or extra field; time 0; operating system "unknown".
    static constexpr char kHeader[] = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 0, '\xff'};
    const auto put_le = [&out](uint32_t value, int bytes_wide) {
      char little_endian[4];
      for (int i = 0; i < bytes_wide; ++i) little_endian[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
      out.append(little_endian, static_cast<size_t>(bytes_wide));
    };
    constexpr size_t kMaxStoredBlock = 65'535;
    out.reserve(kept + sizeof(kHeader) + bytes.size() + 5 * (bytes.size() / kMaxStoredBlock + 1) + 8);
    out.append(kHeader, sizeof(kHeader));
    std::string_view rest = bytes;
    do {
      const size_t n = std::min(rest.size(), kMaxStoredBlock);
      const bool last = n == rest.size();
      out += static_cast<char>(last ? 1 : 0);  // BFINAL, BTYPE 00 (stored), byte-aligned
      put_le(static_cast<uint32_t>(n), 2);
      put_le(static_cast<uint32_t>(~n & 0xFFFF), 2);
      out.append(rest.data(), n);
      rest.remove_prefix(n);
    } while (!rest.empty());
    uLong crc = crc32(0L, Z_NULL, 0);
    for (std::string_view piece = bytes; !piece.empty();) {
      const size_t n = std::min(piece.size(), kZlibPiece);
      crc = crc32(crc, reinterpret_cast<const Bytef*>(piece.data()), static_cast<uInt>(n));
      piece.remove_prefix(n);
    }
    put_le(static_cast<uint32_t>(crc), 4);
    put_le(static_cast<uint32_t>(bytes.size()), 4);  // ISIZE: the length modulo 2^32
    return true;
  } catch (...) {
    out.resize(kept);
    return false;
  }
}

std::string encode_event_member(const RecordReplayEvent& event) noexcept {
  std::string line = encode_event(event);
  if (line.empty()) return {};
  std::string member;
  try {
    line += '\n';
  } catch (...) {
    return {};
  }
  if (!append_stored_gzip_member(member, line)) return {};
  return member;
}

std::optional<RecordReplayEvent> decode_event(std::string_view line) noexcept {
  // Only an object or an array can be an event: other lines (a byte-order mark among them,
  // which the JSON reader would skip but is not white space) are passed over without the
  // reader, which builds a message for every error it finds.
  const size_t first = line.find_first_not_of(" \t\n\r");
  if (first == std::string_view::npos || (line[first] != '{' && line[first] != '[')) {
    return std::nullopt;
  }
  try {
    EventSax sax;
    if (!nlohmann::json::sax_parse(line.begin(), line.end(), &sax)) return std::nullopt;
    return sax.event();
  } catch (...) {
    return std::nullopt;
  }
}

std::vector<RecordReplayEvent> decode_event_file(std::string_view file_bytes) noexcept {
  EventCollector collector;
  try {
    EventLogDecoder decoder(collector);
    decoder.feed(file_bytes);
    decoder.finish();
  } catch (...) {
    // Out of memory: keep the events decoded so far.
  }
  return std::move(collector.events);
}

std::vector<RecordReplayEvent> read_event_file(const char* path) noexcept {
  ErrnoKeeper keep_errno;
  // Not blocking: a FIFO is refused below instead of waiting for a writer.
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  EventCollector collector;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    try {
      EventLogDecoder decoder(collector);
      std::array<char, 65536> piece;
      for (;;) {
        const ssize_t n = ::read(fd, piece.data(), piece.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || !decoder.feed({piece.data(), static_cast<size_t>(n)})) break;
      }
      decoder.finish();
    } catch (...) {
      // Out of memory: keep the events decoded so far.
    }
  }
  ::close(fd);
  return std::move(collector.events);
}

// ---- The session -----------------------------------------------------------------------

namespace {

int open_log_for_writing(const std::string& path, int extra_flags) {
  return open_record_file(path.c_str(), O_CREAT | extra_flags).fd;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::optional<std::string> text_from_environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

RecordFile open_record_file(const char* path, int flags) noexcept {
  ErrnoKeeper keep_errno;
  RecordFile file;
  const int fd = ::open(path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | flags, 0666);
  if (fd < 0) {
    file.error = errno;
    file.refusal =
        errno == ELOOP ? RecordFileRefusal::SymbolicLink : RecordFileRefusal::CannotOpen;
    return file;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    file.error = errno;
    file.refusal = RecordFileRefusal::CannotOpen;
  } else if (!S_ISREG(st.st_mode)) {
    file.refusal = RecordFileRefusal::NotRegular;
  } else if (st.st_uid != geteuid()) {
    file.refusal = RecordFileRefusal::OtherOwner;
  } else if (st.st_nlink != 1) {
    file.refusal = RecordFileRefusal::SeveralLinks;
  }
  if (file.refusal != RecordFileRefusal::None) {
    ::close(fd);
    return file;
  }
  file.fd = fd;
  return file;
}

RecordReplaySettings record_replay_settings_from_environment() {
  RecordReplaySettings settings;
  if (auto mode = text_from_environment("QUARVELIX_RECORD_REPLAY_MODE")) {
    std::transform(mode->begin(), mode->end(), mode->begin(), [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    if (*mode == "record") settings.mode = RecordReplayMode::Record;
    if (*mode == "replay") settings.mode = RecordReplayMode::Replay;
  }
  settings.path = text_from_environment("QUARVELIX_RECORD_REPLAY_PATH").value_or(kDefaultRecordReplayPath);
  return settings;
}

RecordReplaySession::RecordReplaySession(const RecordReplaySettings& settings)
    : mode_(settings.mode) {
  ErrnoKeeper keep_errno;
  if (mode_ == RecordReplayMode::Record) {
    const int fd = open_log_for_writing(settings.path, O_APPEND);
    if (fd >= 0) {
      // Emptied only once we know the file is ours.
      if (ftruncate(fd, 0) == 0) {
        fd_ = fd;
      } else {
        ::close(fd);
      }
    }
  } else if (mode_ == RecordReplayMode::Replay) {
    auto events = read_event_file(settings.path.c_str());
    queue_.assign(std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
  }
}

RecordReplaySession::~RecordReplaySession() {
  if (fd_ >= 0) ::close(fd_);
}

LayerDecision RecordReplaySession::fail_fast_decision() { return Error{std::string(kFailFastText)}; }

LayerDecision RecordReplaySession::evaluate_or_replay(std::string_view site,
                                                      DecisionEvaluation evaluation) {
  // Without a log there is no order to keep (the mode never changes and only a replay
  // latches): decisions of different threads are taken side by side, each layer guarding
  // its own state.
  if (mode_ == RecordReplayMode::Off) return evaluation();
  MutexGuard hold(lock_);
  if (latched_) return fail_fast_decision();
  switch (mode_) {
    case RecordReplayMode::Off:
      return evaluation();
    case RecordReplayMode::Record: {
      LayerDecision decision = evaluation();
      if (fd_ >= 0) persist_event(with_policy_name(from_decision(site, decision), get_current_policy_name()));
      return decision;
    }
    case RecordReplayMode::Replay:
      return replay(site);
  }
  return fail_fast_decision();
}

// Called with lock_ held.
LayerDecision RecordReplaySession::replay(std::string_view site) {
  if (queue_.empty()) {
    latched_ = true;
    return fail_fast_decision();
  }
  const RecordReplayEvent event = std::move(queue_.front());
  queue_.pop_front();
  std::optional<LayerDecision> decision;
  if (event.site == site) decision = to_decision(event);
  if (!decision) {
    latched_ = true;
    return fail_fast_decision();
  }
  return std::move(*decision);
}

void RecordReplaySession::persist_event(const RecordReplayEvent& event) {
  if (fd_ < 0) return;
  ErrnoKeeper keep_errno;
  // A program makes the same few decisions over and over: their members are kept.
  for (const EncodedEvent& known : encoded_) {
    if (!known.member.empty() && known.event == event) {
      write_all(fd_, known.member);
      return;
    }
  }
  EncodedEvent& slot = encoded_[next_encoded_];
  next_encoded_ = (next_encoded_ + 1) % encoded_.size();
  slot.member.clear();
  line_.clear();
  try {
    append_event_line(line_, event);
    line_ += '\n';
    slot.event = event;
  } catch (...) {
    return;
  }
  if (!append_stored_gzip_member(slot.member, line_)) {
    slot.member.clear();
    return;
  }
  write_all(fd_, slot.member);
}

void RecordReplaySession::close_file_in_child() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RecordReplaySession::fail_fast_latched() const {
  MutexGuard hold(lock_);
  return latched_;
}

size_t RecordReplaySession::events_left() const {
  MutexGuard hold(lock_);
  return queue_.size();
}

}  // namespace quarvelix
