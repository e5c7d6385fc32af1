// The filter program, its installation and the listener's handover.
#include "seccomp_filter.h"

#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "notified_calls.h"

namespace quarvelix::notify {
namespace {

constexpr uint32_t kX32Bit = 0x40000000;  // __X32_SYSCALL_BIT: another ABI, let through

constexpr uint32_t low_word(int index) {
  return static_cast<uint32_t>(offsetof(seccomp_data, args) + 8 * index);
}
constexpr uint32_t high_word(int index) { return low_word(index) + 4; }

sock_filter statement(uint16_t code, uint32_t k) { return BPF_STMT(code, k); }
sock_filter jump(uint16_t code, uint32_t k, uint8_t if_true, uint8_t if_false) {
  return BPF_JUMP(code, k, if_true, if_false);
}

// The program: calls of another architecture (an x86_64 program's int 0x80, whose i386
// numbers mean other calls) and of the x32 ABI pass unfaulted; the handover's sendmsg
// passes; the calls of the table go to the supervisor; everything else passes.
std::vector<sock_filter> filter_program(int socket, const msghdr* message) {
  const auto address = reinterpret_cast<uint64_t>(message);
  std::vector<sock_filter> program = {
      statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      jump(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      jump(BPF_JMP | BPF_JGE | BPF_K, kX32Bit, 0, 1),
      statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      // The handover: sendmsg(socket, message, ...) exactly. A mismatch goes on to the
      // table with the call's number loaded again.
      jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_sendmsg, 0, 8),
      statement(BPF_LD | BPF_W | BPF_ABS, low_word(0)),
      jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(socket), 0, 5),
      statement(BPF_LD | BPF_W | BPF_ABS, low_word(1)),
      jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(address), 0, 3),
      statement(BPF_LD | BPF_W | BPF_ABS, high_word(1)),
      jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(address >> 32), 0, 1),
      statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  for (const NotifiedCall& call : notified_calls()) {
    program.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(call.number), 0, 1));
    program.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
  }
  program.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  return program;
}

// Whether the file holds `word` among its words; nothing when it cannot be read.
[[maybe_unused]] std::optional<bool> file_holds(const char* path, const std::string& word) {
  std::ifstream file(path);
  if (!file) return std::nullopt;
  for (std::string each; file >> each;) {
    if (each == word) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> notify_unavailable_reason() {
#if !defined(__x86_64__)
  return "the notify backend needs an x86_64 build of quarvelix";
#else
  if (file_holds("/proc/sys/kernel/seccomp/actions_avail", "user_notif") == false) {
    return "the kernel has no seccomp user notification (Linux 5.9 or later has it)";
  }
  std::ifstream yama("/proc/sys/kernel/yama/ptrace_scope");
  int scope = 0;
  if (yama >> scope && scope >= 2) {
    return "Yama's ptrace_scope is " + std::to_string(scope) +
           ", which keeps run from reaching its program's descriptors (0 or 1 allow it)";
  }
  return std::nullopt;
#endif
}

int install_filter_and_hand_over(int socket) {
  // The message lives in the child's copy of this process's memory until exec; its address
  // is part of the filter.
  static int listener = -1;
  static char control[CMSG_SPACE(sizeof(int))];
  static char byte = 'l';
  static iovec payload = {&byte, 1};
  static msghdr message;
  message = {};
  message.msg_iov = &payload;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;

  std::vector<sock_filter> program = filter_program(socket, &message);
  sock_fprog fprog{static_cast<unsigned short>(program.size()), program.data()};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  listener = static_cast<int>(
      syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &fprog));
  if (listener < 0) return errno;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &listener, sizeof(int));
  if (sendmsg(socket, &message, 0) != 1) return errno;
  // From here on the supervisor answers: these closes are notified.
  close(listener);
  close(socket);
  return 0;
}

int receive_listener(int socket) {
  char byte = 0;
  iovec payload = {&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr message{};
  message.msg_iov = &payload;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got;
  do {
    got = recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  if (got != 1) return -1;
  const cmsghdr* header = CMSG_FIRSTHDR(&message);
  if (header == nullptr || header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS ||
      header->cmsg_len != CMSG_LEN(sizeof(int))) {
    return -1;
  }
  int listener = -1;
  std::memcpy(&listener, CMSG_DATA(header), sizeof(int));
  return listener;
}

}  // namespace quarvelix::notify
