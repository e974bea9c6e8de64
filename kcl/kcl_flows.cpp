// The multi-step exchanges that give the host its relationship with a band: the key agreement
// with its genuineness check and LED pattern, the provisioning that hands over a provision key,
// and the validation (protocol versions 0 and 2) that derives the session keys. Every request of
// these flows goes plain on the command channel. Runs with the API mutex held.
#include <atomic>
#include <cstring>

#include "kcl_internal.h"
#include "kcl_log.h"
#include "tsl_band.h"
#include "tsl_ec.h"
#include "tsl_hash.h"
#include "tsl_provision.h"
#include "tsl_session.h"

namespace {

// Stands in for the built-in key in bandVerificationKey while gTestVerificationKeySet is true, in
// the same layout of x in the first 32 bytes and y in the last 32.
uint8_t gTestVerificationKey[64];
std::atomic<bool> gTestVerificationKeySet{false};

// Gives null when the handle is no longer known, and the handlers then return without sending or
// reporting anything. The pointer leads into the node itself, so changes made through it persist
// until the next reply of the flow.
KclHandleRecord *recordOf(const int *handle) {
    KclNode *n = kclSGetHandle(*handle, "response handler");
    return n ? &n->record : nullptr;
}

const uint8_t *field(const KspPacketView *v, unsigned i) { return kspViewField(v, i); }

// The band maker's key: genuine bands sign their key-agreement data with its private half.
void bandVerificationKey(uint8_t out[64]) {
    // The flag alone decides which key is used, since an override may hold any 64 bytes and no
    // value among them could mean "not set".
    if (gTestVerificationKeySet.load()) {
        std::memcpy(out, gTestVerificationKey, 64);
        return;
    }
    static const uint8_t x[32] = {0xe4, 0xf7, 0x60, 0x72, 0x14, 0x01, 0x54, 0x3d, 0x08, 0x60, 0x9d,
                                  0x3c, 0x3b, 0xde, 0x1f, 0xab, 0xad, 0xf8, 0x11, 0x13, 0x8c, 0xf4,
                                  0x78, 0xb3, 0xb2, 0x73, 0x40, 0xa7, 0x23, 0x5a, 0x75, 0x22};
    static const uint8_t y[32] = {0xb7, 0xab, 0x1c, 0x6c, 0x80, 0xd7, 0xcf, 0x55, 0x82, 0x9f, 0xc5,
                                  0xcc, 0xf7, 0xcf, 0x8d, 0x48, 0xf3, 0x56, 0x8c, 0xcb, 0xcf, 0x14,
                                  0xa2, 0x0c, 0xfc, 0x45, 0x33, 0x13, 0x46, 0xa0, 0x4c, 0x93};
    std::memcpy(out, x, 32);
    std::memcpy(out + 32, y, 32);
}

// Version 0 signs the band's own agreement key, version 2 the host's; no other version passes.
bool bandIsGenuine(const KclHandleRecord *r, const uint8_t *bandPublicKey, const uint8_t *signature) {
    // The key is copied to the stack, so the built-in key and the override take the same path
    // through the two checks below. tsl_verify_p256 returns 0 for a match, hence the comparisons
    // with 0.
    uint8_t vk[64];
    bandVerificationKey(vk);
    kclLogInfo("about to verify DRM signature...");
    char hex[64 * 3 + 1];
    kclLogInfo("trying with vk: %s", kclHexString(vk, sizeof vk, hex, sizeof hex));
    if (r->kspVersion == KSP_VERSION_0) return tsl_verify_p256(vk, signature, bandPublicKey, 64) == 0;
    if (r->kspVersion == KSP_VERSION_2) return tsl_verify_p256(vk, signature, r->hostKeyPair.public_key, 64) == 0;
    return false;
}

// Common end of both validation versions, reached once the band's proof has passed and the session
// and stream keys are in the record. validatedId keeps the proven id apart from target, because a
// later provisioning reply overwrites target. The subscription to the encrypted attribute comes
// last, when the keys it depends on exist.
void validated(int handle, KclHandleRecord *r) {
    r->validated = 1;
    std::memcpy(r->validatedId, r->target.provisionId, sizeof r->validatedId);
    subscribeEntity(handle, r, KSP_ATTRIBUTE_ENCRYPTED, 1);
}

// Second request of a version 0 validation, sent once bandNonce is stored. The proof is made with
// the target's provision key. hostValidationNonce stays in the record because
// Handle_KSP_Validate_Resp needs the same bytes to check the band's answer and to derive the
// session keys.
void sendValidationRequest(int handle, KclHandleRecord *r, const char *caller) {
    uint8_t proof[16];
    if (tsl_id_proof_query(&r->security, r->bandNonce, r->target.provisionKey, proof, r->hostValidationNonce) != 0) {
        kclLogError("in sendValidationRequest, called by %s, tsl_id_proof_query failed", caller);
        kclXFailure(handle, 0, 1);
        return;
    }
    // The result is held in a variable so that the proof is wiped before the check, on success and
    // failure alike. The packet has its own copy by then.
    const int built = Gen_KSP_Validate_Req(r->packet, r->hostValidationNonce, proof, r->target.provisionId);
    tsl_secure_zero(proof, sizeof proof);
    if (built != 0) {
        kclLogError("in sendValidationRequest, called by %s, Gen_KSP_Validate_Req returned %d", caller, built);
        kclXFailure(handle, 0, 1);
        return;
    }
    writeCommand(handle, r, 0);
}

}  // namespace

extern "C" {

// A null key switches back to the built-in one by clearing the flag; the stored bytes then go
// unused. When a key is first installed, the bytes are written before the flag, so a thread that
// sees the flag set finds a complete key.
void kclTestSetBandVerificationKey(const uint8_t *key64) {
    if (key64) std::memcpy(gTestVerificationKey, key64, sizeof gTestVerificationKey);
    gTestVerificationKeySet.store(key64 != nullptr);
}

// First step of the agreement: makes a fresh host key pair and sends its public half. The pair
// stays in the record until Handle_KSP_Provision_DHKey_Resp combines it with the band's key, so a
// second start in between would replace the pair that the awaited reply belongs to.
void startAgreement(int handle, KclHandleRecord *r) {
    // Cleared before anything can fail, so that an earlier agreement cannot vouch for a
    // provisioning reply that follows this new attempt.
    r->agreed = 0;
    if (tsl_ddh_first(&r->hostKeyPair, r->security.generator_key) != 0) {
        kclLogError("tsl_ddh_first failed");
        kclXFailure(handle, 0, 1);
        return;
    }
    const int built = Gen_KSP_Provision_DHKey_Req(r->packet, r->hostKeyPair.public_key);
    if (built != 0) {
        kclLogError("Gen_KSP_Provision_DHKey_Req returned %d", built);
        kclXFailure(handle, 0, 1);
        return;
    }
    writeCommand(handle, r, 0);
}

// Asks the band for its half of the validation. The version picks the path: 2 leads to
// Handle_KSP_Generate_Nonce_v2_Resp, and any other value to Handle_KSP_Generate_Nonce_Resp.
// kspVersion must therefore be settled before this is called.
void startValidation(int handle, KclHandleRecord *r) {
    const int built = r->kspVersion == KSP_VERSION_2 ? Gen_KSP_Generate_Nonce_v2_Req(r->packet)
                                                      : Gen_KSP_Generate_Nonce_Req(r->packet);
    if (built != 0) {
        kclLogError("KSP validation step 1 returned %d", built);
        kclXFailure(handle, 0, 1);
        return;
    }
    writeCommand(handle, r, 0);
}

// Second step of the agreement: checks the band, derives provisioningKey from the two agreement
// keys, then sends the host's commitment. The signature is checked before the derivation, so a
// refused band leaves provisioningKey as it was.
void Handle_KSP_Provision_DHKey_Resp(const KspPacketView *v, int *handle, void *) {
    KclHandleRecord *r = recordOf(handle);
    if (!r) return;
    // The next request is built where this reply lies.
    uint8_t bandPublicKey[64], signature[64];
    std::memcpy(bandPublicKey, field(v, 0), sizeof bandPublicKey);
    std::memcpy(signature, field(v, 1), sizeof signature);
    // In KCL_MODE_DEV the condition ends at its first half, so the signature is not looked at and
    // the flow goes on with whatever key the band sent.
    if (!(kclXModeFlags() & KCL_MODE_DEV) && !bandIsGenuine(r, bandPublicKey, signature)) {
        kclLogError("DRM verification failed");
        kclXFailure(*handle, 0, 1);
        return;
    }
    const tsl_result derived = r->kspVersion == KSP_VERSION_2
                                   ? tsl_kcl_process_ddh_data_v2(&r->hostKeyPair, bandPublicKey, r->provisioningKey)
                                   : tsl_kcl_process_ddh_data(&r->hostKeyPair, bandPublicKey, r->provisioningKey);
    // The private half has done its work.
    tsl_secure_zero(r->hostKeyPair.private_key, sizeof r->hostKeyPair.private_key);
    // Tested only after the wipe above, so the private key is gone whether or not the derivation
    // worked.
    if (derived != 0) {
        kclLogError("tsl_kcl_process_ddh_data failed");
        kclXFailure(*handle, 0, 1);
        return;
    }
    // The commitment goes out now, while hostSasNonce is held back until the band has sent its own
    // value. hostSas stays in the record for the LED computation in the last step.
    tsl_sas_step1(r->security.generator_key, r->hostKeyPair.public_key, bandPublicKey, r->sasCommitment,
                  r->hostSasNonce, r->hostSas);
    const int built = Gen_KSP_Provision_SASStep1And2_Req(r->packet, r->sasCommitment);
    if (built != 0) {
        kclLogError("Gen_KSP_Provision_SASStep1And2_Req returned %d", built);
        kclXFailure(*handle, 0, 1);
        return;
    }
    writeCommand(*handle, r, 0);
}

// Third step: keeps the band's value and answers with the nonce behind the commitment sent before.
// That order matters, because a nonce sent earlier would let the other side choose its value
// knowing the host's.
void Handle_KSP_Provision_SASStep1And2_Resp(const KspPacketView *v, int *handle, void *) {
    KclHandleRecord *r = recordOf(handle);
    if (!r) return;
    // Must come before the request is built, which overwrites the memory this reply lies in.
    std::memcpy(r->bandSas, field(v, 0), sizeof r->bandSas);
    const int built = Gen_KSP_Provision_SASStep3_Req(r->packet, r->hostSasNonce);
    if (built != 0) {
        kclLogError("Gen_KSP_Provision_SASStep3_Req returned %d", built);
        kclXFailure(*handle, 0, 1);
        return;
    }
    writeCommand(*handle, r, 0);
}

// Last step of the agreement: turns both sides' values into the LED pattern and reports it, so
// that the user can compare it with the band. Nothing is sent here; provisioning is a separate
// command.
void Handle_KSP_Provision_SASStep3_Resp(const KspPacketView *, int *handle, void *) {
    KclHandleRecord *r = recordOf(handle);
    if (!r) return;
    uint8_t led[2];
    tsl_compute_led_values(r->hostSas, r->bandSas, led);
    KclEvent event;
    std::memset(&event, 0, sizeof event);
    event.type = KCL_EVENT_AGREEMENT;
    // The low five bits of led[0] become the five LEDs, lowest bit first: 22 (binary 10110) gives
    // 0, 1, 1, 0, 1.
    for (int i = 0; i < 5; ++i) event.agreement.leds[i] = (led[0] >> i) & 1;
    // Set before the completion, so that the record already allows provisioning when the host
    // learns of the agreement. Handle_KSP_Provision_Resp reads it and clears it.
    r->agreed = 1;
    completeWithEvent(*handle, r, &event);
}

// Turns the band's reply into a provision id and key, stores them as the handle's target and
// reports them to the host. The reply's second field is the id, which is also an input to the key
// computation.
void Handle_KSP_Provision_Resp(const KspPacketView *v, int *handle, void *) {
    KclHandleRecord *r = recordOf(handle);
    if (!r) return;
    // Without an agreement on this connection the provisioning key is not one the user confirmed.
    if (!r->agreed || !r->expectingEvent || r->expectedEvent != KCL_EVENT_PROVISION) {
        kclLogError("provisioning reply on handle %d without an agreement on this connection, refused", *handle);
        kclXFailure(*handle, 0, 1);
        return;
    }
    kclFindTarget target;
    std::memcpy(target.provisionId, field(v, 1), sizeof target.provisionId);
    if (tsl_kcl_process_provisioning_data(r->provisioningKey, field(v, 0), field(v, 1), field(v, 2),
                                          target.provisionKey) != 0) {
        kclLogError("tsl_kcl_process_provisioning_data failed");
        kclXFailure(*handle, 0, 1);
        return;
    }
    // An agreement serves one provisioning: with the key wiped and the flag cleared, a repeated
    // reply is refused by the check above until a new agreement has been completed.
    tsl_secure_zero(r->provisioningKey, sizeof r->provisioningKey);
    r->agreed = 0;
    std::memcpy(target.address, r->address, sizeof target.address);
    // With the new target in the record, a validation on this same connection can use the fresh id
    // and key at once.
    std::memcpy(&r->target, &target, sizeof target);
    logFindTarget("created", &target);
    KclEvent event;
    std::memset(&event, 0, sizeof event);
    event.type = KCL_EVENT_PROVISION;
    std::memcpy(event.provision.provisionId, target.provisionId, 16);
    std::memcpy(event.provision.provisionKey, target.provisionKey, 16);
    std::memcpy(event.provision.address, target.address, 32);
    // The local copy of the provision key is wiped here because the record and the event hold
    // their own by now.
    tsl_secure_zero(&target, sizeof target);
    completeWithEvent(*handle, r, &event);
}

// Serves two commands, told apart by the pending event: a validation goes on with the proof,
// anything else is answered with the nonce itself. The nonce is stored in both cases, and for a
// validation it is used again when the session keys are derived.
void Handle_KSP_Generate_Nonce_Resp(const KspPacketView *v, int *handle, void *) {
    KclHandleRecord *r = recordOf(handle);
    if (!r) return;
    std::memcpy(r->bandNonce, field(v, 0), sizeof r->bandNonce);
    if (r->expectingEvent && r->expectedEvent == KCL_EVENT_VALIDATION) {
        sendValidationRequest(*handle, r, "Handle_KSP_Generate_Nonce_Resp");
        return;
    }
    // The other command that asks for a nonce (request 93) is the nonce read itself.
    KclEvent event;
    std::memset(&event, 0, sizeof event);
    event.type = KCL_EVENT_NONCE;
    std::memcpy(event.nonce.nonce, r->bandNonce, sizeof event.nonce.nonce);
    completeWithEvent(*handle, r, &event);
}

// Final step for version 0. The chain stops at the first failure, so no key is derived from a
// reply whose proof is wrong, and the stream key is derived only after the session keys.
void Handle_KSP_Validate_Resp(const KspPacketView *v, int *handle, void *) {
    KclHandleRecord *r = recordOf(handle);
    if (!r) return;
    const uint8_t *key = r->target.provisionKey;
    if (tsl_id_proof_check(r->hostValidationNonce, key, field(v, 0)) != 0 ||
        tsl_derive_session_keys(r->bandNonce, r->hostValidationNonce, key, &r->sessionKeys) != 0 ||
        tsl_derive_stream_key(r->bandNonce, key, r->streamBlockKey) != 0) {
        kclLogError("failed to validate handle %d", *handle);
        // The session keys may already be written when the stream key fails, so they are wiped to
        // leave no half-finished set behind.
        tsl_secure_zero(&r->sessionKeys, sizeof r->sessionKeys);
        kclXFailure(*handle, 0, 1);
        return;
    }
    validated(*handle, r);
}

// Version 2 counterpart of the nonce reply: the band sends an ephemeral public key, and the host
// answers with one of its own and a proof made with the provision key. Both ephemeral keys stay in
// the record, as the next handler checks the band's proof against them.
void Handle_KSP_Generate_Nonce_v2_Resp(const KspPacketView *v, int *handle, void *) {
    KclHandleRecord *r = recordOf(handle);
    if (!r) return;
    std::memcpy(r->bandEphemeralKey, field(v, 0), sizeof r->bandEphemeralKey);
    uint8_t proof[16];
    if (tsl_validate_v2_query(&r->security, r->bandEphemeralKey, r->target.provisionKey, proof,
                              &r->hostEphemeralKeyPair) != 0) {
        kclLogError("failed to sign and generate for handle %d", *handle);
        kclXFailure(*handle, 0, 1);
        return;
    }
    const int built =
        Gen_KSP_Validate_v2_Req(r->packet, r->hostEphemeralKeyPair.public_key, proof, r->target.provisionId);
    tsl_secure_zero(proof, sizeof proof);
    if (built != 0) {
        kclLogError("Gen_KSP_Validate_v2_Req returned %d", built);
        kclXFailure(*handle, 0, 1);
        return;
    }
    writeCommand(*handle, r, 0);
}

// Final step for version 2. The band's proof is checked against both ephemeral public keys and the
// provision key; only then are the session and stream keys derived from the ephemeral pair.
void Handle_KSP_Validate_v2_Resp(const KspPacketView *v, int *handle, void *) {
    KclHandleRecord *r = recordOf(handle);
    if (!r) return;
    if (tsl_validate_v2_check(r->hostEphemeralKeyPair.public_key, r->bandEphemeralKey, r->target.provisionKey,
                              field(v, 0)) != 0) {
        kclLogError("failed to verify handle %d", *handle);
        kclXFailure(*handle, 0, 1);
        return;
    }
    const tsl_result keys =
        tsl_validate_v2_keys(&r->hostEphemeralKeyPair, r->bandEphemeralKey, &r->sessionKeys, r->streamBlockKey);
    // Wiped before the result is tested, so the private half does not outlive the derivation
    // whether it succeeds or fails.
    tsl_secure_zero(r->hostEphemeralKeyPair.private_key, sizeof r->hostEphemeralKeyPair.private_key);
    if (keys != 0) {
        kclLogError("failed to validate (v2) handle %d", *handle);
        kclXFailure(*handle, 0, 1);
        return;
    }
    validated(*handle, r);
}

}  // extern "C"
