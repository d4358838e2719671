/*
 * Tests the protocol enum module against fixed tables, checking each row in a loop. It covers how
 * byte values map to MsgType members and their names, and the frame header each family gets:
 * version, prefix bytes and header length. It also covers the exact text of every ParseError
 * alternative, and checks that building a decoding error emits one error log record.
 */
#include "proto/enums.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/log_capture.hpp"

namespace {

using tevo::proto::frame_layout;
using tevo::proto::MsgType;
using tevo::proto::ParseError;
namespace pe = tevo::proto::parse_error;

// Copies the prefix range of the family's layout into a vector so EXPECT_EQ can compare it with a
// table row.
std::vector<std::uint8_t> prefix_of(MsgType t) {
  const auto layout = frame_layout(t);
  return {layout.prefix().begin(), layout.prefix().end()};
}

// Value 14 is missing from the table on purpose: it is a gap in the enum, so it must be rejected
// along with 17, one past the last member, and 255.
TEST(MsgTypeTest, ValuesNamesAndGaps) {
  const std::pair<int, const char*> members[] = {
      {0, "Vantor"}, {1, "Pelmar"},     {2, "Drovik"},  {3, "Quillon"}, {4, "QuillonV1_5"}, {5, "Tessaly"},
      {6, "TessalyV2"}, {7, "Sefra"},   {8, "TAV"},     {9, "Wolmet"},  {10, "Fenrow"},     {11, "Halvard"},
      {12, "Ostrel"}, {13, "Lumeth"},   {15, "Cantrel"}, {16, "Zephane"},
  };
  for (auto [value, name] : members) {
    auto t = tevo::proto::msg_type_from_u8(static_cast<std::uint8_t>(value));
    // ASSERT ends the test here, so *t below is never read from an empty result.
    ASSERT_TRUE(t) << value;
    EXPECT_EQ(static_cast<int>(*t), value);
    EXPECT_EQ(tevo::proto::member_name(*t), name);
  }
  for (int v : {14, 17, 255}) EXPECT_FALSE(tevo::proto::msg_type_from_u8(static_cast<std::uint8_t>(v))) << v;
}

TEST(FrameLayoutTest, EveryFamily) {
  struct Case {
    MsgType family;
    int version;
    std::vector<std::uint8_t> prefix;
    int header_len;
  };
  // Prefix builder: 'K','R','V','N' then the tail, so krvn({2, 7, 1}) is seven bytes and krvn({1,
  // 1}) six.
  auto krvn = [](std::initializer_list<std::uint8_t> tail) {
    std::vector<std::uint8_t> p{'K', 'R', 'V', 'N'};
    p.insert(p.end(), tail);
    return p;
  };
  // Version-1 rows pair a 6-byte prefix with an 8-byte header, Halvard a 6-byte prefix with 11,
  // and the other version-2 rows a 7-byte prefix with 12.
  const Case cases[] = {
      {MsgType::Pelmar, 1, krvn({1, 1}), 8},        {MsgType::Quillon, 1, krvn({1, 3}), 8},
      {MsgType::QuillonV1_5, 1, krvn({1, 4}), 8},   {MsgType::Tessaly, 1, krvn({1, 5}), 8},
      {MsgType::TessalyV2, 1, krvn({1, 6}), 8},     {MsgType::Halvard, 2, krvn({2, 11}), 11},
      {MsgType::Drovik, 2, krvn({2, 2, 1}), 12},    {MsgType::Sefra, 2, krvn({2, 7, 1}), 12},
      {MsgType::TAV, 2, krvn({2, 8, 1}), 12},       {MsgType::Wolmet, 2, krvn({2, 9, 1}), 12},
      {MsgType::Ostrel, 2, krvn({2, 12, 1}), 12},   {MsgType::Lumeth, 2, krvn({2, 13, 1}), 12},
      {MsgType::Cantrel, 2, krvn({2, 15, 1}), 12},  {MsgType::Zephane, 2, krvn({2, 16, 1}), 12},
      {MsgType::Fenrow, 0, {'K', 'v', 'R', 'T'}, 8},
      // Family 0 gets the header of family 10: prefix and length field inside it.
      {MsgType::Vantor, 0, krvn({0, 0}), 8},
  };
  for (const Case& c : cases) {
    // Tags any failure with the family's name; the loop alone would not say which row broke.
    SCOPED_TRACE(std::string(tevo::proto::member_name(c.family)));
    const auto l = frame_layout(c.family);
    EXPECT_EQ(l.header_version, c.version);
    EXPECT_EQ(prefix_of(c.family), c.prefix);
    EXPECT_EQ(l.header_len, c.header_len);
    // For Pelmar this is 8 >= 6 + 2, leaving room for a two-byte length after the prefix.
    EXPECT_GE(l.header_len, l.prefix_len + 2) << "the length field lies inside the header";
  }
}

TEST(ParseErrorTest, TextForms) {
  // The stack pairs must appear in this order inside the DecodingError text below.
  tevo::proto::DecodeError de{"buffer underflow", {{"EegConfig", "freq"}, {"AppMain", "eeg"}}};
  const std::pair<ParseError, std::string> cases[] = {
      {pe::UnknownProtoType{MsgType::Pelmar}, "UnknownProtoType(Pelmar)"},
      {pe::UnsupportedHeaderVersion{MsgType::Halvard, 3}, "UnsupportedHeaderVersion(Halvard, 3)"},
      {pe::UnsupportedPayloadVersion{MsgType::Halvard, 1}, "UnsupportedPayloadVersion(Halvard, 1)"},
      {pe::InvalidSourceModule{MsgType::Halvard, 7}, "InvalidSourceModule(Halvard, 7)"},
      {pe::InvalidDestinationModule{MsgType::Halvard, 7}, "InvalidDestinationModule(Halvard, 7)"},
      {pe::InvalidModule{MsgType::Halvard, 1, 0}, "InvalidModule(Halvard, 1, 0)"},
      {pe::InvalidModule{MsgType::Halvard, 255, 200}, "InvalidModule(Halvard, 255, 200)"},
      {pe::DecodingError{de},
       "DecodingError(DecodeError { description: \"buffer underflow\", stack: [(\"EegConfig\", \"freq\"), "
       "(\"AppMain\", \"eeg\")] })"},
      {pe::JsonError{{"Invalid variant 9"}}, "JsonError(Invalid variant 9)"},
  };
  // to_string must match byte for byte, including the quotes and nested braces of DecodeError.
  for (const auto& [error, text] : cases) EXPECT_EQ(tevo::proto::to_string(error), text);
}

TEST(ParseErrorTest, DecodingErrorLogsTypeAndPayload) {
  // Records are captured only while this object is in scope.
  tevo::test::log_capture logs;
  const std::uint8_t payload[] = {0x1a, 0x05, 0x08};
  // The payload bytes themselves are not printed; the logged message gives only their count, "(3
  // bytes)".
  ParseError e = tevo::proto::decoding_error("tevo_proto_sdk::generated::eeg_cap_proto::MainApp", payload,
                                             {"buffer underflow", {}});
  EXPECT_TRUE(std::holds_alternative<pe::DecodingError>(e.value));
  auto recs = logs.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].lvl, tevo::log::level::error);
  // The record names the enums source, not this test, as its target and file.
  EXPECT_EQ(recs[0].target, "tevo_proto_sdk::proto::enums");
  EXPECT_EQ(recs[0].file, "src/proto/enums.cpp");
  EXPECT_EQ(recs[0].message, "Decoding error for type tevo_proto_sdk::generated::eeg_cap_proto::MainApp: [... (3 bytes)]");
}

}  // namespace
