/*
 * Checks the name-and-number tables that the EEG cap enums expose, and the text that chip values
 * print. Each table must keep its members in declared order with the numbers of the matching
 * schema enum, so a setting can go into a request unchanged. The `listed` helper flattens a member
 * span into name/number pairs so that a whole table compares in one assertion.
 */
#include "proto/eeg_cap/enums.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

namespace ec = tevo::proto::eeg_cap;
namespace pb = tevo::eeg_cap_proto;
using tevo::utils::enum_member;

// Keeps span order, so a reordered table fails the comparison just as a renumbered member does.
std::vector<std::pair<std::string, int>> listed(std::span<const enum_member> members) {
  std::vector<std::pair<std::string, int>> out;
  for (const auto& m : members) out.emplace_back(m.name, m.value);
  return out;
}

// A setting goes into a request unchanged: each Python member carries its schema value's number,
// in the order Python declares them.
TEST(EegCapEnums, MembersCarryTheSchemaNumbers) {
  using list = std::vector<std::pair<std::string, int>>;
  EXPECT_EQ(listed(ec::eeg_sample_rate_members),
            (list{{"SR_None", 0}, {"SR_250Hz", 1}, {"SR_500Hz", 2}, {"SR_1000Hz", 3}, {"SR_2000Hz", 4}}));
  EXPECT_EQ(listed(ec::eeg_signal_gain_members), (list{{"GAIN_NONE", 0}, {"GAIN_1", 1}, {"GAIN_2", 2}, {"GAIN_4", 3},
                                                       {"GAIN_6", 4}, {"GAIN_8", 5}, {"GAIN_12", 6}, {"GAIN_24", 7}}));
  EXPECT_EQ(listed(ec::eeg_signal_source_members),
            (list{{"SIGNAL_NONE", 0}, {"NORMAL", 1}, {"SHORTED", 2}, {"MVDD", 3}, {"TEST_SIGNAL", 4}}));
  EXPECT_EQ(listed(ec::imu_sample_rate_members), (list{{"SR_NONE", 0}, {"SR_50Hz", 1}, {"SR_100Hz", 2}}));
  EXPECT_EQ(listed(ec::wifi_security_members),
            (list{{"SECURITY_NONE", 0}, {"SECURITY_OPEN", 1}, {"SECURITY_WPA2_MIXED_PSK", 2}}));
  EXPECT_EQ(listed(ec::lead_off_chip_members),
            (list{{"None", 0}, {"Chip1", 1}, {"Chip2", 2}, {"Chip3", 3}, {"Chip4", 4}}));
  EXPECT_EQ(listed(ec::lead_off_freq_members),
            (list{{"None", 0}, {"Dc", 1}, {"Ac7p8hz", 2}, {"Ac31p2hz", 3}, {"AcFdr4", 4}}));
  EXPECT_EQ(listed(ec::lead_off_current_members),
            (list{{"None", 0}, {"Cur6nA", 1}, {"Cur24nA", 2}, {"Cur6uA", 3}, {"Cur24uA", 4}}));
  // Ties the table to the generated schema enum as well as to the literals above: index 3 is
  // GAIN_4, and its number must equal the schema's EegGain4.
  EXPECT_EQ(ec::eeg_signal_gain_members[3].value, static_cast<int>(pb::EegGain::EegGain4));
}

TEST(EegCapEnums, ChipNamesInRecords) {
  const char* names[] = {"None", "Chip1", "Chip2", "Chip3", "Chip4"};
  // Values 0 to 4 cover every listed chip member.
  for (int v = 0; v < 5; ++v) {
    // Starts empty because append adds to the given string, so the result is the bare member name.
    std::string out;
    ec::append(out, static_cast<pb::Chip>(v));
    EXPECT_EQ(out, names[v]);
  }
}

}  // namespace
