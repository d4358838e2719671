/*
 * Builds D-Bus signals shaped like the ones BlueZ sends, using raw libdbus appends, and feeds them
 * to bluez::object_tree::apply. Each test then checks two things: the kinds of change that apply
 * returned, and what find(dev_path) shows for the device afterwards. The iter helper wraps one
 * DBusMessageIter, and nested signatures are built from the inside out by nested lambdas. signal()
 * creates the message and gives the args callback an append iterator. device_added() wraps a
 * property dict in an InterfacesAdded signal for dev_path under the Device1 interface.
 */
#include "ble/bluez.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace tevo::ble;
using bluez::change;
using dbus::message;

// Every helper and test uses this single object path, so find(dev_path) reads back whatever the
// signals built.
const std::string dev_path = "/org/bluez/hci0/dev_C0_FF_EE_00_00_01";

// Raw libdbus appends, for the shapes BlueZ sends.
struct iter {
  // For a nested container, dbus_message_iter_open_container fills in a fresh iter's it.
  DBusMessageIter it;
  // libdbus takes the address of the value, so a string or object path is passed as the address of
  // its char pointer.
  void basic(int type, const void* v) { dbus_message_iter_append_basic(&it, type, v); }
  void str(const char* s) { basic(DBUS_TYPE_STRING, &s); }
  void boolean(bool b) {
    // libdbus reads booleans as dbus_bool_t, so the bool is first copied into one.
    dbus_bool_t v = b;
    basic(DBUS_TYPE_BOOLEAN, &v);
  }
  void container(int type, const char* sig, const std::function<void(iter&)>& body) {
    iter sub;
    // The signature is nullptr for dict entries. It must name the content type for variants and
    // arrays, such as "s" or "{sv}".
    dbus_message_iter_open_container(&it, type, sig, &sub.it);
    body(sub);
    // Closing comes after body has run, which commits everything the body appended into the parent
    // container.
    dbus_message_iter_close_container(&it, &sub.it);
  }
  // One a{sv} entry.
  void prop(const char* name, const char* sig, const std::function<void(iter&)>& value) {
    // The variant's sig must match what value appends; for example, "s" goes with str and "n" goes
    // with an int16.
    container(DBUS_TYPE_DICT_ENTRY, nullptr, [&](iter& e) {
      e.str(name);
      e.container(DBUS_TYPE_VARIANT, sig, value);
    });
  }
  void bytes(const std::vector<std::uint8_t>& b) {
    container(DBUS_TYPE_ARRAY, "y", [&](iter& a) {
      const std::uint8_t* p = b.data();
      // The count is in elements, not bytes, and the element pointer is passed by address.
      dbus_message_iter_append_fixed_array(&a.it, DBUS_TYPE_BYTE, &p, static_cast<int>(b.size()));
    });
  }
};

message signal(const std::string& path, const char* interface, const char* member,
               const std::function<void(iter&)>& args) {
  message m = message::steal(dbus_message_new_signal(path.c_str(), interface, member));
  iter i;
  dbus_message_iter_init_append(m.get(), &i.it);
  args(i);
  return m;
}

message device_added(const std::function<void(iter&)>& props) {
  // Argument layout: an object path, then a{sa{sv}} holding a single entry that maps the Device1
  // interface to the props callback's a{sv}.
  return signal("/", bluez::object_manager_interface, "InterfacesAdded", [&](iter& i) {
    const char* path = dev_path.c_str();
    i.basic(DBUS_TYPE_OBJECT_PATH, &path);
    i.container(DBUS_TYPE_ARRAY, "{sa{sv}}", [&](iter& ifaces) {
      ifaces.container(DBUS_TYPE_DICT_ENTRY, nullptr, [&](iter& e) {
        e.str(bluez::device_interface);
        e.container(DBUS_TYPE_ARRAY, "{sv}", props);
      });
    });
  });
}

// Builds the a{qv} value with one entry: a uint16 company key and a variant holding ay.
void manufacturer_data(iter& v, std::uint16_t company, const std::vector<std::uint8_t>& data) {
  v.container(DBUS_TYPE_ARRAY, "{qv}", [&](iter& a) {
    a.container(DBUS_TYPE_DICT_ENTRY, nullptr, [&](iter& e) {
      e.basic(DBUS_TYPE_UINT16, &company);
      e.container(DBUS_TYPE_VARIANT, "ay", [&](iter& var) { var.bytes(data); });
    });
  });
}

// Reducing the changes to their kinds lets one EXPECT_EQ check both which changes were reported
// and their order.
std::vector<change::kind> kinds(const std::vector<change>& cs) {
  std::vector<change::kind> out;
  for (const auto& c : cs) out.push_back(c.what);
  return out;
}

TEST(BleBluez, ADeviceThatAppearsWithDataCountsAsAnAdvertisement) {
  bluez::object_tree tree;
  auto changes = tree.apply(device_added([](iter& p) {
    p.prop("Name", "s", [](iter& v) { v.str("Cap"); });
    p.prop("RSSI", "s", [](iter& v) { v.str("not a number"); });  // a wrong type is left out
    p.prop("UUIDs", "as", [](iter& v) {
      v.container(DBUS_TYPE_ARRAY, "s", [](iter& a) {
        a.str("0d740001-d26f-4dbb-95e8-a4f5c55c57a9");
        a.str("junk");
      });
    });
    p.prop("ManufacturerData", "a{qv}", [](iter& v) { manufacturer_data(v, 0x524B, {0x55, 0x01}); });
  }));
  // The order is device, then manufacturer data, then services, even though UUIDs were appended
  // before ManufacturerData.
  EXPECT_EQ(kinds(changes), (std::vector{change::kind::device_added, change::kind::manufacturer_data,
                                         change::kind::services}));
  const bluez::object* obj = tree.find(dev_path);
  ASSERT_TRUE(obj && obj->device);
  EXPECT_EQ(obj->device->name, "Cap");
  EXPECT_FALSE(obj->device->rssi);
  // Of the two strings, only the one that parses as a UUID is kept.
  ASSERT_EQ(obj->device->uuids.size(), 1u);
  EXPECT_EQ(obj->device->uuids[0].text(), "0d740001-d26f-4dbb-95e8-a4f5c55c57a9");
  EXPECT_EQ(obj->device->manufacturer_data.at(0x524B), (std::vector<std::uint8_t>{0x55, 0x01}));
}

TEST(BleBluez, PropertiesChangedReportsWhatChangedAndRemovalEndsTheDevice) {
  bluez::object_tree tree;
  tree.apply(device_added([](iter& p) { p.prop("Name", "s", [](iter& v) { v.str("Cap"); }); }));
  // This signal comes from the device path itself, not from "/". Its arguments are the interface,
  // the changed a{sv}, and the invalidated names.
  auto changes = tree.apply(signal(dev_path, bluez::properties_interface, "PropertiesChanged", [](iter& i) {
    i.str(bluez::device_interface);
    i.container(DBUS_TYPE_ARRAY, "{sv}", [](iter& p) {
      p.prop("Connected", "b", [](iter& v) { v.boolean(true); });
      p.prop("RSSI", "n", [](iter& v) {
        std::int16_t rssi = -61;
        v.basic(DBUS_TYPE_INT16, &rssi);
      });
    });
    // Name is listed as invalidated, so its value is cleared.
    i.container(DBUS_TYPE_ARRAY, "s", [](iter& a) { a.str("Name"); });
  }));
  // Connected yields device_connected with flag true; the int16 RSSI of -61 yields device_updated.
  EXPECT_EQ(kinds(changes), (std::vector{change::kind::device_connected, change::kind::device_updated}));
  EXPECT_TRUE(changes[0].flag);
  const bluez::Device1& d = *tree.find(dev_path)->device;
  EXPECT_EQ(d.rssi, -61);
  EXPECT_FALSE(d.name);  // invalidated

  // The arguments are the path and the removed interfaces. Removing Device1 drops the whole object
  // from the tree.
  changes = tree.apply(signal("/", bluez::object_manager_interface, "InterfacesRemoved", [](iter& i) {
    const char* path = dev_path.c_str();
    i.basic(DBUS_TYPE_OBJECT_PATH, &path);
    i.container(DBUS_TYPE_ARRAY, "s", [](iter& a) { a.str(bluez::device_interface); });
  }));
  ASSERT_EQ(kinds(changes), std::vector{change::kind::device_removed});
  EXPECT_TRUE(changes[0].flag);  // it was connected
  EXPECT_EQ(tree.find(dev_path), nullptr);
}

TEST(BleBluez, ManufacturerDataEntriesThatAreNoCompanyDataAreSkipped) {
  bluez::object_tree tree;
  tree.apply(device_added([](iter& p) {
    p.prop("ManufacturerData", "a{uv}", [](iter& v) {
      v.container(DBUS_TYPE_ARRAY, "{uv}", [](iter& a) {
        // Appends a uint32 key and then lets value add the variant, so the cases below differ only
        // in key and value type.
        auto entry = [&](std::uint32_t company, const std::function<void(iter&)>& value) {
          a.container(DBUS_TYPE_DICT_ENTRY, nullptr, [&](iter& e) {
            e.basic(DBUS_TYPE_UINT32, &company);
            value(e);
          });
        };
        // wider than 16 bits: not 0x524B cut short
        entry(0x1524B, [](iter& e) { e.container(DBUS_TYPE_VARIANT, "ay", [](iter& var) { var.bytes({0x55}); }); });
        // data that is no byte array
        entry(0x4B52, [](iter& e) { e.container(DBUS_TYPE_VARIANT, "s", [](iter& var) { var.str("x"); }); });
        // The only entry with a key that fits in 16 bits and a byte-array value.
        entry(0x0001, [](iter& e) { e.container(DBUS_TYPE_VARIANT, "ay", [](iter& var) { var.bytes({0x02}); }); });
      });
    });
  }));
  const bluez::Device1& d = *tree.find(dev_path)->device;
  EXPECT_EQ(d.manufacturer_data, (std::map<std::uint16_t, std::vector<std::uint8_t>>{{0x0001, {0x02}}}));
}

TEST(BleBluez, SignalsOfUnknownShapeChangeNothing) {
  bluez::object_tree tree;
  // arguments of the wrong types, and a change for an object the tree does not hold
  EXPECT_TRUE(tree.apply(signal("/", bluez::object_manager_interface, "InterfacesAdded", [](iter& i) {
                    // A string where an object path belongs.
                    i.str("not a path");
                  })).empty());
  EXPECT_TRUE(tree.apply(signal(dev_path, bluez::properties_interface, "PropertiesChanged", [](iter& i) {
                    // The changed dict and the invalidated list are missing, and dev_path is not
                    // in the tree.
                    i.str(bluez::device_interface);
                  })).empty());
  // Neither signal leaves a partial object behind.
  EXPECT_TRUE(tree.objects().empty());
}

}  // namespace
