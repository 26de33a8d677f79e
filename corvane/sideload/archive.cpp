/*
 * Unpacks a ZIP archive into an existing folder and keeps everything it writes inside that folder.
 * libzip reads the archive through source_callback, which serves it from a file of the file-system
 * layer. For each entry, extract_archive turns the name into a plain relative path, refuses links
 * along that path, creates the folders, and then writes a file or makes a link. Link targets are
 * first judged by their text alone, so a last walk over the finished tree resolves every link on
 * disk. The copying branch of extract_application uses the same walk.
 */
#include "corvane/sideload/archive.hpp"

#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/report/report.hpp"
#include "vfs/vfs.hpp"

namespace corvane::sideload {
namespace {

namespace fs = std::filesystem;
using platform::report::Report;

constexpr std::string_view kOpenContext = "Failed to open application archive";
constexpr std::string_view kExtractContext = "Failed to extract application archive";
// One mebibyte: the most that write_entry holds of an entry at a time.
constexpr std::size_t kCopyPiece = std::size_t{1} << 20;
// A link target is a path; anything longer is no real package.
constexpr std::uint64_t kMaxLinkTarget = 4096;

// For failures of the archive or its content. File-system errors are wrapped where they occur
// instead, so that they keep their own error value.
[[noreturn]] void fail_extract(std::string message) {
  throw Report(ZipError{std::move(message)}).push_context(kExtractContext);
}

// libzip reads the archive through the file-system layer's file.
struct Source {
  std::unique_ptr<vfs::File> file;
  std::uint64_t length = 0;
  zip_error_t error{};
};

// Answers libzip's requests, with the Source as its state. libzip is a C library, so no
// file-system exception may pass through it: each is stored in source.error and turned into -1,
// and libzip fetches the details with ZIP_SOURCE_ERROR.
zip_int64_t source_callback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
  auto& source = *static_cast<Source*>(state);
  try {
    switch (command) {
      case ZIP_SOURCE_OPEN:
        source.file->rewind();
        return 0;
      case ZIP_SOURCE_READ: {
        std::size_t total = 0;
        auto* out = static_cast<std::uint8_t*>(data);
        // A single read may return less than was asked for, so reading goes on until the buffer is
        // full or the file ends. At the end of the file the total is 0, which libzip takes as the
        // end of the data.
        while (total < length) {
          const std::size_t got = source.file->read({out + total, static_cast<std::size_t>(length - total)});
          if (got == 0) break;
          total += got;
        }
        return static_cast<zip_int64_t>(total);
      }
      case ZIP_SOURCE_CLOSE:
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* stat = static_cast<zip_stat_t*>(data);
        zip_stat_init(stat);
        stat->size = source.length;
        stat->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&source.error, data, length);
      case ZIP_SOURCE_SEEK: {
        // libzip computes the absolute offset from the current position and the length, and sets
        // source.error itself when the request is out of range.
        const zip_int64_t offset =
            zip_source_seek_compute_offset(static_cast<zip_uint64_t>(source.file->stream_position()),
                                           source.length, data, length, &source.error);
        if (offset < 0) return -1;
        source.file->seek(vfs::SeekFrom::Start, offset);
        return 0;
      }
      case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(source.file->stream_position());
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                              ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_SEEK,
                                              ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS, -1);
      default:
        zip_error_set(&source.error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  } catch (const std::system_error& error) {
    zip_error_set(&source.error, ZIP_ER_READ, error.code().value());
    return -1;
  }
}

struct ArchiveCloser {
  // zip_discard closes the archive without writing anything back, which suits one opened only for
  // reading.
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

std::string zip_text(zip_t* archive) {
  return zip_error_strerror(zip_get_error(archive));
}

// Compares whole components, not characters: "/a/bc" is not within "/a/b", though its text starts
// that way. The root counts as within itself. Nothing is resolved here, so both paths must already
// be in normal or canonical form.
bool is_within(const fs::path& path, const fs::path& root) {
  const auto [root_end, path_at] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return root_end == root.end();
}

// The entry's name as a relative path of plain components. Names that are absolute, carry a
// drive or a ".." component (with either separator) are refused: they would leave the folder.
fs::path safe_relative(std::string_view name) {
  if (name.empty()) fail_extract("An archive entry has an empty name");
  if (name.front() == '/' || name.front() == '\\' || (name.size() > 1 && name[1] == ':'))
    fail_extract(fmt::format("Archive entry {} has an absolute path", platform::report::debug_quoted(name)));
  fs::path relative;
  std::size_t start = 0;
  // Empty and "." parts are dropped: "Payload//./Mine.app/" becomes "Payload/Mine.app". After the
  // last part start is one past the size, which ends the loop; a trailing separator gives one
  // more, empty part.
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (part == "..")
      fail_extract(
          fmt::format("Archive entry {} leaves the extraction folder", platform::report::debug_quoted(name)));
    if (!part.empty() && part != ".") relative /= std::string(part);
    start = end + 1;
  }
  // Reached by names such as "./", which would otherwise stand for the extraction folder itself.
  if (relative.empty())
    fail_extract(fmt::format("Archive entry {} names no file", platform::report::debug_quoted(name)));
  return relative;
}

// The path itself is examined, not what it leads to. A path that does not exist yet is no link,
// which is the usual case for a new entry.
bool is_link(const fs::path& path) {
  std::error_code code;
  return fs::is_symlink(fs::symlink_status(path, code));
}

// Nothing is ever written through a link: every folder on the way and the entry itself must be
// real, so that a link placed by an earlier entry cannot redirect a later one.
void refuse_links_on_the_way(const fs::path& root, const fs::path& relative) {
  fs::path at = root;
  for (const fs::path& part : relative) {
    at /= part;
    if (is_link(at))
      fail_extract(fmt::format("Archive entry {} passes through a symbolic link",
                               platform::report::debug_quoted(relative.generic_string())));
  }
}

// Archives made on Unix keep the file mode in the upper 16 bits of the attributes: 0xA1FF0000
// shifted gives 0xA1FF, whose type bits 0xA000 mean a link. Without readable attributes the entry
// is written as an ordinary file.
bool is_symlink_entry(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) return false;
  return system == ZIP_OPSYS_UNIX && S_ISLNK((attributes >> 16) & 0xFFFF);
}

// Reads a whole entry into memory, which is why it takes a limit and serves link targets only. The
// limit is tested after each piece of up to 4096 bytes: with a limit of 4096, a target of 4096
// bytes passes and one of 4097 fails on the second piece.
std::vector<std::uint8_t> read_entry(zip_t* archive, zip_uint64_t index, std::uint64_t limit) {
  const std::unique_ptr<zip_file_t, EntryCloser> entry(zip_fopen_index(archive, index, 0));
  if (!entry) fail_extract(zip_text(archive));
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint8_t> piece(4096);
  while (true) {
    const zip_int64_t got = zip_fread(entry.get(), piece.data(), piece.size());
    if (got < 0) fail_extract(zip_file_strerror(entry.get()));
    if (got == 0) break;
    bytes.insert(bytes.end(), piece.begin(), piece.begin() + got);
    if (bytes.size() > limit) fail_extract("A symbolic link in the archive has an overlong target");
  }
  return bytes;
}

// Copies piece by piece, so memory use does not grow with the entry. An existing file is
// truncated, so of two entries with the same name the later one stays.
void write_entry(zip_t* archive, zip_uint64_t index, const fs::path& path) {
  const std::unique_ptr<zip_file_t, EntryCloser> entry(zip_fopen_index(archive, index, 0));
  if (!entry) fail_extract(zip_text(archive));
  std::unique_ptr<vfs::File> out;
  try {
    out = vfs::vfs_open(path, vfs::OpenOptions{.write = true, .truncate = true, .create = true});
  } catch (const std::system_error& error) {
    throw Report(error).push_context(kExtractContext);
  }
  std::vector<std::uint8_t> piece(kCopyPiece);
  while (true) {
    const zip_int64_t got = zip_fread(entry.get(), piece.data(), piece.size());
    if (got < 0) fail_extract(zip_file_strerror(entry.get()));
    if (got == 0) break;
    try {
      out->write_all({piece.data(), static_cast<std::size_t>(got)});
    } catch (const std::system_error& error) {
      throw Report(error).push_context(kExtractContext);
    }
  }
}

// For the link "a/b/link", the target "../../c" resolves to "c" in the root and is accepted, while
// "../../../c" climbs above the root and is refused. The link is made with the original target
// text. If a file or folder already has that name, creating the link fails and the error is
// reported.
void make_link(const fs::path& root, const fs::path& relative, std::string_view target_text) {
  const fs::path target(target_text);
  const auto quoted = platform::report::debug_quoted(relative.generic_string());
  if (target.empty() || target.is_absolute() || target.has_root_name())
    fail_extract(fmt::format("Symbolic link {} in the archive has an absolute or empty target", quoted));
  // The link's folder holds no link (refuse_links_on_the_way), so this lexical form is where the
  // target starts; links inside the target are checked once everything is extracted.
  const fs::path resolved = (root / relative.parent_path() / target).lexically_normal();
  if (!is_within(resolved, root.lexically_normal()))
    fail_extract(fmt::format("Symbolic link {} in the archive leads outside the extraction folder", quoted));
  std::error_code code;
  fs::create_symlink(target, root / relative, code);
  if (code) throw Report(std::system_error(code)).push_context(kExtractContext);
}

// The root must be canonical, since the resolved links are compared with it. Links are resolved
// but not entered, so the walk cannot run in circles through them.
void check_links_in(const fs::path& folder, const fs::path& root) {
  std::error_code code;
  for (fs::directory_iterator it(folder, code), end; !code && it != end; it.increment(code)) {
    const fs::path path = it->path();
    if (is_link(path)) {
      // weakly_canonical resolves the part of the target that exists and appends the rest, so
      // dangling links are judged too. A link that cannot be resolved, such as one in a loop, is
      // refused as well.
      const fs::path real = fs::weakly_canonical(path, code);
      if (code || !is_within(real, root))
        fail_extract(
            fmt::format("Symbolic link {} leads outside the extraction folder",
                        platform::report::debug_quoted(path.lexically_relative(root).generic_string())));
    } else if (it->is_directory(code)) {
      check_links_in(path, root);
    }
  }
  // An error also ends the loop above, so it must be told apart here from a walk that reached the
  // end.
  if (code) throw Report(std::system_error(code)).push_context(kExtractContext);
}

}  // namespace

void check_links_inside(const fs::path& root) {
  std::error_code code;
  // Resolved link targets contain no links, so the root must not either. If the temporary folder
  // is itself reached through a link, as "/tmp" may lead to "/private/tmp", links inside it would
  // otherwise seem to lead outside.
  const fs::path real_root = fs::canonical(root, code);
  if (code) throw Report(std::system_error(code)).push_context(kExtractContext);
  check_links_in(real_root, real_root);
}

void extract_archive(const fs::path& archive_path, const fs::path& target) {
  // Declared before the archive, so it is destroyed after it: libzip keeps the bare pointer and
  // may call back until the archive is closed.
  auto source = std::make_unique<Source>();
  try {
    source->file = vfs::vfs_open(archive_path, vfs::OpenOptions{.read = true});
    source->length = source->file->stream_len();
  } catch (const std::system_error& error) {
    throw Report(error).push_context(kOpenContext);
  }
  zip_error_init(&source->error);
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* zip_source = zip_source_function_create(source_callback, source.get(), &error);
  if (zip_source == nullptr) throw Report(ZipError{zip_error_strerror(&error)}).push_context(kOpenContext);
  const std::unique_ptr<zip_t, ArchiveCloser> archive(zip_open_from_source(zip_source, ZIP_RDONLY, &error));
  if (!archive) {
    // A successful open hands zip_source to the archive. After a failed one it still belongs to
    // this function and has to be freed here.
    zip_source_free(zip_source);
    // The text is copied first because zip_error_fini releases the memory it may lie in.
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw Report(ZipError{std::move(text)}).push_context(kOpenContext);
  }
  zip_error_fini(&error);

  std::error_code code;
  const fs::path root = fs::canonical(target, code);
  if (code) throw Report(std::system_error(code)).push_context(kExtractContext);
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t signed_index = 0; signed_index < count; ++signed_index) {
    const auto index = static_cast<zip_uint64_t>(signed_index);
    // The raw flag returns the name's bytes without any conversion of the encoding, so the checked
    // name and the written one are the same.
    const char* raw = zip_get_name(archive.get(), index, ZIP_FL_ENC_RAW);
    if (raw == nullptr) fail_extract(zip_text(archive.get()));
    const std::string_view name(raw);
    const fs::path relative = safe_relative(name);
    // Must come before any folder is created, as creating folders would already follow a link on
    // the way.
    refuse_links_on_the_way(root, relative);
    const fs::path path = root / relative;
    // A trailing separator marks a folder entry. The name has at least one character, since
    // safe_relative refuses an empty one.
    const bool is_folder = name.back() == '/' || name.back() == '\\';
    try {
      // Parent folders are created for files too, because an archive need not have entries for its
      // folders.
      vfs::vfs_create_dir_all(is_folder ? path : path.parent_path());
    } catch (const std::system_error& failure) {
      throw Report(failure).push_context(kExtractContext);
    }
    if (is_folder) continue;
    if (is_symlink_entry(archive.get(), index)) {
      const auto bytes = read_entry(archive.get(), index, kMaxLinkTarget);
      make_link(root, relative, std::string(bytes.begin(), bytes.end()));
    } else {
      write_entry(archive.get(), index, path);
    }
  }
  // The text check in make_link cannot see through other links. With "d/up" leading to "..", a
  // link "e" to "d/up/.." reads as "d", but on disk it leads to the parent of the root; this walk
  // catches it.
  check_links_inside(root);
}

}  // namespace corvane::sideload
