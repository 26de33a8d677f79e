// The pairing commands as the page calls them: their rows in the command table, argument
// decoding and the answers.
#include "src/lib/dispatcher.hpp"

#include <gtest/gtest.h>

#include "src/tests/support/pairing_fixture.hpp"

namespace palomire {
namespace {

// Runs a command the way the page would: call() feeds JSON text into the bridge, the handler hands
// it to dispatch(), and the answer is read back from the page's messages. Nothing runs on another
// thread here, so the answer is looked up as soon as receive() returns.
class PairingDispatch : public ::testing::Test {
 protected:
  PairingDispatch() {
    app_.bridge->set_invoke_handler([this](platform::shell::Invocation& invocation) {
      // The arguments and the responder are moved out of the invocation, so from here on the Call
      // owns the right to answer.
      platform::shell::Call call{invocation.name, std::move(invocation.args), std::move(invocation.responder),
                                 app_.handle};
      const bool handled =
          dispatch(command_table(), call, [this](std::function<void()> work, std::string name) {
            // The task runs inline instead of being queued, which makes each command synchronous.
            // Its name is kept so that a test can count the tasks.
            spawned_.push_back(std::move(name));
            work();
          });
      // An unhandled call gives the responder back, because the bridge would otherwise be left
      // with a moved-from one.
      if (!handled) invocation.responder = std::move(call.responder);
      return handled;
    });
  }
  // The answer's value, or its rejection as {"rejected": value}.
  Json call(std::string_view name, const Json& args) {
    // The payload is JSON text inside the JSON message, so the arguments are encoded twice. The
    // rising id ties an answer to its question, even when a test makes many calls.
    Json message = {{"id", ++id_}, {"kind", "invoke"}, {"name", name}, {"payload", args.dump()}};
    app_.bridge->receive(message.dump());
    for (const Json& answer : app_.page_messages())
      if (answer.value("id", 0) == id_)
        return answer["ok"] == true ? answer["value"] : Json{{"rejected", answer["value"]}};
    // A plain string makes the comparison in the test fail with readable text when the command did
    // not answer.
    return "no answer";
  }

  testing::TestApp app_;
  std::vector<std::string> spawned_;
  int id_ = 0;
};

Json rejected(Json value) {
  return Json{{"rejected", std::move(value)}};
}

const Json kNoDevice = {{"type", "no_device_selected"}, {"message", "No device selected"}};

TEST_F(PairingDispatch, EveryPairingCommandRunsAsATask) {
  const std::vector<std::string> names = {
      "set_selected_device", "cancel_pairing",          "installed_pairing_apps", "place_pairing_cmd",
      "export_pairing_cmd",  "delete_stored_rppairing", "has_stored_rppairing"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const auto found = std::find_if(command_table().begin(), command_table().end(),
                                    [&](const Command& command) { return command.name == name; });
    // The assertion stops the test on a missing row, since the next line dereferences the
    // iterator.
    ASSERT_NE(found, command_table().end());
    EXPECT_EQ(found->runs, Runs::Task);
  }
}

TEST_F(PairingDispatch, AnswersAndRejections) {
  // A selection is put in directly, so that the null device in the next call has something to
  // clear.
  app_.devices().replace(SelectedDevice{DeviceInfo{"Phone", 1, "UDID-A", "USB", "17.0"}, {}});
  EXPECT_EQ(call("set_selected_device", {{"device", nullptr}}), Json());
  EXPECT_FALSE(app_.devices().copy().has_value());
  // A missing device counts as null here, unlike in has_stored_rppairing below, where the same key
  // is required.
  EXPECT_EQ(call("set_selected_device", Json::object()), Json());
  EXPECT_EQ(call("cancel_pairing", Json::object()), Json());
  EXPECT_EQ(call("installed_pairing_apps", Json::object()), rejected(kNoDevice));
  EXPECT_EQ(call("place_pairing_cmd", {{"bundleId", "com.example"}, {"path", "a.plist"}}),
            rejected(kNoDevice));
  EXPECT_EQ(call("export_pairing_cmd", Json::object()), rejected(kNoDevice));
  EXPECT_EQ(call("delete_stored_rppairing", Json::object()), rejected(kNoDevice));
  // Version 17.3.1 is below 17.4, so the answer is true although this test stored no record.
  EXPECT_EQ(call("has_stored_rppairing", {{"device",
                                           {{"name", "Phone"},
                                            {"id", 1},
                                            {"udid", "UDID-A"},
                                            {"connectionType", "USB"},
                                            {"version", "17.3.1"}}}}),
            Json(true));
  EXPECT_EQ(call("has_stored_rppairing", Json::object()),
            rejected("invalid args `device` for command `has_stored_rppairing`: command has_stored_rppairing "
                     "missing required key device"));
  EXPECT_EQ(call("place_pairing_cmd", {{"bundleId", "com.example"}}),
            rejected("invalid args `path` for command `place_pairing_cmd`: command place_pairing_cmd missing "
                     "required key path"));
  // A key of the wrong type is reported under the same prefix as a missing one. The rest of the
  // text is left open, so the comparison covers just the start.
  const Json wrong = call("set_selected_device", {{"device", 5}});
  ASSERT_TRUE(wrong.contains("rejected"));
  EXPECT_TRUE(wrong["rejected"].get<std::string>().starts_with(
      "invalid args `device` for command `set_selected_device`: "))
      << wrong;
  // Eight calls with usable arguments and three with bad ones make eleven, so a task is spawned
  // even when its arguments turn out not to decode.
  EXPECT_EQ(spawned_.size(), 11u);
}

}  // namespace
}  // namespace palomire
