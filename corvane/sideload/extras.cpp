/*
 * Gives particular apps the signing material and settings they look for in their own bundle.
 * Info.plist changes are made in the Bundle held in memory, while certificate and pairing files
 * are written to disk at once. The same machine id protects the certificate archive and supplies
 * the pairing file's encryption key, so both must come from one identity. A separate step adds
 * keychain groups to the entitlements of the app and of one extension profile.
 */
#include "corvane/sideload/extras.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/report/report.hpp"
#include "vfs/vfs.hpp"

namespace corvane::sideload {
namespace {

namespace fs = std::filesystem;
using platform::plist::Array;
using platform::plist::Value;
using platform::report::Report;

constexpr std::string_view kTarget = "corvane::sideload::application";
constexpr std::string_view kSideStoreId = "com.SideStore.SideStore";
constexpr std::size_t kNonceLength = 12;
constexpr std::size_t kTagLength = 16;

// Replaces an existing file of that name. Opening and writing are caught separately so that the
// error tells which of the two failed.
void write_file(const fs::path& folder, std::string_view name, std::span<const std::uint8_t> bytes) {
  std::unique_ptr<vfs::File> file;
  try {
    file = vfs::vfs_open(folder / name, vfs::OpenOptions{.write = true, .truncate = true, .create = true});
  } catch (const std::system_error& error) {
    throw Report(error).push_context(fmt::format("Failed to create {}", name));
  }
  try {
    vfs::vfs_file_write_all(*file, bytes);
  } catch (const std::system_error& error) {
    throw Report(error).push_context(fmt::format("Failed to write {}", name));
  }
}

// The pointer refers into the bundle's framework list and holds only while that list is left
// unchanged.
Bundle* sidestore_framework(Bundle& main_bundle) {
  for (Bundle& framework : main_bundle.frameworks)
    if (bundle_identifier(framework) == kSideStoreId) return &framework;
  return nullptr;
}

}  // namespace

// The output is the 12-byte nonce, the ciphertext and the 16-byte tag, in that order. GCM keeps
// the plaintext length, so 1000 bytes become 1028. A reader needs only the machine id, as the key
// is its SHA-256.
std::vector<std::uint8_t> encrypt_pairing_file(std::span<const std::uint8_t> pairing_file,
                                               std::string_view machine_id) {
  if (machine_id.empty())
    throw Report("Refusing to encrypt the pairing file under an empty machine identifier");
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> key{};
  SHA256(reinterpret_cast<const unsigned char*>(machine_id.data()), machine_id.size(), key.data());
  std::vector<std::uint8_t> out(kNonceLength + pairing_file.size() + kTagLength);
  // The key is the same for a given machine id, so a fresh nonce per call is essential: repeating
  // one under the same key breaks GCM.
  if (RAND_bytes(out.data(), static_cast<int>(kNonceLength)) != 1)
    throw Report(fmt::format("Failed to draw a nonce: {}", take_openssl_errors()));
  const std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                                EVP_CIPHER_CTX_free);
  int written = 0;
  int final_length = 0;
  // The chain stops at the first failure. The cipher is chosen first, then the nonce length, then
  // key and nonce, because the length must be set before the nonce is loaded; the tag exists only
  // after the final step.
  const bool ok =
      context && EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLength), nullptr) ==
          1 &&
      EVP_EncryptInit_ex(context.get(), nullptr, nullptr, key.data(), out.data()) == 1 &&
      EVP_EncryptUpdate(context.get(), out.data() + kNonceLength, &written, pairing_file.data(),
                        static_cast<int>(pairing_file.size())) == 1 &&
      EVP_EncryptFinal_ex(context.get(), out.data() + kNonceLength + written, &final_length) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLength),
                          out.data() + kNonceLength + pairing_file.size()) == 1;
  // Wiped before the result is tested, so the key is cleared on failure too.
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) throw Report(fmt::format("Failed to encrypt the pairing file: {}", take_openssl_errors()));
  return out;
}

void add_special_app_extras(Bundle& main_bundle, std::optional<SpecialApp> special, std::string_view group_id,
                            const CertificateIdentity& identity,
                            std::optional<std::span<const std::uint8_t>> pairing_file,
                            std::optional<std::string_view> device_udid) {
  if (!special || *special == SpecialApp::LiveContainer) return;
  // StikStore gets the certificate but no app groups. For the others, the main app and its
  // extensions receive the same single group.
  if (*special != SpecialApp::StikStore) {
    const Array groups{Value(std::string(group_id))};
    main_bundle.info_plist.insert_or_assign("ALTAppGroups", groups);
    for (Bundle& extension : main_bundle.app_extensions)
      extension.info_plist.insert_or_assign("ALTAppGroups", groups);
  }
  platform::log::write(platform::log::Level::Info, kTarget,
                       fmt::format("Injecting certificate for {}", display_text(*special)));
  // For SideStoreLiveContainer the certificate goes into the nested SideStore framework instead of
  // the main app. If no framework has that identifier, the target is null and the injection is
  // skipped without an error.
  Bundle* target =
      *special == SpecialApp::SideStoreLiveContainer ? sidestore_framework(main_bundle) : &main_bundle;
  if (target != nullptr) {
    const bool stik = *special == SpecialApp::StikStore;
    // The serial number in Info.plist and the archive in the folder come from the same identity,
    // so they describe one certificate.
    target->info_plist.insert_or_assign(stik ? "MachineID" : "ALTCertificateID",
                                        certificate_serial_hex(identity));
    write_file(target->path, stik ? "Certificate.p12" : "ALTCertificate.p12", export_pkcs12(identity));
  }
  if (*special != SpecialApp::AltStore) return;
  // A missing pairing file or device id is logged as a warning and does not stop the work.
  if (pairing_file) {
    platform::log::write(platform::log::Level::Info, kTarget, "Injecting pairing file for AltStore");
    write_file(main_bundle.path, "ALTPairingFile.dat",
               encrypt_pairing_file(*pairing_file, identity.machine_id));
  } else {
    platform::log::write(
        platform::log::Level::Warn, kTarget,
        "Pairing file is required for AltStore remote AltServer setup, but was not provided");
  }
  if (device_udid) {
    main_bundle.info_plist.insert_or_assign("ALTDeviceID", std::string(*device_udid));
  } else {
    platform::log::write(platform::log::Level::Warn, kTarget,
                         "Device UDID is required for AltStore remote AltServer setup, but was not provided");
  }
}

// Builds 128 groups: one without a number and those numbered 1 to 127. For team "T" they run from
// "T.com.kdt.livecontainer.shared" to "T.com.kdt.livecontainer.shared.127".
void add_livecontainer_keychain_groups(platform::plist::Dictionary& entitlements,
                                       std::vector<ExtensionProfile>& profiles, std::string_view team_id) {
  Array groups;
  groups.reserve(128);
  groups.emplace_back(fmt::format("{}.com.kdt.livecontainer.shared", team_id));
  for (int number = 1; number <= 127; ++number)
    groups.emplace_back(fmt::format("{}.com.kdt.livecontainer.shared.{}", team_id, number));
  // Copied here because the list is still needed for the profile below.
  entitlements.insert_or_assign("keychain-access-groups", groups);
  for (ExtensionProfile& profile : profiles) {
    if (profile.bundle_id.ends_with("LiveProcess")) {
      // The first profile with this suffix takes the list by move, which works because the
      // function returns at once. Serving further profiles would need a copy instead.
      profile.entitlements.insert_or_assign("keychain-access-groups", std::move(groups));
      return;
    }
  }
  platform::log::write(platform::log::Level::Warn, "corvane::sideload::sign",
                       "Could not find LiveProcess profile");
}

}  // namespace corvane::sideload
