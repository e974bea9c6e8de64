// Provisioning states of the band: Prov Advertising (4), the DH-key state (5), ProvisionKNA (6)
// and ProvisionSuccess (7). The key agreement and the provisioning data are not served yet: the
// DH-key and provisioning-data handlers are placeholders that answer nothing.
#include "eco_system.h"
#include "emu_log.h"
#include "kelo.h"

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
  if (KeloEcoSystem* eco = population(); eco && eco->stop_prov_pattern_callback) eco->stop_prov_pattern_callback(band);
  kea_adv();
}

void Kelo::provision_dhkey_state_entry(const SMEvent*) {}

void Kelo::provision_dhkey_state_exit(const SMEvent*) { agreement_running.store(false); }

void Kelo::provision_data_state_entry(const SMEvent*) {}

void Kelo::provision_data_state_exit(const SMEvent*) { provisioning.store(false); }

void Kelo::provision_success_state_entry(const SMEvent*) {
  provision_success_started_at.store(now());
  provision_success.store(true);
}

void Kelo::provision_success_state_exit(const SMEvent*) { provision_success.store(false); }
