// Shared helpers of the inkseal tests: generated fixtures, signers, the verifier, small Mach-O images.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "inkseal/cms.hpp"
#include "inkseal/error.hpp"

namespace inkseal::test {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

inline const char* kPython = "/usr/bin/python3";

// Makes one shell word out of any text without zero bytes. A single quote can't appear inside
// single quotes, so each one closes the string, adds an escaped quote and opens it again: it's
// becomes 'it'\''s'.
inline std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

struct Command {
  int status;
  std::string output;
};

// Runs the command through the shell and gathers standard output and error in one string. The
// status is -1 when the pipe can't be opened or the command doesn't exit normally, such as when a
// signal ends it.
inline Command run_command(const std::string& command) {
  Command result{-1, {}};
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) result.output.append(buffer, got);
  // The output is read to its end before pclose waits for the command; waiting first could block a
  // command that is still writing to a full pipe.
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

inline fs::path source_dir() {
  return fs::path(PALOMIRE_SOURCE_DIR);
}

// A static inside an inline function gives all test sources one shared list, built on first use
// and so independent of the order of static initialisation.
inline std::vector<fs::path>& temp_dirs() {
  static std::vector<fs::path> dirs;
  return dirs;
}

// Removes every folder the tests made once all tests have run.
class TempDirCleanup : public ::testing::Environment {
 public:
  void TearDown() override {
    for (const fs::path& dir : temp_dirs()) {
      std::error_code ignored;
      // With an error code passed in, a folder that can't be removed doesn't throw, and the loop
      // goes on to the next one.
      fs::remove_all(dir, ignored);
    }
  }
};
// Registration happens during static initialisation, before the tests run. Being inline, the
// variable exists once per program however many sources include this header, so the environment is
// added once. GoogleTest takes ownership of it.
inline const bool kTempDirCleanupRegistered = (::testing::AddGlobalTestEnvironment(new TempDirCleanup), true);

inline fs::path make_temp_dir(const std::string& name) {
  std::string pattern = (fs::temp_directory_path() / (name + "-XXXXXX")).string();
  // mkdtemp replaces the six X characters in place, so it needs the string's own writable buffer,
  // and `pattern` then names the new folder.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  temp_dirs().push_back(pattern);
  return pattern;
}

// Generated once per test process; every test copies what it changes.
inline const fs::path& fixtures() {
  // If the script fails, the exception leaves the static uninitialised, and the next call runs the
  // generation again.
  static const fs::path dir = [] {
    const fs::path out = make_temp_dir("inkseal-fixtures");
    const auto script = source_dir() / "inkseal/tests/fixtures/make_fixtures.py";
    const Command made =
        run_command(std::string(kPython) + " " + shell_quote(script) + " " + shell_quote(out));
    if (made.status != 0) throw std::runtime_error("fixture generation failed:\n" + made.output);
    return out;
  }();
  return dir;
}

// Copies a file or a whole folder into a fresh temporary folder under its old file name; `name`
// only labels that folder. Symbolic links are copied as links, so a bundle keeps its structure.
inline fs::path copy_of(const fs::path& source, const std::string& name) {
  const fs::path dir = make_temp_dir(name);
  const fs::path target = dir / source.filename();
  fs::copy(source, target, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  return target;
}

inline Bytes read_file(const fs::path& path) {
  // A file that can't be opened yields an empty vector instead of an error.
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const fs::path& path, const Bytes& bytes) {
  // Missing parent folders are created first, so tests can write deep bundle paths directly.
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void write_text(const fs::path& path, const std::string& text) {
  write_file(path, Bytes(text.begin(), text.end()));
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
  // X509_free drops one reference, so a certificate also held by an OpenSSL object lives on after
  // its Cert is gone.
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

inline Key load_key(const fs::path& path) {
  FILE* file = std::fopen(path.c_str(), "r");
  EVP_PKEY* key = file ? PEM_read_PrivateKey(file, nullptr, nullptr, nullptr) : nullptr;
  // Closing comes before the null check, so the file is also closed when parsing fails.
  if (file) std::fclose(file);
  if (key == nullptr) throw std::runtime_error("cannot load key " + path.string());
  return Key(key);
}

inline Cert load_cert(const fs::path& path) {
  FILE* file = std::fopen(path.c_str(), "r");
  X509* cert = file ? PEM_read_X509(file, nullptr, nullptr, nullptr) : nullptr;
  if (file) std::fclose(file);
  if (cert == nullptr) throw std::runtime_error("cannot load certificate " + path.string());
  return Cert(cert);
}

// 2026-05-01T12:00:00Z: a fixed signing time keeps outputs comparable.
inline CmsSigner::Time fixed_time() {
  return CmsSigner::Time(std::chrono::seconds(1777636800));
}

// The key and both certificates are released when this returns, so the signer may not depend on
// the pointers it was given here. Passing nullopt hands it no signing time.
inline std::unique_ptr<CmsSigner> fixture_signer(std::optional<CmsSigner::Time> time = fixed_time()) {
  const Key key = load_key(fixtures() / "leaf.key");
  const Cert leaf = load_cert(fixtures() / "leaf.pem");
  const Cert ca = load_cert(fixtures() / "ca.pem");
  X509* chain[] = {ca.get()};
  return std::make_unique<CmsSigner>(key.get(), leaf.get(), chain, time);
}

// `arguments` goes into the command line unchanged, so callers must quote paths with shell_quote
// themselves.
inline Command verify(const std::string& arguments) {
  const auto script = source_dir() / "inkseal/tests/verifier/verify_signature.py";
  return run_command(std::string(kPython) + " " + shell_quote(script) + " " + arguments + " --ca " +
                     shell_quote(fixtures() / "ca.pem") + " --team TEAM123456");
}

// Runs `body` and returns the CodeSignError it throws; fails the test when it throws none.
inline std::optional<CodeSignError> error_of(const std::function<void()>& body) {
  try {
    body();
  } catch (const CodeSignError& error) {
    return error;
  }
  // This records a failure without stopping the test, so callers check the result before using it.
  // Exceptions of other types aren't caught here and pass through to the caller.
  ADD_FAILURE() << "no CodeSignError thrown";
  return std::nullopt;
}

inline std::string error_text(const std::function<void()>& body) {
  const auto error = error_of(body);
  return error ? error->display() : std::string("<none>");
}

// Little-endian writers for hand-made Mach-O images.
inline void put32(Bytes& bytes, std::size_t at, std::uint32_t value) {
  if (bytes.size() < at + 4) bytes.resize(at + 4);
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}
inline void put64(Bytes& bytes, std::size_t at, std::uint64_t value) {
  if (bytes.size() < at + 8) bytes.resize(at + 8);
  for (int i = 0; i < 8; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}
inline std::uint32_t get32(const Bytes& bytes, std::size_t at) {
  std::uint32_t value = 0;
  // Starting at the highest byte puts the lowest one in last. at() throws when the field runs past
  // the end, so a truncated image doesn't read stray memory.
  for (int i = 3; i >= 0; --i) value = (value << 8) | bytes.at(at + i);
  return value;
}
inline std::uint64_t get64(const Bytes& bytes, std::size_t at) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes.at(at + i);
  return value;
}
// Code-signing blobs are big-endian, unlike the Mach-O fields around them: fa de 0c 02 reads as
// 0xfade0c02.
inline std::uint32_t get_be32(const Bytes& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = (value << 8) | bytes.at(at + i);
  return value;
}

// A 64-bit image: header, __TEXT (one section at `text_section_offset`), __LINKEDIT at `linkedit_offset`
// of `linkedit_size` bytes; `filetype` 2 (executable) or 6 (library). Load commands end at 32 + 72 + 80 + 72.
struct TinyMacho {
  std::uint32_t filetype = 2;
  std::uint64_t text_section_offset = 0x400;
  std::uint64_t linkedit_offset = 0x4000;
  std::uint64_t linkedit_size = 0x100;
};

// This comes to 256. The gap from here to the first section's data is the room left for another
// load command.
inline constexpr std::size_t kTinyCommandsEnd = 32 + 152 + 72;

inline Bytes tiny_macho(const TinyMacho& spec = {}) {
  // The image is zeroed and sized up front because the memcpy calls below don't grow it. Fields
  // that aren't set stay zero. The default spec gives 0x4100 bytes.
  Bytes bytes(spec.linkedit_offset + spec.linkedit_size, 0);
  put32(bytes, 0, 0xfeedfacf);
  put32(bytes, 4, 0x0100000c);
  put32(bytes, 8, 0);
  put32(bytes, 12, spec.filetype);
  put32(bytes, 16, 2);
  put32(bytes, 20, 152 + 72);
  std::size_t at = 32;
  put32(bytes, at, 0x19);
  put32(bytes, at + 4, 152);
  std::memcpy(&bytes[at + 8], "__TEXT", 6);
  // __TEXT starts at file offset 0 and runs up to __LINKEDIT, so it covers the header and load
  // commands as well.
  put64(bytes, at + 32, spec.linkedit_offset);  // vmsize
  put64(bytes, at + 40, 0);                     // fileoff
  put64(bytes, at + 48, spec.linkedit_offset);  // filesize
  put32(bytes, at + 64, 1);                     // nsects
  const std::size_t section = at + 72;
  std::memcpy(&bytes[section], "__text", 6);
  put64(bytes, section + 40, 0x10);                                                  // size
  put32(bytes, section + 48, static_cast<std::uint32_t>(spec.text_section_offset));  // offset
  at += 152;
  put32(bytes, at, 0x19);
  put32(bytes, at + 4, 72);
  std::memcpy(&bytes[at + 8], "__LINKEDIT", 10);
  put64(bytes, at + 32, 0x4000);
  put64(bytes, at + 40, spec.linkedit_offset);
  put64(bytes, at + 48, spec.linkedit_size);
  // Fills the section's 16 bytes with a value that stands out from the zero padding. The second
  // bound keeps a section offset near or past the end from writing outside the image.
  for (std::size_t i = spec.text_section_offset; i < spec.text_section_offset + 0x10 && i < bytes.size(); ++i)
    bytes[i] = 0xc0;
  return bytes;
}

// File offset 184, where the __LINKEDIT command starts; its file size field is 48 bytes further
// on, at 232.
inline constexpr std::size_t kTinyLinkeditCommand = 32 + 152;

// A fat file of the slices at the given offsets, with alignments as powers of two.
struct FatSlice {
  Bytes bytes;
  std::uint32_t offset;
  std::uint32_t align;
};

inline Bytes fat_of(const std::vector<FatSlice>& slices) {
  // The header takes 8 bytes and each slice entry 20, so two slices need 48. The first 8 bytes of
  // each entry, the CPU type and subtype, stay zero.
  Bytes fat(8 + 20 * slices.size(), 0);
  auto be = [&](std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) fat[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
  };
  be(0, 0xcafebabe);
  be(4, static_cast<std::uint32_t>(slices.size()));
  for (std::size_t index = 0; index < slices.size(); ++index) {
    be(8 + 20 * index + 8, slices[index].offset);
    be(8 + 20 * index + 12, static_cast<std::uint32_t>(slices[index].bytes.size()));
    be(8 + 20 * index + 16, slices[index].align);
  }
  for (const FatSlice& slice : slices) {
    // Pads with zeros up to the slice's offset. Slices must come in ascending order without
    // overlapping, and the first must start after the header, because a smaller offset would cut
    // off bytes already written.
    fat.resize(slice.offset, 0);
    fat.insert(fat.end(), slice.bytes.begin(), slice.bytes.end());
  }
  return fat;
}

}  // namespace inkseal::test
