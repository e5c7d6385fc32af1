/*
 * Checks the record and replay log layer by layer: one event as a JSON line, that line as a gzip
 * member, members joined into a file, and at the top the session that records decisions or plays
 * them back. Most expected values are built from the lower layers, so a break in encode_event or
 * encode_event_member shows up in many later tests as well. Outside judges, zlib's crc32 and the
 * gzip program, keep the encoder and the decoder from agreeing on the same mistake. Tests share
 * only the constant events and the process environment; files are created per test, and names
 * derived from a TempFile are removed by the test that made them.
 */
#include "record_replay.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <ostream>

namespace quarvelix {
namespace {

using Event = RecordReplayEvent;

// Leaving out policy_name stores no name, which is a different event from one with an empty name:
// the first encodes as null, the second as "".
Event event(std::string site, std::string decision, uint64_t value,
            std::optional<std::string> policy_name = std::nullopt) {
  return Event{std::move(site), std::move(decision), value, std::move(policy_name)};
}

}  // namespace

// gtest finds this printer by argument-dependent lookup, which does not look into unnamed
// namespaces. That is why the unnamed namespace is closed before it and opened again after it;
// moved inside, failures would no longer print events as their JSON line.
void PrintTo(const RecordReplayEvent& e, std::ostream* os) { *os << encode_event(e); }

namespace {

// A recording is nothing but such members one after another, so tests build files by adding these
// strings together.
std::string member_of(const Event& e) { return encode_event_member(e); }

// A file in the test's temporary directory, removed at the end of the test.
class TempFile {
 public:
  TempFile() {
    std::string pattern = testing::TempDir() + "record_replay_XXXXXX";
    // mkstemp creates the file and writes the chosen name over the X's in place, so pattern holds
    // the real path afterwards. The descriptor is closed at once because the tests work with the
    // path only.
    const int fd = mkstemp(pattern.data());
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
    path_ = pattern;
  }
  ~TempFile() {
    std::remove(path_.c_str());
    // gzip -f replaces the file by one with .gz added, so that name is cleaned up too. Other
    // suffixes that tests add, such as .fifo or .link, are not known here and must be unlinked by
    // the test.
    std::remove((path_ + ".gz").c_str());
  }
  const std::string& path() const { return path_; }
  void write(const std::string& bytes) const {
    // The stream is a temporary that is destroyed at the end of this statement, so the bytes are
    // flushed and the file closed before write returns. Earlier contents are lost.
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << bytes;
  }

 private:
  std::string path_;
};

// Standard output of a shell command, and whether it exited with status 0.
std::pair<std::string, bool> run(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {"", false};
  std::string out;
  char buf[4096];
  // Appending by length keeps zero bytes in the output. Reading up to the end before pclose also
  // keeps the command from blocking on a full pipe while it is being waited for.
  for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  return {out, pclose(pipe) == 0};
}

// Reads the two numbers of a gzip trailer, which are stored with the lowest byte first: 78 56 34
// 12 gives 0x12345678. The caller must make sure that four bytes exist at offset, as nothing is
// checked here.
uint32_t le32(const std::string& bytes, size_t offset) {
  uint32_t v = 0;
  // Without the cast to uint8_t a byte of 0x80 or more could be sign-extended where char is
  // signed, and would set all higher bits of the result.
  for (size_t i = 0; i < 4; ++i) v |= uint32_t{static_cast<uint8_t>(bytes[offset + i])} << (8 * i);
  return v;
}

// ---- Encoding ---------------------------------------------------------------------------

TEST(EncodeEvent, WritesTheExactLineAndReadsItBack) {
  struct Case {
    Event event;
    std::string line;
  };
  // UINT64_MAX would come back changed if the value passed through a double on either way. The
  // last two rows together keep a given policy name, an empty one and a null one apart.
  const Case cases[] = {
      {event("connect_pre", "delay_ns", 250),
       R"({"site":"connect_pre","decision":"delay_ns","value":250,"policy_name":null})"},
      {from_decision("stream_uplink_pre_send", DelayNs{750}),
       R"({"site":"stream_uplink_pre_send","decision":"delay_ns","value":750,"policy_name":null})"},
      {with_policy_name(from_decision("dns_lookup", Nxdomain{}), "slow-dns"),
       R"({"site":"dns_lookup","decision":"nxdomain","value":0,"policy_name":"slow-dns"})"},
      {event("s", "duplicate", UINT64_MAX, ""),
       R"({"site":"s","decision":"duplicate","value":18446744073709551615,"policy_name":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(encode_event(c.event), c.line);
    EXPECT_EQ(decode_event(c.line), c.event);
  }
}

TEST(EncodeEvent, EscapesOnlyWhatJsonRequires) {
  struct Case {
    std::string text;
    std::string escaped;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"a\nb", R"("a\nb")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"\x7f/", "\"\x7f/\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.escaped);
    // The same text is used as site and as policy name, since both fields must follow the same
    // escaping rules.
    const Event e = event(c.text, "drop", 0, c.text);
    const std::string line = encode_event(e);
    EXPECT_EQ(line, "{\"site\":" + c.escaped +
                        ",\"decision\":\"drop\",\"value\":0,\"policy_name\":" + c.escaped + "}");
    // The log is split at newlines, so a raw newline inside an encoded event would cut it into two
    // broken lines.
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(decode_event(line), e);
  }
}

// ---- Decision names ---------------------------------------------------------------------

TEST(DecisionNames, MapBothWays) {
  struct Case {
    LayerDecision decision;
    std::string name;
    uint64_t value;
    LayerDecision replayed;
  };
  // An event stores a name and one number, so two kinds do not survive the trip. An error loses
  // its text and comes back with a fixed one, and a mutation loses its records and comes back as
  // Continue. For the other kinds, replayed equals decision.
  const Case cases[] = {
      {Continue{}, "continue", 0, Continue{}},
      {DelayNs{0}, "delay_ns", 0, DelayNs{0}},
      {DelayNs{123'456'789}, "delay_ns", 123'456'789, DelayNs{123'456'789}},
      {Drop{}, "drop", 0, Drop{}},
      {TimeoutMs{30'000}, "timeout_ms", 30'000, TimeoutMs{30'000}},
      {Error{"R2_ChaosBase failed"}, "error", 0, Error{"record_replay_error"}},
      {ConnectionErrorKind{QUARVELIX_CONN_ERROR_REFUSED}, "connection_error_kind",
       QUARVELIX_CONN_ERROR_REFUSED, ConnectionErrorKind{QUARVELIX_CONN_ERROR_REFUSED}},
      {StageReorder{}, "stage_reorder", 0, StageReorder{}},
      {Duplicate{3}, "duplicate", 3, Duplicate{3}},
      {Nxdomain{}, "nxdomain", 0, Nxdomain{}},
      {Mutate{{MutationRecord{MutationKind::Corrupt, 3, 7, {}}}}, "mutate", 0, Continue{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Event e = from_decision("connect_pre", c.decision);
    EXPECT_EQ(e, event("connect_pre", c.name, c.value));
    EXPECT_EQ(to_decision(e), std::optional<LayerDecision>(c.replayed));
  }
}

// The stored 7 has no place in these decisions, so it neither changes the result nor makes the
// event invalid.
TEST(DecisionNames, KindsWithoutANumberIgnoreTheStoredValue) {
  EXPECT_EQ(to_decision(event("s", "drop", 7)), std::optional<LayerDecision>(Drop{}));
  EXPECT_EQ(to_decision(event("s", "error", 7)),
            std::optional<LayerDecision>(Error{"record_replay_error"}));
  EXPECT_EQ(to_decision(event("s", "mutate", 7)), std::optional<LayerDecision>(Continue{}));
}

// A recording is input from others: numbers past what any policy makes are not replayed.
TEST(DecisionNames, NumbersAboveTheirBoundGiveNoDecision) {
  struct Case {
    const char* name;
    uint64_t bound;
  };
  // The bounds are inclusive: a duplicate count of 65,536 is still replayed and 65,537 gives no
  // decision. The bound for delay_ns is 3,600 seconds, that is one hour, in nanoseconds.
  const Case cases[] = {{"delay_ns", 3'600'000'000'000},
                        {"duplicate", 65'536},
                        {"connection_error_kind", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(replayed_value_bound(c.name), c.bound);
    EXPECT_TRUE(to_decision(event("s", c.name, c.bound)).has_value());
    EXPECT_EQ(to_decision(event("s", c.name, c.bound + 1)), std::nullopt);
    // The largest value is tried as well as bound + 1, so that a conversion to a signed or
    // narrower type before the comparison would be noticed.
    EXPECT_EQ(to_decision(event("s", c.name, UINT64_MAX)), std::nullopt);
  }
  // A timeout only answers at once, whatever its number; other kinds ignore theirs.
  EXPECT_EQ(to_decision(event("s", "timeout_ms", UINT64_MAX)),
            std::optional<LayerDecision>(TimeoutMs{UINT64_MAX}));
  EXPECT_EQ(to_decision(event("s", "drop", UINT64_MAX)), std::optional<LayerDecision>(Drop{}));
  // An empty bound means that the number is not limited, which is why UINT64_MAX was accepted for
  // timeout_ms above.
  EXPECT_EQ(replayed_value_bound("timeout_ms"), std::nullopt);
}

// Names must match whole and in exact case. A prefix such as "connection_error", other capitals or
// a trailing space give no decision, and the session turns that into a fail-fast answer.
TEST(DecisionNames, UnknownNamesGiveNoDecision) {
  for (const char* name : {"connection_error", "Drop", "DELAY_NS", "delay_ns ", "", "mutation"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(to_decision(event("s", name, 1)), std::nullopt);
  }
}

// ---- Gzip members -----------------------------------------------------------------------

TEST(GzipMember, HasTheFixedHeaderAndAValidTrailer) {
  const Event e = from_decision("stream_uplink_pre_send", DelayNs{750});
  // The newline belongs to the compressed data, so the checksum and the length in the trailer
  // cover it too.
  const std::string line = encode_event(e) + "\n";
  const std::string member = encode_event_member(e);
  // A gzip member has at least a 10-byte header and an 8-byte trailer. More than 18 bytes also
  // keeps the offsets counted back from the end below within range.
  ASSERT_GT(member.size(), 18u);
  // The explicit length of 10 is needed because the header contains zero bytes, at which a plain C
  // string would end. The time field is zero, so the same event gives the same bytes whenever it
  // is encoded; the session test that compares whole files relies on this.
  EXPECT_EQ(member.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
  const auto crc = crc32(0, reinterpret_cast<const Bytef*>(line.data()), line.size());
  EXPECT_EQ(le32(member, member.size() - 8), crc);
  EXPECT_EQ(le32(member, member.size() - 4), line.size());
  EXPECT_EQ(decode_event_file(member), std::vector<Event>{e});
}

TEST(GzipMember, TheGzipProgramReadsARecordedFile) {
  const Event first = from_decision("connect_pre", DelayNs{250});
  // The quote in the policy name has to reach the file in its escaped form, and the error's text
  // must not appear in it.
  const Event second = with_policy_name(from_decision("dns_lookup", Error{"x"}), "p\"q");
  TempFile file;
  // Two members in one file show that a standard reader treats them as one continuous text.
  file.write(member_of(first) + member_of(second));
  const auto [out, ok] = run("gzip -dc '" + file.path() + "'");
  EXPECT_TRUE(ok);
  EXPECT_EQ(out, encode_event(first) + "\n" + encode_event(second) + "\n");
}

TEST(GzipMember, StoredMembersOfEverySizeReadBack) {
  // Around the 65,535-byte limit of a stored block, and several blocks.
  const size_t sizes[] = {0, 1, 65'534, 65'535, 65'536, 200'000};
  std::string members;
  std::string expected;
  for (size_t size : sizes) {
    std::string bytes(size, '\0');
    // The repeating alphabet makes the contents depend on the position, so a block that is lost,
    // doubled or misplaced changes the text and not only its length.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
    // back() is undefined on an empty string, hence the test for size 0.
    if (size > 0) bytes.back() = '\n';
    // append_stored_gzip_member adds to the end of members, so the old size marks where the new
    // member begins. With at most 65,535 bytes in a stored block, the 200,000-byte case needs four
    // blocks: three full ones and one of 3,395 bytes.
    const size_t before = members.size();
    ASSERT_TRUE(append_stored_gzip_member(members, bytes));
    const std::string member = members.substr(before);
    SCOPED_TRACE(size);
    EXPECT_EQ(member.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
    EXPECT_EQ(le32(member, member.size() - 8), crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
    EXPECT_EQ(le32(member, member.size() - 4), size);
    expected += bytes;
  }
  TempFile file;
  file.write(members);
  // One gzip run reads all the members together. The member of size 0 must be valid without adding
  // anything to the output.
  const auto [out, ok] = run("gzip -dc '" + file.path() + "'");
  EXPECT_TRUE(ok);
  EXPECT_EQ(out, expected);
}

// ---- Decoding lines ---------------------------------------------------------------------

TEST(DecodeEvent, AcceptsOnlyWellFormedEvents) {
  // An empty optional stands for a line that decode_event refuses.
  const std::optional<Event> invalid;
  const Event drop7 = event("dns_lookup", "drop", 7);
  struct Case {
    std::string line;
    std::optional<Event> expected;
  };
  const Case cases[] = {
      // Key order, other keys, white space.
      {R"({"decision":"drop","site":"dns_lookup","value":7,"extra":[1,2]})", drop7},
      {R"({"value":7,"x":{"site":1,"value":-1,"x":2,"x":3},"y":[{}],"z":true,"w":null,"v":-1.5e3,)"
       R"("decision":"drop","u":"\u0000","site":"dns_lookup"})",
       drop7},
      {" \t{\"site\":\"dns_lookup\",\"decision\":\"drop\",\"value\":7}\r ", drop7},
      {R"({"\u0073ite":"dns_lookup","decision":"drop","value":7})", drop7},
      {R"({"site":"dns_lookup","decision":"Drop","value":7})", event("dns_lookup", "Drop", 7)},
      // A repeated key, whichever it is.
      {R"({"site":"a","site":"dns_lookup","decision":"drop","value":7})", invalid},
      {R"({"site":"dns_lookup","decision":"drop","value":7,"value":7})", invalid},
      {R"({"site":"dns_lookup","decision":"drop","value":7,"x":1,"x":1})", invalid},
      {R"({"site":"s","decision":"drop","value":7,"policy_name":null,"policy_name":null})",
       invalid},
      // Missing keys and wrong types.
      {R"({"site":"dns_lookup","decision":"drop"})", invalid},
      {R"({"site":"dns_lookup","value":7})", invalid},
      {R"({"decision":"drop","value":7})", invalid},
      {R"({"site":7,"decision":"drop","value":7})", invalid},
      {R"({"site":"s","decision":null,"value":7})", invalid},
      {R"({"site":"s","decision":"drop","value":"7"})", invalid},
      {R"({"site":"s","decision":"drop","value":true})", invalid},
      {R"({"site":"s","decision":"drop","value":{}})", invalid},
      {R"({"site":["s"],"decision":"drop","value":7})", invalid},
      // The value: an unsigned 64-bit integer without sign, fraction or exponent.
      {R"({"site":"s","decision":"drop","value":0})", event("s", "drop", 0)},
      {R"({"site":"s","decision":"drop","value":18446744073709551615})",
       event("s", "drop", UINT64_MAX)},
      {R"({"site":"s","decision":"drop","value":18446744073709551616})", invalid},
      {R"({"site":"s","decision":"drop","value":-1})", invalid},
      {R"({"site":"s","decision":"drop","value":-0})", invalid},
      {R"({"site":"s","decision":"drop","value":1.0})", invalid},
      {R"({"site":"s","decision":"drop","value":2.5})", invalid},
      {R"({"site":"s","decision":"drop","value":1e2})", invalid},
      {R"({"site":"s","decision":"drop","value":007})", invalid},
      // Policy name: string, null or missing.
      {R"({"site":"s","decision":"drop","value":1,"policy_name":"p"})", event("s", "drop", 1, "p")},
      {R"({"site":"s","decision":"drop","value":1,"policy_name":null})", event("s", "drop", 1)},
      {R"({"site":"s","decision":"drop","value":1,"policy_name":5})", invalid},
      {R"({"site":"s","decision":"drop","value":1,"policy_name":["p"]})", invalid},
      // The array form.
      {R"(["s","drop",1,null])", event("s", "drop", 1)},
      {R"(["s","drop",1,"p"])", event("s", "drop", 1, "p")},
      {R"(["s","drop",1])", invalid},
      {R"(["s","drop",1,null,null])", invalid},
      {R"(["s","drop","1",null])", invalid},
      {R"([1,"drop",1,null])", invalid},
      {R"(["s","drop",1,5])", invalid},
      {R"(["s","drop",-1,null])", invalid},
      {R"(["s","drop",1,[]])", invalid},
      // Not one event.
      {"", invalid},
      {"   ", invalid},
      {"null", invalid},
      {"42", invalid},
      {R"("s")", invalid},
      {"{}", invalid},
      {"\xEF\xBB\xBF{\"site\":\"s\",\"decision\":\"drop\",\"value\":1}", invalid},
      {"[]", invalid},
      {R"({"site":"s","decision":"drop","value":1} x)", invalid},
      {R"({"site":"s","decision":"drop","value":1}{})", invalid},
      {R"({"site":"s","decision":"drop","value":1},)", invalid},
      {R"({"site":"s","decision":"drop","value":1)", invalid},
      {R"({"site":"s","decision":"drop","value":1,})", invalid},
      {R"({'site':'s','decision':'drop','value':1})", invalid},
      {R"({"site":"s","decision":"drop","value":1} // note)", invalid},
      {R"({"site":"\ud800","decision":"drop","value":1})", invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(decode_event(c.line), c.expected);
  }
}

// ---- Decoding files ---------------------------------------------------------------------

const Event kFirst = event("connect_pre", "delay_ns", 250);
// The only one of the three events with a policy name, so the file tests also cover that field.
const Event kSecond = event("stream_uplink_pre_send", "drop", 0, "policy");
const Event kThird = event("dns_lookup", "nxdomain", 0);

TEST(DecodeEventFile, SplitsLinesAcrossAndWithinMembers) {
  const std::string a = encode_event(kFirst);
  const std::string b = encode_event(kSecond);
  const std::string c = encode_event(kThird);
  struct Case {
    const char* name;
    std::string file;
  };
  // Lines end at newlines and not at member borders. In the fourth case the second event is cut
  // after five bytes, and its halves have to be joined from two members. Lines that hold no event
  // are passed over, and the last line needs no newline as long as its member ends properly.
  const Case cases[] = {
      {"one line per member", member_of(kFirst) + member_of(kSecond) + member_of(kThird)},
      {"one member", gzip_member(a + "\n" + b + "\n" + c + "\n")},
      {"crlf, blank and junk lines, no final newline",
       gzip_member("\r\n" + a + "\r\n\n  \nnot json\n" + b + "\r\r\n{}\n" + c)},
      {"lines cut across members",
       gzip_member(a + "\n" + b.substr(0, 5)) + gzip_member(b.substr(5) + "\n" + c)},
      {"an empty member between",
       member_of(kFirst) + gzip_member("") + member_of(kSecond) + member_of(kThird)},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(decode_event_file(t.file), (std::vector<Event>{kFirst, kSecond, kThird}));
  }
}

// Joining two recordings byte by byte gives a valid recording. The first event appears in both and
// is kept twice, so nothing is merged.
TEST(DecodeEventFile, ConcatenatedFilesReadAsOne) {
  const std::string one = member_of(kFirst) + member_of(kSecond);
  const std::string two = member_of(kThird) + member_of(kFirst);
  EXPECT_EQ(decode_event_file(one + two), (std::vector<Event>{kFirst, kSecond, kThird, kFirst}));
}

TEST(DecodeEventFile, DamageKeepsWhatWasDecodedBefore) {
  const std::string good = member_of(kFirst) + member_of(kSecond);
  const std::string last = member_of(kThird);
  const std::vector<Event> before{kFirst, kSecond};
  // The complete lines of a member whose trailer was lost still count, an unfinished one not.
  const std::string two_lines = encode_event(kSecond) + "\n" + encode_event(kThird) + "\n";
  // Without its final newline the third event cannot be told from a line that was cut short, so it
  // must be dropped when the end of the member is missing.
  const std::string unfinished = encode_event(kSecond) + "\n" + encode_event(kThird);
  struct Case {
    const char* name;
    std::string file;
    std::vector<Event> expected;
  };
  // The trailer is the last eight bytes. Cutting one byte leaves the deflate data whole, and the
  // third event still counts; cutting twelve removes the trailer and four bytes of data, and the
  // event is lost. After damage the reader does not search for the next member, which is why the
  // good member behind the garbage is not read either.
  const Case cases[] = {
      {"trailer cut by one byte",
       good + last.substr(0, last.size() - 1),
       {kFirst, kSecond, kThird}},
      {"deflate data cut", good + last.substr(0, last.size() - 12), before},
      {"only the header left", good + last.substr(0, 10), before},
      {"header cut", good + last.substr(0, 4), before},
      {"garbage after a member", good + "not gzip\n" + last, before},
      {"deflate data damaged", good + last.substr(0, 10) + std::string(8, '\xff') + last.substr(18),
       before},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(decode_event_file(t.file), t.expected);
  }
  // Cutting exactly eight bytes takes away the trailer and leaves all the compressed data, so both
  // newline-ended lines are there.
  const std::string whole = gzip_member(two_lines);
  EXPECT_EQ(decode_event_file(member_of(kFirst) + whole.substr(0, whole.size() - 8)),
            (std::vector<Event>{kFirst, kSecond, kThird}));
  const std::string cut = gzip_member(unfinished);
  EXPECT_EQ(decode_event_file(member_of(kFirst) + cut.substr(0, cut.size() - 8)),
            (std::vector<Event>{kFirst, kSecond}));
}

TEST(DecodeEventFile, EveryTruncationYieldsAPrefix) {
  const std::vector<Event> all{kFirst, kSecond, kThird};
  // Holds 0 and then the end offset of each member, in rising order as the binary search below
  // requires.
  std::vector<size_t> boundaries{0};
  std::string file;
  for (const Event& e : all) {
    file += member_of(e);
    boundaries.push_back(file.size());
  }
  for (size_t cut = 0; cut <= file.size(); ++cut) {
    SCOPED_TRACE(cut);
    const auto events = decode_event_file(std::string_view(file).substr(0, cut));
    // This has to be an ASSERT, because std::equal reads as many elements from all as events has.
    ASSERT_LE(events.size(), all.size());
    EXPECT_TRUE(std::equal(events.begin(), events.end(), all.begin()));
    // Every member that ended before the cut is read.
    const auto complete =
        std::upper_bound(boundaries.begin(), boundaries.end(), cut) - boundaries.begin() - 1;
    // upper_bound finds the first boundary beyond the cut, and one is taken off for the leading 0.
    // If the first member ended at 100, a cut at 99 would give 0 complete members and a cut at 100
    // would give 1. More events than that are allowed, since an event can be read before the
    // trailer of its member is complete.
    EXPECT_GE(events.size(), static_cast<size_t>(complete));
  }
  // Flipped bits must never crash the reader, whatever it makes of them.
  for (size_t i = 0; i < file.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string damaged = file;
      damaged[i] = static_cast<char>(damaged[i] ^ (1 << bit));
      // Only the upper limit is checked, because a flipped bit may lose events, change their text
      // or, in some header fields, have no effect.
      EXPECT_LE(decode_event_file(damaged).size(), all.size());
    }
  }
}

TEST(DecodeEventFile, NonGzipDataYieldsNothing) {
  const std::string line = encode_event(kFirst) + "\n";
  // compressBound gives the largest size the result can have. compress then replaces size with the
  // real length, and the string is shrunk to it below, so no zero bytes trail the stream.
  uLongf size = compressBound(line.size());
  std::string zlib_stream(size, '\0');
  ASSERT_EQ(compress(reinterpret_cast<Bytef*>(zlib_stream.data()), &size,
                     reinterpret_cast<const Bytef*>(line.data()), line.size()),
            Z_OK);
  zlib_stream.resize(size);
  // compress writes a zlib stream, which holds deflate data like gzip but has another header and
  // trailer, so it must be refused. Plain text lines are not taken as an uncompressed log either.
  for (const std::string& file : {std::string(), line, line + line, zlib_stream}) {
    EXPECT_TRUE(decode_event_file(file).empty());
  }
}

TEST(DecodeEventFile, InvalidUtf8StopsReading) {
  const std::string a = encode_event(kFirst) + "\n";
  const std::string c = encode_event(kThird) + "\n";
  // The samples are a byte that never occurs in UTF-8, a lead byte without its continuation, an
  // encoded surrogate and an overlong form. Unlike a line that is merely not an event, such a line
  // ends the reading.
  for (const std::string bad : {"\xff", "{\"site\":\"\xc3\x28\",\"decision\":\"drop\",\"value\":1}",
                                "\xed\xa0\x80", "\xc0\xaf"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(decode_event_file(gzip_member(a + bad + "\n" + c)), std::vector<Event>{kFirst});
    // Here the bad line has a member of its own, and the intact member after it is still not read.
    EXPECT_EQ(decode_event_file(member_of(kFirst) + gzip_member(bad + "\n") + member_of(kThird)),
              std::vector<Event>{kFirst});
  }
}

// ---- Reading piece by piece -----------------------------------------------------------

// Events and skipped lines as a decoder hands them on.
struct Collected final : EventLogSink {
  std::vector<Event> events;
  // Line numbers start at 1 and run on across members.
  std::vector<std::pair<uint64_t, SkippedLine>> skipped_lines;
  void event(Event&& e) override { events.push_back(std::move(e)); }
  void skipped(uint64_t line, SkippedLine why) override { skipped_lines.emplace_back(line, why); }
};

// The file fed in pieces of `piece` bytes.
EventLogEnd decode_in_pieces(const std::string& file, size_t piece, Collected& out) {
  // The decoder hands events to out while it is being fed, so out may already hold events when the
  // end turns out to be bad.
  EventLogDecoder decoder(out);
  // piece must not be 0, or the loop would never advance. The last piece may be shorter, since
  // substr stops at the end of the file.
  for (size_t at = 0; at < file.size(); at += piece) {
    // Once feed returns false, further bytes are pointless. The reason for stopping comes from
    // finish, which is called either way.
    if (!decoder.feed(std::string_view(file).substr(at, piece))) break;
  }
  return decoder.finish();
}

TEST(EventLogDecoder, AnyPieceSizeReadsTheSameAsTheWholeFile) {
  const std::string file = member_of(kFirst) +
                           gzip_member(encode_event(kSecond) + "\r\n\nnot json\n" +
                                       encode_event(kThird) + "\n") +
                           member_of(kFirst);
  const std::vector<Event> expected = decode_event_file(file);
  ASSERT_EQ(expected, (std::vector<Event>{kFirst, kSecond, kThird, kFirst}));
  // Pieces of one byte cut the file at every possible place, inside headers, trailers, events and
  // the \r\n pair, while the last size feeds it in one go.
  for (size_t piece : {size_t{1}, size_t{2}, size_t{7}, size_t{64}, file.size()}) {
    SCOPED_TRACE(piece);
    Collected out;
    EXPECT_EQ(decode_in_pieces(file, piece, out), EventLogEnd::Clean);
    EXPECT_EQ(out.events, expected);
    EXPECT_EQ(out.skipped_lines, (std::vector<std::pair<uint64_t, SkippedLine>>{
                                     {3, SkippedLine::Empty}, {4, SkippedLine::NotAnEvent}}));
  }
}

TEST(EventLogDecoder, SaysWhereAndWhyReadingEnded) {
  const std::string good = member_of(kFirst) + member_of(kSecond);
  const std::string last = member_of(kThird);
  struct Case {
    const char* name;
    std::string file;
    EventLogEnd end;
    size_t events;
  };
  // Events are handed on as soon as their line is complete, before the checksum of the member can
  // be compared. That is why the wrong checksum still gives three events, and a caller has to look
  // at the end value to learn that the data was damaged. An empty file counts as a clean end.
  const Case cases[] = {
      {"nothing", "", EventLogEnd::Clean, 0},
      {"whole", good + last, EventLogEnd::Clean, 3},
      {"cut in the trailer", good + last.substr(0, last.size() - 1), EventLogEnd::Truncated, 3},
      {"cut in the header", good + last.substr(0, 4), EventLogEnd::Truncated, 2},
      {"not gzip", "{\"site\":\"s\"}\n", EventLogEnd::Damaged, 0},
      {"garbage after a member", good + "garbage", EventLogEnd::Damaged, 2},
      {"checksum wrong", good + last.substr(0, last.size() - 8) + "\xde\xad\xbe\xef" +
                             last.substr(last.size() - 4),
       EventLogEnd::Damaged, 3},
      {"not UTF-8", good + gzip_member("\xff\n") + last, EventLogEnd::NotUtf8, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Collected out;
    // Five bytes are fewer than a gzip header or trailer has, so both are always spread over
    // several pieces.
    EXPECT_EQ(decode_in_pieces(c.file, 5, out), c.end);
    EXPECT_EQ(out.events.size(), c.events);
  }
}

// A line of any length is neither held nor decoded: it is skipped, and reading goes on.
TEST(EventLogDecoder, OverlongLinesAreSkippedWithoutBeingHeld) {
  // The text around the padding is 49 bytes long, 47 before it and 2 after it, so the line is
  // exactly as long as the limit allows.
  const std::string at_limit =
      R"({"site":"s","decision":"drop","value":0,"pad":")" +
      std::string(kMaxEventLineBytes - 49, 'x') + "\"}";
  ASSERT_EQ(at_limit.size(), kMaxEventLineBytes);
  const std::string over(kMaxEventLineBytes + 1, 'y');
  const std::string huge(8 * kMaxEventLineBytes, '{');
  // The lines are numbered 1 to 6 in this order: first event, line at the limit, over, huge,
  // second event, huge. The \r after the line at the limit does not count towards its length, or
  // that line would be skipped. The last line has no newline and must still be reported.
  const std::string file = gzip_member(encode_event(kFirst) + "\n" + at_limit + "\r\n" + over +
                                       "\n" + huge + "\n" + encode_event(kSecond) + "\n" + huge);
  Collected out;
  EXPECT_EQ(decode_in_pieces(file, 1000, out), EventLogEnd::Clean);
  EXPECT_EQ(out.events, (std::vector<Event>{kFirst, event("s", "drop", 0), kSecond}));
  EXPECT_EQ(out.skipped_lines,
            (std::vector<std::pair<uint64_t, SkippedLine>>{{3, SkippedLine::TooLong},
                                                           {4, SkippedLine::TooLong},
                                                           {6, SkippedLine::TooLong}}));
  EXPECT_EQ(decode_event_file(file), out.events);
}

TEST(ReadEventFile, ReadsRecordedAndForeignGzipFiles) {
  TempFile recorded;
  recorded.write(member_of(kFirst) + member_of(kSecond));
  EXPECT_EQ(read_event_file(recorded.path().c_str()), (std::vector<Event>{kFirst, kSecond}));

  // The gzip program stores the file name and its own header fields.
  TempFile plain;
  plain.write(encode_event(kThird) + "\n" + encode_event(kFirst) + "\n");
  // gzip removes the plain file and leaves one with .gz added; -f keeps it from asking if that
  // name already exists. TempFile's destructor deletes both names.
  ASSERT_TRUE(run("gzip -f '" + plain.path() + "'").second);
  EXPECT_EQ(read_event_file((plain.path() + ".gz").c_str()), (std::vector<Event>{kThird, kFirst}));
}

// Replay would otherwise wait for ever on a FIFO nobody writes to.
TEST(ReadEventFile, OnlyRegularFilesAreRead) {
  TempFile file;
  const std::string fifo = file.path() + ".fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_TRUE(read_event_file(fifo.c_str()).empty());
  // TempFile knows nothing of this name, so it is removed here.
  unlink(fifo.c_str());
  EXPECT_TRUE(read_event_file(testing::TempDir().c_str()).empty());
}

TEST(ReadEventFile, MissingFileGivesNothingAndKeepsErrno) {
  TempFile file;
  const std::string missing = file.path() + ".missing";
  // An arbitrary value that the failing open would overwrite; the reader has to put it back before
  // it returns.
  errno = 1234;
  EXPECT_TRUE(read_event_file(missing.c_str()).empty());
  EXPECT_EQ(errno, 1234);
}

// ---- The session ----------------------------------------------------------------------

std::string file_bytes(const std::string& path) {
  // A file that cannot be opened gives an empty string as well, so an empty result alone does not
  // prove that the file exists.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An evaluation that counts its calls and answers a fixed decision.
struct Evaluation {
  LayerDecision answer;
  // Tests read the count from the object they passed in, so evaluate_or_replay must call that
  // object and not a copy of it.
  int calls = 0;
  LayerDecision operator()() {
    ++calls;
    return answer;
  }
};

TEST(RecordReplaySettings, ModeAndPathFromTheEnvironment) {
  struct Case {
    const char* mode;
    RecordReplayMode expected;
  };
  // The mode is compared without regard to case but otherwise exactly: a leading space or a longer
  // word means Off, as does an unset variable.
  const Case cases[] = {{"record", RecordReplayMode::Record}, {"RECORD", RecordReplayMode::Record},
                        {"Replay", RecordReplayMode::Replay}, {" record", RecordReplayMode::Off},
                        {"recording", RecordReplayMode::Off}, {"", RecordReplayMode::Off},
                        {"off", RecordReplayMode::Off},       {"rec\xFFord", RecordReplayMode::Off},
                        {nullptr, RecordReplayMode::Off}};
  unsetenv("QUARVELIX_RECORD_REPLAY_PATH");
  for (const Case& k : cases) {
    // A null pointer cannot be printed as text, so the unset case gets a name of its own.
    SCOPED_TRACE(k.mode == nullptr ? "unset" : k.mode);
    if (k.mode == nullptr) {
      unsetenv("QUARVELIX_RECORD_REPLAY_MODE");
    } else {
      setenv("QUARVELIX_RECORD_REPLAY_MODE", k.mode, 1);
    }
    EXPECT_EQ(record_replay_settings_from_environment().mode, k.expected);
  }
  EXPECT_EQ(record_replay_settings_from_environment().path, kDefaultRecordReplayPath);
  // A path that is set but empty is kept as it is. Only an unset path, or one that is not valid
  // UTF-8 as below, falls back to the default.
  setenv("QUARVELIX_RECORD_REPLAY_PATH", "", 1);
  EXPECT_EQ(record_replay_settings_from_environment().path, "");
  setenv("QUARVELIX_RECORD_REPLAY_PATH", "/tmp/a\xFF", 1);
  EXPECT_EQ(record_replay_settings_from_environment().path, kDefaultRecordReplayPath);
  // The environment belongs to the whole process, so the variables are removed again before other
  // tests run.
  unsetenv("QUARVELIX_RECORD_REPLAY_PATH");
  unsetenv("QUARVELIX_RECORD_REPLAY_MODE");
}

TEST(RecordReplaySession, OffModeOnlyEvaluates) {
  // In Off mode the path is not used, so one that cannot be opened does no harm.
  RecordReplaySession session({RecordReplayMode::Off, "/nonexistent/never"});
  Evaluation eval{DelayNs{9}};
  EXPECT_EQ(session.evaluate_or_replay(kSiteConnectPre, eval), LayerDecision(DelayNs{9}));
  EXPECT_EQ(eval.calls, 1);
  EXPECT_FALSE(session.recording());
}

TEST(RecordReplaySession, RecordsOneMemberPerDecisionAndReplaysThem) {
  TempFile file;
  file.write("old contents are emptied");
  const std::pair<std::string_view, LayerDecision> decisions[] = {
      {kSiteConnectPre, DelayNs{250}},
      {kSiteUplinkPreSend, Drop{}},
      {kSiteUplinkMutation, Mutate{{MutationRecord{}}}},
      {kSiteDnsLookup, Error{"anything"}},
      {kSiteUplinkPostSend, Duplicate{3}},
  };
  {
    RecordReplaySession recorder({RecordReplayMode::Record, file.path()});
    ASSERT_TRUE(recorder.recording());
    // Opening the log for recording empties it, even before the first decision is taken.
    EXPECT_EQ(file_bytes(file.path()), "");
    for (const auto& [site, decision] : decisions) {
      Evaluation eval{decision};
      // While recording, the caller gets the decision as it was evaluated, with the mutation
      // records and the error text that the log does not keep.
      EXPECT_EQ(recorder.evaluate_or_replay(site, eval), decision);
      EXPECT_EQ(eval.calls, 1);
    }
  }
  std::string expected;
  for (const auto& [site, decision] : decisions) expected += member_of(from_decision(site, decision));
  // The comparison is byte for byte: one member per decision, in call order, with nothing before,
  // between or after them.
  EXPECT_EQ(file_bytes(file.path()), expected);

  RecordReplaySession replayer({RecordReplayMode::Replay, file.path()});
  EXPECT_EQ(replayer.events_left(), std::size(decisions));
  // The third and fourth entries differ from what was recorded, because the mutation comes back as
  // Continue and the error with the fixed replay text.
  const LayerDecision replayed[] = {DelayNs{250}, Drop{}, Continue{},
                                    Error{std::string(kRecordReplayErrorText)}, Duplicate{3}};
  for (size_t i = 0; i < std::size(decisions); ++i) {
    // In replay the answer comes from the log alone; a count above 0 would mean that the session
    // had evaluated after all.
    Evaluation never{Continue{}};
    EXPECT_EQ(replayer.evaluate_or_replay(decisions[i].first, never), replayed[i]);
    EXPECT_EQ(never.calls, 0);
  }
  // Using up the last event does not latch by itself. Only the next request, which finds no event
  // left, does.
  EXPECT_FALSE(replayer.fail_fast_latched());
  // Past the end of the recording every decision fails fast.
  Evaluation never{Continue{}};
  EXPECT_EQ(replayer.evaluate_or_replay(kSiteConnectPre, never), RecordReplaySession::fail_fast_decision());
  EXPECT_TRUE(replayer.fail_fast_latched());
}

TEST(RecordReplaySession, TheLogStaysOpenForTheSessionsLife) {
  // Decisions go to the file the session opened, even once its name is gone: nothing is
  // opened per decision.
  TempFile file;
  RecordReplaySession recorder({RecordReplayMode::Record, file.path()});
  ASSERT_TRUE(recorder.recording());
  const std::string moved = file.path() + ".moved";
  // A rename leaves an open descriptor pointing at the same file, so both decisions must end up
  // under the new name. A session that opened the path for each decision would create the old name
  // again or lose them.
  ASSERT_EQ(::rename(file.path().c_str(), moved.c_str()), 0);
  Evaluation eval{DelayNs{5}};
  recorder.evaluate_or_replay(kSiteConnectPre, eval);
  recorder.evaluate_or_replay(kSiteConnectPre, eval);
  EXPECT_EQ(::access(file.path().c_str(), F_OK), -1);
  EXPECT_EQ(decode_event_file(file_bytes(moved)),
            std::vector<Event>(2, from_decision(kSiteConnectPre, DelayNs{5})));
  ::unlink(moved.c_str());
}

TEST(RecordReplaySession, MismatchConsumesTheEventAndLatches) {
  TempFile file;
  // The first event belongs to another site than the one asked for below, while the two after it
  // would match.
  file.write(member_of(event("stream_uplink_pre_send", "continue", 0)) +
             member_of(event("connect_pre", "continue", 0)) +
             member_of(event("connect_pre", "continue", 0)));
  RecordReplaySession replayer({RecordReplayMode::Replay, file.path()});
  Evaluation never{Continue{}};
  const LayerDecision fail_fast = Error{std::string(kFailFastText)};
  EXPECT_EQ(replayer.evaluate_or_replay(kSiteConnectPre, never), fail_fast);
  // The mismatching event is used up, which takes the count from 3 to 2. After that the latch
  // answers without touching the log, so the count stays at 2.
  EXPECT_EQ(replayer.events_left(), 2u);
  // The next stored event would match, but the latch holds.
  EXPECT_EQ(replayer.evaluate_or_replay(kSiteConnectPre, never), fail_fast);
  EXPECT_EQ(replayer.events_left(), 2u);
  EXPECT_EQ(never.calls, 0);
}

TEST(RecordReplaySession, UnknownDecisionNameAndMissingFileFailFast) {
  TempFile file;
  // The event decodes well, but its name maps to no decision, so it fails only when it is
  // replayed.
  file.write(member_of(event("connect_pre", "connection_error", 2)));
  RecordReplaySession unknown({RecordReplayMode::Replay, file.path()});
  Evaluation never{Continue{}};
  EXPECT_EQ(unknown.evaluate_or_replay(kSiteConnectPre, never), RecordReplaySession::fail_fast_decision());

  TempFile huge_delay;
  // The number fits the field but lies above the bound for delay_ns, so the replay fails fast and
  // does not ask for an endless delay.
  huge_delay.write(member_of(event("connect_pre", "delay_ns", UINT64_MAX)));
  RecordReplaySession unbounded({RecordReplayMode::Replay, huge_delay.path()});
  EXPECT_EQ(unbounded.evaluate_or_replay(kSiteConnectPre, never),
            RecordReplaySession::fail_fast_decision());

  // A file that cannot be read leaves no events, so the very first request is already past the
  // end.
  RecordReplaySession missing({RecordReplayMode::Replay, file.path() + ".missing"});
  EXPECT_EQ(missing.evaluate_or_replay(kSiteDnsLookup, never), RecordReplaySession::fail_fast_decision());
  EXPECT_EQ(never.calls, 0);
}

TEST(RecordReplaySession, UnusableRecordPathTakesDecisionsWithoutStoringThem) {
  TempFile file;
  const std::string link = file.path() + ".link";
  ASSERT_EQ(symlink(file.path().c_str(), link.c_str()), 0);
  file.write("not ours to touch");
  // The link points to an existing file that could be written, so it must be refused for being a
  // link. In each case the session still evaluates and returns decisions, and only the storing is
  // left out.
  for (const std::string& path : {std::string(""), std::string("/nonexistent-dir/log.gz"), link}) {
    SCOPED_TRACE(path);
    RecordReplaySession recorder({RecordReplayMode::Record, path});
    EXPECT_FALSE(recorder.recording());
    Evaluation eval{Drop{}};
    EXPECT_EQ(recorder.evaluate_or_replay(kSiteConnectPre, eval), LayerDecision(Drop{}));
    EXPECT_EQ(eval.calls, 1);
  }
  EXPECT_EQ(file_bytes(file.path()), "not ours to touch");  // the link was not followed
  unlink(link.c_str());
}

// A second name for a file (a hard link planted by someone who can write the directory)
// or a non-regular file is never written to; the check is the one run makes beforehand.
TEST(RecordReplaySession, HardLinkedOrNonRegularFilesAreNotWritten) {
  TempFile file;
  file.write("linked elsewhere");
  const std::string second = file.path() + ".second";
  // The file now has two names and therefore a link count of 2, which is what the check looks at.
  ASSERT_EQ(link(file.path().c_str(), second.c_str()), 0);
  RecordReplaySession recorder({RecordReplayMode::Record, file.path()});
  EXPECT_FALSE(recorder.recording());
  EXPECT_EQ(file_bytes(file.path()), "linked elsewhere");
  const RecordFile checked = open_record_file(file.path().c_str(), 0);
  EXPECT_EQ(checked.refusal, RecordFileRefusal::SeveralLinks);
  // A refusal comes with a negative descriptor, so there is nothing to close.
  EXPECT_LT(checked.fd, 0);
  // This brings the link count back to one. The last check of this test opens the same file and
  // expects success, so it depends on this step.
  unlink(second.c_str());

  const std::string fifo = file.path() + ".fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  RecordReplaySession to_fifo({RecordReplayMode::Record, fifo});  // must not wait for a reader
  EXPECT_FALSE(to_fifo.recording());
  unlink(fifo.c_str());
  EXPECT_EQ(open_record_file(testing::TempDir().c_str(), 0).refusal, RecordFileRefusal::CannotOpen);

  const std::string link_path = file.path() + ".link";
  ASSERT_EQ(symlink("/nonexistent-target", link_path.c_str()), 0);
  // With O_CREAT, following the dangling link would create its target, so the link itself has to
  // be refused.
  EXPECT_EQ(open_record_file(link_path.c_str(), O_CREAT).refusal, RecordFileRefusal::SymbolicLink);
  unlink(link_path.c_str());
  const RecordFile ours = open_record_file(file.path().c_str(), 0);
  EXPECT_EQ(ours.refusal, RecordFileRefusal::None);
  EXPECT_GE(ours.fd, 0);
  // On success the descriptor belongs to the caller, who has to close it.
  close(ours.fd);
}

TEST(RecordReplaySession, FileOfAnotherUserIsNeitherEmptiedNorExtended) {
  // Only root can give the file away. Permission bits do not stop root from opening it, so the
  // refusal has to come from looking at the owner.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  TempFile file;
  file.write("someone else's");
  ASSERT_EQ(chown(file.path().c_str(), 4242, 4242), 0);
  RecordReplaySession recorder({RecordReplayMode::Record, file.path()});
  EXPECT_FALSE(recorder.recording());
  Evaluation eval{Drop{}};
  recorder.evaluate_or_replay(kSiteConnectPre, eval);
  EXPECT_EQ(file_bytes(file.path()), "someone else's");
}

TEST(RecordReplaySession, DecisionsKeepErrno) {
  TempFile file;
  RecordReplaySession recorder({RecordReplayMode::Record, file.path()});
  // Set only after the session has been created, so the check covers the evaluation and the write
  // to the log, not the opening of the file.
  errno = 1234;
  Evaluation eval{Continue{}};
  recorder.evaluate_or_replay(kSiteConnectPre, eval);
  EXPECT_EQ(errno, 1234);
}

}  // namespace
}  // namespace quarvelix
