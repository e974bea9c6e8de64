// The mux server against a scripted population: the bytes clients see, routing between clients,
// which client may act on which band, and that no client can stop the server for the others.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "mux_server.h"
#include "raw_client.h"

using namespace shell_test;

namespace {

// Ascending and descending bytes make a reversed or shifted address show up when tests compare
// whole gobs, as in the refusal that ends with 1, 2, 3, 4, 5, 6 and the reason.
const uint8_t kBandX[GOB_ADDRESS_SIZE] = {1, 2, 3, 4, 5, 6};
const uint8_t kBandY[GOB_ADDRESS_SIZE] = {9, 8, 7, 6, 5, 4};
const uint8_t kBandZ[GOB_ADDRESS_SIZE] = {7, 7, 7, 7, 7, 7};

// Records every call; connect answers with a connected gob, as a band that accepts would.
class FakeConduit : public Conduit {
 public:
  // Keeps only a reference, so the server has to outlive the conduit. Answers such as a connected
  // gob go back through it.
  explicit FakeConduit(MuxServer& server) : server_(server) {}

  int major_version() override { return 2; }
  int minor_version() override { return 0; }
  // The call is recorded even when the scan is refused, so a test can wait for the attempt and
  // then check what followed from it.
  bool start_scan() override { return note("start_scan") && start_scan_result; }
  bool stop_scan() override { return note("stop_scan"); }
  // The answer is queued from inside the call, before connect returns. With answer_connect off it
  // still returns true but no gob follows, which leaves the band pending.
  bool connect(const uint8_t* a, uint32_t, uint32_t, uint32_t, uint32_t) override {
    note("connect " + mux_address_text(a));
    if (answer_connect) {
      Gob g;
      gobInit(&g);
      uint8_t address[GOB_ADDRESS_SIZE];
      std::memcpy(address, a, GOB_ADDRESS_SIZE);
      gobConnected(&g, address);
      server_.queue_gob(g);
    }
    return true;
  }
  bool find_services(const uint8_t* a) override { return note("find_services " + mux_address_text(a)); }
  bool find_attributes(const uint8_t* a, const std::vector<UuidEntry>& u) override {
    // The number of UUIDs follows the address without a space, so three of them give the address
    // text followed directly by "3".
    return note("find_attributes " + mux_address_text(a) + std::to_string(u.size()));
  }
  bool disconnect(const uint8_t* a) override { return note("disconnect " + mux_address_text(a)); }
  bool read(const uint8_t* a, const uint8_t* h) override {
    return note("read " + mux_address_text(a) + std::to_string(*h));
  }
  bool write(const uint8_t* a, const uint8_t* h, const uint8_t* p, int n, bool flag) override {
    // Handle, payload and flag all land in the text: handle 7, payload "hi" and flag 1 give the
    // address followed by "7 hi 1". The note comes before the throw, so a failing write is counted
    // too.
    note("write " + mux_address_text(a) + std::to_string(*h) + " " + std::string(p, p + n) + " " +
         std::to_string(flag));
    if (write_throws) throw std::runtime_error("band exploded");
    return true;
  }
  bool notify(const uint8_t* a, const uint8_t* h) override {
    return note("notify " + mux_address_text(a) + std::to_string(*h));
  }
  bool indicate(const uint8_t* a, const uint8_t* h) override {
    return note("indicate " + mux_address_text(a) + std::to_string(*h));
  }
  bool unsubscribe(const uint8_t* a, const uint8_t* h) override {
    return note("unsubscribe " + mux_address_text(a) + std::to_string(*h));
  }
  bool rssi(const uint8_t* a) override { return note("rssi " + mux_address_text(a)); }

  // Returns a copy made under the lock, so a test can walk the list while the pump thread goes on
  // adding to it.
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(m_);
    return calls_;
  }
  // Matches only at the start of an entry: "connect" counts connects to every band but no
  // "disconnect", and "connect " plus an address counts one band.
  size_t count(const std::string& prefix) {
    size_t n = 0;
    for (const auto& c : calls())
      if (c.rfind(prefix, 0) == 0) ++n;
    return n;
  }

  // Tests flip these switches while the pump thread is making conduit calls, hence atomics.
  std::atomic<bool> start_scan_result{true};
  std::atomic<bool> answer_connect{true};
  std::atomic<bool> write_throws{false};

 private:
  // The result is always true, so that overrides can record a call and report success in one
  // expression.
  bool note(const std::string& call) {
    std::lock_guard<std::mutex> lock(m_);
    calls_.push_back(call);
    return true;
  }
  MuxServer& server_;
  std::mutex m_;
  std::vector<std::string> calls_;
};

// Gives the same bytes on each call for an address, so the gob a test queues can be built again as
// the expected one.
Bytes advertisement(const uint8_t* address) {
  return gob_bytes([&](Gob* g) {
    uint8_t a[GOB_ADDRESS_SIZE];
    std::memcpy(a, address, GOB_ADDRESS_SIZE);
    uint8_t payload[3] = {0xBA, 0xBE, 1};
    uint8_t count = 3;
    int8_t rssi = -60;
    gobAdvertisement(g, a, &count, payload, &rssi);
  });
}

// Size 2 carries AA BB, size 3 carries AA BB AB, and size 200 fills the rest with AB. A different
// size therefore gives a gob that can be told apart for the same band.
Bytes value_gob(const uint8_t* address, uint8_t size = 2) {
  return gob_bytes([&](Gob* g) {
    uint8_t a[GOB_ADDRESS_SIZE];
    std::memcpy(a, address, GOB_ADDRESS_SIZE);
    uint8_t handle = 5, count = size;
    std::vector<uint8_t> data(size, 0xAB);
    if (size >= 2) data[0] = 0xAA, data[1] = 0xBB;
    gobValue(g, a, &handle, &count, data.data());
  });
}

// Runs the server on a pump thread while the test thread plays the clients and, through queue, the
// population. State that both threads touch is atomic or guarded by a mutex.
class MuxServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hooks are in place before the server listens and the pump starts, so no client can
    // attach unnoticed and no hook is replaced while in use.
    server.set_attach_hook([this](GobStream*) { ++attached; });
    server.set_detach_hook([this](GobStream*) { ++detached; });
    server.set_log_hook([this](const std::string& text) {
      std::lock_guard<std::mutex> lock(log_mutex);
      log.push_back(text);
    });
    char error[256];
    // A port that was free when looked up can be taken before the server binds it, so up to 20 are
    // tried. The port stays 0 if none works.
    for (int attempt = 0; attempt < 20 && port == 0; ++attempt) {
      const int p = free_port();
      if (server.create_server(&conduit, error, sizeof error, "0.0.0.0", p) == 0) port = p;
    }
    // A failure here returns before the pump thread is started, which is why TearDown asks whether
    // it is joinable.
    ASSERT_NE(port, 0);
    pump = std::thread([this] {
      char e[256];
      while (!stop) {
        // The short timeout lets the loop look at the stop flag regularly. Failures are only
        // counted here; the tests then check that the count is still 0.
        if (server.work(20, e, sizeof e) != 0) ++work_failures;
      }
    });
  }
  void TearDown() override {
    // The flag is set before the wake so that the woken loop sees it, and the pump is joined
    // before shutdown so that work is not running on another thread meanwhile.
    stop = true;
    server.wake();
    if (pump.joinable()) pump.join();
    server.shutdown();
  }

  // A client past its handshake.
  std::unique_ptr<RawClient> attach() {
    // The version gob is consumed here, so the next read returns something the test itself caused.
    // The checks are EXPECTs because a fatal assertion cannot be used in a function that returns a
    // value.
    auto c = std::make_unique<RawClient>(port);
    EXPECT_TRUE(c->connected());
    auto version = c->read_gob();
    EXPECT_TRUE(version.has_value());
    return c;
  }

  // Puts encoded bytes into the server through the same call FakeConduit uses for its connected
  // gob, but from the test thread.
  void queue(const Bytes& bytes) {
    Gob g;
    gobInitReading(&g, bytes.data(), bytes.size());
    server.queue_gob(g);
  }

  // Waits for `pred`; the time is a guard against a hang only.
  template <typename Pred>
  bool eventually(Pred pred, int timeout_ms = 20000) {
    // The predicate runs many times, so it must be harmless to repeat. The final call after the
    // deadline catches a condition that became true during the last sleep.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < until) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
  }

  // Returns once the server has handled everything the client sent before: requests of one
  // client are handled in order, so the answer to a fresh connect comes after them.
  void sync(RawClient& c) {
    // The connect has to be answered even in a test that switched answers off; the previous
    // setting is put back at the end.
    const bool answer = conduit.answer_connect.exchange(true);
    // Each call needs a band of its own, since asking again for a held one is refused. The last
    // byte counts 1, 2, 3 and would repeat after 256 calls. Every sync also leaves a held band and
    // a "connect" entry in the conduit's record.
    const uint8_t band[GOB_ADDRESS_SIZE] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, static_cast<uint8_t>(++syncs)};
    c.send_gob(connect_gob(band));
    EXPECT_TRUE(c.read_gob_of_type(GOB_CONNECTED).has_value());
    conduit.answer_connect = answer;
  }

  // Connects `band` for the client and reads its connected gob.
  void hold(RawClient& c, const uint8_t* band) {
    // Needs answer_connect to be on, or no connected gob comes.
    c.send_gob(connect_gob(band));
    auto g = c.read_gob_of_type(GOB_CONNECTED);
    // Protects the dereference below. A failure leaves only this helper, and the calling test goes
    // on.
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(*g, address_gob(GOB_CONNECTED, band));
  }

  // Declared before the conduit, which takes a reference to it, and therefore destroyed after it.
  MuxServer server;
  FakeConduit conduit{server};
  int port = 0;
  std::thread pump;
  std::atomic<bool> stop{false};
  std::atomic<int> work_failures{0};
  std::atomic<int> attached{0};
  std::atomic<int> detached{0};
  // A plain int is enough, as only the test thread calls sync.
  int syncs = 0;
  // Guards the log, which the hook appends to while tests may be searching it.
  std::mutex log_mutex;
  std::vector<std::string> log;
};

TEST_F(MuxServerTest, EveryClientFirstReceivesTheVersionGobAfterTheAttachHook) {
  for (int i = 1; i <= 2; ++i) {
    RawClient c(port);
    ASSERT_TRUE(c.connected());
    // The first byte is the length, 4, and 0x80 is the type. The last two bytes match the major
    // version 2 and minor version 0 of FakeConduit.
    EXPECT_EQ(c.read_raw(5), (Bytes{0x04, 0x80, 0x01, 0x02, 0x00})) << "client " << i;
    // Checked without waiting: the count must already be right once the version gob has arrived,
    // which shows that the hook ran first.
    EXPECT_EQ(attached.load(), i);
  }
  EXPECT_TRUE(eventually([&] { return detached.load() == 2; }));
  EXPECT_EQ(work_failures.load(), 0);
}

TEST_F(MuxServerTest, AdvertisementsReachOnlyScanningClientsAndTheScanEndsWithTheLastScanner) {
  auto a = attach(), b = attach(), quiet = attach();
  a->send_gob({GOB_START_SCAN});
  b->send_gob({GOB_START_SCAN});
  // Starting a scan has no reply. Without the sync the advertisement could be queued before the
  // server knows that this client is scanning.
  sync(*a);
  sync(*b);
  queue(advertisement(kBandX));
  EXPECT_EQ(a->read_gob(), advertisement(kBandX));
  EXPECT_EQ(b->read_gob(), advertisement(kBandX));
  EXPECT_FALSE(quiet->read_gob(200).has_value());
  // Two clients asked, but the population is told to scan once.
  EXPECT_EQ(conduit.count("start_scan"), 1u);

  a->send_gob({GOB_STOP_SCAN});
  sync(*a);
  queue(advertisement(kBandY));
  EXPECT_EQ(b->read_gob(), advertisement(kBandY));
  EXPECT_FALSE(a->read_gob(200).has_value());
  // One scanner is left, so the population must keep scanning.
  EXPECT_EQ(conduit.count("stop_scan"), 0u);

  b->close();  // the last scanner leaves: the population stops scanning
  EXPECT_TRUE(eventually([&] { return conduit.count("stop_scan") == 1; }));
}

TEST_F(MuxServerTest, BandHeldByOneClientIsRefusedToEveryOtherWithReasonFour) {
  auto a = attach(), b = attach();
  hold(*a, kBandX);
  const Bytes refusal{GOB_DISCONNECTED, 1, 2, 3, 4, 5, 6, MuxServer::kReasonBandTaken};

  b->send_gob(connect_gob(kBandX));
  EXPECT_EQ(b->read_gob(), refusal);
  a->send_gob(connect_gob(kBandX));  // asking again for a band it holds itself
  EXPECT_EQ(a->read_gob(), refusal);
  // Both refusals came from the server itself; the conduit saw only the first connect.
  EXPECT_EQ(conduit.count("connect"), 1u);

  // A band only pending for one client is refused too.
  conduit.answer_connect = false;
  a->send_gob(connect_gob(kBandY));
  // Requests of different clients have no fixed order between them, so the first client's connect
  // must have reached the conduit before the second one asks.
  ASSERT_TRUE(eventually([&] { return conduit.count("connect") == 2; }));
  b->send_gob(connect_gob(kBandY));
  EXPECT_EQ(b->read_gob(), (Bytes{GOB_DISCONNECTED, 9, 8, 7, 6, 5, 4, MuxServer::kReasonBandTaken}));
  EXPECT_EQ(conduit.count("connect"), 2u);
}

TEST_F(MuxServerTest, OnlyTheHolderActsOnABandAndHearsFromIt) {
  auto a = attach(), b = attach();
  hold(*a, kBandX);
  const std::string x = mux_address_text(kBandX);

  // The other client's requests about the band go nowhere.
  const std::vector<Bytes> foreign = {
      write_gob(kBandX, 7, {'h', 'i'}),      handle_gob(GOB_READ, kBandX, 2),
      handle_gob(GOB_NOTIFY, kBandX, 7),     handle_gob(GOB_INDICATE, kBandX, 7),
      handle_gob(GOB_UNSUBSCRIBE, kBandX, 7), address_gob(GOB_DISCONNECT, kBandX),
      address_gob(GOB_FIND_SERVICES, kBandX), address_gob(GOB_RSSI, kBandX),
  };
  for (const auto& g : foreign) b->send_gob(g);
  // The holder's requests pass, in order, with their fields.
  a->send_gob(write_gob(kBandX, 7, {'h', 'i'}, 1));
  a->send_gob(handle_gob(GOB_NOTIFY, kBandX, 7));
  a->send_gob(address_gob(GOB_RSSI, kBandX));
  // This is the holder's last request, so once it is recorded the holder's earlier ones have been
  // handled too.
  ASSERT_TRUE(eventually([&] { return conduit.count("rssi") == 1; }));
  // The whole list is compared, so a request passed on for the other client would show up as an
  // extra entry.
  EXPECT_EQ(conduit.calls(), (std::vector<std::string>{"connect " + x, "write " + x + "7 hi 1", "notify " + x + "7",
                                                       "rssi " + x}));

  queue(value_gob(kBandX));
  EXPECT_EQ(a->read_gob(), value_gob(kBandX));
  EXPECT_FALSE(b->read_gob(200).has_value());
  EXPECT_EQ(work_failures.load(), 0);
  // Well-formed requests for a band held by someone else are ignored and do not cost the client
  // its connection.
  EXPECT_FALSE(b->closed_by_server(50));
}

TEST_F(MuxServerTest, FindAttributesReadsEveryUuidAfterTheCountByte) {
  auto a = attach();
  hold(*a, kBandX);
  GobUuid uuids[3] = {};
  // The lengths are 16, 2 and 16, so the server has to step by each UUID's own length to find the
  // third.
  for (int i = 0; i < 3; ++i) uuids[i].length = static_cast<uint8_t>(i == 1 ? 2 : 16);
  // The count byte says 1; the UUIDs run to the end of the gob all the same.
  Bytes g = gob_bytes([&](Gob* gob) { gobFindAttributesWrite(gob, kBandX, uuids, 3); });
  // The count byte sits at index 7, after the type byte and six address bytes.
  g[1 + GOB_ADDRESS_SIZE] = 1;
  a->send_gob(g);
  ASSERT_TRUE(eventually([&] { return conduit.count("find_attributes") == 1; }));
  EXPECT_EQ(conduit.calls().back(), "find_attributes " + mux_address_text(kBandX) + "3");
}

TEST_F(MuxServerTest, AMalformedOrUnknownGobClosesOnlyThatClient) {
  // All 17 announced bytes are present, so the length itself is the only thing wrong with this
  // gob.
  Bytes uuid17 = address_gob(GOB_FIND_ATTRIBUTES, kBandX);
  uuid17.push_back(1);
  uuid17.push_back(17);
  uuid17.insert(uuid17.end(), 17, 0);
  Bytes no_uuid = address_gob(GOB_FIND_ATTRIBUTES, kBandX);
  no_uuid.push_back(0);
  // The low two bits of 0x83 say that three length bytes follow, lowest first: 0, 0, 1 gives 1 <<
  // 16. No body is sent, so the server must close on the prefix alone.
  Bytes huge_prefix{0x83, 0x00, 0x00, 0x01};  // announces 65,536 bytes
  Bytes just_over{0x82, 0, 0};
  // One more than the limit, split into two bytes with the low one first. Again no body follows.
  just_over[1] = static_cast<uint8_t>((MuxServer::kMaxRequestGob + 1) & 0xFF);
  just_over[2] = static_cast<uint8_t>((MuxServer::kMaxRequestGob + 1) >> 8);
  const struct {
    const char* what;
    Bytes raw;  // sent as is (already framed)
  } cases[] = {
      {"unknown type 12", frame({12})},
      {"unknown type 128 from a client", frame({GOB_VERSION, 1, 2, 0})},
      {"connect cut short", frame({GOB_CONNECT, 1, 2, 3, 4, 5, 6, 6, 0})},
      {"write without its flag", frame({GOB_WRITE, 1, 2, 3, 4, 5, 6, 7})},
      {"read without a handle", frame(address_gob(GOB_READ, kBandX))},
      {"find attributes without a uuid", frame(no_uuid)},
      {"uuid of 17 bytes", frame(uuid17)},
      {"empty gob", Bytes{0x00}},
      {"length beyond any request", just_over},
      {"length of 64 KiB", huge_prefix},
  };
  auto bystander = attach();
  bystander->send_gob({GOB_START_SCAN});
  sync(*bystander);
  // No client holds band X here, so well-formed requests about it would merely be ignored. That
  // these close the connection shows the form is checked regardless of who holds the band.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto offender = attach();
    offender->send_raw(c.raw);
    EXPECT_TRUE(offender->closed_by_server());
    // Queued only after the offender is gone, so its arrival at the bystander shows that the
    // server is still serving after each case.
    queue(advertisement(kBandX));
    EXPECT_EQ(bystander->read_gob(), advertisement(kBandX));
  }
  EXPECT_EQ(work_failures.load(), 0);
  // The lock is released when the test body ends, before TearDown joins the pump, which may be
  // waiting for it in the log hook.
  std::lock_guard<std::mutex> lock(log_mutex);
  EXPECT_NE(std::find(log.begin(), log.end(), "A KEA was disconnected: invalid gob received"), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "A KEA was disconnected: failed to get uuid from attributes gob"),
            log.end());
}

TEST_F(MuxServerTest, RefusedAndThrowingPopulationCallsDropOnlyTheRequest) {
  auto a = attach();
  conduit.start_scan_result = false;
  a->send_gob({GOB_START_SCAN});
  ASSERT_TRUE(eventually([&] { return conduit.count("start_scan") == 1; }));
  queue(advertisement(kBandX));
  EXPECT_FALSE(a->read_gob(200).has_value()) << "a refused scan leaves the client not scanning";

  hold(*a, kBandX);
  conduit.write_throws = true;
  a->send_gob(write_gob(kBandX, 7, {'x'}));
  // The fake records the write before it throws, so this count is reached although the call fails.
  ASSERT_TRUE(eventually([&] { return conduit.count("write") == 1; }));
  queue(value_gob(kBandX));
  EXPECT_EQ(a->read_gob(), value_gob(kBandX)) << "the client keeps its band and its connection";
  EXPECT_EQ(work_failures.load(), 0);
  std::lock_guard<std::mutex> lock(log_mutex);
  // A call that returns false is logged by name alone, while one that throws has the exception's
  // text added in parentheses.
  EXPECT_NE(std::find(log.begin(), log.end(), "A KEA request was refused: conduit start scan failed"), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "A KEA request was refused: conduit write failed (band exploded)"),
            log.end());
}

TEST_F(MuxServerTest, AnAbruptCloseDisconnectsTheClientsBandsAndLateConnectionsToo) {
  auto a = attach(), b = attach();
  b->send_gob({GOB_START_SCAN});
  sync(*b);
  hold(*a, kBandX);
  conduit.answer_connect = false;
  a->send_gob(connect_gob(kBandY));  // only pending when the client goes
  ASSERT_TRUE(eventually([&] { return conduit.count("connect " + mux_address_text(kBandY)) == 1; }));
  a->abort();
  ASSERT_TRUE(eventually([&] { return detached.load() == 1; }));
  // Checked without waiting after the detach: the disconnect of a held band must have been made by
  // the time the detach hook runs.
  EXPECT_EQ(conduit.count("disconnect " + mux_address_text(kBandX)), 1u);
  // The pending band is not disconnected yet; that happens when its late connected gob arrives.
  EXPECT_EQ(conduit.count("disconnect " + mux_address_text(kBandY)), 0u);

  // The pending band connects after its client left: nobody holds it, so it is let go. A band
  // that reports its connection again while its client holds it keeps it.
  conduit.answer_connect = true;
  hold(*b, kBandZ);
  // Band Z is queued before band Y, so once the disconnect of Y is seen, the zero count for Z is
  // meaningful.
  queue(address_gob(GOB_CONNECTED, kBandZ));
  queue(address_gob(GOB_CONNECTED, kBandY));
  EXPECT_TRUE(eventually([&] { return conduit.count("disconnect " + mux_address_text(kBandY)) == 1; }));
  EXPECT_EQ(conduit.count("disconnect " + mux_address_text(kBandZ)), 0u);
  queue(value_gob(kBandZ));
  EXPECT_EQ(b->read_gob_of_type(GOB_VALUE), value_gob(kBandZ));
  // Gobs for the vanished client are dropped; the others are served.
  for (int i = 0; i < 50; ++i) queue(value_gob(kBandX));
  // Queued behind the 50 values nobody holds a band for, so its arrival shows that they did not
  // block the queue.
  queue(advertisement(kBandX));
  EXPECT_EQ(b->read_gob_of_type(GOB_ADVERTISEMENT), advertisement(kBandX));
  EXPECT_EQ(work_failures.load(), 0);
}

// A crowd on loopback: one scanner stops reading, others come and go, one reads everything. The
// stalled client's backlog stays bounded (its advertisements are dropped); once addressed gobs pile
// up behind it too, it is disconnected and its band let go. The reader is served throughout.
TEST_F(MuxServerTest, AClientThatStopsReadingHasABoundedBacklogAndOthersAreServed) {
  auto stalled = std::make_unique<RawClient>(port, 4096);
  ASSERT_TRUE(stalled->read_gob().has_value());
  stalled->send_gob({GOB_START_SCAN});
  // From here on the test reads nothing from this client until it checks for the close near the
  // end.
  hold(*stalled, kBandX);
  auto reader = attach();
  reader->send_gob({GOB_START_SCAN});
  hold(*reader, kBandY);

  // The reader takes whatever comes, on its own thread.
  std::mutex seen_mutex;
  std::vector<Bytes> seen;  // everything but advertisements of band X
  std::atomic<bool> stop_reading{false};
  // While this thread runs it alone reads from the reader client; the test looks at the collected
  // gobs instead. The 50 ms timeout lets it notice the stop flag when nothing arrives.
  std::thread reading([&] {
    while (!stop_reading) {
      auto g = reader->read_gob(50);
      // The flood is left out, so the list stays short enough to search on every poll.
      if (!g || *g == advertisement(kBandX)) continue;
      std::lock_guard<std::mutex> lock(seen_mutex);
      seen.push_back(*g);
    }
  });
  // Searches everything seen so far, so each wait needs a gob that has not been sent before, or it
  // would succeed at once.
  auto reader_got = [&](const Bytes& gob) {
    return eventually([&] {
      std::lock_guard<std::mutex> lock(seen_mutex);
      return std::find(seen.begin(), seen.end(), gob) != seen.end();
    });
  };
  // Destroying a thread that is still joinable ends the process. This guard is declared after the
  // thread and so is destroyed before it, joining it on any way out of the test.
  struct Join {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~Join() {
      stop = true;
      if (thread.joinable()) thread.join();
    }
  } join_reader{stop_reading, reading};

  // Connection churn beside the flood: short scanning clients.
  std::atomic<int> churned{0};
  std::thread churn([&] {
    for (int i = 0; i < 100; ++i) {
      RawClient c(port);
      // A client that gets no version gob is not counted, so the later check for 100 fails if even
      // one was not served.
      if (!c.read_gob().has_value()) continue;
      c.send_gob({GOB_START_SCAN});
      ++churned;
    }
  });

  // Advertisements until well past the point where the stalled client's are dropped.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  size_t queued = 0;
  // Reaching 2000 drops is the normal end. The limits of 400,000 gobs and 30 seconds only bound
  // the run, and the check below then fails and prints how many were queued.
  while (server.dropped_advertisements() < 2000 && queued < 400000 && std::chrono::steady_clock::now() < until) {
    for (int i = 0; i < 100; ++i) queue(advertisement(kBandX));
    queued += 100;
    std::this_thread::yield();
  }
  churn.join();
  EXPECT_GE(server.dropped_advertisements(), 2000u) << queued << " queued";
  // At least 2000 advertisements were turned away by now, yet the peak may pass the advertisement
  // limit only by a small margin.
  EXPECT_LE(server.peak_backlog(), MuxServer::kAdvertisementBacklog + 64);
  EXPECT_EQ(churned.load(), 100);
  // The two left are the stalled client and the reader: losing advertisements alone does not
  // disconnect a client.
  EXPECT_TRUE(eventually([&] { return server.client_count() == 2; })) << server.client_count();
  EXPECT_EQ(detached.load(), 100) << "only the churned clients left";

  // The reader is served: its band's values, and advertisements once it has caught up.
  queue(value_gob(kBandY));
  EXPECT_TRUE(reader_got(value_gob(kBandY)));
  // Band Z is used because the reading thread discards advertisements of band X.
  queue(advertisement(kBandZ));
  EXPECT_TRUE(reader_got(advertisement(kBandZ)));

  // Addressed gobs are never dropped: behind a client that does not read they pile up until it
  // is disconnected, which lets its band go.
  for (int i = 0; i < 40000 && detached.load() == 100; ++i) {
    queue(value_gob(kBandX, 200));
    if (i % 100 == 99) std::this_thread::yield();
  }
  EXPECT_TRUE(eventually([&] { return detached.load() == 101; }));
  EXPECT_TRUE(eventually([&] { return conduit.count("disconnect " + mux_address_text(kBandX)) == 1; }));
  EXPECT_LE(server.peak_backlog(), MuxServer::kMaxBacklog + 256);
  {
    std::lock_guard<std::mutex> lock(log_mutex);
    const std::string line = "A KEA was disconnected: it does not read what it is sent (";
    // Compared by prefix because the line goes on after the parenthesis. It must appear exactly
    // once, for the one client that stalled.
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [&](const std::string& l) { return l.rfind(line, 0) == 0; }), 1);
  }
  EXPECT_TRUE(stalled->closed_by_server(10000));
  // Three bytes instead of two, since the two-byte value was already seen and would match without
  // the reader being served again.
  queue(value_gob(kBandY, 3));
  EXPECT_TRUE(reader_got(value_gob(kBandY, 3)));
  EXPECT_EQ(conduit.count("disconnect " + mux_address_text(kBandY)), 0u);
  EXPECT_EQ(work_failures.load(), 0);
}

// There is no pump thread here; the test calls work itself, so nothing is served until it does.
TEST(MuxServerPorts, PortsOutsideTheRangeFailLikeATakenPortAndALaterListenServesNormally) {
  MuxServer server;
  FakeConduit conduit(server);
  char error[256];
  const int taken = free_port();
  PortHolder holder(taken);
  ASSERT_TRUE(holder.ok());
  // 0 and -1 lie below the range, 65536 is the first port above it, and the last one is valid but
  // held by another socket.
  for (int port : {0, -1, 65536, 99999, taken}) {
    SCOPED_TRACE(port);
    // Cleared each time so that the message of the previous round cannot satisfy the check.
    std::memset(error, 0, sizeof error);
    EXPECT_EQ(server.create_server(&conduit, error, sizeof error, "0.0.0.0", port), 1);
    EXPECT_STREQ(error, "failed to create server");
    EXPECT_FALSE(server.listening());
  }
  char tiny[8];
  EXPECT_EQ(server.create_server(&conduit, tiny, sizeof tiny, "0.0.0.0", 0), 1);
  // Eight bytes hold the first seven characters, including the space, and the terminating zero.
  EXPECT_STREQ(tiny, "failed ");

  const int port = free_port();
  // The same server object that failed six times must now listen, so a failed attempt may leave
  // nothing behind that gets in the way.
  ASSERT_EQ(server.create_server(&conduit, error, sizeof error, "0.0.0.0", port), 0);
  EXPECT_EQ(server.port(), port);
  // The timeout is 1000 before work is first called and then follows the value passed to it, 100
  // below.
  EXPECT_EQ(server.update_timeout_ms(), 1000);
  RawClient c(port);
  // The client connected before any work was done, so these rounds have to accept it and send its
  // version gob.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(server.work(100, error, sizeof error), 0) << error;
  EXPECT_EQ(server.update_timeout_ms(), 100);
  EXPECT_EQ(c.read_raw(5, 500), (Bytes{0x04, 0x80, 0x01, 0x02, 0x00}));

  server.shutdown();
  server.shutdown();  // a second one does nothing
  EXPECT_FALSE(server.running());
  EXPECT_TRUE(c.closed_by_server());
}

}  // namespace
