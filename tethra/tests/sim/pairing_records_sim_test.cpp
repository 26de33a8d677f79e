// Lockdown TLS with pairing records as phones make them (SHA-1 signatures, with or without an
// AuthorityKeyIdentifier), and house arrest, against the simulated phone (tests/sim/phone).
#include <gtest/gtest.h>

#include <openssl/objects.h>
#include <openssl/x509.h>

#include <fstream>

#include "platform/plist/codec.hpp"
#include "tethra/error.hpp"
#include "tethra/provider.hpp"
#include "tethra/services/afc.hpp"
#include "tethra/services/house_arrest.hpp"
#include "tethra/services/lockdown.hpp"
#include "tethra/tests/support/error_of.hpp"
#include "tethra/tests/support/phone_suite.hpp"
#include "tethra/usbmuxd/usbmuxd.hpp"

namespace tethra {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::plist::Value;
using tethra::testing::error_of;

// Tests look a phone up by the device_id and udid pair given here, as in provider(4,
// "SHA1-WRONG"), so a change to either value has to be made in the tests as well. HOUSE lists one
// User app and one System app, because the house arrest test expects the first to be vended and
// the second refused.
const json kPhones = {
    {"phones",
     {{{"udid", "SHA1-PLAIN"}, {"device_id", 1}, {"key_type", "rsa"}, {"sha1_certificates", "plain"}},
      {{"udid", "SHA1-AKID"}, {"device_id", 2}, {"key_type", "rsa"}, {"sha1_certificates", "with_akid"}},
      {{"udid", "SHA1-EC"}, {"device_id", 3}, {"sha1_certificates", "with_akid"}},
      {{"udid", "SHA1-WRONG"},
       {"device_id", 4},
       {"sha1_certificates", "with_akid"},
       {"wrong_certificate", true}},
      {{"udid", "HOUSE"},
       {"device_id", 5},
       {"apps",
        {{"com.example.user", {{"ApplicationType", "User"}, {"CFBundleDisplayName", "User App"}}},
         {"com.apple.system", {{"ApplicationType", "System"}}}}}}}}};

// The fixture takes the phone list by address as a template argument, which works only for an
// object with static storage such as kPhones; a list built inside a test could not be passed this
// way.
class PairingRecords : public testing::PhoneSuite<&kPhones> {
 protected:
  static UsbmuxdProvider provider(std::uint32_t id, std::string udid) {
    return UsbmuxdProvider(usbmuxd::usbmuxd_socket_address(), id, std::move(udid), id, "Palomire");
  }
};

struct CertificateFacts {
  bool sha1 = false;
  bool authority_key_id = false;
};

// Reads the two properties that tell the fixtures apart. Input that does not parse gives both
// flags false, so the SHA-1 expectation in the caller fails instead of a null certificate being
// used.
CertificateFacts facts_of(const std::vector<std::uint8_t>& der) {
  // d2i_X509 moves the pointer it is given past the parsed bytes, so it gets this copy and not the
  // vector's own pointer.
  const unsigned char* at = der.data();
  X509* certificate = d2i_X509(nullptr, &at, static_cast<long>(der.size()));
  if (certificate == nullptr) return {};
  int digest = NID_undef;
  int key = NID_undef;
  // Splits the combined signature algorithm into digest and key type. sha1WithRSAEncryption and
  // ecdsa-with-SHA1 both yield NID_sha1, so one comparison serves the RSA and the EC phones.
  OBJ_find_sigid_algs(X509_get_signature_nid(certificate), &digest, &key);
  // The search starts at -1 to include the first extension, and index 0 is a valid hit, hence >=
  // 0. Both facts are plain bools, so they outlive the certificate freed next.
  const CertificateFacts facts{digest == NID_sha1,
                               X509_get_ext_by_NID(certificate, NID_authority_key_identifier, -1) >= 0};
  X509_free(certificate);
  return facts;
}

TEST_F(PairingRecords, Sha1CertificatesWithAndWithoutAuthorityKeyIdAreAccepted) {
  // The authority_key_id column mirrors sha1_certificates in kPhones: "plain" means false,
  // "with_akid" means true.
  const struct {
    std::uint32_t id;
    std::string udid;
    bool authority_key_id;
  } cases[] = {{1, "SHA1-PLAIN", false}, {2, "SHA1-AKID", true}, {3, "SHA1-EC", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.udid);
    const UsbmuxdProvider phone = provider(c.id, c.udid);
    const PairingFile pairing = phone.get_pairing_file();
    // The fixture really is what the case says.
    for (const auto* der : {&pairing.host_certificate, &pairing.device_certificate}) {
      const CertificateFacts facts = facts_of(*der);
      EXPECT_TRUE(facts.sha1);
      EXPECT_EQ(facts.authority_key_id, c.authority_key_id);
    }
    services::LockdownClient lockdown = services::lockdown_connect(phone);
    lockdown.start_session(pairing);
    EXPECT_EQ(lockdown.get_value("UniqueDeviceID", std::nullopt), Value(c.udid));
    // A service connection with TLS too.
    DeviceConnection service = services::connect_service(phone, "com.apple.afc");
    services::afc::AfcClient client{std::move(service), 0};
    services::afc::afc_make_dir(client, "/Sha1");
    // Looks at the simulator's directory on disk, so the request must have been carried out and
    // not merely answered.
    EXPECT_TRUE(fs::is_directory(sim_->afc_root(c.udid) / "Sha1"));
  }
}

// Accepting SHA-1 signatures must not switch off the comparison with the certificate in the
// pairing record. The connection is opened outside error_of, so a failed connect cannot pass for
// the expected refusal.
TEST_F(PairingRecords, Sha1PhoneIsStillPinnedToItsCertificate) {
  const UsbmuxdProvider phone = provider(4, "SHA1-WRONG");
  services::LockdownClient lockdown = services::lockdown_connect(phone);
  EXPECT_EQ(error_of([&] { lockdown.start_session(phone.get_pairing_file()); }).kind(),
            TethraError::Kind::Socket);
}

TEST_F(PairingRecords, HouseArrestVendsAUserAppsDocuments) {
  const UsbmuxdProvider phone = provider(5, "HOUSE");
  services::afc::AfcClient client =
      services::house_arrest_vend_documents(services::house_arrest_connect(phone), "com.example.user");
  // The plist exchange that vends the container does not count as AFC packets, so numbering starts
  // at zero on the connection taken over.
  EXPECT_EQ(client.packet_counter, 0u);
  services::afc::afc_make_dir(client, "/Documents/inner");
  auto file = services::afc::afc_open(client, "/Documents/inner/a.txt", services::afc::kModeReadWrite);
  const std::string text = "hello";
  services::afc::afc_write(*file, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  services::afc::afc_close(*file);
  // AFC paths are relative to the app's container, so /Documents/inner/a.txt ends up below
  // containers/com.example.user.
  const fs::path written =
      sim_->state_dir() / "HOUSE" / "containers" / "com.example.user" / "Documents" / "inner" / "a.txt";
  std::ifstream in(written);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
  const auto vends = sim_->records("house_arrest");
  // ASSERT rather than EXPECT, because back() below needs at least one record.
  ASSERT_FALSE(vends.empty());
  EXPECT_EQ(
      platform::plist::parse_xml(vends.back()["body"].get<std::string>()),
      Value(platform::plist::Dictionary{{"Command", "VendDocuments"}, {"Identifier", "com.example.user"}}));

  // One app is installed but is a System app, the other is not listed; both must give the same
  // lookup error. Each attempt opens its own house arrest connection.
  for (const char* refused : {"com.apple.system", "com.example.absent"}) {
    SCOPED_TRACE(refused);
    EXPECT_EQ(error_of([&] {
                services::house_arrest_vend_documents(services::house_arrest_connect(phone), refused);
              }),
              TethraError::unknown_error_type("InstallationLookupFailed"));
  }
}

}  // namespace
}  // namespace tethra
