// Advertising payloads, the Kea Advertising and Sleep states, and the band's timers.
#include <algorithm>
#include <cstring>

#include "eco_system.h"
#include "emu_log.h"
#include "kelo.h"
#include "tsl_band.h"
#include "tsl_hash.h"

namespace {

// The flags byte as the library reads it: enrolled is the clasp, B1 connectable, B2 provisioning.
constexpr uint8_t kFlagClasped = KELO_ADV_FLAG_ENROLLED;
constexpr uint8_t kFlagConnectable = KELO_ADV_FLAG_B1;
constexpr uint8_t kFlagProvisioning = KELO_ADV_FLAG_B2;
// With three tags the length byte is 8 * 3 + 4 = 28: one type byte, two company bytes, one flags
// byte and 24 tag bytes.
constexpr std::size_t kTagsPerPayload = 3;

// An interval has run out when more than `limit` whole seconds have passed since `start`.
bool expired(int64_t now, int64_t start, int64_t limit) { return now - start > limit; }

}  // namespace

void Kelo::update_advertisement_counter() {
  const int64_t t = now();
  // Rounds to the nearest minute without adding to the full time: t = 89 gives 1 + 59 / 60 = 1, t
  // = 90 gives 1 + 60 / 60 = 2.
  keys.advertisement_counter = static_cast<uint32_t>(t / 60 + (t % 60 + 30) / 60);
}

void Kelo::kea_adv() {
  auto lock = lock_band();
  // Both payloads are cleared first, so a rebuild with fewer tags leaves no tag of the previous
  // one behind.
  for (auto& payload : adv_payloads) payload.fill(0);
  update_advertisement_counter();

  const bool is_clasped = clasped.load();
  uint8_t flags = 0;
  if (is_clasped) flags |= kFlagClasped;
  if (!connected.load() && !provisioning.load() && is_clasped) flags |= kFlagConnectable;
  // The provisioning flag drops once agreement_running is set, so kea_adv has to run again after
  // that change for it to show.
  if (provisioning.load() && !agreement_running.load()) flags |= kFlagProvisioning;

  const uint8_t company[2] = {static_cast<uint8_t>(company_id), static_cast<uint8_t>(company_id >> 8)};
  uint8_t block[16];
  // The flags and the counter go into the block the tags are made from, so a change in either
  // calls for new tags and not just a new flags byte.
  tsl_advertisement_block(company, flags, keys.advertisement_counter, block);
  uint8_t tags[TSL_ADV_MAX_TAGS * TSL_ADV_TAG_SIZE];
  std::size_t count = 0;
  {
    // Taken while the band lock is already held. Keep that order, band lock and then
    // provision_mutex, wherever both are needed.
    std::lock_guard<std::mutex> slots(provision_mutex);
    tsl_advertisement_tags(&keys, block, tags, &count);
  }

  std::size_t next = 0;
  for (auto& payload : adv_payloads) {
    // Five tags split into 3 and 2, giving length bytes 28 and 20. With no tags the first payload
    // still goes out with length 4, so the flags stay visible.
    const std::size_t n = std::min(count - next, kTagsPerPayload);
    if (&payload != &adv_payloads[0] && n == 0) break;  // the second payload stays all zero
    payload[0] = static_cast<uint8_t>(8 * n + 4);
    payload[1] = 0xFF;
    payload[2] = company[0];
    payload[3] = company[1];
    payload[4] = flags;
    std::memcpy(payload.data() + 5, tags + next * TSL_ADV_TAG_SIZE, n * TSL_ADV_TAG_SIZE);
    next += n;
  }
  tsl_secure_zero(tags, sizeof tags);
  // Restarts the refresh interval that advertising_expired measures, whoever asked for the
  // rebuild.
  advertised_at.store(now());
}

std::array<uint8_t, kAdvPayloadSize> Kelo::adv_payload(int which) {
  auto lock = lock_band();
  return adv_payloads[which == 0 ? 0 : 1];
}

bool Kelo::advertising_expired() { return expired(now(), advertised_at.load(), kAdvertisingRefreshSeconds); }

void Kelo::refresh_advertising() { kea_adv(); }

void Kelo::kea_advertising_state_entry(const SMEvent* event) {
  const std::string band = name();
  KeloEcoSystem* eco = ecosystem.load();
  // exchange reads and clears the flag in one step, so one disconnect is reported once even if the
  // state is entered again.
  if (disconnect_pending.exchange(false)) {
    kea_adv();
    // A nonzero first byte means the band ended the connection. An event without payload counts as
    // ended by the other side.
    const bool by_band = event->length > 0 && event->payload[0] != 0;
    log_gui(band + ": " + (by_band ? "kelo band " : "Kea ") + "disconnected");
    log_gui(band + ": connectable advertising");
    EMU_LOG_DEBUG(band + ": connectable advertising");
    if (eco && eco->kea_name_callback) eco->kea_name_callback("No Kea's are connected", band);
  }
  // Nothing is rebuilt when the band already advertises in range. A fading band goes on, which
  // cancels the fade before its timeout can fire.
  if (advertising.load() && in_range.load() && !fading.load()) return;
  fading.store(false);
  advertising.store(true);
  kea_adv();
  log_gui(band + ": connectable advertising");
  EMU_LOG_DEBUG(band + ": connectable advertising");
}

void Kelo::kea_advertising_state_exit(const SMEvent*) {
  const std::string band = name();
  log_gui(band + ": non-connectable advertising");
  EMU_LOG_DEBUG(band + ": non-connectable advertising");
}

void Kelo::sleep_state_entry(const SMEvent* event) {
  // This event ends a fade begun by the steps below. Returning here keeps them from reporting a
  // second disconnect and starting the fade again.
  if (event->id == sm_event::eFadeAdvTimeout) {
    advertising.store(false);
    clear_session();
    return;
  }
  const std::string band = name();
  // These flags must change before kea_adv below, which reads them: with clasp and provisioning
  // off, the flags byte it advertises is 0.
  clasped.store(false);
  fading.store(true);
  provision_success.store(false);
  connected.store(false);
  provisioning.store(false);
  if (KeloEcoSystem* eco = ecosystem.load()) eco->send_disconnected(address_, 1);
  log_gui(band + ": deauthenticated - band unclasped");
  EMU_LOG_DEBUG(band + ": deauthenticated - band unclasped");
  kea_adv();
  fade_started_at.store(now());
}

void Kelo::sleep_state_exit(const SMEvent*) { clasped.store(true); }

void Kelo::check_provision_timeouts() {
  if (!provisioning.load()) return;
  // One timer applies at a time: the agreement's once it runs, otherwise the advertising one, and
  // that only while no client is connected.
  if (agreement_running.load()) {
    if (expired(now(), agreement_started_at.load(), agreement_timeout_s))
      queue_event(sm_event::eProvAgreementTimeout);
  } else if (!connected.load()) {
    if (expired(now(), prov_advertising_started_at.load(), prov_advertising_timeout_s))
      queue_event(sm_event::eProvAdvertisementTimeout);
  }
}

void Kelo::check_provision_success_timeout() {
  if (!provision_success.load()) return;
  if (expired(now(), provision_success_started_at.load(), provision_success_timeout_s)) disconnect(true);
}

void Kelo::confirmation_timeout() {
  if (!awaiting_confirmation.load()) return;
  if (!expired(now(), confirmation_started_at.load(), confirmation_timeout_s)) return;
  auto lock = lock_band();
  const std::string band = name();
  // The client gets its answer here. The queued event then finds confirmation_timed_out set and
  // drops the pending request unanswered, so the flags below must be set before the band lock is
  // released.
  send_error_response(8, 66, true);
  queue_event(sm_event::eConfirmationReceivedKEA);
  if (KeloEcoSystem* eco = ecosystem.load(); eco && eco->stop_confirmation_callback)
    eco->stop_confirmation_callback(band);
  log_gui(band + ": confirmation timeout");
  EMU_LOG_WARNING(band + ": confirmation timeout");
  awaiting_confirmation.store(false);
  confirmation_timed_out.store(true);
}

void Kelo::check_fade_timeout() {
  if (!fading.load()) return;
  if (expired(now(), fade_started_at.load(), fade_timeout_s)) {
    queue_event(sm_event::eFadeAdvTimeout);
    // Cleared as soon as the event is queued, so later ticks do not queue it again.
    fading.store(false);
  }
}

void Kelo::tick(bool scanning) {
  // Held for the whole tick, while methods called from here, such as kea_adv, take it again, so
  // the lock must allow re-entry by the same thread.
  auto lock = lock_band();
  // Refreshing comes before sending, so a scanner is not handed payloads whose interval has
  // already run out.
  if (advertising_expired()) refresh_advertising();
  if (provisioning.load()) check_provision_timeouts();
  if (provision_success.load()) check_provision_success_timeout();
  if (awaiting_confirmation.load()) confirmation_timeout();
  if (fading.load()) check_fade_timeout();
  if (scanning && advertising.load() && in_range.load()) {
    if (KeloEcoSystem* eco = ecosystem.load()) {
      // The payloads are copied, so a rebuild set off while sending cannot change the bytes being
      // sent.
      const auto first = adv_payloads[0];
      const auto second = adv_payloads[1];
      const uint8_t strength = static_cast<uint8_t>(rssi.load());
      eco->send_advertisement(address_, first.data(), kAdvPayloadSize, strength);
      eco->send_advertisement(address_, second.data(), kAdvPayloadSize, strength);
    }
  }
  // The state machine runs last, so timeouts queued above can be handled in this same tick. While
  // events are held, they stay queued.
  if (!events_held.load() && queued_events() > 0) state_machine->StateMachine_Tick();
}
