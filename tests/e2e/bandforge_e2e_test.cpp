// End to end: Bandforge in a process of its own (headless, on a free port, its window's user played
// through a pipe) and the communication library attached to it over loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../kcl/kcl_internal.h"
#include "kcl.h"
#include "kcl_events.h"
#include "support/emulator_process.h"
#include "../support/oracles.h"
#include "../kelo-security-library/support/ec_oracle.h"

namespace {

using Clock = std::chrono::steady_clock;

// The library's events, kept in order.
struct Events {
  std::mutex m;
  std::condition_variable cv;
  std::deque<KclEvent> queue;

  std::vector<int> seen;        // the type of every event so far
  std::vector<KclFindData> finds;  // every find so far

  static void callback(KclEvent* event, void* user) {
    auto* self = static_cast<Events*>(user);
    std::lock_guard<std::mutex> lock(self->m);
    self->queue.push_back(*event);
    self->seen.push_back(event->type);
    if (event->type == KCL_EVENT_FIND) self->finds.push_back(event->find);
    self->cv.notify_all();
  }

  size_t findCount() {
    std::lock_guard<std::mutex> lock(m);
    return finds.size();
  }

  // Waits until `count` finds from the `from`th on fit; the finds from the `from`th on.
  std::vector<KclFindData> findsUntil(size_t from, const std::function<bool(const KclFindData&)>& fits,
                                      size_t count, int timeout_ms = 10000) {
    std::unique_lock<std::mutex> lock(m);
    cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
      size_t fitting = 0;
      for (size_t i = from; i < finds.size(); ++i) fitting += fits(finds[i]) ? 1 : 0;
      return fitting >= count;
    });
    return std::vector<KclFindData>(finds.begin() + static_cast<std::ptrdiff_t>(std::min(from, finds.size())),
                                    finds.end());
  }

  size_t count(int type) {
    std::lock_guard<std::mutex> lock(m);
    size_t n = 0;
    for (int t : seen) n += t == type;
    return n;
  }

  // The next event of `type` (others before it are dropped); an error event ends the wait too.
  std::optional<KclEvent> next(int type, int timeout_ms = 10000) {
    std::unique_lock<std::mutex> lock(m);
    const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      while (!queue.empty()) {
        KclEvent e = queue.front();
        queue.pop_front();
        if (e.type == type || e.type == KCL_EVENT_ERROR) return e;
      }
      if (cv.wait_until(lock, until) == std::cv_status::timeout && queue.empty()) return std::nullopt;
    }
  }
};

using kelo_test::Bytes;
using kelo_test::sha256;

std::string describe(const std::optional<KclEvent>& e) {
  if (!e) return "no event";
  if (e->type == KCL_EVENT_ERROR)
    return "error " + std::to_string(e->error.code) + ": " + reinterpret_cast<const char*>(e->error.detail);
  return "event " + std::to_string(e->type);
}

TEST(BandforgeEndToEnd, LibraryAttachesInDevelopmentModeAndBothSidesFinishCleanly) {
  e2e::Emulator emulator{BANDFORGE_E2E_HOST};
  const int port = emulator.launch();
  ASSERT_GT(port, 0) << emulator.transcript();

  Events events;
  ASSERT_EQ(kclSetIpAndPort("127.0.0.1", port), KCL_TRUE);
  ASSERT_EQ(kclInit(&Events::callback, &events, "e2e-kea", 0, nullptr), KCL_TRUE);
  struct Finish {
    ~Finish() { kclFinish(); }
  } finish;
  auto init = events.next(KCL_EVENT_INIT);
  ASSERT_TRUE(init && init->type == KCL_EVENT_INIT) << describe(init);
  EXPECT_EQ(kclState(), 2);
  KclInfo info{};
  ASSERT_NE(kclInfo(&info), nullptr);
  EXPECT_NE(std::string(info.text).find("attached to Bandforge"), std::string::npos) << info.text;
  EXPECT_TRUE(info.modeFlags & KCL_MODE_DEV) << "the emulator's handshake forces development mode";
  EXPECT_TRUE(emulator.expect("log An KEA has attached").has_value()) << emulator.transcript();

  EXPECT_EQ(kclFinish(), KCL_TRUE);
  EXPECT_TRUE(emulator.expect("log An KEA has detached").has_value()) << emulator.transcript();
  emulator.send("quit");
  EXPECT_EQ(emulator.wait_exit(e2e::Emulator::kLaunchWaitMs), 0) << emulator.transcript();
}

// The test host stands in for the window's user: its "add" meets the limit of the window's ADD.
TEST(BandforgeEndToEnd, AddRefusesASeventhBandAsTheWindowDoes) {
  e2e::Emulator emulator{BANDFORGE_E2E_HOST};
  ASSERT_GT(emulator.launch(), 0) << emulator.transcript();
  for (int i = 0; i < 6; ++i) {
    emulator.send("add");
    ASSERT_TRUE(emulator.expect("added kelo_band" + std::to_string(i)).has_value()) << emulator.transcript();
  }
  emulator.send("add");
  EXPECT_TRUE(emulator.expect("log Already have 6 Kelo Bands, cannot create more").has_value())
      << emulator.transcript();
  // Answered once the add before it was handled, which made no band.
  emulator.send("keas kelo_band6");
  ASSERT_TRUE(emulator.expect("keas kelo_band6").has_value()) << emulator.transcript();
  EXPECT_EQ(emulator.transcript().find("added kelo_band6"), std::string::npos) << emulator.transcript();
  emulator.send("quit");
  EXPECT_EQ(emulator.wait_exit(e2e::Emulator::kLaunchWaitMs), 0) << emulator.transcript();
}

// The library's side of a fresh provision: the emulator runs with one band, the library attached.
struct Attached {
  e2e::Emulator emulator{BANDFORGE_E2E_HOST};
  Events events;
  bool started = false;
  ~Attached() {
    if (started) kclFinish();  // before the event sink goes away
  }
};

// The emulator started with one band and the library attached to it.
void attach(Attached& a) {
  e2e::Emulator& emulator = a.emulator;
  const int port = emulator.launch();
  ASSERT_GT(port, 0) << emulator.transcript();
  emulator.send("add");
  ASSERT_TRUE(emulator.expect("added kelo_band0").has_value()) << emulator.transcript();

  ASSERT_EQ(kclSetIpAndPort("127.0.0.1", port), KCL_TRUE);
  ASSERT_EQ(kclInit(&Events::callback, &a.events, "e2e-kea", 0, std::getenv("E2E_KCL_LOG") ? stderr : nullptr),
            KCL_TRUE);
  a.started = true;
  auto init = a.events.next(KCL_EVENT_INIT);
  ASSERT_TRUE(init && init->type == KCL_EVENT_INIT) << describe(init);
}

// Discovery, agreement (the pattern the library reports is the one the emulator shows) and
// provisioning of the attached emulator's band; returns the provision's find target through
// `target` and the band's handle through `handle`.
void provision_attached(Attached& a, kclFindTarget& target, int& handle) {
  e2e::Emulator& emulator = a.emulator;
  Events& events = a.events;
  // Discovery finds the band once it is put into provisioning.
  emulator.send("prov kelo_band0");
  ASSERT_EQ(kclStartDiscovery(), KCL_TRUE);
  auto found = events.next(KCL_EVENT_DISCOVERY);
  ASSERT_TRUE(found && found->type == KCL_EVENT_DISCOVERY) << describe(found) << "\n" << emulator.transcript();
  handle = found->discovery.handle;
  ASSERT_EQ(kclStopScan(), KCL_TRUE);

  ASSERT_EQ(kclAgree(handle), KCL_TRUE);
  auto agreement = events.next(KCL_EVENT_AGREEMENT);
  ASSERT_TRUE(agreement && agreement->type == KCL_EVENT_AGREEMENT) << describe(agreement) << "\n"
                                                                     << emulator.transcript();
  auto shown = emulator.expect("pattern kelo_band0");
  ASSERT_TRUE(shown.has_value()) << emulator.transcript();
  std::string expected = "pattern kelo_band0";
  for (int led : agreement->agreement.leds) expected += " " + std::to_string(led);
  EXPECT_EQ(*shown, expected);

  ASSERT_EQ(kclProvision(handle), KCL_TRUE);
  auto provision = events.next(KCL_EVENT_PROVISION);
  ASSERT_TRUE(provision && provision->type == KCL_EVENT_PROVISION) << describe(provision) << "\n"
                                                                     << emulator.transcript();
  std::memcpy(target.provisionId, provision->provision.provisionId, 16);
  std::memcpy(target.provisionKey, provision->provision.provisionKey, 16);
  std::memcpy(target.address, provision->provision.address, 32);
  EXPECT_TRUE(emulator.expect("log kelo_band0: successfully provisioned with device e2e-kea").has_value());

  ASSERT_EQ(kclDisconnect(handle), KCL_TRUE);
  auto gone = events.next(KCL_EVENT_DISCONNECTION);
  ASSERT_TRUE(gone && gone->type == KCL_EVENT_DISCONNECTION) << describe(gone);
}

void provision_band(Attached& a, kclFindTarget& target, int& handle) {
  attach(a);
  if (testing::Test::HasFatalFailure()) return;
  provision_attached(a, target, handle);
}

// Both sides finish cleanly.
void finish(Attached& a) {
  EXPECT_EQ(kclFinish(), KCL_TRUE);
  a.started = false;
  a.emulator.send("quit");
  EXPECT_EQ(a.emulator.wait_exit(e2e::Emulator::kLaunchWaitMs), 0) << a.emulator.transcript();
}

TEST(BandforgeEndToEnd, DiscoverAgreeAndProvision) {
  Attached a;
  kclFindTarget target{};
  int handle = -1;
  provision_band(a, target, handle);
  if (HasFatalFailure()) return;
  finish(a);
}

// Finding the provisioned band by its advertisement tag, then validation: the handle of the open
// secure session through `handle`.
void find_and_validate(Attached& a, const kclFindTarget& target, int& handle) {
  e2e::Emulator& emulator = a.emulator;
  Events& events = a.events;
  ASSERT_EQ(kclStartFinding(&target, 1, 0), KCL_TRUE);
  // Advertisements made before the provision carry no tag of it: wait for one that does.
  std::optional<KclEvent> find;
  do {
    find = events.next(KCL_EVENT_FIND);
  } while (find && find->type == KCL_EVENT_FIND && !find->find.strong);
  ASSERT_TRUE(find && find->type == KCL_EVENT_FIND) << describe(find) << "\n" << emulator.transcript();
  EXPECT_EQ(0, std::memcmp(find->find.provisionId, target.provisionId, 16));
  handle = find->find.handle;
  ASSERT_EQ(kclStopScan(), KCL_TRUE);

  ASSERT_EQ(kclValidate(handle, &target), KCL_TRUE);
  auto validated = events.next(KCL_EVENT_VALIDATION);
  ASSERT_TRUE(validated && validated->type == KCL_EVENT_VALIDATION) << describe(validated) << "\n"
                                                                      << emulator.transcript();
}

// Each test with a provisioned, clasped band whose secure session is open.
class BandforgeSession : public ::testing::Test {
 protected:
  void SetUp() override {
    provision_band(a, target, handle);
    if (HasFatalFailure()) return;
    a.emulator.send("clasp kelo_band0");
    find_and_validate(a, target, handle);
  }

  // The next event of `type` (an error event ends the wait): a failure, with the emulator's
  // transcript, when another came.
  KclEvent next(int type) {
    const std::optional<KclEvent> e = a.events.next(type);
    if (e && e->type == type) return *e;
    ADD_FAILURE() << "waiting for event " << type << ": " << describe(e) << "\n" << a.emulator.transcript();
    return KclEvent{};
  }

  Attached a;
  kclFindTarget target{};
  int handle = -1;
};

TEST_F(BandforgeSession, SignAndTotp) {
  // A signing key made on the band signs what OpenSSL verifies.
  ASSERT_EQ(kclCreateSigKeyPair(handle, KCL_NIST256P), KCL_TRUE);
  const KclEvent vk = next(KCL_EVENT_VK);
  ASSERT_EQ(vk.type, KCL_EVENT_VK);
  Bytes hash(32);
  for (size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<uint8_t>(7 * i + 1);
  ASSERT_EQ(kclSign(handle, vk.vk.keyId, hash.data()), KCL_TRUE);
  const KclEvent sig = next(KCL_EVENT_SIG);
  ASSERT_EQ(sig.type, KCL_EVENT_SIG);
  kelo_test::EcOracle oracle(0);
  EXPECT_TRUE(oracle.verify(Bytes(vk.vk.key, vk.vk.key + 64), sha256(hash),
                            Bytes(sig.sig.signature, sig.sig.signature + 64)));

  // A one-time code from the band equals oathtool's for the same secret and time.
  uint8_t secret[64] = {};
  const char* text = "12345678901234567890";
  std::memcpy(secret, text, 20);
  ASSERT_EQ(kclCreateTotp(handle, 0, secret, 20), KCL_TRUE);
  const KclEvent created = next(KCL_EVENT_CREATED_TOTP);
  ASSERT_EQ(created.type, KCL_EVENT_CREATED_TOTP);
  const int64_t before = static_cast<int64_t>(std::time(nullptr));
  ASSERT_EQ(kclGetTotp(handle, created.createdTotp.keyId), KCL_TRUE);
  const KclEvent code = next(KCL_EVENT_GOT_TOTP);
  const int64_t after = static_cast<int64_t>(std::time(nullptr));
  ASSERT_EQ(code.type, KCL_EVENT_GOT_TOTP);
  const Bytes secret_bytes(secret, secret + 20);
  const int64_t value = static_cast<int64_t>(code.gotTotp.value);
  EXPECT_TRUE(value == kelo_test::oathtoolTotp(secret_bytes, before) || value == kelo_test::oathtoolTotp(secret_bytes, after))
      << value;

  ASSERT_EQ(kclDisconnect(handle), KCL_TRUE);
  EXPECT_EQ(next(KCL_EVENT_DISCONNECTION).type, KCL_EVENT_DISCONNECTION);
  finish(a);
}

// Symmetric keys as the band keeps them: a plain one is read at once; a guarded one only once the
// user confirms on the band, and left alone the read ends with the band's retry error after its
// 10 s wait (run out on the band's settable clock) while the session stays open.
TEST_F(BandforgeSession, PlainAndGuardedSymmetricKeys) {
  auto key_of = [](const uint8_t* key) { return Bytes(key, key + 16); };
  ASSERT_EQ(kclCreateSk(handle, 0), KCL_TRUE);
  const KclEvent plain = next(KCL_EVENT_CREATED_SK);
  ASSERT_EQ(plain.type, KCL_EVENT_CREATED_SK);
  ASSERT_EQ(kclGetSk(handle, plain.createdSk.keyId), KCL_TRUE);
  KclEvent got = next(KCL_EVENT_GOT_SK);
  ASSERT_EQ(got.type, KCL_EVENT_GOT_SK);
  EXPECT_EQ(key_of(got.gotSk.key), key_of(plain.createdSk.key));

  ASSERT_EQ(kclCreateSk(handle, 1), KCL_TRUE);
  const KclEvent guarded = next(KCL_EVENT_CREATED_SK);
  ASSERT_EQ(guarded.type, KCL_EVENT_CREATED_SK);
  EXPECT_NE(key_of(guarded.createdSk.key), key_of(plain.createdSk.key));
  ASSERT_EQ(kclGetSk(handle, guarded.createdSk.keyId), KCL_TRUE);
  ASSERT_TRUE(a.emulator.expect("confirm-request kelo_band0").has_value()) << a.emulator.transcript();
  a.emulator.send("confirm kelo_band0");
  got = next(KCL_EVENT_GOT_SK);
  ASSERT_EQ(got.type, KCL_EVENT_GOT_SK);
  EXPECT_EQ(key_of(got.gotSk.key), key_of(guarded.createdSk.key));

  ASSERT_EQ(kclGetSk(handle, guarded.createdSk.keyId), KCL_TRUE);
  ASSERT_TRUE(a.emulator.expect("confirm-request kelo_band0").has_value()) << a.emulator.transcript();
  a.emulator.send("time-out kelo_band0");
  ASSERT_TRUE(a.emulator.expect("timed-out kelo_band0").has_value()) << a.emulator.transcript();
  const KclEvent refused = next(KCL_EVENT_ERROR);
  EXPECT_EQ(refused.error.code, KCL_ERROR_RETRY);
  EXPECT_TRUE(a.emulator.expect("log kelo_band0: confirmation timeout").has_value()) << a.emulator.transcript();
  a.emulator.send("clock-wall");
  ASSERT_TRUE(a.emulator.expect("clock-wall").has_value()) << a.emulator.transcript();

  // Still connected and validated: the next command runs.
  ASSERT_EQ(kclPrg(handle), KCL_TRUE);
  EXPECT_EQ(next(KCL_EVENT_PRG).type, KCL_EVENT_PRG);
  EXPECT_EQ(a.events.count(KCL_EVENT_DISCONNECTION), 1u) << "only the one after provisioning";
  finish(a);
}

// The test host's drop of the clients while a band's reply is held: the hold gives way to the drop
// (the held band would keep it from disconnecting), the reply reaches no one, and the host answers
// at once, not when the hold runs out a minute later.
TEST_F(BandforgeSession, HeldReplyGivesWayToADropOfTheClients) {
  a.emulator.send("hold handle_prg_request kelo_band0");
  ASSERT_TRUE(a.emulator.expect("armed handle_prg_request").has_value()) << a.emulator.transcript();
  ASSERT_EQ(kclPrg(handle), KCL_TRUE);
  ASSERT_TRUE(a.emulator.expect("held handle_prg_request").has_value()) << a.emulator.transcript();
  a.emulator.send("drop-clients");
  // Some 0.1 s on an idle machine; the bound is far below the hold's minute.
  const auto dropped = a.emulator.expect("dropped-clients", 30000);
  ASSERT_TRUE(dropped.has_value()) << a.emulator.transcript();
  EXPECT_NE(*dropped, "dropped-clients ") << "listening again";
  // The library hears its bridge go, and never the held reply, which would have come before.
  const std::optional<KclEvent> after = a.events.next(KCL_EVENT_PRG);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->type, KCL_EVENT_ERROR) << describe(after);
  EXPECT_EQ(a.events.count(KCL_EVENT_PRG), 0u);
  finish(a);
}

// The band gives the transfer stream no subscription, so a transfer never starts: the watchdog
// armed when it was accepted ends it by a disconnection (its 15 s run out on the library's interval
// clock), and the handle takes commands again.
TEST_F(BandforgeSession, TransferWithoutSubscriptionEndsByTheWatchdog) {
  struct ClockBack {
    ~ClockBack() { kclTestAdvanceMonotonic(0); }
  } clock_back;
  const uint8_t id[16] = {};
  const Bytes data(40, 7);
  const size_t disconnections = a.events.count(KCL_EVENT_DISCONNECTION);
  ASSERT_EQ(kclUpload(handle, id, 0, 0, data.data(), static_cast<unsigned>(data.size()), 0), KCL_TRUE);
  EXPECT_EQ(kclPrg(handle), KCL_FALSE);
  EXPECT_EQ(kclGetErrorCode(), KCL_ERROR_BUSY);
  kclTestAdvanceMonotonic(KCL_TRANSFER_START_DEADLINE_MS);
  ASSERT_EQ(next(KCL_EVENT_DISCONNECTION).type, KCL_EVENT_DISCONNECTION);
  EXPECT_EQ(a.events.count(KCL_EVENT_DISCONNECTION), disconnections + 1);
  EXPECT_EQ(a.events.count(KCL_EVENT_ERROR), 0u);

  // The handle is free: found and validated again, it runs a command.
  find_and_validate(a, target, handle);
  if (HasFatalFailure()) return;
  ASSERT_EQ(kclPrg(handle), KCL_TRUE);
  EXPECT_EQ(next(KCL_EVENT_PRG).type, KCL_EVENT_PRG);
  finish(a);
}

// A band holding two provisions, validated under one that it then revokes, and validated under that
// one again while the band takes no command (its connection held at the band): the handle's target
// stays locked for the whole validation while the band goes on advertising the other provision's
// tag. Each find names the provision whose tag matched, so none names the revoked one strongly; let
// go, the band refuses the revoked provision's validation.
TEST(BandforgeEndToEnd, AFindNamesTheProvisionWhoseTagMatchedWhileAValidationHoldsTheTarget) {
  Attached a;
  kclFindTarget kept{}, revoked{};
  int handle = -1;
  provision_band(a, kept, handle);
  if (HasFatalFailure()) return;
  provision_attached(a, revoked, handle);
  if (HasFatalFailure()) return;
  a.emulator.send("clasp kelo_band0");
  const auto named = [](const KclFindData& f, const kclFindTarget& t) {
    return std::memcmp(f.provisionId, t.provisionId, 16) == 0;
  };
  const auto strongly = [&named](const kclFindTarget& t) {
    return [&named, &t](const KclFindData& f) { return named(f, t) && f.strong == 1; };
  };
  const kclFindTarget both[2] = {kept, revoked};
  ASSERT_EQ(kclStartFinding(both, 2, 0), KCL_TRUE);
  // Advertisements made before the second provision carry no tag of it: wait for one that does.
  ASSERT_FALSE(a.events.findsUntil(0, strongly(revoked), 1).empty()) << a.emulator.transcript();
  ASSERT_EQ(kclValidate(handle, &revoked), KCL_TRUE);
  auto validated = a.events.next(KCL_EVENT_VALIDATION);
  ASSERT_TRUE(validated && validated->type == KCL_EVENT_VALIDATION) << describe(validated) << "\n"
                                                                      << a.emulator.transcript();
  ASSERT_EQ(kclRevokeSelf(handle, revoked.provisionId), KCL_TRUE);
  auto gone = a.events.next(KCL_EVENT_DISCONNECTION);
  ASSERT_TRUE(gone && gone->type == KCL_EVENT_DISCONNECTION) << describe(gone) << "\n" << a.emulator.transcript();
  a.emulator.send("keas kelo_band0");
  ASSERT_EQ(a.emulator.expect("keas kelo_band0"), "keas kelo_band0 e2e-kea") << a.emulator.transcript();

  a.emulator.send("hold-commands kelo_band0");
  ASSERT_EQ(a.emulator.expect("holding-commands kelo_band0"), "holding-commands kelo_band0 1");
  // The band's advertisements of the revocation first: from there on only the kept tag is strong.
  const size_t revocation = a.events.findCount();
  ASSERT_FALSE(a.events.findsUntil(revocation, [&named, &revoked](const KclFindData& f) {
                 return named(f, revoked) && f.strong == 0;
               }, 1).empty());
  const size_t mark = a.events.findCount();
  ASSERT_EQ(kclValidate(handle, &revoked), KCL_TRUE);
  // Ten advertisements (a second) while the validation holds the target.
  const auto held = a.events.findsUntil(mark, strongly(kept), 10);
  a.emulator.send("release-commands kelo_band0");
  ASSERT_EQ(a.emulator.expect("released-commands kelo_band0"), "released-commands kelo_band0 1");
  size_t keptStrong = 0, revokedWeak = 0;
  for (const KclFindData& f : held) {
    EXPECT_TRUE(named(f, kept) || named(f, revoked));
    EXPECT_FALSE(named(f, revoked) && f.strong == 1) << "a find names the revoked provision strongly";
    keptStrong += named(f, kept) && f.strong == 1;
    revokedWeak += named(f, revoked) && f.strong == 0;
  }
  EXPECT_GE(keptStrong, 10u);
  EXPECT_GE(revokedWeak, 1u);
  KclEvent refused{};
  do {
    auto e = a.events.next(KCL_EVENT_ERROR);
    ASSERT_TRUE(e) << a.emulator.transcript();
    refused = *e;
  } while (refused.type != KCL_EVENT_ERROR);
  EXPECT_EQ(refused.error.code, KCL_ERROR_RETRY);
  EXPECT_EQ(refused.error.handle, handle);
  finish(a);
}

}  // namespace
