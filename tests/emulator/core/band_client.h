// The client's side of one emulated band, in process: provisioning, validation and the secure
// session made from the security library's HOST-side operations and the KSP request builders (the
// packets the communication library sends), against a band of a test population.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emu_harness.h"
#include "tsl_ec.h"
#include "tsl_provision.h"
#include "tsl_random.h"
#include "tsl_session.h"

namespace emu_test {

using Bytes = std::vector<uint8_t>;

inline Bytes bytes(const uint8_t* p, std::size_t n) {
  return Bytes(p, p + n);
}

// One KSP reply as the client received it (opened when it came encrypted).
struct Reply {
  Bytes packet;
  bool encrypted = false;

  uint16_t opcode() const { return packet.size() >= 4 ? readPacketOpcode(packet.data()) : 0; }
  // Field `index` of the reply's layout; empty when the reply does not parse.
  Bytes field(unsigned index) const {
    KspPacketView view{};
    if (kspParseResponse(packet.data(), packet.size(), encrypted ? 1 : 0, &view) != KSP_PARSE_OK) return {};
    const uint8_t* at = kspViewField(&view, index);
    if (at == nullptr) return {};
    return bytes(at, view.layout->fields[index].width);
  }
  bool is_error(uint16_t command, uint8_t code) const {
    return opcode() == KSP_OP_ERROR_RESP && packet.size() >= 7 && kspGetU16LE(packet.data() + 4) == command &&
           packet[6] == code;
  }
};

inline std::string describe(const std::vector<Reply>& replies) {
  std::string text;
  for (const Reply& r : replies) {
    text += std::to_string(r.opcode());
    if (r.opcode() == KSP_OP_ERROR_RESP && r.packet.size() >= 7)
      text +=
          "{" + std::to_string(kspGetU16LE(r.packet.data() + 4)) + "," + std::to_string(r.packet[6]) + "}";
    text += r.encrypted ? "e " : "p ";
  }
  return text;
}

// A request of the KSP table from its fields.
inline Bytes make_request(uint16_t opcode, std::initializer_list<const uint8_t*> fields = {}) {
  Bytes packet(KSP_PACKET_BUFFER_SIZE, 0);
  EXPECT_EQ(kspBuildRequest(opcode, packet.data(), fields.begin()), KSP_BUILD_OK) << opcode;
  packet.resize(readPacketLength(packet.data()));
  return packet;
}

class BandClient {
 public:
  BandClient(Harness& harness, std::shared_ptr<Kelo> band) : h(harness), band(std::move(band)) {
    state.generate_keys = 0;
    tsl_init(&state);
  }

  void tick() { h.eco->tick(); }

  // Connects (subscribing to both command attributes) and lets the band take the connection.
  void connect() {
    h.connect(band);
    tick();
    h.sink.take();
  }

  // Writes a request on the attribute the library uses for it, lets the band handle it, and
  // returns every reply the band sent meanwhile.
  std::vector<Reply> send(const Bytes& request) {
    const bool encrypted = kspRequestAttribute(readPacketOpcode(request.data())) == KSP_ATTRIBUTE_ENCRYPTED;
    h.write(band, encrypted ? KSP_ATTRIBUTE_ENCRYPTED : KSP_ATTRIBUTE_PLAIN,
            encrypted ? h.seal(request) : request);
    tick();
    return replies();
  }
  // The replies among the gobs sent so far (the others are kept in `other_gobs`).
  std::vector<Reply> replies() {
    std::vector<Reply> out;
    for (const SentGob& g : h.sink.take()) {
      auto value = as_value(g);
      if (!value) {
        other_gobs.push_back(g);
        continue;
      }
      auto opened = h.open(*value);
      EXPECT_TRUE(opened) << "a reply that does not open";
      if (opened) out.push_back(Reply{*opened, value->attribute == KSP_ATTRIBUTE_ENCRYPTED});
    }
    return out;
  }
  // The one reply a request must get.
  Reply one(const Bytes& request) {
    auto got = send(request);
    EXPECT_EQ(got.size(), 1u) << describe(got);
    return got.empty() ? Reply{} : got[0];
  }

  // ---- provisioning, step by step ----
  Reply send_dh_key() {
    EXPECT_EQ(tsl_ddh_first(&pair, state.generator_key), TSL_OK);
    Reply r = one(make_request(22, {pair.public_key}));
    band_public_key = r.field(0);
    return r;
  }
  Reply send_commitment() {
    EXPECT_EQ(band_public_key.size(), 64u);
    if (band_public_key.size() != 64) return {};
    EXPECT_EQ(tsl_kcl_process_ddh_data(&pair, band_public_key.data(), dh_key), TSL_OK);
    tsl_sas_step1(state.generator_key, pair.public_key, band_public_key.data(), commitment, host_nonce,
                  host_sas);
    Reply r = one(make_request(24, {commitment}));
    band_sas = r.field(0);
    return r;
  }
  Reply send_reveal() { return one(make_request(26, {host_nonce})); }
  // The LED bits the client computes (bits 0 to 4 of the LED byte).
  std::vector<int> client_pattern() const {
    uint8_t led[2] = {};
    if (band_sas.size() == 2) tsl_compute_led_values(host_sas, band_sas.data(), led);
    std::vector<int> pattern;
    for (int i = 0; i < 5; ++i) pattern.push_back((led[0] >> i) & 1);
    return pattern;
  }
  Reply send_provision_request(const std::string& kea_name) {
    uint8_t name18[18] = {};
    std::memcpy(name18, kea_name.data(), std::min<std::size_t>(kea_name.size(), sizeof name18));
    Reply r = one(make_request(28, {name18}));
    if (r.opcode() == 29) {
      const Bytes e = r.field(0), id = r.field(1), tag = r.field(2);
      EXPECT_EQ(tsl_kcl_process_provisioning_data(dh_key, e.data(), id.data(), tag.data(), provision_key),
                TSL_OK);
      std::memcpy(provision_id, id.data(), 16);
    }
    return r;
  }
  // The whole provisioning of a band already in provisioning advertising and connected.
  bool provision(const std::string& kea_name) {
    return send_dh_key().opcode() == 23 && send_commitment().opcode() == 25 && send_reveal().opcode() == 27 &&
           send_provision_request(kea_name).opcode() == 29;
  }

  // ---- validation ----
  // Nonce, proof and session keys; the band must be in ProvisionSuccess or PreConKEA.
  bool validate() {
    Reply nonce = one(make_request(93));
    const Bytes band_nonce = nonce.field(0);
    if (band_nonce.size() != 16) return false;
    uint8_t proof[16];
    uint8_t nh[16];
    tsl_id_proof_query(&state, band_nonce.data(), provision_key, proof, nh);
    Reply answer = one(make_request(20, {nh, proof, provision_id}));
    if (answer.opcode() != 21) return false;
    const Bytes band_proof = answer.field(0);
    if (tsl_id_proof_check(nh, provision_key, band_proof.data()) != TSL_OK) return false;
    tsl_session_keys keys{};
    EXPECT_EQ(tsl_derive_session_keys(band_nonce.data(), nh, provision_key, &keys), TSL_OK);
    h.client = keys;
    return true;
  }

  Harness& h;
  std::shared_ptr<Kelo> band;
  tsl_state state{};
  tsl_key_pair pair{};
  Bytes band_public_key;
  Bytes band_sas;
  uint8_t dh_key[16] = {};
  uint8_t commitment[16] = {};
  uint8_t host_nonce[16] = {};
  uint8_t host_sas[2] = {};
  uint8_t provision_key[16] = {};
  uint8_t provision_id[16] = {};
  std::vector<SentGob> other_gobs;
};

// A population with one band "b1" in provisioning advertising and a client connected to it.
struct ProvisioningFixture {
  ProvisioningFixture() : band(h.add("b1")), client(h, band) {
    h.eco->display_pattern_callback = [this](std::vector<int>& leds, std::string) { shown = leds; };
    h.eco->tick();  // Init -> Kea Advertising
    start();
  }
  // Provisioning mode, then the client's connection.
  void start() {
    EXPECT_TRUE(h.eco->prov_kelo("b1"));
    h.eco->tick();
    client.connect();
  }
  Harness h;
  std::shared_ptr<Kelo> band;
  BandClient client;
  std::vector<int> shown;
};

}  // namespace emu_test
