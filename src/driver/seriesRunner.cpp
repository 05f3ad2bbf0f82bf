#include "seriesRunner.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "../common/Host.h"
#include "../common/WorkerGroup.h"
#include "SeriesWorkspace.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::size_t kPollPoints = 256, kClockPoints = 16;
const double kPollSeconds = 0.05;

// On R's thread every point advances the bar. Asking R for a pending interrupt costs far more
// than a cheap point, so it is asked at the start of every series and then every kPollPoints
// points, or sooner once kPollSeconds have passed (the clock read every kClockPoints points),
// so that slow points with many derivatives still answer promptly.
class SerialMonitor : public PointMonitor {
 public:
  explicit SerialMonitor(ProgressBar* bar) : mBar(bar) {}
  void atSeries() { check(); }
  void atPoint() override {
    if (mBar != nullptr) mBar->step();
    ++mPoints;
    if (mPoints >= kPollPoints) return check();
    if (mPoints % kClockPoints == 0 &&
        Clock::now() - mLast >= std::chrono::duration<double>(kPollSeconds))
      check();
  }

 private:
  void check() {
    velmora::host::checkInterrupt();
    mPoints = 0;
    mLast = Clock::now();
  }

  ProgressBar* mBar;
  std::size_t mPoints = 0;
  Clock::time_point mLast = Clock::now();
};

// Unwinds a worker's series when the pass has been abandoned.
struct StopRequested {};

class StopMonitor : public PointMonitor {
 public:
  explicit StopMonitor(const std::atomic<bool>& stop) : mStop(stop) {}
  void atPoint() override {
    if (mStop.load(std::memory_order_relaxed)) throw StopRequested();
  }

 private:
  const std::atomic<bool>& mStop;
};

// Series [from, to), run by one worker. `completed` results are valid; `error` is what the next
// series threw. The padding keeps what one block's worker writes off the cache lines of the
// next block's.
struct Block {
  std::size_t from = 0, to = 0;
  std::vector<SeriesResult> results;
  std::size_t completed = 0;
  std::exception_ptr error;
  bool done = false;  // guarded by the pass's mutex
  char padding[64];
};

// The smallest block of a pass of equal-cost blocks, in points: below it a block's bookkeeping
// (a lock, a wake-up, its results) would show beside its series.
const std::size_t kMinBlockCost = 96;

// Blocks of seriesPerTask series, or (0) blocks whose cost (points plus one per series) is a
// fixed share of what is left: large ones first, small ones at the end, so that the threads
// finish together even when the series are uneven or a thread loses its core for a while.
std::vector<Block> makeBlocks(const OUsuper& model, unsigned threads,
                              unsigned seriesPerTask) {
  const std::size_t n = model.data.size();
  std::vector<Block> blocks;
  std::size_t left = 0;
  if (seriesPerTask == 0)
    for (std::size_t s = 0; s < n; ++s) left += model.data[s].size() + 1;
  const std::size_t share = 4 * static_cast<std::size_t>(threads);
  std::size_t s = 0;
  while (s < n) {
    Block block;
    block.from = s;
    if (seriesPerTask > 0) {
      s += std::min<std::size_t>(seriesPerTask, n - s);
    } else {
      const std::size_t target = std::max(kMinBlockCost, left / share);
      std::size_t cost = 0;
      while (s < n && cost < target) cost += model.data[s++].size() + 1;
      left -= std::min(left, cost);
    }
    block.to = s;
    blocks.push_back(std::move(block));
  }
  return blocks;
}

class ParallelPass {
 public:
  // The calling thread takes blocks too (takeBlock), so threads - 1 pooled workers are asked.
  ParallelPass(const OUsuper& model, const PassSetup& setup, std::vector<Block>& blocks,
               unsigned threads, const driftAlgebra* algebra)
      : mModel(model), mSetup(setup), mBlocks(blocks), mAlgebra(algebra) {
    const unsigned nWorkers =
        static_cast<unsigned>(std::min<std::size_t>(threads - 1, blocks.size()));
    mWorkers.reset(new velmora::WorkerGroup(nWorkers, [this] { work(); }));
  }
  // Whatever way the main thread leaves, no worker outlives the pass.
  ~ParallelPass() {
    mStop.store(true);
    mWorkers.reset();
  }
  ParallelPass(const ParallelPass&) = delete;
  ParallelPass& operator=(const ParallelPass&) = delete;

  // Waits until block b is done or a short while has passed.
  bool waitFor(std::size_t b) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mDone.wait_for(lock, std::chrono::milliseconds(20),
                          [this, b] { return mBlocks[b].done; });
  }
  bool isDone(std::size_t b) {
    std::lock_guard<std::mutex> lock(mMutex);
    return mBlocks[b].done;
  }

  // Runs the next block not yet taken, on the calling thread with its own monitor; false when
  // none is left. An interrupt raised by the monitor leaves at once.
  bool takeBlock(PointMonitor& monitor, SeriesWorkspace& work) {
    const std::size_t b = mNext.fetch_add(1);
    if (b >= mBlocks.size()) return false;
    finishBlock(b, monitor, work);
    return true;
  }

 private:
  void work() {
    StopMonitor monitor(mStop);
    SeriesWorkspace workspace;
    workspace.algebra = mAlgebra;
    for (;;) {
      const std::size_t b = mNext.fetch_add(1);
      if (b >= mBlocks.size() || mStop.load()) return;
      finishBlock(b, monitor, workspace);
    }
  }

  void finishBlock(std::size_t b, PointMonitor& monitor, SeriesWorkspace& work) {
    Block& block = mBlocks[b];
    // Blocks after a failure or an error are never read.
    if (b <= mFirstBad.load()) runBlock(block, b, monitor, work);
    {
      std::lock_guard<std::mutex> lock(mMutex);
      block.done = true;
    }
    mDone.notify_one();
  }

  void runBlock(Block& block, std::size_t b, PointMonitor& monitor, SeriesWorkspace& work) {
    block.results.resize(block.to - block.from);
    // counted here and stored once: the block's cache line is written at its end alone
    std::size_t completed = 0;
    try {
      for (std::size_t s = block.from; s < block.to; ++s) {
        SeriesResult& result = block.results[s - block.from];
        mModel.estimateSeries(mSetup, static_cast<unsigned>(s), result, monitor, work);
        ++completed;
        if (result.failed) {
          block.completed = completed;
          markBad(b);
          return;
        }
      }
    } catch (const StopRequested&) {
    } catch (const velmora::Interrupted&) {
      block.completed = completed;
      throw;
    } catch (...) {
      block.error = std::current_exception();
      markBad(b);
    }
    block.completed = completed;
  }

  void markBad(std::size_t b) {
    std::size_t seen = mFirstBad.load();
    while (b < seen && !mFirstBad.compare_exchange_weak(seen, b)) {
    }
  }

  const OUsuper& mModel;
  const PassSetup& mSetup;
  std::vector<Block>& mBlocks;
  const driftAlgebra* mAlgebra;  // the pass's, shared by the workers
  std::atomic<std::size_t> mNext{0};
  std::atomic<std::size_t> mFirstBad{std::numeric_limits<std::size_t>::max()};
  // Read at every point of every worker: on a cache line of its own, so that taking a block
  // (mNext) or finishing one (mMutex) does not evict it from every core.
  alignas(64) std::atomic<bool> mStop{false};
  alignas(64) std::mutex mMutex;
  std::condition_variable mDone;
  std::unique_ptr<velmora::WorkerGroup> mWorkers;  // last: closed before the members it uses
};

}  // namespace

SeriesSchedule hostSchedule(const OUsuper& model) {
  SeriesSchedule schedule;
  // A pass started off R's thread stays on its thread: workers do not start workers.
  schedule.threads = velmora::host::onMainThread() ? velmora::host::threads() : 1;
  schedule.seriesPerTask = model.grainSize;
  return schedule;
}

double passWork(const OUsuper& model, const PassSetup& setup) {
  std::size_t points = 0;
  for (const std::vector<seriesPoint>& series : model.data) points += series.size() + 1;
  const double n = static_cast<double>(setup.p.drift.n_rows);
  const double records = 1.0 + setup.dParams.size() + setup.ddParams.size();
  return static_cast<double>(points) * (1.0 + n * n * n) * records;
}

bool runSeries(const OUsuper& model, const PassSetup& setup, PassReduction& reduction,
               ProgressBar* bar, const SeriesSchedule& schedule) {
  const std::size_t n = model.data.size();
  const bool threaded =
      schedule.threads > 1 && n > 1 &&
      (schedule.seriesPerTask > 0 || passWork(model, setup) >= schedule.serialWork);

  // Built once for the pass and read by every thread; where building fails, each series'
  // filter fails as it would on its own (a diffuse start builds filters of its own).
  std::unique_ptr<const driftAlgebra> algebra;
  if (!setup.p.hasDiffuseStart()) {
    try {
      algebra = passAlgebra(setup);
    } catch (const std::runtime_error&) {
    }
  }
  SeriesWorkspace work;  // R's thread's, for its series and its blocks
  work.algebra = algebra.get();
  if (!threaded) {
    SerialMonitor serialMonitor(bar);
    SeriesResult result;
    for (std::size_t s = 0; s < n; ++s) {
      serialMonitor.atSeries();
      model.estimateSeries(setup, static_cast<unsigned>(s), result, serialMonitor, work);
      if (!reduction.add(result)) return false;
    }
    return true;
  }

  // Asked once before the workers start: the blocks may all finish before R's thread would poll.
  velmora::host::checkInterrupt();
  std::vector<Block> blocks = makeBlocks(model, schedule.threads, schedule.seriesPerTask);
  ParallelPass pass(model, setup, blocks, schedule.threads, algebra.get());
  // R's thread works on blocks as well and polls at every point of its own; once no block is
  // left it waits for the workers' and polls between waits.
  SerialMonitor callerMonitor(nullptr);
  std::size_t b = 0;
  while (b < blocks.size()) {
    if (!pass.isDone(b) && !pass.takeBlock(callerMonitor, work)) {
      pass.waitFor(b);
      velmora::host::checkInterrupt();
    }
    for (; b < blocks.size() && pass.isDone(b); ++b) {
      Block& block = blocks[b];
      for (std::size_t k = 0; k < block.completed; ++k) {
        SeriesResult& done = block.results[k];
        if (bar != nullptr) bar->step(done.pointsReached);
        if (!reduction.add(done)) return false;
      }
      if (block.error) std::rethrow_exception(block.error);
      std::vector<SeriesResult>().swap(block.results);
    }
  }
  return true;
}
