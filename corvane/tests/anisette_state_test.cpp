/*
 * Tests how the anisette state becomes a property list, how it is read back and how it is kept in
 * storage. A state pairs a 16-byte identifier with provisioning data that may be absent, and the
 * two directions treat that absence differently: encoding writes such a state, decoding refuses
 * it. Loading follows the decoder, so a stored identity without provisioning data gives way to a
 * new one, whereas a storage that throws is reported as an error.
 */
#include "corvane/anisette/remote_v3/state.hpp"

#include <gtest/gtest.h>

#include "corvane/util/storage.hpp"
#include "platform/plist/codec.hpp"
#include "platform/report/report.hpp"

namespace corvane {
namespace {

using platform::plist::Data;
using platform::plist::Dictionary;

// The writer returns text and the decoder takes bytes; the conversion also lets XML and binary
// lists share one table below.
std::vector<std::uint8_t> xml(const Dictionary& dictionary) {
  const std::string text = platform::plist::write_xml(platform::plist::Value(dictionary));
  return {text.begin(), text.end()};
}

// A state without provisioning data leaves the adi_pb key out altogether; it does not write an
// empty value.
TEST(AnisetteStateCodec, WritesTheStoredForm) {
  AnisetteState state;
  state.keychain_identifier.fill(7);
  const auto without = platform::plist::parse(encode_anisette_state(state));
  EXPECT_EQ(without, platform::plist::Value(Dictionary{{"keychain_identifier", Data(16, 7)}}));
  state.adi_pb = Data{1, 2, 3};
  const std::vector<std::uint8_t> stored = encode_anisette_state(state);
  EXPECT_EQ(
      platform::plist::parse(stored),
      platform::plist::Value(Dictionary{{"keychain_identifier", Data(16, 7)}, {"adi_pb", Data{1, 2, 3}}}));
  // Parsing would accept a binary list just as well, so the raw text is searched to make sure that
  // the stored form is XML, indented with a tab.
  EXPECT_NE(std::string(stored.begin(), stored.end()).find("\n\t<key>keychain_identifier</key>"),
            std::string::npos);
}

// The identifier must have exactly 16 bytes, so both 15 and 17 are refused. A missing or mistyped
// adi_pb makes the whole state unreadable, while extra keys do no harm and both property list
// formats are read.
TEST(AnisetteStateCodec, ReadsOnlyCompleteStates) {
  struct Case {
    std::string_view name;
    std::vector<std::uint8_t> bytes;
    bool readable;
  };
  const Dictionary good{{"keychain_identifier", Data(16, 1)}, {"adi_pb", Data{9}}};
  const Case cases[] = {
      {"xml", xml(good), true},
      {"binary", platform::plist::write_binary(platform::plist::Value(good)), true},
      {"extra key", xml({{"keychain_identifier", Data(16, 1)}, {"adi_pb", Data{9}}, {"more", 1}}), true},
      {"15-byte identifier", xml({{"keychain_identifier", Data(15, 1)}, {"adi_pb", Data{9}}}), false},
      {"17-byte identifier", xml({{"keychain_identifier", Data(17, 1)}, {"adi_pb", Data{9}}}), false},
      {"no adi_pb", xml({{"keychain_identifier", Data(16, 1)}}), false},
      {"adi_pb a string", xml({{"keychain_identifier", Data(16, 1)}, {"adi_pb", "x"}}), false},
      {"not a dictionary", xml({}), false},
      {"no property list", {'n', 'o', 'p', 'e'}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto state = decode_anisette_state(c.bytes);
    EXPECT_EQ(state.has_value(), c.readable);
    if (state) {
      EXPECT_EQ(state->adi_pb, Data{9});
    }
  }
}

// Two loads from empty storage give two different identifiers, so a caller has to save the state
// it wants to keep, and has to do so once adi_pb is set.
TEST(AnisetteStateStorage, LoadsWhatWasSavedAndStartsFreshOtherwise) {
  InMemoryStorage storage;
  const AnisetteState first = load_anisette_state(storage);
  EXPECT_FALSE(first.adi_pb);
  EXPECT_NE(first.keychain_identifier, load_anisette_state(storage).keychain_identifier);

  AnisetteState provisioned = first;
  provisioned.adi_pb = Data{4, 5};
  save_anisette_state(storage, provisioned);
  const AnisetteState loaded = load_anisette_state(storage);
  EXPECT_EQ(loaded.keychain_identifier, first.keychain_identifier);
  EXPECT_EQ(loaded.adi_pb, provisioned.adi_pb);

  // An identity without provisioning data is not kept: it is replaced by a new one.
  save_anisette_state(storage, first);
  // Had the provisioned state from above still been stored, this load would have returned first's
  // identifier. The mismatch therefore also shows that the save replaced it.
  const AnisetteState replaced = load_anisette_state(storage);
  EXPECT_NE(replaced.keychain_identifier, first.keychain_identifier);
  EXPECT_FALSE(replaced.adi_pb);
}

// A credential store that cannot be read is not "nothing stored": provisioning anew would
// replace a state that may still be good.
TEST(AnisetteStateStorage, UnreadableStorageIsReportedNotReplaced) {
  // Throws where an empty storage would return an empty optional, the two cases that loading must
  // keep apart. The write count reveals any attempt to store a new identity.
  class Unreadable final : public SideloadStorage {
   public:
    void store(std::string_view, std::string_view) override { ++writes; }
    std::optional<std::string> retrieve(std::string_view) override {
      throw platform::report::Report("the credential store is locked");
    }
    int writes = 0;
  } storage;
  try {
    load_anisette_state(storage);
    ADD_FAILURE() << "loaded";
  } catch (const platform::report::Report& report) {
    EXPECT_EQ(report.root().context->text(), kAnisetteStateUnreadable);
    // The storage's own message stays in the report beneath the general one, so the user can still
    // see the cause.
    EXPECT_NE(report.text().find("the credential store is locked"), std::string::npos);
  }
  EXPECT_EQ(storage.writes, 0);
}

}  // namespace
}  // namespace corvane
