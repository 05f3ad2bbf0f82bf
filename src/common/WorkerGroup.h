// A share of one pass run by pooled worker threads (host::postWorkers). The workers may start
// late: one that starts after the group has closed returns at once without calling the body, so
// closing waits only for the bodies that are running, never for a pooled thread to wake up.
#ifndef VELMORA_COMMON_WORKERGROUP_H
#define VELMORA_COMMON_WORKERGROUP_H

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace velmora {

class WorkerGroup {
 public:
  // Calls body on up to n pooled workers. body must not throw.
  WorkerGroup(unsigned n, std::function<void()> body);
  // Closes the group and returns once every body that started has returned.
  ~WorkerGroup();
  WorkerGroup(const WorkerGroup&) = delete;
  WorkerGroup& operator=(const WorkerGroup&) = delete;

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable idle;
    bool closed = false;
    unsigned running = 0;
    std::function<void()> body;
  };
  // Shared with the posted tasks: a task that outlives the group only reads `closed`.
  std::shared_ptr<State> mState;
};

}  // namespace velmora

#endif
