// Descriptor bindings: which thread slot owns each descriptor, in the region's binding
// table, and the table as a part of the library's descriptor table. The shared table
// belongs to one process of a run (its binding owner); a forked child keeps its own
// changes apart from its parent's, and any other process binds in a table of its own.
#pragma once

#include <cstdint>
#include <optional>

#include "descriptor_table.h"

namespace quarvelix {

// Binds fd to the calling thread's slot. Does nothing for a descriptor outside
// 0..131,071 or without a region; never attaches one.
void bind_fd_to_current_thread(int fd);
// True when the binding table names an owner for fd.
bool fd_bound(int fd);

// The region's binding table as a part of the descriptor table. None of it ever attaches
// a region, and numbers outside 0..131,071 have no entry. A forked child shares the
// table with its parent, whose descriptors have the same numbers: its own changes are
// kept apart, and the parent's entries and descriptor records stay as they are.
class RegionBindings final : public DescriptorState {
 public:
  constexpr RegionBindings() = default;
  // Closed: the number is unbound and its descriptor record cleared. NewSocket: the
  // calling thread owns it.
  void forget(int fd, LifeEnd how) noexcept override;
  // `to` gets the binding of `from`; unbound stays unbound.
  void clone(int from, int to) noexcept override;
  // Only the bound numbers are unbound (and their records cleared), so that closing every
  // descriptor does not touch every page of the region.
  void forget_range(unsigned first, unsigned last) noexcept override;
};

// In the child of a fork: a child of a process that used the shared table reads it under
// its own changes; a child of one with a table of its own keeps (a copy of) that table.
void renew_bindings_after_fork();

// The thread slot that owns fd as this process sees the binding table, or nothing when fd
// is unbound, outside 0..131,071, or no region is attached (never attaches one).
std::optional<uint32_t> bound_slot(int fd);

}  // namespace quarvelix
