// list_devices and get_device_provider against the simulated phone (tests/sim/phone).
#include "src/device/device.hpp"

#include <gtest/gtest.h>

#include "src/lib/app_error.hpp"
#include "tethra/tests/support/phone_sim.hpp"

namespace palomire {
namespace {

using nlohmann::json;

AppError app_error_of(const std::function<void()>& run) {
  try {
    run();
  } catch (const AppError& error) {
    return error;
  }
  ADD_FAILURE() << "no AppError";
  return AppError::misc("none");
}

const json kPhones = {
    {"phones",
     {{{"udid", "UDID-A"},
       {"device_id", 1},
       {"connection", "Network"},
       {"name", "Alpha"},
       {"version", "17.4"},
       {"network_address", "02000000c0a8010700000000000000000000"}},
      {{"udid", "UDID-A"}, {"device_id", 2}, {"connection", "USB"}, {"name", "Alpha"}, {"version", "17.4"}},
      {{"udid", "UDID-B"}, {"device_id", 3}, {"connect", "refused"}},
      {{"udid", "UDID-C"},
       {"device_id", 4},
       {"connection", "Wifi"},
       {"name", "Gamma"},
       {"version", "18.0.1"}},
      {{"udid", "UDID-D"}, {"device_id", 5}, {"getvalue_errors", {{"DeviceName", "DeviceLocked"}}}},
      {{"udid", "UDID-E"}, {"device_id", 6}, {"getvalue_errors", {{"ProductVersion", "GetProhibited"}}}}}}};

TEST(ListDevices, AnswersEachPhoneInOrderWithItsOwnFailure) {
  tethra::testing::PhoneSim sim(kPhones);
  const json answer = json::parse(list_devices().dump());
  const json expected = json::parse(R"([
    {"Ok": {"name": "Alpha", "id": 1, "udid": "UDID-A", "connectionType": "Network", "version": "17.4"}},
    {"Ok": {"name": "Alpha", "id": 2, "udid": "UDID-A", "connectionType": "USB", "version": "17.4"}},
    {"Err": {"type": "device_coms_with_message", "message": "Unable to connect to lockdown: device refused connection"}},
    {"Ok": {"name": "Gamma", "id": 4, "udid": "UDID-C", "connectionType": "Unknown", "version": "18.0.1"}},
    {"Err": {"type": "device_coms_with_message", "message": "Failed to fetch DeviceName: device locked"}},
    {"Err": {"type": "device_coms_with_message", "message": "Failed to fetch ProductVersion: this request was prohibited"}}
  ])");
  EXPECT_EQ(answer, expected);
  EXPECT_EQ(list_devices().dump().find("\"name\""), std::string("[{\"Ok\":{").size());
}

TEST(ListDevices, EmptyListAndUnreachableUsbmuxd) {
  {
    tethra::testing::PhoneSim sim(json{{"phones", json::array()}});
    EXPECT_EQ(list_devices(), nlohmann::ordered_json::array());
  }
  ::setenv("USBMUXD_SOCKET_ADDRESS", "UNIX:/nonexistent/usbmuxd", 1);
  EXPECT_EQ(app_error_of([] { list_devices(); }),
            AppError::usbmuxd("Failed to connect to usbmuxd", "device socket io failed"));
  ::setenv("USBMUXD_SOCKET_ADDRESS", "phone.local:27015", 1);
  EXPECT_EQ(app_error_of([] { list_devices(); }),
            AppError::usbmuxd("Invalid usbmuxd address from environment", "invalid socket address syntax"));
  ::unsetenv("USBMUXD_SOCKET_ADDRESS");
}

TEST(DeviceProvider, TakesTheFirstEntryWithTheExactUdid) {
  tethra::testing::PhoneSim sim(kPhones);
  const tethra::UsbmuxdProvider provider =
      get_device_provider(SelectedDevice{{"Alpha", 2, "UDID-A", "USB", "17.4"}, {}});
  EXPECT_EQ(provider.device_id(), 1u);  // the network entry comes first
  EXPECT_EQ(provider.tag(), 1u);
  EXPECT_EQ(provider.label(), "Palomire");
  EXPECT_EQ(provider.get_pairing_file().udid, "UDID-A");
  EXPECT_EQ(sim.records("usbmuxd").back()["tag"], 1);
  EXPECT_EQ(app_error_of([] {
              get_device_provider(SelectedDevice{{"x", 1, "udid-a", "USB", "1"}, {}});
            }),
            AppError::device_coms_with_message("Failed to get device", "device not found"));
}

}  // namespace
}  // namespace palomire
