// Runs work on the window's main thread; callable from any thread.
#pragma once

#include <functional>

namespace platform::shell {

class Executor {
 public:
  virtual ~Executor() = default;
  // Queues `work` for the main thread; returns at once. Work posted from one thread runs in
  // the order it was posted.
  virtual void post(std::function<void()> work) = 0;
  // True on the thread that runs posted work.
  virtual bool on_main_thread() const = 0;
};

}  // namespace platform::shell
