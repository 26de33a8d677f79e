/*
 * Drives a bridge the way a page would: JSON messages go in through receive, queued work runs when
 * the test drains the executor, and the scripts the bridge runs are decoded into recorded answers
 * and events. The fixture grants the app.version permission and nothing else. The tests cover
 * dispatch, permissions, one answer per call, malformed input, event order across threads, reloads
 * and events sent by the page. Checks on recorded answers and events come after a drain.
 */
#include "platform/shell/bridge.hpp"

#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/shell/tests/executor_fake.hpp"

namespace platform::shell {
namespace {

using Page = PageRecorder;

Json message(int id, std::string_view kind, std::string_view name, std::string payload = "{}") {
  return page_message(id, kind, name, std::move(payload));
}

class BridgeTest : public testing::Test {
 protected:
  BridgeTest()
      : bridge_(std::make_shared<Bridge>(
            executor_, [this](const std::string& script) { page_.run(script); },
            PermissionSet{{"app.version"}})) {}

  // Draining goes on until the queue is empty, so work that is queued while other work runs is
  // finished too before send returns.
  void send(const Json& body) {
    bridge_->receive(body.dump());
    executor_.drain();
  }

  // The executor and the page are declared before bridge_, so both exist when the bridge is built
  // around them and are destroyed after the fixture's pointer to it.
  ManualExecutor executor_;
  Page page_;
  std::shared_ptr<Bridge> bridge_;
};

TEST_F(BridgeTest, UnknownCommandsAreRejectedByName) {
  // Returning false tells the bridge that the command is unknown, and the bridge then rejects the
  // call itself.
  bridge_->set_invoke_handler([](Invocation& call) {
    if (call.name != "logged_in_as") return false;
    call.responder.resolve("a@b.c");
    return true;
  });
  // The trailing space and the capital letter show that a name reaches both the handler and the
  // error text unchanged.
  for (const std::string name : {"logged_in_as ", "Logged_in_as", "nope"}) {
    SCOPED_TRACE(name);
    page_.answers.clear();
    send(message(7, "invoke", name));
    ASSERT_EQ(page_.answers.size(), 1u);
    EXPECT_EQ(page_.answers[0].dump(), R"({"id":7,"ok":false,"value":"Command )" + name + R"( not found"})");
  }
  page_.answers.clear();
  send(message(8, "invoke", "logged_in_as"));
  ASSERT_EQ(page_.answers.size(), 1u);
  EXPECT_EQ(page_.answers[0].dump(), R"({"id":8,"ok":true,"value":"a@b.c"})");
}

TEST_F(BridgeTest, ArgumentsArriveAsObjects) {
  Json seen;
  bridge_->set_invoke_handler([&](Invocation& call) {
    seen = call.args;
    call.responder.resolve(nullptr);
    return true;
  });
  send(message(1, "invoke", "delete_account", R"({"email":"x@y.z"})"));
  EXPECT_EQ(seen.dump(), R"({"email":"x@y.z"})");
  // A null payload must arrive as an empty object, so a handler can look up keys without testing
  // for null first.
  send(message(2, "invoke", "delete_account", "null"));
  EXPECT_EQ(seen.dump(), "{}");
}

TEST_F(BridgeTest, PluginOperationsNeedThePermission) {
  int runs = 0;
  // Both operations are registered but the fixture permits just one of them, so the shared counter
  // must end at 1.
  for (const char* name : {"app.version", "process.restart"})
    bridge_->add_operation(name, [&](const Json&, Responder responder) {
      ++runs;
      responder.resolve("1.0.5");
    });
  bool dispatcher_reached = false;
  // Records that it ran and reports the call as handled. A refused operation must be answered by
  // the bridge and not fall through to this handler.
  bridge_->set_invoke_handler([&](Invocation&) { return dispatcher_reached = true; });
  send(message(1, "invoke", "app.version"));
  send(message(2, "invoke", "process.restart"));
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(dispatcher_reached);
  ASSERT_EQ(page_.answers.size(), 2u);
  EXPECT_EQ(page_.answers[0]["value"], "1.0.5");
  EXPECT_EQ(page_.answers[1]["ok"], false);
  EXPECT_EQ(page_.answers[1]["value"], "process.restart not allowed on this window");
}

TEST_F(BridgeTest, EveryCallIsAnsweredOnce) {
  // Moving a responder in here keeps it alive after the handler returns, which leaves the call
  // open to be answered later.
  std::vector<Responder> kept;
  bridge_->set_invoke_handler([&](Invocation& call) {
    if (call.name == "drops") return true;  // handled, responder dropped unanswered
    if (call.name == "throws") throw std::runtime_error("broken body");
    kept.push_back(std::move(call.responder));
    return true;
  });
  send(message(1, "invoke", "drops"));
  send(message(2, "invoke", "throws"));
  send(message(3, "invoke", "later"));
  // The third call is still open because its responder sits in kept, so two answers are expected
  // and not three.
  ASSERT_EQ(page_.answers.size(), 2u);
  EXPECT_EQ(page_.answers[0]["value"], "Command drops returned no answer");
  EXPECT_EQ(page_.answers[1]["value"], "broken body");

  // Answered from a worker thread, delivered on the main thread.
  std::thread([&] { kept[0].resolve(true); }).join();
  // This runs before the drain: a responder counts as used from the first resolve, not from the
  // delivery to the page.
  EXPECT_THROW(kept[0].resolve(false), std::logic_error);
  executor_.drain();
  ASSERT_EQ(page_.answers.size(), 3u);
  EXPECT_EQ(page_.answers[2].dump(), R"({"id":3,"ok":true,"value":true})");
}

TEST_F(BridgeTest, MalformedMessagesWithAnIdAreRejected) {
  // These are an unknown kind, a missing name and a payload that is not JSON. Each carries an id,
  // so there is a call that can be told about the failure.
  const std::string cases[] = {
      R"({"id":1,"kind":"shout","name":"x","payload":null})",
      R"({"id":2,"kind":"invoke","payload":"{}"})",
      R"({"id":3,"kind":"invoke","name":"x","payload":"{not json"})",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    page_.answers.clear();
    bridge_->receive(text);
    executor_.drain();
    ASSERT_EQ(page_.answers.size(), 1u);
    EXPECT_EQ(page_.answers[0]["ok"], false);
  }
  page_.answers.clear();
  // Without an id there is no call to settle, so both messages are dropped without an answer.
  bridge_->receive(R"({"kind":"invoke","name":"x"})");
  bridge_->receive("[1,2]");
  executor_.drain();
  EXPECT_TRUE(page_.answers.empty());
}

TEST_F(BridgeTest, EventsReachListeningPagesInOrderPerThread) {
  bridge_->emit("log-record", 0);  // nobody listens yet: dropped
  executor_.drain();
  send(message(1, "listen", "log-record", "null"));
  std::thread first([&] {
    for (int n = 0; n < 100; ++n) bridge_->emit("log-record", n);
  });
  std::thread second([&] {
    for (int n = 0; n < 100; ++n) bridge_->emit("log-record", 1000 + n);
  });
  first.join();
  second.join();
  executor_.drain();
  ASSERT_EQ(page_.events.size(), 200u);
  // The threads send from separate ranges, 0 to 99 and 1000 to 1099, so a number tells which
  // thread sent it. The start values sit just below each range. Order is checked within a thread,
  // while the two may interleave freely.
  int last_first = -1;
  int last_second = 999;
  for (const Json& event : page_.events) {
    const int n = event["payload"].get<int>();
    int& last = n < 1000 ? last_first : last_second;
    EXPECT_GT(n, last);
    last = n;
  }
  send(message(2, "unlisten", "log-record", "null"));
  page_.events.clear();
  bridge_->emit("log-record", 5);
  executor_.drain();
  EXPECT_TRUE(page_.events.empty());
}

TEST_F(BridgeTest, AnswersDoNotOvertakeEarlierEvents) {
  // A task's last progress event must reach the page before its answer: the page stops
  // listening once the call is answered.
  std::vector<Responder> kept;
  bridge_->set_invoke_handler([&](Invocation& call) {
    kept.push_back(std::move(call.responder));
    return true;
  });
  send(message(1, "listen", "progress", "null"));
  send(message(2, "invoke", "operation"));
  // Drops what the setup messages recorded, so the list holds just the two entries under test.
  page_.order.clear();
  std::thread([&] {
    bridge_->emit("progress", "done");
    kept[0].resolve(nullptr);
  }).join();
  executor_.drain();
  ASSERT_EQ(page_.order.size(), 2u);
  EXPECT_EQ(page_.order[0], "event");
  EXPECT_EQ(page_.order[1], "answer");
}

TEST_F(BridgeTest, AnswersForAReloadedPageAreDropped) {
  // The new page counts its call ids from 1 again: an old answer would settle its call.
  std::vector<Responder> kept;
  bridge_->set_invoke_handler([&](Invocation& call) {
    kept.push_back(std::move(call.responder));
    return true;
  });
  send(message(1, "invoke", "slow"));
  // Both calls use id 1. The responder taken before the reset is resolved first, yet its answer
  // must not reach the page.
  bridge_->reset_page();
  send(message(1, "invoke", "slow"));
  std::thread([&] { kept[0].resolve("for the old page"); }).join();
  kept[1].resolve("for the new page");
  executor_.drain();
  ASSERT_EQ(page_.answers.size(), 1u);
  EXPECT_EQ(page_.answers[0]["value"], "for the new page");
}

TEST_F(BridgeTest, PageEventsReachProgramListeners) {
  std::vector<Json> received;
  const auto id = bridge_->listen("2fa-recieved", [&](const Json& payload) { received.push_back(payload); });
  send(message(1, "emit", "2fa-recieved", R"({"code":"123456"})"));
  // An emit from the page is a call as well, so it gets an answer besides reaching the listener.
  ASSERT_EQ(page_.answers.size(), 1u);
  EXPECT_EQ(page_.answers[0]["ok"], true);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0]["code"], "123456");
  bridge_->unlisten(id);
  send(message(2, "emit", "2fa-recieved", R"({"code":"0"})"));
  EXPECT_EQ(received.size(), 1u);
}

TEST_F(BridgeTest, ScriptsCarryOnlyAscii) {
  const std::string script =
      page_call_script("__PALOMIRE_EVENT__", Json{{"event", "x"}, {"payload", "a\u2028b</script>"}});
  // The cast matters where char is signed: bytes from 0x80 up would be negative there and pass the
  // comparison.
  for (const char c : script) EXPECT_LT(static_cast<unsigned char>(c), 0x80);
  EXPECT_NE(script.find("\\u2028"), std::string::npos);
}

}  // namespace
}  // namespace platform::shell
