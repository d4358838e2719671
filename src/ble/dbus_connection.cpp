#include "ble/dbus_connection.hpp"

#include <sys/ioctl.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <vector>

#include <asio/bind_executor.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

#include "ble/event_stream.hpp"

namespace tevo::ble::dbus {

namespace {

constexpr const char* default_system_bus = "unix:path=/var/run/dbus/system_bus_socket";
// Reads of the socket one readiness event may take before the dispatch.
constexpr int max_read_rounds = 16;

bool bytes_waiting(asio::posix::stream_descriptor& d) {
  int n = 0;
  return d.is_open() && ::ioctl(d.native_handle(), FIONREAD, &n) == 0 && n > 0;
}

void init_threads_once() {
  static std::once_flag once;
  std::call_once(once, [] { dbus_threads_init_default(); });
}

template <class Handler>
struct reply_completion final : connection::pending_state {
  explicit reply_completion(Handler h) : handler(std::move(h)) {}
  void complete(result<message> r) override {
    auto ex = asio::get_associated_executor(handler);
    asio::post(ex, [h = std::move(handler), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
  }
  Handler handler;
};

// What a pending call carries through libdbus: the completion, called exactly once.
struct call_data {
  std::unique_ptr<connection::pending_state> state;
  void finish(result<message> r) {
    if (auto s = std::move(state)) s->finish(std::move(r));
  }
};

// The wait for a reply: 25 s, or what a test asked for.
int call_timeout_from_environment() {
  const char* env = std::getenv("TEVO_BLE_TEST_CALL_TIMEOUT_MS");
  if (!env || !*env) return default_call_timeout_ms;
  char* end = nullptr;
  long ms = std::strtol(env, &end, 10);
  return *end == '\0' && ms > 0 && ms <= default_call_timeout_ms ? static_cast<int>(ms) : default_call_timeout_ms;
}

void on_reply(DBusPendingCall* pending, void* data) {
  auto* cd = static_cast<call_data*>(data);
  message reply = message::steal(dbus_pending_call_steal_reply(pending));
  if (!reply) {
    cd->finish(unexpected{error{DBUS_ERROR_NO_REPLY, "No reply"}});
  } else if (reply.type() == DBUS_MESSAGE_TYPE_ERROR) {
    cd->finish(unexpected{reply.as_error()});
  } else {
    cd->finish(std::move(reply));
  }
}

void free_call_data(void* data) {
  auto* cd = static_cast<call_data*>(data);
  // A call dropped by libdbus without a reply (its connection freed) still completes.
  cd->finish(unexpected{error{DBUS_ERROR_DISCONNECTED, "Connection closed"}});
  delete cd;
}

}  // namespace

// A strand step that drives libdbus. What libdbus wants dispatched meanwhile is dispatched by the
// step; a step that ends without doing so (an early return, an exception) posts the dispatch.
struct connection::step {
  explicit step(connection& c) : c(c), outer(!std::exchange(c.in_step_, true)) {}
  ~step() {
    if (!outer) return;
    c.in_step_ = false;
    if (std::exchange(c.dispatch_wanted_, false)) c.post_dispatch();
  }
  step(const step&) = delete;
  step& operator=(const step&) = delete;
  connection& c;
  bool outer;
};

struct connection::fd_entry {
  explicit fd_entry(const strand_type& s, int fd) : descriptor(s, fd) {}
  asio::posix::stream_descriptor descriptor;
  std::vector<DBusWatch*> watches;
  bool reading = false;
  bool writing = false;
};

struct connection::timer_entry {
  timer_entry(const strand_type& s, DBusTimeout* t) : timer(s), timeout(t) {}
  asio::steady_timer timer;
  DBusTimeout* timeout;
  bool armed = false;
};

connection::connection(asio::any_io_executor ex) : strand_(asio::make_strand(std::move(ex))) {}

connection::~connection() {
  if (!conn_) return;
  // No handler of ours runs now (each holds the connection while it runs): the watches and timers
  // go first, so libdbus calls back into nothing that is gone.
  dbus_connection_remove_filter(conn_, &connection::filter, this);
  dbus_connection_set_dispatch_status_function(conn_, nullptr, nullptr, nullptr);
  dbus_connection_set_watch_functions(conn_, nullptr, nullptr, nullptr, nullptr, nullptr);
  dbus_connection_set_timeout_functions(conn_, nullptr, nullptr, nullptr, nullptr, nullptr);
  dbus_connection_close(conn_);
  dbus_connection_unref(conn_);
  for (auto& [fd, e] : fds_) {
    std::error_code ignored;
    e->descriptor.release();  // libdbus owns the socket
    (void)ignored;
  }
  for (auto& [t, e] : timers_) e->timer.cancel();
}

asio::awaitable<result<std::shared_ptr<connection>>> connection::open_system_bus(asio::any_io_executor ex,
                                                                                signal_handler on_signal,
                                                                                disconnect_handler on_disconnect) {
  init_threads_once();
  std::shared_ptr<connection> c(new connection(std::move(ex)));
  c->weak_self_ = c;
  c->call_timeout_ms_ = call_timeout_from_environment();
  // Set up on the strand: adding a watch arms a wait whose handler runs there, and libdbus may add
  // the next watch of the same socket meanwhile.
  auto failure = std::make_shared<std::exception_ptr>();
  auto attach_here = [c, failure, on_signal = std::move(on_signal), on_disconnect = std::move(on_disconnect)]() mutable {
    try {
      return c->attach(std::move(on_signal), std::move(on_disconnect));
    } catch (...) {  // rethrown below, on the caller's side
      *failure = std::current_exception();
      return result<void>(unexpected{error{}});
    }
  };
  auto attached = co_await c->run(std::move(attach_here));
  if (*failure) std::rethrow_exception(*failure);
  if (!attached) co_return unexpected{attached.error()};
  co_return c;
}

asio::awaitable<result<message>> connection::register_with_bus() {
  // Sent as an ordinary call, so nothing waits inside libdbus.
  auto hello = message::method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "Hello");
  return call(std::move(*hello));
}

result<void> connection::attach(signal_handler on_signal, disconnect_handler on_disconnect) {
  const char* env = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  std::string address = env && *env ? env : default_system_bus;
  DBusError err;
  dbus_error_init(&err);
  conn_ = dbus_connection_open_private(address.c_str(), &err);
  if (!conn_) {
    error e{err.name ? err.name : "", err.message ? err.message : "Failed to connect to the system bus"};
    dbus_error_free(&err);
    return unexpected{std::move(e)};
  }
  dbus_connection_set_exit_on_disconnect(conn_, FALSE);
  on_signal_ = std::move(on_signal);
  on_disconnect_ = std::move(on_disconnect);
  if (!dbus_connection_add_filter(conn_, &connection::filter, this, nullptr) ||
      !dbus_connection_set_watch_functions(conn_, &connection::add_watch, &connection::remove_watch,
                                           &connection::toggle_watch, this, nullptr) ||
      !dbus_connection_set_timeout_functions(conn_, &connection::add_timeout, &connection::remove_timeout,
                                             &connection::toggle_timeout, this, nullptr))
    throw std::bad_alloc();
  dbus_connection_set_dispatch_status_function(conn_, &connection::dispatch_status, this, nullptr);
  return {};
}

asio::awaitable<result<message>> connection::call(message msg, int timeout_ms, reply_hook on_reply) {
  auto self = shared_from_this();
  if (timeout_ms <= 0) timeout_ms = call_timeout_ms_;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(result<message>)>(
      [self, timeout_ms, on_reply = std::move(on_reply)](auto handler, message msg) mutable {
        using H = std::decay_t<decltype(handler)>;
        std::unique_ptr<pending_state> state = std::make_unique<reply_completion<H>>(std::move(handler));
        state->on_reply = std::move(on_reply);
        asio::post(self->strand_, [self, timeout_ms, msg = std::move(msg), state = std::move(state)]() mutable {
          // Nothing may escape a strand handler: it would end the thread that runs it.
          try {
            self->start_call(std::move(msg), timeout_ms, state);
          } catch (const std::exception& e) {
            if (state) state->finish(unexpected{error{"", e.what()}});
          }
        });
      },
      asio::use_awaitable, std::move(msg));
}

void connection::start_call(message msg, int timeout_ms, std::unique_ptr<pending_state>& state) {
  step stepping(*this);
  if (!connected_) {
    state->finish(unexpected{error{DBUS_ERROR_DISCONNECTED, "Not connected to the system bus"}});
    return;
  }
  DBusPendingCall* pending = nullptr;
  if (!dbus_connection_send_with_reply(conn_, msg.get(), &pending, timeout_ms)) throw std::bad_alloc();
  if (!pending) {
    state->finish(unexpected{error{DBUS_ERROR_DISCONNECTED, "Not connected to the system bus"}});
    return;
  }
  auto* cd = new call_data{std::move(state)};
  if (!dbus_pending_call_set_notify(pending, on_reply, cd, free_call_data)) {
    state = std::move(cd->state);
    delete cd;
    dbus_pending_call_cancel(pending);
    dbus_pending_call_unref(pending);
    throw std::bad_alloc();
  }
  // A reply that came before the notification was set is not announced: take it now.
  if (dbus_pending_call_get_completed(pending)) on_reply(pending, cd);
  dbus_pending_call_unref(pending);  // the connection keeps it until it completes
  dispatch_all();
}

void connection::dispatch_all() {
  if (!conn_) return;
  // Consumers of what the handlers push are woken once, after every message this read brought.
  held_wakes hold;
  while (dbus_connection_dispatch(conn_) == DBUS_DISPATCH_DATA_REMAINS) {
  }
  dispatch_wanted_ = false;  // what libdbus announced meanwhile was dispatched by the loop
}

// ---- watches ------------------------------------------------------------------------------------

dbus_bool_t connection::add_watch(DBusWatch* w, void* data) {
  auto* self = static_cast<connection*>(data);
  int fd = dbus_watch_get_unix_fd(w);
  auto& entry = self->fds_[fd];
  if (!entry) entry = std::make_shared<fd_entry>(self->strand_, fd);
  entry->watches.push_back(w);
  self->arm(entry);
  return TRUE;
}

void connection::remove_watch(DBusWatch* w, void* data) {
  auto* self = static_cast<connection*>(data);
  auto it = self->fds_.find(dbus_watch_get_unix_fd(w));
  if (it == self->fds_.end()) return;
  auto& ws = it->second->watches;
  std::erase(ws, w);
  if (ws.empty()) {
    it->second->descriptor.release();  // cancels the waits; libdbus owns the socket
    self->fds_.erase(it);
  }
}

void connection::toggle_watch(DBusWatch* w, void* data) {
  auto* self = static_cast<connection*>(data);
  auto it = self->fds_.find(dbus_watch_get_unix_fd(w));
  if (it != self->fds_.end()) self->arm(it->second);
}

void connection::arm(const std::shared_ptr<fd_entry>& e) {
  unsigned wanted = 0;
  for (DBusWatch* w : e->watches)
    if (dbus_watch_get_enabled(w)) wanted |= dbus_watch_get_flags(w);
  std::weak_ptr<connection> weak = weak_self_;
  if ((wanted & DBUS_WATCH_READABLE) && !e->reading) {
    e->reading = true;
    e->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                             asio::bind_executor(strand_, [weak, e](std::error_code ec) {
                               e->reading = false;
                               if (ec) return;
                               if (auto self = weak.lock()) self->handle_fd(e, DBUS_WATCH_READABLE);
                             }));
  }
  if ((wanted & DBUS_WATCH_WRITABLE) && !e->writing) {
    e->writing = true;
    e->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                             asio::bind_executor(strand_, [weak, e](std::error_code ec) {
                               e->writing = false;
                               if (ec) return;
                               if (auto self = weak.lock()) self->handle_fd(e, DBUS_WATCH_WRITABLE);
                             }));
  }
}

void connection::handle_fd(const std::shared_ptr<fd_entry>& e, unsigned flag) {
  step stepping(*this);
  // libdbus reads a few kilobytes at a time: while more has come meanwhile, it reads on (a bounded
  // number of times), so that one dispatch hands over what a burst brought in one go.
  for (int round = 1;; ++round) {
    const bool read = handle_watches(e, flag) && flag == DBUS_WATCH_READABLE;
    if (!read || round == max_read_rounds || !bytes_waiting(e->descriptor)) break;
  }
  dispatch_all();
  auto it = fds_.find(e->descriptor.is_open() ? e->descriptor.native_handle() : -1);
  if (it != fds_.end() && it->second == e) arm(e);
}

// True when a watch was handled.
bool connection::handle_watches(const std::shared_ptr<fd_entry>& e, unsigned flag) {
  bool handled = false;
  // Handling may remove watches: each one is looked up again before it is used.
  std::vector<DBusWatch*> ws = e->watches;
  for (DBusWatch* w : ws) {
    if (std::find(e->watches.begin(), e->watches.end(), w) == e->watches.end()) continue;
    if (dbus_watch_get_enabled(w) && (dbus_watch_get_flags(w) & flag)) {
      dbus_watch_handle(w, flag);
      handled = true;
    }
  }
  return handled;
}

// ---- timeouts -----------------------------------------------------------------------------------

dbus_bool_t connection::add_timeout(DBusTimeout* t, void* data) {
  auto* self = static_cast<connection*>(data);
  auto entry = std::make_shared<timer_entry>(self->strand_, t);
  self->timers_[t] = entry;
  self->arm_timer(entry);
  return TRUE;
}

void connection::remove_timeout(DBusTimeout* t, void* data) {
  auto* self = static_cast<connection*>(data);
  auto it = self->timers_.find(t);
  if (it == self->timers_.end()) return;
  it->second->timer.cancel();
  self->timers_.erase(it);
}

void connection::toggle_timeout(DBusTimeout* t, void* data) {
  auto* self = static_cast<connection*>(data);
  auto it = self->timers_.find(t);
  if (it == self->timers_.end()) return;
  it->second->timer.cancel();
  it->second->armed = false;
  self->arm_timer(it->second);
}

void connection::arm_timer(const std::shared_ptr<timer_entry>& t) {
  if (!dbus_timeout_get_enabled(t->timeout) || t->armed) return;
  t->armed = true;
  t->timer.expires_after(std::chrono::milliseconds(dbus_timeout_get_interval(t->timeout)));
  std::weak_ptr<connection> weak = weak_self_;
  t->timer.async_wait(asio::bind_executor(strand_, [weak, t](std::error_code ec) {
    if (ec) return;  // cancelled: whoever cancelled re-arms if needed
    t->armed = false;
    auto self = weak.lock();
    if (!self) return;
    auto it = self->timers_.find(t->timeout);
    if (it == self->timers_.end() || it->second != t) return;
    step stepping(*self);
    dbus_timeout_handle(t->timeout);
    self->dispatch_all();
    // libdbus timeouts repeat until removed.
    it = self->timers_.find(t->timeout);
    if (it != self->timers_.end() && it->second == t) self->arm_timer(t);
  }));
}

// ---- incoming messages --------------------------------------------------------------------------

void connection::dispatch_status(DBusConnection*, DBusDispatchStatus status, void* data) {
  if (status != DBUS_DISPATCH_DATA_REMAINS) return;
  auto* self = static_cast<connection*>(data);
  // The step under way dispatches before it ends: no post to the strand for it.
  if (self->in_step_) {
    self->dispatch_wanted_ = true;
    return;
  }
  self->post_dispatch();
}

void connection::post_dispatch() {
  // Called from inside libdbus: dispatch later, on the strand.
  asio::post(strand_, [weak = weak_self_] {
    auto s = weak.lock();
    if (!s) return;
    step stepping(*s);
    s->dispatch_all();
  });
}

DBusHandlerResult connection::filter(DBusConnection*, DBusMessage* m, void* data) {
  auto* self = static_cast<connection*>(data);
  if (dbus_message_is_signal(m, DBUS_INTERFACE_LOCAL, "Disconnected")) {
    if (self->connected_.exchange(false)) {
      if (self->on_disconnect_) self->on_disconnect_();
    }
    return DBUS_HANDLER_RESULT_HANDLED;
  }
  if (dbus_message_get_type(m) == DBUS_MESSAGE_TYPE_SIGNAL && self->on_signal_) {
    message msg = message::steal(dbus_message_ref(m));
    try {
      self->on_signal_(msg);
    } catch (const std::exception&) {
      // Only a failed allocation gets here; the signal is lost, libdbus must not see it.
    }
    return DBUS_HANDLER_RESULT_HANDLED;  // no object of ours takes signals: libdbus need not look
  }
  return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

}  // namespace tevo::ble::dbus
