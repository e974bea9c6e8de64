/*
 * Checks how the enumerations turn into text, in two forms: toString, which throws on a value
 * outside its table, and safeName, which returns a text instead. One table-driven test runs the
 * same edge checks over the rows, with a log capture alive so that the record made before a throw
 * can be counted. The other tests cover values inside the tables, the stream operator, and a throw
 * when no logger exists.
 */
#include "api/common/enumerations.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "log_capture.h"

namespace {

using namespace kelo;

// One row per enumeration: how to print a raw value, the text of its first and last values, and
// the first value past its end.
struct Row {
  std::string enumeration;
  std::function<std::string(int)> print;
  std::function<std::string(int)> safe;
  std::string first;
  std::string last;
  // Kept by hand along with `last`: an enumerator appended to an enumeration makes this value
  // printable, and the row then fails with "no exception".
  int end;
};

template <typename E>
Row row(const std::string& enumeration, std::string first, std::string last, int end) {
  // The casts sit inside the lambdas, so E is gone from the type and rows of different
  // enumerations fit in one vector.
  return Row{enumeration, [](int v) { return toString(static_cast<E>(v)); },
             [](int v) { return safeName(static_cast<E>(v)); }, std::move(first), std::move(last), end};
}

std::vector<Row> rows() {
  return {
      row<Found>("Found", "undetected", "authenticated", 8),
      row<ProximityEstimate>("ProximityEstimate", "sphere0", "notReady", 8),
      row<Present>("Present", "yes", "no", 4),
      row<Persistence>("Persistence", "manual", "none", 2),
      row<AppSignOutcome>("AppSignOutcome", "okay", "unknown", 7),
      row<ConnectOutcome>("ConnectOutcome", "okay", "deviceNotValidated", 7),
      row<RoamingAuthOutcome>("RoamingAuthOutcome", "okay", "noDevice", 4),
      row<ConnectionMode>("ConnectionMode", "native", "staticTest", 3),
      row<LocalKeyAlgorithm>("LocalKeyAlgorithm", "NIST256P", "NIST256P", 3),
      row<ProvisionOutcome>("ProvisionOutcome", "okay", "timedout", 7),
      row<ScanningMode>("ScanningMode", "notScanning", "detect", 4),
      row<WorkOutcome>("WorkOutcome", "inprogress", "refused", 5),
      row<DeviceNotification>("DeviceNotification", "positive", "negative", 2),
      row<GeneralError>("GeneralError", "kclFailed", "UnableToRestart", 14),
      row<RevokeKeyType>("RevokeKeyType", "none", "ra", 6),
      row<WorkType>("WorkType", "detected", "detectedAndDisconnected", 4),
      row<WorkItem>("WorkItem", "nowork", "notifyDevice", 20),
      row<EventType>("EventType", "kcl", "quit", 2),
  };
}

TEST(Enumerations, EveryEnumerationPrintsItsNameAndValueAndRefusesOutOfRange) {
  kapi_test::LogCapture log;
  for (const auto& r : rows()) {
    SCOPED_TRACE(r.enumeration);
    EXPECT_EQ(r.print(0), r.enumeration + "::" + r.first);
    EXPECT_EQ(r.print(r.end - 1), r.enumeration + "::" + r.last);
    EXPECT_EQ(r.safe(r.end - 1), r.enumeration + "::" + r.last);
    // Both edges are tried: for Found, 0 and 7 print while 8 and -1 are refused.
    for (const int bad : {r.end, -1}) {
      // Cleared for each bad value, so the count of 1 below belongs to this throw alone.
      log.clear();
      try {
        r.print(bad);
        ADD_FAILURE() << "no exception for " << bad;
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Unexpected " + r.enumeration);
      }
      EXPECT_EQ(log.count("runtime error"), 1);
      EXPECT_EQ(log.records().front().severity, kelo::log::Severity::fatal);
      // The form for log lines never throws.
      EXPECT_EQ(r.safe(bad), "unknown " + r.enumeration + " " + std::to_string(bad));
    }
  }
}

// The row test looks only at the ends of a table; names swapped or shifted in the middle show up
// here.
TEST(Enumerations, ValuesInsideTheTables) {
  EXPECT_EQ(toString(GeneralError::UnableToRestart), "GeneralError::UnableToRestart");
  EXPECT_EQ(toString(noLocalKeyAlgorithm), "LocalKeyAlgorithm::NIST256P");
  EXPECT_EQ(toString(LocalKeyAlgorithm::SECP256K), "LocalKeyAlgorithm::SECP256K");
  EXPECT_EQ(toString(WorkItem::authenticateCDF), "WorkItem::authenticateCDF");
  EXPECT_EQ(toString(ProximityEstimate::sphere2), "ProximityEstimate::sphere2");
  EXPECT_EQ(toString(EventType::quit), "EventType::quit");
  EXPECT_EQ(static_cast<int>(WorkItem::notifyDevice), 19);
  EXPECT_EQ(static_cast<int>(GeneralError::AttemptedRestartFailed), 12);
}

TEST(Enumerations, AFailedPrintWritesNothingToTheStream) {
  std::ostringstream os;
  os << "before ";
  // 4 is one past WorkType's last value; the text must be made before anything is written, or part
  // of it would follow "before ".
  EXPECT_THROW(os << static_cast<WorkType>(4), std::runtime_error);
  EXPECT_EQ(os.str(), "before ");
}

TEST(Enumerations, WithoutALoggerAnOutOfRangeValueStillThrows) {
  // A logger left installed by another test would make this one exercise the logged path, so it
  // stops here.
  ASSERT_FALSE(kelo::log::exists());
  EXPECT_THROW(toString(static_cast<RevokeKeyType>(6)), std::runtime_error);
}

}  // namespace
