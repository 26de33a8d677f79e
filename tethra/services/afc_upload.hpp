// Uploads a local folder tree to the phone over AFC, reporting progress per MiB.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "tethra/services/afc.hpp"

namespace tethra::services::afc {

// Makes `remote` and uploads every entry of `local` below it, depth first in listing order. The
// requests go out ahead of their replies (see AfcPipeline); once the phone has taken a chunk of
// file data, `progress` gets uploaded ÷ total. Reads only inside `local`: a symbolic link that
// leads out of it fails the upload. Throws platform::report::Report whose context is the first
// failure in the order of the requests, a TethraError or the file-system error; nothing written
// is removed.
void afc_upload(AfcClient& client, const std::filesystem::path& local, std::string_view remote,
                const std::function<void(double)>& progress, std::uint64_t& uploaded, double total);

}  // namespace tethra::services::afc
