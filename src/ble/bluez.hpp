// BlueZ's objects as this module sees them, one record per D-Bus interface, kept in a tree built
// from GetManagedObjects and kept current from InterfacesAdded, InterfacesRemoved and
// PropertiesChanged. The tree belongs to its connection's strand; each change it applies is
// reported as a list of changes for the central to turn into events.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ble/dbus_message.hpp"
#include "ble/uuid.hpp"

namespace tevo::ble::bluez {

inline constexpr const char* service = "org.bluez";
inline constexpr const char* adapter_interface = "org.bluez.Adapter1";
inline constexpr const char* device_interface = "org.bluez.Device1";
inline constexpr const char* gatt_service_interface = "org.bluez.GattService1";
inline constexpr const char* gatt_characteristic_interface = "org.bluez.GattCharacteristic1";
inline constexpr const char* gatt_descriptor_interface = "org.bluez.GattDescriptor1";
inline constexpr const char* object_manager_interface = "org.freedesktop.DBus.ObjectManager";
inline constexpr const char* properties_interface = "org.freedesktop.DBus.Properties";

using bytes = std::vector<std::uint8_t>;

struct Adapter1 {
  std::string address;
  std::string name;
  std::string modalias;
  bool powered = false;
  bool discovering = false;
};

struct Device1 {
  std::string adapter;  // object path
  std::string address;
  std::optional<std::string> name;
  std::optional<std::int16_t> rssi;
  std::vector<uuid128> uuids;
  std::map<std::uint16_t, bytes> manufacturer_data;
  std::map<std::string, bytes> service_data;
  bool connected = false;
  bool services_resolved = false;
};

struct GattService1 {
  uuid128 uuid;
  std::string device;  // object path
};

// GATT characteristic property bits, as BlueZ names them in Flags.
inline constexpr std::uint8_t prop_write_without_response = 0x04;
inline constexpr std::uint8_t prop_write = 0x08;
inline constexpr std::uint8_t prop_notify = 0x10;

struct GattCharacteristic1 {
  uuid128 uuid;
  std::string service;  // object path
  std::uint8_t properties = 0;
  bytes value;
};

struct object {
  std::optional<Adapter1> adapter;
  std::optional<Device1> device;
  std::optional<GattService1> gatt_service;
  std::optional<GattCharacteristic1> characteristic;
  bool descriptor = false;
  bool empty() const { return !adapter && !device && !gatt_service && !characteristic && !descriptor; }
};

// What one update changed.
struct change {
  enum class kind {
    adapter_powered,      // path: adapter; flag: Powered
    device_added,         // path: device
    device_removed,       // path: device; flag: it was connected
    device_updated,       // path: device (any other property)
    device_connected,     // path: device; flag: Connected
    services_resolved,    // path: device; flag: ServicesResolved
    manufacturer_data,    // path: device
    service_data,         // path: device
    services,             // path: device (UUIDs)
    value,                // path: characteristic (a notification or a read)
  };
  kind what;
  std::string path;
  bool flag = false;
};

class object_tree {
 public:
  // Replaces the tree with the reply of GetManagedObjects (a{oa{sa{sv}}}).
  void load(const dbus::message& reply);
  // Applies an ObjectManager or Properties signal; other messages change nothing.
  std::vector<change> apply(const dbus::message& signal);
  // Forgets everything (the connection is gone).
  void clear() { objects_.clear(); }

  const object* find(std::string_view path) const;
  const std::map<std::string, object, std::less<>>& objects() const { return objects_; }

 private:
  void add_interfaces(const std::string& path, dbus::reader dict, std::vector<change>* out);
  std::map<std::string, object, std::less<>> objects_;
};

// True when `path` lies below `parent` ("/a/b" is below "/a").
bool is_below(std::string_view path, std::string_view parent);

}  // namespace tevo::ble::bluez
