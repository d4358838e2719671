#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/epoch_mutex.hpp"
#include "runtime/per_epoch.hpp"

using tevo::rt::epoch_mutex;
using tevo::rt::per_epoch;

namespace {

// Forks while another thread holds `m` and runs `child` in the child; the child's exit status.
template <class Child>
int fork_while_held(epoch_mutex& m, Child child) {
  std::atomic<bool> held{false}, done{false};
  std::thread holder([&] {
    std::lock_guard lock(m);
    held = true;
    while (!done) std::this_thread::yield();
  });
  while (!held) std::this_thread::yield();
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(child());
  done = true;
  holder.join();
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(EpochMutex, AChildLocksWhatAParentThreadHeldAtTheFork) {
  epoch_mutex m;
  EXPECT_EQ(fork_while_held(m, [&] {
              std::lock_guard lock(m);
              return m.renewed() ? 0 : 2;  // told that the guarded data is the parent's
            }),
            0);
  std::lock_guard lock(m);
  EXPECT_FALSE(m.renewed());  // the parent's own mutex was never renewed
}

TEST(PerEpoch, AChildMakesItsOwnObject) {
  per_epoch<int> objects;
  int* parent = &objects.get();
  *parent = 7;
  const pid_t pid = ::fork();
  if (pid == 0) {
    const bool fresh = &objects.get() != parent && objects.get() == 0;
    ::_exit(fresh ? 0 : 4);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(&objects.get(), parent);
}
