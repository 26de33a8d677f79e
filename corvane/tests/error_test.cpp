/*
 * Checks how errors read to a user and in debug form, and how they keep their type and text inside
 * a report. The cases go from plain errors and wrapped device errors to HTTP errors drawn by the
 * installed formatter, plist attachments that hide their contents, and the context line put above
 * a failure. Two pieces of process-wide state are involved: the DEBUG_SENSITIVE variable, which a
 * scope guard restores, and the report hooks, which can be installed once and stay installed for
 * later tests.
 */
#include "corvane/util/error.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/plist/codec.hpp"
#include "platform/report/report.hpp"
#include "tethra/error.hpp"

namespace corvane {
namespace {

using platform::report::Report;

// Sets or clears DEBUG_SENSITIVE for one scope and restores the earlier state.
class SensitiveEnv {
 public:
  // A null value clears the variable, while "" sets it to empty text; the attachment test needs
  // both. The old value is copied before the change, since the pointer from getenv may not survive
  // it.
  explicit SensitiveEnv(const char* value) {
    if (const char* old = std::getenv("DEBUG_SENSITIVE")) saved_ = old;
    if (value != nullptr) {
      ::setenv("DEBUG_SENSITIVE", value, 1);
    } else {
      ::unsetenv("DEBUG_SENSITIVE");
    }
  }
  ~SensitiveEnv() {
    if (saved_) {
      ::setenv("DEBUG_SENSITIVE", saved_->c_str(), 1);
    } else {
      ::unsetenv("DEBUG_SENSITIVE");
    }
  }

 private:
  // Empty means the variable was not set, which is different from a saved empty string, so the
  // destructor can restore either state.
  std::optional<std::string> saved_;
};

// Returns the text after the last "●", up to the end of its line and without leading spaces. The
// marker is three bytes in UTF-8, hence the 3: in "● ab\n" the marker is at 0 and the line break
// at 6, so 6 - 0 - 3 takes " ab", which is trimmed to "ab". The text must hold a marker with words
// after it.
std::string last_marked_line(const std::string& text) {
  const auto marker = text.rfind("●");
  const auto end = text.find('\n', marker);
  std::string line =
      text.substr(marker + std::string("●").size(), end == std::string::npos ? end : end - marker - 3);
  return line.substr(line.find_first_not_of(' '));
}

TEST(SideloadError, DisplayAndDebugForms) {
  struct Case {
    SideloadError error;
    std::string display;
    std::string debug;
  };
  // The debug form names the kind and quotes its text. In the last case the display form is that
  // of the inner error alone, and only the debug form shows the wrapping.
  const Case cases[] = {
      {SideloadError::auth_with_message(-20209, "This Apple ID has been locked."),
       "Auth error -20209: This Apple ID has been locked.",
       "AuthWithMessage(-20209, \"This Apple ID has been locked.\")"},
      {SideloadError::plist_parse_error("not a dictionary"), "Plist parse error: not a dictionary",
       "PlistParseError(\"not a dictionary\")"},
      {SideloadError::developer_error(1102, "Too young"), "Developer error 1102: Too young",
       "DeveloperError(1102, \"Too young\")"},
      {SideloadError::invalid_bundle("no Info.plist"), "Invalid bundle: no Info.plist",
       "InvalidBundle(\"no Info.plist\")"},
      {SideloadError::tethra(tethra::TethraError::afc(tethra::AfcErrorCode::ObjectNotFound)),
       "afc error: Object not found", "TethraError(Afc(ObjectNotFound))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    const Report report(c.error);
    EXPECT_EQ(report.root().context->text(), c.display);
    EXPECT_EQ(report.root().context->debug(), c.debug);
  }
}

TEST(SideloadError, WrappedDeviceErrorRendersLikeItself) {
  const auto device = tethra::TethraError::usbmuxd(tethra::UsbmuxdError::connection_refused());
  const SideloadError wrapped = SideloadError::tethra(device);
  ASSERT_NE(wrapped.tethra_error(), nullptr);
  EXPECT_EQ(wrapped.tethra_error()->kind(), tethra::TethraError::Kind::Usbmuxd);
  // Equality alone would also hold if both lines were wrong in the same way, so the text itself is
  // checked next.
  EXPECT_EQ(last_marked_line(Report(wrapped).text()), last_marked_line(Report(device).text()));
  EXPECT_EQ(last_marked_line(Report(wrapped).text()), "device refused connection");
}

TEST(ErrorReportHooks, SecondInstallFailsAndHttpErrorsUseTheFormatter) {
  // Another test may have installed them first; from here on they are installed either way.
  try {
    install_error_report_hooks();
  } catch (const Report&) {
  }
  try {
    // The hooks are in place by now, whoever installed them, so this call must throw whatever the
    // test order. FAIL returns from the test at once if it does not.
    install_error_report_hooks();
    FAIL() << "a second install must fail";
  } catch (const Report& report) {
    ASSERT_NE(report.find<platform::report::HooksAlreadyInstalled>(), nullptr);
    ASSERT_NE(report.find<platform::report::Message>(), nullptr);
    EXPECT_EQ(report.find<platform::report::Message>()->text, kHooksInstallFailed);
    // rfind with position 0 can match at the start only, so this is a test for a prefix.
    EXPECT_EQ(report.text().rfind("\n ● Failed to install error reporting hooks\n", 0), 0u) << report.text();
  }

  const platform::http::HttpError http{
      "error sending request", {"connection refused", "os error 111"}, std::nullopt};
  // The formatter ends each line, the last one included, with a line break. In the report below
  // the same lines appear with the first behind the marker and the causes behind the bar.
  EXPECT_EQ(HttpErrorFormatter{}(http),
            "error sending request\nCaused by: connection refused\nCaused by: os error 111\n");
  const std::string text = Report(http).text();
  EXPECT_EQ(
      text.rfind(
          "\n ● error sending request\n │ Caused by: connection refused\n │ Caused by: os error 111\n ╰ ", 0),
      0u)
      << text;
  EXPECT_EQ(text.find("Following the error chain"), std::string::npos);
}

TEST(SensitivePlistAttachment, ShowsContentsOnlyWhenAsked) {
  const platform::plist::Dictionary dictionary{{"secret", "hunter2"}, {"count", 3}};
  // Built once, outside the loop, yet its text changes from case to case: the variable is read
  // when text() is called and not at construction.
  const SensitivePlistAttachment attachment(dictionary);
  const std::string shown = platform::plist::describe(platform::plist::Value(dictionary)) + "\n";
  struct Case {
    const char* name;
    const char* value;
    std::string expected;
  };
  // What counts is that the variable is set, not what it says: empty text and "0" both show the
  // contents. A value that is not valid UTF-8 is treated as unset.
  const Case cases[] = {
      {"unset", nullptr, std::string(kSensitivePlaceholder)},
      {"empty", "", shown},
      {"any text", "0", shown},
      {"not UTF-8", "\xff\xfe", std::string(kSensitivePlaceholder)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SensitiveEnv env(c.value);
    EXPECT_EQ(attachment.text(), c.expected);
  }
  EXPECT_EQ(kSensitivePlaceholder.size(), 80u);
  EXPECT_EQ(attachment.dictionary(), dictionary);
}

TEST(WithContext, AddsOneLineAboveReportsAndDeviceErrors) {
  try {
    with_context("Failed to list developer teams", []() -> int { throw Report("inner"); });
    FAIL();
  } catch (const Report& report) {
    EXPECT_EQ(report.root().context->text(), "Failed to list developer teams");
    ASSERT_EQ(report.root().children.size(), 1u);
    EXPECT_EQ(report.root().children[0]->context->text(), "inner");
  }
  try {
    // The thrown error is not a Report, but with_context turns it into one, and the original can
    // still be found there by its type.
    with_context("Failed to connect", [] { throw tethra::TethraError::device_not_found(); });
    FAIL();
  } catch (const Report& report) {
    ASSERT_NE(report.find<tethra::TethraError>(), nullptr);
    EXPECT_EQ(report.find<tethra::TethraError>()->kind(), tethra::TethraError::Kind::DeviceNotFound);
    EXPECT_EQ(last_marked_line(report.text()), "device not found");
  }
  // Without a failure the call's own result comes back and the context text goes unused.
  EXPECT_EQ(with_context("unused", [] { return 7; }), 7);
}

}  // namespace
}  // namespace corvane
