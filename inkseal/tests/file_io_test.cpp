/*
 * Checks that a file can be edited through a private image and then written back by changed
 * ranges. map_file_image gives bytes that can be written, cut, grown, detached or released without
 * the file changing; write_changed_image is the step that puts new content on disk. Most checks
 * compare the result with a plain byte vector changed in the same way, at sizes on both sides of
 * the split between heap copies and mappings.
 */
#include "inkseal/file_io.hpp"

#include <numeric>

#include "inkseal/tests/support.hpp"

namespace inkseal {
namespace {

using namespace inkseal::test;

// Byte i holds (i + 1) mod 256, so the values wrap to 0 at index 255 and neighbours differ; a
// shifted or zeroed region shows in a comparison.
Bytes counting(std::size_t size) {
  Bytes bytes(size);
  std::iota(bytes.begin(), bytes.end(), std::uint8_t{1});
  return bytes;
}

// Small images are heap copies, larger ones mappings; both behave alike.
TEST(FileImage, WritesStayInTheImageAndGrowingGivesZeros) {
  const fs::path dir = make_temp_dir("inkseal-image");
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{4096}, std::size_t{10000}, std::size_t{3 << 20}}) {
    SCOPED_TRACE(size);
    const Bytes content = counting(size);
    write_file(dir / "f", content);
    FileImage image = map_file_image(dir / "f", {.fixed = 100});
    ASSERT_EQ(Bytes(image.begin(), image.end()), content);
    // Byte 0 outlives the cut only when size / 2 is at least 1; sizes 0 and 1 are cut to nothing
    // and must come back as zeros throughout.
    if (size >= 2) image.data()[0] = 0xee;
    // Cut, then grow past the room it was made with: the cut bytes come back as zeros.
    image.resize(size / 2);
    image.resize(size + 3 * 4096, 0);
    Bytes expected(content.begin(), content.begin() + static_cast<std::ptrdiff_t>(size / 2));
    if (size >= 2) expected[0] = 0xee;
    expected.resize(size + 3 * 4096, 0);
    EXPECT_EQ(Bytes(image.begin(), image.end()), expected);
    EXPECT_EQ(read_file(dir / "f"), content);
  }
}

// Given-back pages read as the file again; a copy (small, detached or grown) keeps its bytes.
TEST(FileImage, ReleasedPagesReadAsTheFile) {
  const fs::path dir = make_temp_dir("inkseal-image-release");
  const Bytes content = counting(3 << 20);
  write_file(dir / "f", content);
  enum class Form { Mapped, Detached, Grown, Small };
  for (const Form form : {Form::Mapped, Form::Detached, Form::Grown, Form::Small}) {
    SCOPED_TRACE(static_cast<int>(form));
    const std::size_t size = form == Form::Small ? 10000 : content.size();
    write_file(dir / "g", Bytes(content.begin(), content.begin() + static_cast<std::ptrdiff_t>(size)));
    FileImage image = map_file_image(dir / "g", {.fixed = 100});
    image.data()[0] = 0xee;
    if (form == Form::Detached) image.detach();
    if (form == Form::Grown) image.resize(size + (1 << 20), 0);
    // One write comes before the detach or growth and one after it, and both must survive the
    // release.
    image.data()[size - 1] = 0xdd;
    image.release_unwritten(100, size - 100);
    Bytes expected(content.begin(), content.begin() + static_cast<std::ptrdiff_t>(size));
    expected[0] = 0xee;
    expected[size - 1] = 0xdd;
    EXPECT_EQ(Bytes(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(size)), expected);
  }
  const FileBytes bytes = read_file_bytes(dir / "f", FileResidency::AsUsed);
  // Without a mapping the release below would prove nothing.
  ASSERT_TRUE(bytes.mapped());
  bytes.release_pages(0, content.size());
  EXPECT_EQ(Bytes(bytes.bytes().begin(), bytes.bytes().end()), content);
}

TEST(FileImage, RefusesLinksAndFolders) {
  const fs::path dir = make_temp_dir("inkseal-image-links");
  write_file(dir / "target", Bytes{1, 2, 3});
  // The link points to a readable regular file, so the refusal can only come from the link itself.
  fs::create_symlink(dir / "target", dir / "link");
  for (const fs::path& path : {dir / "link", dir / "missing", dir}) {
    SCOPED_TRACE(path);
    const auto error = error_of([&] { map_file_image(path, {}); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), CodeSignError::Kind::Io);
    EXPECT_EQ(error->path(), path);
  }
}

TEST(ChangedImage, LeavesTheFileEqualToTheImage) {
  const fs::path dir = make_temp_dir("inkseal-changed");
  struct Case {
    std::string_view name;
    std::size_t old_size;
    std::size_t new_size;
    std::size_t changed_at;  // a byte set to 0xee, past the end when none
  };
  const std::size_t mib = 1 << 20;
  const Case cases[] = {
      {"one byte in the second block", 3 * mib, 3 * mib, mib + 5},
      {"grown by a partial block", 2 * mib + 7, 3 * mib + 100, 3 * mib + 1},
      {"cut inside a block", 3 * mib, mib + 10, 0},
      {"from empty", 0, 5000, 4999},
      {"to empty", 5000, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes old_content = counting(c.old_size);
    write_file(dir / "f", old_content);
    FileImage image = map_file_image(dir / "f", {.fixed = 2 * mib});
    image.resize(c.new_size);
    // An index at or past new_size means no change: for "to empty" 0 < 0 is false, while "cut
    // inside a block" does set byte 0.
    if (c.changed_at < c.new_size) image.data()[c.changed_at] = 0xee;
    const Bytes expected(image.begin(), image.end());
    const ByteRange everything[] = {{0, c.new_size}};
    write_changed_image(dir / "f", expected, everything);
    EXPECT_EQ(read_file(dir / "f"), expected);
  }
  // Blocks outside the changed ranges are left as the file has them.
  const Bytes old_content = counting(3 * mib);
  write_file(dir / "f", old_content);
  Bytes image = old_content;
  image[5] = 0xee;
  image[2 * mib + 5] = 0xee;
  // The range takes in byte 5 but not the change 2 MiB further on, so the file keeps its old 6
  // there; putting that byte back in image gives the expected content.
  const ByteRange head[] = {{0, 6}};
  write_changed_image(dir / "f", image, head);
  image[2 * mib + 5] = old_content[2 * mib + 5];
  EXPECT_EQ(read_file(dir / "f"), image);
}

}  // namespace
}  // namespace inkseal
