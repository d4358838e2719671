#include "proto/eeg_cap/enums.hpp"

#include <gtest/gtest.h>

#include "generated/eeg_cap_proto.hpp"

namespace {

namespace ec = tevo::proto::eeg_cap;
namespace pb = tevo::eeg_cap_proto;

// A setting goes into a request unchanged: each member must carry its schema value's number.
template <class Setting, class Schema>
void same_numbers(std::initializer_list<std::pair<Setting, Schema>> pairs) {
  for (auto [setting, schema] : pairs) EXPECT_EQ(static_cast<int>(setting), static_cast<int>(schema));
}

TEST(EegCapEnums, MembersCarryTheSchemaNumbers) {
  same_numbers<ec::EegSampleRate, pb::EegSr>({{ec::EegSampleRate::SR_None, pb::EegSr::EegSrNone},
                                              {ec::EegSampleRate::SR_250Hz, pb::EegSr::EegSr250hz},
                                              {ec::EegSampleRate::SR_2000Hz, pb::EegSr::EegSr2000hz}});
  same_numbers<ec::EegSignalGain, pb::EegGain>({{ec::EegSignalGain::GAIN_NONE, pb::EegGain::EegGainNone},
                                                {ec::EegSignalGain::GAIN_4, pb::EegGain::EegGain4},
                                                {ec::EegSignalGain::GAIN_24, pb::EegGain::EegGain24}});
  same_numbers<ec::EegSignalSource, pb::EegSignal>({{ec::EegSignalSource::SHORTED, pb::EegSignal::Shorted},
                                                    {ec::EegSignalSource::TEST_SIGNAL, pb::EegSignal::TestSignal}});
  same_numbers<ec::ImuSampleRate, pb::ImuSr>({{ec::ImuSampleRate::SR_100Hz, pb::ImuSr::ImuSr100hz}});
  same_numbers<ec::WiFiSecurity, pb::Security>(
      {{ec::WiFiSecurity::SECURITY_WPA2_MIXED_PSK, pb::Security::SecurityWpa2MixedPsk}});
  same_numbers<ec::LeadOffChip, pb::Chip>(
      {{ec::LeadOffChip::None, pb::Chip::ChipNone}, {ec::LeadOffChip::Chip4, pb::Chip::Chip4}});
  same_numbers<ec::LeadOffFreq, pb::AcFreq>({{ec::LeadOffFreq::Ac31p2hz, pb::AcFreq::Ac31p2hz},
                                             {ec::LeadOffFreq::AcFdr4, pb::AcFreq::AcFdr4}});
  same_numbers<ec::LeadOffCurrent, pb::Current>({{ec::LeadOffCurrent::Cur6nA, pb::Current::Cur6nA},
                                                 {ec::LeadOffCurrent::Cur24uA, pb::Current::Cur24uA}});
}

TEST(EegCapEnums, ChipNamesInRecords) {
  const char* names[] = {"None", "Chip1", "Chip2", "Chip3", "Chip4"};
  for (int v = 0; v < 5; ++v) {
    std::string out;
    append(out, static_cast<ec::LeadOffChip>(v));
    EXPECT_EQ(out, names[v]);
  }
}

}  // namespace
