// Signing benchmark: signs a generated bundle of about 300 MiB (one large executable, a fat
// framework, a few thousand small resources, a few extensions) and compares the wall time with
// hashing the same bytes with SHA-1 and SHA-256 through OpenSSL, at 1, 4 and all workers.
// A second case signs a bundle of about 50 small Mach-O slices, as real apps have (frameworks,
// fat frameworks, loose libraries), where the RSA signatures are most of the work; its floor is
// hashing its bytes plus one RSA signature per slice, both spread over all workers.
//
//   cmake --build build/<dir> --target inkseal_bench
//   build/<dir>/bench/inkseal/inkseal_bench [--work DIR] [--big-mib 200] [--resources 3000] [--extensions 4]
//                                           [--cases big,many] [--rounds 5]
//
// Every measurement runs in a child process of its own, so that its peak resident memory is its own.
// The floor and the signing of the large bundle run in turn for several rounds and the best time of
// each counts: on a shared machine a single run of either moves by a quarter.
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

#include "inkseal/bundle.hpp"
#include "inkseal/cms.hpp"
#include "inkseal/digest.hpp"
#include "inkseal/file_io.hpp"

namespace fs = std::filesystem;

namespace {

struct Measurement {
  double seconds = 0;
  long peak_kib = 0;
};

std::vector<fs::path> regular_files(const fs::path& root) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (!entry.is_symlink() && entry.is_regular_file()) files.push_back(entry.path());
  return files;
}

bool is_macho(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char magic[4] = {};
  in.read(reinterpret_cast<char*>(magic), 4);
  const std::uint32_t le =
      magic[0] | magic[1] << 8 | magic[2] << 16 | static_cast<std::uint32_t>(magic[3]) << 24;
  return le == 0xfeedfacf || le == 0xfeedface || le == 0xbebafeca;
}

// Runs `body` in a child process; returns its wall time and peak resident memory.
template <class Body>
Measurement in_child(Body body) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) std::exit(2);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    const auto start = std::chrono::steady_clock::now();
    body();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (::write(pipe_fds[1], &seconds, sizeof seconds) != sizeof seconds) ::_exit(3);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  Measurement result;
  if (::read(pipe_fds[0], &result.seconds, sizeof result.seconds) != sizeof result.seconds)
    result.seconds = -1;
  ::close(pipe_fds[0]);
  int status = 0;
  rusage usage{};
  ::wait4(child, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "measurement failed\n");
    std::exit(1);
  }
  result.peak_kib = usage.ru_maxrss;
  return result;
}

// The floor: SHA-1 and SHA-256 of every byte, in 1 MiB pieces spread over the workers.
void hash_floor(const std::vector<fs::path>& files) {
  struct Piece {
    std::size_t file;
    std::size_t offset;
    std::size_t size;
  };
  std::vector<inkseal::FileBytes> maps;
  std::vector<Piece> pieces;
  for (std::size_t index = 0; index < files.size(); ++index) {
    maps.push_back(inkseal::read_file_bytes(files[index]));
    const std::size_t size = maps.back().bytes().size();
    for (std::size_t offset = 0; offset < size || (size == 0 && offset == 0); offset += 1 << 20) {
      pieces.push_back({index, offset, std::min<std::size_t>(size - offset, 1 << 20)});
      if (size == 0) break;
    }
  }
  tbb::parallel_for(std::size_t{0}, pieces.size(), [&](std::size_t index) {
    thread_local inkseal::Hasher hasher;
    const Piece& piece = pieces[index];
    const auto bytes = maps[piece.file].bytes().subspan(piece.offset, piece.size);
    std::uint8_t out[32];
    hasher.sha1(bytes, out);
    hasher.sha256(bytes, out);
  });
}

// Mach-O slices in a file: 1 for a thin image, nfat_arch for a fat file, 0 for anything else.
std::size_t slice_count(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char head[8] = {};
  in.read(reinterpret_cast<char*>(head), 8);
  if (head[0] == 0xca && head[1] == 0xfe && head[2] == 0xba && head[3] == 0xbe)
    return static_cast<std::size_t>(head[4]) << 24 | head[5] << 16 | head[6] << 8 | head[7];
  return is_macho(path) ? 1 : 0;
}

// One RSA-2048 signature per slice over data of a code directory's size, spread over the workers.
void rsa_floor(const fs::path& fixtures, std::size_t signatures) {
  FILE* key_file = std::fopen((fixtures / "leaf.key").c_str(), "r");
  EVP_PKEY* key = PEM_read_PrivateKey(key_file, nullptr, nullptr, nullptr);
  std::fclose(key_file);
  tbb::parallel_for(std::size_t{0}, signatures, [&](std::size_t index) {
    std::vector<unsigned char> data(2048, static_cast<unsigned char>(index));
    std::vector<unsigned char> signature(512);
    std::size_t length = signature.size();
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (EVP_DigestSignInit_ex(context, nullptr, "SHA256", nullptr, nullptr, key, nullptr) != 1 ||
        EVP_DigestSign(context, signature.data(), &length, data.data(), data.size()) != 1)
      std::exit(4);
    EVP_MD_CTX_free(context);
  });
  EVP_PKEY_free(key);
}

void place_copy(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string info_plist(const std::string& identifier, const std::string& executable) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "\t<key>CFBundleIdentifier</key>\n\t<string>" +
         identifier +
         "</string>\n"
         "\t<key>CFBundleExecutable</key>\n\t<string>" +
         executable + "</string>\n</dict>\n</plist>\n";
}

// About 50 small slices: the main executable, 20 frameworks, 2 fat frameworks and 25 loose
// libraries, and a few resources beside each.
fs::path many_small_bundle(const fs::path& fixtures, const fs::path& root) {
  const fs::path app = root / "Many.app";
  write_text(app / "Info.plist", info_plist("com.example.many", "Many"));
  place_copy(fixtures / "macho/exe", app / "Many");
  for (int index = 0; index < 22; ++index) {
    const std::string name = "F" + std::to_string(index);
    const fs::path framework = app / "Frameworks" / (name + ".framework");
    write_text(framework / "Info.plist", info_plist("com.example.many." + name, name));
    place_copy(fixtures / (index < 20 ? "macho/lib.dylib" : "macho/fat.dylib"), framework / name);
    write_text(framework / "resource.txt", "resource of " + name);
  }
  for (int index = 0; index < 25; ++index)
    place_copy(fixtures / "macho/lib.dylib",
               app / "Frameworks" / ("libswift" + std::to_string(index) + ".dylib"));
  for (int index = 0; index < 40; ++index)
    write_text(app / "res" / ("r" + std::to_string(index) + ".txt"), std::string(100 + index * 37, 'x'));
  return app;
}

// Reads every file once so that the fresh copy is in the page cache.
void warm_page_cache(const fs::path& root) {
  std::vector<char> buffer(1 << 20);
  for (const fs::path& file : regular_files(root)) {
    std::ifstream in(file, std::ios::binary);
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
    }
  }
}

void sign_copy(const fs::path& fixtures, const fs::path& target) {
  FILE* key_file = std::fopen((fixtures / "leaf.key").c_str(), "r");
  FILE* cert_file = std::fopen((fixtures / "leaf.pem").c_str(), "r");
  EVP_PKEY* key = PEM_read_PrivateKey(key_file, nullptr, nullptr, nullptr);
  X509* cert = PEM_read_X509(cert_file, nullptr, nullptr, nullptr);
  std::fclose(key_file);
  std::fclose(cert_file);
  const inkseal::CmsSigner signer(key, cert, {});
  const inkseal::SigningSettings settings{.team_id = "TEAM123456", .signer = signer, .cms_reserve = 16384};
  inkseal::sign_bundle_at_path(target, settings);
  EVP_PKEY_free(key);
  X509_free(cert);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path work = fs::temp_directory_path() / "inkseal-bench";
  std::string big = "200", resources = "3000", extensions = "4", cases = "big,many", rounds_text = "5";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--work") work = argv[i + 1];
    if (flag == "--big-mib") big = argv[i + 1];
    if (flag == "--resources") resources = argv[i + 1];
    if (flag == "--extensions") extensions = argv[i + 1];
    if (flag == "--cases") cases = argv[i + 1];
    if (flag == "--rounds") rounds_text = argv[i + 1];
  }
  const int rounds = std::max(1, std::atoi(rounds_text.c_str()));
  fs::remove_all(work);
  fs::create_directories(work);
  const fs::path fixtures = work / "fixtures";
  const std::string script = std::string(PALOMIRE_SOURCE_DIR) + "/inkseal/tests/fixtures/make_fixtures.py";
  const std::string command = "/usr/bin/python3 '" + script + "' '" + fixtures.string() + "' --big-mib " +
                              big + " --resources " + resources + " --extensions " + extensions;
  std::printf("generating the bundle...\n");
  if (std::system(command.c_str()) != 0) return 1;
  const fs::path pristine = fixtures / "Test.app";

  const std::vector<fs::path> files = regular_files(pristine);
  std::uintmax_t total = 0, largest_macho = 0;
  for (const fs::path& file : files) {
    const auto size = fs::file_size(file);
    total += size;
    if (size > largest_macho && is_macho(file)) largest_macho = size;
  }
  const int all = static_cast<int>(std::thread::hardware_concurrency());
  std::printf("bundle: %zu files, %.1f MiB, largest Mach-O %.1f MiB, %d hardware threads\n", files.size(),
              total / 1048576.0, largest_macho / 1048576.0, all);

  std::vector<int> counts = {1, 4, all};
  if (all <= 4) counts = {1, all};
  if (cases.find("big") == std::string::npos) counts.clear();
  const auto best_floor = [&](int workers) {
    Measurement best;
    for (int round = 0; round < rounds; ++round) {
      const Measurement floor = in_child([&] {
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, workers);
        hash_floor(files);
      });
      if (round == 0 || floor.seconds < best.seconds) best = floor;
    }
    return best;
  };
  const Measurement floor_all = best_floor(all);
  std::printf("floor (SHA-1 + SHA-256 of every byte, %d workers, best of %d): %.3f s\n\n", all, rounds,
              floor_all.seconds);
  if (counts.empty()) std::printf("(large bundle skipped)\n");
  std::printf("%8s %12s %12s %14s %14s %16s\n", "workers", "floor s", "sign s", "sign/floor(N)",
              "sign/floor(all)", "peak MiB (x largest)");
  for (const int workers : counts) {
    Measurement floor = workers == all ? floor_all : Measurement{};
    Measurement signing;
    for (int round = 0; round < rounds; ++round) {
      if (workers != all) {
        const Measurement next = in_child([&] {
          tbb::global_control limit(tbb::global_control::max_allowed_parallelism, workers);
          hash_floor(files);
        });
        if (round == 0 || next.seconds < floor.seconds) floor = next;
      }
      const fs::path target = work / ("signed-" + std::to_string(workers)) / "Test.app";
      fs::create_directories(target.parent_path());
      fs::copy(pristine, target, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
      warm_page_cache(target);  // both sides read from the page cache, as the floor does
      const Measurement next = in_child([&] {
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, workers);
        sign_copy(fixtures, target);
      });
      if (round == 0 || next.seconds < signing.seconds) signing.seconds = next.seconds;
      signing.peak_kib = std::max(signing.peak_kib, next.peak_kib);
      fs::remove_all(target.parent_path());
    }
    std::printf("%8d %12.3f %12.3f %14.2f %14.2f %10.1f (%.2f)\n", workers, floor.seconds, signing.seconds,
                signing.seconds / floor.seconds, signing.seconds / floor_all.seconds,
                signing.peak_kib / 1024.0, signing.peak_kib * 1024.0 / static_cast<double>(largest_macho));
  }
  std::printf(
      "\ntarget: sign/floor(all) within 1.5 at %d workers (best of %d each); peak memory (the highest round) "
      "about 2x the largest Mach-O\n",
      all, rounds);

  if (cases.find("many") == std::string::npos) return 0;
  const fs::path many = many_small_bundle(fixtures, work / "many-pristine");
  const std::vector<fs::path> many_files = regular_files(many);
  std::size_t slices = 0;
  std::uintmax_t many_total = 0;
  for (const fs::path& file : many_files) {
    slices += slice_count(file);
    many_total += fs::file_size(file);
  }
  std::printf("\nmany small Mach-O files: %zu files, %zu slices, %.1f MiB\n", many_files.size(), slices,
              many_total / 1048576.0);
  std::printf("%8s %12s %12s %14s\n", "run", "floor s", "sign s", "sign/floor");
  for (int run = 1; run <= 5; ++run) {
    const Measurement floor = in_child([&] {
      tbb::global_control limit(tbb::global_control::max_allowed_parallelism, all);
      hash_floor(many_files);
      rsa_floor(fixtures, slices);
    });
    const fs::path target = work / ("many-" + std::to_string(run)) / "Many.app";
    fs::create_directories(target.parent_path());
    fs::copy(many, target, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    warm_page_cache(target);
    const Measurement signing = in_child([&] {
      tbb::global_control limit(tbb::global_control::max_allowed_parallelism, all);
      sign_copy(fixtures, target);
    });
    std::printf("%8d %12.4f %12.4f %14.2f\n", run, floor.seconds, signing.seconds,
                signing.seconds / floor.seconds);
    fs::remove_all(target.parent_path());
  }
  std::printf(
      "\ntarget: sign/floor within 2 at %d workers (floor: hashing plus one RSA signature per slice)\n", all);
  return 0;
}
