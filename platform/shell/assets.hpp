// The page's files, compiled into the program brotli-compressed and served by path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::shell {

struct EmbeddedAsset {
  std::string_view path;  // "/index.html", "/assets/index-1a2b.js"
  std::string_view mime;
  std::size_t size;  // size after decompression
  std::span<const std::uint8_t> brotli;
};

struct Asset {
  std::string mime;
  std::vector<std::uint8_t> bytes;
};

// The page the program shows: generated at build time from ui/dist (or the placeholder page).
std::span<const EmbeddedAsset> page_assets();

// Content type by file extension, for the build step and for served files.
std::string_view mime_for_path(std::string_view path);

class AssetCatalog {
 public:
  explicit AssetCatalog(std::span<const EmbeddedAsset> assets) : assets_(assets) {}

  // The decompressed file for a request path ("/" means "/index.html"; query and fragment
  // are ignored). Empty when no such file exists. Throws std::runtime_error when the
  // compiled data does not decompress to its recorded size.
  std::optional<Asset> find(std::string_view request_path) const;

 private:
  std::span<const EmbeddedAsset> assets_;
};

}  // namespace platform::shell
