/*
 * Runs a desktop window whose page comes out of the program itself. run() initialises GTK, creates
 * the bridge, the handle and the window, lets the plugins register, then enters the main loop,
 * where an idle callback runs the setup hook and loads the page. Page requests go through serve to
 * the asset catalog, page messages through on_message to the bridge, and scripts return through
 * the lambda given to the bridge. Other threads hand work to the loop through GtkExecutor.
 * Destroying the window clears the view pointer and quits the loop; run() then returns or executes
 * the program again.
 */
#include "platform/shell/application.hpp"

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include "platform/log/log.hpp"
#include "platform/shell/languages.hpp"
#include "platform/shell/plugins.hpp"
#include "platform/tasks/tasks.hpp"

namespace platform::shell {

namespace {

constexpr std::string_view kTarget = "platform::shell";

// Defined in the page before its own scripts run; the page's bridge prefers it.
constexpr const char* kBridgeScript =
    "window.__PALOMIRE__ = Object.freeze({ post: function (message) {"
    " window.webkit.messageHandlers.palomire.postMessage(message); } });";

// Runs posted work on the GTK main loop. One queue for every thread keeps the order of each
// poster; posting only takes a short lock and never waits for the loop.
class GtkExecutor final : public Executor {
 public:
  // The constructing thread is recorded as the main one, so the executor has to be created on the
  // thread that later runs gtk_main, as run() does.
  GtkExecutor() : main_thread_(std::this_thread::get_id()) {}

  // At most one idle source is pending at a time: three posts before the loop wakes give one
  // source and one batch of three, run in posting order. The source carries a bare pointer to the
  // executor, which therefore has to outlive it.
  void post(std::function<void()> work) override {
    const std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
    if (!scheduled_) {
      scheduled_ = true;
      // The default priority ranks above GLib's usual idle priority, so posted work does not wait
      // until the loop has nothing else to do.
      g_idle_add_full(G_PRIORITY_DEFAULT, &GtkExecutor::dispatch, this, nullptr);
    }
  }

  bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }

 private:
  // Takes the whole queue in one swap and runs it without the lock, so work may itself call post()
  // without deadlocking. Whatever it posts lands in the emptied queue and gets a new source.
  static gboolean dispatch(gpointer data) {
    auto* self = static_cast<GtkExecutor*>(data);
    std::deque<std::function<void()>> batch;
    {
      const std::lock_guard lock(self->mutex_);
      batch.swap(self->queue_);
      // Cleared under the same lock as the swap. If it were cleared later, work posted in between
      // would see true, add no source and stay in the queue until some later post.
      self->scheduled_ = false;
    }
    for (auto& work : batch) {
      // An exception must not unwind through GLib's C frames, so it is handed over per item,
      // inside the loop over the batch.
      try {
        work();
      } catch (const std::exception&) {
        platform::tasks::handle_panic(std::current_exception());
      }
    }
    return G_SOURCE_REMOVE;
  }

  std::thread::id main_thread_;
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  bool scheduled_ = false;
};

// Heap box that carries a C++ callback through a signal's gpointer argument. The response handler
// takes it into a unique_ptr, so each box serves a single response.
template <class Callback>
struct Pending {
  Callback done;
};

// Adds one chooser filter per entry, each with its patterns in the given case and in upper case.
// "png" gives "*.png" and "*.PNG" but not "*.Png"; an extension without lower-case letters, such
// as "001", gives one pattern.
void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const FileFilter& filter : filters) {
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
    for (const std::string& extension : filter.extensions) {
      gtk_file_filter_add_pattern(gtk_filter, ("*." + extension).c_str());
      std::string upper = extension;
      for (char& c : upper) c = static_cast<char>(g_ascii_toupper(c));
      if (upper != extension) gtk_file_filter_add_pattern(gtk_filter, ("*." + upper).c_str());
    }
    // The chooser takes over the filter's floating reference, so nothing is released here.
    gtk_file_chooser_add_filter(chooser, gtk_filter);
  }
}

// Shows dialogs without blocking: every method returns once the dialog is on screen, and the
// callback runs later from the main loop. The methods touch GTK directly and so belong on the main
// thread.
class GtkDialogs final : public Dialogs {
 public:
  void set_parent(GtkWindow* parent) { parent_ = parent; }

  // Cancelling or closing the dialog still calls done, with an empty list, so the caller hears of
  // every response.
  void open_file(OpenDialogOptions options,
                 std::function<void(std::vector<std::filesystem::path>)> done) override {
    GtkFileChooserNative* native =
        gtk_file_chooser_native_new(options.title.empty() ? "Open File" : options.title.c_str(), parent_,
                                    GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(native), options.multiple);
    add_filters(GTK_FILE_CHOOSER(native), options.filters);
    using Done = std::function<void(std::vector<std::filesystem::path>)>;
    g_signal_connect(native, "response",
                     G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                       std::unique_ptr<Pending<Done>> pending(static_cast<Pending<Done>*>(data));
                       std::vector<std::filesystem::path> paths;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         // The list and each name in it are separate allocations owned by the
                         // caller: names are freed while walking, the list nodes afterwards.
                         GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
                         for (GSList* item = files; item != nullptr; item = item->next) {
                           paths.emplace_back(static_cast<const char*>(item->data));
                           g_free(item->data);
                         }
                         g_slist_free(files);
                       }
                       // A native chooser is a plain object and not a widget, so the reference
                       // from gtk_file_chooser_native_new is dropped here. That happens before the
                       // callback, which may then open another dialog.
                       g_object_unref(dialog);
                       pending->done(std::move(paths));
                     }),
                     new Pending<Done>{std::move(done)});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
  }

  // Works like open_file but yields at most one path; done gets an empty optional on cancel or
  // when the choice has no local file name.
  void save_file(SaveDialogOptions options,
                 std::function<void(std::optional<std::filesystem::path>)> done) override {
    GtkFileChooserNative* native =
        gtk_file_chooser_native_new(options.title.empty() ? "Save File" : options.title.c_str(), parent_,
                                    GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
    // The chooser itself asks before an existing file is chosen, so the callback receives a name
    // the user has already agreed to replace.
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(native), TRUE);
    if (!options.default_name.empty())
      gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(native), options.default_name.c_str());
    add_filters(GTK_FILE_CHOOSER(native), options.filters);
    using Done = std::function<void(std::optional<std::filesystem::path>)>;
    g_signal_connect(native, "response",
                     G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                       std::unique_ptr<Pending<Done>> pending(static_cast<Pending<Done>*>(data));
                       std::optional<std::filesystem::path> path;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                           path = std::filesystem::path{name};
                           g_free(name);
                         }
                       }
                       g_object_unref(dialog);
                       pending->done(std::move(path));
                     }),
                     new Pending<Done>{std::move(done)});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
  }

  // Only the Yes button counts as consent; closing the dialog produces another response code and
  // therefore reports false.
  void ask(std::string title, std::string message, std::function<void(bool)> done) override {
    show_message(title, message, GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO,
                 [done = std::move(done)](gint response) { done(response == GTK_RESPONSE_YES); });
  }

  // The response code is ignored, so pressing OK and closing the window both continue with done.
  void message(std::string title, std::string message, std::function<void()> done) override {
    show_message(title, message, GTK_MESSAGE_INFO, GTK_BUTTONS_OK,
                 [done = std::move(done)](gint) { done(); });
  }

 private:
  // Common path of ask and message: builds a modal dialog and passes the raw response code to
  // done, leaving its meaning to the caller.
  void show_message(const std::string& title, const std::string& message, GtkMessageType type,
                    GtkButtonsType buttons, std::function<void(gint)> done) {
    // The text is passed as an argument of "%s" because this function takes a printf format; a
    // message such as "100% done" would otherwise be read as one.
    GtkWidget* dialog = gtk_message_dialog_new(
        parent_, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
        buttons, "%s", message.c_str());
    if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    using Done = std::function<void(gint)>;
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* widget, gint response, gpointer data) {
                       std::unique_ptr<Pending<Done>> pending(static_cast<Pending<Done>*>(data));
                       // The dialog is destroyed before the callback runs, so a follow-up dialog
                       // does not appear under a modal one that is still open.
                       gtk_widget_destroy(GTK_WIDGET(widget));
                       pending->done(response);
                     }),
                     new Pending<Done>{std::move(done)});
    gtk_widget_show(dialog);
  }

  GtkWindow* parent_ = nullptr;
};

// Hands addresses and files to the desktop's default programs. Failures become std::runtime_error,
// except those that arrive after reveal has returned, which are logged.
class GtkOpener final : public Opener {
 public:
  void open_url(const std::string& url) override {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
      // The message is copied into a string first, because g_clear_error frees the text it points
      // to.
      const std::string text = error != nullptr ? error->message : "unknown error";
      g_clear_error(&error);
      throw std::runtime_error("cannot open " + url + ": " + text);
    }
  }

  // Asks the file manager to show the item; without one, opens its folder.
  void reveal(const std::filesystem::path& path) override {
    GError* error = nullptr;
    // The conversion accepts absolute paths only, so a relative path ends in the exception below.
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
    if (uri == nullptr) {
      const std::string text = error != nullptr ? error->message : "unknown error";
      g_clear_error(&error);
      throw std::runtime_error("cannot reveal " + path.string() + ": " + text);
    }
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    const std::string folder = path.parent_path().string();
    // Without a session bus there is no file manager to ask. The folder is opened at once, and a
    // failure still reaches the caller as an exception.
    if (bus == nullptr) {
      g_free(uri);
      return open_folder(folder);
    }
    const gchar* items[] = {uri, nullptr};
    // The call is asynchronous with a limit of 5000 milliseconds, so a slow file manager does not
    // freeze the window. The folder name travels as a heap copy, since the local string is gone
    // when the answer comes. The parameters hold their own copy of the URI, which is why it can be
    // freed right after the call.
    g_dbus_connection_call(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::string> folder(static_cast<std::string*>(data));
          GError* call_error = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &call_error);
          if (reply != nullptr) {
            g_variant_unref(reply);
          } else {
            // Any failed call, be it a missing service or a timeout, falls back to opening the
            // folder. reveal has long returned by then, so a second failure can only be logged.
            g_clear_error(&call_error);
            try {
              open_folder(*folder);
            } catch (const std::exception& failure) {
              platform::log::warn(kTarget, "{}", failure.what());
            }
          }
          // Drops the reference that g_bus_get_sync returned; it is held until here because the
          // call was still running.
          g_object_unref(source);
        },
        new std::string(folder));
    g_free(uri);
  }

 private:
  static void open_folder(const std::string& folder) {
    gchar* uri = g_filename_to_uri(folder.c_str(), nullptr, nullptr);
    if (uri == nullptr) throw std::runtime_error("cannot reveal a file in " + folder);
    GError* error = nullptr;
    const bool opened = g_app_info_launch_default_for_uri(uri, nullptr, &error);
    g_free(uri);
    if (!opened) {
      const std::string text = error != nullptr ? error->message : "unknown error";
      g_clear_error(&error);
      throw std::runtime_error("cannot open " + folder + ": " + text);
    }
  }
};

// Reads the arguments back from the kernel, where each one ends in a zero byte. The bytes "app",
// 0, "-v", 0, 0 give "app", "-v" and an empty argument, so empty arguments survive. An unreadable
// file gives an empty list.
std::vector<std::string> own_command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<std::string> arguments;
  std::string current;
  for (const char c : all) {
    if (c == '\0') {
      arguments.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  return arguments;
}

}  // namespace

std::shared_ptr<Opener> make_desktop_opener() {
  return std::make_shared<GtkOpener>();
}

// The link is read on the first call and kept for the life of the process. With an error_code,
// read_symlink does not throw on failure but returns an empty path, which is then kept as well.
const std::filesystem::path& program_file() {
  static const std::filesystem::path program = [] {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/self/exe", error);
  }();
  return program;
}

// The character after the origin has to be a slash. The origin alone or followed by "/index.html"
// passes; followed by "x/index.html" it fails, where a bare prefix test would have accepted a
// different host.
bool is_page_uri(std::string_view uri) {
  return uri == kPageOrigin ||
         (uri.starts_with(kPageOrigin) && uri.substr(kPageOrigin.size()).starts_with("/"));
}

// State shared by run() and the static callbacks, which get it back through their data pointer. It
// must stay at one address while the loop runs. The bridge is given a reference to the executor,
// so the executor is declared first and destroyed after it.
struct Application::Impl {
  std::vector<Plugin> plugins;
  SetupHook setup;
  InvokeHandler invoke_handler;
  bool restart_requested = false;

  AppConfig config;
  std::unique_ptr<AssetCatalog> catalog;
  std::shared_ptr<GtkExecutor> executor;
  std::shared_ptr<GtkDialogs> dialogs = std::make_shared<GtkDialogs>();
  std::shared_ptr<StateRegistry> states = std::make_shared<StateRegistry>();
  std::shared_ptr<Bridge> bridge;
  std::unique_ptr<AppHandle> handle;
  // Both pointers are null until build_window and again once the window is destroyed. GTK owns the
  // widgets, so code that runs late has to test them before use.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;

  static void serve(WebKitURISchemeRequest* request, gpointer data);
  static void on_message(WebKitUserContentManager* manager, WebKitJavascriptResult* result, gpointer data);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data);
  static gboolean start(gpointer data);

  void build_window();
};

// Answers one request for the page's scheme. A request from another view, from another origin, for
// an unknown path or for an asset that fails to decompress ends in the same "not found" error; the
// last of these is also logged.
void Application::Impl::serve(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<Asset> asset;
  if (webkit_uri_scheme_request_get_web_view(request) == self->view && uri != nullptr && is_page_uri(uri)) {
    try {
      asset = self->catalog->find(webkit_uri_scheme_request_get_path(request));
    } catch (const std::exception& error) {
      platform::log::error(kTarget, "{}", error.what());
    }
  }
  if (!asset) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const gsize size = asset->bytes.size();
  // g_bytes_new copies the data, because WebKit may read the stream after this function has
  // returned and the asset is gone.
  GBytes* bytes = g_bytes_new(asset->bytes.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_content_type(response, asset->mime.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The response and the stream keep references of their own, so only the local ones are dropped
  // here.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
// Turns a posted value into JSON text for the bridge. The page has to post an object: a string
// that already holds JSON would be quoted again and dropped by Bridge::receive.
void Application::Impl::on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  // Only the embedded page may call the program.
  const char* page = self->view != nullptr ? webkit_web_view_get_uri(self->view) : nullptr;
  if (page == nullptr || !is_page_uri(page)) {
    platform::log::warn(kTarget, "refused a bridge message from outside the embedded page");
    return;
  }
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  char* json = jsc_value_to_json(value, 0);
  // A value with no JSON form, such as undefined, gives null and is ignored.
  if (json == nullptr) return;
  // Catching here keeps exceptions out of WebKit's C frames and lets the JSON text be freed on
  // either path.
  try {
    self->bridge->receive(json);
  } catch (const std::exception&) {
    platform::tasks::handle_panic(std::current_exception());
  }
  g_free(json);
}
#pragma GCC diagnostic pop

// Keeps the view on the embedded page. Navigation within the origin is allowed; other targets are
// cancelled and, if is_openable_url accepts them, opened on the desktop. TRUE tells WebKit the
// decision has been made, while FALSE for the remaining decision types leaves it to WebKit's
// default.
gboolean Application::Impl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                             WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string target = uri != nullptr ? uri : "";
  // Only navigation passes here. A request for a new window is cancelled below even when it names
  // the embedded page, so the shell keeps its single view.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_page_uri(target)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  if (is_openable_url(target)) {
    try {
      GtkOpener().open_url(target);
    } catch (const std::exception& error) {
      platform::log::warn(kTarget, "{}", error.what());
    }
  } else if (!target.empty() && target != "about:blank") {
    platform::log::warn(kTarget, "refused navigation away from the embedded page");
  }
  return TRUE;
}

// Waits for the commit, since a load that has only started can still fail and leave the old
// document, with its listeners, in place.
void Application::Impl::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // A new document has none of the old one's listeners.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<Impl*>(data)->bridge->reset_page();
}

// Runs once from the loop. The setup hook finishes before loading begins, so what it registers is
// in place before the page can send its first call.
gboolean Application::Impl::start(gpointer data) {
  auto* self = static_cast<Impl*>(data);
  if (self->setup) self->setup(*self->handle);
  const std::string uri = std::string{kPageOrigin} + "/" + self->config.window.page;
  webkit_web_view_load_uri(self->view, uri.c_str());
  return G_SOURCE_REMOVE;
}

// Builds from the inside out: data manager, context, content manager, view, window. The scheme,
// the languages and the bridge script are set up before the view exists, so they already apply to
// its first load. The handlers receive this object as a bare pointer.
void Application::Impl::build_window() {
  // The view's own data (storage, caches) stays out of the application-data folder, whose
  // files belong to the program.
  const std::string webview_dir =
      (std::filesystem::path(g_get_user_cache_dir()) / config.identifier / "webview").string();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", webview_dir.c_str(), "base-cache-directory", webview_dir.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // The temporary string supplies the terminating zero that a string_view does not promise.
  webkit_web_context_register_uri_scheme(context, std::string{kPageScheme}.c_str(), &Impl::serve, this,
                                         nullptr);
  // The page starts in the user's language: its detector reads the view's preferred languages.
  const std::vector<std::string> languages = preferred_languages();
  if (!languages.empty()) {
    // These pointers borrow from the strings in languages, and the null entry marks the end for
    // WebKit.
    std::vector<const gchar*> names;
    for (const std::string& language : languages) names.push_back(language.c_str());
    names.push_back(nullptr);
    webkit_web_context_set_preferred_languages(context, names.data());
  }
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Marks the scheme as secure, so its content is not treated like plain unencrypted pages; the
  // next call lets it take part in cross-origin requests.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string{kPageScheme}.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string{kPageScheme}.c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Connected before the handler is registered, so no message can arrive without a receiver.
  g_signal_connect(content, "script-message-received::palomire", G_CALLBACK(&Impl::on_message), this);
  webkit_user_content_manager_register_script_message_handler(content, "palomire");
  // The script goes into the top frame only and runs at document start; embedded frames do not get
  // the bridge object.
  WebKitUserScript* script =
      webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  // Context and content manager can only be given at construction. The view keeps its own
  // references, so the local ones are dropped next.
  view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_object_unref(context);
  g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(&Impl::on_load_changed), this);

  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), config.window.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), config.window.width, config.window.height);
  GdkGeometry geometry{};
  geometry.min_width = config.window.min_width;
  geometry.min_height = config.window.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  // Clearing the pointers before quitting turns later script calls and page messages into no-ops
  // instead of uses of destroyed widgets.
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* self = static_cast<Impl*>(data);
                     self->view = nullptr;
                     self->window = nullptr;
                     gtk_main_quit();
                   }),
                   this);
  dialogs->set_parent(GTK_WINDOW(window));
}

Application::Application() : impl_(std::make_unique<Impl>()) {
  program_file();  // named now, before an update can replace the file
}
Application::~Application() = default;

// Plugins are called once, inside run(), so they have to be added before it.
void Application::add_plugin(Plugin plugin) {
  impl_->plugins.push_back(std::move(plugin));
}
void Application::set_setup(SetupHook hook) {
  impl_->setup = std::move(hook);
}
// The stored handler is looked up at every call, so one set after run() has started is also used.
void Application::set_invoke_handler(InvokeHandler handler) {
  impl_->invoke_handler = std::move(handler);
}

// Destroying the window triggers its destroy handler, which quits the loop; run() then sees the
// flag. Without a window only the flag is set.
void Application::restart() {
  impl_->restart_requested = true;
  if (impl_->window != nullptr) gtk_widget_destroy(impl_->window);
}

int Application::run(AppConfig config) {
  Impl& impl = *impl_;
  if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("cannot open the display");
  // Both names are taken from config here because it is moved away two lines further on.
  g_set_prgname(config.identifier.c_str());
  g_set_application_name(config.product_name.c_str());
  impl.config = std::move(config);
  impl.catalog = std::make_unique<AssetCatalog>(impl.config.assets);
  impl.executor = std::make_shared<GtkExecutor>();
  // The lambda tests the view each time, since the bridge exists before the window is built and
  // may produce scripts after it is closed.
  impl.bridge = std::make_shared<Bridge>(
      *impl.executor,
      [&impl](const std::string& script) {
        if (impl.view != nullptr)
          webkit_web_view_evaluate_javascript(impl.view, script.c_str(), static_cast<gssize>(script.size()),
                                              nullptr, nullptr, nullptr, nullptr, nullptr);
      },
      impl.config.window.permissions);
  impl.handle = std::make_unique<AppHandle>(impl.bridge, impl.states, impl.dialogs, impl.executor);
  impl.build_window();
  // Plugins register once the window exists but before the loop starts, and therefore before the
  // page can call their operations.
  for (const Plugin& plugin : impl.plugins) plugin(*impl.bridge, *impl.handle);
  impl.bridge->set_invoke_handler([&impl](Invocation& invocation) {
    if (!impl.invoke_handler) return false;
    Call call{invocation.name, std::move(invocation.args), std::move(invocation.responder), *impl.handle};
    const bool handled = impl.invoke_handler(call);
    // An unhandled call has to give its responder back, because Bridge::invoke uses it to reject
    // the call as not found.
    if (!handled) invocation.responder = std::move(call.responder);
    return handled;
  });
  gtk_widget_show_all(impl.window);
  // Queued now but run inside gtk_main, so the setup hook already has a working loop.
  g_idle_add(&Impl::start, &impl);
  gtk_main();

  // Work posted after this point reaches no page.
  impl.bridge.reset();
  if (impl.restart_requested) {
    const std::vector<std::string> arguments = own_command_line();
    // The pointers refer to the strings in arguments, which must stay alive until execv; the final
    // null ends the array.
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    // The file by name, so a restart after an update runs the new program.
    execv(program_file().c_str(), argv.data());
    // Reached only when execv fails, because on success it replaces the process and does not
    // return.
    std::perror("restart failed");
    return 1;
  }
  return 0;
}

}  // namespace platform::shell
