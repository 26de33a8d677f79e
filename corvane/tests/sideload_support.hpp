// Temporary folders, Info.plist files and ZIP packages for the sideload tests. Test-only.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/plist/codec.hpp"
#include "platform/plist/value.hpp"

namespace corvane::sideload::testing {

namespace fs = std::filesystem;

// Owns one fresh folder and removes it with its contents on destruction. Copying is deleted
// because two owners would both remove the same folder, and that also leaves the class without a
// move.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the final name over the X characters in place, so the pattern has to be a
    // writable array and not a pointer to a literal.
    char pattern[] = "/tmp/sideload-test-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    // The error_code form reports a failed removal without throwing; an exception leaving a
    // destructor would end the program.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Points TMPDIR at a folder of the test for its lifetime, so extraction folders land there.
class TempDirOverride {
 public:
  explicit TempDirOverride(const fs::path& folder) {
    // The old value is copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = ::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", folder.c_str(), 1);
  }
  ~TempDirOverride() {
    // An empty old_ stands for no earlier value, so a TMPDIR that was set but empty also ends up
    // unset.
    if (old_.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", old_.c_str(), 1);
    }
  }

 private:
  std::string old_;
};

inline void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Stream buffer iterators keep whitespace bytes; a file that can't be opened gives an empty
  // vector.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_plist(const fs::path& path, const platform::plist::Dictionary& dictionary,
                        bool binary = false) {
  fs::create_directories(path.parent_path());
  if (binary) {
    const auto bytes = platform::plist::write_binary(dictionary);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  } else {
    std::ofstream(path, std::ios::binary) << platform::plist::write_xml(dictionary);
  }
}

inline platform::plist::Dictionary read_plist(const fs::path& path) {
  // The root of the file must be a dictionary, since the pointer is dereferenced directly.
  return *platform::plist::parse(read_bytes(path)).as_dictionary();
}

// A bundle folder with an Info.plist of the given identifier and name.
inline void make_bundle(const fs::path& folder, const std::string& identifier,
                        const std::string& name = "App") {
  write_plist(folder / "Info.plist", {{"CFBundleIdentifier", identifier}, {"CFBundleName", name}});
}

struct ZipEntry {
  std::string name;
  std::string content;
  bool symlink = false;
};

// Writes a ZIP archive; names ending in "/" are folders, symlinks carry their target as content.
inline void write_zip(const fs::path& path, const std::vector<ZipEntry>& entries) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) throw std::runtime_error("zip_open failed");
  for (const ZipEntry& entry : entries) {
    zip_int64_t index = 0;
    if (!entry.name.empty() && entry.name.back() == '/') {
      index = zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_RAW);
    } else {
      // With 0 as the last argument libzip neither copies nor frees the buffer. It reads the
      // content during zip_close, so entries must stay unchanged until then.
      zip_source_t* source = zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
      index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE);
    }
    if (index < 0) throw std::runtime_error("zip add failed");
    // ZIP keeps the Unix mode in the upper 16 bits of the attributes: S_IFLNK | 0777 is 0xA1FF,
    // stored as 0xA1FF0000.
    if (entry.symlink)
      zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16);
  }
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
}

inline std::string xml_info(const std::string& identifier, const std::string& name = "App") {
  return platform::plist::write_xml(
      platform::plist::Dictionary{{"CFBundleIdentifier", identifier}, {"CFBundleName", name}});
}

}  // namespace corvane::sideload::testing
