/*
 * Decodes EEG cap (family 11) payloads into device messages, builds and frames requests to the
 * main board and the BLE module, and turns raw EEG sample blocks into microvolt values. On the
 * decoding path, parse_message and parse_message_to_app hand a fresh message to decoded, which
 * runs parse_message_into or decode_to_app on it in place. Requests are made by the request
 * builders, then logged and framed through the single builder returned by EEG_CAP_MESSAGE_BUILDER,
 * with ids drawn from the shared NEXT_MSG_ID counter. Sample conversion checks the block length
 * first and then decodes 24-bit values scaled by the gain.
 */
#include "proto/eeg_cap/msg_builder.hpp"

#include "log/log.hpp"
#include "proto/json.hpp"
#include "proto/wire.hpp"

namespace tevo::proto::eeg_cap {

using namespace eeg_cap_proto;

namespace {

constexpr std::string_view log_target = eeg_data_log_target;

// Makes an M the active alternative of out.msg and decodes straight into it, so the message is
// never moved after decoding. On failure out.msg still holds that M, and the returned error,
// logged within `budget`, names type_path.
template <class M>
std::optional<ParseError> decode_as(std::string_view type_path, std::span<const std::uint8_t> payload,
                                    log::record_budget* budget, DeviceMessage& out) {
  DecodeError err;
  if (!proto::detail::decode(*message_desc<M>, &out.msg.emplace<M>(), payload, err))
    return decoding_error(type_path, payload, std::move(err), budget);
  return std::nullopt;
}

// The destination-App branch of parse_message, decoded into `out`.
std::optional<ParseError> decode_to_app(DeviceMessage& out, std::uint8_t source, std::span<const std::uint8_t> payload,
                                        log::record_budget* budget) {
  // Frames to the App are told apart by sender: BLE replies decode as BleApp and main-board
  // replies as MainApp. A source of 2 (App itself) or any higher number gives InvalidSourceModule.
  switch (source) {
    case static_cast<std::uint8_t>(ModuleId::Ble):
      return decode_as<BleApp>("tevo_proto_sdk::generated::eeg_cap_proto::BleApp", payload, budget, out);
    case static_cast<std::uint8_t>(ModuleId::Mcu):
      return decode_as<MainApp>("tevo_proto_sdk::generated::eeg_cap_proto::MainApp", payload, budget, out);
    default:
      return ParseError{parse_error::InvalidSourceModule{MsgType::Halvard, source}};
  }
}

// What `decode` made of a fresh message, as a result.
template <class Decode>
result<DeviceMessage, ParseError> decoded(Decode decode) {
  // The result starts out holding a default DeviceMessage so that `decode` fills it where it lies.
  // On failure only the error is returned and the message is dropped.
  result<DeviceMessage, ParseError> out{DeviceMessage{}};
  if (auto failure = decode(*out)) return unexpected{std::move(*failure)};
  return out;
}

}  // namespace

// ---- payload decoding --------------------------------------------------------------------------

std::optional<ParseError> parse_message_into(DeviceMessage& out, std::uint8_t source, std::uint8_t destination,
                                             std::span<const std::uint8_t> payload, log::record_budget* budget) {
  // The length only: the payload may hold the Wi-Fi password.
  TEVO_LOG_TRACE("parse_message: ", source, ", ", destination, ", ", log::dec_list{payload, 0});
  // The source is checked first, so a frame from App to App reports an invalid destination rather
  // than InvalidModule. Worked: source 2 and destination 1 decode AppBle; source 0 and destination
  // 2 go to decode_to_app as MainApp; source 0 and destination 1 give InvalidModule(Halvard, 0,
  // 1).
  if (source == static_cast<std::uint8_t>(ModuleId::App)) {
    switch (destination) {
      case static_cast<std::uint8_t>(ModuleId::Ble):
        return decode_as<AppBle>("tevo_proto_sdk::generated::eeg_cap_proto::AppBle", payload, budget, out);
      case static_cast<std::uint8_t>(ModuleId::Mcu):
        return decode_as<AppMain>("tevo_proto_sdk::generated::eeg_cap_proto::AppMain", payload, budget, out);
      default:
        return ParseError{parse_error::InvalidDestinationModule{MsgType::Halvard, destination}};
    }
  }
  if (destination == static_cast<std::uint8_t>(ModuleId::App)) return decode_to_app(out, source, payload, budget);
  return ParseError{parse_error::InvalidModule{MsgType::Halvard, source, destination}};
}

result<DeviceMessage, ParseError> parse_message(std::uint8_t source, std::uint8_t destination,
                                                std::span<const std::uint8_t> payload, log::record_budget* budget) {
  // Runs the same checks as parse_message_into. The lambda only lets decoded build the result
  // around a fresh message.
  return decoded([&](DeviceMessage& m) { return parse_message_into(m, source, destination, payload, budget); });
}

result<DeviceMessage, ParseError> parse_message_to_app(std::uint8_t source, std::span<const std::uint8_t> payload,
                                                       log::record_budget* budget) {
  // Takes the App destination as given and dispatches on the source alone.
  return decoded([&](DeviceMessage& m) { return decode_to_app(m, source, payload, budget); });
}

// ---- requests ----------------------------------------------------------------------------------

std::atomic<std::uint32_t> NEXT_MSG_ID{1};

// A function-local static is initialised once, even under concurrent first calls. Because it is
// heap-allocated and never deleted, the builder stays valid while other statics are destroyed at
// exit.
const MessageBuilder& EEG_CAP_MESSAGE_BUILDER() {
  static const MessageBuilder* const builder = new MessageBuilder;  // lives until the process ends
  return *builder;
}

namespace eeg_cap_msg_builder {
namespace {

constexpr std::string_view log_target = "tevo_proto_sdk::proto::eeg_cap::msg_builder::eeg_cap_msg_builder";

// The record names the request as JSON; a rendering failure (an enum number with no name) leaves
// the record out but not the request.
template <class M>
void log_request(std::string_view what, const M& msg) {
  // The check comes before rendering, so no JSON is built while info records are off.
  if (!log::enabled(log::level::info, log_target)) return;
  if (auto json = to_json_for_record(msg)) TEVO_LOG_INFO(what, *json);
}

template <class M>
result<EncodedRequest, BuildError> encode(const M& msg, ModuleId destination) {
  const MessageBuilder& builder = EEG_CAP_MESSAGE_BUILDER();
  // Every request goes through the one shared builder: proto::encode gives the payload bytes and
  // build frames them for `destination`. A payload too long for a frame comes back as the
  // builder's BuildError.
  auto frame = builder.build(proto::encode(msg), destination);
  if (!frame) return unexpected{frame.error()};
  // The id is read from msg, so the returned id is the one carried inside the frame.
  return EncodedRequest{msg.msg_id, std::move(*frame)};
}

result<EncodedRequest, BuildError> to_mcu(const AppMain& msg) {
  log_request("encode_app_to_mcu: ", msg);
  return encode(msg, ModuleId::Mcu);
}

void log_ble_request(const AppBle& msg) {
  // The Wi-Fi password stays out of the log; the frame carries it unchanged.
  if (log::enabled(log::level::info, log_target)) {
    // The copy is made only when the record will be written. mask_wifi_password alters the copy,
    // and when it reports no change the original message is logged instead.
    AppBle shown = msg;
    log_request("encode_app_to_ble: ", mask_wifi_password(shown.wifi_config) ? shown : msg);
  }
}

result<EncodedRequest, BuildError> to_ble(const AppBle& msg) {
  log_ble_request(msg);
  return encode(msg, ModuleId::Ble);
}

result<EncodedRequest, BuildError> to_ble_with_next_id(AppBle msg) {
  // Relaxed ordering is enough here, because the counter only hands out distinct ids and guards no
  // other data.
  std::uint32_t id = NEXT_MSG_ID.load(std::memory_order_relaxed);
  for (;;) {
    // Each pass frames the request under `id`. A failed exchange below reloads id with the
    // counter's current value (a spurious failure leaves it unchanged), and the next pass frames
    // again. Worked: id is read as 7, another request takes 7, the exchange fails with id now 8,
    // and the frame is rebuilt under 8.
    msg.msg_id = id;
    auto encoded = encode(msg, ModuleId::Ble);
    // A framing failure returns at once, before any id is consumed.
    if (!encoded) return encoded;
    // The id is taken only now that the request can go out; when another request took it
    // meanwhile, the request is framed again under the next one.
    if (NEXT_MSG_ID.compare_exchange_weak(id, id + 1, std::memory_order_relaxed)) {
      // The record is written only after the id is taken, so it shows the id that is in the frame.
      log_ble_request(msg);
      return encoded;
    }
  }
}

}  // namespace
}  // namespace eeg_cap_msg_builder

result<EncodedRequest, BuildError> encode_app_to_mcu(const AppMain& msg) { return eeg_cap_msg_builder::to_mcu(msg); }

result<EncodedRequest, BuildError> encode_app_to_ble(const AppBle& msg) { return eeg_cap_msg_builder::to_ble(msg); }

result<EncodedRequest, BuildError> encode_app_to_ble_with_next_id(AppBle msg) {
  return eeg_cap_msg_builder::to_ble_with_next_id(std::move(msg));
}

// Takes two ids, which need not be consecutive when other threads take ids in between. The frame
// is the stop request followed by the lead-off request, in that order.
EncodedRequest build_lead_off_frames(Chip chip, AcFreq ac_freq, Current current) {
  // Both requests are a few bytes long: framing cannot fail.
  EncodedRequest stop = encode_app_to_mcu(request::stop_eeg_stream(take_msg_id())).value();
  EncodedRequest config = encode_app_to_mcu(request::lead_off(take_msg_id(), chip, ac_freq, current)).value();
  // The joined request reports the second id, the one of the lead-off configuration.
  stop.msg_id = config.msg_id;
  stop.frame.insert(stop.frame.end(), config.frame.begin(), config.frame.end());
  return stop;
}

namespace request {
namespace {

// Fills only msg_id and the EEG part; every other AppMain field stays at its default.
AppMain with_eeg(std::uint32_t msg_id, EegAcqRequest eeg) {
  AppMain m;
  m.msg_id = msg_id;
  m.eeg = std::move(eeg);
  return m;
}

AppMain with_imu(std::uint32_t msg_id, ImuAcqRequest imu) {
  AppMain m;
  m.msg_id = msg_id;
  m.imu = std::move(imu);
  return m;
}

}  // namespace

AppMain device_info(std::uint32_t msg_id) {
  AppMain m;
  m.msg_id = msg_id;
  // Only the request flag is set; no EEG or IMU part is included.
  m.device_info_req = BoolValue{true};
  return m;
}

AppMain start_eeg_stream(std::uint32_t msg_id) {
  EegAcqRequest eeg;
  eeg.enable = BoolValue{true};
  eeg.mode = EegMode::Normal;
  return with_eeg(msg_id, std::move(eeg));
}

AppMain stop_eeg_stream(std::uint32_t msg_id) {
  EegAcqRequest eeg;
  eeg.enable = BoolValue{false};
  eeg.mode = EegMode::None;
  return with_eeg(msg_id, std::move(eeg));
}

// Asks for the configuration, the lead-off settings and the mode in one request, and sets no
// enable flag.
AppMain get_eeg_config(std::uint32_t msg_id) {
  EegAcqRequest eeg;
  eeg.config_req = BoolValue{true};
  eeg.lead_off_req = BoolValue{true};
  eeg.mode_req = BoolValue{true};
  return with_eeg(msg_id, std::move(eeg));
}

AppMain set_eeg_config(std::uint32_t msg_id, EegSr freq, EegGain gain, EegSignal source) {
  EegAcqRequest eeg;
  // Sets enable to false alongside the new settings; this is the stop that the header mentions.
  eeg.config = EegConfig{freq, gain, source};
  eeg.enable = BoolValue{false};
  return with_eeg(msg_id, std::move(eeg));
}

AppMain start_imu_stream(std::uint32_t msg_id) {
  ImuAcqRequest imu;
  imu.enable = BoolValue{true};
  return with_imu(msg_id, std::move(imu));
}

AppMain stop_imu_stream(std::uint32_t msg_id) {
  ImuAcqRequest imu;
  imu.enable = BoolValue{false};
  return with_imu(msg_id, std::move(imu));
}

AppMain get_imu_config(std::uint32_t msg_id) {
  ImuAcqRequest imu;
  imu.config_req = BoolValue{true};
  return with_imu(msg_id, std::move(imu));
}

AppMain set_imu_config(std::uint32_t msg_id, ImuSr freq) {
  ImuAcqRequest imu;
  // emplace creates the config and returns it, so freq is the only field set in it.
  imu.config.emplace().freq = freq;
  return with_imu(msg_id, std::move(imu));
}

AppMain lead_off(std::uint32_t msg_id, Chip chip, AcFreq ac_freq, Current current) {
  EegAcqRequest eeg;
  // Besides the chip settings, the lead-off config carries sample rate none and gain 1.
  // Acquisition is enabled in LeadOff mode rather than Normal.
  eeg.lead_off = EegLeadOffConfig{chip, ac_freq, current, EegSr::EegSrNone, EegGain::EegGain1};
  eeg.enable = BoolValue{true};
  eeg.mode = EegMode::LeadOff;
  return with_eeg(msg_id, std::move(eeg));
}

AppBle get_ble_device_info(std::uint32_t msg_id) {
  AppBle m;
  m.msg_id = msg_id;
  m.device_info_req = BoolValue{true};
  return m;
}

AppBle get_wifi_config(std::uint32_t msg_id) {
  AppBle m;
  m.msg_id = msg_id;
  m.wifi_config_req = BoolValue{true};
  return m;
}

AppBle get_wifi_status(std::uint32_t msg_id) {
  AppBle m;
  m.msg_id = msg_id;
  m.wifi_status_req = BoolValue{true};
  return m;
}

AppBle set_ble_device_info(std::uint32_t msg_id, std::string model, std::string sn) {
  AppBle m;
  m.msg_id = msg_id;
  // The third DeviceInfoConfig field is left empty; only model and sn are sent.
  m.device_info = DeviceInfoConfig{std::move(model), std::move(sn), {}};
  return m;
}

AppBle set_wifi_config(std::uint32_t msg_id, bool enable, Security security, std::string ssid,
                       std::string password) {
  AppBle m;
  m.msg_id = msg_id;
  auto& wifi = m.wifi_config.emplace();
  // The `enable` argument is written to band_40mhz as 1 or 0.
  wifi.band_40mhz = UInt32Value{enable ? 1u : 0u};
  // The password travels unchanged in wpa_config; log_ble_request masks it only in the log record.
  wifi.wpa_config = WpaConfig{security, std::move(ssid), std::move(password)};
  return m;
}

}  // namespace request

// ---- EEG samples -------------------------------------------------------------------------------

namespace {

// Maps the EegGain number to the amplifier gain, where 1 to 7 are GAIN_1 to GAIN_24. 0 (GAIN_NONE)
// and any other number count as 6. Worked: 3 (GAIN_4) gives 4.
double gain_factor(std::int32_t gain) noexcept {
  switch (gain) {
    case 1: return 1;
    case 2: return 2;
    case 3: return 4;
    case 4: return 6;
    case 5: return 8;
    case 6: return 12;
    case 7: return 24;
    default: return 6;
  }
}

}  // namespace

bool eeg_data_length_valid(std::size_t size, log::shared_record_budget* budget) {
  // Only a block of exactly EEG_BLOCK_LEN (108) bytes passes. Any other size, 0 included, writes
  // one error record, budgeted when a budget is given.
  if (size % 3 != 0 || size != EEG_BLOCK_LEN) {
    if (budget)
      TEVO_LOG_BUDGETED(*budget, log::level::error, "Invalid data length: ", size);
    else
      TEVO_LOG_ERROR("Invalid data length: ", size);
    return false;
  }
  return true;
}

bool parse_eeg_data(std::span<const std::uint8_t> data, std::int32_t gain, std::vector<double>& out,
                    log::shared_record_budget* budget) {
  if (!eeg_data_length_valid(data.size(), budget)) return false;
  // Full scale is +-4.5 V over 24 bits, divided by the amplifier gain.
  const double scale = (9.0 / gain_factor(gain)) * 0x1p-24;
  out.reserve(out.size() + EEG_CHANNELS);
  // The block has 36 three-byte groups. Starting at 1 and skipping multiples of 9 drops groups 0,
  // 9, 18 and 27, which leaves the 32 channel values in chip order.
  for (std::size_t group = 1; group < EEG_BLOCK_LEN / 3; ++group) {
    if (group % 9 == 0) continue;  // each chip's leading status word
    const std::uint8_t* p = data.data() + 3 * group;
    // The bytes are big-endian and fill the top of a 32-bit word; the arithmetic shift right by 8
    // restores the sign. Worked: FF FF FF becomes 0xFFFFFF00, which is -256 and then -1; 80 00 00
    // becomes -8388608.
    std::int32_t v = static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) << 24 |
                                               static_cast<std::uint32_t>(p[1]) << 16 |
                                               static_cast<std::uint32_t>(p[2]) << 8) >>
                     8;  // sign-extends the 24-bit value
    // Volts times 1e6 gives microvolts.
    out.push_back((v * scale) * 1000000.0);
  }
  return true;
}

std::vector<double> parse_eeg_data(std::span<const std::uint8_t> data, std::int32_t gain,
                                   log::shared_record_budget* budget) {
  std::vector<double> out;
  // The bool is ignored: on a bad length `out` is still empty, which is the empty result the
  // header promises.
  parse_eeg_data(data, gain, out, budget);
  return out;
}

}  // namespace tevo::proto::eeg_cap
