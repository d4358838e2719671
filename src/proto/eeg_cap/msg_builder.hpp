// The EEG cap side of the protocol: decoding family 11 payloads into device messages, the request
// encoders with the process-wide builder and message id counter, and EEG sample decoding.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "generated/eeg_cap_proto.hpp"
#include "log/log.hpp"
#include "proto/eeg_cap/device_message.hpp"
#include "proto/enums.hpp"
#include "proto/msg_builder.hpp"
#include "utils/result.hpp"

namespace tevo::proto::eeg_cap {

// ---- payload decoding --------------------------------------------------------------------------

// The payload of a checked frame, by its source and destination module (ModuleId numbers). The
// record of a payload that does not decode takes a place in `budget` when one is given (the
// parser's: a stream of such frames must not flood the log).
result<DeviceMessage, ParseError> parse_message(std::uint8_t source, std::uint8_t destination,
                                                std::span<const std::uint8_t> payload,
                                                log::record_budget* budget = nullptr);
// The same, decoded in place into `out` (a queued message is never moved); nothing on success.
std::optional<ParseError> parse_message_into(DeviceMessage& out, std::uint8_t source, std::uint8_t destination,
                                             std::span<const std::uint8_t> payload,
                                             log::record_budget* budget = nullptr);
// The branch for frames to the App.
result<DeviceMessage, ParseError> parse_message_to_app(std::uint8_t source, std::span<const std::uint8_t> payload,
                                                       log::record_budget* budget = nullptr);

// ---- requests ----------------------------------------------------------------------------------

// The process-wide request id counter: starts at 1, wraps from 4294967295 to 0.
extern std::atomic<std::uint32_t> NEXT_MSG_ID;
// The counter's value before one atomic increment.
inline std::uint32_t take_msg_id() noexcept { return NEXT_MSG_ID.fetch_add(1, std::memory_order_relaxed); }

// The process-wide family 11 builder, created (and logged) on first use.
const MessageBuilder& EEG_CAP_MESSAGE_BUILDER();

struct EncodedRequest {
  std::uint32_t msg_id = 0;
  std::vector<std::uint8_t> frame;
};

// Logs the request as JSON at info level, encodes it and frames it for the main board / the BLE
// module. Fails only for a payload too long for a frame.
result<EncodedRequest, BuildError> encode_app_to_mcu(const eeg_cap_proto::AppMain& msg);
result<EncodedRequest, BuildError> encode_app_to_ble(const eeg_cap_proto::AppBle& msg);
// The same under the next id of NEXT_MSG_ID (msg's own is replaced), taken only when the request
// can be framed: a request refused as too long takes no id and logs no record.
result<EncodedRequest, BuildError> encode_app_to_ble_with_next_id(eeg_cap_proto::AppBle msg);

// A stop request and then the lead-off configuration of `chip`, each under its own id from
// NEXT_MSG_ID: gives the second id and both frames, joined.
EncodedRequest build_lead_off_frames(eeg_cap_proto::Chip chip, eeg_cap_proto::AcFreq ac_freq,
                                     eeg_cap_proto::Current current);

// The request messages of the device commands, each under the given id.
namespace request {
eeg_cap_proto::AppMain device_info(std::uint32_t msg_id);
eeg_cap_proto::AppMain start_eeg_stream(std::uint32_t msg_id);
eeg_cap_proto::AppMain stop_eeg_stream(std::uint32_t msg_id);
eeg_cap_proto::AppMain get_eeg_config(std::uint32_t msg_id);
// Also stops acquisition, as the device expects.
eeg_cap_proto::AppMain set_eeg_config(std::uint32_t msg_id, eeg_cap_proto::EegSr freq, eeg_cap_proto::EegGain gain,
                                      eeg_cap_proto::EegSignal source);
eeg_cap_proto::AppMain start_imu_stream(std::uint32_t msg_id);
eeg_cap_proto::AppMain stop_imu_stream(std::uint32_t msg_id);
eeg_cap_proto::AppMain get_imu_config(std::uint32_t msg_id);
eeg_cap_proto::AppMain set_imu_config(std::uint32_t msg_id, eeg_cap_proto::ImuSr freq);
eeg_cap_proto::AppMain lead_off(std::uint32_t msg_id, eeg_cap_proto::Chip chip, eeg_cap_proto::AcFreq ac_freq,
                                eeg_cap_proto::Current current);

eeg_cap_proto::AppBle get_ble_device_info(std::uint32_t msg_id);
eeg_cap_proto::AppBle get_wifi_config(std::uint32_t msg_id);
eeg_cap_proto::AppBle get_wifi_status(std::uint32_t msg_id);
eeg_cap_proto::AppBle set_ble_device_info(std::uint32_t msg_id, std::string model, std::string sn);
eeg_cap_proto::AppBle set_wifi_config(std::uint32_t msg_id, bool enable, eeg_cap_proto::Security security,
                                      std::string ssid, std::string password);
}  // namespace request

// ---- EEG samples -------------------------------------------------------------------------------

// Channels per sample block: four chips of eight.
inline constexpr std::size_t EEG_CHANNELS = 32;
// A sample block: per chip a 3-byte status word and eight 3-byte channel values.
inline constexpr std::size_t EEG_BLOCK_LEN = 108;

// The logger of the conversion's records: a caller that holds a budget for them names it.
inline constexpr std::string_view eeg_data_log_target = "tevo_proto_sdk::proto::eeg_cap::msg_builder";

// The 32 channel values of a block in microvolts, for the gain number of the EEG gain enum (an
// unknown number counts as gain 6). Empty, with an error record, for a block of another length;
// the record takes a place in `budget` when one is given (a caller that converts what a peer sent,
// as often as it likes: the EEG buffer's rows).
std::vector<double> parse_eeg_data(std::span<const std::uint8_t> data, std::int32_t gain,
                                   log::shared_record_budget* budget = nullptr);
// The same, appending to `out`; false (nothing appended) for a bad length.
bool parse_eeg_data(std::span<const std::uint8_t> data, std::int32_t gain, std::vector<double>& out,
                    log::shared_record_budget* budget = nullptr);
// Whether a block of `size` bytes has channel values; its error record (in `budget` when one is
// given) when it has none.
bool eeg_data_length_valid(std::size_t size, log::shared_record_budget* budget = nullptr);

}  // namespace tevo::proto::eeg_cap
