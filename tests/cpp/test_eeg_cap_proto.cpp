/*
 * Checks the generated protocol tables, enum conversions and record defaults. all_messages gathers
 * one descriptor per message type from the X-macro list. The table test walks every field of each
 * descriptor: field numbers must rise, member offsets must not repeat, JSON names must follow
 * lower_camel, and the enum and message pointers must match the field kind. The other two tests
 * cover range-checked enum conversion, both name lookups, and default-constructed records.
 */
#include "generated/eeg_cap_proto.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using namespace tevo::eeg_cap_proto;
namespace proto = tevo::proto;

// Drops a leading "r#", removes each underscore and uppercases a following a–z letter. Any other
// character passes unchanged and clears the flag, so "band_40mhz" becomes "band40mhz" and "r#type"
// becomes "type".
std::string lower_camel(std::string_view name) {
  if (name.starts_with("r#")) name.remove_prefix(2);
  std::string out;
  bool upper = false;
  for (char c : name) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    upper = false;
  }
  return out;
}

// One entry per type in TEVO_EEG_CAP_PROTO_MESSAGES, so a message added to that list is checked by
// the table test with no other change.
const proto::MessageDesc* const all_messages[] = {
#define X(T) proto::message_desc<T>,
    TEVO_EEG_CAP_PROTO_MESSAGES(X)
#undef X
};

TEST(EegCapProtoTables, FieldTablesAreConsistent) {
  for (const proto::MessageDesc* d : all_messages) {
    SCOPED_TRACE(std::string(d->name));
    ASSERT_FALSE(d->fields.empty());
    std::set<std::size_t> offsets;
    // Starting at 0 means the first field number must be at least 1.
    std::uint32_t last = 0;
    for (const proto::FieldDesc& f : d->fields) {
      EXPECT_GT(f.number, last) << f.name << ": ascending field numbers";
      last = f.number;
      // set::insert reports false for an offset already seen, so two fields mapped onto one member
      // fail here.
      EXPECT_TRUE(offsets.insert(f.offset).second) << f.name << ": one member per field";
      EXPECT_EQ(f.json_name, lower_camel(f.name)) << f.name;
      EXPECT_EQ(f.kind == proto::FieldKind::Enum, f.enum_type != nullptr) << f.name;
      EXPECT_EQ(f.kind == proto::FieldKind::Message, f.message_type != nullptr) << f.name;
      // find must return the table's own entry, which the address comparison checks.
      EXPECT_EQ(d->find(f.number), &f);
    }
  }
  // The table keeps the raw "r#" name, while json_name has it stripped.
  EXPECT_EQ(proto::message_desc<ImuValue>->find(5)->name, "r#type");
  EXPECT_EQ(proto::message_desc<ImuValue>->find(1), nullptr);
  EXPECT_EQ(proto::message_desc<AppMain>->find(2), nullptr);
  EXPECT_EQ(proto::message_desc<AppBle>->find(2), nullptr);
  EXPECT_EQ(proto::message_desc<EegAcqRequest>->find(1), nullptr);
  EXPECT_EQ(proto::message_desc<ImuAcqRequest>->find(1), nullptr);
  EXPECT_EQ(proto::message_desc<WiFiConfig>->find(1)->json_name, "band40mhz");
  EXPECT_EQ(proto::message_desc<EegData>->find(1)->json_name, "sample1");
}

TEST(EegCapProtoEnums, CheckedConversionAndNames) {
  // 4 converts and 5 is refused, so EegSr has exactly values 0 to 4; negative input is refused
  // too.
  EXPECT_EQ(proto::enum_from_i32<EegSr>(4), EegSr::EegSr2000hz);
  EXPECT_EQ(proto::enum_from_i32<EegSr>(5), std::nullopt);
  EXPECT_EQ(proto::enum_from_i32<EegSr>(-1), std::nullopt);
  EXPECT_EQ(proto::enum_from_i32<EegGain>(7), EegGain::EegGain24);
  EXPECT_EQ(proto::enum_from_i32<OtaState>(5), OtaState::Abort);
  EXPECT_EQ(proto::enum_from_i32<OtaState>(6), std::nullopt);
  EXPECT_EQ(proto::schema_name(EegSr::EegSr250hz), "EEG_SR_250Hz");
  EXPECT_EQ(proto::schema_name(AcFreq::AcFdr4), "AC_Fdr_4");
  EXPECT_EQ(proto::schema_name(OtaCmd::OtaStart), "OTA_START");
  EXPECT_EQ(proto::schema_name(WiFiStatus::ConnSuccess), "CONN_SUCCESS");
  EXPECT_EQ(proto::schema_name(Current::Cur24uA), "CUR_24uA");
  // schema_name gives the schema spelling and debug_name the C++ enumerator name; both return
  // nullopt for a value outside the enum.
  EXPECT_EQ(proto::schema_name(static_cast<Chip>(9)), std::nullopt);
  EXPECT_EQ(proto::debug_name(EegMode::LeadOff), "LeadOff");
  EXPECT_EQ(proto::debug_name(Current::Cur6nA), "Cur6nA");
  EXPECT_EQ(proto::debug_name(static_cast<EegMode>(3)), std::nullopt);
}

TEST(EegCapProtoRecords, DefaultsAndPresence) {
  MainApp m;
  EXPECT_EQ(m.msg_id, 0u);
  EXPECT_EQ(m.err, ConfigErr::ConfigErrSuccess);
  EXPECT_FALSE(m.eeg || m.imu || m.ota_resp || m.device_info);
  // A present request flag with value false differs from no flag.
  EegAcqRequest stop, none;
  stop.enable = BoolValue{false};
  EXPECT_NE(stop, none);
}

}  // namespace
