// The proximity estimator of one band: IProximityEstimator, and MedianThresholdEstimator, which
// keeps the band's RSSI samples of the last 20 s on a worker thread of its own and judges every
// two seconds from their median whether the band is near (median -77 dBm or above) or far.
//
// Threads: addSample never blocks and takes no lock (a lock-free queue), so the device database's
// event consumer can feed every advertisement; the readings are atomics. The worker holds its own
// mutex during a pass; nothing else of the layer is taken by the estimator.
#pragma once

#include <cstdint>
#include <memory>

namespace kelo {

class IProximityEstimator {
 public:
  virtual void addSample(int rssi) = 0;
  // 0 near, 1 far, 2 not ready.
  virtual int getEstimate() const = 0;
  virtual bool hasApproached() const = 0;
  virtual bool isReady() const = 0;
  virtual void reset() = 0;
  virtual void clearApproached() = 0;
  // Stores the clasp state and answers the previous one.
  virtual bool setClasped(bool clasped) = 0;
  virtual ~IProximityEstimator() = default;
};

class MedianThresholdEstimator : public IProximityEstimator {
 public:
  // The worker starts at once; `runWorker` false leaves every pass to `pass` until `startWorker`.
  explicit MedianThresholdEstimator(bool runWorker = true);
  ~MedianThresholdEstimator() override;
  MedianThresholdEstimator(MedianThresholdEstimator&&) noexcept;
  MedianThresholdEstimator& operator=(MedianThresholdEstimator&&) noexcept;
  MedianThresholdEstimator(const MedianThresholdEstimator&) = delete;
  MedianThresholdEstimator& operator=(const MedianThresholdEstimator&) = delete;

  void addSample(int rssi) override;
  int getEstimate() const override;
  bool hasApproached() const override;
  bool isReady() const override;
  void reset() override;
  void clearApproached() override;
  bool setClasped(bool clasped) override;

  // Starts the worker unless it runs already; false (logged) when the system refuses a thread.
  bool startWorker();
  // Stops and joins the worker; a later startWorker starts it again.
  void stopWorker();

  // One pass of the worker at `now` (32-bit steady-clock milliseconds): takes the queued samples,
  // becomes ready, evaluates. The worker calls it every 2000 ms with the layer's steady clock.
  void pass(std::int32_t now);

  static constexpr int kNear = 0;
  static constexpr int kFar = 1;
  static constexpr int kNotReady = 2;
  static constexpr int kNearThreshold = -77;        // dBm: a median at or above is near
  static constexpr std::int32_t kWindowMs = 20000;  // samples older than this are dropped
  static constexpr std::int32_t kReadyAfterMs = 19990;
  static constexpr std::int32_t kEvaluateEveryMs = 2000;

  class impl;

 private:
  std::unique_ptr<impl> impl_;
};

}  // namespace kelo
