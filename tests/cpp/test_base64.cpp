/*
 * Checks append_base64 against known encodings. Each call appends to a string that already holds
 * ">", so the tests also show existing content is kept.
 */
#include "proto/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string b64(std::vector<std::uint8_t> bytes) {
  std::string out = ">";
  tevo::proto::append_base64(out, bytes);
  return out;
}

TEST(Base64, StandardAlphabetWithPadding) {
  // RFC 4648 test vectors, the example of a sample's bytes, and the two characters past Z, z, 9.
  const std::pair<std::string, const char*> cases[] = {
      {"", ">"},
      {"f", ">Zg=="},
      {"fo", ">Zm8="},
      {"foo", ">Zm9v"},
      {"foob", ">Zm9vYg=="},
      {"fooba", ">Zm9vYmE="},
      {"foobar", ">Zm9vYmFy"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(b64({in.begin(), in.end()}), out) << in;
  EXPECT_EQ(b64({0x00, 0x10, 0x83}), ">ABCD");
  EXPECT_EQ(b64({0xff}), ">/w==");
  EXPECT_EQ(b64({0xfb, 0xff, 0xbf}), ">+/+/");
  // Two bytes make 16 bits, which encode as three characters and one pad.
  EXPECT_EQ(b64({0x00, 0x00}), ">AAA=");
}

// 108 bytes form 36 groups of three, hence 144 characters and no padding.
TEST(Base64, WholeSampleLength) {
  std::vector<std::uint8_t> sample(108, 0xa5);
  std::string out;
  tevo::proto::append_base64(out, sample);
  EXPECT_EQ(out.size(), 144u);
  // Each group of three 0xa5 bytes encodes as "paWl".
  EXPECT_EQ(out.substr(0, 8), "paWlpaWl");
  EXPECT_EQ(out.find('='), std::string::npos);
}

}  // namespace
