/*
 * Checks how app_error_from_report() picks one AppError kind for a whole tree of causes. The
 * reports are built from typed errors and plain texts, with push_context() putting a new root
 * above what was there. The search starts at the root and goes down, taking the first cause it
 * knows, and falls back to Misc. The second test covers reports with several children, where the
 * first child's whole subtree comes before the next child.
 */
#include "src/lib/error_classification.hpp"

#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/util/error.hpp"
#include "platform/credentials/error.hpp"
#include "platform/report/report.hpp"
#include "tethra/error.hpp"

namespace palomire {
namespace {

using corvane::SideloadError;
using platform::credentials::CredentialError;
using platform::report::Report;
using tethra::TethraError;
using Kind = AppError::Kind;

// A cause that alone gives AccountLocked, used by both tests to see whether another cause comes
// before it.
Report locked() {
  return Report(SideloadError::auth_with_message(-20209, "This Apple ID has been locked."));
}

struct Case {
  const char* name;
  Report report;
  Kind kind;
};

TEST(AppErrorFromReport, ChoosesTheKindOfTheFirstKnownCause) {
  const auto keyring_error = CredentialError(CredentialError::Kind::NoStorageAccess, "no Secret Service");
  // Position in the chain decides, not how specific a cause is. In the row with the anisette line
  // above a locked account, the root is the anisette text, so the result is Anisette and the lock
  // below is not reached. Texts match with their case: "not enough available app ids" gives Misc.
  // A known type can still be undecided, as the plist parse error and the verification failure
  // without the limit phrase show.
  const Case cases[] = {
      {"account locked", locked(), Kind::AccountLocked},
      {"other auth code", Report(SideloadError::auth_with_message(-22406, "Incorrect password")), Kind::Auth},
      {"underage", Report(SideloadError::developer_error(1102, "too young")), Kind::Underage},
      {"other developer code", Report(SideloadError::developer_error(35, "forbidden")), Kind::Developer},
      {"wrapped socket error",
       Report(SideloadError::tethra(TethraError::socket(std::make_error_code(std::errc::broken_pipe))))
           .push_context("Failed to upload"),
       Kind::DeviceComs},
      {"wrapped verification failure at the app limit",
       Report(SideloadError::tethra(TethraError::application_verification_failed(
           "This device has reached the maximum number of installed apps"))),
       Kind::MaxApps},
      {"verification failure without the phrase",
       Report(SideloadError::tethra(TethraError::application_verification_failed("bad signature")))
           .push_context("Failed to install app"),
       Kind::Misc},
      {"plain anisette line above a locked account", locked().push_context("Failed to get anisette headers"),
       Kind::Anisette},
      {"anisette phrase below the root decides at the root",
       Report("Failed to get anisette client info").push_context("Failed to login"), Kind::Anisette},
      {"anisette data for login", Report("Failed to get anisette data for login"), Kind::Anisette},
      {"auth root before a child's app-ID phrase",
       Report("Not enough available app IDs").push_context(SideloadError::auth_with_message(-1, "x")),
       Kind::Auth},
      {"app IDs",
       Report("Not enough available app IDs. Wait 7 days").push_context("Failed to register app ID"),
       Kind::NotEnoughAppIds},
      {"lower-case phrase", Report("not enough available app ids"), Kind::Misc},
      {"credential store error two levels down",
       Report(keyring_error).push_context("Failed to load").push_context("Failed to sign in"), Kind::Keyring},
      {"credential store error at the root before a phrase below it",
       Report("Failed to get anisette headers").push_context(keyring_error), Kind::Keyring},
      {"nothing known", Report("Failed to do something").push_context("outer"), Kind::Misc},
      {"plist parse error is not decisive", Report(SideloadError::plist_parse_error("bad")), Kind::Misc},
      {"device error reported without the wrapper",
       Report(TethraError::socket(std::make_error_code(std::errc::connection_reset))).push_context("Failed"),
       Kind::DeviceComs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Whatever kind is chosen, the message must stay the report's full text, context lines
    // included.
    const std::string text = c.report.text();
    const AppError error = app_error_from_report(c.report);
    EXPECT_EQ(error.kind(), c.kind);
    EXPECT_EQ(error.first(), text);
    EXPECT_EQ(error.what(), text);
  }
}

TEST(AppErrorFromReport, ExaminesTheFirstSiblingsSubtreeFirst) {
  const Report first = Report(SideloadError::developer_error(1102, "too young")).push_context("first");
  const Report second = locked();
  // The same two children in both orders give different kinds, so order counts and neither kind
  // has priority over the other.
  EXPECT_EQ(app_error_from_report(Report::with_causes("root", {first, second})).kind(), Kind::Underage);
  EXPECT_EQ(app_error_from_report(Report::with_causes("root", {second, first})).kind(), Kind::AccountLocked);
  // A deep cause in the first branch wins over a shallow one in the second.
  const Report deep = Report(CredentialError(CredentialError::Kind::PlatformFailure, "x"))
                          .push_context("a")
                          .push_context("b");
  // The credential error lies three levels under the root (b, a, then the error) and the locked
  // account one level. A search level by level would give AccountLocked.
  EXPECT_EQ(app_error_from_report(Report::with_causes("root", {deep, second})).kind(), Kind::Keyring);
}

}  // namespace
}  // namespace palomire
