#include "ble/dbus_connection.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "ble/ble_thread.hpp"

namespace {

namespace dbus = tevo::ble::dbus;

// A private bus of the project's test configuration, for the lifetime of the object.
class private_bus {
 public:
  private_bus() {
    char dir_template[] = "/tmp/tevo-dbus-XXXXXX";
    if (!::mkdtemp(dir_template)) return;
    dir_ = dir_template;
    int out[2];
    if (::pipe(out) != 0) return;
    const std::string config = std::string("--config-file=") + TEVO_TEST_PEERS_DIR + "/bluez_bus.conf";
    const std::string address = "--address=unix:dir=" + dir_;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::dup2(out[1], 1);
      ::execlp("dbus-daemon", "dbus-daemon", "--nofork", "--print-address=1", config.c_str(), address.c_str(),
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    char buf[512];
    std::string text;
    for (ssize_t n; text.find('\n') == std::string::npos && (n = ::read(out[0], buf, sizeof buf)) > 0;)
      text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    if (auto nl = text.find('\n'); nl != std::string::npos) address_ = text.substr(0, nl);
  }
  ~private_bus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  private_bus(const private_bus&) = delete;
  private_bus& operator=(const private_bus&) = delete;

  const std::string& address() const { return address_; }

 private:
  std::string dir_;
  std::string address_;
  pid_t pid_ = -1;
};

// A connection is opened by a thread that is not its owner (a Python thread in init_adapter, here
// the test's thread) and then driven by the BLE thread: the two never touch its libdbus state at
// once, so every opening says Hello to the bus (under ThreadSanitizer: without a report).
TEST(DbusConnection, OpensFromAnotherThreadThanItsOwner) {
  private_bus bus;
  if (bus.address().empty()) GTEST_SKIP() << "no dbus-daemon";
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
  struct unset_address {
    ~unset_address() { ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }
  } unset;
  // Never destroyed: the BLE thread may still be inside its wake-up after the last reply.
  static auto* caller_context = new asio::io_context;
  asio::io_context& caller = *caller_context;
  for (int i = 0; i < 50; ++i) {
    caller.restart();
    auto work = asio::make_work_guard(caller);
    std::optional<bool> said_hello;
    asio::co_spawn(
        caller,
        [&]() -> asio::awaitable<void> {
          asio::any_io_executor owner = tevo::ble::ble_thread_executor();
          dbus::connection::signal_handler on_signal = [](const dbus::message&) {};
          dbus::connection::disconnect_handler on_disconnect = [] {};
          auto opened =
              co_await dbus::connection::open_system_bus(std::move(owner), std::move(on_signal), std::move(on_disconnect));
          if (opened) {
            auto hello = co_await (*opened)->register_with_bus();
            said_hello = bool(hello);
          } else {
            said_hello = false;
          }
          work.reset();
        },
        asio::detached);
    caller.run();
    ASSERT_EQ(said_hello, std::optional<bool>(true)) << "opening " << i;
  }
}

}  // namespace
