/*
 * Checks what add_special_app_extras changes in a bundle for each kind of special app: keys in the
 * in-memory property lists and files in the bundle's folder. Each case builds its bundle with
 * bundle_at in a temporary folder, runs the function once or twice, then inspects both places. The
 * AltStore case reads the pairing file back through decrypt, which derives the key on its own and
 * so pins the file's layout. The last test needs no folder, since the LiveContainer keychain
 * groups are written to entitlement dictionaries alone.
 */
#include "corvane/sideload/extras.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "corvane/tests/sideload_identity_support.hpp"
#include "corvane/tests/sideload_support.hpp"
#include "platform/report/report.hpp"

namespace corvane::sideload {
namespace {

using namespace testing;
using platform::plist::Array;
using platform::plist::Dictionary;
using platform::plist::Value;

// Creates the bundle's folder but writes no file into it. The property list lives only in the
// returned Bundle, so whatever a test finds on disk was put there by the code under test.
Bundle bundle_at(const fs::path& path, std::string id) {
  fs::create_directories(path);
  return Bundle{{{"CFBundleIdentifier", std::move(id)}}, path, {}, {}, {}};
}

// Reverses the pairing file's encryption: a 12-byte nonce, the ciphertext, then a 16-byte tag,
// under AES-256-GCM with the SHA-256 of the machine ID as key. The file must hold at least 28
// bytes, because the size subtraction is unsigned and would wrap. A tag that does not match gives
// an empty vector.
std::vector<std::uint8_t> decrypt(const std::vector<std::uint8_t>& file, const std::string& machine_id) {
  unsigned char key[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(machine_id.data()), machine_id.size(), key);
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  // Nonce and tag take 12 + 16 = 28 bytes. The 7-byte pairing data of the AltStore test makes a
  // 35-byte file, which leaves 7 bytes of plain text here.
  std::vector<std::uint8_t> plain(file.size() - 28);
  int length = 0;
  // The cipher is chosen first without key or nonce, because the nonce length has to be set before
  // the nonce itself is passed in.
  EVP_DecryptInit_ex(context, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
  EVP_DecryptInit_ex(context, nullptr, nullptr, key, file.data());
  EVP_DecryptUpdate(context, plain.data(), &length, file.data() + 12, static_cast<int>(plain.size()));
  // The expected tag has to be in place before the final call, which compares it. The cast is
  // needed because the control call takes a non-const pointer, though it only reads the tag.
  EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, 16,
                      const_cast<std::uint8_t*>(file.data() + file.size() - 16));
  // GCM yields no more plain text here; the result is 1 only when the tag matches key, nonce and
  // ciphertext.
  const int ok = EVP_DecryptFinal_ex(context, plain.data() + length, &length);
  EVP_CIPHER_CTX_free(context);
  if (ok != 1) return {};
  return plain;
}

TEST(SideloadExtras, EachSpecialAppGetsItsOwnKeysAndFiles) {
  TempDir dir;
  const CertificateIdentity identity = make_identity();
  const std::string serial = certificate_serial_hex(identity);
  {
    SCOPED_TRACE("StikStore");
    Bundle main = bundle_at(dir.path() / "Stik.app", "app.stik.store");
    add_special_app_extras(main, SpecialApp::StikStore, "group.x", identity, std::nullopt, std::nullopt);
    EXPECT_EQ(*main.info_plist.find("MachineID")->as_string(), serial);
    EXPECT_FALSE(main.info_plist.contains("ALTAppGroups"));
    EXPECT_TRUE(fs::exists(main.path / "Certificate.p12"));
  }
  {
    SCOPED_TRACE("SideStore keeps an existing key in place");
    Bundle main = bundle_at(dir.path() / "Side.app", "com.SideStore.SideStore");
    // The key stands first and holds a plain string, so the checks below can tell a replaced value
    // from a second entry, and an unchanged position from a key removed and appended again.
    main.info_plist =
        Dictionary{{"ALTAppGroups", Value("old")}, {"CFBundleIdentifier", "com.SideStore.SideStore"}};
    main.app_extensions.push_back(bundle_at(dir.path() / "Side.app/PlugIns/W.appex", "w"));
    add_special_app_extras(main, SpecialApp::SideStore, "group.g", identity, std::nullopt, std::nullopt);
    EXPECT_EQ(main.info_plist.begin()->first, "ALTAppGroups");
    EXPECT_EQ(*main.info_plist.find("ALTAppGroups"), Value(Array{Value("group.g")}));
    EXPECT_EQ(*main.app_extensions[0].info_plist.find("ALTAppGroups"), Value(Array{Value("group.g")}));
    EXPECT_EQ(*main.info_plist.find("ALTCertificateID")->as_string(), serial);
    EXPECT_TRUE(fs::exists(main.path / "ALTCertificate.p12"));
  }
  {
    SCOPED_TRACE("SideStore inside LiveContainer");
    Bundle main = bundle_at(dir.path() / "Live.app", "com.kdt.livecontainer");
    main.frameworks.push_back(
        bundle_at(dir.path() / "Live.app/Frameworks/Side.framework", "com.SideStore.SideStore"));
    // The certificate goes to the framework that carries the SideStore identifier, while the app
    // groups go to the main app. Checking both bundles for both keys shows that the two are not
    // mixed up.
    add_special_app_extras(main, SpecialApp::SideStoreLiveContainer, "group.g", identity, std::nullopt,
                           std::nullopt);
    EXPECT_TRUE(main.info_plist.contains("ALTAppGroups"));
    EXPECT_FALSE(main.info_plist.contains("ALTCertificateID"));
    EXPECT_TRUE(main.frameworks[0].info_plist.contains("ALTCertificateID"));
    EXPECT_TRUE(fs::exists(main.frameworks[0].path / "ALTCertificate.p12"));
    EXPECT_FALSE(fs::exists(main.path / "ALTCertificate.p12"));
  }
  {
    SCOPED_TRACE("LiveContainer alone");
    Bundle main = bundle_at(dir.path() / "LC.app", "com.kdt.livecontainer");
    // A copy taken before the call, so that an added, changed or removed key shows up in the
    // comparison.
    const Dictionary before = main.info_plist;
    add_special_app_extras(main, SpecialApp::LiveContainer, "group.g", identity, std::nullopt, std::nullopt);
    EXPECT_EQ(main.info_plist, before);
    EXPECT_TRUE(fs::is_empty(main.path));
  }
}

TEST(SideloadExtras, AltStoreGetsAnEncryptedPairingFileAndTheUdid) {
  TempDir dir;
  const CertificateIdentity identity = make_identity("ALT-MACHINE");
  const std::vector<std::uint8_t> pairing = {'<', 'p', 'l', 'i', 's', 't', '>'};
  Bundle main = bundle_at(dir.path() / "Alt.app", "com.rileytestut.AltStore");
  add_special_app_extras(main, SpecialApp::AltStore, "group.g", identity, pairing,
                         std::string_view("UDID-1"));
  const auto first = read_bytes(main.path / "ALTPairingFile.dat");
  EXPECT_EQ(first.size(), pairing.size() + 28);
  EXPECT_EQ(decrypt(first, "ALT-MACHINE"), pairing);
  EXPECT_EQ(*main.info_plist.find("ALTDeviceID")->as_string(), "UDID-1");
  add_special_app_extras(main, SpecialApp::AltStore, "group.g", identity, pairing,
                         std::string_view("UDID-1"));
  // Key and plain text are the same in both runs, so different bytes mean that a new nonce was
  // used.
  EXPECT_NE(read_bytes(main.path / "ALTPairingFile.dat"), first);

  // Without pairing data and device ID, neither the file nor the key is made, not even as an empty
  // one. An empty machine ID is refused with a Report when the pairing file is encrypted.
  Bundle bare = bundle_at(dir.path() / "Bare.app", "com.rileytestut.AltStore");
  add_special_app_extras(bare, SpecialApp::AltStore, "group.g", identity, std::nullopt, std::nullopt);
  EXPECT_FALSE(fs::exists(bare.path / "ALTPairingFile.dat"));
  EXPECT_FALSE(bare.info_plist.contains("ALTDeviceID"));
  EXPECT_THROW(encrypt_pairing_file(pairing, ""), platform::report::Report);
}

TEST(SideloadExtras, KeychainGroupsGoToTheMainAppAndTheFirstLiveProcess) {
  Dictionary entitlements{{"keychain-access-groups", Value("old")}};
  // Two profiles end in LiveProcess, so the test can see that only the first of them receives the
  // groups.
  std::vector<ExtensionProfile> profiles = {
      {"a.LiveProcess", {}, {}}, {"b.LiveProcess", {}, {}}, {"c", {}, {}}};
  add_livecontainer_keychain_groups(entitlements, profiles, "ABCDE12345");
  const Array& groups = *entitlements.find("keychain-access-groups")->as_array();
  // One group without a number plus the numbers 1 to 127 make 128. The old string value is
  // replaced, not kept as an entry.
  ASSERT_EQ(groups.size(), 128u);
  EXPECT_EQ(*groups.front().as_string(), "ABCDE12345.com.kdt.livecontainer.shared");
  EXPECT_EQ(*groups[1].as_string(), "ABCDE12345.com.kdt.livecontainer.shared.1");
  EXPECT_EQ(*groups.back().as_string(), "ABCDE12345.com.kdt.livecontainer.shared.127");
  EXPECT_EQ(*profiles[0].entitlements.find("keychain-access-groups"), Value(groups));
  EXPECT_TRUE(profiles[1].entitlements.empty());
}

}  // namespace
}  // namespace corvane::sideload
