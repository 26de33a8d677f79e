// Putting a signed bundle on the phone: its name and UDID, the upload into "PublicStaging/", the
// installation proxy's Install, and the progress lines in between.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>

#include "tethra/provider.hpp"

namespace corvane::sideload {

// One scale for one install: the upload covers 0 to 70, the phone's own percentage 70 to 100.
// Logs "Installing: {}%" each time the value has grown by 10 or more since the last line.
class InstallProgress {
 public:
  void report(std::uint64_t value);
  // fraction × 70 and 70 + 0.3 × percent, truncated (negative or not a number gives 0).
  static std::uint64_t upload_value(double fraction);
  static std::uint64_t install_value(std::uint64_t percent);

 private:
  std::mutex mutex_;
  std::uint64_t last_ = 0;
};

// The phone's "DeviceName" and "UniqueDeviceID" over one lockdown session. Throws
// platform::report::Report.
std::pair<std::string, std::string> get_device_name_and_udid(const tethra::DeviceProvider& provider);

// The bytes of all files below `folder`; links to folders are not followed, so a link cannot
// make the walk loop. Throws platform::report::Report.
std::uint64_t app_tree_size(const std::filesystem::path& folder);

// Clears "PublicStaging/<folder name>" on the phone, uploads the folder there and has the
// installation proxy install it. Every failure carries "Failed to install app on device".
void install_bundle_on_device(const tethra::DeviceProvider& provider, const std::filesystem::path& bundle,
                              InstallProgress& progress);

}  // namespace corvane::sideload
