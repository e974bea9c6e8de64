/*
 * Holds the GATT layout a band presents and the client's subscription state on it. build() empties
 * the table and refills it with one helper per service, each recording the service, its
 * parent-child links and its subscribable characteristics. The subscription map does two jobs: the
 * presence of an entry marks a characteristic as subscribable, and its value is the current state.
 * The conversions between short ids, indexes and UUIDs are static and work from the shared layout
 * alone, so they need no built table.
 */
#include "attribute_table.h"

void AttributeTable::build() {
  service_count = 0;
  service_ids.clear();
  // The links are a multimap, so without this a second build would hold each pair twice.
  links.clear();
  subscriptions.clear();
  add_command_service();
  add_ecg_service();
  add_motion_service();
  add_gesture_service();
}

void AttributeTable::add_service(uint16_t service_id) {
  service_ids.push_back(service_id);
  service_count = static_cast<int32_t>(service_ids.size());
}

void AttributeTable::add_link(uint16_t parent, uint16_t child) { links.emplace(parent, child); }

void AttributeTable::add_subscribable(uint16_t characteristic) {
  // Overwrites as well as inserts: an id registered again starts over at NoneYet.
  subscriptions[characteristic] = subscription::NoneYet;
}

void AttributeTable::add_command_service() {
  add_service(KELO_GATT_COMMAND_SERVICE);
  add_link(KELO_GATT_COMMAND_SERVICE, KELO_GATT_COMMAND_PLAIN);
  // The parent here is the characteristic, not the service: links nest two levels deep.
  add_link(KELO_GATT_COMMAND_PLAIN, KELO_GATT_FIRMWARE_VERSION);
  add_link(KELO_GATT_COMMAND_PLAIN, KELO_GATT_COMMAND_PLAIN_AUX);
  add_link(KELO_GATT_COMMAND_SERVICE, KELO_GATT_COMMAND_ENCRYPTED);
  add_link(KELO_GATT_COMMAND_ENCRYPTED, KELO_GATT_COMMAND_AUX);
  add_link(KELO_GATT_COMMAND_ENCRYPTED, KELO_GATT_TRANSFER_STREAM);
  add_subscribable(KELO_GATT_COMMAND_PLAIN);
  add_subscribable(KELO_GATT_COMMAND_ENCRYPTED);
}

void AttributeTable::add_ecg_service() {
  add_service(KELO_GATT_ECG_SERVICE);
  add_link(KELO_GATT_ECG_SERVICE, KELO_GATT_ECG_STREAM);
  add_link(KELO_GATT_ECG_STREAM, KELO_GATT_ECG_STREAM_AUX);
  add_subscribable(KELO_GATT_ECG_STREAM);
}

void AttributeTable::add_motion_service() {
  add_service(KELO_GATT_MOTION_SERVICE);
  add_link(KELO_GATT_MOTION_SERVICE, KELO_GATT_ACCELEROMETER);
  add_link(KELO_GATT_ACCELEROMETER, KELO_GATT_ACCELEROMETER_AUX);
  add_link(KELO_GATT_MOTION_SERVICE, KELO_GATT_GYROSCOPE);
  add_link(KELO_GATT_GYROSCOPE, KELO_GATT_GYROSCOPE_AUX);
  add_subscribable(KELO_GATT_ACCELEROMETER);
  add_subscribable(KELO_GATT_GYROSCOPE);
}

void AttributeTable::add_gesture_service() {
  add_service(KELO_GATT_GESTURE_SERVICE);
  add_link(KELO_GATT_GESTURE_SERVICE, KELO_GATT_GESTURE_STREAM);
  add_subscribable(KELO_GATT_GESTURE_STREAM);
}

// Both Unsubscribed (0) and NoneYet (3) refuse, so a fresh connection cannot write before it
// subscribes.
bool AttributeTable::accepts_write(uint16_t short_id) const {
  auto it = subscriptions.find(short_id);
  return it != subscriptions.end() &&
         (it->second == subscription::Notifications || it->second == subscription::Indications);
}

bool AttributeTable::set_subscription(uint16_t short_id, int32_t state) {
  // Looked up with find, since operator[] would create an entry and so make the id subscribable.
  auto it = subscriptions.find(short_id);
  if (it == subscriptions.end()) return false;
  it->second = state;
  return true;
}

void AttributeTable::reset_subscriptions() {
  // Only the values change; erasing the entries would make every later subscription fail.
  for (auto& entry : subscriptions) entry.second = subscription::NoneYet;
}

std::optional<int32_t> AttributeTable::subscription_state(uint16_t short_id) const {
  auto it = subscriptions.find(short_id);
  if (it == subscriptions.end()) return std::nullopt;
  return it->second;
}

bool AttributeTable::indicate(uint16_t short_id) {
  // Refused before the state is touched: an indication request on the ECG stream leaves its
  // running notifications as they are.
  if (short_id != KELO_GATT_COMMAND_PLAIN && short_id != KELO_GATT_COMMAND_ENCRYPTED) return false;
  return set_subscription(short_id, subscription::Indications);
}

uint8_t AttributeTable::index_of(uint16_t short_id) {
  const unsigned high = short_id >> 8;
  const unsigned low = short_id & 0xFFu;
  // Both searches share this index. The low byte is sought from the first entry of the id's group
  // onwards, as a search from 0 could stop at the same low byte in an earlier group.
  unsigned index = 0;
  while (index < KELO_GATT_ATTRIBUTE_COUNT && (kelo_gatt_short_id_at(index) >> 8) != high) ++index;
  while (index < KELO_GATT_ATTRIBUTE_COUNT && (kelo_gatt_short_id_at(index) & 0xFFu) != low) ++index;
  // The two searches can stop on another attribute's entry for an id the band does not have
  // (0x0220 would land on 0x0320); only an exact match counts.
  if (index >= KELO_GATT_ATTRIBUTE_COUNT || kelo_gatt_short_id_at(index) != short_id)
    return KELO_GATT_NO_ATTRIBUTE;
  return static_cast<uint8_t>(index);
}

std::array<uint8_t, KELO_GATT_UUID_SIZE> AttributeTable::uuid_of(uint16_t short_id) {
  std::array<uint8_t, KELO_GATT_UUID_SIZE> uuid{};
  kelo_gatt_make_uuid(short_id, uuid.data());
  return uuid;
}
