// The program behind a browser: the real setup hook, shared states, command dispatcher, plugins
// and embedded page, with the page served over a guarded loopback bridge instead of the window.
// Test-only.
//
// Usage: palomire-setup-bridge --client-script bridge_client.js --delivered delivered.jsonl
// The environment chooses the application-data folder and the phone (XDG_DATA_HOME,
// USBMUXD_SOCKET_ADDRESS), as for the program.
//
// Standard output, one JSON object per line: first {"ready": {"url", "token"}}, then what the
// desktop would have seen ({"dialog": ...}, {"opened": url}, {"revealed": path}), refused
// requests ({"refused": {"target", "reason"}}) and answers to the control lines.
// Standard input, one JSON object per line (end of input stops the harness):
//   {"op": "dialog", "kind": "open" | "save" | "ask" | "message", "answer": ...}
//   {"op": "has_command", "command": name} -> {"has_command": name, "answer": {ok, value}}, the
//        answer a call of it draws when it is not in the command table ({ok: true} otherwise)
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include "corvane/util/error.hpp"
#include "platform/config/paths.hpp"
#include "platform/shell/bridge.hpp"
#include "platform/shell/plugins.hpp"
#include "platform/shell/updater.hpp"
#include "src/lib/dispatcher.hpp"
#include "src/lib/run.hpp"
#include "src/lib/setup.hpp"
#include "tests/e2e/bridge/backends.hpp"
#include "tests/e2e/bridge/page_server.hpp"

namespace palomire::e2e {
namespace {

constexpr const char* kManifestUrl = "harness://update/latest.json";

[[noreturn]] void fail(const std::string& text) {
  std::fprintf(stderr, "palomire-setup-bridge: %s\n", text.c_str());
  std::_Exit(2);
}

std::string random_token() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) fail("no random bytes for the session token");
  std::string out;
  for (const unsigned char byte : bytes) out += fmt::format("{:02x}", byte);
  return out;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The bridge hands the page "window.<function>(<JSON>);"; the page's client takes data only,
// so the call is sent as {"call": "deliver" | "event", "message": <JSON>}.
Json page_wire(const std::string& script) {
  static constexpr std::string_view kPrefix = "window.";
  const auto open = script.find('(');
  if (!script.starts_with(kPrefix) || open == std::string::npos || !script.ends_with(");"))
    throw std::invalid_argument("unexpected page script");
  const std::string function = script.substr(kPrefix.size(), open - kPrefix.size());
  const char* call = function == "__PALOMIRE_DELIVER__" ? "deliver"
                     : function == "__PALOMIRE_EVENT__" ? "event"
                                                        : nullptr;
  if (call == nullptr) throw std::invalid_argument("unexpected page function " + function);
  return {{"call", call}, {"message", Json::parse(script.substr(open + 1, script.size() - open - 3))}};
}

// Reports a manifest of the running version: the real updater then finds nothing to install.
std::vector<std::uint8_t> current_manifest(const std::string& url) {
  if (url != kManifestUrl) throw platform::shell::UpdateError("no such file on the test update host");
  const Json manifest = {
      {"version", kVersion},
      {"notes", ""},
      {"pub_date", "2026-01-01T00:00:00Z"},
      {"platforms", {{platform::shell::kUpdatePlatform, {{"url", kManifestUrl}, {"signature", ""}}}}}};
  const std::string text = manifest.dump();
  return {text.begin(), text.end()};
}

struct Options {
  std::string client_script;
  std::string delivered;
};

Options parse_options(int argc, char** argv) {
  Options options;
  for (int index = 1; index + 1 < argc; index += 2) {
    const std::string key = argv[index];
    if (key == "--client-script")
      options.client_script = argv[index + 1];
    else if (key == "--delivered")
      options.delivered = argv[index + 1];
    else
      fail("unknown option " + key);
  }
  if (options.client_script.empty() || options.delivered.empty())
    fail("usage: palomire-setup-bridge --client-script FILE --delivered FILE");
  return options;
}

bool has_command(const std::string& name) {
  for (const Command& command : command_table())
    if (command.name == name) return true;
  return false;
}

void control(const std::string& line, ScriptedDialogs& dialogs, LineOutput& output) {
  const Json message = Json::parse(line, nullptr, false);
  if (!message.is_object() || !message.contains("op"))
    return output.line({{"error", "unreadable control line"}});
  const std::string op = message.value("op", "");
  if (op == "dialog") {
    dialogs.script(message.value("kind", ""), message.contains("answer") ? message["answer"] : Json());
    output.line({{"scripted", message.value("kind", "")}});
  } else if (op == "has_command") {
    const std::string name = message.value("command", "");
    const Json answer =
        has_command(name)
            ? Json{{"ok", true}, {"value", nullptr}}
            : Json{{"ok", false}, {"value", fmt::format(platform::shell::kNotFoundTemplate, name)}};
    output.line({{"has_command", name}, {"answer", answer}});
  } else {
    output.line({{"error", "unknown control op " + op}});
  }
}

int run(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  if (OPENSSL_init_ssl(0, nullptr) != 1) fail("cannot start the TLS layer");
  corvane::install_error_report_hooks();

  LineOutput output;
  auto executor = std::make_shared<LoopExecutor>();
  auto dialogs = std::make_shared<ScriptedDialogs>(output);
  std::ofstream delivered(options.delivered, std::ios::app);
  if (!delivered) fail("cannot write " + options.delivered);

  std::shared_ptr<platform::shell::Bridge> bridge;
  const std::string token = random_token();
  PageServer server(
      platform::shell::page_assets(), read_file(options.client_script), token,
      {.page_connected = [&] { executor->post([&] { bridge->reset_page(); }); },
       .page_message = [&](std::string text) { executor->post([&, text] { bridge->receive(text); }); },
       .refused =
           [&](std::string_view target, std::string_view reason) {
             output.line({{"refused", {{"target", target}, {"reason", reason}}}});
           }});

  // Runs on the main thread, in the order the bridge sends.
  bridge = std::make_shared<platform::shell::Bridge>(
      *executor,
      [&](const std::string& script) {
        const Json wire = page_wire(script);
        delivered << wire["message"].dump(-1, ' ', false, Json::error_handler_t::replace) << '\n'
                  << std::flush;
        server.send(wire.dump(-1, ' ', true, Json::error_handler_t::replace));
      },
      platform::shell::PermissionSet::main_window());
  const platform::shell::AppHandle app(bridge, std::make_shared<platform::shell::StateRegistry>(), dialogs,
                                       executor);

  // The plugins in the program's order, over the test's desktop.
  platform::shell::add_process_plugin(*bridge, [&] { output.line({{"restart", true}}); });
  platform::shell::add_updater_plugin(*bridge, [] {
    return platform::shell::Updater({kManifestUrl, "", kVersion, "/nonexistent/palomire-setup"},
                                    &current_manifest);
  });
  platform::shell::add_opener_plugin(*bridge, std::make_shared<RecordingOpener>(output));
  platform::shell::add_dialog_plugin(*bridge, dialogs);
  platform::shell::add_store_plugin(*bridge, [] { return platform::config::app_data_dir(); });
  platform::shell::add_version_plugin(*bridge, kVersion);
  bridge->set_invoke_handler([&app](platform::shell::Invocation& invocation) {
    platform::shell::Call call{invocation.name, std::move(invocation.args), std::move(invocation.responder),
                               app};
    const bool handled = invoke_handler(call);
    if (!handled) invocation.responder = std::move(call.responder);
    return handled;
  });

  setup_app(app);
  server.serve();
  output.line({{"ready", {{"url", fmt::format("http://127.0.0.1:{}/", server.port())}, {"token", token}}}});

  std::thread input([&] {
    for (std::string line; std::getline(std::cin, line);)
      if (!line.empty()) control(line, *dialogs, output);
    executor->stop();
  });
  executor->run();
  server.stop();
  input.join();
  // Command tasks may still be running on their own threads; they hold references to this
  // frame, so the process ends without unwinding it.
  delivered.flush();
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace
}  // namespace palomire::e2e

int main(int argc, char** argv) {
  return palomire::e2e::run(argc, argv);
}
