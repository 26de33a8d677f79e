/*
 * Turns the callback-based save dialog into a blocking call by posting it to the executor and
 * waiting on a future for the answer.
 */
#include "platform/shell/app.hpp"

#include <future>

namespace platform::shell {

std::optional<std::filesystem::path> AppHandle::save_file_dialog(SaveDialogOptions options) const {
  if (executor_->on_main_thread())
    throw std::logic_error("save_file_dialog waits, so not on the main thread");
  // Shared because std::function needs a copyable callable, and a promise can only be moved.
  auto answer = std::make_shared<std::promise<std::optional<std::filesystem::path>>>();
  auto result = answer->get_future();
  executor_->post([dialogs = dialogs_, options = std::move(options), answer]() mutable {
    dialogs->save_file(std::move(options), [answer](std::optional<std::filesystem::path> path) {
      answer->set_value(std::move(path));
    });
  });
  return result.get();
}

}  // namespace platform::shell
