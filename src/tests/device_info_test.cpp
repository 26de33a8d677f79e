/*
 * Checks the JSON form of DeviceInfo in both directions. Writing keeps a fixed member order, while
 * reading takes an object in any order, with unknown members skipped, or an array by position.
 * Input that fits neither is refused with a message that names the fault.
 */
#include "src/device/device_info.hpp"

#include <gtest/gtest.h>

namespace palomire {
namespace {

const DeviceInfo kPhone{"Alpha", 7, "UDID-A", "USB", "17.4.1"};

TEST(DeviceInfo, WritesMembersInOrderAndReadsThemBack) {
  const std::string text = device_info_json(kPhone).dump();
  EXPECT_EQ(text, R"({"name":"Alpha","id":7,"udid":"UDID-A","connectionType":"USB","version":"17.4.1"})");
  EXPECT_EQ(device_info_from_json_text(text), kPhone);
  EXPECT_EQ(nlohmann::ordered_json(kPhone).get<DeviceInfo>(), kPhone);
  // Plain json sorts its keys, unlike ordered_json, so this path gives the reader another order.
  EXPECT_EQ(nlohmann::json(kPhone).get<DeviceInfo>(), kPhone);
}

TEST(DeviceInfo, ReadsObjectsInAnyOrderAndArrays) {
  EXPECT_EQ(
      device_info_from_json_text(
          R"({"version":"17.4.1","udid":"UDID-A","extra":1,"connectionType":"USB","id":7,"name":"Alpha"})"),
      kPhone);
  EXPECT_EQ(device_info_from_json_text(R"(["Alpha",7,"UDID-A","USB","17.4.1"])"), kPhone);
}

TEST(DeviceInfo, RefusesWithTheReadersMessage) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // 4294967296 is 2^32, one more than a u32 can hold, and a number in quotes is refused too. The
  // repeated "name" has to be caught while the text is parsed, since a finished JSON object keeps
  // one value per key.
  const Case cases[] = {
      {R"({"name":"Alpha","id":7,"connectionType":"USB","version":"1"})", "missing field `udid`"},
      {R"({"name":"A","name":"B","id":7,"udid":"U","connectionType":"USB","version":"1"})",
       "duplicate field `name`"},
      {R"(["Alpha",7,"UDID-A","USB"])", "invalid length 4, expected struct DeviceInfo with 5 elements"},
      {R"(["Alpha",7,"UDID-A","USB","1","x"])", "invalid length 6, expected fewer elements in array"},
      {R"({"name":"Alpha","id":"7","udid":"U","connectionType":"USB","version":"1"})", "expected u32"},
      {R"({"name":"Alpha","id":4294967296,"udid":"U","connectionType":"USB","version":"1"})", "expected u32"},
      {R"("Alpha")", "expected struct DeviceInfo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      device_info_from_json_text(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const DeviceInfoError& error) {
      // Only a part of the message is looked for, so text around it may change.
      EXPECT_NE(std::string_view(error.what()).find(c.message), std::string_view::npos) << error.what();
    }
  }
}

}  // namespace
}  // namespace palomire
