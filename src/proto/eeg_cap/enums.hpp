// The EEG cap's device settings. Each value is the number of the matching schema enum, so a setting
// goes into a request unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tevo::proto::eeg_cap {

enum class EegSampleRate : std::uint8_t { SR_None, SR_250Hz, SR_500Hz, SR_1000Hz, SR_2000Hz };

// The value is the gain's position in the list, not the gain: GAIN_4 is 3.
enum class EegSignalGain : std::uint8_t { GAIN_NONE, GAIN_1, GAIN_2, GAIN_4, GAIN_6, GAIN_8, GAIN_12, GAIN_24 };

enum class EegSignalSource : std::uint8_t { SIGNAL_NONE, NORMAL, SHORTED, MVDD, TEST_SIGNAL };

enum class ImuSampleRate : std::uint8_t { SR_NONE, SR_50Hz, SR_100Hz };

enum class WiFiSecurity : std::uint8_t { SECURITY_NONE, SECURITY_OPEN, SECURITY_WPA2_MIXED_PSK };

enum class LeadOffChip : std::uint8_t { None, Chip1, Chip2, Chip3, Chip4 };

enum class LeadOffFreq : std::uint8_t { None, Dc, Ac7p8hz, Ac31p2hz, AcFdr4 };

enum class LeadOffCurrent : std::uint8_t { None, Cur6nA, Cur24nA, Cur6uA, Cur24uA };

// How log records name a chip: "None", "Chip1" ... "Chip4".
inline std::string_view member_name(LeadOffChip c) noexcept {
  switch (c) {
    case LeadOffChip::None: return "None";
    case LeadOffChip::Chip1: return "Chip1";
    case LeadOffChip::Chip2: return "Chip2";
    case LeadOffChip::Chip3: return "Chip3";
    case LeadOffChip::Chip4: return "Chip4";
  }
  return "?";
}
inline void append(std::string& out, LeadOffChip c) { out += member_name(c); }

}  // namespace tevo::proto::eeg_cap
