// Hooks of outgoing data: send, sendto, write, writev, sendmsg, sendmmsg, sendfile and
// sendfile64. Each adapts its arguments to one SendCall for the core's send body, after
// looking for a TLS ClientHello in the bytes.
#include <limits.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "base/errno_keeper.h"
#include "config_resolution.h"
#include "exports.h"
#include "frame.h"
#include "real_functions.h"
#include "record_replay.h"
#include "stream_io.h"
#include "tls_observation.h"

namespace quarvelix {
namespace {

// A TLS record is at most 16 KiB of payload after its 5-byte header.
constexpr size_t kTlsRecordBytes = 5 + 16384 + 2048;
constexpr uint8_t kTlsHandshake = 0x16;

// A ClientHello at the start of the bytes names the descriptor's server, whatever then
// happens to the send. One spread over several buffers of a vector is looked at whole.
void observe_server_name(int fd, const IoView& data) {
  if (!data.has_bytes() || data.size() == 0) return;
  if (data.count() == 1) {
    // Most sends are no handshake: one byte tells.
    if (*static_cast<const uint8_t*>(data.iov()->iov_base) != kTlsHandshake) return;
    observe_tls_sni_from_send_buffer(fd, data.iov()->iov_base, data.size());
    return;
  }
  const iovec* first = std::find_if(data.iov(), data.iov() + data.count(),
                                    [](const iovec& v) { return v.iov_len != 0; });
  if (*static_cast<const uint8_t*>(first->iov_base) != kTlsHandshake) return;
  std::vector<uint8_t> scratch;
  const std::span<const uint8_t> bytes = data.contiguous(scratch, kTlsRecordBytes);
  observe_tls_sni_from_send_buffer(fd, bytes.data(), bytes.size());
}

[[gnu::hot]]
ssize_t send_through(const SendCall& call, CallPolicy policy) {
  if (!policy || passes_when_inert(policy)) {
    return send_passing(call, policy, send_held_datagram);
  }
  if (evaluated_in_vfork_child(policy)) return call.real(call.data);
  return send_stream(process_stream_world(send_held_datagram), call, policy);
}

// The ClientHello is looked for before the configuration, whose rules may name servers.
// Neither touches the caller's errno.
[[gnu::hot]]
CallPolicy policy_for(const SendCall& call, bool names_peer) {
  ErrnoKeeper keep_errno;
  observe_server_name(call.fd, call.data);
  return names_peer ? runtime_config_for_addr_or_fd(call.fd, call.dest, call.destlen)
                    : runtime_config_for_fd(call.fd);
}

[[gnu::hot]]
ssize_t send_hook(int fd, const void* buf, size_t len, int flags) noexcept {
  HookScope scope;
  if (!scope.entered()) return ORIG_SEND()(fd, buf, len, flags);
  initialize();
  const auto real = [&](const IoView& data) {
    return ORIG_SEND()(fd, data.iov()->iov_base, data.size(), flags);
  };
  const SendCall call{.fd = fd,
                      .data = IoView::buffer(buf, len),
                      .sites = {kSiteUplinkPreSend, kSiteUplinkPostSend},
                      .release = HeldRelease::Sendto,
                      .flags = flags,
                      .real = real};
  return send_through(call, policy_for(call, false));
}

ssize_t sendto_hook(int fd, const void* buf, size_t len, int flags, const sockaddr* dest,
                    socklen_t destlen) noexcept {
  HookScope scope;
  if (!scope.entered()) return ORIG_SENDTO()(fd, buf, len, flags, dest, destlen);
  initialize();
  const auto real = [&](const IoView& data) {
    return ORIG_SENDTO()(fd, data.iov()->iov_base, data.size(), flags, dest, destlen);
  };
  const SendCall call{.fd = fd,
                      .data = IoView::buffer(buf, len),
                      .sites = {kSiteUplinkPreSendto, kSiteUplinkPostSendto},
                      .release = HeldRelease::Sendto,
                      .flags = flags,
                      .dest = dest,
                      .destlen = destlen,
                      .real = real};
  return send_through(call, policy_for(call, true));
}

[[gnu::hot]]
ssize_t write_hook(int fd, const void* buf, size_t count) noexcept {
  HookScope scope;
  if (!scope.entered()) return ORIG_WRITE()(fd, buf, count);
  initialize();
  const auto real = [&](const IoView& data) {
    return ORIG_WRITE()(fd, data.iov()->iov_base, data.size());
  };
  const SendCall call{.fd = fd,
                      .data = IoView::buffer(buf, count),
                      .sites = {kSiteUplinkPreWrite, kSiteUplinkPostWrite},
                      .release = HeldRelease::Write,
                      .real = real};
  return send_through(call, policy_for(call, false));
}

ssize_t writev_hook(int fd, const iovec* iov, int iovcnt) noexcept {
  HookScope scope;
  const std::optional<IoView> data = IoView::vector(iov, iovcnt);
  if (!scope.entered() || !data) return ORIG_WRITEV()(fd, iov, iovcnt);
  initialize();
  const auto real = [&](const IoView& bytes) {
    return ORIG_WRITEV()(fd, bytes.iov(), bytes.count());
  };
  const SendCall call{.fd = fd,
                      .data = *data,
                      .sites = {kSiteUplinkPreWritev, kSiteUplinkPostWritev},
                      .release = HeldRelease::Write,
                      .real = real};
  return send_through(call, policy_for(call, false));
}

// One message of sendmsg or sendmmsg, as one call. Control data (descriptors, credentials)
// cannot travel with held or repeated data, so such a message is never held or repeated.
ssize_t send_message(int fd, const msghdr& message, int flags, const IoView& data) {
  const bool control = message.msg_controllen != 0;
  const auto real = [&](const IoView& bytes) {
    msghdr changed = message;
    changed.msg_iov = const_cast<iovec*>(bytes.iov());
    changed.msg_iovlen = static_cast<size_t>(bytes.count());
    return ORIG_SENDMSG()(fd, &changed, flags);
  };
  const SendCall call{.fd = fd,
                      .data = data,
                      .sites = {kSiteUplinkPreSendmsg, control ? "" : kSiteUplinkPostSendmsg},
                      .release = control ? HeldRelease::Never : HeldRelease::Sendto,
                      .flags = flags,
                      .dest = static_cast<const sockaddr*>(message.msg_name),
                      .destlen = message.msg_namelen,
                      .real = real};
  return send_through(call, policy_for(call, true));
}

std::optional<IoView> data_of(const msghdr& message) {
  if (message.msg_iovlen > static_cast<size_t>(IOV_MAX)) return std::nullopt;
  return IoView::vector(message.msg_iov, static_cast<int>(message.msg_iovlen));
}

ssize_t sendmsg_hook(int fd, const msghdr* message, int flags) noexcept {
  HookScope scope;
  const std::optional<IoView> data = message != nullptr ? data_of(*message) : std::nullopt;
  if (!scope.entered() || !data) return ORIG_SENDMSG()(fd, message, flags);
  initialize();
  return send_message(fd, *message, flags, *data);
}

// True when a configuration applies to one of the messages (or one cannot be read as a
// vector: the messages then go one by one, as the kernel would take them).
bool any_faulted(int fd, const mmsghdr* messages, unsigned vlen) {
  ErrnoKeeper keep_errno;
  for (unsigned i = 0; i < vlen; ++i) {
    const msghdr& m = messages[i].msg_hdr;
    if (!data_of(m)) return true;
    const auto* dest = static_cast<const sockaddr*>(m.msg_name);
    if (runtime_config_for_addr_or_fd(fd, dest, m.msg_namelen)) return true;
  }
  return false;
}

// Each message is one call: sent one by one when any of them is faulted. As the kernel
// does, a failure after the first message ends the call with the count sent so far.
int sendmmsg_hook(int fd, mmsghdr* messages, unsigned vlen, int flags) noexcept {
  HookScope scope;
  if (!scope.entered() || messages == nullptr) return ORIG_SENDMMSG()(fd, messages, vlen, flags);
  initialize();
  vlen = std::min<unsigned>(vlen, IOV_MAX);  // the kernel takes no more at once
  if (!any_faulted(fd, messages, vlen)) return ORIG_SENDMMSG()(fd, messages, vlen, flags);
  const int caller_errno = errno;
  unsigned sent = 0;
  for (; sent < vlen; ++sent) {
    const msghdr& m = messages[sent].msg_hdr;
    const std::optional<IoView> data = data_of(m);
    const ssize_t n = data ? send_message(fd, m, flags, *data) : ORIG_SENDMSG()(fd, &m, flags);
    if (n < 0) {
      if (sent == 0) return -1;
      break;
    }
    messages[sent].msg_len = static_cast<unsigned>(n);
  }
  errno = caller_errno;
  return static_cast<int>(sent);
}

// No byte of a sendfile passes through the program: every fault applies but payload
// rewrites, duplicates and reordering.
template <typename Real>
ssize_t sendfile_through(int out_fd, size_t count, Real real) {
  const auto call_real = [&](const IoView&) { return real(); };
  const SendCall call{.fd = out_fd,
                      .data = IoView::length_only(count),
                      .sites = {kSiteUplinkPreSendfile, ""},
                      .release = HeldRelease::Never,
                      .real = call_real};
  return send_through(call, policy_for(call, false));
}

ssize_t sendfile_hook(int out_fd, int in_fd, off_t* offset, size_t count) noexcept {
  HookScope scope;
  if (!scope.entered()) return ORIG_SENDFILE()(out_fd, in_fd, offset, count);
  initialize();
  return sendfile_through(out_fd, count, [&] { return ORIG_SENDFILE()(out_fd, in_fd, offset, count); });
}

ssize_t sendfile64_hook(int out_fd, int in_fd, off64_t* offset, size_t count) noexcept {
  HookScope scope;
  if (!scope.entered()) return ORIG_SENDFILE64()(out_fd, in_fd, offset, count);
  initialize();
  return sendfile_through(out_fd, count,
                          [&] { return ORIG_SENDFILE64()(out_fd, in_fd, offset, count); });
}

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
QX_EXPORT ssize_t sendfile(int out_fd, int in_fd, off_t* offset, size_t count) __THROW {
  return quarvelix::sendfile_hook(out_fd, in_fd, offset, count);
}
QX_EXPORT ssize_t sendfile64(int out_fd, int in_fd, off64_t* offset, size_t count) __THROW {
  return quarvelix::sendfile64_hook(out_fd, in_fd, offset, count);
}

}  // extern "C"
