/*
 * Looks up the page's files in a table of compressed data and unpacks the one asked for.
 * AssetCatalog::find strips the query, maps the root to the index page, compares paths exactly and
 * returns a fresh decompressed copy each time.
 */
#include "platform/shell/assets.hpp"

#include <array>
#include <stdexcept>
#include <utility>

#include <brotli/decode.h>

namespace platform::shell {

namespace {

// Cuts at whichever mark comes first: "/a.js?v=2#top" becomes "/a.js".
std::string_view strip_query(std::string_view path) {
  const auto cut = path.find_first_of("?#");
  return cut == std::string_view::npos ? path : path.substr(0, cut);
}

std::vector<std::uint8_t> decompress(const EmbeddedAsset& asset) {
  std::vector<std::uint8_t> out(asset.size);
  std::size_t out_size = out.size();
  // One extra byte of room would let a longer stream through; the exact size is the check.
  const auto result =
      BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &out_size, out.data());
  // Both tests are needed: a stream that is too long fails to decode into the buffer, while one
  // that is too short succeeds with a smaller out_size.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || out_size != asset.size)
    throw std::runtime_error("embedded asset " + std::string{asset.path} + " does not decompress");
  return out;
}

}  // namespace

std::string_view mime_for_path(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kTypes{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain"},
      {".wasm", "application/wasm"},
  }};
  // The comparison is case-sensitive and needs text before the extension, so "A.PNG" and a bare
  // ".png" both get the general binary type.
  for (const auto& [extension, mime] : kTypes)
    if (path.size() > extension.size() && path.ends_with(extension)) return mime;
  return "application/octet-stream";
}

std::optional<Asset> AssetCatalog::find(std::string_view request_path) const {
  std::string_view path = strip_query(request_path);
  if (path.empty() || path == "/") path = "/index.html";
  // A match whose data is damaged throws instead of returning empty, so callers can tell it from
  // an unknown path.
  for (const EmbeddedAsset& asset : assets_)
    if (asset.path == path) return Asset{std::string{asset.mime}, decompress(asset)};
  return std::nullopt;
}

}  // namespace platform::shell
