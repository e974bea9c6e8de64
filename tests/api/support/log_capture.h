// Collects the API layer's log records for a test (the layer's log observer), at verbose severity.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/common/log.h"

namespace kapi_test {

struct LogRecord {
  kelo::log::Severity severity;
  std::string function;
  std::string text;
  std::thread::id thread;  // that wrote it
};

class LogCapture {
 public:
  LogCapture() {
    previous_ = kelo::log::maxSeverity();
    kelo::log::setMaxSeverity(kelo::log::Severity::verbose);
    kelo::log::setObserver([this](kelo::log::Severity severity, const std::string& function, const std::string& text) {
      std::lock_guard<std::mutex> lock(mutex_);
      records_.push_back({severity, function, text, std::this_thread::get_id()});
    });
  }
  ~LogCapture() {
    kelo::log::setObserver(nullptr);  // waits for a record in flight
    kelo::log::setMaxSeverity(previous_);
    std::lock_guard<std::mutex> lock(mutex_);  // the last writer's records are seen before they go
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }
  // Records whose text contains `part`.
  std::vector<LogRecord> matching(const std::string& part) const {
    std::vector<LogRecord> out;
    for (const auto& r : records())
      if (r.text.find(part) != std::string::npos) out.push_back(r);
    return out;
  }
  int count(const std::string& part) const { return static_cast<int>(matching(part).size()); }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LogRecord> records_;
  kelo::log::Severity previous_;
};

}  // namespace kapi_test
