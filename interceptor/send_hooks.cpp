// Hooks of outgoing data: send, sendto, write, writev, sendmsg, sendmmsg, sendfile and
// sendfile64. Each adapts its arguments to one SendCall (or hands a message over) for the
// core's send body.
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "exports.h"
#include "frame.h"
#include "real_functions.h"
#include "record_replay.h"
#include "stream_io.h"
#include "worlds.h"

namespace quarvelix {
namespace {

// The core's send body, with the process's world.
[[gnu::hot]]
ssize_t send_through(const SendCall& call) { return send_stream(hook_stream_world(), call); }

// Takes over the C library's outgoing-data calls and describes each one in a common form, so that
// shared bodies can handle them. An exported function calls its hook, which opens a HookScope and
// passes the call straight to the real function if the scope was not entered or the arguments
// cannot be described. Otherwise it runs initialize() and builds a SendCall with the data, the
// site names and a closure over the real call, which send_through gives to send_stream. The
// message forms use send_message and send_messages instead.
[[gnu::hot]]
ssize_t send_hook(int fd, const void* buf, size_t len, int flags) noexcept {
  HookScope scope;
  if (!scope.entered()) return ORIG_SEND()(fd, buf, len, flags);
  initialize();
  // The bytes come from the parameter rather than from buf and len, so the send body can supply a
  // different buffer or length. The address is that of the first piece but the size is the whole
  // view's, so the view must be one contiguous piece.
  const auto real = [&](const IoView& data) {
    return ORIG_SEND()(fd, data.iov()->iov_base, data.size(), flags);
  };
  const SendCall call{.fd = fd,
                      .data = IoView::buffer(buf, len),
                      .sites = {kSiteUplinkPreSend, kSiteUplinkPostSend},
                      .release = HeldRelease::Sendto,
                      .flags = flags,
                      .real = real};
  return send_through(call);
}

ssize_t sendto_hook(int fd, const void* buf, size_t len, int flags, const sockaddr* dest,
                    socklen_t destlen) noexcept {
  HookScope scope;
  if (!scope.entered()) return ORIG_SENDTO()(fd, buf, len, flags, dest, destlen);
  initialize();
  const auto real = [&](const IoView& data) {
    return ORIG_SENDTO()(fd, data.iov()->iov_base, data.size(), flags, dest, destlen);
  };
  // The destination is given twice: the closure needs it for the real call, and the SendCall shows
  // it to the send body.
  const SendCall call{.fd = fd,
                      .data = IoView::buffer(buf, len),
                      .sites = {kSiteUplinkPreSendto, kSiteUplinkPostSendto},
                      .release = HeldRelease::Sendto,
                      .flags = flags,
                      .dest = dest,
                      .destlen = destlen,
                      .real = real};
  return send_through(call);
}

[[gnu::hot]]
ssize_t write_hook(int fd, const void* buf, size_t count) noexcept {
  HookScope scope;
  if (!scope.entered()) return ORIG_WRITE()(fd, buf, count);
  initialize();
  const auto real = [&](const IoView& data) {
    return ORIG_WRITE()(fd, data.iov()->iov_base, data.size());
  };
  // Release is by Write, not Sendto as in send_hook: write also works on pipes and files, where
  // sendto fails with ENOTSOCK. There are no flags to pass on.
  const SendCall call{.fd = fd,
                      .data = IoView::buffer(buf, count),
                      .sites = {kSiteUplinkPreWrite, kSiteUplinkPostWrite},
                      .release = HeldRelease::Write,
                      .real = real};
  return send_through(call);
}

ssize_t writev_hook(int fd, const iovec* iov, int iovcnt) noexcept {
  HookScope scope;
  const std::optional<IoView> data = IoView::vector(iov, iovcnt);
  // If no view can be made of the vector, the real writev gets the original arguments, and its own
  // result and errno reach the program.
  if (!scope.entered() || !data) return ORIG_WRITEV()(fd, iov, iovcnt);
  initialize();
  // Passing the pieces and their count keeps this a gathering write, with no need to join them in
  // one buffer first.
  const auto real = [&](const IoView& bytes) {
    return ORIG_WRITEV()(fd, bytes.iov(), bytes.count());
  };
  const SendCall call{.fd = fd,
                      .data = *data,
                      .sites = {kSiteUplinkPreWritev, kSiteUplinkPostWritev},
                      .release = HeldRelease::Write,
                      .real = real};
  return send_through(call);
}

ssize_t sendmsg_hook(int fd, const msghdr* message, int flags) noexcept {
  HookScope scope;
  // The null test must precede the dereference; a null message ends up as an empty optional and
  // goes to the real sendmsg below.
  const std::optional<IoView> data =
      message != nullptr ? IoView::message(*message) : std::nullopt;
  if (!scope.entered() || !data) return ORIG_SENDMSG()(fd, message, flags);
  initialize();
  // A msghdr can carry an address and ancillary data besides its bytes, so the whole header goes
  // along with the view.
  return send_message(hook_stream_world(), fd, *message, *data, flags, ORIG_SENDMSG());
}

int sendmmsg_hook(int fd, mmsghdr* messages, unsigned vlen, int flags) noexcept {
  HookScope scope;
  if (!scope.entered() || messages == nullptr) return ORIG_SENDMMSG()(fd, messages, vlen, flags);
  initialize();
  // Both real functions are supplied, which lets the body send one message by itself as well as a
  // batch.
  return send_messages(hook_stream_world(), fd, messages, vlen, flags, ORIG_SENDMSG(),
                       ORIG_SENDMMSG());
}

// No byte of a sendfile passes through the program: every fault applies but payload
// rewrites, duplicates and reordering.
template <typename Real>
ssize_t sendfile_through(int out_fd, size_t count, Real real) {
  // The view is ignored because it holds a length and no bytes. Whatever length the body passes,
  // the real call asks for the count captured by the caller's closure.
  const auto call_real = [&](const IoView&) { return real(); };
  // Release is Never because there are no bytes in hand that could be kept and sent later.
  const SendCall call{.fd = out_fd,
                      .data = IoView::length_only(count),
                      .sites = {kSiteUplinkPreSendfile, ""},
                      .release = HeldRelease::Never,
                      .real = call_real};
  return send_through(call);
}

ssize_t sendfile_hook(int out_fd, int in_fd, off_t* offset, size_t count) noexcept {
  HookScope scope;
  if (!scope.entered()) return ORIG_SENDFILE()(out_fd, in_fd, offset, count);
  initialize();
  return sendfile_through(out_fd, count, [&] { return ORIG_SENDFILE()(out_fd, in_fd, offset, count); });
}

// Kept apart from sendfile_hook because the offset types can differ: on i386 off_t is 32 bits wide
// by default while off64_t is 64, so each width must reach its own real function.
ssize_t sendfile64_hook(int out_fd, int in_fd, off64_t* offset, size_t count) noexcept {
  HookScope scope;
  if (!scope.entered()) return ORIG_SENDFILE64()(out_fd, in_fd, offset, count);
  initialize();
  return sendfile_through(out_fd, count,
                          [&] { return ORIG_SENDFILE64()(out_fd, in_fd, offset, count); });
}

#if defined(__i386__)
// The 64-bit-time variants: the same bodies, the real calls to the variants.
ssize_t sendmsg64_hook(int fd, const msghdr* message, int flags) noexcept {
  // The real function is looked up before the scope opens, since without one there is nothing to
  // forward to on either path.
  const __sendmsg64_fn real = ORIG_SENDMSG64();
  if (real == nullptr) return answer_missing();  // a C library before 2.34
  HookScope scope;
  const std::optional<IoView> data =
      message != nullptr ? IoView::message(*message) : std::nullopt;
  if (!scope.entered() || !data) return real(fd, message, flags);
  initialize();
  return send_message(hook_stream_world(), fd, *message, *data, flags, real);
}

int sendmmsg64_hook(int fd, mmsghdr* messages, unsigned vlen, int flags) noexcept {
  const __sendmmsg64_fn real = ORIG_SENDMMSG64();
  if (real == nullptr) return answer_missing();  // a C library before 2.34
  HookScope scope;
  if (!scope.entered() || messages == nullptr) return real(fd, messages, vlen, flags);
  initialize();
  // Both variants are passed together, so a message sent singly and one sent in a batch use the
  // same family of calls.
  return send_messages(hook_stream_world(), fd, messages, vlen, flags, ORIG_SENDMSG64(), real);
}
#endif  // __i386__

}  // namespace
}  // namespace quarvelix

extern "C" {

[[gnu::hot]] QX_EXPORT ssize_t send(int fd, const void* buf, size_t len, int flags) {
  return quarvelix::send_hook(fd, buf, len, flags);
}
[[gnu::hot]] QX_EXPORT ssize_t sendto(int fd, const void* buf, size_t len, int flags,
                         const struct sockaddr* dest, socklen_t destlen) {
  return quarvelix::sendto_hook(fd, buf, len, flags, dest, destlen);
}
[[gnu::hot]] QX_EXPORT ssize_t write(int fd, const void* buf, size_t count) {
  return quarvelix::write_hook(fd, buf, count);
}
[[gnu::hot]] QX_EXPORT ssize_t writev(int fd, const struct iovec* iov, int iovcnt) {
  return quarvelix::writev_hook(fd, iov, iovcnt);
}
[[gnu::hot]] QX_EXPORT ssize_t sendmsg(int fd, const struct msghdr* message, int flags) {
  return quarvelix::sendmsg_hook(fd, message, flags);
}
QX_EXPORT int sendmmsg(int fd, struct mmsghdr* messages, unsigned int vlen, int flags) {
  return quarvelix::sendmmsg_hook(fd, messages, vlen, flags);
}
// __THROW repeats the exception specification of glibc's own declaration, which a C++ redefinition
// has to match. The send and write families are cancellation points and are declared without it.
QX_EXPORT ssize_t sendfile(int out_fd, int in_fd, off_t* offset, size_t count) __THROW {
  return quarvelix::sendfile_hook(out_fd, in_fd, offset, count);
}
QX_EXPORT ssize_t sendfile64(int out_fd, int in_fd, off64_t* offset, size_t count) __THROW {
  return quarvelix::sendfile64_hook(out_fd, in_fd, offset, count);
}

#if defined(__i386__)
QX_EXPORT ssize_t __sendmsg64(int fd, const struct msghdr* message, int flags) {
  return quarvelix::sendmsg64_hook(fd, message, flags);
}
QX_EXPORT int __sendmmsg64(int fd, struct mmsghdr* messages, unsigned int vlen, int flags) {
  return quarvelix::sendmmsg64_hook(fd, messages, vlen, flags);
}
#endif

}  // extern "C"
