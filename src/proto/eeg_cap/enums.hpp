// The EEG cap's device settings as Python names them. The numbers are those of the schema's enums,
// so a setting goes into a request unchanged; these tables only add the Python member names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "generated/eeg_cap_proto.hpp"
#include "utils/enum_member.hpp"

namespace tevo::proto::eeg_cap {

namespace detail {
// Builds one table entry by casting the schema enum to a byte, so each table below holds the
// schema's own numbers beside the Python names.
template <class E>
constexpr utils::enum_member member(const char* name, E value) {
  return {name, static_cast<std::uint8_t>(value)};
}
}  // namespace detail

// Pairs the Python names with the EegSr numbers. The none member is spelled SR_None here but
// SR_NONE in the IMU table, so names must be copied exactly per table.
inline constexpr utils::enum_member eeg_sample_rate_members[] = {
    detail::member("SR_None", eeg_cap_proto::EegSr::EegSrNone),     detail::member("SR_250Hz", eeg_cap_proto::EegSr::EegSr250hz),
    detail::member("SR_500Hz", eeg_cap_proto::EegSr::EegSr500hz),   detail::member("SR_1000Hz", eeg_cap_proto::EegSr::EegSr1000hz),
    detail::member("SR_2000Hz", eeg_cap_proto::EegSr::EegSr2000hz)};
// The value is the gain's position in the list, not the gain: GAIN_4 is 3.
inline constexpr utils::enum_member eeg_signal_gain_members[] = {
    detail::member("GAIN_NONE", eeg_cap_proto::EegGain::EegGainNone), detail::member("GAIN_1", eeg_cap_proto::EegGain::EegGain1),
    detail::member("GAIN_2", eeg_cap_proto::EegGain::EegGain2),       detail::member("GAIN_4", eeg_cap_proto::EegGain::EegGain4),
    detail::member("GAIN_6", eeg_cap_proto::EegGain::EegGain6),       detail::member("GAIN_8", eeg_cap_proto::EegGain::EegGain8),
    detail::member("GAIN_12", eeg_cap_proto::EegGain::EegGain12),     detail::member("GAIN_24", eeg_cap_proto::EegGain::EegGain24)};
// Names for EegSignal. The Python names differ from the schema's own, so SIGNAL_NONE stands for
// SignalNone and NORMAL for Normal.
inline constexpr utils::enum_member eeg_signal_source_members[] = {
    detail::member("SIGNAL_NONE", eeg_cap_proto::EegSignal::SignalNone), detail::member("NORMAL", eeg_cap_proto::EegSignal::Normal),
    detail::member("SHORTED", eeg_cap_proto::EegSignal::Shorted),        detail::member("MVDD", eeg_cap_proto::EegSignal::Mvdd),
    detail::member("TEST_SIGNAL", eeg_cap_proto::EegSignal::TestSignal)};
// The IMU offers only 50 Hz and 100 Hz besides its none member.
inline constexpr utils::enum_member imu_sample_rate_members[] = {
    detail::member("SR_NONE", eeg_cap_proto::ImuSr::ImuSrNone), detail::member("SR_50Hz", eeg_cap_proto::ImuSr::ImuSr50hz),
    detail::member("SR_100Hz", eeg_cap_proto::ImuSr::ImuSr100hz)};
// These are the names of the Security values that request::set_wifi_config puts into a Wi-Fi
// request.
inline constexpr utils::enum_member wifi_security_members[] = {
    detail::member("SECURITY_NONE", eeg_cap_proto::Security::SecurityNone), detail::member("SECURITY_OPEN", eeg_cap_proto::Security::SecurityOpen),
    detail::member("SECURITY_WPA2_MIXED_PSK", eeg_cap_proto::Security::SecurityWpa2MixedPsk)};
// All three lead-off tables name their none member "None", so a name identifies a member only
// together with its table.
inline constexpr utils::enum_member lead_off_chip_members[] = {
    detail::member("None", eeg_cap_proto::Chip::ChipNone), detail::member("Chip1", eeg_cap_proto::Chip::Chip1), detail::member("Chip2", eeg_cap_proto::Chip::Chip2),
    detail::member("Chip3", eeg_cap_proto::Chip::Chip3),   detail::member("Chip4", eeg_cap_proto::Chip::Chip4)};
// Names for the lead-off frequency: DC or one of the AC settings the schema lists.
inline constexpr utils::enum_member lead_off_freq_members[] = {
    detail::member("None", eeg_cap_proto::AcFreq::FreqNone),      detail::member("Dc", eeg_cap_proto::AcFreq::Dc),
    detail::member("Ac7p8hz", eeg_cap_proto::AcFreq::Ac7p8hz),    detail::member("Ac31p2hz", eeg_cap_proto::AcFreq::Ac31p2hz),
    detail::member("AcFdr4", eeg_cap_proto::AcFreq::AcFdr4)};
// Names for the lead-off current, in the nA and uA steps of the schema's Current enum.
inline constexpr utils::enum_member lead_off_current_members[] = {
    detail::member("None", eeg_cap_proto::Current::CurNone),   detail::member("Cur6nA", eeg_cap_proto::Current::Cur6nA),
    detail::member("Cur24nA", eeg_cap_proto::Current::Cur24nA), detail::member("Cur6uA", eeg_cap_proto::Current::Cur6uA),
    detail::member("Cur24uA", eeg_cap_proto::Current::Cur24uA)};

// How log records name a chip: "None", "Chip1" ... "Chip4".
inline void append(std::string& out, eeg_cap_proto::Chip c) {
  // Looks the chip's number up in the same table that gives the Python names, so log records and
  // Python spell a chip alike.
  out += utils::member_name(lead_off_chip_members, static_cast<std::uint8_t>(c));
}

}  // namespace tevo::proto::eeg_cap
