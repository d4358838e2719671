#include "ble/lib.hpp"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <new>

#include "log/log.hpp"
#include "runtime/per_epoch.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/runtime.hpp"

namespace tevo::ble {

namespace {

constexpr std::string_view log_target = "tevo_proto_sdk::ble::lib";

// One kind's delivery routine. The routine never changes once installed (every routine of a
// kind is the same), so an atomic is its content guard; the delivery lock serialises deliveries.
template <class Value>
struct delivery_slot {
  std::atomic<delivery_routine<Value>> routine{nullptr};
  std::mutex delivery;
};

struct delivery_slots {
#define TEVO_BLE_SLOT(kind, Value) delivery_slot<Value> kind;
  TEVO_BLE_CALLBACK_KINDS(TEVO_BLE_SLOT)
#undef TEVO_BLE_SLOT
};

// Deliveries may still run while the process ends: never destroyed. A forked child keeps the
// routines and gets delivery locks of its own.
delivery_slots& slots() {
  static auto* s = new rt::per_epoch<delivery_slots>;
  return s->get([](delivery_slots& parent, delivery_slots& child) {
#define TEVO_BLE_CARRY(kind, Value) child.kind.routine.store(parent.kind.routine.load());
    TEVO_BLE_CALLBACK_KINDS(TEVO_BLE_CARRY)
#undef TEVO_BLE_CARRY
  });
}

const std::string& id_text(const std::string& id) { return id; }
std::string id_text(const central::peripheral_id& id) { return id.text(); }

// `id` outlives the call and is no part of `value`. The id text is made only for a routine.
template <class Value, class Id>
void run(delivery_slot<Value>& slot, const Id& id, Value value) {
  std::lock_guard lock(slot.delivery);
  if (delivery_routine<Value> r = slot.routine.load(std::memory_order_acquire)) r(id_text(id), std::move(value));
}

// Writes of one device go one after another, so their pieces never interleave on the device. A
// device's lock lives while a write of it holds or waits for it.
class device_write_lock {
 public:
  explicit device_write_lock(std::string path) : path_(std::move(path)) {
    locks& l = all();
    std::lock_guard lock(l.mutex);
    entry& e = l.by_path[path_];
    if (!e.mutex) e.mutex = std::make_shared<rt::async_mutex>();
    ++e.users;
    mutex_ = e.mutex;
  }
  ~device_write_lock() {
    locks& l = all();
    std::lock_guard lock(l.mutex);
    auto it = l.by_path.find(path_);
    if (it != l.by_path.end() && --it->second.users == 0) l.by_path.erase(it);
  }
  device_write_lock(const device_write_lock&) = delete;
  device_write_lock& operator=(const device_write_lock&) = delete;

  rt::async_mutex& mutex() { return *mutex_; }

 private:
  struct entry {
    std::shared_ptr<rt::async_mutex> mutex;
    std::size_t users = 0;
  };
  struct locks {
    std::mutex mutex;
    std::map<std::string, entry, std::less<>> by_path;
  };
  // Writes may still end while the process ends: never destroyed; a forked child has its own.
  static locks& all() {
    static auto* s = new rt::per_epoch<locks>;
    return s->get();
  }

  std::string path_;
  std::shared_ptr<rt::async_mutex> mutex_;
};

// The central adapter; without one, the error record every device operation makes.
asio::awaitable<std::optional<central::adapter>> adapter_or_record() {
  auto adapter = co_await get_central_adapter();
  if (!adapter) TEVO_LOG_ERROR("No central adapter available.");
  co_return adapter;
}

}  // namespace

// ---- callback slots -------------------------------------------------------------------------------

#define TEVO_BLE_KIND_OPERATIONS(kind, Value)                                                        \
  void install_##kind##_routine(delivery_routine<Value> r) { slots().kind.routine.store(r); } \
  bool is_##kind##_callback_set() { return slots().kind.routine.load() != nullptr; }
TEVO_BLE_CALLBACK_KINDS(TEVO_BLE_KIND_OPERATIONS)
#undef TEVO_BLE_KIND_OPERATIONS

void run_device_discovered_callback(ScanResult result) {
  const std::string id = result.id;
  run(slots().device_discovered, id, std::move(result));
}

void run_scan_result_callback(ScanResult result) {
  const std::string id = result.id;
  run(slots().scan_result, id, std::move(result));
}

void run_connection_state_callback(const central::peripheral_id& id, ConnectionState state) {
  TEVO_LOG_DEBUG("run_connection_state_callback: ", id.text(), ", ", state);
  run(slots().connection_state, id, state);
}

void run_received_data_callback(const central::peripheral_id& id, received_values values) {
  run(slots().received_data, id, std::move(values));
}

void run_battery_level_callback(const central::peripheral_id& id, std::uint8_t level) {
  run(slots().battery_level, id, level);
}

void run_device_info_callback(const central::peripheral_id& id, BLEDeviceInfo info) {
  run(slots().device_info, id, std::move(info));
}

// ---- device operations ----------------------------------------------------------------------------

asio::awaitable<void> connect_ble(std::string id) {
  auto adapter = co_await adapter_or_record();
  if (!adapter) co_return;
  central::peripheral_id pid{id};
  TEVO_LOG_INFO("connect_ble, peripheral_id: ", pid);
  run_connection_state_callback(pid, ConnectionState::Connecting);
  // Connecting reaches Python before anything BlueZ reports about the device.
  co_await rt::deliveries_taken();
  auto connected = co_await connect_peripheral(*adapter, pid);
  if (connected) {
    TEVO_LOG_INFO("Successfully connected to peripheral: ", id);
    run_connection_state_callback(pid, ConnectionState::Connected);
  } else {
    TEVO_LOG_ERROR("Failed to connect to peripheral: ", connected.error());
    run_connection_state_callback(pid, ConnectionState::Disconnected);
  }
}

asio::awaitable<void> disconnect_ble(std::string id) {
  auto adapter = co_await adapter_or_record();
  if (!adapter) co_return;
  central::peripheral_id pid{std::move(id)};
  TEVO_LOG_INFO("disconnect_ble, peripheral_id: ", pid);
  run_connection_state_callback(pid, ConnectionState::Disconnecting);
  // Disconnecting reaches Python before the listener can report Disconnected.
  co_await rt::deliveries_taken();
  auto done = co_await disconnect_peripheral(*adapter, pid);
  if (done) {
    TEVO_LOG_INFO("Successfully disconnected from peripheral: ", pid);
  } else {
    TEVO_LOG_ERROR("Failed to disconnect from peripheral: ", done.error());
  }
}

asio::awaitable<void> write_value(std::string id, std::vector<std::uint8_t> data, std::uint8_t write_type) {
  auto adapter = co_await adapter_or_record();
  if (!adapter) co_return;
  central::peripheral_id pid{std::move(id)};
  TEVO_LOG_TRACE("write_value, peripheral_id: ", pid, ", data: ", log::hex_list{data});
  TEVO_LOG_TRACE("Writing value to peripheral...");
  device_write_lock device_lock(pid.path);
  auto held = co_await device_lock.mutex().lock();
  auto written = co_await write_to_peripheral(*adapter, pid, std::move(data), write_type);
  if (!written) TEVO_LOG_ERROR("Write value process failed: ", written.error());
}

}  // namespace tevo::ble

// ---- the exported entry point ---------------------------------------------------------------------

namespace {

// A disconnection that has not started: the id text is borrowed from the caller.
struct disconnect_operation {
  const char* id;
  std::size_t id_len;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) void* disconnect_ble(void* area, const char* id, std::size_t id_len) {
  return new (area) disconnect_operation{id, id_len};
}
