/*
 * Carries calls, answers and events between the page's scripts and the program. A page message
 * enters through receive, is sorted by kind in handle, and a call goes on to a registered
 * operation or to the fallback handler. The answer travels in a Responder, which sends one script
 * through the Outbox to the main thread. Events reach native listeners first and then the page, if
 * it listens. The operation table and the page's listener counts have no lock, so they belong to
 * the main thread, while the outbox and the native listeners are guarded by mutexes.
 */
#include "platform/shell/bridge.hpp"

#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/tasks/tasks.hpp"

namespace platform::shell {

namespace {

constexpr std::string_view kTarget = "platform::shell::bridge";
constexpr std::string_view kUnansweredTemplate = "Command {} returned no answer";

std::string text_member(const Json& message, const char* key) {
  const auto found = message.find(key);
  if (found == message.end() || !found->is_string())
    throw std::invalid_argument(fmt::format("bridge message without text member {}", key));
  return found->get<std::string>();
}

}  // namespace

// Non-ASCII characters are escaped, which keeps the JSON valid as script source, and invalid UTF-8
// is replaced instead of throwing. A typical result is
// window.__PALOMIRE_DELIVER__({"id":3,"ok":true,"value":null});
std::string page_call_script(std::string_view function_name, const Json& message) {
  return fmt::format("window.{}({});", function_name,
                     message.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace));
}

// May be called from any thread. The closed flag is tested twice: here to avoid useless work, and
// again on the main thread, because close() can happen while the script waits in the queue.
void Outbox::send(std::string script) {
  {
    const std::lock_guard lock(mutex_);
    if (closed_) return;
  }
  executor_->post([self = shared_from_this(), script = std::move(script)] {
    std::function<void(const std::string&)> run;
    {
      const std::lock_guard lock(self->mutex_);
      if (self->closed_) return;
      run = self->run_script_;
    }
    // The function is called on a copy and without the lock, so it may reach the outbox again
    // without deadlocking.
    run(script);
  });
}

// Runs the script at once, ahead of anything still queued, so it is meant for callers already on
// the main thread.
void Outbox::run_now(const std::string& script) {
  std::function<void(const std::string&)> run;
  {
    const std::lock_guard lock(mutex_);
    if (closed_) return;
    run = run_script_;
  }
  run(script);
}

void Outbox::close() {
  const std::lock_guard lock(mutex_);
  closed_ = true;
}

// The call held so far is rejected before it is overwritten; otherwise its page promise would
// never settle.
Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    if (!answered()) answer(false, fmt::format(kUnansweredTemplate, name_));
    outbox_ = std::move(other.outbox_);
    id_ = std::move(other.id_);
    name_ = std::move(other.name_);
  }
  return *this;
}

Responder::~Responder() {
  if (!answered()) answer(false, fmt::format(kUnansweredTemplate, name_));
}

void Responder::resolve(Json value) {
  if (answered()) throw std::logic_error("call " + name_ + " answered twice");
  answer(true, std::move(value));
}

void Responder::reject(Json value) {
  if (answered()) throw std::logic_error("call " + name_ + " answered twice");
  answer(false, std::move(value));
}

// outbox_ is emptied before sending, so the responder gives up its link with its one answer. The
// local pointer keeps the outbox alive for the send.
void Responder::answer(bool ok, Json value) {
  Json message = Json::object();
  message["id"] = std::move(id_);
  message["ok"] = ok;
  message["value"] = std::move(value);
  const std::shared_ptr<Outbox> outbox = std::move(outbox_);
  outbox_ = nullptr;
  outbox->send(page_call_script("__PALOMIRE_DELIVER__", message));
}

Bridge::Bridge(Executor& executor, std::function<void(const std::string&)> run_script,
               PermissionSet permissions)
    : executor_(executor),
      run_script_(std::move(run_script)),
      outbox_(std::make_shared<Outbox>(executor, run_script_)),
      permissions_(std::move(permissions)) {}

// Responders may outlive the bridge, since they share the outbox; closing it turns their late
// answers into no-ops.
Bridge::~Bridge() {
  outbox_->close();
}

// Registering a name again replaces the earlier operation.
void Bridge::add_operation(std::string name, Operation operation) {
  operations_.insert_or_assign(std::move(name), std::move(operation));
}

// Parsing reports bad text through a discarded value instead of an exception. A malformed message
// that carries an id is rejected to the page with the reason, and the id goes back as it came,
// even if its type was the fault; without an id there is nobody to answer.
void Bridge::receive(std::string_view text) {
  Json message = Json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) {
    platform::log::warn(kTarget, "dropped a page message that is not a JSON object");
    return;
  }
  try {
    handle(message);
  } catch (const std::invalid_argument& error) {
    const auto id = message.find("id");
    if (id == message.end()) {
      platform::log::warn(kTarget, "dropped a page message: {}", error.what());
      return;
    }
    Responder(outbox_, *id, "").reject(error.what());
  }
}

void Bridge::handle(const Json& message) {
  const auto id = message.find("id");
  if (id == message.end() || !(id->is_number_integer() || id->is_string()))
    throw std::invalid_argument("bridge message without id");
  const std::string kind = text_member(message, "kind");
  std::string name = text_member(message, "name");
  // The page sends arguments and event payloads as JSON text.
  const auto payload_member = message.find("payload");
  Json payload;
  if (payload_member != message.end() && payload_member->is_string()) {
    payload = Json::parse(payload_member->get<std::string>(), nullptr, false);
    if (payload.is_discarded()) throw std::invalid_argument("bridge message payload is not JSON text");
  } else if (payload_member != message.end()) {
    payload = *payload_member;
  }

  if (kind == "invoke") {
    invoke(*id, std::move(name), std::move(payload));
  } else if (kind == "listen") {
    // Counts registrations per event: after two listens, the first unlisten leaves 1 and events
    // still flow, and the second removes the entry. An unlisten for an unknown event changes
    // nothing and is still answered.
    ++page_listeners_[name];
    Responder(outbox_, *id, name).resolve(nullptr);
  } else if (kind == "unlisten") {
    const auto found = page_listeners_.find(name);
    if (found != page_listeners_.end() && --found->second <= 0) page_listeners_.erase(found);
    Responder(outbox_, *id, name).resolve(nullptr);
  } else if (kind == "emit") {
    deliver_event(name, payload);
    Responder(outbox_, *id, name).resolve(nullptr);
  } else {
    throw std::invalid_argument("bridge message of unknown kind " + kind);
  }
}

// Registered operations take precedence over the fallback handler. The responder exists from the
// start, so every way out of here leaves the call with an owner that answers it.
void Bridge::invoke(const Json& id, std::string name, Json payload) {
  Responder responder(outbox_, id, name);
  if (const auto operation = operations_.find(name); operation != operations_.end()) {
    if (!permissions_.allows(name)) {
      responder.reject(fmt::format("{} not allowed on this window", name));
      return;
    }
    try {
      operation->second(payload, std::move(responder));
    } catch (const std::exception&) {
      // The outermost frame of the main thread's work: a panic. The dropped responder has
      // already rejected the call.
      platform::tasks::handle_panic(std::current_exception());
    }
    return;
  }
  // A missing or null payload becomes an empty object, so the handler can look up members without
  // a null check.
  Invocation invocation{name, payload.is_null() ? Json::object() : std::move(payload), std::move(responder)};
  bool handled = false;
  if (invoke_handler_) {
    try {
      handled = invoke_handler_(invocation);
    } catch (const std::exception& error) {
      platform::tasks::handle_panic(std::current_exception());
      handled = true;
      // The handler may have answered before it threw, and a second answer would raise
      // logic_error.
      if (!invocation.responder.answered()) invocation.responder.reject(error.what());
    }
  }
  if (!handled) invocation.responder.reject(fmt::format(kNotFoundTemplate, name));
}

void Bridge::reset_page() {
  page_listeners_.clear();
  // The new page numbers its calls from 1 again, so a late answer to the old page could settle
  // one of its calls.
  outbox_->close();
  // Responders of the old page still hold the closed outbox. A late answer to its call 3 is
  // dropped there and cannot settle call 3 of the new page.
  outbox_ = std::make_shared<Outbox>(executor_, run_script_);
}

// Delivery is posted, so this works from any thread. The weak pointer lets queued events expire
// with the bridge instead of keeping it alive.
void Bridge::emit(std::string event, Json payload) {
  executor_.post([weak = weak_from_this(), event = std::move(event), payload = std::move(payload)] {
    if (const auto bridge = weak.lock()) bridge->deliver_event(event, payload);
  });
}

void Bridge::deliver_event(const std::string& event, const Json& payload) {
  // Listeners are collected under the lock and called without it, so one may call listen or
  // unlisten. Shared ownership keeps a listener alive if it is removed meanwhile; it still gets
  // this event.
  std::vector<std::shared_ptr<Listener>> targets;
  {
    const std::lock_guard lock(listeners_mutex_);
    for (const auto& [id, entry] : listeners_)
      if (entry.first == event) targets.push_back(entry.second);
  }
  for (const auto& listener : targets) (*listener)(payload);
  if (page_listeners_.contains(event)) {
    Json message = Json::object();
    message["event"] = event;
    message["payload"] = payload;
    // Already on the main thread in emission order: an answer sent after this event by the
    // same thread is still queued behind it.
    outbox_->run_now(page_call_script("__PALOMIRE_EVENT__", message));
  }
}

std::uint64_t Bridge::listen(std::string event, Listener listener) {
  const std::lock_guard lock(listeners_mutex_);
  // The counter only rises, so the id of a removed listener is not handed to a later one.
  const std::uint64_t id = next_listener_++;
  listeners_.emplace(id, std::make_pair(std::move(event), std::make_shared<Listener>(std::move(listener))));
  return id;
}

void Bridge::unlisten(std::uint64_t id) {
  const std::lock_guard lock(listeners_mutex_);
  listeners_.erase(id);
}

}  // namespace platform::shell
