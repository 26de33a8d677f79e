/*
 * Turns requests meant for a desktop into JSON lines on standard output, and runs the main
 * thread's work queue. Each dialog method calls next(), which takes the oldest scripted answer of
 * its kind and prints the request, then converts the answer and runs the callback before
 * returning. The executor defers instead: post() only queues, and run() executes the work later on
 * its own thread.
 */
#include "tests/e2e/bridge/backends.hpp"

#include <cstdio>
#include <exception>
#include <stdexcept>

#include "platform/tasks/tasks.hpp"

namespace palomire::e2e {

namespace {

Json filters_json(const std::vector<platform::shell::FileFilter>& filters) {
  Json out = Json::array();
  for (const auto& filter : filters)
    out.push_back({{"name", filter.name}, {"extensions", filter.extensions}});
  return out;
}

}  // namespace

void LineOutput::line(const Json& message) {
  // The replace handler turns invalid UTF-8 into U+FFFD where dump() would otherwise throw. The
  // newline is part of the text, so one write under the lock carries the whole line.
  const std::string text = message.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  const std::lock_guard lock(mutex_);
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Piped standard output is usually buffered in blocks, so without the flush a reader could wait
  // for a line already written.
  std::fflush(stdout);
}

void LoopExecutor::post(std::function<void()> work) {
  {
    const std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
  }
  ready_.notify_one();
}

void LoopExecutor::run() {
  if (!on_main_thread()) throw std::logic_error("the loop runs on the thread that made it");
  while (true) {
    std::function<void()> work;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopped_ || !queue_.empty(); });
      // Stop wins over waiting work: whatever is still queued is not run.
      if (stopped_) return;
      // The work leaves the queue and the lock ends before the call, so the work can itself call
      // post() or stop() without deadlock.
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      work();
    } catch (const std::exception&) {
      platform::tasks::handle_panic(std::current_exception());
    }
  }
}

void LoopExecutor::stop() {
  {
    const std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  ready_.notify_one();
}

void ScriptedDialogs::script(const std::string& kind, Json answer) {
  const std::lock_guard lock(mutex_);
  answers_[kind].push_back(std::move(answer));
}

std::optional<Json> ScriptedDialogs::next(const std::string& kind, Json details) {
  std::optional<Json> answer;
  {
    const std::lock_guard lock(mutex_);
    auto& queue = answers_[kind];
    if (!queue.empty()) {
      answer = std::move(queue.front());
      queue.pop_front();
    }
  }
  details["kind"] = kind;
  // A scripted null is reported as scripted, although the caller then treats it like a dismissal.
  details["scripted"] = answer.has_value();
  output_.line({{"dialog", std::move(details)}});
  return answer;
}

void ScriptedDialogs::open_file(platform::shell::OpenDialogOptions options,
                                std::function<void(std::vector<std::filesystem::path>)> done) {
  const auto answer = next(
      "open",
      {{"title", options.title}, {"filters", filters_json(options.filters)}, {"multiple", options.multiple}});
  std::vector<std::filesystem::path> paths;
  // The text "/a" gives one path, the list ["/a", "/b"] two in that order, and null or no answer
  // an empty list.
  if (answer && answer->is_string()) paths.emplace_back(answer->get<std::string>());
  if (answer && answer->is_array())
    for (const Json& path : *answer) paths.emplace_back(path.get<std::string>());
  done(std::move(paths));
}

void ScriptedDialogs::save_file(platform::shell::SaveDialogOptions options,
                                std::function<void(std::optional<std::filesystem::path>)> done) {
  const auto answer = next("save", {{"title", options.title},
                                    {"defaultName", options.default_name},
                                    {"filters", filters_json(options.filters)}});
  if (answer && answer->is_string()) return done(std::filesystem::path(answer->get<std::string>()));
  done(std::nullopt);
}

void ScriptedDialogs::ask(std::string title, std::string message, std::function<void(bool)> done) {
  const auto answer = next("ask", {{"title", title}, {"message", message}});
  done(answer && answer->is_boolean() && answer->get<bool>());
}

void ScriptedDialogs::message(std::string title, std::string message, std::function<void()> done) {
  next("message", {{"title", title}, {"message", message}});
  done();
}

void RecordingOpener::open_url(const std::string& url) {
  output_.line({{"opened", url}});
}

void RecordingOpener::reveal(const std::filesystem::path& path) {
  output_.line({{"revealed", path.string()}});
}

}  // namespace palomire::e2e
