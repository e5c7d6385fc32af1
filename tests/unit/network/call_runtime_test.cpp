#include "call_runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_time.h"

namespace quarvelix {
namespace {

constexpr uint64_t kMs = 1'000'000;

std::string text_of(const SharedBytes& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string texts_of(const DatagramQueue& queue) {
  std::string out;
  for (const PendingDatagram& d : queue) out += text_of(d.payload);
  return out;
}

void stage_text(DatagramQueue& queue, const std::string& text) {
  ASSERT_EQ(stage_reorder_send(queue, text.data(), text.size(), 0, 0), text.size());
}

// A runtime whose clock the test moves by hand.
class FakeClockTest : public testing::Test {
 protected:
  FakeTime time_{1'000 * kMs};
  CallRuntime runtime_{time_};
};

using NonblockingDelay = FakeClockTest;
using QueueTables = FakeClockTest;

TEST_F(NonblockingDelay, ClearFdStateForgetsTheWaits) {
  EXPECT_TRUE(runtime_.waits().delay_pending(7, Direction::Uplink, 20 * kMs, time_.now));
  EXPECT_TRUE(runtime_.waits().delay_pending(7, Direction::Downlink, 20 * kMs, time_.now));
  runtime_.forget(7, LifeEnd::Closed);
  EXPECT_TRUE(runtime_.waits().empty());
  time_.now += 30 * kMs;
  EXPECT_TRUE(runtime_.waits().delay_pending(7, Direction::Uplink, 20 * kMs, time_.now))
      << "a new wait, not an ended one";
}

TEST_F(QueueTables, EntryLivesUntilTheDescriptorEnds) {
  const auto stage = [&](DatagramQueue& q) { stage_text(q, "A"); };
  const auto take = [&](DatagramQueue& q) { return pop_reorder_after_success(q, false); };
  const auto nothing = [](DatagramQueue& q) { return q.size(); };

  EXPECT_FALSE(runtime_.uplink().contains(5));
  EXPECT_EQ(with_reorder_pending(runtime_, 5, nothing), 0u);
  EXPECT_TRUE(runtime_.uplink().contains(5)) << "kept, so steady traffic allocates nothing";
  EXPECT_FALSE(runtime_.downlink().contains(5)) << "directions have separate queues";
  with_reorder_pending(runtime_, 5, stage);
  const auto taken = with_reorder_pending(runtime_, 5, take);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(text_of(taken->payload), "A");
  EXPECT_EQ(runtime_.uplink().references(5), 1) << "no call holds it any more";
  runtime_.forget(5, LifeEnd::Closed);
  EXPECT_FALSE(runtime_.uplink().contains(5));

  // Numbers beyond the remembered range and negative ones get queues too.
  for (const int32_t fd : {-1, 200'000}) {
    with_reorder_pending(runtime_, fd, stage);
    EXPECT_EQ(with_reorder_pending(runtime_, fd, nothing), 1u);
    runtime_.forget(fd, LifeEnd::Closed);
    EXPECT_EQ(with_reorder_pending(runtime_, fd, nothing), 0u);
  }
}

// Calls without a configuration ask whether their descriptor holds data; the answer
// must follow every queue that fills or empties, on any number.
TEST_F(QueueTables, MaybeHoldingFollowsEveryQueue) {
  HeldQueueTable& up = runtime_.uplink();
  const auto stage = [&](DatagramQueue& q) { stage_text(q, "A"); };
  const auto take = [](DatagramQueue& q) { q.clear(); };
  for (const int32_t fd : {5, 6, 200'000}) EXPECT_FALSE(up.maybe_holding(fd));
  with_reorder_pending(runtime_, 5, stage);
  with_reorder_pending(runtime_, 200'000, stage);
  with_reorder_pending(runtime_, 5, stage);  // more on a queue that already holds
  EXPECT_TRUE(up.maybe_holding(5));
  EXPECT_TRUE(up.maybe_holding(200'000));
  EXPECT_FALSE(up.maybe_holding(6));
  EXPECT_FALSE(runtime_.downlink().maybe_holding(5));
  with_reorder_pending(runtime_, 5, take);
  EXPECT_FALSE(up.maybe_holding(5));
  EXPECT_TRUE(up.maybe_holding(200'000));
  runtime_.forget(200'000, LifeEnd::Closed);
  EXPECT_FALSE(up.maybe_holding(200'000));
  with_reorder_pending(runtime_, 6, stage);
  EXPECT_TRUE(up.maybe_holding(6)) << "the count came back to zero, not below";
}

TEST_F(QueueTables, ClearFdStateDropsHeldData) {
  with_reorder_pending(runtime_, 5, [&](DatagramQueue& q) { stage_text(q, "up"); });
  with_reorder_pending_recv(
      runtime_, 5, [this](DatagramQueue& q) {
        q.push_back(*snapshot_recv_datagram(IoView::buffer("down", 4), 4, 0, time_.now));
      });
  with_reorder_pending(runtime_, 6,
                       [&](DatagramQueue& q) { stage_text(q, "other"); });
  EXPECT_TRUE(runtime_.waits().delay_pending(5, Direction::Uplink, kMs, time_.now));

  runtime_.forget(5, LifeEnd::Closed);
  EXPECT_TRUE(runtime_.waits().empty());
  EXPECT_FALSE(runtime_.uplink().contains(5));
  EXPECT_FALSE(runtime_.downlink().contains(5));
  EXPECT_EQ(with_reorder_pending(runtime_, 5, [](DatagramQueue& q) { return q.size(); }), 0u);
  EXPECT_EQ(with_reorder_pending_recv(runtime_, 5, [](DatagramQueue& q) { return q.size(); }), 0u);
  EXPECT_EQ(with_reorder_pending(runtime_, 6, [](DatagramQueue& q) { return texts_of(q); }),
            "other");
}

// A call running while its descriptor is cleared keeps its (now orphaned) queue; when it
// ends, it must not remove the queue a newer call installed for the same number.
TEST_F(QueueTables, CallOutlivingAClearLeavesTheNewQueueAlone) {
  with_reorder_pending(runtime_, 5, [&](DatagramQueue& old_queue) {
    stage_text(old_queue, "old");
    runtime_.forget(5, LifeEnd::Closed);
    with_reorder_pending(runtime_, 5, [&](DatagramQueue& new_queue) {
      EXPECT_TRUE(new_queue.empty());
      stage_text(new_queue, "new");
    });
    old_queue.clear();  // this call leaves its own queue empty
  });
  EXPECT_EQ(with_reorder_pending(runtime_, 5, [](DatagramQueue& q) { return texts_of(q); }),
            "new");
}

// A call that leaves the queue empty while another call waits for it must leave the
// entry: the waiting call may hold data back in it, and a third call must queue behind it.
TEST_F(QueueTables, CallLeavingTheQueueEmptyKeepsItForAWaitingCall) {
  std::thread waiting;
  with_reorder_pending(runtime_, 5, [&](DatagramQueue& q) {
    EXPECT_TRUE(q.empty());
    waiting = std::thread([&] {
      with_reorder_pending(runtime_, 5, [&](DatagramQueue& later) { stage_text(later, "x"); });
    });
    while (runtime_.uplink().references(5) < 3) std::this_thread::yield();
  });
  waiting.join();
  EXPECT_EQ(with_reorder_pending(runtime_, 5, [](DatagramQueue& q) { return texts_of(q); }),
            "x");
}

// Calls in one direction on a descriptor are serialised; the other direction and other
// descriptors are not held up.
TEST_F(QueueTables, QueueLockSerialisesOneDirectionOnly) {
  std::mutex m;
  std::condition_variable changed;
  int finished = 0;
  const auto run = [&](auto call) {
    return std::thread([&, call] {
      call();
      std::lock_guard<std::mutex> lock(m);
      ++finished;
      changed.notify_all();
    });
  };
  const auto wait_for = [&](int count, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(m);
    return changed.wait_for(lock, limit, [&] { return finished >= count; });
  };

  std::vector<std::thread> threads;
  bool others_ran = false;
  bool same_waited = false;
  with_reorder_pending(runtime_, 5, [&](DatagramQueue&) {
    threads.push_back(run([&] { with_reorder_pending_recv(runtime_, 5, [](DatagramQueue&) {}); }));
    threads.push_back(run([&] { with_reorder_pending(runtime_, 6, [](DatagramQueue&) {}); }));
    others_ran = wait_for(2, std::chrono::seconds(10));
    threads.push_back(run([&] { with_reorder_pending(runtime_, 5, [](DatagramQueue&) {}); }));
    same_waited = !wait_for(3, std::chrono::milliseconds(100));
  });
  for (std::thread& t : threads) t.join();
  EXPECT_TRUE(others_ran);
  EXPECT_TRUE(same_waited);
  EXPECT_EQ(finished, 3);
}

}  // namespace
}  // namespace quarvelix
