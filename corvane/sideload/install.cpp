/*
 * Reads the phone's name and UDID, measures a signed bundle, copies it to the phone and has it
 * installed there. The install clears the remote folder, uploads over several AFC connections and
 * then gives the same remote path to the installation proxy. Both phases feed one InstallProgress,
 * where the installation continues at 70, the value at which the upload ends. Failing file-system
 * steps of the size walk arrive as a Report, and the install relies on that to go on without a
 * size.
 */
#include "corvane/sideload/install.hpp"

#include <cmath>
#include <future>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "corvane/sideload/bundle.hpp"
#include "corvane/sideload/file_step.hpp"
#include "corvane/util/error.hpp"
#include "platform/log/log.hpp"
#include "platform/report/report.hpp"
#include "tethra/services/afc_upload.hpp"
#include "tethra/services/installation_proxy.hpp"
#include "tethra/services/lockdown.hpp"
#include "vfs/vfs.hpp"

namespace corvane::sideload {
namespace {

namespace fs = std::filesystem;
using platform::report::Report;
using tethra::services::LockdownClient;

constexpr std::string_view kTarget = "corvane::sideload::sideloader";
constexpr std::string_view kStaging = "PublicStaging/";
// AFC connections besides the first that the upload writes files over at once: the phone creates
// and writes one file at a time per connection.
constexpr std::size_t kMoreUploadConnections = 5;

// Converting a double that does not fit the integer type is undefined behaviour, so such values
// are caught first. The upper bound is 2^64 because the largest 64-bit integer has no exact
// double. Within range the fraction is dropped: 34.9 becomes 34.
std::uint64_t truncate_to_u64(double value) {
  if (std::isnan(value) || value <= 0) return 0;
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

}  // namespace

// The lock makes the comparison and the update one step for callers on different threads. With
// last_ at 0, values 0 to 9 log nothing; 12 is logged, after which 21 is dropped and 22 is logged.
void InstallProgress::report(std::uint64_t value) {
  const std::lock_guard lock(mutex_);
  if (value < last_ + 10) return;
  last_ = value;
  platform::log::write(platform::log::Level::Info, kTarget, fmt::format("Installing: {}%", value));
}

std::uint64_t InstallProgress::upload_value(double fraction) {
  return truncate_to_u64(fraction * 70.0);
}

// The phone's 0, 50 and 100 percent become 70, 85 and 100.
std::uint64_t InstallProgress::install_value(std::uint64_t percent) {
  return truncate_to_u64(static_cast<double>(percent) * 0.3 + 70.0);
}

std::pair<std::string, std::string> get_device_name_and_udid(const tethra::DeviceProvider& provider) {
  LockdownClient lockdown = with_context("Failed to connect to device lockdown",
                                         [&] { return tethra::services::lockdown_connect(provider); });
  const tethra::PairingFile pairing =
      with_context("Failed to get device pairing file", [&] { return provider.get_pairing_file(); });
  with_context("Failed to start lockdown session", [&] { lockdown.start_session(pairing); });
  const auto name = with_context("Failed to get device name",
                                 [&] { return lockdown.get_value("DeviceName", std::nullopt); });
  // The value may be of another property-list type, for which as_string() gives null; the return
  // statement dereferences it, so that case has to end here.
  if (name.as_string() == nullptr) throw Report("Device name is not a string");
  const auto udid = with_context("Failed to get device UDID",
                                 [&] { return lockdown.get_value("UniqueDeviceID", std::nullopt); });
  if (udid.as_string() == nullptr) throw Report("Device UDID is not a string");
  return {*name.as_string(), *udid.as_string()};
}

std::uint64_t app_tree_size(const fs::path& folder) {
  std::uint64_t total = 0;
  vfs::ReadDir listing = file_step([&] { return vfs::vfs_read_dir(folder); });
  while (const auto entry = file_step([&] { return vfs::vfs_read_dir_next(listing); })) {
    const fs::path path = vfs::vfs_entry_path(*entry);
    const auto metadata = file_step([&] { return vfs::vfs_metadata(path); });
    // A link to a folder passes this test as well, so it is checked for separately and then adds
    // nothing to the total.
    if (vfs::vfs_metadata_is_dir(*metadata)) {
      if (!is_symbolic_link(path)) total += app_tree_size(path);
    } else {
      total += vfs::vfs_metadata_len(*metadata);
    }
  }
  return total;
}

void install_bundle_on_device(const tethra::DeviceProvider& provider, const fs::path& bundle,
                              InstallProgress& progress) {
  with_context("Failed to install app on device", [&] {
    const fs::path name = vfs::vfs_file_name(bundle);
    if (name.empty()) throw Report("Expected a folder name for the signed app, but it has none");
    const std::string remote = std::string(kStaging) + vfs::vfs_path_to_string(name);
    // Measured while the phone connects; only the progress lines depend on it.
    std::future<double> measured = std::async(std::launch::async, [&bundle] {
      try {
        return static_cast<double>(app_tree_size(bundle));
      } catch (const Report&) {
        // An unreadable tree does not stop the install; 1.0 takes the place of its size.
        return 1.0;
      }
    });
    // If this connection fails, the destructor of the future waits for the walk to end, so the
    // task's reference to the bundle path stays valid.
    tethra::services::afc::AfcClient afc{tethra::services::connect_service(provider, "com.apple.afc")};
    const double total = measured.get();
    // What an earlier, interrupted upload left there would otherwise be installed with the app.
    tethra::services::afc::afc_remove_all(afc, remote);
    std::uint64_t uploaded = 0;
    const auto connect = [&] {
      return tethra::services::afc::AfcClient{tethra::services::connect_service(provider, "com.apple.afc")};
    };
    tethra::services::afc::afc_upload(
        afc, bundle, remote,
        [&](double fraction) { progress.report(InstallProgress::upload_value(fraction)); }, uploaded, total,
        connect, kMoreUploadConnections);
    platform::log::write(platform::log::Level::Debug, kTarget, "Uploaded app",
                         {{"bytes", std::to_string(uploaded)}});
    // Comes after the upload has returned, because the install works on the folder that was just
    // filled.
    auto proxy = tethra::services::installation_proxy_connect(provider);
    tethra::services::installation_proxy_install(proxy, remote, [&](std::uint64_t percent) {
      progress.report(InstallProgress::install_value(percent));
    });
  });
}

}  // namespace corvane::sideload
