// The state that outlives a single command: each piece is one lock around one optional value,
// held only to take, replace or copy the value, never while waiting for the phone or network.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "src/lib/app_error.hpp"

namespace palomire {

template <class T>
class SharedValue {
 public:
  // A copy of the value; readers work on it, so later changes do not reach them.
  std::optional<T> copy() const {
    const std::lock_guard lock(mutex_);
    return value_;
  }
  // Takes the value out, leaving the state empty.
  std::optional<T> take() {
    const std::lock_guard lock(mutex_);
    return std::exchange(value_, std::nullopt);
  }
  // Puts `value` in (or empties the state) and gives back what was there.
  std::optional<T> replace(std::optional<T> value) {
    const std::lock_guard lock(mutex_);
    return std::exchange(value_, std::move(value));
  }
  // Puts `value` in only when `condition(current value)` holds, judged under the same lock, so no
  // other change can come between the test and the replacement. True when it replaced.
  template <class Condition>
  bool replace_if(Condition condition, std::optional<T> value) {
    const std::lock_guard lock(mutex_);
    if (!condition(std::as_const(value_))) return false;
    value_ = std::move(value);
    return true;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<T> value_;
};

template <class Session>
class SideloaderGuard;

// The signed-in session. It is held by pointer so the state can be declared, registered and
// emptied where the session type is only declared.
template <class Session>
class BasicSideloaderState {
 public:
  // Stores a new session (a sign-in); the one stored before is dropped.
  void store(std::shared_ptr<Session> session) {
    std::shared_ptr<Session> previous;
    {
      const std::lock_guard lock(mutex_);
      previous = std::exchange(session_, std::move(session));
    }
  }
  // Empties the state (a sign-out); a lent session is not affected and comes back later.
  void clear() { store(nullptr); }
  bool signed_in() const {
    const std::lock_guard lock(mutex_);
    return session_ != nullptr;
  }

 private:
  friend class SideloaderGuard<Session>;
  template <class S>
  friend SideloaderGuard<S> try_take_sideloader(BasicSideloaderState<S>& state);
  template <class S>
  friend std::string sideloader_account_text(const BasicSideloaderState<S>& state);

  mutable std::mutex mutex_;
  std::shared_ptr<Session> session_;
};

// The borrowed session. While it exists nobody else can reach the session; destroying it gives
// the session back (on success, error or unwinding), replacing whatever was stored meanwhile.
// An empty guard (nothing was stored) gives nothing back.
template <class Session>
class SideloaderGuard {
 public:
  SideloaderGuard(BasicSideloaderState<Session>& state, std::shared_ptr<Session> session)
      : state_(&state), session_(std::move(session)) {}
  SideloaderGuard(SideloaderGuard&& other) noexcept
      : state_(other.state_), session_(std::exchange(other.session_, nullptr)) {}
  SideloaderGuard& operator=(SideloaderGuard&&) = delete;
  SideloaderGuard(const SideloaderGuard&) = delete;
  ~SideloaderGuard() { give_back(); }

  explicit operator bool() const { return session_ != nullptr; }
  Session& operator*() const { return *session_; }
  Session* operator->() const { return session_.get(); }

  // Returns the session now instead of at destruction.
  void give_back() {
    if (session_ == nullptr) return;
    std::shared_ptr<Session> replaced;
    {
      const std::lock_guard lock(state_->mutex_);
      replaced = std::exchange(state_->session_, std::move(session_));
    }
    session_ = nullptr;
    // A session signed in while this one was lent is dropped here, outside the lock.
  }

 private:
  BasicSideloaderState<Session>* state_;
  std::shared_ptr<Session> session_;
};

// Lends the session out of the state; the guard is empty when none is stored (or it is lent).
template <class Session>
SideloaderGuard<Session> try_take_sideloader(BasicSideloaderState<Session>& state) {
  std::shared_ptr<Session> session;
  {
    const std::lock_guard lock(state.mutex_);
    session = std::exchange(state.session_, nullptr);
  }
  return SideloaderGuard<Session>(state, std::move(session));
}

// Lends the session for a command's whole run. Throws AppError NotLoggedIn when none is
// stored, also while another command holds it.
template <class Session>
SideloaderGuard<Session> take_sideloader(BasicSideloaderState<Session>& state) {
  auto guard = try_take_sideloader(state);
  if (!guard) throw AppError::not_logged_in();
  return guard;
}

// The stored session's account text (the Apple ID); empty when none is stored or it is lent.
// The session type provides `account_text()`.
template <class Session>
std::string sideloader_account_text(const BasicSideloaderState<Session>& state) {
  const std::lock_guard lock(state.mutex_);
  return state.session_ != nullptr ? std::string{state.session_->account_text()} : std::string{};
}

}  // namespace palomire
