// Uploads a local folder tree to the phone over AFC, reporting progress per MiB.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "tethra/services/afc.hpp"

namespace tethra::services::afc {

// Removes a path with everything below it. Not among the operations numbered 1 to 30.
inline constexpr AfcOpcode kRemovePathAndContents = static_cast<AfcOpcode>(34);

// Removes `remote` and everything below it on the phone; a path that is not there is success.
// Throws TethraError.
void afc_remove_all(AfcClient& client, std::string_view remote);

// Opens one more AFC connection to the same phone; throws TethraError.
using AfcConnect = std::function<AfcClient()>;

// Makes `remote` and uploads every entry of `local` below it, depth first in listing order. The
// requests go out ahead of their replies (see AfcPipeline), the next files' opens ahead of the
// current file's data; files are written one at a time, in that order. Once the phone has taken a
// chunk of file data, `progress` gets uploaded ÷ total. Reads only inside `local`: a symbolic link
// that leads out of it, or back to a folder that holds it, fails the upload; any other link is made
// as a link on the phone and never followed. Throws platform::report::Report whose context is the
// failure that an upload of one request at a time would have met first, a TethraError or the
// file-system error; nothing written is removed.
//
// Given `connect` and `more` above 0, the files are written over several connections at once: the
// tree's folders and links are made over `client` as it is walked, its files handed over in runs
// once the folders before them are made, and each connection takes the next file not yet taken.
// Up to `more` connections besides `client` are opened at the first run (a small tree needs none;
// one that cannot be opened is done without). Every file placed before the failure reported is
// written; files after it may be too. `progress` is called from the connections' threads, one
// call at a time.
void afc_upload(AfcClient& client, const std::filesystem::path& local, std::string_view remote,
                const std::function<void(double)>& progress, std::uint64_t& uploaded, double total,
                const AfcConnect& connect = {}, std::size_t more = 0);

}  // namespace tethra::services::afc
