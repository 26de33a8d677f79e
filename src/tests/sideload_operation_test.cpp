// The sideload operation's events and its lending of the session, with a stand-in session whose
// install is scripted, against the simulated phone for the device lookup.
#include "src/sideload/sideload.hpp"

#include <gtest/gtest.h>

#include "tethra/error.hpp"
#include "tethra/tests/support/phone_sim.hpp"

namespace palomire {
namespace {

using Json = nlohmann::ordered_json;

// Stands in for the signed-in session. The install function lets a case throw, or act while the
// session is lent; left empty, the install succeeds.
struct ScriptedSession {
  std::function<void()> install;
  int installs = 0;
  std::vector<std::uint8_t> pairing_seen;
  std::optional<corvane::sideload::SpecialApp> install_app(const tethra::DeviceProvider&,
                                                           const std::filesystem::path&,
                                                           const std::function<void(float)>&,
                                                           std::span<const std::uint8_t> pairing,
                                                           bool increased) {
    ++installs;
    // Checked on each install, so every case that gets this far also confirms the flag the
    // operation passes.
    EXPECT_TRUE(increased);
    // The span only views the caller's bytes, so they are copied to be compared after the call.
    pairing_seen.assign(pairing.begin(), pairing.end());
    if (install) install();
    return std::nullopt;
  }
  std::string_view account_text() const { return "user@example.com"; }
};

class SideloadOperation : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    phone_ =
        new tethra::testing::PhoneSim(nlohmann::json{{"phones", {{{"udid", "UDID-A"}, {"device_id", 1}}}}});
  }
  static void TearDownTestSuite() {
    delete phone_;
    phone_ = nullptr;
  }
  // Points the device lookup at the simulated phone, so it must be set before the operation runs.
  void SetUp() override { ::setenv("USBMUXD_SOCKET_ADDRESS", phone_->address().c_str(), 1); }

  // The udid and id match the simulated phone, as the device is looked up there. The two bytes
  // stand for a pairing file and only need to arrive unchanged.
  void select() { devices_.replace(SelectedDevice{{"Alpha", 1, "UDID-A", "USB", "17.4"}, {'p', 'f'}}); }

  // Runs the operation; the events it emitted and the error it rejected with, if any.
  std::optional<AppError> run() {
    // Only AppError is caught. Any other exception type fails the case, so run() also checks that
    // errors are converted.
    try {
      sideload_operation([this](std::string event, Json payload) { events_.emplace_back(event, payload); },
                         "/tmp/App.ipa", devices_, sessions_);
    } catch (const AppError& error) {
      return error;
    }
    return std::nullopt;
  }
  // Checks the event name and step of every event on the way, then returns the types in order.
  // Events pile up over several runs unless a case clears them.
  std::vector<std::string> updates() const {
    std::vector<std::string> types;
    for (const auto& [event, payload] : events_) {
      EXPECT_EQ(event, "operation_sideload");
      EXPECT_EQ(payload["stepId"], "install");
      types.push_back(payload["updateType"]);
    }
    return types;
  }

  static tethra::testing::PhoneSim* phone_;
  SharedValue<SelectedDevice> devices_;
  BasicSideloaderState<ScriptedSession> sessions_;
  std::vector<std::pair<std::string, Json>> events_;
};
tethra::testing::PhoneSim* SideloadOperation::phone_ = nullptr;

// The session must receive the selected device's pairing bytes and be back in the state
// afterwards.
TEST_F(SideloadOperation, SucceedsWithStartedThenFinished) {
  select();
  auto session = std::make_shared<ScriptedSession>();
  sessions_.store(session);
  EXPECT_EQ(run(), std::nullopt);
  EXPECT_EQ(updates(), (std::vector<std::string>{"started", "finished"}));
  EXPECT_EQ(events_[1].second["extraDetails"], nullptr);
  EXPECT_EQ(session->installs, 1);
  EXPECT_EQ(session->pairing_seen, (std::vector<std::uint8_t>{'p', 'f'}));
  EXPECT_TRUE(sessions_.signed_in());
}

// The device is checked first: with neither device nor session the error is NoDeviceSelected, and
// only after a selection does the missing session show. In both cases "started" has already been
// sent, and "failed" carries the same error that is thrown.
TEST_F(SideloadOperation, NoDeviceOrNoSessionFailsTheStep) {
  {
    const auto error = run();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), AppError::Kind::NoDeviceSelected);
    EXPECT_EQ(updates(), (std::vector<std::string>{"started", "failed"}));
    EXPECT_EQ(events_[1].second["extraDetails"], app_error_json(*error));
  }
  events_.clear();
  select();
  const auto error = run();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), AppError::Kind::NotLoggedIn);
  EXPECT_EQ(updates(), (std::vector<std::string>{"started", "failed"}));
  EXPECT_FALSE(sessions_.signed_in());
}

TEST_F(SideloadOperation, AFailedInstallGivesTheSessionBackAndIsClassified) {
  select();
  auto session = std::make_shared<ScriptedSession>();
  // The telling text sits in the inner error beneath a context message, so MaxApps is found only
  // if the classification looks below the outermost message.
  session->install = [] {
    throw platform::report::Report(tethra::TethraError::application_verification_failed(
                                       "This device has reached the maximum number of installed apps"))
        .push_context("Failed to install app on device");
  };
  sessions_.store(session);
  const auto error = run();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), AppError::Kind::MaxApps);
  EXPECT_EQ(events_.back().second["extraDetails"], app_error_json(*error));
  EXPECT_TRUE(sessions_.signed_in());
  // The same session now installs without error, which shows that it came back usable and not just
  // that the state reports a sign-in.
  session->install = nullptr;
  events_.clear();
  EXPECT_EQ(run(), std::nullopt);
}

TEST_F(SideloadOperation, ASecondOperationWhileTheSessionIsLentIsNotLoggedIn) {
  select();
  auto session = std::make_shared<ScriptedSession>();
  std::optional<AppError> nested;
  // Runs in the middle of the outer install, when the state holds no session. The inner error is
  // caught here, as it would otherwise fail the outer install, and the inner events go to a list
  // of their own.
  session->install = [&] {
    std::vector<std::pair<std::string, Json>> inner;
    try {
      sideload_operation([&](std::string event, Json payload) { inner.emplace_back(event, payload); },
                         "/tmp/B.ipa", devices_, sessions_);
    } catch (const AppError& error) {
      nested = error;
    }
  };
  sessions_.store(session);
  EXPECT_EQ(run(), std::nullopt);
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->kind(), AppError::Kind::NotLoggedIn);
  // Just the outer install ran; the nested operation was turned away before reaching the session.
  EXPECT_EQ(session->installs, 1);
}

}  // namespace
}  // namespace palomire
