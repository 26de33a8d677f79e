/*
 * Checks the typed plist getters and get_struct: what they return, whether it is borrowed from the
 * dictionary, and what their reports say and carry. The getter tests share one sample dictionary
 * whose values sit on the borders between kinds and integer ranges. Failing getters are run
 * through a helper that renders the report as text, which must name the key while keeping the
 * dictionary's content hidden. The attachment tests go past the text and compare the dictionary
 * held by the report itself.
 */
#include "corvane/util/plist.hpp"

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/util/error.hpp"
#include "platform/plist/value.hpp"
#include "platform/report/report.hpp"

namespace corvane::plist {
namespace {

using platform::plist::Data;
using platform::plist::Integer;
using platform::plist::Value;
using platform::report::Report;

// The integers straddle the signed limit: "largest" is 2^63 - 1, the highest value get_int can
// give, and "big" is one more. The integer 1 stands beside the boolean true so that a getter
// confusing the two is noticed.
Dictionary sample() {
  return Dictionary{
      {"name", "Palomire"},
      {"blob", Data{1, 2, 3}},
      {"negative", -1},
      {"big", Integer::from_unsigned(1ULL << 63)},
      {"largest", Integer::from_unsigned((1ULL << 63) - 1)},
      {"flag", true},
      {"one", 1},
      {"nested", Dictionary{{"inner", "x"}}},
  };
}

// Runs `call`, expecting a report; gives its text with DEBUG_SENSITIVE unset.
std::string failure_text(const std::function<void()>& call) {
  ::unsetenv("DEBUG_SENSITIVE");
  try {
    call();
  } catch (const Report& report) {
    return report.text();
  }
  // FAIL cannot be used here because it returns without a value, and this function must give a
  // string.
  ADD_FAILURE() << "no report was thrown";
  return {};
}

TEST(PlistGetters, ReturnValuesOfTheirKind) {
  const Dictionary dictionary = sample();
  EXPECT_EQ(get_str(dictionary, "name"), "Palomire");
  // Equal addresses show that get_str gives a view into the dictionary and not a copy, so the view
  // is good only while the dictionary lives. The checks on blob and nested show the same for
  // get_data and get_dict.
  EXPECT_EQ(get_str(dictionary, "name").data(), dictionary.find("name")->as_string()->data());
  EXPECT_EQ(get_string(dictionary, "name"), "Palomire");
  const auto blob = get_data(dictionary, "blob");
  EXPECT_EQ(std::vector<std::uint8_t>(blob.begin(), blob.end()), (Data{1, 2, 3}));
  EXPECT_EQ(blob.data(), dictionary.find("blob")->as_data()->data());
  EXPECT_EQ(get_int(dictionary, "negative"), -1);
  EXPECT_EQ(get_int(dictionary, "largest"), 0x7fffffffffffffffLL);
  EXPECT_TRUE(get_bool(dictionary, "flag"));
  EXPECT_EQ(&get_dict(dictionary, "nested"), dictionary.find("nested")->as_dictionary());
  // A single-entry dictionary is searched too.
  EXPECT_EQ(get_string(Dictionary{{"only", "value"}}, "only"), "value");
}

TEST(PlistGetters, FailuresNameTheKeyAndHideTheDictionary) {
  const Dictionary dictionary = sample();
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string message;
  };
  const Case cases[] = {
      {"integer 2^63", [&] { get_int(dictionary, "big"); }, "Plist missing signed integer for key 'big'"},
      {"text is no integer",
       [&] {
         // This dictionary is destroyed during unwinding, before the report is caught and
         // rendered, so the report must not refer back to it.
         get_int(Dictionary{{"n", "42"}}, "n");
       },
       "Plist missing signed integer for key 'n'"},
      {"data is no string", [&] { get_string(dictionary, "blob"); }, "Plist missing string for key 'blob'"},
      {"data is no borrowed string", [&] { get_str(dictionary, "blob"); },
       "Plist missing string for key 'blob'"},
      {"text is no data", [&] { get_data(dictionary, "name"); }, "Plist missing data for key 'name'"},
      {"1 is no boolean", [&] { get_bool(dictionary, "one"); }, "Plist missing boolean for key 'one'"},
      {"text is no dictionary", [&] { get_dict(dictionary, "name"); },
       "Plist missing dictionary for key 'name'"},
      {"letter case differs", [&] { get_string(dictionary, "Name"); }, "Plist missing string for key 'Name'"},
      {"empty dictionary", [&] { get_bool(Dictionary{}, "flag"); }, "Plist missing boolean for key 'flag'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = failure_text(c.call);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The location must be in this test file, which means that a getter reports the place of its
    // caller and not its own.
    EXPECT_EQ(text.rfind("\n ● " + c.message + "\n ├ corvane/tests/plist_test.cpp:", 0), 0u) << text;
    // The tail is counted in bytes: newline, space, three bytes for the corner sign and another
    // space make 6, and 79 bytes of placeholder bring it to 85.
    EXPECT_EQ(text.substr(text.size() - 85), "\n ╰ " + std::string(kSensitivePlaceholder.substr(0, 79)))
        << text;
    // This is the value stored under "name", so finding it would mean that dictionary content had
    // leaked into the text.
    EXPECT_EQ(text.find("Palomire"), std::string::npos);
  }
}

TEST(PlistGetters, AttachTheWholeDictionary) {
  const Dictionary dictionary = sample();
  try {
    get_bool(dictionary, "missing");
    FAIL();
  } catch (const Report& report) {
    // The count is asserted before the first attachment is taken, since indexing an empty list
    // would be undefined.
    ASSERT_EQ(report.root().attachments.size(), 1u);
    const auto* attachment =
        dynamic_cast<const SensitivePlistAttachment*>(report.root().attachments[0].get());
    ASSERT_NE(attachment, nullptr);
    EXPECT_EQ(attachment->dictionary(), dictionary);
  }
}

struct Team {
  std::string id;
};

// Reads a record by the contract get_struct expects: return the value or throw PlistError, whose
// text ends up after the colon in the report. An absent id and an id that is not a string give the
// same message.
Team read_team(const Value& value) {
  const Dictionary* dictionary = value.as_dictionary();
  if (dictionary == nullptr) throw platform::plist::PlistError("expected a dictionary");
  const Value* id = dictionary->find("teamId");
  if (id == nullptr || id->as_string() == nullptr)
    throw platform::plist::PlistError("missing field `teamId`");
  return Team{*id->as_string()};
}

TEST(PlistGetStruct, ReadsOrReportsWithTheRightAttachment) {
  const Dictionary reply{{"team", Dictionary{{"teamId", "ABC123"}}},
                         {"broken", Dictionary{{"name", "no id"}}},
                         {"text", "not a record"}};
  EXPECT_EQ(get_struct(reply, "team", read_team).id, "ABC123");

  struct Case {
    const char* key;
    std::string message;
    Dictionary attached;
  };
  // What is attached depends on how far reading got. An absent key attaches the whole dictionary
  // that was searched, a record that fails to read attaches only that record, and a value that is
  // not a dictionary attaches an empty one.
  const Case cases[] = {
      {"absent", "Plist missing dictionary for key 'absent'", reply},
      {"broken", "Failed to deserialize plist struct for key 'broken': missing field `teamId`",
       Dictionary{{"name", "no id"}}},
      {"text", "Failed to deserialize plist struct for key 'text': expected a dictionary", Dictionary{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    try {
      get_struct(reply, c.key, read_team);
      ADD_FAILURE() << "no report";
    } catch (const Report& report) {
      EXPECT_EQ(report.root().context->text(), c.message);
      ASSERT_EQ(report.root().attachments.size(), 1u);
      const auto* attachment =
          dynamic_cast<const SensitivePlistAttachment*>(report.root().attachments[0].get());
      ASSERT_NE(attachment, nullptr);
      EXPECT_EQ(attachment->dictionary(), c.attached);
    }
  }
}

}  // namespace
}  // namespace corvane::plist
