/*
 * Checks the emulator's attribute table against expected ids, links and indexes written out as
 * literals, so the table code never supplies its own answers. The fixture tests work on a built
 * table: they look at the links between attributes and at the subscription state that decides
 * which characteristics take writes. The AttributeIndex tests need no table object, because they
 * go through the static lookups between short id, index and UUID and through the C functions
 * beneath. The value 17 recurs because indexes 0 to 16 are in use and 17 stands for "not found".
 */
#include "attribute_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

// A UUID from its text form, read independently of the table code.
std::array<uint8_t, 16> uuid_from_text(std::string text) {
  // With the dashes gone, digits 2*i and 2*i+1 form byte i, so "6E400110-..." starts 0x6E, 0x40,
  // 0x01, 0x10. A text too short to reach byte 15 makes substr or stoul throw, which fails the
  // test.
  text.erase(std::remove(text.begin(), text.end(), '-'), text.end());
  std::array<uint8_t, 16> out{};
  for (std::size_t i = 0; i < 16; ++i) out[i] = static_cast<uint8_t>(std::stoul(text.substr(2 * i, 2), nullptr, 16));
  return out;
}

// GoogleTest makes a new fixture object for each test, so a subscription left behind by one test
// can't reach the next.
class AttributeTableTest : public ::testing::Test {
 protected:
  void SetUp() override { table.build(); }
  AttributeTable table;
};

TEST_F(AttributeTableTest, ServicesLinksAndInitialSubscriptions) {
  EXPECT_EQ(table.get_service_count(), 4);
  EXPECT_EQ(table.get_service_ids(), (std::vector<uint16_t>{0x0100, 0x0200, 0x0300, 0x0400}));

  // A multiset ignores the order of the links but still counts repeats, so a link listed twice
  // would fail the comparison.
  std::multiset<std::pair<uint16_t, uint16_t>> links;
  for (const auto& l : table.get_links()) links.insert(l);
  // Each pair is parent, then child, and the links run over two levels: 0x0100 leads to 0x0110,
  // which leads to 0x0111. Parents can't be worked out from the id alone, since 0x0130 and 0x0140
  // hang under 0x0120.
  const std::multiset<std::pair<uint16_t, uint16_t>> expected = {
      {0x0100, 0x0110}, {0x0110, 0x0111}, {0x0110, 0x0112}, {0x0100, 0x0120}, {0x0120, 0x0130},
      {0x0120, 0x0140}, {0x0200, 0x0210}, {0x0210, 0x0211}, {0x0300, 0x0310}, {0x0310, 0x0311},
      {0x0300, 0x0320}, {0x0320, 0x0321}, {0x0400, 0x0410}};
  EXPECT_EQ(links, expected);

  for (uint16_t id : {0x0110, 0x0120, 0x0210, 0x0310, 0x0320, 0x0410})
    EXPECT_EQ(table.subscription_state(id), subscription::NoneYet) << std::hex << id;
  // Services, children of characteristics and unknown ids have no state at all, which is different
  // from NoneYet.
  for (uint16_t id : {0x0100, 0x0111, 0x0130, 0x0140, 0x0400, 0x0500})
    EXPECT_FALSE(table.subscription_state(id).has_value()) << std::hex << id;

  table.build();  // building again does not duplicate anything
  EXPECT_EQ(table.get_links().size(), 13u);
  EXPECT_EQ(table.get_service_ids().size(), 4u);
}

// What discovery reports: 4 services at indexes 0, 7, 10, 15 and the 13 other attributes, each
// with a valid index.
TEST_F(AttributeTableTest, DiscoveryIndexes) {
  // A vector keeps the order, so this also requires the services to come back in ascending index
  // order.
  std::vector<unsigned> services;
  for (uint16_t id : table.get_service_ids()) services.push_back(AttributeTable::index_of(id));
  EXPECT_EQ(services, (std::vector<unsigned>{0, 7, 10, 15}));

  // Every attribute that is not a service is the child end of one link, so the second ids cover
  // all 13. An id missing from the index would show up here as 17.
  std::set<unsigned> attributes;
  for (const auto& l : table.get_links()) attributes.insert(AttributeTable::index_of(l.second));
  EXPECT_EQ(attributes, (std::set<unsigned>{1, 2, 3, 4, 5, 6, 8, 9, 11, 12, 13, 14, 16}));
}

TEST(AttributeIndex, ShortIdToIndexAndBack) {
  const struct {
    uint16_t id;
    unsigned index;
  } cases[] = {
      {0x0100, 0},  {0x0110, 1},  {0x0111, 2},  {0x0112, 3},  {0x0120, 4},  {0x0130, 5},
      {0x0140, 6},  {0x0200, 7},  {0x0210, 8},  {0x0211, 9},  {0x0300, 10}, {0x0310, 11},
      {0x0311, 12}, {0x0320, 13}, {0x0321, 14}, {0x0400, 15}, {0x0410, 16},
      // not in the list: unknown high byte, unknown low byte, and ids whose two-step search
      // would stop on another attribute (0x0220 on 0x0320, 0x0200's low byte on 0x0300)
      {0x0500, 17}, {0x0000, 17}, {0x0150, 17}, {0x0212, 17}, {0x0220, 17}, {0x0221, 17},
      {0x0411, 17}, {0xFFFF, 17},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AttributeTable::index_of(c.id), c.index) << std::hex << c.id;
    // Only ids that were found can be turned back, because all the unknown ones share index 17.
    if (c.index < 17) {
      EXPECT_EQ(AttributeTable::short_id_of(c.index), c.id);
    }
  }
  EXPECT_EQ(AttributeTable::short_id_of(17), KELO_GATT_NO_SHORT_ID);
  EXPECT_EQ(AttributeTable::short_id_of(255), KELO_GATT_NO_SHORT_ID);

  // Kinds as the client library matches them: services at 0, 7, 10, 15 only.
  for (unsigned i = 0; i < KELO_GATT_ATTRIBUTE_COUNT; ++i) {
    const bool service = i == 0 || i == 7 || i == 10 || i == 15;
    EXPECT_EQ(kelo_gatt_attribute_at(i)->kind == KELO_GATT_KIND_SERVICE, service) << i;
  }
  EXPECT_EQ(kelo_gatt_attribute_at(17), nullptr);
}

// The texts differ only in bytes 2 and 3, which hold the short id with its high byte first: 0x0321
// becomes 03 21.
TEST(AttributeIndex, Uuids) {
  const struct {
    uint16_t id;
    const char* text;
  } cases[] = {
      {0x0100, "6E400100-B5A3-F393-E0A9-E50E24DCCA9E"},
      {0x0110, "6E400110-B5A3-F393-E0A9-E50E24DCCA9E"},
      {0x0321, "6E400321-B5A3-F393-E0A9-E50E24DCCA9E"},
      {0x0410, "6E400410-B5A3-F393-E0A9-E50E24DCCA9E"},
  };
  for (const auto& c : cases) EXPECT_EQ(AttributeTable::uuid_of(c.id), uuid_from_text(c.text)) << c.text;
}

// After a connect nothing takes writes; a notification or indication subscription opens the
// characteristic, an unsubscription closes it again.
TEST_F(AttributeTableTest, SubscriptionGatesWrites) {
  for (uint16_t id : {0x0110, 0x0120}) {
    // The trace shows the id in decimal, so 0x0110 appears as 272 and 0x0120 as 288.
    SCOPED_TRACE(std::to_string(id));
    table.reset_subscriptions();
    EXPECT_FALSE(table.accepts_write(id));
    EXPECT_TRUE(table.notify(id));
    EXPECT_TRUE(table.accepts_write(id));
    EXPECT_TRUE(table.unsubscribe(id));
    EXPECT_EQ(table.subscription_state(id), subscription::Unsubscribed);
    EXPECT_FALSE(table.accepts_write(id));
    EXPECT_TRUE(table.indicate(id));
    EXPECT_EQ(table.subscription_state(id), subscription::Indications);
    EXPECT_TRUE(table.accepts_write(id));
    table.reset_subscriptions();  // the next connect
    EXPECT_FALSE(table.accepts_write(id));
  }
  // The loop touched only two characteristics; subscribing on two others shows that a reset
  // reaches the whole table.
  EXPECT_TRUE(table.notify(0x0410));
  EXPECT_TRUE(table.set_subscription(0x0310, subscription::Indications));
  table.reset_subscriptions();
  for (uint16_t id : {0x0110, 0x0120, 0x0210, 0x0310, 0x0320, 0x0410})
    EXPECT_EQ(table.subscription_state(id), subscription::NoneYet);
}

// Requests the table refuses: false, and no state changes anywhere.
TEST_F(AttributeTableTest, RefusedSubscriptionRequests) {
  const struct {
    const char* what;
    uint16_t id;
    bool (AttributeTable::*request)(uint16_t);
  } cases[] = {
      {"notify service", 0x0100, &AttributeTable::notify},
      {"notify child", 0x0111, &AttributeTable::notify},
      {"notify unknown", 0x0500, &AttributeTable::notify},
      {"indicate child", 0x0130, &AttributeTable::indicate},
      {"indicate ecg stream", 0x0210, &AttributeTable::indicate},
      {"indicate gesture stream", 0x0410, &AttributeTable::indicate},
      {"unsubscribe service", 0x0200, &AttributeTable::unsubscribe},
      {"unsubscribe unknown", 0x0000, &AttributeTable::unsubscribe},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The inner parentheses are required, since a call binds tighter than the .* operator.
    EXPECT_FALSE((table.*c.request)(c.id));
    EXPECT_FALSE(table.accepts_write(c.id));
    EXPECT_FALSE(table.set_subscription(0x0500, subscription::Notifications));
    // No case may change anything, so the table must still look freshly built after each one, and
    // a leak is reported under the case that caused it.
    for (uint16_t id : {0x0110, 0x0120, 0x0210, 0x0310, 0x0320, 0x0410})
      EXPECT_EQ(table.subscription_state(id), subscription::NoneYet);
  }
  // The refused indication on 0x0210 above was about the kind of subscription, and it must not
  // block a later notification.
  EXPECT_TRUE(table.notify(0x0210));  // notification on the same characteristic is fine
  EXPECT_TRUE(table.accepts_write(0x0210));
}

}  // namespace
