/*
 * Keeps an in-memory mirror of BlueZ's D-Bus objects, keyed by object path, each holding whichever
 * of the adapter, device, GATT service, GATT characteristic and descriptor interfaces it has. load
 * rebuilds the whole mirror from a reply laid out as path, then interfaces, then properties, and
 * reports nothing. apply keeps it current from InterfacesAdded, InterfacesRemoved and
 * PropertiesChanged signals and returns the changes worth reporting. Both go through
 * add_interfaces and the per-interface apply_* helpers, which decode one property at a time and
 * fall back to a default when a value is missing or has the wrong type.
 */
#include "ble/bluez.hpp"

#include "log/log.hpp"

namespace tevo::ble::bluez {
namespace {

constexpr std::string_view log_target = "tevo_proto_sdk::ble::bluez";

using dbus::reader;

// Maps one BlueZ Flags string to its bit in the characteristic's properties mask. An unknown flag
// gives 0, so OR-ing it in changes nothing.
std::uint8_t flag_bit(std::string_view flag) {
  if (flag == "broadcast") return 0x01;
  if (flag == "read") return 0x02;
  if (flag == "write-without-response") return prop_write_without_response;
  if (flag == "write") return prop_write;
  if (flag == "notify") return prop_notify;
  if (flag == "indicate") return 0x20;
  if (flag == "authenticated-signed-writes") return 0x40;
  if (flag == "extended-properties") return 0x80;
  return 0;
}

// A value that is not a string array gives an empty list. Strings that do not parse as a UUID are
// dropped one by one, so {"bad", valid} yields one entry.
std::vector<uuid128> read_uuids(const reader& value) {
  std::vector<std::string> texts;
  std::vector<uuid128> out;
  if (!value.string_array(texts)) return out;
  for (const auto& t : texts)
    if (auto u = uuid128::parse(t)) out.push_back(*u);
  return out;
}

// a{qv} with byte arrays inside the variants (ManufacturerData).
std::map<std::uint16_t, bytes> read_manufacturer_data(const reader& value) {
  std::map<std::uint16_t, bytes> out;
  // A value that is not an array reads as no data at all, the same as an invalidated property.
  if (value.type() != DBUS_TYPE_ARRAY) return out;
  for (reader entries = value.recurse(); entries.type() == DBUS_TYPE_DICT_ENTRY; entries.next()) {
    reader entry = entries.recurse();
    std::int64_t id = 0;
    // A company id is 16 bits: a wider number names no company, it is not one to cut short.
    if (!entry.integer(id)) {
      TEVO_LOG_DEBUG("Skipped a ManufacturerData entry: its company id is not a 16-bit number");
      continue;
    }
    // For example, id 70000 would wrap to 4464 and overwrite that company's entry, so it is
    // skipped instead.
    if (id < 0 || id > 0xFFFF) {
      TEVO_LOG_DEBUG("Skipped a ManufacturerData entry: company id ", id, " is not a 16-bit number");
      continue;
    }
    entry.next();
    bytes data;
    if (entry.type() != DBUS_TYPE_VARIANT || !entry.recurse().byte_array(data)) {
      TEVO_LOG_DEBUG("Skipped a ManufacturerData entry: the data of company id ", id, " is not a byte array");
      continue;
    }
    // If a company id appears twice, the later entry wins.
    out[static_cast<std::uint16_t>(id)] = std::move(data);
  }
  return out;
}

// a{sv} with byte arrays inside the variants (ServiceData).
std::map<std::string, bytes> read_service_data(const reader& value) {
  std::map<std::string, bytes> out;
  if (value.type() != DBUS_TYPE_ARRAY) return out;
  for (reader entries = value.recurse(); entries.type() == DBUS_TYPE_DICT_ENTRY; entries.next()) {
    reader entry = entries.recurse();
    std::string key;
    // Entries whose key is not a string or whose value is not a variant are skipped. A repeated
    // key keeps the last data.
    if (!entry.string(key)) continue;
    entry.next();
    if (entry.type() != DBUS_TYPE_VARIANT) continue;
    bytes data;
    if (entry.recurse().byte_array(data)) out[key] = std::move(data);
  }
  return out;
}

// Each apply_* sets one property from its value, or resets it when `value` is null (invalidated).
// Returns the change it makes, if it is one the central reports on its own.
std::optional<change::kind> apply_adapter(Adapter1& a, std::string_view name, const reader* value) {
  std::string s;
  bool b = false;
  if (name == "Powered") {
    bool before = a.powered;
    a.powered = value && value->boolean(b) && b;
    if (a.powered != before) return change::kind::adapter_powered;
  } else if (name == "Discovering") {
    a.discovering = value && value->boolean(b) && b;
  } else if (name == "Address") {
    a.address = value && value->string(s) ? s : "";
  } else if (name == "Name") {
    a.name = value && value->string(s) ? s : "";
  } else if (name == "Modalias") {
    a.modalias = value && value->string(s) ? s : "";
  }
  return std::nullopt;
}

// Connected and ServicesResolved report only when they flip. UUIDs, ManufacturerData and
// ServiceData report on every write, even if the content is unchanged. Every other name, including
// unknown ones, reports device_updated, which apply merges into one change per signal. A reset
// Name or RSSI becomes an empty optional rather than "" or 0.
std::optional<change::kind> apply_device(Device1& d, std::string_view name, const reader* value) {
  std::string s;
  bool b = false;
  std::int64_t i = 0;
  if (name == "Adapter") {
    d.adapter = value && value->string(s) ? s : "";
  } else if (name == "Address") {
    d.address = value && value->string(s) ? s : "";
  } else if (name == "Name") {
    d.name.reset();
    if (value && value->string(s)) d.name = s;
  } else if (name == "RSSI") {
    d.rssi.reset();
    if (value && value->integer(i)) d.rssi = static_cast<std::int16_t>(i);
  } else if (name == "UUIDs") {
    d.uuids = value ? read_uuids(*value) : std::vector<uuid128>{};
    return change::kind::services;
  } else if (name == "ManufacturerData") {
    d.manufacturer_data = value ? read_manufacturer_data(*value) : std::map<std::uint16_t, bytes>{};
    return change::kind::manufacturer_data;
  } else if (name == "ServiceData") {
    d.service_data = value ? read_service_data(*value) : std::map<std::string, bytes>{};
    return change::kind::service_data;
  } else if (name == "Connected") {
    bool before = d.connected;
    d.connected = value && value->boolean(b) && b;
    if (d.connected != before) return change::kind::device_connected;
    return std::nullopt;
  } else if (name == "ServicesResolved") {
    bool before = d.services_resolved;
    d.services_resolved = value && value->boolean(b) && b;
    if (d.services_resolved != before) return change::kind::services_resolved;
    return std::nullopt;
  }
  return change::kind::device_updated;
}

// Service properties are kept for lookups but never produce a change.
void apply_service(GattService1& g, std::string_view name, const reader* value) {
  std::string s;
  if (name == "UUID") {
    g.uuid = {};
    if (value && value->string(s))
      if (auto u = uuid128::parse(s)) g.uuid = *u;
  } else if (name == "Device") {
    g.device = value && value->string(s) ? s : "";
  }
}

// Flags is rebuilt from zero on each write, so a flag dropped by BlueZ clears its bit.
std::optional<change::kind> apply_characteristic(GattCharacteristic1& c, std::string_view name, const reader* value) {
  std::string s;
  if (name == "UUID") {
    c.uuid = {};
    if (value && value->string(s))
      if (auto u = uuid128::parse(s)) c.uuid = *u;
  } else if (name == "Service") {
    c.service = value && value->string(s) ? s : "";
  } else if (name == "Flags") {
    std::vector<std::string> flags;
    c.properties = 0;
    if (value && value->string_array(flags))
      for (const auto& f : flags) c.properties |= flag_bit(f);
  } else if (name == "Value") {
    bytes v;
    // A mistyped Value keeps the previous bytes instead of wiping them.
    if (value && !value->byte_array(v)) {
      TEVO_LOG_DEBUG("Skipped a Value of characteristic ", c.uuid, ": not a byte array");
      return std::nullopt;
    }
    c.value = std::move(v);
    // An invalidated Value empties the stored bytes but reports no change.
    if (!value) return std::nullopt;  // invalidated: no value came
    return change::kind::value;
  }
  return std::nullopt;
}

// Calls f(name, value reader) for each entry of an a{sv}.
template <class F>
void for_each_property(reader dict, F f) {
  if (dict.type() != DBUS_TYPE_ARRAY) return;
  for (reader entries = dict.recurse(); entries.type() == DBUS_TYPE_DICT_ENTRY; entries.next()) {
    reader entry = entries.recurse();
    std::string_view name;
    if (!entry.string(name)) continue;
    entry.next();
    if (entry.type() != DBUS_TYPE_VARIANT) continue;
    reader value = entry.recurse();
    f(name, &value);
  }
}

// A null out means the caller collects nothing, which is how load builds the tree without
// reporting.
void push(std::vector<change>* out, change::kind k, const std::string& path, bool flag = false) {
  if (out) out->push_back(change{k, path, flag});
}

}  // namespace

// True only for a strict descendant. "/a/b/c" is below "/a/b", but "/a/bc" is not, because it is
// not followed by '/'. "/a/b" itself is not below "/a/b", because the size must be greater.
bool is_below(std::string_view path, std::string_view parent) {
  return path.size() > parent.size() && path.substr(0, parent.size()) == parent && path[parent.size()] == '/';
}

const object* object_tree::find(std::string_view path) const {
  auto it = objects_.find(path);
  return it == objects_.end() ? nullptr : &it->second;
}

void object_tree::load(const dbus::message& reply) {
  // Cleared first, so objects absent from the reply disappear. A reply that is not an array leaves
  // the tree empty.
  objects_.clear();
  reader args(reply);
  if (args.type() != DBUS_TYPE_ARRAY) return;
  for (reader entries = args.recurse(); entries.type() == DBUS_TYPE_DICT_ENTRY; entries.next()) {
    reader entry = entries.recurse();
    std::string path;
    if (!entry.string(path)) continue;
    entry.next();
    add_interfaces(path, entry, nullptr);
  }
}

void object_tree::add_interfaces(const std::string& path, reader dict, std::vector<change>* out) {
  if (dict.type() != DBUS_TYPE_ARRAY) return;
  // The entry is created here and erased at the end if no known interface landed on it.
  object& obj = objects_[path];
  for (reader entries = dict.recurse(); entries.type() == DBUS_TYPE_DICT_ENTRY; entries.next()) {
    reader entry = entries.recurse();
    std::string interface;
    if (!entry.string(interface)) continue;
    entry.next();
    if (interface == adapter_interface) {
      // Each interface listed is rebuilt from scratch, so properties missing from this dict get
      // defaults rather than keeping old values. The adapter's Powered change is discarded here.
      obj.adapter.emplace();
      for_each_property(entry, [&](std::string_view n, const reader* v) { apply_adapter(*obj.adapter, n, v); });
    } else if (interface == device_interface) {
      bool existed = obj.device.has_value();
      // device_added is reported only when the path had no device before. A re-add replaces the
      // device's properties but reports only the state it now carries.
      obj.device.emplace();
      for_each_property(entry, [&](std::string_view n, const reader* v) { apply_device(*obj.device, n, v); });
      if (!existed) push(out, change::kind::device_added, path);
      // A device that appears already carrying advertisement data reports it like an update.
      if (!obj.device->manufacturer_data.empty()) push(out, change::kind::manufacturer_data, path);
      if (!obj.device->service_data.empty()) push(out, change::kind::service_data, path);
      if (!obj.device->uuids.empty()) push(out, change::kind::services, path);
      // The flag is true here: the device arrives already connected or already resolved.
      if (obj.device->connected) push(out, change::kind::device_connected, path, true);
      if (obj.device->services_resolved) push(out, change::kind::services_resolved, path, true);
    } else if (interface == gatt_service_interface) {
      obj.gatt_service.emplace();
      for_each_property(entry, [&](std::string_view n, const reader* v) { apply_service(*obj.gatt_service, n, v); });
    } else if (interface == gatt_characteristic_interface) {
      obj.characteristic.emplace();
      for_each_property(entry,
                        [&](std::string_view n, const reader* v) { apply_characteristic(*obj.characteristic, n, v); });
    } else if (interface == gatt_descriptor_interface) {
      obj.descriptor = true;
    }
  }
  if (obj.empty()) objects_.erase(path);
}

std::vector<change> object_tree::apply(const dbus::message& signal) {
  std::vector<change> out;
  std::string_view iface = signal.interface();
  std::string_view member = signal.member();
  reader args(signal);
  if (iface == object_manager_interface && member == "InterfacesAdded") {
    std::string path;
    // InterfacesAdded carries the path first, then the same interfaces dict that load reads.
    if (!args.string(path)) return out;
    args.next();
    add_interfaces(path, args, &out);
  } else if (iface == object_manager_interface && member == "InterfacesRemoved") {
    std::string path;
    std::vector<std::string> interfaces;
    if (!args.string(path)) return out;
    args.next();
    if (!args.string_array(interfaces)) return out;
    auto it = objects_.find(path);
    // Removals for a path not in the mirror report nothing.
    if (it == objects_.end()) return out;
    object& obj = it->second;
    for (const auto& i : interfaces) {
      if (i == adapter_interface) {
        obj.adapter.reset();
      } else if (i == device_interface && obj.device) {
        bool was_connected = obj.device->connected;
        obj.device.reset();
        // The flag tells listeners whether the device was connected when it vanished.
        push(&out, change::kind::device_removed, path, was_connected);
      } else if (i == gatt_service_interface) {
        obj.gatt_service.reset();
      } else if (i == gatt_characteristic_interface) {
        obj.characteristic.reset();
      } else if (i == gatt_descriptor_interface) {
        obj.descriptor = false;
      }
    }
    // The path leaves the mirror once its last known interface is gone.
    if (obj.empty()) objects_.erase(it);
  } else if (iface == properties_interface && member == "PropertiesChanged") {
    // Every notification comes this way: nothing is copied that the change does not keep.
    auto it = objects_.find(signal.path());
    // Property changes for a path not yet added are dropped, so they are not replayed when
    // InterfacesAdded arrives later.
    if (it == objects_.end()) return out;
    const std::string& path = it->first;
    object& obj = it->second;
    std::string_view interface;
    if (!args.string(interface)) return out;
    args.next();
    // Copies the reader positioned at the changed a{sv}, then advances args to the invalidated
    // name list. That list is read lazily, after the changed properties, so a name present in both
    // ends up reset.
    reader changed = args;
    args.next();
    auto invalidated = [&args] {
      std::vector<std::string> names;
      args.string_array(names);
      return names;
    };

    bool updated = false;
    // flag_of runs after the property is applied, so the flag carries the new value.
    // device_updated results only set a marker, so several plain property updates in one signal
    // yield a single device_updated.
    auto note = [&](std::optional<change::kind> k, auto flag_of) {
      if (!k) return;
      if (*k == change::kind::device_updated) {
        updated = true;
        return;
      }
      push(&out, *k, path, flag_of());
    };
    if (interface == adapter_interface && obj.adapter) {
      auto& a = *obj.adapter;
      auto f = [&] { return a.powered; };
      for_each_property(changed, [&](std::string_view n, const reader* v) { note(apply_adapter(a, n, v), f); });
      for (const auto& n : invalidated()) note(apply_adapter(a, n, nullptr), f);
    } else if (interface == device_interface && obj.device) {
      auto& d = *obj.device;
      std::string current;
      // current names the property being applied, so the flag is the new Connected or
      // ServicesResolved value and false for any other property.
      auto f = [&] { return current == "Connected" ? d.connected : current == "ServicesResolved" && d.services_resolved; };
      for_each_property(changed, [&](std::string_view n, const reader* v) {
        current = n;
        note(apply_device(d, n, v), f);
      });
      for (const auto& n : invalidated()) {
        current = n;
        note(apply_device(d, n, nullptr), f);
      }
      // Pushed after all per-property changes of this signal, at most once.
      if (updated) push(&out, change::kind::device_updated, path);
    } else if (interface == gatt_service_interface && obj.gatt_service) {
      for_each_property(changed, [&](std::string_view n, const reader* v) { apply_service(*obj.gatt_service, n, v); });
    } else if (interface == gatt_characteristic_interface && obj.characteristic) {
      auto& c = *obj.characteristic;
      // Characteristic changes always carry a false flag.
      auto f = [] { return false; };
      for_each_property(changed, [&](std::string_view n, const reader* v) { note(apply_characteristic(c, n, v), f); });
    }
  }
  // An empty result means nothing reportable happened, even if the mirror itself changed.
  return out;
}

}  // namespace tevo::ble::bluez
