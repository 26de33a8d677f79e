#include "src/pairing/cancel_watch.hpp"

#include <sys/socket.h>
#include <unistd.h>

namespace palomire {

CancelWatch::CancelWatch(const platform::tasks::CancellationToken& token, const tethra::Stream* stream) {
  const auto* socket = dynamic_cast<const tethra::SocketStream*>(stream);
  if (socket == nullptr || socket->fd() < 0) return;
  fd_ = ::dup(socket->fd());
  if (fd_ < 0) return;
  registration_ = token.on_cancel([fd = fd_] { ::shutdown(fd, SHUT_RDWR); });
}

CancelWatch::~CancelWatch() {
  // Unregister first (waiting for a running callback), then let go of the descriptor.
  registration_ = platform::tasks::CancelRegistration();
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace palomire
