// Random draws shared by the probabilistic layers: the stateless draw, the seeded ChaCha12
// generator, the QUARVELIX_SEED parser and the operating-system-seeded fallback.
#include "layer.h"

#include <errno.h>
#include <sys/random.h>
#include <unistd.h>

#include <bit>
#include <cstdlib>
#include <cstring>

#include "base/clock.h"
#include "base/fork_generation.h"
#include "base/locks.h"
#include "socket_runtime.h"

namespace quarvelix {
namespace {

uint64_t splitmix64_mix(uint64_t x) {
  uint64_t z = x + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

uint32_t load_le32(const uint8_t* at) {
  return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

void quarter_round(std::array<uint32_t, 16>& x, size_t a, size_t b, size_t c, size_t d) {
  x[a] += x[b];
  x[d] = std::rotl(x[d] ^ x[a], 16);
  x[c] += x[d];
  x[b] = std::rotl(x[b] ^ x[c], 12);
  x[a] += x[b];
  x[d] = std::rotl(x[d] ^ x[a], 8);
  x[c] += x[d];
  x[b] = std::rotl(x[b] ^ x[c], 7);
}

// ---- Operating-system-seeded fallback: xoshiro256** per thread ---------------------

struct OsSeededGenerator {
  uint64_t s[4];
  // The fork generation it was seeded under: a forked child reseeds instead of repeating
  // its parent's draws.
  uint32_t generation;
  bool seeded;
};
// Trivially constructed and destroyed: no thread-exit hook is needed.
thread_local constinit OsSeededGenerator tls_generator{};

void seed_from_os(OsSeededGenerator& g) {
  const int saved_errno = errno;  // the hooks report the real call's errno, not ours
  uint8_t bytes[sizeof g.s];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, GRND_NONBLOCK);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  if (got == sizeof bytes) {
    std::memcpy(g.s, bytes, sizeof bytes);
  } else {
    // No entropy yet (early boot) or no getrandom: mix what differs between threads and runs.
    uint64_t x = monotonic_now_ns() ^ (uint64_t{static_cast<uint32_t>(getpid())} << 32) ^
                 reinterpret_cast<uintptr_t>(&g);
    for (uint64_t& word : g.s) word = x = splitmix64_mix(x);
  }
  if ((g.s[0] | g.s[1] | g.s[2] | g.s[3]) == 0) g.s[0] = 1;  // the one state xoshiro cannot leave
  errno = saved_errno;
}

uint64_t xoshiro256ss_next(uint64_t (&s)[4]) {
  const uint64_t result = std::rotl(s[1] * 5, 7) * 9;
  const uint64_t t = s[1] << 17;
  s[2] ^= s[0];
  s[3] ^= s[1];
  s[1] ^= s[2];
  s[0] ^= s[3];
  s[2] ^= t;
  s[3] = std::rotl(s[3], 45);
  return result;
}

}  // namespace

uint32_t stateless_draw(uint64_t seed, uint64_t counter, uint32_t stream) {
  return static_cast<uint32_t>(splitmix64_mix(seed ^ counter ^ uint64_t{stream}));
}

// ---- ChaCha12Rng -------------------------------------------------------------------

ChaCha12Rng::ChaCha12Rng(uint64_t seed) {
  // PCG32 output per 4-byte piece of the key.
  uint64_t state = seed;
  for (size_t piece = 0; piece < key_.size() / 4; ++piece) {
    state = state * 6364136223846793005ull + 11634580027462260723ull;
    const auto xorshifted = static_cast<uint32_t>((state ^ (state >> 18)) >> 27);
    const uint32_t word = std::rotr(xorshifted, static_cast<int>(state >> 59));
    for (size_t i = 0; i < 4; ++i) key_[piece * 4 + i] = static_cast<uint8_t>(word >> (8 * i));
  }
}

void ChaCha12Rng::refill() {
  std::array<uint32_t, 16> input = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (size_t i = 0; i < 8; ++i) input[4 + i] = load_le32(&key_[4 * i]);
  input[12] = static_cast<uint32_t>(block_counter_);
  input[13] = static_cast<uint32_t>(block_counter_ >> 32);
  input[14] = 0;  // 64-bit nonce 0
  input[15] = 0;
  std::array<uint32_t, 16> x = input;
  for (int double_round = 0; double_round < 6; ++double_round) {
    quarter_round(x, 0, 4, 8, 12);
    quarter_round(x, 1, 5, 9, 13);
    quarter_round(x, 2, 6, 10, 14);
    quarter_round(x, 3, 7, 11, 15);
    quarter_round(x, 0, 5, 10, 15);
    quarter_round(x, 1, 6, 11, 12);
    quarter_round(x, 2, 7, 8, 13);
    quarter_round(x, 3, 4, 9, 14);
  }
  for (size_t i = 0; i < 16; ++i) block_[i] = x[i] + input[i];
  ++block_counter_;
  next_word_ = 0;
}

uint32_t ChaCha12Rng::next_u32() {
  if (next_word_ >= block_.size()) refill();
  return block_[next_word_++];
}

// ---- Seed from the environment -----------------------------------------------------

std::optional<uint64_t> parse_seed(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    // Only ASCII digits pass, so any byte of a non-ASCII (or not-UTF-8) text is refused.
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<uint64_t> seed_from_environment() {
  const char* value = std::getenv("QUARVELIX_SEED");
  if (value == nullptr) return std::nullopt;
  return parse_seed(value);
}

uint32_t os_random_u32() {
  OsSeededGenerator& g = tls_generator;
  const uint32_t generation = fork_generation();
  if (!g.seeded || g.generation != generation) {
    seed_from_os(g);
    g.generation = generation;
    g.seeded = true;
  }
  return static_cast<uint32_t>(xoshiro256ss_next(g.s) >> 32);
}

// ---- LayerRandom -------------------------------------------------------------------

LayerRandom::LayerRandom(uint32_t stream, std::optional<uint64_t> generator_seed)
    : stream_(stream) {
  if (generator_seed) generator_.emplace(*generator_seed);
}

LayerRandom::~LayerRandom() { pthread_mutex_destroy(&generator_lock_); }

uint32_t LayerRandom::draw(uint64_t seed) const {
  if (seed != 0) {
    return stateless_draw(seed, counter_.fetch_add(1, std::memory_order_relaxed), stream_);
  }
  if (generator_) {
    MutexGuard hold(generator_lock_);
    return generator_->next_u32();
  }
  return os_random_u32();
}

bool LayerRandom::event_happens(uint64_t ppm, uint64_t seed) const {
  if (ppm == 0) return false;
  if (ppm >= kAlways) return true;
  return draw(seed) % kAlways < ppm;
}

}  // namespace quarvelix
