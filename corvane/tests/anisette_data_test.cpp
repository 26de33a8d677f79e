/*
 * Checks the text forms of the anisette identity, the age at which data counts as expired and the
 * headers built from the data. The identity test works on an identifier whose bytes equal their
 * positions, so a swapped or dropped byte shows in the text.
 */
#include "corvane/anisette/data.hpp"

#include <gtest/gtest.h>

#include "platform/http/error.hpp"
#include "platform/report/report.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

KeychainIdentifier counting() {
  KeychainIdentifier id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i);
  return id;
}

TEST(AnisetteIdentity, UuidAndLocalUserForms) {
  EXPECT_EQ(uuid_text(counting()), "00010203-0405-0607-0809-0a0b0c0d0e0f");
  // SHA-256 of the bytes 00..0f.
  EXPECT_EQ(local_user_text(counting()), "be45cb2605bf36bebde684841a28f0fd43c69850a3dce5fedba69928ee3a8991");
  const auto headers = provisioning_headers(counting());
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"X-Apple-I-MD-LU", local_user_text(counting())},
      {"X-Mme-Device-Id", "00010203-0405-0607-0809-0a0b0c0d0e0f"}};
  EXPECT_EQ(std::vector(headers.begin(), headers.end()), expected);
  // Flipping the top bit of each byte in turn must change the hash every time, which shows that no
  // byte of the identifier is ignored.
  for (std::size_t byte = 0; byte < 16; ++byte) {
    KeychainIdentifier changed = counting();
    changed[byte] ^= 0x80;
    EXPECT_NE(local_user_text(changed), local_user_text(counting())) << byte;
  }
}

// A started second does not count: 60999 ms is still valid and 61 s is not. A negative age means
// the clock went back, and the data's real age is then unknown.
TEST(AnisetteExpired, SixtyOneWholeSecondsOrAClockSetBack) {
  const auto made = std::chrono::system_clock::time_point{} + 1000h;
  const AnisetteData data{"m", "o", "r", "d", made};
  struct Case {
    std::chrono::system_clock::duration age;
    bool expired;
  };
  const Case cases[] = {{0s, false}, {60s, false}, {60999ms, false}, {61s, true}, {10min, true}, {-1s, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(c.age).count());
    EXPECT_EQ(anisette_expired(data, made + c.age), c.expired);
  }
}

// A tab may appear in a header value and a line feed may not; the refusal arrives as a Report that
// holds an HttpError. The routing info is left out of the headers.
TEST(AnisetteHeaders, ThreeCheckedHeaders) {
  const AnisetteData data{"machine", "one\ttime", "rinfo", "device", {}};
  const auto headers = anisette_headers(data);
  EXPECT_EQ(headers.size(), 3u);
  EXPECT_EQ(headers.get("X-Apple-I-MD"), "one\ttime");
  EXPECT_FALSE(headers.contains("X-Apple-I-MD-RINFO"));
  const AnisetteData bad{"machine", "line\nfeed", "rinfo", "device", {}};
  try {
    anisette_headers(bad);
    ADD_FAILURE();
  } catch (const platform::report::Report& report) {
    ASSERT_NE(report.find<platform::http::HttpError>(), nullptr);
    EXPECT_EQ(report.find<platform::http::HttpError>()->message, "invalid HTTP header value");
  }
}

}  // namespace
}  // namespace corvane
