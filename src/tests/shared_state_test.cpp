/*
 * Checks the lending of the one signed-in session and the value holder that hands out copies. A
 * borrower takes the session out of the state through a guard, and meanwhile the state looks
 * signed out. The guard puts the session back when it ends, even through an exception, unless the
 * user has signed in or out since.
 */
#include "src/lib/shared_state.hpp"

#include <atomic>
#include <barrier>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace palomire {
namespace {

// Has just the account text that the state asks of a session, so lending is tested without a real
// sign-in.
struct FakeSession {
  std::string apple_id;
  std::string account_text() const { return apple_id; }
};

using State = BasicSideloaderState<FakeSession>;

TEST(SessionLending, OnlyOneOfTwoConcurrentBorrowersGetsTheSession) {
  State state;
  state.store(std::make_shared<FakeSession>(FakeSession{"user@example.com"}));
  // Holds both threads until each has tried. Without it the first could give the session back
  // before the second asks, and both would be lent it.
  std::barrier both_tried(2);
  std::barrier first_done(2);
  std::atomic<int> lent{0};
  std::atomic<int> refused{0};
  auto borrower = [&] {
    auto guard = try_take_sideloader(state);
    (guard ? lent : refused)++;
    both_tried.arrive_and_wait();  // the lending one still holds it here
    if (guard) {
      EXPECT_EQ(sideloader_account_text(state), "");
    }
    // Also reached with the refused, empty guard, where it must change nothing.
    guard.give_back();
    first_done.arrive_and_wait();
  };
  std::thread a(borrower);
  std::thread b(borrower);
  a.join();
  b.join();
  EXPECT_EQ(lent, 1);
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(sideloader_account_text(state), "user@example.com");
}

TEST(SessionLending, FailingBorrowerStillGivesTheSessionBack) {
  State state;
  state.store(std::make_shared<FakeSession>(FakeSession{"a@b.c"}));
  EXPECT_THROW(
      {
        auto guard = try_take_sideloader(state);
        EXPECT_TRUE(guard);
        throw std::runtime_error("body failed");
      },
      std::runtime_error);
  EXPECT_TRUE(state.signed_in());
  EXPECT_EQ(sideloader_account_text(state), "a@b.c");
}

// The user's sign-in or sign-out during a lend stays in force: the lent session is dropped.
TEST(SessionLending, SignInOrSignOutDuringALendStays) {
  State state;
  // Watches the session without keeping it alive, so it can show that the dropped one was really
  // destroyed.
  std::weak_ptr<FakeSession> lent_session;
  {
    auto lent = std::make_shared<FakeSession>(FakeSession{"lent@x"});
    lent_session = lent;
    state.store(std::move(lent));
  }
  {
    auto guard = try_take_sideloader(state);
    ASSERT_TRUE(guard);
    EXPECT_FALSE(try_take_sideloader(state));
    state.store(std::make_shared<FakeSession>(FakeSession{"new@x"}));  // sign-in while lent
    EXPECT_EQ(sideloader_account_text(state), "new@x");
  }
  EXPECT_EQ(sideloader_account_text(state), "new@x");
  EXPECT_TRUE(lent_session.expired());

  {
    auto guard = try_take_sideloader(state);
    ASSERT_TRUE(guard);
    state.clear();  // a sign-out while lent
    EXPECT_FALSE(state.signed_in());
  }
  EXPECT_FALSE(state.signed_in());

  // A lend with no change meanwhile gives the session back, also twice in a row.
  state.store(std::make_shared<FakeSession>(FakeSession{"again@x"}));
  for (int round = 0; round < 2; ++round) {
    auto guard = try_take_sideloader(state);
    // The second round succeeds only if the end of the first guard returned the session.
    ASSERT_TRUE(guard);
  }
  EXPECT_EQ(sideloader_account_text(state), "again@x");
}

TEST(SessionLending, NoSessionGivesEmptyAccountTextAndNotLoggedIn) {
  State state;
  EXPECT_EQ(sideloader_account_text(state), "");
  try {
    take_sideloader(state);
    FAIL() << "lent a session that was never stored";
  } catch (const AppError& error) {
    EXPECT_EQ(app_error_json(error).dump(), R"({"type":"not_logged_in","message":"Not logged in"})");
  }
}

// A command that already holds its copy goes on with it after the device is deselected.
TEST(SharedValue, ReadersKeepTheirCopy) {
  SharedValue<std::string> device;
  EXPECT_FALSE(device.copy());
  device.replace("iPhone");
  const auto copy = device.copy();
  device.replace(std::nullopt);  // deselected while a command runs
  EXPECT_EQ(copy, "iPhone");
  EXPECT_FALSE(device.take());
}

}  // namespace
}  // namespace palomire
