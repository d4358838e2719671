// The notification task of one connection of a device.
#include "ble/core_shared.hpp"

#include "ble/lib.hpp"
#include "log/log.hpp"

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
  // Python may fall this many deliveries behind before the task waits for it.
  constexpr unsigned pace_window = 64;
  unsigned delivered = 0;
  drop_report drops("notifications");

  while (auto n = co_await (*opened)->next()) {
    drops.check(**opened, name);
    TEVO_LOG_TRACE("Received uuid: ", n->uuid, ", value: ", log::dec_list{n->value});
    if (n->uuid == VANTOR_RX_CHARACTERISTIC_UUID || n->uuid == PELMAR_RX_CHARACTERISTIC_UUID ||
        n->uuid == THIRD_VENDOR_RX_CHARACTERISTIC_UUID) {
      TEVO_LOG_TRACE(log::escaped{name}, ", Received data: ", log::dec_list{n->value});
      run_received_data_callback(id, std::move(n->value));
      if (++delivered % pace_window == 0) co_await pace();
    } else if (n->uuid == BATTERY_LEVEL_UUID) {
      if (n->value.empty()) {
        TEVO_LOG_DEBUG(log::escaped{name}, ", battery notification without a value");
        continue;
      }
      std::uint8_t level = n->value[0];
      TEVO_LOG_DEBUG(log::escaped{name}, ", battery level: ", level);
      run_battery_level_callback(id, level);
      if (++delivered % pace_window == 0) co_await pace();
    }
  }
  drops.check(**opened, name, true);
}

}  // namespace detail

}  // namespace tevo::ble
