/*
 * Implements the host functions with test doubles and the controls that steer them. Console text
 * from the main thread collects in one string stream, while other threads write to a sink that
 * discards it. Settings and counters are plain file-level variables without a lock, so tests set
 * them from the main thread; only the worker pool's queue and free count are guarded by a mutex.
 */
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "../../../src/common/Console.h"
#include "../../../src/common/Host.h"
#include "TestHost.h"

namespace {

const std::thread::id mainThreadId = std::this_thread::get_id();
std::ostringstream capture;
std::mt19937 generator(20261220u);
bool interruptRequested = false;
int checks = 0;
unsigned workerThreads = 1;
unsigned posted = 0;

class NullBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

}  // namespace

namespace velmora {
namespace host {

bool onMainThread() { return std::this_thread::get_id() == mainThreadId; }

std::ostream& console() {
  if (onMainThread()) return capture;
  // One buffer and stream per thread, so workers share no stream state; the buffer comes first
  // because the stream keeps a pointer to it.
  thread_local NullBuffer buffer;
  thread_local std::ostream sink(&buffer);
  return sink;
}

double normRand() {
  // A fresh distribution per call carries no cached second deviate over, so seed() alone fixes the
  // sequence that follows.
  std::normal_distribution<double> normal(0.0, 1.0);
  return normal(generator);
}

void checkInterrupt() {
  if (!onMainThread()) return;
  // Counted before the throw, so an interrupted check is included.
  ++checks;
  if (interruptRequested) throw Interrupted();
}

unsigned threads() { return workerThreads; }

// A pool of std::threads, grown until every queued task has a free thread and then kept: like
// the package's arena, a pass reuses the threads that earlier passes made. Left alive at exit.
void postWorkers(unsigned n, const std::function<void()>& task) {
  struct Pool {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::function<void()>> queue;
    std::size_t free = 0;  // threads not running a task, also those still starting
  };
  // Never deleted, because the detached threads may still be waiting on its mutex and condition at
  // exit.
  static Pool* pool = new Pool();
  std::lock_guard<std::mutex> lock(pool->mutex);
  posted += n;
  for (unsigned w = 0; w < n; ++w) pool->queue.push_back(task);
  // With one free thread and three queued tasks, two threads are started.
  for (; pool->free < pool->queue.size(); ++pool->free) {
    std::thread([] {
      std::unique_lock<std::mutex> lock(pool->mutex);
      for (;;) {
        pool->ready.wait(lock, [] { return !pool->queue.empty(); });
        std::function<void()> next = std::move(pool->queue.front());
        pool->queue.pop_front();
        --pool->free;
        lock.unlock();
        // Runs unlocked so that other workers can take tasks meanwhile; an exception escaping here
        // would end the process.
        next();
        lock.lock();
        ++pool->free;
      }
    }).detach();
  }
  pool->ready.notify_all();
}

}  // namespace host
}  // namespace velmora

namespace testhost {

std::string captured() { return capture.str(); }
void clearCaptured() {
  capture.str("");
  // Resets the stream's error flags; str("") empties only the text.
  capture.clear();
}
void seed(unsigned s) { generator.seed(s); }
void requestInterrupt(bool on) { interruptRequested = on; }
int interruptChecks() { return checks; }
void setThreads(unsigned n) { workerThreads = n; }
unsigned postedTasks() { return posted; }

ConsoleSettings::ConsoleSettings(int level, int width, int use)
    : savedLevel(debugLevel), savedWidth(screenWidth), savedUse(screenUse) {
  debugLevel = level;
  screenWidth = width;
  screenUse = use;
  clearCaptured();
}
ConsoleSettings::~ConsoleSettings() {
  debugLevel = savedLevel;
  screenWidth = savedWidth;
  screenUse = savedUse;
}

}  // namespace testhost
