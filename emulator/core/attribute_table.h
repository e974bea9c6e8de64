// The GATT layout that an emulated band presents: its services, the parent-child links of their
// characteristics and children, and the client's subscription state per subscribable
// characteristic. The UUIDs and the attribute list come from the layout header shared with the
// communication library.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "kelo_gatt.h"

class Kelo;

namespace subscription {
enum State : int32_t {
  Unsubscribed = 0,   // unsubscribed by the client
  Notifications = 1,
  Indications = 2,
  NoneYet = 3,        // at creation and after every connect
};
}  // namespace subscription

class AttributeTable {
 public:
  using Links = std::unordered_multimap<uint16_t, uint16_t>;

  explicit AttributeTable(Kelo* owner_band = nullptr) : owner(owner_band) {}

  void set_owner(Kelo* owner_band) { owner = owner_band; }
  Kelo* owner_band() const { return owner; }

  // Fills the table (services 0x0100, 0x0200, 0x0300, 0x0400 in this order); building again
  // starts from empty.
  void build();

  // A write may go to a characteristic only while the client is subscribed to it.
  bool accepts_write(uint16_t short_id) const;
  // False, and nothing changes, for an id without a subscription entry.
  bool set_subscription(uint16_t short_id, int32_t state);
  void reset_subscriptions();
  std::optional<int32_t> subscription_state(uint16_t short_id) const;

  // The client's subscription requests: indication is offered only on the two command
  // characteristics.
  bool notify(uint16_t short_id) { return set_subscription(short_id, subscription::Notifications); }
  bool indicate(uint16_t short_id);
  bool unsubscribe(uint16_t short_id) { return set_subscription(short_id, subscription::Unsubscribed); }

  int32_t get_service_count() const { return service_count; }
  std::vector<uint16_t> get_service_ids() const { return service_ids; }
  Links get_links() const { return links; }

  // Attribute index of a short id: the first entry with the id's high byte, then from there the
  // first with its low byte; KELO_GATT_NO_ATTRIBUTE when either search fails or lands on another id.
  static uint8_t index_of(uint16_t short_id);
  // Short id at an attribute index; KELO_GATT_NO_SHORT_ID outside 0 to 16.
  static uint16_t short_id_of(unsigned index) { return kelo_gatt_short_id_at(index); }
  static std::array<uint8_t, KELO_GATT_UUID_SIZE> uuid_of(uint16_t short_id);

 private:
  void add_command_service();
  void add_ecg_service();
  void add_motion_service();
  void add_gesture_service();
  void add_service(uint16_t service_id);
  void add_link(uint16_t parent, uint16_t child);
  void add_subscribable(uint16_t characteristic);

  Kelo* owner;
  int32_t service_count = 0;
  std::vector<uint16_t> service_ids;
  Links links;
  std::unordered_map<uint16_t, int32_t> subscriptions;
};
