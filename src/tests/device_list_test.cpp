// list_devices and get_device_provider against the simulated phone (tests/sim/phone).
#include "src/device/device.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "platform/plist/codec.hpp"
#include "src/lib/app_error.hpp"
#include "tethra/tests/support/phone_sim.hpp"

namespace palomire {
namespace {

using nlohmann::json;

// Runs the call and returns the AppError it throws. Any other exception passes through and fails
// the test by itself. When nothing is thrown, the failure is recorded first, and the "none" error
// only gives the caller something to compare.
AppError app_error_of(const std::function<void()>& run) {
  try {
    run();
  } catch (const AppError& error) {
    return error;
  }
  ADD_FAILURE() << "no AppError";
  return AppError::misc("none");
}

// Each entry leads list_devices to a different answer. UDID-A is there twice, by network and by
// USB, which also matters for the choice of a provider. The later entries refuse the connection,
// refuse one of the two values, or send a number or a boolean where a string is needed.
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
      {{"udid", "UDID-E"}, {"device_id", 6}, {"getvalue_errors", {{"ProductVersion", "GetProhibited"}}}},
      {{"udid", "UDID-F"}, {"device_id", 7}, {"name", 5}},
      {{"udid", "UDID-G"}, {"device_id", 8}, {"version", true}}}}};

// Splits at line breaks and sorts, so that two outputs with the same lines in another order
// compare equal.
std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST(ListDevices, AnswersEachPhoneInOrderWithItsOwnFailure) {
  tethra::testing::PhoneSim sim(kPhones);
  ::testing::internal::CaptureStderr();
  // Parsing the dump into plain json leaves the member order out of the comparison; the last check
  // of this test looks at the order.
  const json answer = json::parse(list_devices().dump());
  // The phones are read concurrently, so their lines may come in any order.
  EXPECT_EQ(
      sorted_lines(::testing::internal::GetCapturedStderr()),
      (std::vector<std::string>{"DeviceName for UDID-F was not a string",
                                "Failed to fetch DeviceName for UDID-D: DeviceLocked",
                                "Failed to fetch ProductVersion for UDID-E: GetProhibited",
                                "ProductVersion for UDID-G was not a string",
                                "Unable to connect to lockdown for UDID-B: Usbmuxd(ConnectionRefused)"}));
  // Answers keep the order of the phone list although the phones are read concurrently, and a
  // failing phone fills its own place without ending the call. The connection "Wifi" is not a
  // known type and becomes "Unknown". The log lines above name the phone, while the messages here
  // do not.
  const json expected = json::parse(R"([
    {"Ok": {"name": "Alpha", "id": 1, "udid": "UDID-A", "connectionType": "Network", "version": "17.4"}},
    {"Ok": {"name": "Alpha", "id": 2, "udid": "UDID-A", "connectionType": "USB", "version": "17.4"}},
    {"Err": {"type": "device_coms_with_message", "message": "Unable to connect to lockdown: device refused connection"}},
    {"Ok": {"name": "Gamma", "id": 4, "udid": "UDID-C", "connectionType": "Unknown", "version": "18.0.1"}},
    {"Err": {"type": "device_coms_with_message", "message": "Failed to fetch DeviceName: device locked"}},
    {"Err": {"type": "device_coms_with_message", "message": "Failed to fetch ProductVersion: this request was prohibited"}},
    {"Err": {"type": "device_coms", "message": "DeviceName was not a string"}},
    {"Err": {"type": "device_coms", "message": "Product version was not a string"}}
  ])");
  EXPECT_EQ(answer, expected);
  // "name" must stand at offset 8, directly after the opening [{"Ok":{, which makes it the first
  // member.
  EXPECT_EQ(list_devices().dump().find("\"name\""), std::string("[{\"Ok\":{").size());
}

TEST(ListDevices, EmptyListAndUnreachableUsbmuxd) {
  {
    // The simulated phone lives only in this block, so it is gone before the variable is pointed
    // at a socket that doesn't exist.
    tethra::testing::PhoneSim sim(json{{"phones", json::array()}});
    EXPECT_EQ(list_devices(), nlohmann::ordered_json::array());
  }
  ::setenv("USBMUXD_SOCKET_ADDRESS", "UNIX:/nonexistent/usbmuxd", 1);
  EXPECT_EQ(app_error_of([] { list_devices(); }),
            AppError::usbmuxd("Failed to connect to usbmuxd", "device socket io failed"));
  ::unsetenv("USBMUXD_SOCKET_ADDRESS");
}

TEST(ListDevices, AddresslessVariableMattersOnlyOnceAPhoneIsListed) {
  using tethra::usbmuxd::UsbmuxdAddr;
  const AppError invalid =
      AppError::usbmuxd("Invalid usbmuxd address from environment", "invalid socket address syntax");
  // The variable is to hold a value that can't be parsed, so the test connects to each simulator
  // by the address the simulator itself reports.
  tethra::testing::PhoneSim empty(json{{"phones", json::array()}}, false);
  tethra::testing::PhoneSim phones(kPhones, false);
  const auto connect = [](const tethra::testing::PhoneSim& sim) {
    return tethra::usbmuxd::usbmuxd_addr_connect(tethra::usbmuxd::parse_address(sim.address()), 0);
  };
  ::setenv("USBMUXD_SOCKET_ADDRESS", "phone.local:27015", 1);
  // The default connection then goes where it would without the variable.
  EXPECT_EQ(default_usbmuxd_address(), UsbmuxdAddr(tethra::usbmuxd::UnixSocket{"/var/run/usbmuxd"}));
  // With no phones listed, the unreadable variable is never a problem; the next line makes the
  // same call with phones and gets the error.
  EXPECT_EQ(list_devices_on(connect(empty)), nlohmann::ordered_json::array());
  EXPECT_EQ(app_error_of([&] { list_devices_on(connect(phones)); }), invalid);
  {
    // The provider lookup gets a fresh connection in each block, so neither check depends on what
    // the other one read.
    auto connection = connect(phones);
    EXPECT_EQ(app_error_of([&] {
                find_device_provider(connection, SelectedDevice{{"Alpha", 1, "UDID-A", "USB", "17.4"}, {}});
              }),
              invalid);
  }
  {
    auto connection = connect(phones);
    // The phone is looked up before the variable is needed, so an unknown UDID is reported as not
    // found and not as an invalid address.
    EXPECT_EQ(app_error_of([&] {
                find_device_provider(connection, SelectedDevice{{"x", 1, "UDID-NONE", "USB", "1"}, {}});
              }),
              AppError::device_coms_with_message("Failed to get device", "device not found"));
  }
  ::setenv("USBMUXD_SOCKET_ADDRESS", phones.address().c_str(), 1);
  // Once the variable can be parsed, it decides the default address again.
  EXPECT_EQ(default_usbmuxd_address(), tethra::usbmuxd::parse_address(phones.address()));
  ::unsetenv("USBMUXD_SOCKET_ADDRESS");
}

TEST(DeviceProvider, TakesTheFirstEntryWithTheExactUdid) {
  tethra::testing::PhoneSim sim(kPhones);
  // The selected phone has id 2, but only the UDID is compared. The first UDID-A entry wins, so
  // the provider gets id 1.
  const tethra::UsbmuxdProvider provider =
      get_device_provider(SelectedDevice{{"Alpha", 2, "UDID-A", "USB", "17.4"}, {}});
  EXPECT_EQ(provider.device_id(), 1u);  // the network entry comes first
  EXPECT_EQ(provider.tag(), 1u);
  EXPECT_EQ(provider.label(), "Palomire");
  EXPECT_EQ(provider.get_pairing_file().udid, "UDID-A");
  // The latest request up to here, made before any Connect, already has the DeviceID as its tag.
  EXPECT_EQ(sim.records("usbmuxd").back()["tag"], 1);
  // Each connect opens a usbmuxd connection of its own, tagged with the phone's DeviceID.
  const tethra::DeviceConnection first = provider.connect(tethra::kLockdownPort);
  const tethra::DeviceConnection second = provider.connect(tethra::kLockdownPort);
  for (const tethra::DeviceConnection* connection : {&first, &second}) {
    EXPECT_EQ(connection->label, "Palomire");
    EXPECT_FALSE(connection->udid.has_value());
  }
  std::vector<json> connects;
  // The records also hold the requests for the list and the pairing file, so the Connect messages
  // are picked out by their XML text.
  for (const json& entry : sim.records("usbmuxd"))
    if (entry["body"].get<std::string>().find("<string>Connect</string>") != std::string::npos)
      connects.push_back(entry);
  ASSERT_EQ(connects.size(), 2u);
  // Different connection numbers show that the second connect did not reuse the first one's
  // socket.
  EXPECT_NE(connects[0]["conn"], connects[1]["conn"]);
  for (const json& entry : connects) {
    EXPECT_EQ(entry["tag"], 1);
    // usbmuxd wants the port in network byte order: lockdown's 62078 is 0xF27E, and with its bytes
    // swapped it is 0x7EF2, or 32498.
    EXPECT_EQ(platform::plist::parse_xml(entry["body"].get<std::string>()),
              platform::plist::Value(platform::plist::Dictionary{
                  {"MessageType", "Connect"}, {"DeviceID", 1}, {"PortNumber", 32498}}));
  }
  // The UDID differs only in case and is not found, so the comparison is exact.
  EXPECT_EQ(app_error_of([] {
              get_device_provider(SelectedDevice{{"x", 1, "udid-a", "USB", "1"}, {}});
            }),
            AppError::device_coms_with_message("Failed to get device", "device not found"));
}

}  // namespace
}  // namespace palomire
