// Entry point of Palomire Setup.
#include <cstdio>
#include <exception>

#include <openssl/ssl.h>

#include "corvane/util/error.hpp"
#include "platform/tasks/tasks.hpp"
#include "src/lib/run.hpp"
#include "src/lib/setup.hpp"

int main() {
  // Until the setup hook sends panics to the log, they go to the standard error stream.
  platform::tasks::set_panic_handler([](const platform::tasks::Panic& panic) {
    std::fprintf(stderr, "thread '%s' panicked at %s:\n%s\n", panic.thread.c_str(), panic.location.c_str(),
                 panic.message.c_str());
  });
  if (OPENSSL_init_ssl(0, nullptr) != 1) palomire::stop_process("Failed to install the TLS crypto provider");
  try {
    corvane::install_error_report_hooks();
  } catch (const std::exception&) {
    palomire::stop_process("Failed to initialize error reporting");
  }
  return palomire::run();
}
