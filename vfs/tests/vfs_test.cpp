/*
 * Exercises the vfs functions on real files and then through an installed backend. The Vfs fixture
 * gives each of its tests a new temporary directory and deletes it afterwards, so they share no
 * files. Failures are compared as error codes obtained through code_of. The remaining tests cover
 * name handling, the TMPDIR lookup and the backend slot; the last two change state that outlives
 * them, so they must put it back before they end.
 */
#include "vfs/vfs.hpp"

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <system_error>

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

// A default code, with value 0, means that the action threw nothing. Exceptions other than
// system_error pass through and fail the test.
std::error_code code_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::system_error& error) {
    return error.code();
  }
  return {};
}

class Vfs : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the string must be writable and afterwards
    // holds the real name.
    std::string pattern = (fs::temp_directory_path() / "vfs-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // the caller goes on.
  void put(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }
  fs::path root_;
};

TEST_F(Vfs, WriteThenReadKeepsBytesAndTruncates) {
  const fs::path file = root_ / "data.bin";
  // The zero bytes, the newline and 0xFF would expose handling as text or as a zero-terminated
  // string.
  const std::vector<std::uint8_t> binary{0, 1, 0xFF, '\n', 0};
  vfs::vfs_write(file, bytes_of("a much longer first value"));
  // Shorter than the first value, so leftover bytes would show if the file were not truncated.
  vfs::vfs_write(file, binary);
  EXPECT_EQ(vfs::vfs_read(file), binary);
  // Writing nothing must still empty the file rather than leave it as it was.
  vfs::vfs_write(file, {});
  EXPECT_TRUE(vfs::vfs_read(file).empty());
}

TEST_F(Vfs, MissingPathsFailAsNotFound) {
  const fs::path missing = root_ / "missing";
  // The write goes below a missing folder because a missing file alone is no error for vfs_write,
  // which creates it.
  const std::function<void()> calls[] = {
      [&] { vfs::vfs_read(missing); },
      [&] { vfs::vfs_metadata(missing); },
      [&] { vfs::vfs_file_type(missing); },
      [&] { vfs::vfs_read_dir(missing); },
      [&] { vfs::vfs_remove_dir_all(missing); },
      [&] { vfs::vfs_remove_file(missing); },
      [&] { vfs::vfs_open(missing, {.read = true}); },
      [&] { vfs::vfs_write(missing / "below", bytes_of("x")); },
  };
  for (std::size_t index = 0; index < std::size(calls); ++index) {
    SCOPED_TRACE(index);
    EXPECT_EQ(code_of(calls[index]), std::errc::no_such_file_or_directory);
  }
}

TEST_F(Vfs, CreateDirAllAcceptsExistingFoldersOnly) {
  const fs::path nested = root_ / "a" / "b" / "c";
  vfs::vfs_create_dir_all(nested);
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_EQ(code_of([&] { vfs::vfs_create_dir_all(nested); }), std::error_code{});
  // An empty path counts as nothing to create and succeeds.
  EXPECT_EQ(code_of([&] { vfs::vfs_create_dir_all(""); }), std::error_code{});

  put(root_ / "file", "x");
  // Only the failure is asserted, not its code, for a file in the middle of the path and then for
  // a file at its end.
  EXPECT_NE(code_of([&] { vfs::vfs_create_dir_all(root_ / "file" / "below"); }), std::error_code{});
  EXPECT_NE(code_of([&] { vfs::vfs_create_dir_all(root_ / "file"); }), std::error_code{});
}

TEST_F(Vfs, ReadDirListsFullPathsWithoutDotEntries) {
  // A listing that passed on "." or ".." would return one of them here instead of ending at once.
  vfs::ReadDir empty = vfs::vfs_read_dir(root_);
  EXPECT_EQ(vfs::vfs_read_dir_next(empty), std::nullopt);

  put(root_ / "one", "1");
  fs::create_directory(root_ / "two");
  vfs::ReadDir listing = vfs::vfs_read_dir(root_);
  // Directory order is unspecified, so the paths are compared as a set.
  std::set<fs::path> seen;
  while (auto entry = vfs::vfs_read_dir_next(listing)) seen.insert(vfs::vfs_entry_path(*entry));
  EXPECT_EQ(seen, (std::set<fs::path>{root_ / "one", root_ / "two"}));
  // Asking again after the end must keep giving nullopt.
  EXPECT_EQ(vfs::vfs_read_dir_next(listing), std::nullopt);
}

TEST_F(Vfs, FileTypeAndMetadataFollowLinks) {
  put(root_ / "file", "12345");
  fs::create_directory(root_ / "dir");
  fs::create_symlink(root_ / "file", root_ / "link");
  // The first flag is set for a folder and the second for a file. The link reports the same flags
  // as its target.
  EXPECT_EQ(vfs::vfs_file_type(root_ / "file"), (vfs::FileType{false, true, false}));
  EXPECT_EQ(vfs::vfs_file_type(root_ / "dir"), (vfs::FileType{true, false, false}));
  EXPECT_EQ(vfs::vfs_file_type(root_ / "link"), (vfs::FileType{false, true, false}));
  const auto metadata = vfs::vfs_metadata(root_ / "link");
  // 5 is the size of the target's "12345", not the length of the path stored in the link.
  EXPECT_EQ(vfs::vfs_metadata_len(*metadata), 5u);
  EXPECT_TRUE(vfs::vfs_metadata_is_file(*metadata));
  EXPECT_FALSE(vfs::vfs_metadata_is_dir(*metadata));
}

TEST_F(Vfs, RemoveDirAllRemovesTreeButNotFiles) {
  fs::create_directories(root_ / "tree" / "deep");
  put(root_ / "tree" / "deep" / "file", "x");
  vfs::vfs_remove_dir_all(root_ / "tree");
  EXPECT_FALSE(fs::exists(root_ / "tree"));

  put(root_ / "plain", "x");
  // A plain file must be refused, not deleted; the next line still has to find it.
  EXPECT_EQ(code_of([&] { vfs::vfs_remove_dir_all(root_ / "plain"); }), std::errc::not_a_directory);
  vfs::vfs_remove_file(root_ / "plain");
  EXPECT_FALSE(fs::exists(root_ / "plain"));
}

TEST_F(Vfs, OpenRefusesInvalidOptionsAndHonoursTheValidOnes) {
  const fs::path file = root_ / "f";
  struct Case {
    const char* name;
    vfs::OpenOptions options;
    std::errc error;
  };
  // The file does not exist during these cases. Getting invalid_argument rather than "not found"
  // therefore shows that the options are checked before the path is tried, while the last case has
  // valid options and reaches the missing file.
  const Case refused[] = {
      {"nothing asked", {}, std::errc::invalid_argument},
      {"truncate read-only", {.read = true, .truncate = true}, std::errc::invalid_argument},
      {"create read-only", {.read = true, .create = true}, std::errc::invalid_argument},
      {"truncate with append", {.append = true, .truncate = true}, std::errc::invalid_argument},
      {"no create on a missing file", {.write = true}, std::errc::no_such_file_or_directory},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(code_of([&] { vfs::vfs_open(file, c.options); }), c.error);
  }

  // create_new succeeds only if none of the refused cases left a file behind. The returned object
  // is destroyed at the end of the statement, so the file is closed before it is opened again.
  vfs::vfs_file_write_all(*vfs::vfs_open(file, {.write = true, .create_new = true}), bytes_of("head"));
  EXPECT_EQ(code_of([&] { vfs::vfs_open(file, {.write = true, .create_new = true}); }),
            std::errc::file_exists);
  // No seek is made: append mode alone has to place the text after "head".
  vfs::vfs_file_write_all(*vfs::vfs_open(file, {.append = true}), bytes_of("+tail"));
  EXPECT_EQ(vfs::vfs_read(file), bytes_of("head+tail"));
  // The result is dropped because opening with truncate must empty the file without any write.
  vfs::vfs_open(file, {.write = true, .truncate = true});
  EXPECT_TRUE(vfs::vfs_read(file).empty());
}

TEST_F(Vfs, FileObjectSeeksResizesAndReports) {
  auto file = vfs::vfs_open(root_ / "f", {.read = true, .write = true, .create = true});
  EXPECT_EQ(file->debug(), "NativeWrappedFile");
  file->write_all(bytes_of("0123456789"));
  EXPECT_EQ(file->stream_position(), 10u);
  // Start 2 plus 1 gives position 3, so two bytes read are "34" and the position becomes 5.
  file->seek(vfs::SeekFrom::Start, 2);
  file->seek_relative(1);
  std::uint8_t two[2];
  ASSERT_EQ(file->read(two), 2u);
  EXPECT_EQ(std::string(two, two + 2), "34");
  EXPECT_EQ(file->stream_len(), 10u);
  // Still 5, so asking for the length must not have moved the position.
  EXPECT_EQ(file->stream_position(), 5u);
  // The last known position, 5, lies past the new end at 4. The rewind lets read_to_end start from
  // 0 and return four bytes.
  file->set_len(4);
  EXPECT_EQ(vfs::vfs_metadata_len(*file->metadata()), 4u);
  file->rewind();
  std::vector<std::uint8_t> rest;
  EXPECT_EQ(file->read_to_end(rest), 4u);
  EXPECT_EQ(rest, bytes_of("0123"));
  // A read that fails adds nothing to what the buffer held.
  auto write_only = vfs::vfs_open(root_ / "f", {.write = true});
  std::vector<std::uint8_t> kept = bytes_of("kept");
  EXPECT_EQ(code_of([&] { write_only->read_to_end(kept); }), std::errc::bad_file_descriptor);
  EXPECT_EQ(kept, bytes_of("kept"));
  file->rewind();
  std::uint8_t first[1], second[3];
  // The empty buffer comes first to show that it is skipped instead of being reported as a read of
  // 0 bytes. Only the first buffer with room is filled, hence 1 and not 4.
  const std::span<std::uint8_t> reads[] = {{}, first, second};
  EXPECT_EQ(file->read_vectored(reads), 1u);
  EXPECT_EQ(first[0], '0');
  file->seek(vfs::SeekFrom::End, 0);
  const auto tail = bytes_of("ab");
  const std::span<const std::uint8_t> writes[] = {{}, tail};
  EXPECT_EQ(file->write_vectored(writes), 2u);
  file->write_fmt("-{}-{}", 7, "x");
  // The four bytes kept by set_len, then "ab" from the vectored write at the end, then the
  // formatted "-7-x".
  EXPECT_EQ(vfs::vfs_read(root_ / "f"), bytes_of("0123ab-7-x"));
  vfs::vfs_file_sync(*file);
  // Removing the file in TearDown still works, since that depends on the permissions of the
  // folder.
  file->set_permissions({.readonly = true});
  EXPECT_TRUE(vfs::vfs_metadata(root_ / "f")->permissions().readonly);
}

TEST_F(Vfs, OwnerOnlyNarrowsNewAndExistingFiles) {
  // The chmod gives "old" a known, wider mode whatever the umask is, so 0600 afterwards must come
  // from the open. "new" is left missing to cover creation.
  put(root_ / "old", "x");
  ::chmod((root_ / "old").c_str(), 0644);
  for (const char* name : {"new", "old"}) {
    SCOPED_TRACE(name);
    vfs::vfs_open(root_ / name, {.write = true, .truncate = true, .create = true, .owner_only = true});
    struct stat status {};
    ASSERT_EQ(::stat((root_ / name).c_str(), &status), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
  }
}

TEST(VfsNames, FileNameIsThePlainLastComponent) {
  // Differs from fs::path::filename, which gives an empty name for "a/b/" and "." for "a/.". A
  // path ending in ".." or consisting of the root has no name.
  const std::pair<const char*, const char*> cases[] = {
      {"/a/b/file.txt", "file.txt"},
      {"file", "file"},
      {"a/b/", "b"},
      {"a/.", "a"},
      {"a/..", ""},
      {"/", ""},
      {"", ""},
      {"..", ""},
  };
  for (const auto& [path, name] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(vfs::vfs_file_name(path), fs::path(name));
    EXPECT_EQ(vfs::vfs_path_to_string(path), name);
  }
}

TEST(VfsNames, PathToStringReplacesInvalidUtf8) {
  EXPECT_EQ(vfs::vfs_path_to_string("/x/caf\xC3\xA9"), "caf\xC3\xA9");
  // The literals are split because "b" is a hex digit and would otherwise be read as part of the
  // escape. The lone 0xFF and the cut-off sequence E2 82 each become one U+FFFD, which is EF BF BD
  // in UTF-8.
  EXPECT_EQ(vfs::vfs_path_to_string("/x/a\xFF"
                                    "b\xE2\x82"),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
}

TEST(VfsTemp, NativeTempDirHonoursTmpdir) {
  const char* before = std::getenv("TMPDIR");
  // Copied because setenv may invalidate the text that getenv points to. Afterwards the old
  // pointer is only tested for null, which tells a variable that was unset from one that was
  // empty.
  const std::string saved = before ? before : "";
  ::setenv("TMPDIR", "/var/tmp/elsewhere", 1);
  EXPECT_EQ(vfs::vfs_temp_dir(), fs::path("/var/tmp/elsewhere"));
  if (before) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

// Records which operation reached it; temp_dir fails to show the "/" fallback.
class RecordingBackend final : public vfs::VfsBackend {
 public:
  explicit RecordingBackend(std::vector<std::string>& calls) : calls_(calls) {}
  std::unique_ptr<vfs::File> open(const fs::path& path, const vfs::OpenOptions&) override {
    note("open", path);
    return nullptr;
  }
  std::vector<std::uint8_t> read(const fs::path& path) override {
    note("read", path);
    // Thrown to show that a backend's error reaches the caller with its code intact. metadata
    // throws a different code, so the two cannot be confused.
    throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory), "in memory");
  }
  void write(const fs::path& path, std::span<const std::uint8_t>) override { note("write", path); }
  void remove_file(const fs::path& path) override { note("remove_file", path); }
  void remove_dir_all(const fs::path& path) override { note("remove_dir_all", path); }
  void create_dir_all(const fs::path& path) override { note("create_dir_all", path); }
  std::unique_ptr<vfs::Metadata> metadata(const fs::path& path) override {
    note("metadata", path);
    throw std::system_error(std::make_error_code(std::errc::permission_denied), "in memory");
  }
  vfs::ReadDir read_dir(const fs::path& path) override {
    note("read_dir", path);
    return vfs::ReadDir({path / "entry"});
  }
  fs::path temp_dir() override {
    note("temp_dir", "");
    throw std::system_error(std::make_error_code(std::errc::io_error), "no temp");
  }

 private:
  void note(const char* name, const fs::path& path) {
    calls_.push_back(std::string(name) + " " + path.string());
  }
  // Owned by the test, because the backend is destroyed before the recorded calls are compared.
  std::vector<std::string>& calls_;
};

TEST(VfsBackendSlot, InstalledBackendReceivesEveryCall) {
  std::vector<std::string> calls;
  // A null result means that no backend was installed before this one.
  EXPECT_EQ(vfs::vfs_set_backend(std::make_unique<RecordingBackend>(calls)), nullptr);
  const fs::path p = "/nowhere/p";
  EXPECT_EQ(vfs::vfs_open(p, {.read = true}), nullptr);
  EXPECT_EQ(code_of([&] { vfs::vfs_read(p); }), std::errc::no_such_file_or_directory);
  vfs::vfs_write(p, bytes_of("x"));
  vfs::vfs_remove_file(p);
  vfs::vfs_remove_dir_all(p);
  vfs::vfs_create_dir_all(p);
  // The backend has no operation for file types. The call arrives as "metadata", and that
  // operation's error comes back.
  EXPECT_EQ(code_of([&] { vfs::vfs_file_type(p); }), std::errc::permission_denied);
  vfs::ReadDir listing = vfs::vfs_read_dir(p);
  EXPECT_EQ(vfs::vfs_read_dir_next(listing), p / "entry");
  // The recorder's temp_dir throws, and vfs_temp_dir answers with "/" instead of passing the error
  // on.
  EXPECT_EQ(vfs::vfs_temp_dir(), fs::path("/"));
  // Takes the recorder out of the slot; the returned pointer destroys it at the end of the
  // statement. Later calls depend on this to reach real files again.
  EXPECT_NE(vfs::vfs_set_backend(nullptr), nullptr);

  // The order must match the calls above. The last entry ends in a space because note joins the
  // name to an empty path.
  const std::vector<std::string> expected{
      "open /nowhere/p",        "read /nowhere/p",           "write /nowhere/p",
      "remove_file /nowhere/p", "remove_dir_all /nowhere/p", "create_dir_all /nowhere/p",
      "metadata /nowhere/p",    "read_dir /nowhere/p",       "temp_dir "};
  EXPECT_EQ(calls, expected);
  // Back on the native file system.
  EXPECT_TRUE(vfs::vfs_file_type("/").is_dir);
}

}  // namespace
