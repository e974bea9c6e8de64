/*
 * Judges from recent RSSI readings whether a band is near or far by comparing their median with a
 * threshold. Callers drop samples into a lock-free queue; a pass, run by the worker thread or
 * called directly, drains it, discards old samples and publishes the result through atomics that
 * the getters read without a lock. One mutex guards the kept samples, a second orders worker
 * starts and stops. The public class only forwards to its impl.
 */
#include "api/device/proximity_estimator.h"

#include <concurrentqueue/concurrentqueue.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "api/common/clock.h"
#include "api/common/log.h"
#include "api/runtime/library_threads.h"

namespace kelo {
namespace {

// Steady-clock readings: a step of the wall clock ages no sample. 32-bit millisecond readings wrap
// about every 49.7 days: ages are taken modulo 2^32.
std::int32_t now32() {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(clock::steadyMs()));
}

// The unsigned subtraction wraps: a sample stamped 2147483640 and read at -2147483640 is 16 ms
// old. The result is negative if then is the later reading, and it holds only for gaps below 2^31
// ms.
std::int64_t age(std::int32_t now, std::int32_t then) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(now) - static_cast<std::uint32_t>(then));
}

}  // namespace

class MedianThresholdEstimator::impl {
 public:
  struct RSSISample {
    std::int32_t rssi;
    std::int32_t time;
  };

  explicit impl(bool runWorker) : m_queue(192) {
    // Comes before the worker starts, so its first pass counts from construction and not from time
    // 0.
    reset();
    if (runWorker) startWorker();
  }

  bool startWorker() {
    std::lock_guard<std::mutex> lock(m_startMutex);
    if (m_started) return true;
    if (m_closed) return false;
    // Set before the thread exists; otherwise run() could read false and end at once.
    m_running.store(true);
    try {
      m_worker = std::thread([this] { run(); });
    } catch (const std::exception& e) {
      m_running.store(false);
      threadRefused("proximity estimator", e.what());
      return false;
    }
    m_started = true;
    return true;
  }

  void stopWorker() {
    std::lock_guard<std::mutex> start(m_startMutex);
    stopWorkerLocked();
  }

  ~impl() {
    std::lock_guard<std::mutex> start(m_startMutex);
    // Unlike stopWorker(), which allows a later start, this bars one for good.
    m_closed = true;
    stopWorkerLocked();
  }

  void addSample(int rssi) { m_queue.enqueue(RSSISample{rssi, now32()}); }
  int getEstimate() const { return m_estimate.load(); }
  bool hasApproached() const { return m_approached.load(); }
  bool isReady() const { return m_ready.load(); }

  // Queued and kept samples stay; they leave by age.
  void reset() {
    m_clasped.store(true);
    m_ready.store(false);
    m_approached.store(false);
    const std::int32_t now = now32();
    m_startTime.store(now);
    m_lastEvaluation.store(now);
    m_estimate.store(kNotReady);
  }

  void clearApproached() { m_approached.store(false); }
  bool setClasped(bool clasped) { return m_clasped.exchange(clasped); }

  void pass(std::int32_t timeCurrent) {
    std::lock_guard<std::mutex> lock(m_mutex);
    passLocked(timeCurrent);
  }

 private:
  void passLocked(std::int32_t timeCurrent) {
    RSSISample sample;
    while (m_queue.try_dequeue(sample)) m_rssiSamples.push_back(sample);
    // Ready needs both a sample and enough time since reset(), and then lasts until the next
    // reset().
    if (!m_ready.load() && !m_rssiSamples.empty() && age(timeCurrent, m_startTime.load()) > kReadyAfterMs)
      m_ready.store(true);
    if (!m_ready.load() || age(timeCurrent, m_lastEvaluation.load()) <= kEvaluateEveryMs) return;
    m_lastEvaluation.store(timeCurrent);
    // A sample stamped after timeCurrent has a negative age and is kept.
    std::erase_if(m_rssiSamples, [&](const RSSISample& s) { return age(timeCurrent, s.time) > kWindowMs; });
    if (m_rssiSamples.empty()) {
      // Silence counts as far, but an approach already noted stays.
      m_estimate.store(kFar);
      return;
    }
    std::vector<std::int32_t> all_valid_rssi;
    all_valid_rssi.reserve(m_rssiSamples.size());
    for (const auto& s : m_rssiSamples) all_valid_rssi.push_back(s.rssi);
    // An even count takes the upper middle: of -70, -60, -50, -40 index 2 gives -50.
    const auto middle = all_valid_rssi.begin() + static_cast<std::ptrdiff_t>(all_valid_rssi.size() / 2);
    std::nth_element(all_valid_rssi.begin(), middle, all_valid_rssi.end());
    if (*middle < kNearThreshold) {
      m_estimate.store(kFar);
    } else {
      m_estimate.store(kNear);
      // Latched: a later far estimate does not clear it, only clearApproached() or reset().
      m_approached.store(true);
    }
  }

  void run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (m_running.load()) {
      // The wait releases m_mutex, which lets pass() in from other threads; a time-out leads to an
      // evaluation, a stop ends the wait early.
      m_cv.wait_for(lock, std::chrono::milliseconds(kEvaluateEveryMs), [this] { return !m_running.load(); });
      if (!m_running.load()) break;
      passLocked(now32());
    }
  }

  void stopWorkerLocked() {
    if (!m_started) return;
    {
      // Taken only to order the flag with the worker's wait, so the wake-up is not lost.
      std::lock_guard<std::mutex> lock(m_mutex);
      m_running.store(false);
    }
    m_cv.notify_all();
    // Joined with m_mutex released, because the worker must retake it to leave its wait.
    m_worker.join();
    m_started = false;
  }

  std::atomic<bool> m_clasped{true};
  std::atomic<bool> m_ready{false};
  std::atomic<bool> m_approached{false};
  moodycamel::ConcurrentQueue<RSSISample> m_queue;
  std::atomic<std::int32_t> m_estimate{kNotReady};
  std::atomic<std::int32_t> m_lastEvaluation{0};
  std::atomic<std::int32_t> m_startTime{0};
  std::atomic<bool> m_running{false};
  bool m_started = false;  // a worker thread exists; under m_startMutex
  bool m_closed = false;   // the estimator is going: no worker starts again; under m_startMutex
  std::vector<RSSISample> m_rssiSamples;  // the worker's, under m_mutex
  std::thread m_worker;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::mutex m_startMutex;  // orders starts and stops of the worker
};

MedianThresholdEstimator::MedianThresholdEstimator(bool runWorker)
    : impl_(std::make_unique<impl>(runWorker)) {}
MedianThresholdEstimator::~MedianThresholdEstimator() = default;
// Moving hands over the impl pointer, so the address the worker captured stays valid.
MedianThresholdEstimator::MedianThresholdEstimator(MedianThresholdEstimator&&) noexcept = default;
MedianThresholdEstimator& MedianThresholdEstimator::operator=(MedianThresholdEstimator&&) noexcept = default;

void MedianThresholdEstimator::addSample(int rssi) {
  impl_->addSample(rssi);
}
int MedianThresholdEstimator::getEstimate() const {
  return impl_->getEstimate();
}
bool MedianThresholdEstimator::hasApproached() const {
  return impl_->hasApproached();
}
bool MedianThresholdEstimator::isReady() const {
  return impl_->isReady();
}
void MedianThresholdEstimator::reset() {
  impl_->reset();
}
void MedianThresholdEstimator::clearApproached() {
  impl_->clearApproached();
}
bool MedianThresholdEstimator::setClasped(bool clasped) {
  return impl_->setClasped(clasped);
}
bool MedianThresholdEstimator::startWorker() {
  return impl_->startWorker();
}
void MedianThresholdEstimator::stopWorker() {
  impl_->stopWorker();
}
// The time must come from the same steady clock as the sample stamps, or the ages mean nothing.
void MedianThresholdEstimator::pass(std::int32_t now) {
  impl_->pass(now);
}

}  // namespace kelo
