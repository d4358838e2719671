/*
 * Checks how uuid128 handles text and order. parse accepts the hyphenated, bare-hex, braced and
 * urn:uuid: forms in any letter case, and text() always prints lowercase hyphenated. from_short
 * places a 16-bit number in the base UUID, and comparison runs over the bytes, most significant
 * first.
 */
#include "ble/uuid.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using tevo::ble::uuid128;

constexpr const char* canonical = "0d740001-d26f-4dbb-95e8-a4f5c55c57a9";

TEST(BleUuid, AcceptsTheTextFormsOfRfc4122) {
  // Both the hex digits and the urn:uuid: prefix are case-insensitive, and braces also work around
  // the hyphen-free form.
  for (const char* text : {"0d740001-d26f-4dbb-95e8-a4f5c55c57a9", "0D740001-D26F-4DBB-95E8-A4F5C55C57A9",
                           "0d740001d26f4dbb95e8a4f5c55c57a9", "{0d740001-d26f-4dbb-95e8-a4f5c55c57a9}",
                           "urn:uuid:0d740001-d26f-4dbb-95e8-a4f5c55c57a9", "URN:UUID:0d740001d26f4dbb95e8a4f5c55c57a9",
                           "{0d740001d26f4dbb95e8a4f5c55c57a9}"}) {
    auto u = uuid128::parse(text);
    ASSERT_TRUE(u) << text;
    EXPECT_EQ(u->text(), canonical) << text;
  }
}

TEST(BleUuid, RefusesEverythingElse) {
  // Rejected inputs: empty, 8 digits, one digit short or long, a wrong separator, a non-hex digit,
  // an unclosed brace, a misplaced hyphen, urn combined with braces, and a leading space.
  for (const char* text : {"", "0d740001", "0d740001-d26f-4dbb-95e8-a4f5c55c57a", "0d740001-d26f-4dbb-95e8-a4f5c55c57a9a",
                           "0d740001_d26f-4dbb-95e8-a4f5c55c57a9", "0d74000g-d26f-4dbb-95e8-a4f5c55c57a9",
                           "{0d740001-d26f-4dbb-95e8-a4f5c55c57a9", "0d740001-d26f4-dbb-95e8-a4f5c55c57a9",
                           "urn:uuid:{0d740001-d26f-4dbb-95e8-a4f5c55c57a9}", " 0d740001-d26f-4dbb-95e8-a4f5c55c57a9"}) {
    EXPECT_FALSE(uuid128::parse(text)) << text;
  }
}

TEST(BleUuid, ShortNumbersSitOnTheBluetoothBase) {
  // The 16-bit value fills the third and fourth bytes; the rest is the base shown here.
  EXPECT_EQ(uuid128::from_short(0x2A19).text(), "00002a19-0000-1000-8000-00805f9b34fb");
  EXPECT_EQ(uuid128::from_short(0xFFFF).text(), "0000ffff-0000-1000-8000-00805f9b34fb");
}

TEST(BleUuid, OrdersAsSixteenBytesMostSignificantFirst) {
  auto a = *uuid128::parse("00000000-0000-0000-0000-0000000000ff");
  auto b = *uuid128::parse("00000000-0000-0000-0000-000000000100");
  auto c = *uuid128::parse("01000000-0000-0000-0000-000000000000");
  // The bytes differ first at position 14, where a has 0x00 and b has 0x01, so the trailing 0xff
  // in a does not matter.
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
}

}  // namespace
