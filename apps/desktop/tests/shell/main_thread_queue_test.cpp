/*
 * Posts jobs to the queue from the test's thread or another one and turns the default GLib context
 * by hand, so a job runs only while a test iterates. This lets the tests check order, thread,
 * closing and a throwing job without a running main loop.
 */
#include "shell/main_thread_queue.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace korvalen::desktop {
namespace {

// Runs the default main context until `done` holds; the deadline only guards against a hang.
template <typename Done>
bool iterate_until(Done done) {
  // Iterations do not block, so the deadline is still checked when no event arrives.
  const gint64 deadline = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
  while (!done() && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, FALSE);
  return done();
}

TEST(MainThreadQueueTest, JobsFromAnyThreadRunInOrderOnTheContextThread) {
  const auto queue = MainThreadQueue::create();
  const std::thread::id main = std::this_thread::get_id();
  std::vector<int> ran;
  bool on_main = true;
  std::thread poster([&] {
    for (int i = 0; i < 100; ++i) {
      ASSERT_TRUE(queue->post([&, i] {
        ran.push_back(i);
        on_main = on_main && std::this_thread::get_id() == main;
      }));
    }
  });
  // Joining before the first iteration shows that post() does not wait for its job to run.
  poster.join();
  ASSERT_TRUE(iterate_until([&] { return ran.size() == 100; }));
  for (int i = 0; i < 100; ++i) EXPECT_EQ(ran[static_cast<std::size_t>(i)], i);
  EXPECT_TRUE(on_main);
}

TEST(MainThreadQueueTest, AClosedQueueRefusesAndDropsItsJobs) {
  const auto queue = MainThreadQueue::create();
  int ran = 0;
  ASSERT_TRUE(queue->post([&] { ++ran; }));
  queue->close();
  EXPECT_FALSE(queue->post([&] { ++ran; }));
  // Drains whatever is ready; a job that had outlived close() would run here.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(ran, 0);
}

TEST(MainThreadQueueTest, AThrowingJobDoesNotStopTheOthers) {
  const auto queue = MainThreadQueue::create();
  bool second = false;
  // The exception must be stopped before it reaches GLib's C frames, and the next job must still
  // run.
  ASSERT_TRUE(queue->post([] { throw std::runtime_error("job failed"); }));
  ASSERT_TRUE(queue->post([&] { second = true; }));
  EXPECT_TRUE(iterate_until([&] { return second; }));
}

}  // namespace
}  // namespace korvalen::desktop
