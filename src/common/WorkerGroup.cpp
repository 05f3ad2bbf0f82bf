/*
 * Counts running bodies under one mutex, so that closing can turn late tasks away and wait for
 * started ones.
 */
#include "WorkerGroup.h"

#include <utility>

#include "Host.h"

namespace velmora {

WorkerGroup::WorkerGroup(unsigned n, std::function<void()> body)
    : mState(std::make_shared<State>()) {
  mState->body = std::move(body);
  if (n == 0) return;
  std::shared_ptr<State> state = mState;
  host::postWorkers(n, [state] {
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      if (state->closed) return;
      ++state->running;
    }
    // Runs unlocked so that bodies can overlap.
    state->body();
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      --state->running;
    }
    state->idle.notify_all();
  });
}

WorkerGroup::~WorkerGroup() {
  std::unique_lock<std::mutex> lock(mState->mutex);
  mState->closed = true;
  // Waiting releases the mutex, which finishing workers need to lower the count.
  mState->idle.wait(lock, [this] { return mState->running == 0; });
}

}  // namespace velmora
