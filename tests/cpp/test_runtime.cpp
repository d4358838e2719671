#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "runtime/broadcast.hpp"

namespace {

using tevo::rt::publisher;
using tevo::rt::recv_status;
using tevo::rt::subscription;

// Threads of this process now.
int thread_count() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

struct reader_state {
  std::atomic<bool> read_one{false};
  std::atomic<bool> ended{false};
};

// A routing loop in small: reads until its queue ends.
asio::awaitable<void> read_until_closed(subscription<int> sub, std::shared_ptr<reader_state> state) {
  for (;;) {
    auto r = co_await sub.recv();
    if (r.status == recv_status::closed) break;
    state->read_one.store(true);
  }
  state->ended.store(true);
}

// A producer's thread ends with its body, and the body ends when the last publisher of its queue is
// dropped; the thread that drops it is still inside the wake-up of the producer's context when the
// producer may already have ended. Each of many producers ended that way leaves nothing behind that
// the waking thread still touches (under ThreadSanitizer, a context freed meanwhile is a report).
TEST(RuntimeProducer, EndsCleanlyWhileTheThreadThatWokeItReturns) {
  int before = -1;
  for (int i = 0; i < 300; ++i) {
    if (i == 1) {
      // What the first producer set up for good (a sanitizer's own thread) stays: counted after it.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      before = thread_count();
    }
    auto pub = std::make_unique<publisher<int>>();
    auto state = std::make_shared<reader_state>();
    tevo::rt::spawn_producer("reader", read_until_closed(pub->subscribe(), state));
    pub->publish(i);
    while (!state->read_one.load()) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::microseconds(200));  // the reader waits again
    pub.reset();  // wakes it from this thread; it ends
    while (!state->ended.load()) std::this_thread::yield();
  }
  // Every producer's thread ends with its body.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (thread_count() > before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_LE(thread_count(), before);
}

}  // namespace
