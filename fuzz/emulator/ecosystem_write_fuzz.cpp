// KeloEcoSystem::write with arbitrary attributes and bytes on a connected, subscribed band in any
// protocol state. Inputs whose control byte asks for it are sealed under the band's session keys
// first, so they pass decryption and reach the state gate, the dispatch and the handlers; every
// few inputs the population ticks, so queued events run through the state handlers too.
//
// Input: byte 0 control (bit 0 seal, bit 1 tick afterwards, bits 2-7 attribute selector),
// byte 1 state (mod 14), the rest the written bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "eco_system.h"
#include "kcl_ksp.h"
#include "kcl_ksp_frame.h"

namespace {

class DroppingSink : public GobSink {
 public:
  void queue_gob(Gob gob) override { gobRelease(&gob); }
};

struct World {
  DroppingSink sink;
  std::shared_ptr<KeloEcoSystem> eco = std::make_shared<KeloEcoSystem>(&sink);
  std::shared_ptr<Kelo> band;

  World() {
    eco->set_now(1700000000);
    eco->set_seed_source([] { return 42u; });
    eco->add_kelo("fuzz");
    SharedLock lock(eco->population_lock);
    band = eco->find_by_name("fuzz");
  }
};

tsl_session_keys session_keys() {
  tsl_session_keys keys{};
  for (int i = 0; i < 16; ++i) {
    keys.k1[i] = static_cast<uint8_t>(i + 1);
    keys.k2[i] = static_cast<uint8_t>(i + 101);
    keys.k3[i] = static_cast<uint8_t>(i + 201);
  }
  return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World world;
  if (size < 2) return 0;
  const uint8_t control = data[0];
  const int state = data[1] % sm_state::count;
  const uint8_t* bytes = data + 2;
  size_t length = size - 2;

  Kelo& band = *world.band;
  const BandAddress address = band.address();
  {
    auto lock = band.lock_band();
    if (!band.connected.load()) world.eco->connect(address.data(), 0, 0, 0, 0);
    for (uint8_t handle : {uint8_t{KSP_ATTRIBUTE_PLAIN}, uint8_t{KSP_ATTRIBUTE_ENCRYPTED}})
      world.eco->notify(address.data(), &handle);
    band.key_store().session_keys = session_keys();
    band.set_current_state(state);
  }

  // Attribute: mostly the two command attributes, sometimes any handle byte.
  const uint8_t selector = control >> 2;
  const uint8_t attribute = selector < 24   ? uint8_t{KSP_ATTRIBUTE_PLAIN}
                            : selector < 48 ? uint8_t{KSP_ATTRIBUTE_ENCRYPTED}
                                            : static_cast<uint8_t>(selector * 5);

  std::vector<uint8_t> written(bytes, bytes + length);
  if ((control & 1) && length >= KSP_HEADER_LENGTH && length <= KSP_LARGEST_PACKET) {
    // A packet whose length field is what arrived, sealed as the client would seal it.
    std::vector<uint8_t> packet(KSP_PACKET_BUFFER_SIZE, 0);
    std::memcpy(packet.data(), bytes, length);
    kspPutU16LE(packet.data(), static_cast<uint16_t>(length));
    tsl_session_keys client = session_keys();
    size_t sealed = 0;
    if (kspSealPacket(&client, KSP_VERSION_0, packet.data(), packet.size(), &sealed) == KSP_FRAME_OK) {
      packet.resize(sealed);
      written = packet;
    }
  }
  world.eco->write(address.data(), &attribute, written.empty() ? nullptr : written.data(),
                   static_cast<int>(written.size()), true);
  // The tick drains the queue every 100 ms in the emulator; here it also runs whenever events pile
  // up, so that memory stays bounded however rarely inputs ask for it.
  if ((control & 2) || band.queued_events() > 64) world.eco->tick();
  return 0;
}
