// Provisioning states of the band: Prov Advertising (4), the DH-key state (5), ProvisionKNA (6)
// and ProvisionSuccess (7). Every reply here goes out unencrypted: no session exists yet.
//
// The agreement's steps are taken strictly in order, once each: the DH key, then SAS steps 1 and
// 2 (the band's SAS value), then SAS step 3 (the reveal that yields the LED pattern), and only
// then the provisioning request. Anything else is refused with the wrong-state error, so a client
// can neither skip the user's LED comparison nor have the band draw its SAS value again.
#include <algorithm>
#include <cstring>

#include "eco_system.h"
#include "emu_log.h"
#include "kcl_ksp.h"
#include "kelo.h"
#include "tsl_ec.h"
#include "tsl_hash.h"
#include "tsl_provision.h"

namespace {

constexpr std::size_t kKeaNameSize = 18;
constexpr int kWrongState = 4;
constexpr int kCryptoFailure = 8;
constexpr int kProvisionsFull = 6;
constexpr int kLeds = 5;

// Offsets in agreement_input: the client's public key, its commitment, its revealed nonce.
constexpr std::size_t kCommitmentAt = TSL_PUBLIC_KEY_SIZE;
constexpr std::size_t kNonceAt = kCommitmentAt + 16;
constexpr std::size_t kAgreementInputSize = kNonceAt + 16;

enum Step { kNoStep = 0, kDhKeyAnswered = 1, kSasValueAnswered = 2, kPatternShown = 3 };

}  // namespace

void Kelo::prov_advertising_state_entry(const SMEvent* event) {
  KeloEcoSystem* eco = population();
  const std::string band = name();
  if (!provisioning.load()) {
    provisioning.store(true);
    advertising.store(true);
    kea_adv();
    prov_advertising_started_at.store(now());
    std::string text;
    if (provision_count() >= kProvisionSlots) {
      if (eco && eco->notify_status_callback) eco->notify_status_callback(false, band);
      text = band + ": provision error, max number of provisions reached";
      EMU_LOG_WARNING(text);
    } else {
      if (eco && eco->start_prov_pattern_callback) eco->start_prov_pattern_callback(band);
      text = band + ": provisioning";
      EMU_LOG_DEBUG(text + " advertising");
    }
    log_gui(text);
  }
  if (event->id == sm_event::eTransportConnected)
    send_connected();
  else if (event->id == sm_event::KSPVersionRequest)
    send_version_response();
}

void Kelo::prov_advertising_state_exit(const SMEvent* event) {
  if (event->id != sm_event::eProvAdvertisementTimeout) return;
  const std::string band = name();
  provisioning.store(false);
  log_gui(band + ": provision timeout");
  EMU_LOG_WARNING(band + ": provision timeout");
  if (KeloEcoSystem* eco = population(); eco && eco->stop_prov_pattern_callback)
    eco->stop_prov_pattern_callback(band);
  kea_adv();
}

void Kelo::provision_dhkey_state_entry(const SMEvent* event) {
  auto lock = lock_band();
  KeloEcoSystem* eco = population();
  const std::string band = name();
  uint8_t* reply = output_buffer + 1;

  switch (event->id) {
    case sm_event::ProvDHKey: {
      agreement_input.clear();
      band_public_key.clear();
      agreement_step = kNoStep;
      std::memset(output_buffer, 0, sizeof output_buffer);
      if (provision_count() >= kProvisionSlots) {
        uint8_t command[2];
        kspPutU16LE(command, 28);
        const uint8_t code = kProvisionsFull;
        const bool built = Gen_KSP_Error_Resp(reply, command, &code) == KSP_BUILD_OK;
        queue_event(sm_event::KNAProvError);
        if (built) send_output(false);
        return;
      }
      agreement_input.insert(agreement_input.end(), event->payload,
                             event->payload + std::min<std::size_t>(event->length, TSL_PUBLIC_KEY_SIZE));
      if (event->length != TSL_PUBLIC_KEY_SIZE ||
          tsl_ddh_first(&dh_key_pair, keys.state.generator_key) != TSL_OK) {
        log_gui(band + ": provision error, failed crypto in ddh_first");
        EMU_LOG_ERROR(band + ": provision error, failed crypto in ddh_first");
        send_error_response(kCryptoFailure, 22, false);
        disconnect(true);
        return;
      }
      band_public_key.assign(dh_key_pair.public_key, dh_key_pair.public_key + TSL_PUBLIC_KEY_SIZE);
      const uint8_t no_signature[TSL_SIGNATURE_SIZE] = {};  // no maker's key: development bands only
      agreement_step = kDhKeyAnswered;
      if (Gen_KSP_Provision_DHKey_Resp(reply, dh_key_pair.public_key, no_signature) == KSP_BUILD_OK)
        send_output(false);
      return;
    }

    case sm_event::ProvDhHash1: {
      if (agreement_step != kDhKeyAnswered || event->length != 16) {
        EMU_LOG_WARNING(band + ": SAS step 1 out of order refused");
        send_error_response(kWrongState, 24, false);
        return;
      }
      agreement_input.insert(agreement_input.end(), event->payload, event->payload + 16);
      std::memset(band_sas, 0, sizeof band_sas);
      tsl_sas_step2(keys.state.generator_key, band_sas);
      std::memset(output_buffer, 0, sizeof output_buffer);
      agreement_step = kSasValueAnswered;
      if (Gen_KSP_Provision_SASStep1And2_Resp(reply, band_sas) == KSP_BUILD_OK) send_output(false);
      return;
    }

    case sm_event::ProvDhHash2: {
      if (agreement_step != kSasValueAnswered || event->length != 16) {
        EMU_LOG_WARNING(band + ": SAS step 3 out of order refused");
        send_error_response(kWrongState, 26, false);
        return;
      }
      agreement_input.insert(agreement_input.end(), event->payload, event->payload + 16);
      uint8_t host_sas[TSL_SAS_SIZE] = {};
      const tsl_result step3 =
          tsl_sas_step3(agreement_input.data(), dh_key_pair.public_key,
                        agreement_input.data() + kCommitmentAt, agreement_input.data() + kNonceAt, host_sas);
      std::memset(output_buffer, 0, sizeof output_buffer);
      if (step3 != TSL_OK) {
        log_gui(band + ": provision error, failed crypto in sas_step3");
        EMU_LOG_ERROR(band + ": provision error, failed crypto in sas_step3");
        send_error_response(kCryptoFailure, 26, false);
        disconnect(true);
        return;
      }
      uint8_t led[2] = {};
      tsl_compute_led_values(host_sas, band_sas, led);
      led_pattern.assign(kLeds, 0);
      for (int i = 0; i < kLeds; ++i) led_pattern[static_cast<std::size_t>(i)] = (led[0] >> i) & 1;
      const bool built = Gen_KSP_Provision_SASStep3_Resp(reply) == KSP_BUILD_OK;
      agreement_step = kPatternShown;
      agreement_running.store(true);
      agreement_started_at.store(now());
      kea_adv();
      if (eco && eco->stop_prov_pattern_callback) eco->stop_prov_pattern_callback(band);
      if (eco && eco->display_pattern_callback) {
        std::vector<int> shown = led_pattern;
        eco->display_pattern_callback(shown, band);
      }
      if (built) send_output(false);
      return;
    }

    default:
      return;  // the version request: no reply here
  }
}

void Kelo::provision_dhkey_state_exit(const SMEvent* event) {
  auto lock = lock_band();
  KeloEcoSystem* eco = population();
  const std::string band = name();
  switch (event->id) {
    case sm_event::Disconnect:
      provisioning.store(false);
      if (eco && eco->stop_prov_pattern_callback) eco->stop_prov_pattern_callback(band);
      if (event->length != 0 && event->payload[0] == 0) {
        log_gui(band + ": provision cancelled, remote disconnection");
        EMU_LOG_WARNING(band + ": provision cancelled, remote disconnection");
      }
      break;
    case sm_event::KNAProvError:
      provisioning.store(false);
      if (eco && eco->stop_prov_pattern_callback) eco->stop_prov_pattern_callback(band);
      disconnect(true);
      break;
    case sm_event::eProvAgreementTimeout:
      provisioning.store(false);
      if (eco && eco->stop_prov_pattern_callback) eco->stop_prov_pattern_callback(band);
      log_gui(band + ": agreement timeout");
      EMU_LOG_WARNING(band + ": agreement timeout");
      disconnect(true);
      break;
    default:
      break;
  }
  // The provisioning request still needs the finished agreement; every other way out ends it.
  if (event->id != sm_event::ProvDataReq) agreement_step = kNoStep;
  agreement_running.store(false);
}

void Kelo::provision_data_state_entry(const SMEvent* event) {
  if (event->id != sm_event::ProvDataReq) return;  // a version request while here: no reply
  auto lock = lock_band();
  const std::string band = name();
  uint8_t* reply = output_buffer + 1;

  // A provisioning request is taken only once the user was shown the pattern. The state table
  // lets it in from any point of the agreement, so an early one is refused here and the band
  // stays in the DH-key state, whose exit changed nothing on the way (no pattern was shown).
  if (agreement_step != kPatternShown || agreement_input.size() != kAgreementInputSize) {
    EMU_LOG_WARNING(band + ": provisioning request before the pattern was shown refused");
    send_error_response(kWrongState, 28, false);
    set_current_state(sm_state::ProvDhKey);
    return;
  }

  // The failures below leave through KNAProvError, queued ahead of the Disconnect, since this
  // state takes no Disconnect.
  auto fail = [&](int command, int code, const char* what) {
    log_gui(band + ": provision error" + what);
    EMU_LOG_ERROR(band + ": provision error" + what);
    send_error_response(code, command, false);
    queue_event(sm_event::KNAProvError);
    disconnect(true);
  };
  const std::size_t limit = std::min<std::size_t>(event->length, kKeaNameSize);
  const std::size_t length = static_cast<std::size_t>(
      std::find(event->payload, event->payload + limit, uint8_t{0}) - event->payload);
  const std::string kea_name(reinterpret_cast<const char*>(event->payload), length);

  uint8_t dh_key[16] = {};
  const tsl_result agreed = tsl_ddh_finalize(&dh_key_pair, agreement_input.data(), dh_key, sizeof dh_key);
  std::memset(output_buffer, 0, sizeof output_buffer);
  if (agreed != TSL_OK) {
    fail(28, 0, ", failed crypto in ddh_finalize");
    return;
  }
  uint8_t encrypted_key[16];
  uint8_t provision_id[16];
  uint8_t tag[16];
  tsl_provision_msg(&keys, dh_key, encrypted_key, provision_id, tag);
  tsl_secure_zero(dh_key, sizeof dh_key);
  if (!add_provision(provision_id, kea_name)) {
    fail(28, kCryptoFailure, "");
    return;
  }
  queue_event(sm_event::SuccKNAProv);
  std::string stored;
  {
    std::lock_guard<std::mutex> slots(provision_mutex);
    const uint32_t count = keys.provisioned_kea_count;
    if (count > 0) stored = kea_names[count - 1];
  }
  log_gui(band + ": successfully provisioned with device " + stored);
  EMU_LOG_DEBUG(band + ": successfully provisioned with device " + stored);
  if (Gen_KSP_Provision_Data_Resp(reply, encrypted_key, provision_id, tag) == KSP_BUILD_OK)
    send_output(false);
  tsl_secure_zero(encrypted_key, sizeof encrypted_key);
}

void Kelo::provision_data_state_exit(const SMEvent*) {
  auto lock = lock_band();
  tsl_secure_zero(&dh_key_pair, sizeof dh_key_pair);
  std::memset(band_sas, 0, sizeof band_sas);
  agreement_input.clear();
  agreement_step = kNoStep;
  provisioning.store(false);
  if (KeloEcoSystem* eco = population(); eco && eco->stop_prov_pattern_callback)
    eco->stop_prov_pattern_callback(name());
}

void Kelo::provision_success_state_entry(const SMEvent*) {
  provision_success_started_at.store(now());
  provision_success.store(true);
}

void Kelo::provision_success_state_exit(const SMEvent*) {
  provision_success.store(false);
}
