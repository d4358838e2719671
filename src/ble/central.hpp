// The BLE central over BlueZ: a manager opens its own private system-bus connection, whose object
// tree gives the adapters, their events and the peripherals with their GATT characteristics.
// Handles are cheap shared references to that connection; it stays open while any handle lives.
//
// Every operation is a coroutine that may run on any thread of the module; the connection's
// strand, on the BLE thread, is the only place libdbus and the object tree are touched.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "ble/dbus_message.hpp"
#include "ble/enums.hpp"
#include "ble/event_stream.hpp"
#include "ble/uuid.hpp"

namespace tevo::ble::central {

using bytes = std::vector<std::uint8_t>;
using error = dbus::error;
template <class T>
using result = dbus::result<T>;

class bus;

// A peripheral by its BlueZ object path ("/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF"). The path is
// whatever the caller gave; lookups refuse one that is not a valid object path.
struct peripheral_id {
  std::string path;
  // The path without "/org/bluez/": the id the callbacks report.
  std::string text() const;
};

struct adapter {
  std::shared_ptr<bus> conn;
  std::string path;
};

struct event {
  enum class kind {
    state_update,
    device_discovered,
    device_updated,
    device_connected,
    device_disconnected,
    manufacturer_data,
    service_data,
    services,
  };
  kind what;
  peripheral_id id;
  CentralAdapterState state = CentralAdapterState::Unknown;
  std::map<std::uint16_t, bytes> manufacturer_data;
  std::map<std::string, bytes> service_data;
  std::vector<uuid128> services;
  // A disconnection that abandon() asked for: the set-up that failed reports it itself.
  bool abandoned = false;
};

struct properties {
  std::string address;
  std::optional<std::string> local_name;
  std::optional<std::int16_t> rssi;
  std::vector<uuid128> services;
  std::map<std::uint16_t, bytes> manufacturer_data;
  std::map<std::string, bytes> service_data;
  bool connected = false;
};

struct characteristic {
  uuid128 uuid;
  uuid128 service_uuid;
  std::uint8_t properties = 0;  // the GATT properties byte
  std::string path;
  // A set orders characteristics by UUID, then by service UUID.
  bool operator<(const characteristic& o) const {
    return uuid != o.uuid ? uuid < o.uuid : service_uuid < o.service_uuid;
  }
};
using characteristic_set = std::set<characteristic>;

struct peripheral {
  std::shared_ptr<bus> conn;
  peripheral_id id;
  characteristic_set characteristics;  // filled by discover_services
};

struct notification {
  uuid128 uuid;
  bytes value;
};

using event_stream_ptr = std::shared_ptr<event_stream<event>>;
using notification_stream_ptr = std::shared_ptr<event_stream<notification>>;

enum class write_type : std::uint8_t { with_response = 0, without_response = 1 };

class manager {
 public:
  // Opens a new private system-bus connection and reads BlueZ's objects. Fails when the bus cannot
  // be reached or BlueZ does not answer.
  static asio::awaitable<result<manager>> create();
  // Every object with org.bluez.Adapter1, in path order; empty is no failure.
  asio::awaitable<result<std::vector<adapter>>> adapters() const;

 private:
  std::shared_ptr<bus> conn_;
};

// Changes when the adapter's bus connection is lost or BlueZ leaves the bus: what BlueZ kept for
// this client (a discovery session) has ended with the value it was started under. Safe from any
// thread.
std::uint64_t bus_generation(const adapter& a);

// "hci0 (usb:v1D6Bp0246d0540)": the adapter's node name and its modalias.
asio::awaitable<result<std::string>> describe(const adapter& a);
// The adapter's events from now on, in the order BlueZ reports them; the stream closes when the
// bus connection is lost. Closing it from this side unsubscribes.
asio::awaitable<result<event_stream_ptr>> events(const adapter& a);
// Fails for a path that is no valid object path or names no device of this adapter.
asio::awaitable<result<peripheral>> find_peripheral(const adapter& a, const peripheral_id& id);
// Nothing when BlueZ no longer knows the device.
asio::awaitable<result<std::optional<properties>>> properties_of(const peripheral& p);
struct connect_outcome {
  result<void> done;
  // BlueZ answered our Connect with success: a failure after that is one of the wait for the
  // services, and the link BlueZ opened for us is ours to close.
  bool accepted = false;
};
// Connects and returns once BlueZ reports the services resolved. The wait ends early when the
// device disconnects or disappears, and after a bounded time.
asio::awaitable<connect_outcome> connect(const peripheral& p);
asio::awaitable<result<void>> disconnect(const peripheral& p);
// Disconnects a device whose set-up failed after BlueZ accepted our Connect, when it is still
// connected. The event that reports the disconnection is marked `abandoned`.
asio::awaitable<void> abandon(const peripheral& p);
asio::awaitable<result<void>> discover_services(peripheral& p);
asio::awaitable<result<void>> subscribe(const peripheral& p, const characteristic& c);
// The value read. BlueZ announces a value it read like a notification, just before its answer:
// that announcement never reaches the notification streams.
asio::awaitable<result<bytes>> read(const peripheral& p, const characteristic& c);
asio::awaitable<result<void>> write(const peripheral& p, const characteristic& c, std::span<const std::uint8_t> data,
                                    write_type type);
// The notifications of every subscribed characteristic; the stream closes when the device
// disconnects or disappears or the bus connection is lost.
asio::awaitable<result<notification_stream_ptr>> notifications(const peripheral& p);
// Powers the adapter on, sets the discovery filter to the service UUIDs and starts discovery.
asio::awaitable<result<void>> start_scan(const adapter& a, const std::vector<uuid128>& services);
asio::awaitable<result<void>> stop_scan(const adapter& a);

// Debug forms for log records.
void append(std::string& out, const peripheral_id& id);
void append(std::string& out, const characteristic& c);
std::string debug_text(const std::map<std::uint16_t, bytes>& manufacturer_data);
std::string debug_text(const std::map<std::string, bytes>& service_data);
std::string debug_text(const std::vector<uuid128>& uuids);

}  // namespace tevo::ble::central
