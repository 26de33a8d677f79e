/*
 * Compresses two small texts with Brotli, hands them to a catalog as embedded assets and checks
 * which body and MIME type come back for a request path. The paths cover the root, query and
 * fragment suffixes, and lookups that must miss.
 */
#include "platform/shell/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

namespace platform::shell {
namespace {

std::vector<std::uint8_t> compress(std::string_view text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  // The encoder reads the buffer's capacity from size and writes the compressed length back into
  // it, so the vector is cut to that length afterwards.
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

TEST(AssetCatalog, ServesFilesByPath) {
  const auto index = compress("<!doctype html>");
  const auto script = compress("console.log(1)");
  const EmbeddedAsset assets[] = {
      {"/index.html", "text/html", 15, index},
      {"/assets/index-1a.js", "text/javascript", 14, script},
      {"/broken.js", "text/javascript", 99, script},  // recorded size does not match
  };
  const AssetCatalog catalog(assets);
  struct Case {
    const char* path;
    const char* body;  // nullptr: not found
  };
  const Case cases[] = {
      {"/", "<!doctype html>"},
      {"/index.html?x=1", "<!doctype html>"},
      {"/assets/index-1a.js#top", "console.log(1)"},
      {"/assets/missing.js", nullptr},
      {"/../index.html", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto found = catalog.find(c.path);
    ASSERT_EQ(found.has_value(), c.body != nullptr);
    if (found) {
      EXPECT_EQ(std::string(found->bytes.begin(), found->bytes.end()), c.body);
    }
  }
  EXPECT_EQ(catalog.find("/assets/index-1a.js")->mime, "text/javascript");
  // The entry records 99 bytes but its data unpacks to 14, so the lookup must throw rather than
  // return a body of the wrong length.
  EXPECT_THROW(catalog.find("/broken.js"), std::runtime_error);
}

TEST(AssetCatalog, TypesFollowExtensions) {
  EXPECT_EQ(mime_for_path("/palomire.png"), "image/png");
  EXPECT_EQ(mime_for_path("/assets/index.css"), "text/css");
  EXPECT_EQ(mime_for_path("/LICENSE"), "application/octet-stream");
}

}  // namespace
}  // namespace platform::shell
