/*
 * Exercises worker threads, panic routing, cancellation and one-shot channels, mostly by sending
 * results back through a OneShot, so that waits end on arrival and no test sleeps. PanicCapture
 * places such a channel behind the process-wide panic handler, and other tests change the
 * environment or the log sinks, so these tests must not run at the same time in one process.
 * Worker tests join before their fatal assertions, because an early return would otherwise leave a
 * thread using locals that are gone.
 */
#include "platform/tasks/tasks.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/log/log.hpp"

namespace platform::tasks {
namespace {

using namespace std::chrono_literals;
// Long enough never to expire on a loaded machine; waits end as soon as the value arrives.
constexpr auto kPatience = 30s;

// Collects panics for one test and restores the default handler afterwards.
class PanicCapture {
 public:
  // std::function needs a copyable callable and a Sender can only be moved, so the handler shares
  // it through a shared_ptr. The channel holds one value: a second panic is dropped, which is why
  // each case needs its own capture.
  PanicCapture() {
    auto [sender, receiver] = OneShot<Panic>::make();
    sender_ = std::make_shared<OneShot<Panic>::Sender>(std::move(sender));
    receiver_ = std::make_unique<OneShot<Panic>::Receiver>(std::move(receiver));
    set_panic_handler([sender = sender_](const Panic& panic) { sender->send(panic); });
  }
  ~PanicCapture() { set_panic_handler({}); }
  // Gives nothing if no panic arrives in time, and at once on a second call, since the first send
  // also closes the sending side.
  std::optional<Panic> next() { return receiver_->receive_for(kPatience); }

 private:
  std::shared_ptr<OneShot<Panic>::Sender> sender_;
  std::unique_ptr<OneShot<Panic>::Receiver> receiver_;
};

TEST(Spawn, RunsOnANamedWorkerThread) {
  auto [sender, receiver] = OneShot<std::pair<std::string, std::thread::id>>::make();
  Task task = spawn(
      [&sender] {
        sender.send({current_thread_name(), std::this_thread::get_id()});
      },
      "sideload_operation task");
  const auto seen = receiver.receive_for(kPatience);
  // The task holds `sender` by reference, so it has to finish before this scope can end.
  task.join();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->first, "sideload_operation task");
  EXPECT_NE(seen->second, std::this_thread::get_id());
  // The worker's name is thread-local and must not show up on the test's own thread.
  EXPECT_EQ(current_thread_name(), "<unnamed>");
}

TEST(Spawn, EscapingExceptionsReachThePanicHandler) {
  struct Case {
    std::string name;
    std::function<void()> body;
    std::string thread;
    std::string message;
  };
  // One case for each catch clause of message_of; the last also leaves the thread unnamed.
  const std::vector<Case> cases = {
      {"runtime error", [] { throw std::runtime_error("boom"); }, "worker", "boom"},
      {"owned text", [] { throw std::string("formatted 7"); }, "worker", "formatted 7"},
      {"static text", [] { throw "static"; }, "worker", "static"},
      {"other payload", [] { throw 42; }, "", "<non-string panic payload>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PanicCapture capture;
    // Must stay directly above the spawn call: its default source_location records that line, here
    // __LINE__ + 1.
    const int line = __LINE__ + 1;
    Task task = spawn(c.body, c.thread);
    const auto panic = capture.next();
    task.join();
    ASSERT_TRUE(panic);
    EXPECT_EQ(panic->thread, c.thread.empty() ? "<unnamed>" : c.thread);
    EXPECT_EQ(panic->message, c.message);
    // Matches only when the compiler is given this file by the same relative path.
    EXPECT_EQ(panic->location, fmt::format("platform/tasks/tests/tasks_test.cpp:{}", line));
    // Needs PALOMIRE_BACKTRACE to be unset, empty or "0" in the environment of the test run.
    EXPECT_EQ(panic->backtrace, "disabled backtrace");
  }
}

TEST(Spawn, BacktraceOnlyWhenEnabled) {
  ::setenv("PALOMIRE_BACKTRACE", "1", 1);
  PanicCapture capture;
  Task task = spawn([] { throw std::runtime_error("x"); });
  const auto panic = capture.next();
  // The variable is read on the worker while it handles the exception, so it may be unset only
  // after the join. Unsetting it before the assertions keeps a failure from affecting later tests.
  task.join();
  ::unsetenv("PALOMIRE_BACKTRACE");
  ASSERT_TRUE(panic);
  EXPECT_NE(panic->backtrace, "disabled backtrace");
  EXPECT_NE(panic->backtrace.find("0: "), std::string::npos);
}

// Keeps a copy of each record; the mutex is needed because the panic is logged from the worker.
class Capture final : public platform::log::Sink {
 public:
  void write(const platform::log::Record& record) override {
    std::lock_guard lock(mutex);
    records.push_back(record);
  }
  std::mutex mutex;
  std::vector<platform::log::Record> records;
};

TEST(Spawn, DefaultHandlerLogsPanicCaptured) {
  auto capture = std::make_shared<Capture>();
  const auto id = platform::log::install_sink(capture, platform::log::Level::Debug);
  // The join returns after the handler has run, so the record is in place before the sink is
  // removed.
  spawn([] { throw std::runtime_error("payload"); }, "named").join();
  platform::log::remove_sink(id);

  std::lock_guard lock(capture->mutex);
  ASSERT_EQ(capture->records.size(), 1u);
  const auto& record = capture->records[0];
  EXPECT_EQ(record.level, platform::log::Level::Error);
  EXPECT_EQ(record.target, "panic");
  EXPECT_EQ(record.message, "panic captured");
  ASSERT_EQ(record.fields.size(), 4u);
  const std::vector<std::string> names = {record.fields[0].name, record.fields[1].name, record.fields[2].name,
                                          record.fields[3].name};
  EXPECT_EQ(names, (std::vector<std::string>{"thread", "location", "message", "backtrace"}));
  EXPECT_EQ(record.fields[0].value, "named");
  EXPECT_EQ(record.fields[2].value, "payload");
}

TEST(CancellationToken, CallbacksRunOnceAndUnregister) {
  CancellationToken token;
  const CancellationToken copy = token;
  EXPECT_EQ(copy, token);
  // Equality means sharing one state, so a fresh token differs from any other.
  EXPECT_FALSE(CancellationToken() == token);

  std::vector<std::string> calls;
  auto first = copy.on_cancel([&] { calls.push_back("first"); });
  {
    // This registration ends with the block, before the cancel, so its callback must not appear in
    // `calls`.
    auto dropped = token.on_cancel([&] { calls.push_back("dropped"); });
  }
  auto second = token.on_cancel([&] { calls.push_back("second"); });
  EXPECT_FALSE(copy.cancelled());

  copy.cancel();
  // A second cancel, even through another handle, must not add duplicates to `calls`.
  token.cancel();
  EXPECT_TRUE(token.cancelled());
  // Callbacks run in no fixed order, so the names are sorted before comparing.
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"}));

  // The token is already cancelled, so the callback runs inside on_cancel and its entry can be
  // read right away.
  auto late = token.on_cancel([&] { calls.push_back("late"); });
  EXPECT_EQ(calls.back(), "late");
  EXPECT_EQ(calls.size(), 3u);
}

TEST(CancellationToken, CancelFromAnotherThreadWakesAWaiter) {
  CancellationToken token;
  auto [sender, receiver] = OneShot<std::string>::make();
  // Callbacks run on the thread that cancels, so the text carries the worker's name and not the
  // test thread's.
  auto registration = token.on_cancel([&sender] { sender.send("cancelled on " + current_thread_name()); });
  Task canceller = spawn([token] { token.cancel(); }, "canceller");
  const auto woken = receiver.receive_for(kPatience);
  canceller.join();
  EXPECT_EQ(woken, "cancelled on canceller");
}

TEST(CancellationToken, ThrowingCallbackGoesToThePanicHandler) {
  PanicCapture capture;
  CancellationToken token;
  auto registration = token.on_cancel([] { throw std::runtime_error("callback failed"); });
  // cancel() is noexcept; this returns normally only because on_cancel's wrapper catches the
  // exception.
  token.cancel();
  const auto panic = capture.next();
  ASSERT_TRUE(panic);
  EXPECT_EQ(panic->message, "callback failed");
}

TEST(OneShot, DeliversOnceOrNothing) {
  {
    auto [sender, receiver] = OneShot<int>::make();
    // A deadline in the past still checks the state once, then returns without waiting.
    EXPECT_EQ(receiver.receive_until(std::chrono::steady_clock::now() - 1s), std::nullopt);
    EXPECT_FALSE(receiver.closed());
    EXPECT_TRUE(sender.send(7));
    EXPECT_FALSE(sender.send(8));
    // A value already sent is delivered despite the expired deadline. Taking it empties the
    // channel, and as the send marked the sender gone, closed() turns true.
    EXPECT_EQ(receiver.receive_until(std::chrono::steady_clock::now() - 1s), 7);
    EXPECT_TRUE(receiver.closed());
  }
  {
    // Moving the sender into an inner block destroys it there, which wakes the receiver; the
    // moved-from sender has no state left and does nothing.
    auto [sender, receiver] = OneShot<int>::make();
    { auto gone = std::move(sender); }
    // Returns at once although the deadline is far away.
    EXPECT_EQ(receiver.receive_for(kPatience), std::nullopt);
    EXPECT_TRUE(receiver.closed());
  }
  {
    auto [sender, receiver] = OneShot<int>::make();
    { auto gone = std::move(receiver); }
    EXPECT_FALSE(sender.send(1));
  }
}

TEST(OneShot, ReceivesAValueSentFromAWorker) {
  auto [sender, receiver] = OneShot<std::string>::make();
  // The task owns the sender, so it refers to nothing in the test's frame.
  Task task = spawn([sender = std::make_shared<OneShot<std::string>::Sender>(std::move(sender))] {
    sender->send("123456");
  });
  EXPECT_EQ(receiver.receive_for(kPatience), "123456");
  task.join();
}

}  // namespace
}  // namespace platform::tasks
