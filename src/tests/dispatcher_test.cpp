/*
 * Drives dispatch() through a platform::shell::Bridge and checks the answers a page would get
 * back. The fixture sends an invoke message into the bridge, whose handler turns it into a Call
 * and hands it to dispatch(); inline commands have answered by the time call() returns, while
 * tasks wait in tasks_ until a test runs or drops them. Answers leave the bridge as scripts, are
 * parsed back to JSON and are found by the id of the latest invoke. A table has to be set with
 * use() or use_table() before call(). The last test reads the command table directly, without a
 * bridge.
 */
#include "src/lib/dispatcher.hpp"

#include "src/lib/app_error.hpp"
#include "src/secure_storage.hpp"

#include <algorithm>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "platform/shell/tests/executor_fake.hpp"

namespace palomire {
namespace {

using platform::shell::Call;
using platform::shell::ManualExecutor;

// A page on the bridge whose calls go through dispatch() with `table`; tasks are queued
// and run when the test says so.
class DispatcherTest : public testing::Test {
 protected:
  // Stores the table in the fixture first, because the handler that use_table() sets holds just a
  // span over it.
  void use(std::vector<Command> table) {
    table_ = std::move(table);
    use_table(table_);
  }
  // Copies no commands: whatever the span points to must live as long as the handler does.
  void use_table(std::span<const Command> table) {
    bridge_->set_invoke_handler([this, table](platform::shell::Invocation& invocation) {
      Call call{invocation.name, std::move(invocation.args), std::move(invocation.responder), app_};
      // Instead of starting the work, this queues it, so a test can look at the state between the
      // invoke and the end of the task.
      const bool handled = dispatch(table, call, [this](std::function<void()> work, std::string name) {
        tasks_.push_back(std::move(work));
        task_names_.push_back(std::move(name));
      });
      // The Call took the responder over. For an unknown name it has to go back into the
      // invocation, or nothing would be left to answer the page with.
      if (!handled) invocation.responder = std::move(call.responder);
      return handled;
    });
  }

  // Sends one invoke and gives the answer {id, ok, value}, or null while none came.
  Json call(std::string_view name, const Json& args) {
    // The payload is JSON text inside the JSON message, so the arguments are encoded twice. The id
    // goes up before it is used, which makes the first invoke of a test number 1, as the tests
    // that compare whole answers expect.
    Json message = {{"id", ++id_}, {"kind", "invoke"}, {"name", name}, {"payload", args.dump()}};
    bridge_->receive(message.dump());
    // Runs what the executor has queued so far. Work in tasks_ is not part of that, so a task
    // command still has no answer here and call() gives null.
    executor_->drain();
    return last_answer();
  }
  // Looks for the answer to the latest invoke; answers to earlier ids stay in answers_ and are
  // passed over.
  Json last_answer() {
    for (const Json& answer : answers_)
      if (answer["id"] == id_) return answer;
    return nullptr;
  }
  // Runs the queued work and then drains the executor, so that the answers have arrived on return.
  // task_names_ is kept and goes on growing over a test.
  void run_tasks() {
    for (auto& task : tasks_) task();
    tasks_.clear();
    executor_->drain();
  }

  std::shared_ptr<ManualExecutor> executor_ = std::make_shared<ManualExecutor>();
  std::vector<Json> answers_;
  std::shared_ptr<platform::shell::Bridge> bridge_ = std::make_shared<platform::shell::Bridge>(
      *executor_,
      [this](const std::string& script) {
        const auto open = script.find('(');
        // Cuts the argument out of a script that ends in two characters after it. For "f({});" the
        // bracket is at 1 and the size is 6, so 6 - 1 - 3 = 2 characters from index 2 give "{}".
        answers_.push_back(Json::parse(script.substr(open + 1, script.size() - open - 3)));
      },
      platform::shell::PermissionSet{});
  platform::shell::AppHandle app_{bridge_, std::make_shared<platform::shell::StateRegistry>(), nullptr,
                                  executor_};
  std::vector<Command> table_;
  std::vector<std::function<void()>> tasks_;
  std::vector<std::string> task_names_;
  int id_ = 0;
};

TEST_F(DispatcherTest, DecodingFailuresAreRejectedWithTheirTexts) {
  // Counts the bodies that get past their argument checks. It must stay 0, since required_arg has
  // to throw before the increment.
  int runs = 0;
  use({
      {"force_disable_keyring", Runs::Inline,
       [&](const Call& c) {
         required_arg(c.args, "force", c.name, JsonDecoder::boolean);
         ++runs;
         return Json();
       }},
      {"delete_account", Runs::Inline,
       [&](const Call& c) {
         required_arg(c.args, "email", c.name, JsonDecoder::text);
         ++runs;
         return Json();
       }},
      {"login_stored", Runs::Task,
       [&](const Call& c) {
         required_arg(c.args, "email", c.name, JsonDecoder::text);
         required_arg(c.args, "anisetteServer", c.name, JsonDecoder::text);
         ++runs;
         return Json();
       }},
  });
  struct Case {
    const char* command;
    Json args;
    const char* rejection;
  };
  const Case cases[] = {
      {"force_disable_keyring",
       {{"force", "true"}},
       "invalid args `force` for command `force_disable_keyring`: invalid type: string \"true\", expected a "
       "boolean"},
      {"force_disable_keyring",
       {{"force", "a\tb\b\"c"}},
       "invalid args `force` for command `force_disable_keyring`: invalid type: string \"a\\tb\\u{8}\\\"c\", "
       "expected a boolean"},
      {"force_disable_keyring",
       {{"force", 1}},
       "invalid args `force` for command `force_disable_keyring`: invalid type: integer `1`, expected a "
       "boolean"},
      {"delete_account", Json::object(),
       "invalid args `email` for command `delete_account`: command delete_account missing required key "
       "email"},
      {"delete_account",
       {{"email", nullptr}},
       "invalid args `email` for command `delete_account`: invalid type: null, expected a string"},
      // The first parameter in table order decides.
      {"login_stored",
       {{"email", false}},
       "invalid args `email` for command `login_stored`: invalid type: boolean `false`, expected a string"},
      {"login_stored",
       {{"email", "a@b.c"}},
       "invalid args `anisetteServer` for command `login_stored`: command login_stored missing required key "
       "anisetteServer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rejection);
    Json answer = call(c.command, c.args);
    run_tasks();
    // login_stored is a task and has its rejection only after run_tasks(), so the answer is read
    // again. For the inline commands this finds the same answer as before.
    answer = last_answer();
    ASSERT_FALSE(answer.is_null());
    EXPECT_EQ(answer["ok"], false);
    EXPECT_EQ(answer["value"], c.rejection);
  }
  EXPECT_EQ(runs, 0);
}

TEST_F(DispatcherTest, NamesMatchExactly) {
  use({{"keyring_available", Runs::Inline, [](const Call&) { return Json(false); }}});
  // A trailing blank, another case and a mere prefix of the name must each miss the table.
  for (const char* name : {"keyring_available ", "Keyring_available", "keyring"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(call(name, Json::object())["value"], std::string("Command ") + name + " not found");
  }
  const Json answer = call("keyring_available", {{"extra", 1}});  // extra keys are ignored
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["value"], false);
}

TEST_F(DispatcherTest, TasksAnswerWhenTheyEnd) {
  use({
      {"set_selected_device", Runs::Task,
       [](const Call& c) {
         // The decoder hands the value back unchanged, so the result depends on nothing but
         // whether a value was there.
         const auto device = optional_arg(c.args, "device", c.name, [](const Json& v) { return v; });
         return Json(device.has_value());
       }},
  });
  EXPECT_TRUE(call("set_selected_device", Json::object()).is_null());  // no answer before the task ran
  ASSERT_EQ(task_names_, std::vector<std::string>{"set_selected_device"});
  run_tasks();
  EXPECT_EQ(last_answer()["value"], false);  // absent decodes as nothing, not a rejection
  // An explicit null counts as absent, just like a missing key.
  call("set_selected_device", {{"device", nullptr}});
  run_tasks();
  EXPECT_EQ(last_answer()["value"], false);
  call("set_selected_device", {{"device", {{"udid", "x"}}}});
  run_tasks();
  EXPECT_EQ(last_answer()["value"], true);
}

TEST_F(DispatcherTest, FailingBodiesAnswerTheirAppError) {
  // The same kind of failure is thrown once inline and once in a task; both must reach the page as
  // a rejection holding type and message. Comparing dumped text also fixes the order of the keys.
  use({
      {"logged_in_as", Runs::Inline, [](const Call&) -> Json { throw AppError::not_logged_in(); }},
      {"get_certificates", Runs::Task,
       [](const Call&) -> Json { throw AppError::storage("Failed", "disk full"); }},
  });
  EXPECT_EQ(call("logged_in_as", Json::object()).dump(),
            R"({"id":1,"ok":false,"value":{"type":"not_logged_in","message":"Not logged in"}})");
  call("get_certificates", Json::object());
  run_tasks();
  EXPECT_EQ(last_answer()["value"].dump(), R"({"type":"storage","message":"Failed: disk full"})");
}

TEST_F(DispatcherTest, KeyringSwitchCommands) {
  use_table(command_table());
  // The switch is a global that outlives this test, so it is set to a known value here and put
  // back further down. The checks between are EXPECTs, which do not leave the test early.
  keyring_force_disabled = false;
  EXPECT_EQ(call("force_disable_keyring", {{"force", true}}).dump(), R"({"id":1,"ok":true,"value":null})");
  EXPECT_EQ(call("keyring_available", Json::object())["value"], false);  // the store is not asked
  // A text where a bool belongs is refused and leaves the switch as it was.
  EXPECT_EQ(
      call("force_disable_keyring", {{"force", "false"}})["value"],
      "invalid args `force` for command `force_disable_keyring`: invalid type: string \"false\", expected a "
      "boolean");
  EXPECT_TRUE(keyring_force_disabled);
  EXPECT_TRUE(task_names_.empty());  // both run inline
  keyring_force_disabled = false;

  // The device listing waits on usbmuxd, so it runs as a task and answers later.
  EXPECT_TRUE(call("list_devices", Json::object()).is_null());
  EXPECT_EQ(task_names_, std::vector<std::string>{"list_devices"});
  // Destroys the work without running it, so its responder goes away unused. That must still give
  // the page a rejection, which arrives with the drain.
  tasks_.clear();
  executor_->drain();
  EXPECT_EQ(last_answer()["value"], "Command list_devices returned no answer");
}

}  // namespace
}  // namespace palomire

namespace palomire {
namespace {

// The account commands answer inline or as tasks as the command table has them: the short ones
// inline, every one that waits on a server (or on the user) as a task.
TEST(CommandTable, AccountCommandsRunWhereTheyShould) {
  const std::pair<std::string_view, Runs> expected[] = {
      {"logged_in_as", Runs::Inline},     {"delete_account", Runs::Inline},  {"invalidate_account", Runs::Inline},
      {"reset_anisette_state", Runs::Inline}, {"signing_records", Runs::Inline}, {"login_new", Runs::Task},
      {"login_stored", Runs::Task},       {"get_certificates", Runs::Task},  {"revoke_certificate", Runs::Task},
      {"list_app_ids", Runs::Task},       {"delete_app_id", Runs::Task},
  };
  for (const auto& [name, runs] : expected) {
    SCOPED_TRACE(name);
    const auto table = command_table();
    const auto found = std::find_if(table.begin(), table.end(), [&](const Command& c) { return c.name == name; });
    // Stops before found is dereferenced, as it would be the end iterator for a missing command.
    ASSERT_NE(found, table.end());
    EXPECT_EQ(found->runs, runs);
  }
}

}  // namespace
}  // namespace palomire
