// Steps that the download-and-install operations share.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/plist/value.hpp"
#include "src/device/device_info.hpp"
#include "src/sideload/operation.hpp"
#include "src/sideload/palomire_operations.hpp"

namespace palomire {

// The "download" step's work: the package from `url_path` at the context's host into the file
// `local_path` names. Failures are announced as the step's and thrown on.
std::filesystem::path download_step(Operation& operation, const OperationContext& context,
                                    std::string_view url_path,
                                    const std::function<std::filesystem::path()>& local_path);

// A copy of the selected phone, taken once; AppError NoDeviceSelected when there is none.
SelectedDevice copy_selected_device(const DeviceState& device_state);

// The phone's attributes of the user app `bundle_id`, or none when the phone does not list it.
// Throws lookup_user_apps's AppError.
std::optional<platform::plist::Value> installed_app(const SelectedDevice& device, std::string_view bundle_id);

// The attributes' "CFBundleDisplayName" when it is text, else null.
const std::string* display_name_of(const platform::plist::Value& attributes);

}  // namespace palomire
