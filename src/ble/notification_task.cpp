// The notification task of one connection of a device.
#include "ble/core_shared.hpp"

#include <utility>
#include <vector>

#include "ble/lib.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"

namespace tevo::ble {

using namespace detail;

namespace {

constexpr std::string_view log_target = "tevo_proto_sdk::ble::core";

}  // namespace

namespace detail {

asio::awaitable<void> peripheral_notification_task(central::peripheral p,
                                                   central::result<central::notification_stream_ptr> opened) {
  // The device's entry goes with the task, unless a newer connection's task has taken it.
  struct task_end {
    std::string path;
    central::notification_stream_ptr stream;
    ~task_end() {
      if (!stream) return;
      std::lock_guard lock(state().tasks_mutex);
      auto it = state().notification_tasks.find(path);
      if (it != state().notification_tasks.end() && it->second == stream) state().notification_tasks.erase(it);
    }
  } end{p.id.path, opened ? *opened : nullptr};

  if (!opened) {
    TEVO_LOG_ERROR("Failed to process notifications data: ", opened.error());
    TEVO_LOG_ERROR("Failed to process notifications data: ", opened.error().text());
    co_return;
  }
  const central::peripheral_id id = p.id;
  auto props = co_await central::properties_of(p);
  if (!props) {
    TEVO_LOG_ERROR("Failed to process notifications data: ", props.error().text());
    (*opened)->close();
    co_return;
  }
  const std::string name = *props && (**props).local_name ? *(**props).local_name : "N/A";
  // Python may fall this many deliveries behind before the task waits for it; the task takes at
  // most this many notifications from the stream at a time, so the stream's bound stays the bound.
  constexpr std::size_t catch_up_window = 64;
  std::size_t delivered = 0;
  drop_report drops("notifications");
  received_values values;  // consecutive values of the receive characteristic, delivered together
  auto deliver_values = [&] {
    if (values.empty()) return;
    delivered += values.size();
    run_received_data_callback(id, std::exchange(values, {}));
  };

  for (;;) {
    std::vector<central::notification> batch = co_await (*opened)->next_batch(catch_up_window);
    if (batch.empty()) break;
    drops.check(**opened, name);
    for (central::notification& n : batch) {
      TEVO_LOG_TRACE("Received uuid: ", n.uuid, ", value: ", log::dec_list{n.value});
      if (n.uuid == VANTOR_RX_CHARACTERISTIC_UUID || n.uuid == PELMAR_RX_CHARACTERISTIC_UUID ||
          n.uuid == THIRD_VENDOR_RX_CHARACTERISTIC_UUID) {
        TEVO_LOG_TRACE(log::escaped{name}, ", Received data: ", log::dec_list{n.value});
        values.push_back(std::move(n.value));
      } else if (n.uuid == BATTERY_LEVEL_UUID) {
        deliver_values();  // what came before the level reaches Python before it
        if (n.value.empty()) {
          TEVO_LOG_DEBUG(log::escaped{name}, ", battery notification without a value");
          continue;
        }
        std::uint8_t level = n.value[0];
        TEVO_LOG_DEBUG(log::escaped{name}, ", battery level: ", level);
        run_battery_level_callback(id, level);
        ++delivered;
      }
    }
    deliver_values();
    if (delivered >= catch_up_window) {
      delivered = 0;
      co_await rt::deliveries_taken();
    }
  }
  drops.check(**opened, name, true);
}

}  // namespace detail

}  // namespace tevo::ble
