/*
 * Runs the opener, dialog, version and store plugins through a real bridge, with the desktop
 * replaced by fakes that record requests and answer at once. A call goes in as a page message, the
 * queued work is drained, and the newest recorded answer is returned. The last test instead blocks
 * a worker thread on a dialog while the main thread drains the executor.
 */
#include "platform/shell/plugins.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/shell/tests/executor_fake.hpp"

namespace platform::shell {
namespace {

namespace fs = std::filesystem;

// Keeps both kinds of request in one list, in order; the reveal: prefix tells them apart.
struct FakeOpener : Opener {
  std::vector<std::string> opened;
  void open_url(const std::string& url) override { opened.push_back(url); }
  void reveal(const fs::path& path) override { opened.push_back("reveal:" + path.string()); }
};

// Answers from preset state: an empty picked list stands for a cancelled dialog, and ask says yes
// to the text "Yes?" alone.
struct FakeDialogs : Dialogs {
  std::vector<fs::path> picked;
  std::vector<std::string> filters;
  void open_file(OpenDialogOptions options, std::function<void(std::vector<fs::path>)> done) override {
    // Since at(0) throws on an empty list, each filter passed to this fake needs at least one
    // extension.
    for (const auto& filter : options.filters) filters.push_back(filter.name + ":" + filter.extensions.at(0));
    done(picked);
  }
  void save_file(SaveDialogOptions options, std::function<void(std::optional<fs::path>)> done) override {
    done(fs::path("/tmp") / options.default_name);
  }
  void ask(std::string, std::string message, std::function<void(bool)> done) override {
    done(message == "Yes?");
  }
  void message(std::string, std::string, std::function<void()>) override {}  // closed without an answer
};

class PluginsTest : public testing::Test {
 protected:
  PluginsTest() {
    add_opener_plugin(*bridge_, opener_);
    add_dialog_plugin(*bridge_, dialogs_);
    add_version_plugin(*bridge_, "1.0.5");
  }
  // The call must be answered by the time the drain ends, because the newest recorded answer is
  // taken to be its own.
  Json call(std::string_view name, const Json& args) {
    // The arguments are dumped on their own first, because the payload travels as JSON text inside
    // the JSON message.
    bridge_->receive(page_message(++id_, "invoke", name, args.dump()).dump());
    executor_.drain();
    return page_.answers.back();
  }

  ManualExecutor executor_;
  PageRecorder page_;
  std::shared_ptr<FakeOpener> opener_ = std::make_shared<FakeOpener>();
  std::shared_ptr<FakeDialogs> dialogs_ = std::make_shared<FakeDialogs>();
  std::shared_ptr<Bridge> bridge_ = std::make_shared<Bridge>(
      executor_, [this](const std::string& script) { page_.run(script); }, PermissionSet::main_window());
  int id_ = 0;
};

TEST_F(PluginsTest, OpenerHandsOnlyWebAndMailLinksToTheDesktop) {
  EXPECT_EQ(call("opener.open_url", {{"url", "https://palomire.app/help"}})["ok"], true);
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "smb://host/share", ""}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(call("opener.open_url", {{"url", url}})["ok"], false);
  }
  EXPECT_EQ(call("opener.reveal", {{"path", "relative/file"}})["ok"], false);
  EXPECT_EQ(call("opener.reveal", {{"path", fs::temp_directory_path().string()}})["ok"], true);
  // The list holds the two accepted requests and nothing else, which shows that refused ones never
  // reached the opener.
  EXPECT_EQ(opener_->opened, (std::vector<std::string>{"https://palomire.app/help",
                                                       "reveal:" + fs::temp_directory_path().string()}));
}

TEST_F(PluginsTest, DialogsAnswerWithPathsAndChoices) {
  const Json filters = Json::array({{{"name", "iOS App"}, {"extensions", {"ipa"}}}});
  EXPECT_EQ(call("dialog.open", {{"multiple", false}, {"filters", filters}})["value"], nullptr);  // cancelled
  dialogs_->picked = {"/home/u/App.ipa"};
  // With multiple set to false the answer is a single path, not a list of one.
  EXPECT_EQ(call("dialog.open", {{"multiple", false}, {"filters", filters}})["value"], "/home/u/App.ipa");
  EXPECT_EQ(dialogs_->filters.back(), "iOS App:ipa");
  EXPECT_EQ(call("dialog.open", {{"filters", "ipa"}})["ok"], false);
  EXPECT_EQ(call("dialog.save", {{"defaultPath", "pairingFile.plist"}})["value"], "/tmp/pairingFile.plist");
  EXPECT_EQ(call("dialog.ask", {{"title", "t"}, {"message", "Yes?"}})["value"], true);
  // A dialog that goes away without answering still answers the page.
  EXPECT_EQ(call("dialog.message", {{"message", "m"}})["value"], "Command dialog.message returned no answer");
  EXPECT_EQ(call("app.version", Json::object())["value"], "1.0.5");
}

TEST_F(PluginsTest, StorePluginWorksOnPlainNamesOnly) {
  // The process id keeps test runs that happen side by side out of each other's folder.
  const fs::path folder = fs::temp_directory_path() / ("palomire-plugin-store-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  add_store_plugin(*bridge_, [folder] { return folder; });
  EXPECT_EQ(call("store.set", {{"file", "preferences.json"}, {"key", "lang"}, {"value", "de"}})["ok"], true);
  EXPECT_EQ(call("store.save", {{"file", "preferences.json"}})["ok"], true);
  EXPECT_EQ(call("store.load", {{"file", "preferences.json"}})["value"].dump(), R"({"lang":"de"})");
  EXPECT_EQ(call("store.save", {{"file", "../escape.json"}})["ok"], false);
  EXPECT_FALSE(fs::exists(folder.parent_path() / "escape.json"));
  fs::remove_all(folder);
}

TEST_F(PluginsTest, WorkersWaitForTheSaveDialogOnTheMainThread) {
  // The fixture owns executor_ as a plain member, so the shared pointer gets a deleter that does
  // nothing. The default one would call delete on that member.
  const AppHandle app(bridge_, std::make_shared<StateRegistry>(), dialogs_,
                      std::shared_ptr<Executor>(&executor_, [](Executor*) {}));
  // This call comes from the main thread, the one that has to run the queued dialog. Waiting there
  // would block the very work it waits for, so the call must throw.
  EXPECT_THROW(app.save_file_dialog({"Export Pairing File", "pairingFile.plist", {}}), std::logic_error);
  std::optional<fs::path> chosen;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    chosen =
        app.save_file_dialog({"Export Pairing File", "pairingFile.plist", {{"Pairing File", {"plist"}}}});
    // Set after chosen is written, so the main thread keeps draining until the worker has its
    // result.
    done = true;
  });
  while (!done) executor_.drain();  // the main loop, running the dialog the worker asked for
  worker.join();
  EXPECT_EQ(chosen, fs::path("/tmp/pairingFile.plist"));
}

}  // namespace
}  // namespace platform::shell
