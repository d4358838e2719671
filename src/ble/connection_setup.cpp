// Connecting a device: the link, its characteristics, battery and device information, and the
// start of its notification task.
#include "ble/core_shared.hpp"

#include <map>

#include "ble/ble_thread.hpp"
#include "ble/bluez.hpp"
#include "ble/lib.hpp"
#include "log/log.hpp"
#include "utils/utf8.hpp"
#include "runtime/runtime.hpp"

namespace tevo::ble {

using namespace detail;

namespace {

constexpr std::string_view log_target = "tevo_proto_sdk::ble::core";

}  // namespace

// Subscribes to the battery level and reads it once; failures are only logged.
asio::awaitable<void> set_up_battery(const central::peripheral& p) {
  const central::characteristic* battery = nullptr;
  for (const auto& c : p.characteristics)
    if (c.uuid == BATTERY_LEVEL_UUID) {
      battery = &c;
      break;
    }
  if (!battery) {
    TEVO_LOG_INFO("Battery characteristic not found.");
  } else {
    auto sub = co_await central::subscribe(p, *battery);
    if (!sub) TEVO_LOG_ERROR("Failed to subscribe to battery characteristic: ", sub.error());
    auto level = co_await central::read(p, *battery);
    if (!level) {
      TEVO_LOG_ERROR("Failed to read battery level: ", level.error());
    } else if (level->empty()) {
      TEVO_LOG_DEBUG("Battery level read without a value.");
    } else {
      TEVO_LOG_INFO("Read battery level: ", (*level)[0]);
    }
  }
}

// Reads the Device Information texts and hands them to the device-info callback.
asio::awaitable<void> deliver_device_info(const central::peripheral& p) {
  {
    BLEDeviceInfo info;
    info.manufacturer = co_await read_characteristic_string(p, uuid128::from_short(0x2A29));
    info.model = co_await read_characteristic_string(p, uuid128::from_short(0x2A24));
    info.serial = co_await read_characteristic_string(p, uuid128::from_short(0x2A25));
    info.hardware = co_await read_characteristic_string(p, uuid128::from_short(0x2A27));
    info.firmware = co_await read_characteristic_string(p, uuid128::from_short(0x2A26));
    TEVO_LOG_INFO("Device info: ", info);
    run_device_info_callback(p.id, std::move(info));
  }
}

// Chooses RX and TX, subscribes, reads the battery level and the device information. The
// notification stream `stream` is opened first, so no early notification is lost.
asio::awaitable<result<void, error_text>> set_up_characteristics(central::peripheral& p,
                                                                  central::result<central::notification_stream_ptr>& stream) {
  for (const auto& c : p.characteristics) TEVO_LOG_DEBUG("Characteristic: ", c.uuid);
  const central::characteristic* rx = nullptr;
  for (const auto& c : p.characteristics)
    if (is_vendor_service(c.service_uuid) && (c.properties & bluez::prop_notify)) {
      rx = &c;
      break;
    }
  if (!rx) {
    co_return unexpected{error_text("Notification characteristic not found")};
  }
  const central::characteristic* tx = find_tx(p.characteristics);
  if (!tx) {
    co_return unexpected{error_text("Write characteristic not found")};
  }
  TEVO_LOG_DEBUG("RX Characteristic: ", *rx);
  TEVO_LOG_DEBUG("TX Characteristic: ", *tx);

  stream = co_await central::notifications(p);
  auto subscribed = co_await central::subscribe(p, *rx);
  if (!subscribed) {
    TEVO_LOG_ERROR("Failed to subscribe to RX characteristic: ", subscribed.error());
    co_return unexpected{subscribed.error().text()};
  }
  TEVO_LOG_DEBUG("Subscribed to RX characteristic.");

  co_await set_up_battery(p);
  if (is_device_info_callback_set()) co_await deliver_device_info(p);
  co_return result<void, error_text>{};
}

asio::awaitable<result<void, error_text>> connect_peripheral(const central::adapter& a,
                                                             const central::peripheral_id& id) {
  auto found = co_await central::find_peripheral(a, id);
  if (!found) co_return unexpected{error_text("Peripheral not found.")};
  central::peripheral& p = *found;

  // A Connect that BlueZ refused (in progress, already connected, any error of the call) leaves
  // the link alone: it may be another call's. Once BlueZ accepted ours, a failure closes it.
  auto connected = co_await central::connect(p);
  if (!connected.done) {
    if (connected.accepted) co_await central::abandon(p);
    co_return unexpected{connected.done.error().text()};
  }
  auto discovered = co_await central::discover_services(p);
  if (!discovered) {
    co_await central::abandon(p);
    co_return unexpected{discovered.error().text()};
  }

  central::result<central::notification_stream_ptr> stream = unexpected{central::error{"", "not opened"}};
  auto close_stream = [&] {
    if (stream) (*stream)->close();
  };
  auto set_up = co_await set_up_characteristics(p, stream);
  if (!set_up) {
    close_stream();
    co_await central::abandon(p);
    co_return set_up;
  }

  // One notification task per connection of a device: a second connect over the same link keeps
  // the running task; a new link gets its own at once, while the old one may still drain.
  bool start = true;
  if (stream) {
    std::lock_guard lock(state().tasks_mutex);
    central::notification_stream_ptr& running = state().notification_tasks[p.id.path];
    if (running && !running->closed())
      start = false;
    else
      running = *stream;
  }
  if (start) {
    rt::spawn_detached(ble_thread_executor(), "peripheral_notification_task",
                       peripheral_notification_task(p, std::move(stream)));
  } else {
    close_stream();
  }
  co_return result<void, error_text>{};
}

asio::awaitable<std::string> read_characteristic_string(const central::peripheral& p, const uuid128& uuid) {
  const central::characteristic* found = nullptr;
  for (const auto& c : p.characteristics)
    if (c.uuid == uuid) {
      found = &c;
      break;
    }
  if (!found) co_return std::string();
  auto value = co_await central::read(p, *found);
  if (!value) co_return std::string();
  co_return utils::utf8_lossy(*value);
}

}  // namespace tevo::ble
