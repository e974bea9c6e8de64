// Connection, nonce, validation and secure-session states: PreConKEA, NonceKEA, ValidatingKED,
// GlobalSign and ConnectedKNA. Validation, global signing and the session commands are not served
// yet: their handlers answer only the version request.
#include <cstring>

#include "eco_system.h"
#include "emu_log.h"
#include "kcl_ksp.h"
#include "kelo.h"
#include "tsl_random.h"

void Kelo::precon_kea_state_handler(const SMEvent* event) {
  if (event->id == sm_event::KSPVersionRequest)
    send_version_response();
  else
    send_connected();
}

void Kelo::nonce_kea_state_entry(const SMEvent*) {
  auto lock = lock_band();
  tsl_new_nonce(&key_store().state, key_store().tsl_advertisement_nonce);
  std::memset(output_buffer, 0, sizeof output_buffer);
  if (Gen_KSP_Generate_Nonce_Resp(output_buffer + 1, key_store().tsl_advertisement_nonce) == KSP_BUILD_OK)
    send_output(false);
}

void Kelo::validating_ked_state_entry(const SMEvent*) {}

void Kelo::global_sign_state_entry(const SMEvent*) {}

void Kelo::connected_kna_state_entry(const SMEvent* event) {
  if (event->id == sm_event::KSPVersionRequest) {
    send_version_response();
  } else if (event->id == sm_event::ValKNA) {
    const std::string band = name();
    log_gui(band + ": secure session active");
    EMU_LOG_DEBUG(band + ": secure session active");
  }
}
