// The window shell on Linux: one GTK window with a WebKitGTK view showing the embedded page.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/shell/app.hpp"
#include "platform/shell/assets.hpp"
#include "platform/shell/bridge.hpp"
#include "platform/shell/permissions.hpp"
#include "platform/shell/plugins.hpp"

namespace platform::shell {

// The scheme and origin the embedded page is served from; the bridge accepts nothing else.
inline constexpr std::string_view kPageScheme = "palomire";
inline constexpr std::string_view kPageOrigin = "palomire://localhost";

struct WindowConfig {
  std::string label = "main";
  std::string title;
  std::string page = "index.html";
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  PermissionSet permissions;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  WindowConfig window;
  std::span<const EmbeddedAsset> assets;
};

// Opens links in the default browser and reveals files in the file manager.
std::shared_ptr<Opener> make_desktop_opener();

// The program's own file as it was named when the process started. An installed update
// replaces that file; /proc/self/exe then names the old, deleted one.
const std::filesystem::path& program_file();

// True when `uri` belongs to the embedded page's origin.
bool is_page_uri(std::string_view uri);

class Application {
 public:
  // A plugin registers its operations on the bridge; it may keep the handle.
  using Plugin = std::function<void(Bridge& bridge, const AppHandle& app)>;
  using SetupHook = std::function<void(const AppHandle& app)>;

  Application();
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  void add_plugin(Plugin plugin);
  void set_setup(SetupHook hook);
  void set_invoke_handler(InvokeHandler handler);

  // Creates the window from `config`, runs the setup hook once, serves the page and runs the
  // event loop until the window closes. Returns the process exit code. Throws
  // std::runtime_error when the window system cannot be opened.
  int run(AppConfig config);

  // Ends the event loop; run() then starts the program again in this process.
  void restart();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::shell
