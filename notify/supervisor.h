// The supervisor: takes the program's notified calls from the listener, asks the core adapter
// what each becomes and carries it out — an answer (an error, a count), a hold of the call
// followed by letting the kernel make it, or the call made here with the program's bytes.
// Held calls wait in a timer queue while the loop goes on receiving, so that many threads'
// calls are in flight at once. It runs on a thread of `run` until stop(); everything it
// holds is touched on that thread alone, so nothing here takes a lock (stop() only writes
// an eventfd).
#pragma once

#include <linux/seccomp.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core_adapter.h"
#include "descriptor_book.h"
#include "notified_calls.h"
#include "program_access.h"

namespace quarvelix::notify {

struct SupervisorCounts {
  uint64_t notifications = 0;
  uint64_t answered_at_once = 0;  // let go or answered without a hold
  uint64_t held = 0;              // held for a delay, a stall or a time-out
  uint64_t carried_out = 0;       // made here with the program's bytes
  uint64_t restarted = 0;         // came again after a signal, the deadline kept
};

class Supervisor {
 public:
  // `listener` is the filter's, owned from now on. `dns_port` is the port whose traffic is
  // taken for name lookups: 53, but for tests.
  Supervisor(int listener, CoreAdapter& core, uint16_t dns_port);
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // The loop; returns once stop() was called.
  void run();
  // From any thread.
  void stop();

  SupervisorCounts counts() const { return counts_; }

  // One call in flight: held, or waiting for its descriptor. Public for the helpers of
  // supervisor.cpp; owned by the supervisor's table alone.
  struct Pending;

 private:
  // ---- The loop's sources.
  void receive_notification();
  void timer_expired();
  void descriptor_ready(uint64_t token);
  void process_ended(pid_t process);

  // ---- Calls.
  void dispatch(const seccomp_notif& notification);
  bool adopt_restart(const seccomp_notif& notification);
  void forget_descriptors(pid_t process, const NotifiedCall& call, const seccomp_data& data);
  void connect(Pending& call);
  void data_call(Pending& call);
  void decide_data(Pending& call);
  void lookup(Pending& call, DescriptorRecord& record);
  bool read_call_shape(Pending& call);
  bool take_descriptor(Pending& call);
  void resume(Pending& call);
  void go_on(Pending& call);
  void carry_out_send(Pending& call);
  void carry_out_receive(Pending& call);
  bool deliver_held(Pending& call, DescriptorRecord& record);

  // ---- Answers. Each ends the call (it leaves the table), whether the answer reached the
  // thread or the call had been interrupted meanwhile.
  void let_through(Pending& call);
  void answer_value(Pending& call, int64_t value);
  void answer_error(Pending& call, int error);
  bool send_answer(Pending& call, int64_t value, int error, bool let_through);
  void end(Pending& call);

  // ---- Waiting.
  void hold(Pending& call, uint64_t deadline_ns);
  void await(Pending& call, bool writable);
  void arm_timer();

  // ---- What calls are made on.
  std::optional<pid_t> process_of(pid_t thread);
  const ProgramAccess* access(pid_t process);
  DescriptorRecord* describe(Pending& call, int fd);
  bool still_valid(const Pending& call) const;

  int listener_;
  CoreAdapter& core_;
  uint16_t dns_port_;
  int epoll_ = -1;
  int timer_ = -1;
  int wake_ = -1;
  size_t notification_size_ = 0;
  DescriptorBook book_;
  std::unordered_map<pid_t, pid_t> process_of_thread_;
  std::unordered_map<pid_t, ProgramAccess> processes_;
  // Calls in flight by token; the thread's call, for restarts; deadlines, earliest first.
  std::unordered_map<uint64_t, std::unique_ptr<Pending>> pending_;
  std::unordered_map<pid_t, uint64_t> pending_of_thread_;
  std::multimap<uint64_t, uint64_t> deadlines_;
  uint64_t next_token_ = 1;
  uint64_t armed_for_ = 0;
  SupervisorCounts counts_;
};

}  // namespace quarvelix::notify
