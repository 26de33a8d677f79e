// The developer services' records: which keys they need, which kinds they accept, and the texts
// with which they refuse the rest.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/dev/app_groups.hpp"
#include "corvane/dev/app_ids.hpp"
#include "corvane/dev/certificates.hpp"
#include "corvane/dev/devices.hpp"
#include "corvane/dev/profiles.hpp"
#include "corvane/dev/record_reader.hpp"
#include "corvane/dev/teams.hpp"
#include "platform/plist/codec.hpp"
#include "platform/plist/value.hpp"

namespace corvane {
namespace {

using platform::plist::Array;
using platform::plist::Data;
using platform::plist::Date;
using platform::plist::Dictionary;
using platform::plist::Integer;
using platform::plist::Value;

// The reader's message, or "read" when the record was read.
std::string outcome(const std::function<void()>& read) {
  // Only PlistError becomes text. Any other exception passes through and fails the test, so a
  // refusal of the wrong type cannot look like an expected message.
  try {
    read();
  } catch (const platform::plist::PlistError& error) {
    return error.what();
  }
  return "read";
}

// The base is taken by value, so the caller's dictionary stays as it was and one fixture can serve
// many rows. An existing key is replaced, a new one is added.
Dictionary with(Dictionary base, std::string key, Value value) {
  base.insert_or_assign(std::move(key), std::move(value));
  return base;
}

Dictionary without(Dictionary base, std::string_view key) {
  base.erase(key);
  return base;
}

// A complete profile from which the tests remove or replace single keys. The spelling
// proProPlatorm is the one the reader looks up, so it must not be corrected here alone.
Dictionary profile_dictionary() {
  return Dictionary{{"encodedProfile", Data{0x30, 0x82}},
                    {"filename", "team.mobileprovision"},
                    {"provisioningProfileId", "PP1"},
                    {"name", "iOS Team Provisioning Profile: *"},
                    {"status", "Active"},
                    {"type", "iOS Development"},
                    {"distributionMethod", "limited"},
                    {"proProPlatorm", "ios"},
                    {"UUID", "0F0E0D0C-0000-4000-8000-000000000001"},
                    {"dateExpire", Date::from_unix(1893456000)},
                    {"managingApp", "Xcode"},
                    {"appIdId", "APPID1"},
                    {"isTemplateProfile", false},
                    {"isTeamProfile", true},
                    {"isFreeProvisioningProfile", true}};
}

// The id also goes into the identifier and the name, which keeps several entries apart: "A" gives
// com.example.A and App A.
Dictionary app_id_dictionary(std::string id) {
  return Dictionary{{"appIdId", id},
                    {"identifier", "com.example." + id},
                    {"name", "App " + id},
                    {"features", Dictionary{{std::string(kAppGroupsFeature), true}}}};
}

struct Case {
  std::string_view name;
  // The read is stored as a function and not run while the table is built, so its exception is
  // raised inside outcome, where it can be caught.
  std::function<void()> read;
  std::string_view expected;
};

void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.read), c.expected);
  }
}

TEST(DeveloperRecords, TeamsNeedTheirIdAndTakeOnlyStrings) {
  const Dictionary team{{"name", "Team"}, {"teamId", "ABC123"}, {"type", "Individual"}, {"status", "active"}};
  const DeveloperTeam read = read_developer_team(Value(team));
  EXPECT_EQ(read, (DeveloperTeam{"Team", "ABC123", "Individual", "active"}));
  // Keys are matched by exact case. TeamId counts as an unknown key and is ignored, even though
  // its value is of a kind that teamId would refuse.
  EXPECT_EQ(read_developer_team(Value(Dictionary{{"teamId", "T"}, {"TeamId", 1}})),
            (DeveloperTeam{std::nullopt, "T", std::nullopt, std::nullopt}));
  // The lambdas hold references to locals of the test, which is fine because check runs them all
  // before it returns.
  check({
      {"no teamId", [&] { read_developer_team(Value(without(team, "teamId"))); }, "missing field `teamId`"},
      {"teamId of another case only",
       [&] {
         // A key that differs only in case does not stand in for the required one, so it is
         // reported as missing.
         read_developer_team(Value(Dictionary{{"teamid", "T"}}));
       },
       "missing field `teamId`"},
      {"name as a number", [&] { read_developer_team(Value(with(team, "name", 7))); },
       "invalid type: integer, expected a string at name"},
      {"not a dictionary", [] { read_developer_team(Value("team")); },
       "invalid type: string, expected a dictionary"},
      {"an element of a list",
       [&] {
         // The path in a message depends on the error. A missing field gives the place of the
         // dictionary that lacks it, here [1], while a value of the wrong kind gives the path of
         // the value itself, such as name.
         RecordReader::read_list<DeveloperTeam>(Value(Array{Value(team), Value(without(team, "teamId"))}), "",
                                                read_developer_team);
       },
       "missing field `teamId` at [1]"},
  });
}

TEST(DeveloperRecords, DevicesNeedTheirNumber) {
  // The number is the only required key; the other three fields stay empty when their keys are
  // absent.
  EXPECT_EQ(read_developer_device(Value(Dictionary{{"deviceNumber", "00008030-001"}})),
            (DeveloperDevice{std::nullopt, std::nullopt, "00008030-001", std::nullopt}));
  const Dictionary device{{"name", "Phone"}, {"deviceId", "D1"}, {"deviceNumber", "U"}, {"status", "c"}};
  EXPECT_EQ(read_developer_device(Value(device)), (DeveloperDevice{"Phone", "D1", "U", "c"}));
  check({
      {"no deviceNumber", [&] { read_developer_device(Value(without(device, "deviceNumber"))); },
       "missing field `deviceNumber`"},
      {"status as a boolean", [&] { read_developer_device(Value(with(device, "status", true))); },
       "invalid type: boolean, expected a string at status"},
  });
}

TEST(DeveloperRecords, AppIdListsCarryTheirQuota) {
  // The two quotas have different ranges: maxQuantity must not be negative, while
  // availableQuantity is signed and may be, here -3. The resultCode is not part of the record and
  // does not disturb the reading.
  const Dictionary reply{{"resultCode", 0},
                         {"appIds", Array{Value(app_id_dictionary("A")), Value(app_id_dictionary("B"))}},
                         {"maxQuantity", 10},
                         {"availableQuantity", -3}};
  const ListAppIdsResponse read = read_list_app_ids_response(Value(reply));
  ASSERT_EQ(read.app_ids.size(), 2U);
  EXPECT_EQ(read.app_ids[1].app_id_id, "B");
  // The fixture takes this key from kAppGroupsFeature, and the literal here pins the constant's
  // value, so a change to it shows up in this test.
  EXPECT_EQ(read.app_ids[0].features, (Dictionary{{"APG3427HIY", true}}));
  EXPECT_FALSE(read.app_ids[0].expiration_date);
  EXPECT_EQ(read.max_quantity, 10U);
  EXPECT_EQ(read.available_quantity, -3);

  // An empty list is a valid reply, but the appIds key must be there. Missing quotas stay empty
  // rather than becoming 0, so a caller can tell unknown from used up.
  const ListAppIdsResponse bare = read_list_app_ids_response(Value(Dictionary{{"appIds", Array{}}}));
  EXPECT_TRUE(bare.app_ids.empty());
  EXPECT_FALSE(bare.max_quantity);
  EXPECT_FALSE(bare.available_quantity);

  const Dictionary dated = with(app_id_dictionary("C"), "expirationDate", "2027-01-02T03:04:05.250+01:00");
  // The offset is subtracted: 03:04:05.25 at +01:00 is 02:04:05.25 UTC, and the fraction is kept.
  EXPECT_EQ(read_app_id(Value(dated)).expiration_date, Date::from_unix(1798855445.25));

  // Only the second entry is damaged, so the expected path appIds[1] shows that the index counts
  // from 0. One bad entry fails the whole list instead of being skipped.
  const Dictionary broken =
      with(reply, "appIds",
           Array{Value(app_id_dictionary("A")), Value(without(app_id_dictionary("B"), "features"))});
  check({
      {"no appIds", [&] { read_list_app_ids_response(Value(without(reply, "appIds"))); },
       "missing field `appIds`"},
      {"maxQuantity as text", [&] { read_list_app_ids_response(Value(with(reply, "maxQuantity", "10"))); },
       "invalid type: string, expected an unsigned 64-bit integer at maxQuantity"},
      {"maxQuantity negative", [&] { read_list_app_ids_response(Value(with(reply, "maxQuantity", -1))); },
       "invalid value: integer -1, expected an unsigned 64-bit integer at maxQuantity"},
      {"availableQuantity past the signed range",
       [&] {
         // 2^63 is one more than the largest signed 64-bit value. It must be refused, as a plain
         // conversion would turn it into a negative quota.
         read_list_app_ids_response(
             Value(with(reply, "availableQuantity", Integer::from_unsigned(1ULL << 63))));
       },
       "invalid value: integer 9223372036854775808, expected a signed 64-bit integer at availableQuantity"},
      {"an app ID without features", [&] { read_list_app_ids_response(Value(broken)); },
       "missing field `features` at appIds[1]"},
      {"features as an array", [&] { read_app_id(Value(with(app_id_dictionary("A"), "features", Array{}))); },
       "invalid type: array, expected a dictionary at features"},
      {"an unreadable date",
       [&] { read_app_id(Value(with(app_id_dictionary("A"), "expirationDate", "2027-02-30T00:00:00Z"))); },
       "invalid value: string \"2027-02-30T00:00:00Z\", expected an RFC 3339 date at expirationDate"},
  });
}

TEST(DeveloperRecords, GroupsNeedIdentifierAndServiceId) {
  // The name may be missing, but the identifier and applicationGroup may not.
  EXPECT_EQ(read_app_group(Value(Dictionary{{"identifier", "group.x"}, {"applicationGroup", "G1"}})),
            (AppGroup{std::nullopt, "group.x", "G1"}));
  check({
      {"no applicationGroup",
       [] {
         read_app_group(Value(Dictionary{{"identifier", "group.x"}}));
       },
       "missing field `applicationGroup`"},
      {"no identifier",
       [] {
         read_app_group(Value(Dictionary{{"applicationGroup", "G"}}));
       },
       "missing field `identifier`"},
  });
}

TEST(DeveloperRecords, CertificatesHaveOnlyOptionalFieldsOfFixedKinds) {
  // No key is required, so a dictionary holding only an unknown key reads as a record equal to a
  // default one.
  EXPECT_EQ(read_development_certificate(Value(Dictionary{{"unknown", 1}})), DevelopmentCertificate{});
  // A value of the accepted kind for each field, so that a row below which replaces one of them
  // fails for that field alone.
  const Dictionary certificate{
      {"name", "iPhone Developer: user"},
      {"certificateId", "C1"},
      {"serialNumber", "5A1B"},
      {"machineId", "M"},
      {"machineName", "Palomire"},
      {"certContent", Data{0x30, 0x03}},
      {"certificatePlatform", "ios"},
      {"certificateType", Dictionary{{"platform", "ios"}, {"maxActiveCerts", 2}, {"daysOverlap", -1}}},
      {"status", "Issued"},
      {"statusCode", 0},
      {"expirationDate", Date::from_unix(1800000000)}};
  const DevelopmentCertificate read = read_development_certificate(Value(certificate));
  EXPECT_EQ(read.cert_content, (Data{0x30, 0x03}));
  ASSERT_TRUE(read.certificate_type);
  EXPECT_EQ(read.certificate_type->max_active_certs, 2);
  EXPECT_EQ(read.certificate_type->days_overlap, -1);
  EXPECT_EQ(read.expiration_date, Date::from_unix(1800000000));
  // The date may be a property-list date or RFC 3339 text, and both forms must give the same
  // instant: 2027-01-15T08:00:00Z is 1800000000.
  EXPECT_EQ(read_development_certificate(Value(with(certificate, "expirationDate", "2027-01-15T08:00:00Z")))
                .expiration_date,
            Date::from_unix(1800000000));
  // An optional field may be absent, but when present it must have the right kind. Text is not
  // converted to data or to a number, and a wrong value is an error rather than an empty field.
  check({
      {"certContent as text",
       [&] { read_development_certificate(Value(with(certificate, "certContent", "MAM="))); },
       "invalid type: string, expected data at certContent"},
      {"statusCode as text",
       [&] { read_development_certificate(Value(with(certificate, "statusCode", "0"))); },
       "invalid type: string, expected a signed 64-bit integer at statusCode"},
      {"statusCode past the signed range",
       [&] {
         // All 64 bits set give 18446744073709551615. The message has to print it unsigned, not as
         // -1.
         read_development_certificate(Value(with(certificate, "statusCode", Integer::from_unsigned(~0ULL))));
       },
       "invalid value: integer 18446744073709551615, expected a signed 64-bit integer at statusCode"},
      {"a type's platform as a number",
       [&] {
         // The path of a nested value joins the keys with a dot, so the message points to the
         // platform inside certificateType and not to certificatePlatform.
         read_development_certificate(
             Value(with(certificate, "certificateType", Dictionary{{"platform", 1}})));
       },
       "invalid type: integer, expected a string at certificateType.platform"},
      {"certificateType as text",
       [&] { read_development_certificate(Value(with(certificate, "certificateType", "ios"))); },
       "invalid type: string, expected a dictionary at certificateType"},
      {"a CSR reply without its id",
       [] {
         read_submit_csr_response(Value(Dictionary{{"status", "x"}}));
       },
       "missing field `certRequestId`"},
  });
  // Only the request id is needed from this reply, and further keys are ignored.
  EXPECT_EQ(
      read_submit_csr_response(Value(Dictionary{{"certRequestId", "R1"}, {"extra", 1}})).cert_request_id,
      "R1");
}

TEST(DeveloperRecords, ProfilesNeedTheirFileAndNameTheFirstMissingKey) {
  const ProvisioningProfile read = read_provisioning_profile(Value(profile_dictionary()));
  EXPECT_EQ(read.encoded_profile, (Data{0x30, 0x82}));
  EXPECT_EQ(read.pro_pro_platorm, "ios");
  EXPECT_EQ(read.date_expire, Date::from_unix(1893456000));
  EXPECT_EQ(read.is_team_profile, true);

  // Removes the four keys that a profile may lack. Adding proPlatform then shows that this other
  // spelling is not taken as a substitute, as the field stays empty.
  Dictionary sparse = profile_dictionary();
  for (const char* key : {"proProPlatorm", "managingApp", "isTeamProfile", "isFreeProvisioningProfile"})
    sparse.erase(key);
  sparse.insert_or_assign("proPlatform", "ios");
  const ProvisioningProfile bare = read_provisioning_profile(Value(sparse));
  EXPECT_FALSE(bare.pro_pro_platorm);
  EXPECT_FALSE(bare.managing_app);
  // An absent flag stays empty instead of false, so callers can tell "not stated" from "no".
  EXPECT_FALSE(bare.is_team_profile);
  EXPECT_FALSE(bare.is_free_provisioning_profile);

  // As with certificates, the expiry date may also arrive as RFC 3339 text; 1893456000 is the
  // start of 2030 in UTC.
  EXPECT_EQ(read_provisioning_profile(Value(with(profile_dictionary(), "dateExpire", "2030-01-01T00:00:00Z")))
                .date_expire,
            Date::from_unix(1893456000));
  // When both filename and UUID are missing, the message names filename, so the order in which the
  // reader asks for its keys is part of what is checked. Kinds are not converted here either:
  // Base64 text is not data, 5 is not a date, and neither 1 nor "true" is a boolean.
  check({
      {"no encodedProfile",
       [] { read_provisioning_profile(Value(without(profile_dictionary(), "encodedProfile"))); },
       "missing field `encodedProfile`"},
      {"no filename and no UUID",
       [] { read_provisioning_profile(Value(without(without(profile_dictionary(), "UUID"), "filename"))); },
       "missing field `filename`"},
      {"encodedProfile as Base64 text",
       [] { read_provisioning_profile(Value(with(profile_dictionary(), "encodedProfile", "MII="))); },
       "invalid type: string, expected data at encodedProfile"},
      {"dateExpire as a number",
       [] { read_provisioning_profile(Value(with(profile_dictionary(), "dateExpire", 5))); },
       "invalid type: integer, expected a date at dateExpire"},
      {"isTemplateProfile as 1",
       [] { read_provisioning_profile(Value(with(profile_dictionary(), "isTemplateProfile", 1))); },
       "invalid type: integer, expected a boolean at isTemplateProfile"},
      {"isTeamProfile as text",
       [] { read_provisioning_profile(Value(with(profile_dictionary(), "isTeamProfile", "true"))); },
       "invalid type: string, expected a boolean at isTeamProfile"},
  });
}

// A key written twice never reaches a record: the property-list reader refuses the document.
TEST(DeveloperRecords, DuplicateKeysFailTheWholeReply) {
  // The repeated teamId sits two levels down, inside a dictionary in an array, so the check for
  // duplicates has to cover nested dictionaries and not just the outermost one.
  const std::string text =
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>teams</key><array><dict>"
      "<key>teamId</key><string>A</string><key>teamId</key><string>B</string></dict></array></dict></plist>";
  // Only a part of the message is compared. If the parser accepted the text, outcome would return
  // "read" and the search would fail.
  EXPECT_NE(outcome([&] { platform::plist::parse_xml(text); }).find("duplicate key 'teamId'"),
            std::string::npos);
}

TEST(DeveloperNames, KeepOnlyAsciiLettersAndDigits) {
  // Other characters are dropped, not replaced: é in Café disappears and does not become e. If
  // nothing is left, as with an empty name, "!!!" or "ü", the result is App, so it is not empty in
  // any row.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"My App 2!", "MyApp2"},        {"Café", "Caf"},     {"", "App"},      {"!!!", "App"}, {"ü", "App"},
      {"Group-1 test", "Group1test"}, {"a_b-c.d", "abcd"}, {"Zz09", "Zz09"},
  };
  for (const auto& [name, sanitised] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(sanitize_developer_name(name), sanitised);
  }
}

TEST(DeveloperCertificates, IosFilterLooksAtThePlatformThenTheType) {
  // The type is optional twice over. An empty outer value means that the certificate has no type
  // at all; a filled outer value with an empty inner one means a type that names no platform.
  auto certificate = [](std::optional<std::string> platform, std::optional<std::optional<std::string>> type) {
    DevelopmentCertificate made;
    made.certificate_platform = std::move(platform);
    if (type) {
      made.certificate_type = CertificateType{};
      made.certificate_type->platform = *type;
    }
    return made;
  };
  struct Row {
    std::string_view name;
    DevelopmentCertificate certificate;
    bool kept;
  };
  const Row rows[] = {
      {"platform iOS", certificate("iOS", std::nullopt), true},
      {"platform ios with a blank", certificate("ios ", std::nullopt), false},
      {"platform mac, type ios", certificate("mac", std::optional<std::string>("ios")), false},
      {"no platform, type IOS", certificate(std::nullopt, std::optional<std::string>("IOS")), true},
      {"neither", certificate(std::nullopt, std::nullopt), true},
      {"no platform, type without platform", certificate(std::nullopt, std::optional<std::string>()), true},
      {"no platform, type tvos", certificate(std::nullopt, std::optional<std::string>("tvos")), false},
      {"platform with a dotted capital I", certificate("\xC4\xB0OS", std::nullopt), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(is_ios_certificate(row.certificate), row.kept);
  }
}

TEST(DeveloperDates, ReadRfc3339WithFractionsAndOffsets) {
  // Several rows write this same instant in different ways, so they can share one expected number.
  const double base = 1798859045;  // 2027-01-02T03:04:05Z
  // The offset is taken off the local time, which may change the day: 21:34:05 at -05:30 on
  // January 1 is 03:04:05 UTC on January 2. Lower-case t and z are accepted. The leap second
  // 23:59:60 counts on into the next minute and gives 1483228800, midnight of the new year.
  const std::pair<std::string_view, double> readable[] = {
      {"2027-01-02T03:04:05Z", base},
      {"2027-01-02t03:04:05z", base},
      {"2027-01-02T03:04:05.5Z", base + 0.5},
      {"2027-01-02T03:04:05.000001Z", base + 0.000001},
      {"2027-01-02T04:04:05+01:00", base},
      {"2027-01-01T21:34:05-05:30", base},
      {"2027-01-02T03:04:05.25-00:00", base + 0.25},
      {"2024-02-29T00:00:00Z", 1709164800},
      {"2016-12-31T23:59:60Z", 1483228800},
  };
  for (const auto& [text, unix_seconds] : readable) {
    SCOPED_TRACE(text);
    const auto date = parse_rfc3339(text);
    // Stops the test when a date is not read, because the next line dereferences it.
    ASSERT_TRUE(date);
    // Near 1.8e9 neighbouring doubles are about 2.4e-7 apart, so fractions of a second cannot be
    // compared for equality.
    EXPECT_NEAR(date->unix_seconds(), unix_seconds, 1e-5);
  }
  // The offset is required, and so are the T, two digits in each part of the offset and the colon
  // between them. A dot needs at least one digit after it. Values out of range are refused and not
  // carried over, such as month 13, hour 24 or February 29 in 2023, which is no leap year. Text
  // after a complete date is refused as well.
  const std::string_view unreadable[] = {
      "2027-01-02",
      "2027-01-02T03:04:05",
      "2027-01-02 03:04:05Z",
      "2027-01-02T03:04:05.Z",
      "2027-13-02T03:04:05Z",
      "2023-02-29T00:00:00Z",
      "2027-01-02T24:00:00Z",
      "2027-01-02T03:60:00Z",
      "2027-01-02T03:04:05+1:00",
      "2027-01-02T03:04:05+01:60",
      "2027-01-02T03:04:05Zjunk",
      "27-01-02T03:04:05Z",
      "2027-01-02T03:04:05+0100",
      "",
  };
  for (std::string_view text : unreadable) {
    SCOPED_TRACE(text);
    // Unreadable text gives an empty result and no exception; an exception thrown here would fail
    // the test. The record readers turn that empty result into their own message with the path of
    // the key.
    EXPECT_FALSE(parse_rfc3339(text));
  }
}

}  // namespace
}  // namespace corvane
