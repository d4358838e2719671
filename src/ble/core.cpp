#include "ble/core.hpp"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "ble/bluez.hpp"
#include "ble/epoch_state.hpp"
#include "ble/lib.hpp"
#include "log/log.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/runtime.hpp"

namespace tevo::ble {

namespace {

constexpr std::string_view log_target = "tevo_proto_sdk::ble::core";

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
  rt::async_mutex adapter_mutex;  // CENTRAL_ADAPTER
  std::optional<central::adapter> adapter;
  std::shared_ptr<listener_control> listener;  // the one running listener, under adapter_mutex

  rt::async_mutex scanning_mutex;  // IS_SCANNING
  bool scanning = false;
  // The adapter handle whose connection started the scan: BlueZ keeps the discovery session per
  // client connection, so only that connection can stop it.
  std::optional<central::adapter> scan_adapter;
  std::uint64_t scan_epoch = 0;  // the session epoch the scan was started under

  // A scan whose bus connection or BlueZ went away has ended with it.
  bool scan_ended_by_bluez() const {
    return scanning && scan_adapter && central::session_epoch(*scan_adapter) != scan_epoch;
  }

  std::mutex tasks_mutex;
  // The notification stream of each device's current connection, while its task runs.
  std::map<std::string, central::notification_stream_ptr, std::less<>> notification_tasks;
};

std::atomic<const task_hooks*> g_hooks{nullptr};

asio::any_io_executor task_executor() {
  const task_hooks* h = g_hooks.load(std::memory_order_acquire);
  return h && h->executor ? h->executor() : rt::executor();
}

asio::awaitable<void> pace() {
  const task_hooks* h = g_hooks.load(std::memory_order_acquire);
  if (h && h->pace) co_await h->pace();
}

// Lives until the process ends; a forked child starts without an adapter, a scan or a task.
central_state& state() {
  static epoch_state<central_state> s;
  return s.get();
}

std::string debug_name(const std::optional<std::string>& name) {
  if (!name) return "None";
  return log::concat("Some(\"", log::escaped{*name}, "\")");
}

// Reports what a stream dropped because the callbacks fell behind: at most one record a second,
// and what is left when the stream ends.
class drop_report {
 public:
  explicit drop_report(std::string_view what) : what_(what) {}
  template <class T>
  void check(event_stream<T>& s, const std::string& source, bool last = false) {
    pending_ += s.take_dropped();
    if (pending_ == 0) return;
    auto now = std::chrono::steady_clock::now();
    if (!last && now - reported_ < std::chrono::seconds(1)) return;
    TEVO_LOG_WARN("The callbacks fell behind: dropped ", pending_, " oldest ", what_, " of ", log::escaped{source});
    pending_ = 0;
    reported_ = now;
  }

 private:
  std::string_view what_;
  std::uint64_t pending_ = 0;
  std::chrono::steady_clock::time_point reported_{};
};

// Bytes as UTF-8 text, each maximal ill-formed subsequence replaced by U+FFFD.
std::string utf8_lossy(const std::vector<std::uint8_t>& b) {
  static constexpr char replacement[] = "\xEF\xBF\xBD";
  std::string out;
  std::size_t i = 0;
  while (i < b.size()) {
    std::uint8_t lead = b[i];
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      len = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      len = 3;
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      len = 4;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    }
    std::size_t j = i + 1;
    bool ok = len > 0;
    for (std::size_t k = 1; ok && k < len; ++k, ++j) {
      std::uint8_t min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
      if (j >= b.size() || b[j] < min || b[j] > max) ok = false;
      if (!ok) break;
    }
    if (ok) {
      out.append(reinterpret_cast<const char*>(b.data() + i), len);
      i += len;
    } else {
      out += replacement;
      i = j > i + 1 ? j : i + 1;
    }
  }
  return out;
}

bool is_vendor_service(const uuid128& u) {
  return u == VANTOR_SERVICE_UUID || u == PELMAR_SERVICE_UUID || u == THIRD_VENDOR_SERVICE_UUID;
}

// ---- the central event listener ---------------------------------------------------------------

asio::awaitable<void> report_discovered(const central::adapter& a, const central::event& ev) {
  if (!is_device_discovered_callback_set()) co_return;
  if (!co_await is_scanning()) co_return;
  auto p = co_await central::find_peripheral(a, ev.id);
  if (!p) co_return;
  auto props = co_await central::properties_of(*p);
  if (!props || !*props) co_return;
  const central::properties& pr = **props;
  run_device_discovered_callback(ScanResult{ev.id.text(), pr.local_name.value_or("N/A"), pr.rssi.value_or(0), false, 0});
}

asio::awaitable<void> report_scan(const central::adapter& a, const central::event& ev) {
  if (!is_scan_result_callback_set()) co_return;
  if (!co_await is_scanning()) co_return;
  TEVO_LOG_TRACE("ManufacturerDataAdvertisement: ", ev.id, ", ", central::debug_text(ev.manufacturer_data));
  auto p = co_await central::find_peripheral(a, ev.id);
  if (!p) co_return;
  auto props = co_await central::properties_of(*p);
  if (!props || !*props) co_return;
  const central::properties& pr = **props;
  std::string id = ev.id.text();
  std::int16_t rssi = pr.rssi.value_or(0);
  classification c = classify(pr.services, ev.manufacturer_data);
  TEVO_LOG_INFO("Device address: ", id, ", name: ", debug_name(pr.local_name), ", RSSI: ", rssi,
                ", is_in_pairing_mode: ", c.is_in_pairing_mode, ", battery_level: ", c.battery_level);
  run_scan_result_callback(ScanResult{std::move(id), pr.local_name.value_or("N/A"), rssi, c.is_in_pairing_mode,
                                      c.battery_level});
}

asio::awaitable<void> handle_event(const central::adapter& a, const central::event& ev) {
  using k = central::event::kind;
  switch (ev.what) {
    case k::state_update: TEVO_LOG_INFO("Central StateUpdate: ", ev.state); break;
    case k::device_discovered:
      TEVO_LOG_INFO("DeviceDiscovered: ", ev.id);
      co_await report_discovered(a, ev);
      break;
    case k::device_updated: TEVO_LOG_TRACE("DeviceUpdated: ", ev.id); break;
    case k::device_connected: TEVO_LOG_INFO("DeviceConnected: ", ev.id); break;
    case k::device_disconnected:
      TEVO_LOG_INFO("DeviceDisconnected: ", ev.id);
      // A set-up that failed closed this link itself and reports it.
      if (!ev.abandoned) run_connection_state_callback(ev.id, ConnectionState::Disconnected);
      break;
    case k::manufacturer_data:
      TEVO_LOG_DEBUG("ManufacturerDataAdvertisement: ", ev.id, ", ", central::debug_text(ev.manufacturer_data));
      co_await report_scan(a, ev);
      break;
    case k::service_data:
      TEVO_LOG_TRACE("ServiceDataAdvertisement: ", ev.id, ", ", central::debug_text(ev.service_data));
      break;
    case k::services: TEVO_LOG_TRACE("ServicesAdvertisement: ", ev.id, ", ", central::debug_text(ev.services)); break;
  }
}

// `stream` was opened by the set-up before it completed, so no event after it is missed.
asio::awaitable<void> central_event_listener(central::adapter a, std::shared_ptr<listener_control> control,
                                             central::result<central::event_stream_ptr> stream) {
  TEVO_LOG_INFO("Starting central event listener...");
  TEVO_LOG_INFO("Initializing central event listener...");
  if (!stream) {
    TEVO_LOG_WARN("Failed to initialize event listener: ", stream.error().text());
    co_return;
  }
  control->attach(*stream);
  TEVO_LOG_INFO("central.events listener started.");
  drop_report drops("events");
  while (auto ev = co_await (*stream)->next()) {
    drops.check(**stream, a.path);
    co_await handle_event(a, *ev);
    co_await pace();
  }
  drops.check(**stream, a.path, true);
  TEVO_LOG_INFO("central.events stopped.");
}

// ---- the notification task --------------------------------------------------------------------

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

}  // namespace

asio::awaitable<void> deliveries_taken() { co_await pace(); }

void install_task_hooks(task_hooks hooks) { g_hooks.store(new task_hooks(hooks), std::memory_order_release); }

// ---- constants ----------------------------------------------------------------------------------

const uuid128 VANTOR_SERVICE_UUID = *uuid128::parse("0d740001-d26f-4dbb-95e8-a4f5c55c57a9");
const uuid128 PELMAR_SERVICE_UUID = *uuid128::parse("4de50001-a20c-ae01-bf63-0242ac130002");
const uuid128 THIRD_VENDOR_SERVICE_UUID = *uuid128::parse("4de5a20c-0001-ae0b-bf63-0242ac130002");
const uuid128 VANTOR_RX_CHARACTERISTIC_UUID = *uuid128::parse("0d740003-d26f-4dbb-95e8-a4f5c55c57a9");
const uuid128 PELMAR_RX_CHARACTERISTIC_UUID = *uuid128::parse("4de50003-a20c-ae01-bf63-0242ac130002");
const uuid128 THIRD_VENDOR_RX_CHARACTERISTIC_UUID = *uuid128::parse("4de5a20c-0003-ae0b-bf63-0242ac130002");
const uuid128 BATTERY_LEVEL_UUID = uuid128::from_short(0x2A19);

void append(std::string& out, const BLEDeviceInfo& info) {
  auto field = [&](const char* name, const std::string& v, bool last) {
    out += name;
    out += ": \"";
    log::append(out, log::escaped{v});
    out += last ? "\"" : "\", ";
  };
  out += "BLEDeviceInfo { ";
  field("manufacturer", info.manufacturer, false);
  field("model", info.model, false);
  field("serial", info.serial, false);
  field("hardware", info.hardware, false);
  field("firmware", info.firmware, true);
  out += " }";
}

// ---- adapter ------------------------------------------------------------------------------------

asio::awaitable<std::optional<central::adapter>> get_central_adapter() {
  auto lock = co_await state().adapter_mutex.lock();
  co_return state().adapter;
}

asio::awaitable<bool> is_scanning() {
  auto lock = co_await state().scanning_mutex.lock();
  co_return state().scanning;
}

asio::awaitable<result<void, error_text>> init_central_adapter() {
  auto m = co_await central::manager::create();
  if (!m) co_return unexpected{m.error().text()};
  auto adapters = co_await m->adapters();
  if (!adapters) co_return unexpected{adapters.error().text()};
  if (adapters->empty()) co_return unexpected{error_text("No Bluetooth adapters found.")};
  central::adapter chosen = adapters->front();

  if (log::enabled(log::level::info, log_target)) {
    auto text = co_await central::describe(chosen);
    if (!text) co_return unexpected{text.error().text()};
    TEVO_LOG_INFO("Using adapter: ", *text);
  }
  if (log::enabled(log::level::debug, log_target)) {
    for (std::size_t i = 1; i < adapters->size(); ++i) {
      auto text = co_await central::describe((*adapters)[i]);
      if (!text) co_return unexpected{text.error().text()};
      TEVO_LOG_DEBUG("Other adapter: ", *text);
    }
  }

  // The listener's events are subscribed to before the set-up completes: a scan started right
  // after it misses nothing.
  auto stream = co_await central::events(chosen);
  auto lock = co_await state().adapter_mutex.lock();
  state().adapter = chosen;
  TEVO_LOG_INFO("Central adapter initialized.");
  // One listener at a time: the one started before ends, so each event is handled once.
  if (state().listener) state().listener->stop();
  state().listener = std::make_shared<listener_control>();
  rt::spawn_detached(task_executor(), "central_event_listener",
                     central_event_listener(chosen, state().listener, std::move(stream)));
  co_return result<void, error_text>{};
}

// ---- scanning -----------------------------------------------------------------------------------

asio::awaitable<result<void, error_text>> start_scan_with_uuids(std::vector<uuid128> uuids) {
  TEVO_LOG_INFO("start_scan_with_uuids: ", central::debug_text(uuids));
  central_state& s = state();
  auto scanning = co_await s.scanning_mutex.lock();
  if (s.scan_ended_by_bluez()) {
    s.scanning = false;
    s.scan_adapter.reset();
  }
  if (s.scanning) co_return unexpected{error_text("Scan already running.")};
  auto adapter_lock = co_await s.adapter_mutex.lock();
  if (!s.adapter) co_return unexpected{error_text("Central adapter not initialized.")};
  std::uint64_t epoch = central::session_epoch(*s.adapter);
  auto started = co_await central::start_scan(*s.adapter, uuids);
  s.scanning = started.has_value();
  if (!started) co_return unexpected{started.error().text()};
  s.scan_adapter = s.adapter;
  s.scan_epoch = epoch;
  co_return result<void, error_text>{};
}

asio::awaitable<result<void, error_text>> stop_scan() {
  TEVO_LOG_INFO("stop_scan");
  central_state& s = state();
  auto scanning = co_await s.scanning_mutex.lock();
  if (!s.scanning) co_return unexpected{error_text("Scan not running.")};
  auto adapter_lock = co_await s.adapter_mutex.lock();
  if (!s.adapter) co_return unexpected{error_text("Central adapter not initialized.")};
  const central::adapter& a = s.scan_adapter ? *s.scan_adapter : *s.adapter;
  auto stopped = co_await central::stop_scan(a);
  if (!stopped) {
    // A scan that BlueZ no longer has is not left standing in the way of the next start.
    if (s.scan_ended_by_bluez()) {
      s.scanning = false;
      s.scan_adapter.reset();
    }
    co_return unexpected{stopped.error().text()};
  }
  s.scanning = false;
  s.scan_adapter.reset();
  co_return result<void, error_text>{};
}

// ---- classification -----------------------------------------------------------------------------

classification classify(const std::vector<uuid128>& services,
                        const std::map<std::uint16_t, std::vector<std::uint8_t>>& manufacturer_data) {
  bool is_vntr = false;
  bool is_pelmar = false;
  for (const auto& u : services) {
    is_vntr = is_vntr || u == VANTOR_SERVICE_UUID;
    is_pelmar = is_pelmar || u == PELMAR_SERVICE_UUID;
  }
  if (!is_vntr && !is_pelmar) return {};
  TEVO_LOG_WARN("is_vntr: ", is_vntr, ", is_pelmar: ", is_pelmar);
  auto it = manufacturer_data.find(VENDOR_COMPANY_ID);
  if (it == manufacturer_data.end()) it = manufacturer_data.find(VENDOR_COMPANY_ID_SWAPPED);
  if (it == manufacturer_data.end()) {
    TEVO_LOG_WARN("No manufacturer data found.");
    return {};
  }
  const auto& data = it->second;
  if (is_vntr && data.size() >= 2) return {data[0], data[1] == 1};
  if (is_pelmar && data.size() >= 8) return {data[6], data[7] == 1};
  return {};
}

// ---- one device ---------------------------------------------------------------------------------

const central::characteristic* find_tx(const central::characteristic_set& set) {
  for (const auto& c : set)
    if (is_vendor_service(c.service_uuid) && (c.properties & bluez::prop_write)) return &c;
  return nullptr;
}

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
    rt::spawn_detached(task_executor(), "peripheral_notification_task",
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
  co_return utf8_lossy(*value);
}

asio::awaitable<result<void, error_text>> disconnect_peripheral(const central::adapter& a,
                                                                const central::peripheral_id& id) {
  auto found = co_await central::find_peripheral(a, id);
  if (!found) co_return unexpected{error_text("Peripheral not found.")};
  auto done = co_await central::disconnect(*found);
  if (!done) co_return unexpected{done.error().text()};
  co_return result<void, error_text>{};
}

asio::awaitable<result<void, error_text>> write_to_peripheral(const central::adapter& a, const central::peripheral_id& id,
                                                              std::vector<std::uint8_t> data, std::uint8_t write_type) {
  TEVO_LOG_TRACE("Writing value to peripheral: ", id, ", data: ", log::hex_list{data});
  auto found = co_await central::find_peripheral(a, id);
  if (!found) co_return unexpected{error_text("Peripheral not found.")};
  auto discovered = co_await central::discover_services(*found);
  if (!discovered) co_return unexpected{discovered.error().text()};
  const central::characteristic* tx = find_tx(found->characteristics);
  if (!tx) {
    std::string text = log::concat("TX characteristic not found for peripheral: ", id);
    TEVO_LOG_ERROR(text);
    co_return unexpected{std::move(text)};
  }
  auto type = write_type == 0 ? central::write_type::with_response : central::write_type::without_response;
  for (std::size_t at = 0; at < data.size(); at += WRITE_CHUNK_SIZE) {
    std::size_t n = std::min(WRITE_CHUNK_SIZE, data.size() - at);
    auto written = co_await central::write(*found, *tx, std::span(data).subspan(at, n), type);
    if (!written) {
      TEVO_LOG_WARN("Failed to write value to peripheral: ", id, ", error: ", written.error());
      co_return unexpected{written.error().text()};
    }
  }
  co_return result<void, error_text>{};
}

}  // namespace tevo::ble
