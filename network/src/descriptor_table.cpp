// The descriptor table's three operations.
#include "descriptor_table.h"

#include <unistd.h>

#include <algorithm>
#include <climits>

namespace quarvelix {

// Carries each change in a descriptor number's life to the attached parts, in slot order.
// Attaching publishes a part with a release store that pairs with the acquire load in each_part,
// so a visited part is seen fully built. The range default below breaks one bulk close into single
// forgets for parts that have nothing quicker.
void DescriptorState::forget_range(unsigned first, unsigned last) noexcept {
  for (unsigned n = first; n <= last; ++n) {
    forget(static_cast<int>(n), LifeEnd::Closed);
    if (n == last) break;  // last may be the largest unsigned
  }
}

void DescriptorTable::attach(size_t slot, DescriptorState& part) noexcept {
  if (slot < kSlots) parts_[slot].store(&part, std::memory_order_release);
}

void DescriptorTable::detach(size_t slot) noexcept {
  if (slot < kSlots) parts_[slot].store(nullptr, std::memory_order_relaxed);
}

void DescriptorTable::forget(int fd, LifeEnd how) noexcept {
  if (fd < 0) return;
  each_part([fd, how](DescriptorState& part) { part.forget(fd, how); });
}

void DescriptorTable::clone(int from, int to) noexcept {
  if (to < 0 || from == to) return;
  each_part([from, to](DescriptorState& part) { part.clone(from, to); });
}

void DescriptorTable::forget_range(unsigned first, unsigned last) noexcept {
  const long open_max = sysconf(_SC_OPEN_MAX);
  // sysconf gives -1 on failure or when there is no limit, and INT_MAX then caps the range. With a
  // limit of 1024, 3..UINT_MAX becomes 3..1023, and 2000..3000 ends up empty.
  const unsigned limit = open_max > 0 && open_max <= INT_MAX ? static_cast<unsigned>(open_max) - 1
                                                             : static_cast<unsigned>(INT_MAX);
  last = std::min(last, limit);
  if (first > last) return;
  each_part([first, last](DescriptorState& part) { part.forget_range(first, last); });
}

}  // namespace quarvelix
