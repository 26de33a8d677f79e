/*
 * Registers the page's plugin operations on the bridge, each as a lambda that reads its arguments
 * from the payload, does the work and answers through its Responder. Argument errors are thrown
 * and become rejections in answering(). Opener, store, restart and version calls answer, if they
 * do, before the handler returns; updater calls answer from a task and dialogs from a callback, so
 * those move the responder into shared ownership first. The two updater operations also share the
 * result of the last check.
 */
#include "platform/shell/plugins.hpp"

#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/shell/store.hpp"
#include "platform/tasks/tasks.hpp"

namespace platform::shell {

namespace {

constexpr std::string_view kTarget = "platform::shell::plugins";

// For required arguments: a null payload, a missing key and a value that is not text all end in
// the same exception, which answering() turns into the rejection.
std::string text_arg(const Json& payload, const char* key) {
  const auto found = payload.is_object() ? payload.find(key) : payload.end();
  if (found == payload.end() || !found->is_string())
    throw std::invalid_argument(fmt::format("missing text {}", key));
  return found->get<std::string>();
}

// A value of another type counts as missing here, so a title of 5 gives an empty title and no
// rejection.
std::string optional_text(const Json& payload, const char* key) {
  const auto found = payload.is_object() ? payload.find(key) : payload.end();
  return found != payload.end() && found->is_string() ? found->get<std::string>() : std::string{};
}

std::vector<FileFilter> filters_arg(const Json& payload) {
  std::vector<FileFilter> filters;
  const auto found = payload.is_object() ? payload.find("filters") : payload.end();
  // No filters and null both mean an unfiltered list; a malformed filter, by contrast, fails the
  // whole call.
  if (found == payload.end() || found->is_null()) return filters;
  if (!found->is_array()) throw std::invalid_argument("filters is not a list");
  for (const Json& entry : *found) {
    // text_arg throws unless the entry is an object, so the lookup of its extensions below works
    // on an object.
    FileFilter filter{text_arg(entry, "name"), {}};
    const auto extensions = entry.find("extensions");
    if (extensions == entry.end() || !extensions->is_array())
      throw std::invalid_argument("filter without extensions");
    for (const Json& extension : *extensions) {
      if (!extension.is_string()) throw std::invalid_argument("filter extension is not text");
      filter.extensions.push_back(extension.get<std::string>());
    }
    filters.push_back(std::move(filter));
  }
  return filters;
}

// Runs `body` and turns what it throws into a rejection with the error's text.
template <class Body>
void answering(Responder& responder, Body&& body) {
  // The body has finished when this function returns, so callers may capture their locals by
  // reference; callbacks kept for later must capture by value.
  try {
    body();
  } catch (const std::exception& error) {
    // A responder that was answered or moved from has no outbox and counts as answered. When a
    // body throws after moving it into a shared pointer, the rejection comes from the destructor
    // once the last copy of that pointer is gone.
    if (!responder.answered()) responder.reject(error.what());
  }
}

// Network work of the updater runs as a task; its responder answers even if the task dies.
void run_off_main(std::string name, std::function<void()> work) {
  platform::tasks::spawn(std::move(work), std::move(name));
}

}  // namespace

bool is_openable_url(std::string_view url) {
  return url.starts_with("https://") || url.starts_with("http://") || url.starts_with("mailto:");
}

void add_process_plugin(Bridge& bridge, std::function<void()> restart) {
  bridge.add_operation("process.restart", [restart](const Json&, Responder responder) {
    // A restart that succeeds never answers: the page is gone. Dropping the responder after
    // the loop ended sends nothing.
    answering(responder, [&] { restart(); });
  });
}

void add_updater_plugin(Bridge& bridge, std::function<Updater()> make_updater) {
  // Owned jointly by both operations and their running tasks, so it outlives this function; the
  // mutex is needed because a check and an install can overlap.
  struct Pending {
    std::mutex mutex;
    std::optional<UpdateManifest> update;
  };
  auto pending = std::make_shared<Pending>();
  bridge.add_operation("updater.check", [make_updater, pending](const Json&, Responder responder) {
    // std::function needs a callable that can be copied, and a Responder can only be moved, so it
    // travels in a shared pointer. The dialog operations do the same.
    auto shared = std::make_shared<Responder>(std::move(responder));
    run_off_main("update check", [make_updater, pending, shared] {
      Responder& responder = *shared;
      answering(responder, [&] {
        // The network request runs before the lock is taken, so an install starting meanwhile does
        // not wait for it.
        auto update = make_updater().check();
        {
          const std::lock_guard lock(pending->mutex);
          // A check that finds nothing clears an earlier result, while one that throws leaves it
          // in place.
          pending->update = update;
        }
        if (!update) {
          responder.resolve(nullptr);
          return;
        }
        Json answer = Json::object();
        answer["version"] = update->version;
        answer["date"] = update->pub_date;
        answer["body"] = update->notes;
        responder.resolve(std::move(answer));
      });
    });
  });
  bridge.add_operation("updater.download_and_install",
                       [make_updater, pending](const Json&, Responder responder) {
                         auto shared = std::make_shared<Responder>(std::move(responder));
                         run_off_main("update install", [make_updater, pending, shared] {
                           Responder& responder = *shared;
                           answering(responder, [&] {
                             Updater updater = make_updater();
                             std::optional<UpdateManifest> update;
                             {
                               const std::lock_guard lock(pending->mutex);
                               // Copied under the lock, so the long download below runs without
                               // holding it and a later check cannot change the manifest in use.
                               update = pending->update;
                             }
                             // Normally the update the page was told about is installed; a new
                             // check is made only when none is remembered.
                             if (!update) update = updater.check();
                             if (!update) throw UpdateError("no update is available");
                             updater.download_and_install(*update);
                             platform::log::info(kTarget, "installed update {}", update->version);
                             responder.resolve(nullptr);
                           });
                         });
                       });
}

void add_opener_plugin(Bridge& bridge, std::shared_ptr<Opener> opener) {
  bridge.add_operation("opener.open_url", [opener](const Json& payload, Responder responder) {
    answering(responder, [&] {
      const std::string url = text_arg(payload, "url");
      if (!is_openable_url(url)) throw std::invalid_argument("only web and mail links can be opened");
      opener->open_url(url);
      responder.resolve(nullptr);
    });
  });
  bridge.add_operation("opener.reveal", [opener](const Json& payload, Responder responder) {
    answering(responder, [&] {
      const std::filesystem::path path{text_arg(payload, "path")};
      // A relative path would depend on the working directory of the process, so it is refused
      // before the file system is asked.
      if (!path.is_absolute() || !std::filesystem::exists(path))
        throw std::invalid_argument("there is no such file to reveal");
      opener->reveal(path);
      responder.resolve(nullptr);
    });
  });
}

void add_dialog_plugin(Bridge& bridge, std::shared_ptr<Dialogs> dialogs) {
  bridge.add_operation("dialog.open", [dialogs](const Json& payload, Responder responder) {
    answering(responder, [&] {
      // The arguments are read while the responder is still here to reject. value() throws when
      // the payload is not an object or "multiple" is not a boolean, and then no dialog opens.
      OpenDialogOptions options{optional_text(payload, "title"), filters_arg(payload),
                                payload.value("multiple", false)};
      // Copied out because the options are moved into the dialog call before the callback needs
      // the flag.
      const bool multiple = options.multiple;
      auto shared = std::make_shared<Responder>(std::move(responder));
      dialogs->open_file(std::move(options), [shared, multiple](std::vector<std::filesystem::path> paths) {
        // The answer's shape follows the request: no path gives null, a single choice gives text,
        // and a multiple choice gives a list even for one path, as in ["/a/b.txt"].
        if (paths.empty()) return shared->resolve(nullptr);
        if (!multiple) return shared->resolve(paths.front().string());
        Json list = Json::array();
        for (const auto& path : paths) list.push_back(path.string());
        shared->resolve(std::move(list));
      });
    });
  });
  bridge.add_operation("dialog.save", [dialogs](const Json& payload, Responder responder) {
    answering(responder, [&] {
      SaveDialogOptions options{optional_text(payload, "title"), optional_text(payload, "defaultPath"),
                                filters_arg(payload)};
      auto shared = std::make_shared<Responder>(std::move(responder));
      dialogs->save_file(std::move(options), [shared](std::optional<std::filesystem::path> path) {
        // Without a chosen path the page receives null.
        shared->resolve(path ? Json(path->string()) : Json());
      });
    });
  });
  bridge.add_operation("dialog.ask", [dialogs](const Json& payload, Responder responder) {
    answering(responder, [&] {
      std::string title = optional_text(payload, "title");
      // The message is required and the title is not; both are read before the responder is moved,
      // so a missing message rejects the call directly.
      std::string message = text_arg(payload, "message");
      auto shared = std::make_shared<Responder>(std::move(responder));
      dialogs->ask(std::move(title), std::move(message), [shared](bool yes) { shared->resolve(yes); });
    });
  });
  bridge.add_operation("dialog.message", [dialogs](const Json& payload, Responder responder) {
    answering(responder, [&] {
      std::string title = optional_text(payload, "title");
      std::string message = text_arg(payload, "message");
      auto shared = std::make_shared<Responder>(std::move(responder));
      dialogs->message(std::move(title), std::move(message), [shared] { shared->resolve(nullptr); });
    });
  });
}

void add_store_plugin(Bridge& bridge, std::function<std::filesystem::path()> folder) {
  bridge.add_operation("store.load", [folder](const Json& payload, Responder responder) {
    // The store is looked up by name on every call, and store_in returns the same object each
    // time, so load sees values that were set but not yet saved.
    answering(responder,
              [&] { responder.resolve(store_in(folder(), text_arg(payload, "file"))->entries()); });
  });
  bridge.add_operation("store.set", [folder](const Json& payload, Responder responder) {
    answering(responder, [&] {
      const auto store = store_in(folder(), text_arg(payload, "file"));
      const std::string key = text_arg(payload, "key");
      const auto value = payload.find("value");
      // The payload is known to be an object, since text_arg has accepted it. A missing value is
      // stored as null; the key is not removed.
      store->set(key, value == payload.end() ? Json() : *value);
      responder.resolve(nullptr);
    });
  });
  bridge.add_operation("store.save", [folder](const Json& payload, Responder responder) {
    answering(responder, [&] {
      // A failed write throws, so the page gets a rejection and the values stay in memory for
      // another try.
      store_in(folder(), text_arg(payload, "file"))->save();
      responder.resolve(nullptr);
    });
  });
}

void add_version_plugin(Bridge& bridge, std::string version) {
  bridge.add_operation("app.version",
                       [version](const Json&, Responder responder) { responder.resolve(version); });
}

}  // namespace platform::shell
