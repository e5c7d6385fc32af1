// The child's side of the notify backend: the seccomp filter that hands the notified calls
// (notified_calls.h) of x86_64 to a supervisor, and the handover of its listener to `run`
// before the program is executed.
#pragma once

#include <optional>
#include <string>

namespace quarvelix::notify {

// Why the notify backend cannot run here, or nothing: a build for another architecture, a
// kernel without user notification, or a ptrace policy (Yama's ptrace_scope 2 or 3) that
// keeps even a parent from taking its child's descriptors.
std::optional<std::string> notify_unavailable_reason();

// In the forked child, before exec: sets no_new_privs (so that no privilege is needed, and
// a set-user-ID program runs as the user), installs the filter with a new listener and
// sends the listener to the parent over `socket` (a Unix socket). The filter lets that one
// sendmsg through, matched on its descriptor and message address; every other notified call
// of the child and of whatever it executes, forks or clones waits for the supervisor, so
// the parent must be receiving before the child goes on. Returns 0 or an errno; nothing is
// installed when it fails before the filter.
int install_filter_and_hand_over(int socket);

// In the parent: the listener the child sent over `socket`, or -1 (the child failed and
// closed its end).
int receive_listener(int socket);

}  // namespace quarvelix::notify
