#include "layers/layer.h"
#include "process.h"

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quarvelix {
namespace {

// The preload frame's start-up registers the library's one fork handler; this program runs
// the core alone, so it registers the core's part of the handler itself.
[[maybe_unused]] const int kForkHandler =
    pthread_atfork(nullptr, nullptr, [] { process().renew_after_fork(); });

// Known answers for seed 0 from an independent implementation of the generator.
TEST(ChaCha12Rng, MatchesKnownAnswersForSeedZero) {
  const std::array<uint8_t, 32> key = {0xec, 0xf2, 0x73, 0xf9, 0x81, 0xb5, 0xcd, 0x45,
                                       0x87, 0xf0, 0x46, 0x73, 0x06, 0xad, 0x6c, 0xad,
                                       0xd0, 0xd0, 0xa3, 0xe3, 0x33, 0x17, 0xe7, 0x67,
                                       0xf2, 0x9b, 0xea, 0x72, 0xd7, 0x8a, 0x7d, 0xfe};
  // 24 outputs: the first block and half of the second, so the block counter is exercised.
  const uint32_t outputs[] = {3442241407, 3140108210, 2384947579, 3321986196, 3476097558,
                              111001858,  2883974864, 2508944925, 3739319057, 1126014292,
                              527549474,  3315658513, 302217491,  939296079,  3388957127,
                              3408973338, 2651684780, 3218384046, 2276997204, 4161555939,
                              3650649982, 4279150461, 1213208576, 598617211};
  ChaCha12Rng rng(0);
  EXPECT_EQ(rng.key(), key);
  for (size_t i = 0; i < std::size(outputs); ++i)
    EXPECT_EQ(rng.next_u32(), outputs[i]) << "output " << i;
}

TEST(ChaCha12Rng, DifferentSeedsGiveDifferentKeysAndStreams) {
  ChaCha12Rng a(42), b(43);
  EXPECT_NE(a.key(), b.key());
  EXPECT_NE(a.next_u32(), b.next_u32());
}

TEST(StatelessDraw, IsSplitMix64OfSeedCounterAndStream) {
  // SplitMix64's first output from state 0 is 0xE220A8397B1DCDAF.
  EXPECT_EQ(stateless_draw(0, 0, 0), 0x7B1DCDAFu);
  // The three inputs only meet through XOR.
  EXPECT_EQ(stateless_draw(42, 7, kChaosBaseStream),
            stateless_draw(42 ^ 7 ^ kChaosBaseStream, 0, 0));
  EXPECT_NE(stateless_draw(42, 0, kChaosBaseStream), stateless_draw(42, 1, kChaosBaseStream));
}

TEST(ParseSeed, AcceptsOnlyAnOptionalPlusAndDecimalDigits) {
  struct Case {
    std::string text;
    std::optional<uint64_t> expected;
  };
  const Case cases[] = {
      {"42", 42},
      {"+42", 42},
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {" 42", std::nullopt},
      {"42 ", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"0x10", std::nullopt},
      {"4_2", std::nullopt},
      {"\xff"
       "42",
       std::nullopt},                      // not UTF-8
      {"\xd9\xa4\xd9\xa2", std::nullopt},  // Arabic-Indic digits: UTF-8 but not ASCII
      {std::string("4\0"
                   "2",
                   3),
       std::nullopt},  // embedded NUL
  };
  for (const Case& c : cases) EXPECT_EQ(parse_seed(c.text), c.expected) << "\"" << c.text << "\"";
}

TEST(SeedFromEnvironment, ReadsQuarvelixSeed) {
  unsetenv("QUARVELIX_SEED");
  EXPECT_EQ(seed_from_environment(), std::nullopt);
  setenv("QUARVELIX_SEED", "+42", 1);
  EXPECT_EQ(seed_from_environment(), 42u);
  setenv("QUARVELIX_SEED", "-1", 1);
  EXPECT_EQ(seed_from_environment(), std::nullopt);
  unsetenv("QUARVELIX_SEED");
}

TEST(LayerRandom, CertainProbabilitiesTakeNoDraw) {
  LayerRandom random(kChaosBaseStream, 0);
  for (const uint64_t ppm : {uint64_t{0}, kAlways, kAlways + 1, UINT64_MAX}) {
    EXPECT_EQ(random.event_happens(ppm, 99), ppm != 0) << ppm;  // stateless source
    EXPECT_EQ(random.event_happens(ppm, 0), ppm != 0) << ppm;   // generator source
  }
  EXPECT_EQ(random.draws_taken(), 0u);
  // The generator was not consulted either: its first output is still next.
  EXPECT_EQ(random.draw(0), ChaCha12Rng(0).next_u32());
}

TEST(LayerRandom, EventFiresExactlyWhenDrawModMillionIsBelowP) {
  const uint64_t seed = 12345;
  for (uint64_t counter = 0; counter < 8; ++counter) {
    const uint64_t point = stateless_draw(seed, counter, kTransportFaultsStream) % kAlways;
    // The same position gives the same draw: both tests at this counter see `point`.
    LayerRandom below(kTransportFaultsStream, std::nullopt),
        above(kTransportFaultsStream, std::nullopt);
    for (uint64_t i = 0; i < counter; ++i) {
      below.draw(seed);
      above.draw(seed);
    }
    if (point > 0) {
      EXPECT_FALSE(below.event_happens(point, seed)) << counter;
    }
    EXPECT_TRUE(above.event_happens(point + 1, seed)) << counter;
    EXPECT_EQ(above.draws_taken(), counter + 1);
  }
}

TEST(LayerRandom, SourcesInOrderSeedThenGeneratorThenOs) {
  LayerRandom seeded(kTimingVariationStream, 7);
  // A non-zero call seed wins over the generator and moves the counter.
  EXPECT_EQ(seeded.draw(5), stateless_draw(5, 0, kTimingVariationStream));
  EXPECT_EQ(seeded.draw(5), stateless_draw(5, 1, kTimingVariationStream));
  EXPECT_EQ(seeded.draws_taken(), 2u);
  // Without a call seed the generator answers in keystream order; the counter stays.
  ChaCha12Rng reference(7);
  EXPECT_EQ(seeded.draw(0), reference.next_u32());
  EXPECT_EQ(seeded.draw(0), reference.next_u32());
  EXPECT_EQ(seeded.draws_taken(), 2u);
  EXPECT_TRUE(seeded.seeded());

  LayerRandom unseeded(kTimingVariationStream, std::nullopt);
  EXPECT_FALSE(unseeded.seeded());
  std::set<uint32_t> values;
  for (int i = 0; i < 16; ++i) values.insert(unseeded.draw(0));
  EXPECT_GT(values.size(), 1u);
  EXPECT_EQ(unseeded.draws_taken(), 0u);
}

TEST(LayerRandom, StreamConstantsKeepLayerSequencesApart) {
  const uint32_t streams[] = {kChaosBaseStream, kTimingVariationStream, kTransportFaultsStream,
                              kResolverFaultsStream};
  std::set<std::vector<uint32_t>> sequences;
  for (const uint32_t stream : streams) {
    LayerRandom first(stream, std::nullopt), second(stream, std::nullopt);
    std::vector<uint32_t> a, b;
    for (int i = 0; i < 8; ++i) {
      a.push_back(first.draw(42));
      b.push_back(second.draw(42));
    }
    EXPECT_EQ(a, b) << "same seed, stream and counter must repeat";
    sequences.insert(a);
  }
  EXPECT_EQ(sequences.size(), std::size(streams));
}

TEST(LayerRandom, SeededDrawsFormOneSequenceAcrossThreads) {
  LayerRandom random(kChaosBaseStream, std::nullopt);
  constexpr int kThreads = 4, kDraws = 1000;
  std::vector<std::vector<uint32_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kDraws; ++i) seen[t].push_back(random.draw(9));
    });
  }
  for (auto& thread : threads) thread.join();
  std::multiset<uint32_t> got, expected;
  for (const auto& values : seen) got.insert(values.begin(), values.end());
  for (uint64_t c = 0; c < kThreads * kDraws; ++c)
    expected.insert(stateless_draw(9, c, kChaosBaseStream));
  EXPECT_EQ(got, expected);
  EXPECT_EQ(random.draws_taken(), uint64_t{kThreads * kDraws});
}

TEST(OsRandom, ThreadsAndForkedChildrenDoNotRepeatEachOther) {
  const uint32_t here = os_random_u32();
  uint32_t other = here;
  std::thread([&] { other = os_random_u32(); }).join();
  EXPECT_NE(here, other);

  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    const uint32_t value = os_random_u32();
    _exit(write(pipe_fds[1], &value, sizeof value) == sizeof value ? 0 : 1);
  }
  uint32_t child = 0;
  ASSERT_EQ(read(pipe_fds[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  int status = 0;
  waitpid(pid, &status, 0);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  // Without a reseed the child would produce exactly the parent's next value.
  EXPECT_NE(child, os_random_u32());
}

}  // namespace
}  // namespace quarvelix
