// The band record: defaults, provision and pid, the hex helpers, key families and their dirty
// marks, revocation, flags, the byte accessors and the snapshot.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "api/device/device.h"
#include "api/kelo.h"
#include "log_capture.h"
#include "work_harness.h"

namespace {

using kelo::Device;

// Checks one band record in isolation: each test builds a record, drives its setters and reads the
// result back through getters, the snapshot or the calls that the fake database recorded. Expected
// keys and ids are written as runs of consecutive byte values, so a shifted, truncated or swapped
// field shows up in the comparison. The helper builds such a run as lower-case hex and wraps past
// ff: two bytes from 0xff give "ff00". The fixture empties the database's recorded calls around
// each test, which is what makes absolute counts of dirty marks meaningful.
std::string hexRun(int bytes, int first = 0) {
  std::string out;
  for (int i = 0; i < bytes; ++i) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", (first + i) & 0xff);
    out += pair;
  }
  return out;
}

// The recorded database calls live outside the fixture, so they are reset both before and after a
// test; marks left by an earlier one would break checks such as "exactly 1". The manual clock
// moves only when a test advances it, which allows exact millisecond comparisons.
class DeviceRecordTest : public ::testing::Test {
 protected:
  void SetUp() override { fake_ddb::reset(); }
  void TearDown() override { fake_ddb::reset(); }
  std::size_t dirtyMarks() const { return fake_ddb::dirtyCalls().size(); }
  kapi_test::ManualClock clock_;
};

TEST_F(DeviceRecordTest, ARecordFromTheDocumentStartsEmpty) {
  auto band = std::make_shared<Device>();
  EXPECT_EQ(band->getHandle(), -1);
  EXPECT_EQ(band->getPid(), "");
  EXPECT_EQ(band->getProvisionString(), "");
  EXPECT_TRUE(band->isProvisionable());
  EXPECT_TRUE(band->isClasped());
  EXPECT_EQ(band->getPresent(), kelo::Present::no);
  EXPECT_EQ(band->getProximity(), kelo::ProximityEstimate::notReady);
  EXPECT_FALSE(band->isProvisioned());
  EXPECT_FALSE(band->hasFirmwareVersion());
  EXPECT_TRUE(band->getSerialised().isNull());
  // Real signal strengths are negative dBm values, so a positive reading cannot be mistaken for a
  // measurement.
  EXPECT_GT(band->getRSSISmoothed(), 0.0);  // no sample yet
  EXPECT_EQ(std::make_shared<Device>(4, -50)->getHandle(), 4);
}

// The 64-byte provision reads back as 128 hex digits, and the pid is the first 32 of them, bytes
// 00 to 0f.
TEST_F(DeviceRecordTest, SetProvisionGivesThePidOfItsFirst16Bytes) {
  auto band = std::make_shared<Device>(3, -60);
  band->setProvision(kapi_test::provisionRecord());
  EXPECT_EQ(band->getPid(), hexRun(16));
  EXPECT_EQ(band->getProvisionString(), hexRun(64));
  EXPECT_TRUE(band->isProvisioned());
  std::uint8_t id[16];
  band->getProvisionId(id);
  EXPECT_EQ(kelo::Kelo::binaryToString(id, 16), hexRun(16));
  kclFindTarget copy;
  band->getProvision(&copy);
  const auto expected = kapi_test::provisionRecord();
  EXPECT_EQ(std::memcmp(&copy, &expected, sizeof copy), 0);
  EXPECT_EQ(dirtyMarks(), 0u);  // the database marks it dirty once it has filed the band
}

TEST_F(DeviceRecordTest, SetProvisionFieldsFromTheDocument) {
  auto band = std::make_shared<Device>();
  // The id passed here differs from the provision's first 16 bytes (40 to 4f), so reading it back
  // proves it is stored as given and not derived. It goes in as upper-case digits and comes out in
  // lower case.
  band->setProvisionFields(hexRun(64, 0x40), "00112233445566778899AABBCCDDEEFF");
  std::uint8_t id[16];
  band->getProvisionId(id);
  EXPECT_EQ(kelo::Kelo::binaryToString(id, 16), "00112233445566778899aabbccddeeff");
  kclFindTarget provision;
  band->getProvision(&provision);
  EXPECT_EQ(kelo::Kelo::binaryToString(reinterpret_cast<const std::uint8_t*>(&provision), 64),
            hexRun(64, 0x40));
  EXPECT_FALSE(band->isProvisioned());  // the reader sets it from the record
  EXPECT_EQ(dirtyMarks(), 1u);
}

TEST_F(DeviceRecordTest, BinaryFromHexStringTakesExactlyTwoDigitsPerByte) {
  std::uint8_t out[16];
  // The 0xaa fill is a marker: finding it again in the first byte after a call shows that the call
  // left that byte alone, which a zeroed buffer could not show.
  std::memset(out, 0xaa, sizeof out);
  // Empty text counts as success but writes nothing, so a true result alone does not mean the
  // buffer was filled.
  EXPECT_TRUE(Device::binaryFromHexString("", out, 16));
  EXPECT_EQ(out[0], 0xaa);
  kapi_test::LogCapture log;
  // Dropping one digit leaves 31 where 16 bytes need 32.
  EXPECT_FALSE(Device::binaryFromHexString(hexRun(16).substr(1), out, 16));
  EXPECT_EQ(log.count("binaryFromHexString:: incompatible input string length: 31, expected: 32"), 1);
  EXPECT_EQ(out[0], 0xaa);
  // The length is right here, so only the digit check can refuse it, and it must do so before the
  // first byte is changed.
  EXPECT_FALSE(Device::binaryFromHexString(std::string(32, 'g'), out, 16));
  EXPECT_EQ(out[0], 0xaa);
  EXPECT_TRUE(Device::binaryFromHexString(hexRun(16, 1), out, 16));
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[15], 16);
  EXPECT_EQ(Device::hexStringFromBinary(out), hexRun(16, 1));
}

TEST_F(DeviceRecordTest, KeyFamiliesSetFromBytesOrTextAndClear) {
  auto band = std::make_shared<Device>(2, -60);
  // The run from 0xc0 ends exactly at 0xff, so the 64 key bytes are all different.
  band->setRoamingAuthInfoStr(std::string("A0A1A2A3A4A5A6A7A8A9AAABACADAEAF"), hexRun(64, 0xc0));
  std::uint8_t id[16];
  std::uint8_t key[64];
  band->getRoamingAuthKeyId(id);
  band->getRoamingAuthKey(key);
  EXPECT_EQ(kelo::Kelo::binaryToString(id, 16), hexRun(16, 0xa0));
  EXPECT_EQ(kelo::Kelo::binaryToString(key, 64), hexRun(64, 0xc0));
  EXPECT_TRUE(band->hasRoamingAuthKey());
  EXPECT_EQ(band->roamingAuthKeyAsString(), hexRun(64, 0xc0));

  std::uint8_t localId[16];
  std::uint8_t localKey[64];
  for (int i = 0; i < 16; ++i) localId[i] = static_cast<std::uint8_t>(0x10 + i);
  for (int i = 0; i < 64; ++i) localKey[i] = static_cast<std::uint8_t>(0x80 + i);
  band->setLocalKeyInfo(localId, localKey);
  EXPECT_EQ(band->getLocalVerificationKeyIdStr(), hexRun(16, 0x10));
  EXPECT_EQ(band->localKeyAsString(), hexRun(64, 0x80));
  band->setSymmetricKeyInfo(localId);
  band->setTOTP(localId);
  EXPECT_EQ(band->getSymmetricKeyIdString(), hexRun(16, 0x10));
  EXPECT_EQ(band->getTOTPIdStr(), hexRun(16, 0x10));
  std::uint8_t copy[16];
  band->getTOTPId(copy);
  EXPECT_EQ(std::memcmp(copy, localId, 16), 0);
  const auto info = band->stuffInfo();
  // The snapshot's flags follow from which families have been set; no CDF registration has been
  // stored yet, so that one stays false.
  EXPECT_TRUE(info.enabledRoamingAuthSetup && info.enabledSigning && info.enabledSymmetricKeys &&
              info.enabledTOTP);
  EXPECT_FALSE(info.enabledCDF);

  // The setters above have already marked the record, so the checks below count from this
  // baseline.
  const std::size_t marks = dirtyMarks();
  band->clrCDFRegistrationId();  // none held: not even dirty
  EXPECT_EQ(dirtyMarks(), marks);
  std::uint8_t registration[32];
  std::memset(registration, 0x5a, sizeof registration);
  band->setCDFRegistrationId(registration);
  EXPECT_TRUE(band->hasCDFRegistration());
  band->clrCDFRegistrationId();
  EXPECT_FALSE(band->hasCDFRegistration());
  // The buffer still holds 0x5a from the setup, so a zero proves that the getter overwrites it
  // after a clear instead of leaving the caller's old bytes.
  band->getCDFRegistrationId(registration);
  EXPECT_EQ(registration[0], 0);
  // One mark comes from the set and one from the clear that had something to remove.
  EXPECT_EQ(dirtyMarks(), marks + 2);
  band->clrLocalKeyInfo();
  EXPECT_FALSE(band->hasLocalKey());
  band->getLocalKey(localKey);
  // Before this read the last byte was 0xbf (0x80 + 63), so zero shows the cleared key was copied
  // out to its end.
  EXPECT_EQ(localKey[63], 0);
  EXPECT_EQ(fake_ddb::dirtyCalls().back().function, "kelo::Device::clrLocalKeyInfo");
}

// A known provision is listed once, and adding it again leaves no dirty mark. Revocation acts on
// the band only when the pid is its own; it then takes the pattern and the symmetric key along
// with the provision.
TEST_F(DeviceRecordTest, KnownProvisionsAndRevocation) {
  auto band = std::make_shared<Device>(2, -60);
  band->setProvision(kapi_test::provisionRecord());
  band->setPattern("+-+-+");
  band->setSymmetricKeyInfoStr(hexRun(16, 7));
  band->knownProvision("other");
  const std::size_t marks = dirtyMarks();
  band->knownProvision("other");
  EXPECT_EQ(dirtyMarks(), marks);
  EXPECT_EQ(band->getKnownProvisions(), std::vector<std::string>{"other"});

  band->provisionIsRevoked("other");  // a pid listed as another's: nothing changes
  EXPECT_EQ(band->getPid(), hexRun(16));
  EXPECT_TRUE(band->isProvisioned());

  band->provisionIsRevoked(hexRun(16));
  EXPECT_EQ(band->getPid(), "");
  EXPECT_EQ(band->getProvisionString(), "");
  EXPECT_EQ(band->getPattern(), "");
  EXPECT_FALSE(band->isProvisioned());
  EXPECT_FALSE(band->hasSymmetricKey());
  EXPECT_GT(dirtyMarks(), marks);
}

TEST_F(DeviceRecordTest, FlagsHandleAndFirmware) {
  auto band = std::make_shared<Device>(2, -60);
  band->setDiscovered(true);
  EXPECT_TRUE(band->isDiscoveredUnprovisioned());
  band->setProvisioned(true);
  EXPECT_FALSE(band->isDiscovered());
  band->setDiscovered(true);  // provisioned: left alone
  EXPECT_FALSE(band->isDiscovered());
  EXPECT_FALSE(band->isProvisioning());
  band->setProvisioning(true);
  // The flag is stored as set, but this query also takes the provisioned state into account, so
  // the two getters may disagree.
  EXPECT_FALSE(band->isProvisioning());  // a provisioned band is not being provisioned
  EXPECT_TRUE(band->isProvisioningFlag());

  auto full = std::make_shared<Device>(3, -60);
  full->setProvisionable(false);
  full->setDiscovered(true);
  EXPECT_FALSE(full->isDiscovered());

  // The capture has to exist before the handle changes, or the message would be missed.
  kapi_test::LogCapture log;
  band->setHandle(7);
  EXPECT_EQ(band->getHandle(), 7);
  EXPECT_EQ(log.count("change device handle from: 2, to: 7"), 1);
  EXPECT_EQ(log.count("reset hasApproached"), 0);

  // The version text is kept verbatim, leading space included, and the report hands the database
  // this very record.
  band->setFirmwareVersion(" 1.02.03", 0x01020300, 5, 9);
  EXPECT_TRUE(band->hasFirmwareVersion());
  EXPECT_EQ(band->getFirmwareVersion().version, " 1.02.03");
  ASSERT_EQ(fake_ddb::firmwareReports().size(), 1u);
  EXPECT_EQ(fake_ddb::firmwareReports()[0], band);
}

TEST_F(DeviceRecordTest, NothingReachesADatabaseThatIsTerminating) {
  auto band = std::make_shared<Device>(2, -60);
  // A non-null cached record is planted first, so finding it null afterwards shows that a setter
  // discarded it even though no dirty mark was sent.
  band->setSerialised(Json::Value("record"));
  kelo::DeviceManager::terminating_.store(true);
  band->setTOTPStr(hexRun(16));
  band->setFirmwareVersion("x", 1, 1, 1);
  // The flag is static and shared by later tests in the process, so it is put back before anything
  // is checked.
  kelo::DeviceManager::terminating_.store(false);
  EXPECT_TRUE(band->getSerialised().isNull());  // the record is still rebuilt next time
  EXPECT_EQ(dirtyMarks(), 0u);
  EXPECT_TRUE(fake_ddb::firmwareReports().empty());
}

TEST_F(DeviceRecordTest, SnapshotWindowIsNeverNegativeAndZeroWhenUnclasped) {
  auto band = kapi_test::foundBand(5);
  auto info = band->stuffInfo();
  EXPECT_EQ(info.handle, 5);
  EXPECT_EQ(info.pid, hexRun(16));
  EXPECT_TRUE(info.isProvisioned);
  EXPECT_TRUE(info.clasped);
  EXPECT_EQ(info.authenticationWindowRemaining, 60000);
  EXPECT_EQ(info.sinceLastContact, 0);
  EXPECT_EQ(info.RSSI_last, 0);
  clock_.advance(90000);
  // 90000 ms have passed in a 60000 ms window; the difference of -30000 is reported as 0, while
  // the time since last contact keeps its full value.
  EXPECT_EQ(band->stuffInfo().authenticationWindowRemaining, 0);
  EXPECT_EQ(band->stuffInfo().sinceLastContact, 90000);
  // Authentication is renewed before the unclasped scan, so that the zero window below is down to
  // the open clasp and not to the 90 seconds already elapsed.
  band->markAuthenticated();
  band->scanned(true, false, false, false);
  info = band->stuffInfo();
  EXPECT_FALSE(info.clasped);
  EXPECT_EQ(info.authenticationWindowRemaining, 0);
  // The reported states are those the KEA was told of.
  kelo::DeviceState reported;
  reported.found = kelo::Found::identified;
  reported.present = kelo::Present::likely;
  reported.approached = true;
  // The snapshot must return these three values just as they are handed over here, although the
  // last scan found the band unclasped.
  band->setReportedDeviceState(reported);
  info = band->stuffInfo();
  EXPECT_EQ(info.found, kelo::Found::identified);
  EXPECT_EQ(info.present, kelo::Present::likely);
  EXPECT_TRUE(info.approached);
}

}  // namespace
