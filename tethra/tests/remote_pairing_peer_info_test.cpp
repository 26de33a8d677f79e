// The phone's description of itself in the last pair-setup message.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tethra/error.hpp"
#include "tethra/remote_pairing/opack.hpp"
#include "tethra/remote_pairing/peer_info.hpp"
#include "tethra/tests/support/error_of.hpp"

namespace tethra::remote_pairing {
namespace {

using platform::plist::Array;
using platform::plist::Data;
using platform::plist::Dictionary;
using platform::plist::Value;
using tethra::testing::error_of;

// Feeds OPACK descriptions, cut into Info items, to parse_pair_record_response and checks the
// fields it returns or the exact error it throws. Both tests start from the same complete
// dictionary, and several refusal cases change or drop keys in a copy of it. The 240-character
// padding pushes the encoding past 255 bytes, so even the good description has to be joined from
// two items before it can be decoded.
Dictionary description() {
  return Dictionary{{"accountID", "ACCOUNT"},          {"altIRK", Data(16, 0x5A)},
                    {"model", "iPhone16,1"},           {"name", "Phone"},
                    {"remotepairing_udid", "RP-UDID"}, {"padding", std::string(240, 'p')}};
}

// A TLV8 length is a single byte, so 255 is the largest piece one item can carry.
std::vector<TLV8Entry> info_items(const Bytes& opack) {
  return tlv8_split(TLV8Type::Info, opack, 255);
}

TEST(PeerDeviceInfo, JoinsADescriptionSplitOverInfoItems) {
  const Bytes opack = opack_encode(Value(description()));
  ASSERT_GT(opack.size(), 255u);
  const auto items = info_items(opack);
  ASSERT_EQ(items.size(), 2u);
  const PeerDeviceInfo info = parse_pair_record_response(items);
  EXPECT_EQ(info.account_id, "ACCOUNT");
  EXPECT_EQ(info.alt_irk, Secret(Bytes(16, 0x5A)));
  EXPECT_EQ(info.model, "iPhone16,1");
  EXPECT_EQ(info.name, "Phone");
  EXPECT_EQ(info.remotepairing_udid, "RP-UDID");
}

TEST(PeerDeviceInfo, RefusesAnUnusableDescription) {
  // insert_or_assign replaces the value already there; a plain insert would keep it and leave the
  // description valid.
  const auto with = [](std::string_view key, Value value) {
    Dictionary d = description();
    d.insert_or_assign(std::string(key), std::move(value));
    return opack_encode(Value(d));
  };
  const auto without = [](std::initializer_list<std::string_view> keys) {
    Dictionary d = description();
    for (const auto key : keys) d.erase(key);
    return opack_encode(Value(d));
  };
  Bytes trailing = opack_encode(Value(description()));
  // The byte follows a complete dictionary, so decoding itself succeeds and only the check for
  // leftovers can object; its message counts 1 byte.
  trailing.push_back(0x01);
  struct Case {
    std::string name;
    std::vector<TLV8Entry> items;
    std::string text;
  };
  std::vector<TLV8Entry> error_and_info = info_items(opack_encode(Value(description())));
  // The info beside the error is complete, which shows that a readable description does not
  // outweigh an error item.
  error_and_info.push_back({TLV8Type::ErrorResponse, {2}});
  // Some rows also fix which check speaks. The text given as altIRK is 16 characters long, so its
  // type is at fault and not its length. With model and name both gone, the error names model, the
  // first one looked for.
  const Case cases[] = {
      {"error item beside the info", error_and_info, "TLV error response in pair record save"},
      {"no info", {{TLV8Type::State, {6}}}, "missing info payload in pair record response"},
      {"empty info", {{TLV8Type::Info, {}}}, "missing info payload in pair record response"},
      {"trailing byte", info_items(trailing),
       "failed to parse OPACK info payload from pair record response: unexpected trailing bytes after OPACK "
       "payload: 1"},
      {"array", info_items(opack_encode(Value(Array{Value(true)}))),
       "info OPACK payload is not a dictionary"},
      {"short altIRK", info_items(with("altIRK", Value(Data(15)))),
       "invalid altIRK length in peer device info: expected 16 bytes, got 15"},
      {"altIRK as text", info_items(with("altIRK", Value("0123456789abcdef"))),
       "missing data field `altIRK` in peer device info"},
      {"no model and no name", info_items(without({"model", "name"})),
       "missing string field `model` in peer device info"},
      {"numeric account", info_items(with("accountID", Value(5))),
       "missing string field `accountID` in peer device info"},
      {"no udid", info_items(without({"remotepairing_udid"})),
       "missing string field `remotepairing_udid` in peer device info"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of([&] { parse_pair_record_response(c.items); }),
              TethraError::unexpected_response(c.text));
  }
}

}  // namespace
}  // namespace tethra::remote_pairing
