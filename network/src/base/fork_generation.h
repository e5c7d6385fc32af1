// How many forks lie between this process and the one where the library started.
#pragma once

#include <atomic>
#include <cstdint>

namespace quarvelix {

// 0 in the process whose start-up registered the fork handler; one more in each child of
// a fork. Per-thread caches keep the value they were filled under and refill when it
// moved on. Written only by the process object's fork renewal (Process::renew_after_fork);
// inline, since every resolved call reads it.
inline constinit std::atomic<uint32_t> FORK_GENERATION{0};
inline uint32_t fork_generation() { return FORK_GENERATION.load(std::memory_order_relaxed); }

// True in a process made by fork from one where the library had started, from the
// fork on: such a child reads the shared region but keeps its own descriptor bindings.
inline bool forked_child() { return fork_generation() != 0; }

}  // namespace quarvelix
