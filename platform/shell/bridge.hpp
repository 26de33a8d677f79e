// The call bridge between the page and the program: calls answered exactly once, plugin
// operations under the window's permissions, and events in both directions.
//
// Wire (the page's side lives in ui/src/shell/bridge.ts):
//   page -> program: window.webkit.messageHandlers.palomire.postMessage(
//                      {id, kind: "invoke" | "emit" | "listen" | "unlisten", name, payload})
//                    payload: JSON text (the arguments object, or the event's payload), or null
//   program -> page: window.__PALOMIRE_DELIVER__({id, ok, value}) answers a message with an id;
//                    window.__PALOMIRE_EVENT__({event, payload}) delivers an event the page listens to.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/shell/executor.hpp"
#include "platform/shell/permissions.hpp"

namespace platform::shell {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view kNotFoundTemplate = "Command {} not found";

// JavaScript that hands `message` to the page's function `function_name`; JSON text is
// escaped to ASCII so no line terminator or invalid byte reaches the script.
std::string page_call_script(std::string_view function_name, const Json& message);

// Takes scripts for the page from any thread and runs them on the main thread, in order.
// Create with std::make_shared.
class Outbox : public std::enable_shared_from_this<Outbox> {
 public:
  Outbox(Executor& executor, std::function<void(const std::string&)> run_script)
      : executor_(&executor), run_script_(std::move(run_script)) {}
  void send(std::string script);
  // Runs `script` at once; main thread only, for work that has already waited its turn in the
  // main thread's queue (posting it again would let later answers overtake it).
  void run_now(const std::string& script);
  // After close() nothing more reaches the page (the window is gone).
  void close();

 private:
  std::mutex mutex_;
  Executor* executor_;
  std::function<void(const std::string&)> run_script_;
  bool closed_ = false;
};

// Answers one call of the page. Usable from any thread; a second answer is a logic error.
// A responder dropped without an answer rejects the call, so the page never waits forever.
class Responder {
 public:
  Responder(std::shared_ptr<Outbox> outbox, Json id, std::string name)
      : outbox_(std::move(outbox)), id_(std::move(id)), name_(std::move(name)) {}
  Responder(Responder&& other) noexcept = default;
  Responder& operator=(Responder&& other) noexcept;
  ~Responder();

  void resolve(Json value);
  void reject(Json value);
  bool answered() const { return outbox_ == nullptr; }
  const std::string& name() const { return name_; }

 private:
  void answer(bool ok, Json value);

  std::shared_ptr<Outbox> outbox_;
  Json id_;
  std::string name_;
};

// A call of a program command, as the bridge hands it to the invoke handler.
struct Invocation {
  std::string name;
  Json args;
  Responder responder;
};

// Create with std::make_shared: posted work holds the bridge weakly.
class Bridge : public std::enable_shared_from_this<Bridge> {
 public:
  // Returns false when it does not know the command; it then must leave the responder alone.
  using InvokeHandler = std::function<bool(Invocation&)>;
  using Operation = std::function<void(const Json& payload, Responder responder)>;
  using Listener = std::function<void(const Json& payload)>;

  Bridge(Executor& executor, std::function<void(const std::string&)> run_script, PermissionSet permissions);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  void set_invoke_handler(InvokeHandler handler) { invoke_handler_ = std::move(handler); }
  void add_operation(std::string name, Operation operation);

  // One message posted by the page (JSON text). Main thread only; the caller has already
  // checked that it came from the embedded page.
  void receive(std::string_view message);
  // The page was reloaded or left: its listeners are gone, and answers to its calls are dropped.
  void reset_page();

  // Sends an event to the page and to the program's listeners; from any thread, never blocks
  // on the main loop. Events of one thread arrive in the order they were emitted.
  void emit(std::string event, Json payload);
  // Program-side listener, called on the main thread for events of the page and of the program.
  std::uint64_t listen(std::string event, Listener listener);
  void unlisten(std::uint64_t id);

 private:
  void handle(const Json& message);
  void invoke(const Json& id, std::string name, Json payload);
  void deliver_event(const std::string& event, const Json& payload);

  Executor& executor_;
  std::function<void(const std::string&)> run_script_;
  std::shared_ptr<Outbox> outbox_;  // of the current page; main thread only
  PermissionSet permissions_;
  InvokeHandler invoke_handler_;
  std::map<std::string, Operation, std::less<>> operations_;
  std::map<std::string, int, std::less<>> page_listeners_;  // main thread only

  std::mutex listeners_mutex_;
  std::uint64_t next_listener_ = 1;
  std::map<std::uint64_t, std::pair<std::string, std::shared_ptr<Listener>>> listeners_;
};

}  // namespace platform::shell
