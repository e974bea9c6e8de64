// A band with its own keys behind the fake bridge: it advertises, reports its services and
// attributes in an order of its own, answers the version query, plays the band side of the key
// agreement, provisioning and validation (versions 0 and 2) with the security library's band
// functions, opens and seals the encrypted channel with its own session keys, and hands encrypted
// requests and transfer-stream values to the test. Runs on the bridge thread.
#pragma once

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "fake_bridge.h"
#include "kcl_ksp.h"
#include "kcl_ksp_frame.h"
#include "kelo_advertising.h"
#include "tsl_aes.h"
#include "tsl_band.h"
#include "tsl_ec.h"
#include "tsl_provision.h"
#include "tsl_random.h"
#include "tsl_session.h"

namespace kcltest {

// A key pair drawn from a fresh generator.
inline tsl_key_pair makeKeyPair() {
    uint8_t generator[16];
    tsl_os_random(sizeof generator, generator);
    tsl_key_pair pair{};
    tsl_ddh_first(&pair, generator);
    return pair;
}

// One value chunk: the more-follows byte, then the bytes.
inline Bytes lastChunk(const Bytes &part) {
    Bytes c{0};
    c.insert(c.end(), part.begin(), part.end());
    return c;
}

// The packet a reply builder writes, cut to its length field.
template <typename Build>
Bytes built(Build build) {
    uint8_t packet[KSP_PACKET_BUFFER_SIZE] = {};
    if (build(packet) != 0) return {};
    return Bytes(packet, packet + readPacketLength(packet));
}

class SimBand {
public:
    static uint8_t gobHandleOf(int index) { return static_cast<uint8_t>(0x40 + index); }

    uint8_t address[6] = {0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6};
    uint64_t reportedVersion = 0;     // answer to the version query
    tsl_key_pair maker{};             // signs the agreement data (genuineness)
    bool signHostKeyInV2 = true;      // a version-2 band signs the host's key; false signs its own
    bool wrongValidationProof = false;
    // Encrypted request (opened, cut to its length) -> plain reply packet to seal and send; empty
    // sends nothing. `plainReply` set: the reply goes plain on attribute 1 instead (error replies).
    std::function<Bytes(const Bytes &request, bool &plainReply)> onEncrypted;
    // A reply sent ahead of the one of onEncrypted (a stray that answers nothing), in the same way.
    std::function<Bytes(const Bytes &request, bool &plainReply)> strayFirst;
    // false: a subscription to the transfer stream is never acknowledged.
    std::atomic<bool> acknowledgeTransferSubscription{true};
    // Runs after the reply to an encrypted request went out (data that follows a reply).
    std::function<void(SimBand &, FakeBridge &)> afterEncrypted;
    // Plain request opcode -> reply packet used instead of the band's own (error replies); empty
    // keeps the band's own.
    std::function<Bytes(uint16_t opcode)> plainOverride;
    // Every value written on the transfer stream.
    std::function<void(SimBand &, FakeBridge &, const Bytes &value)> onTransfer;

    SimBand() { reset(); }

    // A new band: fresh keys, default behaviour.
    void reset() {
        std::lock_guard<std::mutex> lock(mu_);
        reportedVersion = 0;
        signHostKeyInV2 = true;
        wrongValidationProof = false;
        onEncrypted = nullptr;
        strayFirst = nullptr;
        acknowledgeTransferSubscription = true;
        plainOverride = nullptr;
        onTransfer = nullptr;
        afterEncrypted = nullptr;
        std::memset(&store_, 0, sizeof store_);
        store_.state.generate_keys = 1;
        tsl_init(&store_.state);
        store_.state.generate_keys = 0;
        maker = makeKeyPair();
        led_ = 0;
        sessionUp_ = false;
        requests_.clear();
    }

    int protocol() const { return reportedVersion == 0 ? 0 : 2; }

    FakeBridge::Script script() {
        return [this](FakeBridge &b, const Bytes &g) { answer(b, g); };
    }

    // Manufacturer data: BA BE, flags, then the given tags.
    static Bytes advertisement(uint8_t flags, const Bytes &tags = {}) {
        Bytes m{static_cast<uint8_t>(KELO_COMPANY_ID_BABE & 0xFF), static_cast<uint8_t>(KELO_COMPANY_ID_BABE >> 8),
                flags};
        m.insert(m.end(), tags.begin(), tags.end());
        Bytes ad{static_cast<uint8_t>(m.size() + 1), 0xFF};
        ad.insert(ad.end(), m.begin(), m.end());
        return ad;
    }

    void advertise(FakeBridge &b, uint8_t flags, const Bytes &tags = {}, int8_t rssi = -50) {
        b.send(advertisementGob(address, advertisement(flags, tags), rssi));
    }

    // Sends a value on an attribute (sealed stream blocks, transfer data, acknowledgements).
    void sendValue(FakeBridge &b, int index, const Bytes &value) { b.send(valueGob(address, gobHandleOf(index), value)); }

    // The 16-byte block of a sensor stream, encrypted under the session's stream key.
    Bytes streamBlock(const uint8_t plain[16]) {
        std::lock_guard<std::mutex> lock(mu_);
        uint8_t out[16];
        tsl_aes128_encrypt(k4_, plain, out);
        return Bytes(out, out + 16);
    }

    // Band side of a transfer stream under the session (K3 ratchets as on the host).
    tsl_stream newStream() {
        std::lock_guard<std::mutex> lock(mu_);
        tsl_stream s;
        tsl_stream_init(&s, &keys_);
        return s;
    }

    Bytes provisionKeyOf(const uint8_t provisionId[16]) const {
        uint8_t key[16];
        tsl_derive_provision_key(&store_, provisionId, key);
        return Bytes(key, key + 16);
    }

    uint8_t leds() const { return led_; }
    bool sessionUp() const { return sessionUp_; }
    std::vector<uint16_t> requests() const {
        std::lock_guard<std::mutex> lock(mu_);
        return requests_;
    }

    void answer(FakeBridge &b, const Bytes &g) {
        if (g.size() < 7 || std::memcmp(g.data() + 1, address, 6) != 0) return;
        static const uint16_t kIds[17] = {0x0100, 0x0110, 0x0111, 0x0112, 0x0120, 0x0130, 0x0140, 0x0200, 0x0210,
                                          0x0211, 0x0300, 0x0310, 0x0311, 0x0320, 0x0321, 0x0400, 0x0410};
        static const int kServices[] = {15, 10, 7, 0};
        switch (g[0]) {
        case GOB_CONNECT:
            b.send(addressed(GOB_CONNECTED, address));
            break;
        case GOB_FIND_SERVICES:
            for (int i : kServices) b.send(foundGob(GOB_FOUND_SERVICE, address, gobHandleOf(i), kIds[i]));
            break;
        case GOB_FIND_ATTRIBUTES:
            // Every characteristic and descriptor, last first, whatever was asked for.
            for (int i = 16; i >= 0; --i)
                if (i != 0 && i != 7 && i != 10 && i != 15)
                    b.send(foundGob(GOB_FOUND_ATTRIBUTE, address, gobHandleOf(i), kIds[i]));
            break;
        case GOB_NOTIFY:
        case GOB_INDICATE:
            if (g.size() >= 8 && g[7] == gobHandleOf(6) && !acknowledgeTransferSubscription) break;
            b.send(addressed(GOB_NEXT, address));
            break;
        case GOB_WRITE:
            if (g.size() >= 9) write(b, g[7], g[8], Bytes(g.begin() + 9, g.end()));
            break;
        case GOB_DISCONNECT:
            endSession();
            b.send(disconnectedGob(address));
            break;
        default:
            break;
        }
    }

private:
    void endSession() {
        std::lock_guard<std::mutex> lock(mu_);
        sessionUp_ = false;
    }

    void reply(FakeBridge &b, const Bytes &packet) {
        b.send(addressed(GOB_NEXT, address));
        if (!packet.empty()) sendValue(b, 1, lastChunk(packet));
    }

    void write(FakeBridge &b, uint8_t gobHandle, uint8_t flag, const Bytes &data) {
        if (gobHandle == gobHandleOf(6)) {
            if (onTransfer) onTransfer(*this, b, data);
            return;
        }
        if (gobHandle == gobHandleOf(4)) {
            encrypted(b, data);
            return;
        }
        (void)flag;
        if (data.size() < 4) return;
        const uint16_t op = readPacketOpcode(data.data());
        {
            std::lock_guard<std::mutex> lock(mu_);
            requests_.push_back(op);
        }
        const uint8_t *p = data.data() + 4;
        if (plainOverride) {
            const Bytes instead = plainOverride(op);
            if (!instead.empty()) {
                reply(b, instead);
                return;
            }
        }
        switch (op) {
        case 1: {
            uint8_t v[8];
            kspPutU64BE(v, reportedVersion);
            reply(b, built([&](uint8_t *o) { return Gen_KSP_Version_Resp(o, v); }));
            break;
        }
        case 22: {  // host public key -> band key and its signature
            std::memcpy(hostPublic_, p, 64);
            agree_ = makeKeyPair();
            uint8_t generator[16], signature[64];
            tsl_os_random(sizeof generator, generator);
            const uint8_t *signedKey = protocol() == 2 && signHostKeyInV2 ? hostPublic_ : agree_.public_key;
            tsl_sign(TSL_CURVE_P256, &maker, signedKey, 64, signature, generator);
            uint8_t secret[32];
            tsl_ddh_finalize(&agree_, hostPublic_, secret, 32);
            if (protocol() == 2)
                tsl_hkdf_two_keys(agree_.public_key, hostPublic_, secret, dh_, 16);
            else
                std::memcpy(dh_, secret, 16);
            reply(b, built([&](uint8_t *o) { return Gen_KSP_Provision_DHKey_Resp(o, agree_.public_key, signature); }));
            break;
        }
        case 24:
            std::memcpy(commitment_, p, 16);
            tsl_sas_step2(store_.state.generator_key, bandSas_);
            reply(b, built([&](uint8_t *o) { return Gen_KSP_Provision_SASStep1And2_Resp(o, bandSas_); }));
            break;
        case 26: {
            uint8_t hostSas[2], led[2];
            if (tsl_sas_step3(hostPublic_, agree_.public_key, commitment_, p, hostSas) != 0) break;
            tsl_compute_led_values(hostSas, bandSas_, led);
            led_ = led[0];
            reply(b, built([&](uint8_t *o) { return Gen_KSP_Provision_SASStep3_Resp(o); }));
            break;
        }
        case 28: {
            uint8_t encryptedKey[16], id[16], tag[16];
            tsl_provision_msg(&store_, dh_, encryptedKey, id, tag);
            reply(b, built([&](uint8_t *o) { return Gen_KSP_Provision_Data_Resp(o, encryptedKey, id, tag); }));
            break;
        }
        case 93:
            tsl_os_random(16, bandNonce_);
            reply(b, built([&](uint8_t *o) { return Gen_KSP_Generate_Nonce_Resp(o, bandNonce_); }));
            break;
        case 20: {  // host nonce, proof, provision id
            uint8_t proof[16], key[16];
            if (tsl_id_proof_answer(&store_, bandNonce_, p + 32, p, p + 16, proof) != 0) break;
            if (wrongValidationProof) proof[0] ^= 1;
            tsl_derive_provision_key(&store_, p + 32, key);
            {
                std::lock_guard<std::mutex> lock(mu_);
                tsl_derive_session_keys(bandNonce_, p, key, &keys_);
                tsl_derive_stream_key(bandNonce_, key, k4_);
                sessionUp_ = true;
            }
            reply(b, built([&](uint8_t *o) { return Gen_KSP_Validate_Resp(o, proof); }));
            break;
        }
        case 121: {
            ephemeral_ = makeKeyPair();
            Bytes r{68, 0, 122, 0};
            r.insert(r.end(), ephemeral_.public_key, ephemeral_.public_key + 64);
            reply(b, r);
            break;
        }
        case 123: {  // host ephemeral key, proof, provision id
            uint8_t key[16], answer[16];
            tsl_derive_provision_key(&store_, p + 80, key);
            if (tsl_validate_v2_answer(ephemeral_.public_key, p, key, p + 64, answer) != 0) break;
            if (wrongValidationProof) answer[0] ^= 1;
            {
                std::lock_guard<std::mutex> lock(mu_);
                tsl_validate_v2_keys_band(&ephemeral_, p, &keys_, k4_);
                sessionUp_ = true;
            }
            Bytes r{20, 0, 124, 0};
            r.insert(r.end(), answer, answer + 16);
            reply(b, r);
            break;
        }
        case 84:
            endSession();
            b.send(addressed(GOB_NEXT, address));
            b.send(disconnectedGob(address));
            break;
        default:
            reply(b, {});
            break;
        }
    }

    void encrypted(FakeBridge &b, const Bytes &data) {
        uint8_t packet[KSP_PACKET_BUFFER_SIZE] = {};
        if (data.size() > sizeof packet) return;
        std::memcpy(packet, data.data(), data.size());
        size_t plainLength = 0;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (kspOpenPacket(&keys_, protocol(), packet, data.size(), &plainLength) != KSP_FRAME_OK) return;
        }
        const Bytes request(packet, packet + readPacketLength(packet));
        {
            std::lock_guard<std::mutex> lock(mu_);
            requests_.push_back(readPacketOpcode(packet));
        }
        bool strayPlain = false, plainReply = false;
        const Bytes stray = strayFirst ? strayFirst(request, strayPlain) : Bytes{};
        const Bytes answer = onEncrypted ? onEncrypted(request, plainReply) : Bytes{};
        b.send(addressed(GOB_NEXT, address));
        if (!stray.empty() && !sendReply(b, stray, strayPlain)) return;
        if (answer.empty()) return;
        if (!sendReply(b, answer, plainReply) || plainReply) return;
        if (afterEncrypted) afterEncrypted(*this, b);
    }

    // A reply packet plain on attribute 1, or sealed under the session on attribute 4.
    bool sendReply(FakeBridge &b, const Bytes &packet, bool plain) {
        if (plain) {
            sendValue(b, 1, lastChunk(packet));
            return true;
        }
        uint8_t out[KSP_PACKET_BUFFER_SIZE] = {};
        std::memcpy(out, packet.data(), packet.size());
        size_t written = 0;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (kspSealPacket(&keys_, protocol(), out, sizeof out, &written) != KSP_FRAME_OK) return false;
        }
        sendValue(b, 4, lastChunk(Bytes(out, out + written)));
        return true;
    }

    mutable std::mutex mu_;
    tsl_band_key_store store_;
    tsl_key_pair agree_{};
    tsl_key_pair ephemeral_{};
    uint8_t hostPublic_[64] = {};
    uint8_t dh_[16] = {};
    uint8_t commitment_[16] = {};
    uint8_t bandSas_[2] = {};
    uint8_t led_ = 0;
    uint8_t bandNonce_[16] = {};
    tsl_session_keys keys_{};
    uint8_t k4_[16] = {};
    bool sessionUp_ = false;
    std::vector<uint16_t> requests_;
};

}  // namespace kcltest
