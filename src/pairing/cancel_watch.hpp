// Ends a blocked exchange with the phone when a selection is cancelled: the connection's socket is
// shut down, so a read or write waiting on it fails at once.
#pragma once

#include "platform/tasks/tasks.hpp"
#include "tethra/stream.hpp"

namespace palomire {

class CancelWatch {
 public:
  // Watches the socket under `stream`, which must still be the plain socket (TLS keeps the same
  // socket). The watch holds a duplicate descriptor, so the socket cannot be closed and its number
  // reused while a cancellation may still reach it.
  CancelWatch(const platform::tasks::CancellationToken& token, const tethra::Stream* stream);
  ~CancelWatch();
  CancelWatch(const CancelWatch&) = delete;
  CancelWatch& operator=(const CancelWatch&) = delete;

 private:
  int fd_ = -1;
  platform::tasks::CancelRegistration registration_;
};

}  // namespace palomire
