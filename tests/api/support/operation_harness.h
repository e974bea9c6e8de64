// Running one band operation end to end on the fake communication library, as a row of a table: a
// fresh band (handle 3, filed in the fake device database) on the test's runtime, the manual clock, the
// controller made and submitted by its `run`, one pass of the band's thread to launch the work,
// the band's events, and what the controller ends with: outcome, errors, the library calls made
// with their arguments and the tracking texts.
//
// `standardRows(op)` gives the five rows every operation has (the band answers, the band reports
// an error, the library refuses every launch, the deadline passes, the band disconnects half-way),
// with the base work's expectations; a family's test adjusts them and adds its own rows.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/command/command.h"
#include "api/controller/controller.h"
#include "api/device/device.h"
#include "fake_device_manager.h"
#include "fake_kcl.h"
#include "work_harness.h"

namespace kapi_test {

using Bytes = std::vector<std::uint8_t>;
using Errors = std::vector<std::pair<int, std::string>>;

constexpr int kBand = 3;
// The operations' time-out in these tests; the time-out rows move the manual clock past it.
constexpr std::int64_t kOperationTimeoutMs = 10000;

inline Bytes bytesFrom(std::uint8_t first, std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

inline std::string hexOf(const Bytes& bytes) {
  return kelo::Kelo::binaryToString(bytes.data(), bytes.size());
}

// A library call as the fake records it.
inline fake_kcl::Call call(std::string function, std::vector<std::int64_t> ints,
                           std::vector<Bytes> bytes = {}) {
  return fake_kcl::Call{std::move(function), std::move(ints), std::move(bytes), {}, nullptr};
}

// An event of the band (handle 3) with its payload filled by `fill`.
inline KclEvent bandEvent(int type, const std::function<void(KclEvent&)>& fill = {}) {
  KclEvent e = fake_kcl::event(type, kBand);
  if (fill) fill(e);
  return e;
}

inline KclEvent bandError(int code) {
  return fake_kcl::errorEvent(code, kBand);
}

// What describes one operation for the standard rows.
struct Operation {
  std::string workName;                        // as in "Launch Failed:: device: 3, operation: <workName>"
  bool connected = true;                       // the band is connected and validated before the launch
  std::function<void(kelo::Device&)> prepare;  // the band's record before the operation
  std::function<std::shared_ptr<kelo::Controller>(std::string pid)> run;
  std::vector<fake_kcl::Call> launch;     // the band requests of the launch
  std::vector<KclEvent> answer;           // the band's answer, in order
  std::vector<fake_kcl::Call> followUps;  // requests made while the answer is handled
  // What the band does after its answer's events, on the band's record (empty: nothing).
  std::function<void(kelo::Device&)> answered;
  // Results after success: the controller and the band.
  std::function<void(kelo::Controller&, kelo::Device&)> check;
};

enum class Scenario { answers, bandError, refusal, timeout, disconnection };

struct Row {
  Row(std::string label, Operation op, Scenario scenario = Scenario::answers,
      std::vector<KclEvent> events = {}, std::vector<fake_kcl::Call> calls = {},
      kelo::WorkOutcome outcome = kelo::WorkOutcome::succeeded, Errors errors = {},
      std::optional<std::vector<std::string>> tracking = std::nullopt)
      : label(std::move(label)),
        op(std::move(op)),
        scenario(scenario),
        events(std::move(events)),
        calls(std::move(calls)),
        outcome(outcome),
        errors(std::move(errors)),
        tracking(std::move(tracking)) {}

  std::string label;
  Operation op;
  Scenario scenario;
  std::vector<KclEvent> events;       // delivered after the launch
  std::vector<fake_kcl::Call> calls;  // every band request, in order
  kelo::WorkOutcome outcome;
  Errors errors;
  std::optional<std::vector<std::string>> tracking;  // the tracking texts, when checked
  std::function<void(kelo::Device&)> after;           // run once the events are delivered
  std::function<void(kelo::Controller&, kelo::Device&)> check;
};

// The library functions whose calls the rows compare (the band requests of the works).
inline bool isBandRequest(const std::string& function) {
  static const char* const kRequests[] = {"kclRevokeSelf",
                                          "kclGetFirmwareVersion",
                                          "kclNotify",
                                          "kclPrg",
                                          "kclCreateSigKeyPair",
                                          "kclSign",
                                          "kclCreateGlobalSigKeyPair",
                                          "kclGetNonce",
                                          "kclGlobalSign",
                                          "kclCreateSk",
                                          "kclGetSk",
                                          "kclCreateTotp",
                                          "kclGetTotp",
                                          "kclDeleteGk",
                                          "kclCdfRegister",
                                          "kclCdfUnregister",
                                          "kclCdfAuthenticate",
                                          "kclDisconnect",
                                          "kclValidate"};
  for (const char* r : kRequests)
    if (function == r) return true;
  return false;
}

inline std::vector<Row> standardRows(const Operation& op) {
  const std::string made = "Kelo Band request made";
  std::vector<Row> rows;
  Row answers{op.workName + " answered", op, Scenario::answers, op.answer, op.launch};
  answers.calls.insert(answers.calls.end(), op.followUps.begin(), op.followUps.end());
  answers.tracking = std::vector<std::string>(op.launch.size() + op.followUps.size(), made);
  answers.check = op.check;
  answers.after = op.answered;
  rows.push_back(answers);

  Row error{op.workName + " band error", op,        Scenario::bandError,
            {bandError(KCL_ERROR_BUSY)}, op.launch, kelo::WorkOutcome::failed};
  error.errors = {{KCL_ERROR_BUSY, "KCL Error:: " + kelo::Command::errorDescription(KCL_ERROR_BUSY)}};
  error.tracking = std::vector<std::string>(op.launch.size(), made);
  rows.push_back(error);

  Row refusal{op.workName + " refused", op, Scenario::refusal, {}, {}, kelo::WorkOutcome::failed};
  if (!op.launch.empty()) refusal.calls.assign(kelo::Work::kMaxRetries, op.launch.front());
  refusal.errors = {{-1, "Launch Failed:: device: 3, operation: " + op.workName}};
  refusal.tracking = std::vector<std::string>(kelo::Work::kMaxRetries, "Kelo Band request failed");
  rows.push_back(refusal);

  Row timeout{op.workName + " timed out", op, Scenario::timeout, {}, op.launch, kelo::WorkOutcome::timedout};
  timeout.errors = {{-1, "timed out"}};
  rows.push_back(timeout);

  Row dropped{op.workName + " disconnected",
              op,
              Scenario::disconnection,
              {fake_kcl::event(KCL_EVENT_DISCONNECTION, kBand)},
              op.launch,
              kelo::WorkOutcome::failed};
  dropped.errors = {{-1, "Unexpected Disconnect"}};
  rows.push_back(dropped);
  return rows;
}

// The band (handle 3) of a row: provisioned, found, clasped, authenticated; connected unless the
// operation needs it disconnected; filed in the fake database.
inline std::shared_ptr<kelo::Device> rowBand(const Operation& op) {
  auto band = foundBand(kBand, op.connected);
  if (op.prepare) op.prepare(*band);
  fake_ddb::addBand(band);
  return band;
}

// One scan of the band and one turn of its thread.
inline bool scanAndPass(kelo::Device& band, bool connectable) {
  band.markLive();
  band.scanned(true, true, connectable, true);
  return band.runOnePass();
}

// Runs the row on the caller's RuntimeHarness (one runtime serves every row of a test).
inline void runRow(const Row& row) {
  SCOPED_TRACE(row.label);
  fake_kcl::resetScripts();
  fake_ddb::reset();
  ManualClock clock;
  auto band = rowBand(row.op);
  const std::size_t before = fake_kcl::calls().size();
  if (row.scenario == Scenario::refusal && !row.op.launch.empty())
    fake_kcl::setResult(row.op.launch.front().function, KCL_FALSE);

  auto controller = row.op.run(band->getPid());
  ASSERT_TRUE(controller);
  controller->setTimeout(kOperationTimeoutMs);
  if (!controller->getHasOutcome()) {
    const bool connectable = !row.op.connected;
    scanAndPass(*band, connectable);
    if (row.scenario == Scenario::refusal) {
      for (int pass = 1; pass < kelo::Work::kMaxRetries && !controller->getHasOutcome(); ++pass)
        scanAndPass(*band, connectable);
    }
    for (const auto& event : row.events) fake_kcl::deliver(event);
    ASSERT_TRUE(fake_kcl::flush());
    if (row.after) row.after(*band);
    if (row.scenario == Scenario::timeout) {
      clock.advance(kOperationTimeoutMs + 1);
      band->cleanupQueue();
    }
  }
  // Far above the few milliseconds it takes: a loaded machine's stalls run to tens of seconds.
  ASSERT_TRUE(waitUntil([&] { return controller->getHasOutcome(); }, 60s)) << "no outcome";
  EXPECT_EQ(controller->waitForDone(1000), row.outcome);
  EXPECT_EQ(controller->getErrors(), row.errors);

  std::vector<fake_kcl::Call> made;
  const auto all = fake_kcl::calls();
  for (std::size_t i = before; i < all.size(); ++i)
    if (isBandRequest(all[i].function)) made.push_back(all[i]);
  ASSERT_EQ(made.size(), row.calls.size()) << "first: " << (made.empty() ? "none" : made.front().function);
  for (std::size_t i = 0; i < made.size(); ++i) {
    EXPECT_EQ(made[i].function, row.calls[i].function) << "call " << i;
    EXPECT_EQ(made[i].ints, row.calls[i].ints) << made[i].function;
    EXPECT_EQ(made[i].bytes, row.calls[i].bytes) << made[i].function;
  }
  if (row.tracking) {
    std::vector<std::string> texts;
    for (const auto& [context, text] : fake_ddb::trackingEvents()) texts.push_back(text);
    EXPECT_EQ(texts, *row.tracking);
  }
  if (row.check) row.check(*controller, *band);
  band->clobber();
}

}  // namespace kapi_test
