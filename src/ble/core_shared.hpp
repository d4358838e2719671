// What the files of the BLE core share: the central's process-wide state, where its background
// tasks run, and pieces of their records. A task lets Python catch up with rt::deliveries_taken().
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "ble/central.hpp"
#include "ble/core.hpp"
#include "runtime/async_mutex.hpp"

namespace tevo::ble::detail {

// Stops the listener it belongs to by closing the listener's event stream, also when the stream
// is opened only after the stop.
class listener_control {
 public:
  void stop() {
    central::event_stream_ptr s;
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      s = stream_;
    }
    if (s) s->close();
  }
  void attach(const central::event_stream_ptr& s) {
    bool stopped;
    {
      std::lock_guard lock(mutex_);
      stopped = stopped_;
      stream_ = s;
    }
    if (stopped) s->close();
  }

 private:
  std::mutex mutex_;
  bool stopped_ = false;
  central::event_stream_ptr stream_;
};

struct central_state {
  rt::async_mutex adapter_mutex;  // guards adapter and listener
  std::optional<central::adapter> adapter;
  std::shared_ptr<listener_control> listener;  // the one running listener, under adapter_mutex

  rt::async_mutex scanning_mutex;  // guards scanning, scan_adapter and scan_generation
  bool scanning = false;
  // The adapter handle whose connection started the scan: BlueZ keeps the discovery session per
  // client connection, so only that connection can stop it.
  std::optional<central::adapter> scan_adapter;
  std::uint64_t scan_generation = 0;  // the bus generation the scan was started under

  // A scan whose bus connection or BlueZ went away has ended with it.
  bool scan_ended_by_bluez() const {
    return scanning && scan_adapter && central::bus_generation(*scan_adapter) != scan_generation;
  }

  std::mutex tasks_mutex;
  // The notification stream of each device's current connection, while its task runs.
  std::map<std::string, central::notification_stream_ptr, std::less<>> notification_tasks;
};

// Lives until the process ends; a forked child starts without an adapter, a scan or a task.
central_state& state();

// A name a peer gave, as a record shows it: "Some(\"...\")" (escaped) or "None".
std::string debug_name(const std::optional<std::string>& name);

bool is_vendor_service(const uuid128& u);

// Reports what a stream dropped because the callbacks fell behind: at most one record a second,
// and what is left when the stream ends.
class drop_report {
 public:
  explicit drop_report(std::string_view what) : what_(what) {}
  template <class T>
  void check(event_stream<T>& s, const std::string& source, bool last = false) {
    pending_ += s.take_dropped();
    if (pending_ > 0) report(source, last);
  }

 private:
  void report(const std::string& source, bool last);
  std::string_view what_;
  std::uint64_t pending_ = 0;
  std::chrono::steady_clock::time_point reported_{};
};

// The listener of one adapter, on the event stream its set-up opened.
asio::awaitable<void> central_event_listener(central::adapter a, std::shared_ptr<listener_control> control,
                                             central::result<central::event_stream_ptr> stream);
// Hands each notification of one connection of the device to its callback.
asio::awaitable<void> peripheral_notification_task(central::peripheral p,
                                                   central::result<central::notification_stream_ptr> opened);

}  // namespace tevo::ble::detail
