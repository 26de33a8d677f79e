// Several AFC connections to one simulated phone, each served by a process of its own: side by
// side, ended together when the phone is gone, and never left behind by a killed simulator.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tethra/error.hpp"
#include "tethra/provider.hpp"
#include "tethra/services/afc.hpp"
#include "tethra/services/lockdown.hpp"
#include "tethra/tests/support/error_of.hpp"
#include "tethra/tests/support/phone_suite.hpp"
#include "tethra/usbmuxd/address.hpp"

namespace tethra {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using services::afc::AfcClient;
using services::afc::kModeWriteOnly;
using testing::error_of;

constexpr std::size_t kMiB = 1024 * 1024;

const json kPhones = {{"phones",
                       {{{"udid", "SIDE-TLS"}, {"device_id", 1}},
                        {{"udid", "SIDE-PLAIN"}, {"device_id", 2}, {"service_ssl", false}},
                        {{"udid", "SIDE-DROP"}, {"device_id", 3}, {"drop_afc_after", kMiB}}}}};

class AfcConnectionsSim : public testing::PhoneSuite<&kPhones> {
 protected:
  static AfcClient connect(std::uint32_t device_id, const std::string& udid) {
    const UsbmuxdProvider phone(usbmuxd::usbmuxd_socket_address(), device_id, udid, device_id, "Palomire");
    return AfcClient{services::connect_service(phone, "com.apple.afc"), 0};
  }
};

std::vector<std::uint8_t> filled(std::size_t size, std::uint8_t value) {
  return std::vector<std::uint8_t>(size, value);
}

// The connection ended under the client, rather than the phone answering.
void expect_lost(const TethraError& error) {
  const auto kind = error.kind();
  EXPECT_TRUE(kind == TethraError::Kind::Socket || kind == TethraError::Kind::NotEnoughBytes ||
              kind == TethraError::Kind::Tls)
      << error.debug();
}

TEST_F(AfcConnectionsSim, OneConnectionCompletesAFileWhileAnotherIsMidFile) {
  const std::pair<std::uint32_t, std::string> phones[] = {{1, "SIDE-TLS"}, {2, "SIDE-PLAIN"}};
  for (const auto& [id, udid] : phones) {
    SCOPED_TRACE(udid);
    const fs::path remote = sim_->afc_root(udid) / "PublicStaging" / "Side";
    AfcClient first = connect(id, udid);
    AfcClient second = connect(id, udid);
    services::afc::afc_make_dir(first, "PublicStaging/Side");
    auto halfway = services::afc::afc_open(first, "PublicStaging/Side/halfway", kModeWriteOnly);
    services::afc::afc_write(*halfway, filled(kMiB, 1));
    // Each answer comes once its effect is on disk.
    EXPECT_EQ(fs::file_size(remote / "halfway"), kMiB);

    auto whole = services::afc::afc_open(second, "PublicStaging/Side/whole", kModeWriteOnly);
    services::afc::afc_write(*whole, filled(3 * kMiB + 5, 2));
    services::afc::afc_close(*whole);
    EXPECT_EQ(fs::file_size(remote / "whole"), 3 * kMiB + 5);

    services::afc::afc_write(*halfway, filled(7, 3));
    services::afc::afc_close(*halfway);
    EXPECT_EQ(fs::file_size(remote / "halfway"), kMiB + 7);
  }
}

TEST_F(AfcConnectionsSim, APhoneGoneEndsEveryAfcConnectionOfIt) {
  AfcClient waiting = connect(3, "SIDE-DROP");
  services::afc::afc_make_dir(waiting, "PublicStaging/Gone");
  AfcClient taking = connect(3, "SIDE-DROP");
  auto file = services::afc::afc_open(taking, "PublicStaging/Gone/big", kModeWriteOnly);
  expect_lost(error_of([&] { services::afc::afc_write(*file, filled(2 * kMiB, 4)); }));
  file->mark_closed();  // the phone that had it open is gone

  // The simulator closes the other connections before the one that took the phone away.
  expect_lost(error_of([&] { services::afc::afc_make_dir(waiting, "PublicStaging/Gone/Waiting"); }));
  expect_lost(error_of([&] {
    AfcClient late = connect(3, "SIDE-DROP");
    services::afc::afc_make_dir(late, "PublicStaging/Gone/Late");
  }));
  const fs::path remote = sim_->afc_root("SIDE-DROP") / "PublicStaging" / "Gone";
  EXPECT_FALSE(fs::exists(remote / "Waiting"));
  EXPECT_FALSE(fs::exists(remote / "Late"));
}

TEST_F(AfcConnectionsSim, AKilledSimulatorLeavesNoAfcConnectionBehind) {
  auto own = std::make_unique<testing::PhoneSim>(kPhones);
  AfcClient client = connect(1, "SIDE-TLS");
  services::afc::afc_make_dir(client, "PublicStaging/Before");
  own.reset();
  expect_lost(error_of([&] { services::afc::afc_make_dir(client, "PublicStaging/After"); }));
}

}  // namespace
}  // namespace tethra
