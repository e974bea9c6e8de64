// A population wired for tests: its gobs go to a recorder instead of the mux server, its clock is
// fixed, its GUI log is collected, and a client's side of the radio (connect, subscribe, write,
// seal and open KSP packets) is a few calls.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "eco_system.h"
#include "kcl_gob.h"
#include "kcl_ksp.h"
#include "kcl_ksp_frame.h"

namespace emu_test {

struct SentGob {
  std::vector<uint8_t> bytes;
  int type() const { return bytes.empty() ? -1 : bytes[0]; }
  BandAddress address() const {
    BandAddress a{};
    if (bytes.size() >= 7) std::memcpy(a.data(), bytes.data() + 1, 6);
    return a;
  }
};

// A value gob (135) taken apart: attribute, then the value bytes.
struct Value {
  uint8_t attribute = 0;
  std::vector<uint8_t> data;
};

inline std::optional<Value> as_value(const SentGob& g) {
  if (g.type() != GOB_VALUE || g.bytes.size() < 9) return std::nullopt;
  Value v;
  v.attribute = g.bytes[7];
  const std::size_t count = g.bytes[8];
  if (g.bytes.size() != 9 + count) return std::nullopt;
  v.data.assign(g.bytes.begin() + 9, g.bytes.end());
  return v;
}

class RecordingSink : public GobSink {
 public:
  void queue_gob(Gob gob) override {
    SentGob sent;
    sent.bytes.assign(gobData(&gob), gobData(&gob) + gobLength(&gob));
    gobRelease(&gob);
    std::lock_guard<std::mutex> lock(mutex_);
    gobs_.push_back(std::move(sent));
  }
  std::vector<SentGob> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<SentGob> out;
    out.swap(gobs_);
    return out;
  }
  std::size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return gobs_.size();
  }

 private:
  std::mutex mutex_;
  std::vector<SentGob> gobs_;
};

inline std::vector<uint8_t> request(uint16_t opcode, std::size_t length) {
  std::vector<uint8_t> packet(length < 4 ? 4 : length, 0);
  kspPutU16LE(packet.data(), static_cast<uint16_t>(length));
  kspPutU16LE(packet.data() + 2, opcode);
  return packet;
}

// A correctly sized request of the KSP table (payload bytes `fill`).
inline std::vector<uint8_t> table_request(uint16_t opcode, uint8_t fill = 0x11) {
  const KspCommand* command = kspFindRequest(opcode);
  std::vector<uint8_t> packet = request(opcode, command ? command->request.length : 4);
  for (std::size_t i = 4; i < packet.size(); ++i) packet[i] = fill;
  return packet;
}

class Harness {
 public:
  static constexpr int64_t kStart = 1700000000;

  Harness() : eco(std::make_shared<KeloEcoSystem>(&sink)) {
    eco->set_now(kStart);
    eco->log_callback = [this](std::string text) {
      std::lock_guard<std::mutex> lock(gui_mutex);
      gui.push_back(std::move(text));
    };
  }

  std::shared_ptr<Kelo> add(const std::string& name) {
    EXPECT_TRUE(eco->add_kelo(name));
    return band(name);
  }
  // A band, connected and subscribed, with the shared session open (see open_session).
  std::shared_ptr<Kelo> add_in_session(const std::string& name) {
    auto b = add(name);
    connect(b);
    open_session(b);
    return b;
  }
  // Empties the band's event queue without handling the events.
  static void drop_events(const std::shared_ptr<Kelo>& b) {
    while (b->queued_events() > 0) b->pop_event(b->front_event());
  }
  std::shared_ptr<Kelo> band(const std::string& name) {
    SharedLock lock(eco->population_lock);
    return eco->find_by_name(name);
  }
  std::vector<std::string> take_gui() {
    std::lock_guard<std::mutex> lock(gui_mutex);
    std::vector<std::string> out;
    out.swap(gui);
    return out;
  }
  void advance(int64_t seconds) { now += seconds, eco->set_now(now); }

  // Connects and subscribes (notifications) to both command attributes; the gobs so far are
  // dropped.
  void connect(const std::shared_ptr<Kelo>& b) {
    const BandAddress a = b->address();
    eco->connect(a.data(), 6, 6, 100, 0);
    subscribe(b, KSP_ATTRIBUTE_PLAIN);
    subscribe(b, KSP_ATTRIBUTE_ENCRYPTED);
    sink.take();
  }
  void subscribe(const std::shared_ptr<Kelo>& b, uint8_t handle) {
    const BandAddress a = b->address();
    eco->notify(a.data(), &handle);
  }
  void write(const std::shared_ptr<Kelo>& b, uint8_t handle, const std::vector<uint8_t>& bytes) {
    const BandAddress a = b->address();
    eco->write(a.data(), &handle, bytes.data(), static_cast<int>(bytes.size()), true);
  }

  // The session both sides share; the band's copy is set here, the client's kept in `client`.
  void open_session(const std::shared_ptr<Kelo>& b) {
    tsl_session_keys keys{};
    for (int i = 0; i < 16; ++i) {
      keys.k1[i] = static_cast<uint8_t>(0x10 + i);
      keys.k2[i] = static_cast<uint8_t>(0x40 + i);
      keys.k3[i] = static_cast<uint8_t>(0x70 + i);
    }
    auto lock = b->lock_band();
    b->key_store().session_keys = keys;
    client = keys;
  }
  std::vector<uint8_t> seal(std::vector<uint8_t> packet) {
    packet.resize(KSP_PACKET_BUFFER_SIZE, 0);
    std::size_t written = 0;
    EXPECT_EQ(kspSealPacket(&client, KSP_VERSION_0, packet.data(), packet.size(), &written), KSP_FRAME_OK);
    packet.resize(written);
    return packet;
  }
  // The KSP packet of a reply value (its more-follows byte removed), opened when it came on the
  // encrypted attribute.
  std::optional<std::vector<uint8_t>> open(const Value& v) {
    if (v.data.empty() || v.data[0] != 0) return std::nullopt;
    std::vector<uint8_t> packet(v.data.begin() + 1, v.data.end());
    if (v.attribute == KSP_ATTRIBUTE_ENCRYPTED) {
      std::size_t plain = 0;
      if (kspOpenPacket(&client, KSP_VERSION_0, packet.data(), packet.size(), &plain) != KSP_FRAME_OK)
        return std::nullopt;
      packet.resize(plain);
    }
    return packet;
  }

  RecordingSink sink;
  std::shared_ptr<KeloEcoSystem> eco;
  tsl_session_keys client{};
  int64_t now = kStart;

 private:
  std::mutex gui_mutex;
  std::vector<std::string> gui;
};

inline std::vector<int> types(const std::vector<SentGob>& gobs) {
  std::vector<int> out;
  for (const auto& g : gobs) out.push_back(g.type());
  return out;
}

}  // namespace emu_test
