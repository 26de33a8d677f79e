/*
 * Checks how the sideloader builder turns its setters into a finished Sideloader, without a
 * sign-in. The tests chain setters on a builder made from a dummy session, build, and read the
 * result back through accessors. Ownership is checked too: a storage that flags its own
 * destruction and a weak pointer to a callback's capture show when replaced values are let go.
 */
#include "corvane/sideload/builder.hpp"

#include <gtest/gtest.h>

#include "corvane/util/keyring_storage.hpp"

namespace corvane {
namespace {

DeveloperSession session() {
  // The loopback URL keeps a request sent by mistake on this machine.
  auto client = std::make_shared<const GrandSlamClient>("info", "agent", platform::plist::Dictionary{},
                                                        std::make_shared<const platform::http::Client>(),
                                                        "https://127.0.0.1:1");
  return DeveloperSession(AppToken{"token", 0, 0}, "adsid", std::move(client), AnisetteDataCache());
}

// Tells when it is released.
class TrackedStorage final : public SideloadStorage {
 public:
  // The flag is shared with the test, so it can still be read after the storage that set it is
  // gone.
  explicit TrackedStorage(std::shared_ptr<bool> released) : released_(std::move(released)) {}
  ~TrackedStorage() override { *released_ = true; }
  void store(std::string_view, std::string_view) override {}
  std::optional<std::string> retrieve(std::string_view) override { return std::nullopt; }

 private:
  std::shared_ptr<bool> released_;
};

TEST(SideloaderBuilder, DefaultsWithoutSetters) {
  Sideloader sideloader = new_sideloader_builder(session(), "User@Example.com").build_sideloader();
  EXPECT_EQ(sideloader.account_text(), "User@Example.com");
  EXPECT_EQ(sideloader.team_selection().kind, TeamSelection::Kind::First);
  EXPECT_EQ(sideloader.max_certs_behavior().kind, MaxCertsBehavior::Kind::Fail);
  EXPECT_EQ(sideloader.machine_name(), "corvane");
  // The pointer form of dynamic_cast gives null for another storage type, and the ASSERT stops the
  // test before the dereference below.
  const auto* storage = dynamic_cast<const KeyringStorage*>(&sideloader.storage());
  ASSERT_NE(storage, nullptr);
  EXPECT_EQ(storage->name(), "corvane");
  EXPECT_FALSE(sideloader.chosen_team());
  EXPECT_FALSE(sideloader.callback());
  EXPECT_TRUE(sideloader.extension_app_ids({}));
  EXPECT_TRUE(sideloader.remove_signed_app());
}

TEST(SideloaderBuilder, TheLastSetterWinsAndReleasesWhatItReplaced) {
  auto first_released = std::make_shared<bool>(false);
  auto second_released = std::make_shared<bool>(false);
  auto asked = std::make_shared<int>(0);
  // A weak pointer watches the capture without keeping it alive. Once the test resets its own
  // pointer, only the copy inside the ask callback holds the counter.
  std::weak_ptr<int> held_by_callback = asked;
  SideloaderBuilder builder = new_sideloader_builder(session(), "a@b.c")
                                  .with_machine_name("Palomire")
                                  .with_storage(std::make_unique<TrackedStorage>(first_released))
                                  .with_storage(std::make_unique<TrackedStorage>(second_released))
                                  .with_max_certs_behavior(MaxCertsBehavior::ask(
                                      [asked](std::vector<DevelopmentCertificate>) -> std::optional<std::vector<std::string>> {
                                        ++*asked;
                                        return std::nullopt;
                                      }));
  // The first storage is already destroyed here, before build_sideloader runs, while the second is
  // still held by the builder.
  EXPECT_TRUE(*first_released);
  EXPECT_FALSE(*second_released);
  asked.reset();
  EXPECT_FALSE(held_by_callback.expired());
  Sideloader sideloader = std::move(builder).with_max_certs_behavior(MaxCertsBehavior::fail()).build_sideloader();
  EXPECT_TRUE(held_by_callback.expired());
  EXPECT_EQ(sideloader.machine_name(), "Palomire");
  EXPECT_EQ(sideloader.max_certs_behavior().kind, MaxCertsBehavior::Kind::Fail);
  EXPECT_NE(dynamic_cast<TrackedStorage*>(&sideloader.storage()), nullptr);
}

TEST(SideloaderBuilder, ExtensionAppIdsComeFromTheCallbackOrTheFixedAnswer) {
  Sideloader fixed = new_sideloader_builder(session(), "a@b.c").with_extension_app_ids(false).build_sideloader();
  EXPECT_FALSE(fixed.extension_app_ids({"PlugIns/Widget.appex"}));
  std::size_t asked_with = 0;
  // Both answers are set and they disagree: the fixed one says false, the callback true. The true
  // result and the recorded size of 2 show that the callback decides and receives the whole list.
  Sideloader asking = new_sideloader_builder(session(), "a@b.c")
                          .with_extension_app_ids(false)
                          .with_extra_callback([&](const std::vector<std::filesystem::path>& extensions) {
                            asked_with = extensions.size();
                            return true;
                          })
                          .build_sideloader();
  EXPECT_TRUE(asking.extension_app_ids({"PlugIns/A.appex", "PlugIns/B.appex"}));
  EXPECT_EQ(asked_with, 2u);
}

}  // namespace
}  // namespace corvane
