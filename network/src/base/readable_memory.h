// Whether a range of the program's memory can be read, asked of the kernel so that a bad
// pointer gives an answer instead of a fault in the library.
#pragma once

#include <cstddef>

namespace quarvelix {

// True when every byte of [p, p + length) is mapped readable (an empty range is). Costs
// a system call or a few: only for the slow paths where the library itself reads memory
// that a program handed to a call the kernel would check.
bool readable(const void* p, size_t length) noexcept;

// A pointer to one T the library is about to read: null is not readable either.
template <typename T>
bool readable_one(const T* p) noexcept {
  return p != nullptr && readable(p, sizeof(T));
}

}  // namespace quarvelix
