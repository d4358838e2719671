/*
 * Exercises three helpers. find_tx picks the characteristic to write to, peripheral_id shortens
 * BlueZ object paths, and central::debug_text caps how much of a long list it prints. chr() builds
 * a characteristic set entry from UUID text, the service it belongs to, property bits and a path.
 */
#include "ble/core.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ble/bluez.hpp"
#include "ble/central.hpp"

namespace {

using namespace tevo::ble;

central::characteristic chr(const char* uuid, const uuid128& service, std::uint8_t props, const char* path) {
  // The result of parse is dereferenced without a check, so the text must be a valid UUID.
  return central::characteristic{*uuid128::parse(uuid), service, props, path};
}

TEST(BleCore, TheWriteCharacteristicIsTheFirstVendorOneWithWrite) {
  const uuid128 other_service = *uuid128::parse("0000aaaa-0000-1000-8000-00805f9b34fb");
  central::characteristic_set set{
      // lowest UUID, but outside the vendor services
      chr("00000001-0000-0000-0000-000000000000", other_service, bluez::prop_write, "/a"),
      // vendor, write without response only
      chr("00000002-0000-0000-0000-000000000000", PELMAR_SERVICE_UUID, bluez::prop_write_without_response, "/b"),
      // the same UUID in two vendor services: the lower service UUID comes first
      chr("00000003-0000-0000-0000-000000000000", PELMAR_SERVICE_UUID, bluez::prop_write, "/c"),
      chr("00000003-0000-0000-0000-000000000000", VANTOR_SERVICE_UUID, bluez::prop_write, "/d"),
  };
  // Candidates must be in a vendor service and carry prop_write. That rules out "/a" (other
  // service) and "/b" (write without response only).
  const central::characteristic* tx = find_tx(set);
  ASSERT_NE(tx, nullptr);
  EXPECT_EQ(tx->path, "/d");  // 0d74... sorts before 4de5...
  // After each erase the next candidate is chosen. Once "/c" goes too, only "/a" and "/b" remain
  // and neither qualifies, so the result is nullptr.
  set.erase(*tx);
  EXPECT_EQ(find_tx(set)->path, "/c");
  set.erase(*find_tx(set));
  EXPECT_EQ(find_tx(set), nullptr);
}

TEST(BleCore, DeviceIdsDropTheBluezPrefixOnly) {
  // Only the leading "/org/bluez/" is removed. Text without that prefix, including "/org/bluez"
  // with no trailing slash, comes back unchanged.
  EXPECT_EQ(central::peripheral_id{"/org/bluez/hci0/dev_C0_FF"}.text(), "hci0/dev_C0_FF");
  EXPECT_EQ(central::peripheral_id{"hci0/dev_C0_FF"}.text(), "hci0/dev_C0_FF");
  EXPECT_EQ(central::peripheral_id{"/org/bluez"}.text(), "/org/bluez");
}

TEST(BleCore, AdvertisedListsInRecordsAreBounded) {
  std::map<std::uint16_t, std::vector<std::uint8_t>> data;
  // 1000 keys with 100 bytes each. The output shows entries 0 to 63, cuts each byte list short
  // with its true length, and ends with the total entry count.
  for (std::uint16_t id = 0; id < 1000; ++id) data[id] = std::vector<std::uint8_t>(100, 1);
  std::string text = central::debug_text(data);
  EXPECT_TRUE(text.starts_with("{0: [1, 1, "));
  EXPECT_TRUE(text.ends_with("63: [1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, "
                             "1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, "
                             "1, 1, 1, 1, 1, ... (100 bytes)], ... (1000 entries)}"));
  // Keys print in decimal: 0x524B becomes 21067. Short lists print whole.
  EXPECT_EQ(central::debug_text(std::map<std::uint16_t, std::vector<std::uint8_t>>{{0x524B, {85, 1}}}),
            "{21067: [85, 1]}");
  std::vector<uuid128> uuids(70, VANTOR_SERVICE_UUID);
  EXPECT_TRUE(central::debug_text(uuids).ends_with("c55c57a9, ... (70 entries)]"));
  std::map<std::string, std::vector<std::uint8_t>> service_data{{"bad\nkey", {1}}};
  // A newline in a key is printed as the two characters backslash and n.
  EXPECT_EQ(central::debug_text(service_data), "{bad\\nkey: [1]}");
}

}  // namespace
