/*
 * Tests MessageBuilder in three ways. Constructing one logs a single debug record of its header
 * layout. Built frames match known bytes, with 13 bytes of overhead and a CRC-16 trailer. The
 * 16-bit length field caps the payload size. Each test makes its own builder, and build returns an
 * expected-like result whose error carries the refused length.
 */
#include "proto/msg_builder.hpp"

#include <gtest/gtest.h>

#include "proto_fixtures.hpp"
#include "utils/crc.hpp"
#include "support/log_capture.hpp"

namespace {

using tevo::proto::MessageBuilder;
using tevo::proto::ModuleId;
using tevo::test::hex;
using tevo::test::to_hex;

TEST(MessageBuilderTest, LogsItsConstruction) {
  tevo::test::log_capture logs;
  MessageBuilder b;
  auto recs = logs.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].lvl, tevo::log::level::debug);
  EXPECT_EQ(recs[0].target, "tevo_proto_sdk::proto::msg_builder");
  EXPECT_EQ(recs[0].file, "src/proto/msg_builder.cpp");
  EXPECT_EQ(recs[0].message, "BuilderType: Halvard, Project ID: 0xb, Header version: 2, header_prefix: [75, 82, 86, 78, 2, 11]");
  EXPECT_EQ(b.builder_type(), tevo::proto::MsgType::Halvard);
  EXPECT_EQ(b.header_version(), 2);
  EXPECT_EQ(b.header_tail(), 0);
  EXPECT_EQ(to_hex({b.header_prefix().begin(), b.header_prefix().end()}), "4b 52 56 4e 02 0b");
}

TEST(MessageBuilderTest, ExampleFramesByteForByte) {
  MessageBuilder b;
  struct Case {
    std::vector<std::uint8_t> payload;
    ModuleId destination;
    const char* frame;
  };
  const Case cases[] = {
      {hex("08 01"), ModuleId::Mcu, "4b 52 56 4e 02 0b 02 00 02 00 00 08 01 66 dc"},
      {{}, ModuleId::Mcu, "4b 52 56 4e 02 0b 00 00 02 00 00 "},
      {hex("08 07 42 02 08 01"), ModuleId::Ble, "4b 52 56 4e 02 0b 06 00 02 01 00 08 07 42 02 08 01 "},
  };
  for (const Case& c : cases) {
    auto frame = b.build(c.payload, c.destination);
    ASSERT_TRUE(frame);
    // The 13 bytes are an 11-byte header and a 2-byte CRC; for example, the payload "08 01" gives
    // a 15-byte frame.
    EXPECT_EQ(frame->size(), c.payload.size() + 13);
    // The last two cases leave out the CRC bytes, so only a prefix is compared here, and the loop
    // checks the trailer below.
    EXPECT_TRUE(to_hex(*frame).starts_with(c.frame)) << to_hex(*frame);
    // The trailer is the CRC-16 of everything before it, low byte first.
    const std::uint16_t crc = tevo::utils::crc16(std::span(*frame).first(frame->size() - 2));
    EXPECT_EQ((*frame)[frame->size() - 2], crc & 0xFF);
    EXPECT_EQ((*frame)[frame->size() - 1], crc >> 8);
  }
}

TEST(MessageBuilderTest, LengthFieldLimits) {
  MessageBuilder b;
  std::vector<std::uint8_t> payload(65535, 0xAB);
  auto largest = b.build(payload, ModuleId::Ble);
  ASSERT_TRUE(largest);
  // 65535 payload bytes plus 13 give 65548.
  EXPECT_EQ(largest->size(), 65548u);
  // Bytes 6 and 7 hold the payload length, low byte first; the first case's "02 00" is 2, and
  // 65535 is ff ff.
  EXPECT_EQ((*largest)[6], 0xFF);
  EXPECT_EQ((*largest)[7], 0xFF);

  payload.push_back(0);  // one byte too many: refused, never framed with a wrapped length
  auto refused = b.build(payload, ModuleId::Ble);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), tevo::proto::BuildError{65536});
  EXPECT_EQ(tevo::proto::to_string(refused.error()),
            "Payload too long: 65536 bytes (the frame's length field holds at most 65535)");
}

}  // namespace
