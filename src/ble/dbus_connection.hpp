// A private connection to the D-Bus system bus, driven by the executor it is opened with (the BLE
// thread's), without a thread of its own.
//
// libdbus is used only from the connection's strand: its socket is watched with async waits on
// the file descriptor, its timeouts are Asio timers, replies arrive through pending-call
// notifications, and signals are handed to one handler on the strand; the consumers of what that
// handler pushes to event streams are woken once all messages of a read were handed over. Nothing
// ever waits inside libdbus. The connection never ends the process when the bus goes away.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "ble/dbus_message.hpp"

namespace tevo::ble::dbus {

// Method calls wait this long for their reply unless told otherwise. Tests shorten it with
// TEVO_BLE_TEST_CALL_TIMEOUT_MS, read when a connection opens.
inline constexpr int default_call_timeout_ms = 25000;

class connection : public std::enable_shared_from_this<connection> {
 public:
  using strand_type = asio::strand<asio::any_io_executor>;
  // Called on the strand for every signal the connection receives.
  using signal_handler = std::function<void(const message&)>;
  // Called on the strand once, when the connection to the bus is lost.
  using disconnect_handler = std::function<void()>;

  // Connects to the system bus ($DBUS_SYSTEM_BUS_ADDRESS or the standard socket), on the strand:
  // the connection's first watches are armed there, so no other thread ever touches its libdbus
  // state. The handlers are installed before the first message can arrive; register() must follow
  // before any call.
  static asio::awaitable<result<std::shared_ptr<connection>>> open_system_bus(asio::any_io_executor ex,
                                                                             signal_handler on_signal,
                                                                             disconnect_handler on_disconnect);
  // Says Hello to the bus, which wants it before anything else.
  asio::awaitable<result<message>> register_with_bus();

  ~connection();
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  // Called on the strand with a call's outcome, in order with the signals around its reply, before
  // the caller resumes (or with the connection gone, from its destructor).
  using reply_hook = std::function<void(const result<message>&)>;

  // Sends a method call and completes with its reply, or with the error of an error reply, of a
  // timeout or of a lost connection. A timeout of 0 is the connection's default.
  asio::awaitable<result<message>> call(message msg, int timeout_ms = 0, reply_hook on_reply = nullptr);
  //
  // g++ 12 destroys a temporary argument of a co_awaited call twice: callers pass named values
  // (moved), never temporaries with a destructor.

  // Runs `f` on the strand (where the connection's own state may be touched) and completes with
  // its result. `f` must not throw.
  template <class F>
  asio::awaitable<std::invoke_result_t<F>> run(F f);

  const strand_type& strand() const noexcept { return strand_; }
  // False once the bus connection is lost. Safe from any thread.
  bool connected() const noexcept { return connected_.load(std::memory_order_acquire); }

  struct pending_state;
  struct fd_entry;
  struct timer_entry;

 private:
  explicit connection(asio::any_io_executor ex);

  void start_call(message msg, int timeout_ms, std::unique_ptr<pending_state>& state);
  int call_timeout_ms_ = default_call_timeout_ms;
  result<void> attach(signal_handler on_signal, disconnect_handler on_disconnect);
  void dispatch_all();
  void arm(const std::shared_ptr<fd_entry>& e);
  void handle_fd(const std::shared_ptr<fd_entry>& e, unsigned flag);
  bool handle_watches(const std::shared_ptr<fd_entry>& e, unsigned flag);
  void arm_timer(const std::shared_ptr<timer_entry>& t);

  static dbus_bool_t add_watch(DBusWatch* w, void* data);
  static void remove_watch(DBusWatch* w, void* data);
  static void toggle_watch(DBusWatch* w, void* data);
  static dbus_bool_t add_timeout(DBusTimeout* t, void* data);
  static void remove_timeout(DBusTimeout* t, void* data);
  static void toggle_timeout(DBusTimeout* t, void* data);
  static void dispatch_status(DBusConnection* c, DBusDispatchStatus status, void* data);
  static DBusHandlerResult filter(DBusConnection* c, DBusMessage* m, void* data);

  strand_type strand_;
  DBusConnection* conn_ = nullptr;
  std::weak_ptr<connection> weak_self_;
  std::map<int, std::shared_ptr<fd_entry>> fds_;
  std::map<DBusTimeout*, std::shared_ptr<timer_entry>> timers_;
  signal_handler on_signal_;
  disconnect_handler on_disconnect_;
  std::atomic<bool> connected_{true};
  // While a strand step drives libdbus (reads, calls, timeouts), data libdbus has to dispatch is
  // only noted; the step dispatches it before it ends, without a post to the strand for it.
  struct step;
  bool in_step_ = false;
  bool dispatch_wanted_ = false;
  void post_dispatch();

  template <class Handler>
  friend struct reply_completion;
};

// Hands a reply to an awaiting coroutine on its own executor.
struct connection::pending_state {
  virtual ~pending_state() = default;
  virtual void complete(result<message> r) = 0;
  void finish(result<message> r) {
    if (on_reply) on_reply(r);
    complete(std::move(r));
  }
  reply_hook on_reply;
};

template <class F>
asio::awaitable<std::invoke_result_t<F>> connection::run(F f) {
  using R = std::invoke_result_t<F>;
  auto self = shared_from_this();
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
      [self](auto handler, F f) {
        asio::post(self->strand_, [h = std::move(handler), f = std::move(f)]() mutable {
          R r = f();
          auto ex = asio::get_associated_executor(h);
          asio::post(ex, [h = std::move(h), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
        });
      },
      asio::use_awaitable, std::move(f));
}

}  // namespace tevo::ble::dbus
