// Which request each of the 14 band states accepts, and how a refusal is answered: one table
// written out from the protocol, checked against every request opcode on a connected band.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "emu_harness.h"
#include "ksp_dispatch.h"

namespace {

using namespace emu_test;
using namespace sm_event;

// Events each state takes (its transitions).
const std::map<int, std::set<int>> kAccepted = {
    {0, {eRotateAdvertismentPayload, ClaspOpen}},
    {1, {ClaspCloseEnrl, eFadeAdvTimeout}},
    {2, {}},
    {3, {eTransportConnected, ClaspOpen, Disconnect, eStartProvisioning, eRotateAdvertismentPayload, KSPVersionRequest}},
    {4, {ProvDHKey, eProvAdvertisementTimeout, ClaspOpen, Disconnect, eTransportConnected, KSPVersionRequest,
         KNAProvError}},
    {5, {ProvDhHash1, ProvDhHash2, KNAProvError, ProvDataReq, ClaspOpen, eProvAgreementTimeout, Disconnect,
         KSPVersionRequest}},
    {6, {SuccKNAProv, KNAProvError, KSPVersionRequest}},
    {7, {ClaspOpen, Disconnect, eGenerateNonce, KSPVersionRequest}},
    {8, {ValKNA, KEDValErr, ClaspOpen, Disconnect, KSPVersionRequest}},
    {9, {FinishSign, Disconnect, ClaspOpen, KSPVersionRequest}},
    {10, {BLEPacketRx, Disconnect, ClaspOpen, StartLocalSign, GenLocalSig, SymKeyGen, GenGlobalSigKeyPair, PRGRequest,
          eStartProvisioning, RevokeKea, GetNumKeas, GetKEADetails, eCreateGenericKey, eSymKeyRetrieveReq,
          eAwaitComfirmation, KSPVersionRequest, eCdfRegister, eCdfUnregister, eCdfAuthenticate, eSymKeyDelete}},
    {11, {eConfirmationReceivedKEA, KSPVersionRequest}},
    {12, {eGenerateNonce, Disconnect, ClaspOpen, KSPVersionRequest}},
    {13, {StartKEDVal, StartGlobalSign, Disconnect, ClaspOpen, KSPVersionRequest}},
};

// The event a request raises; 48 and 84 count as ClaspOpen (they act at once).
const std::map<int, int> kRequestEvent = {
    {1, 5},   {5, 31},  {7, 32},  {9, 24},  {16, 19}, {18, 34},  {20, 6},   {22, 16},  {24, 25},
    {26, 26}, {28, 17}, {38, 18}, {40, 21}, {42, 22}, {44, 23},  {46, 7},   {50, 35},  {64, 33},
    {66, 34}, {93, 39}, {107, 41}, {109, 42}, {111, 43}, {48, 14}, {84, 14},
};

// How a refusal is answered.
const std::set<int> kReplyPlain = {1, 20, 22, 24, 26, 28, 46, 84, 93, 111, 121, 123};
// A refusal of these goes out sealed on the encrypted attribute, whichever attribute the request
// was written on.
const std::set<int> kReplyEncrypted = {5,  7,  9,  11, 12, 14, 16,  18,  30,  38,  40,  42,  44,  48,  50,
                                       52, 57, 59, 62, 64, 66, 68,  70,  72,  74,  76,  78,  80,  85,  87,
                                       89, 91, 95, 97, 99, 101, 103, 107, 109, 113, 115, 117, 119};
// For these the refusal follows the request: it goes back on the attribute the request came in on.
const std::set<int> kNoReplyRule = {3, 32, 34, 36, 54, 82, 105, 125, 127, 129, 131};

TEST(KspTables, ReplyEncryptionAndEventsMatchTheProtocol) {
  const auto& table = ksp_reply_encrypted();
  // The 12 plain and 43 encrypted opcodes add up to 55, so together with the loops below the size
  // check leaves no room for an unlisted entry.
  EXPECT_EQ(table.size(), 55u);
  for (int op : kReplyPlain) EXPECT_EQ(ksp_reply_encrypted(static_cast<uint16_t>(op)), std::optional<bool>(false)) << op;
  for (int op : kReplyEncrypted) EXPECT_EQ(ksp_reply_encrypted(static_cast<uint16_t>(op)), std::optional<bool>(true)) << op;
  for (int op : kNoReplyRule) EXPECT_FALSE(ksp_reply_encrypted(static_cast<uint16_t>(op)).has_value()) << op;
  EXPECT_FALSE(ksp_reply_encrypted(2).has_value());

  EXPECT_EQ(ksp_command_events().size(), 23u);
  for (const auto& [op, event] : kRequestEvent) {
    // Four bytes are just the header, length then opcode, so the event has to follow from the
    // opcode without any payload.
    const auto packet = request(static_cast<uint16_t>(op), 4);
    EXPECT_EQ(ksp_command_event(packet.data()), event) << op;
  }
  // The temporary packet lives until the end of the full expression, so its data pointer is still
  // valid during the call.
  EXPECT_EQ(ksp_command_event(request(3, 4).data()), NullEvent);
  EXPECT_EQ(ksp_command_event(request(500, 4).data()), NullEvent);
}

// One request to try, paired with the side of the link it is written on.
struct Case {
  uint16_t opcode;
  bool on_encrypted;  // the attribute the request is written on
};

// Walks the command table itself, so a command added there is tried as well; without an entry in
// kRequestEvent it is expected to be refused in every state.
std::vector<Case> all_requests() {
  std::vector<Case> cases;
  for (std::size_t i = 0; i < kspCommandCount(); ++i) {
    const KspCommand* c = kspCommandAt(i);
    cases.push_back({c->request.opcode, c->writing == KSP_WRITTEN_ENCRYPTED});
  }
  // Opcode 2 has no reply rule, so writing it on both attributes checks both outcomes of the
  // fallback.
  cases.push_back({2, false});  // no request of the protocol, on either attribute
  cases.push_back({2, true});
  cases.push_back({200, false});
  return cases;
}

// Each pair of state and request gets one write and no tick, so what is seen is the immediate
// answer and the queue, not the handling of the event.
TEST(KspAcceptance, EveryStateAndRequest) {
  for (int state = 0; state < sm_state::count; ++state) {
    for (const Case& c : all_requests()) {
      SCOPED_TRACE("state " + std::to_string(state) + " opcode " + std::to_string(c.opcode) +
                   (c.on_encrypted ? " encrypted" : " plain"));
      // A new population for every pair, because an accepted request may queue an event or end the
      // connection and would disturb the next case.
      Harness h;
      auto band = h.add_in_session("b");
      band->set_current_state(state);
      // Connecting may already have queued events, so later checks compare with this count rather
      // than with zero.
      const std::size_t queued = band->queued_events();

      // The packet has the length the command table gives, or 4 bytes for an unknown opcode, so a
      // known request is not refused for its size.
      auto packet = table_request(c.opcode);
      h.write(band, c.on_encrypted ? KSP_ATTRIBUTE_ENCRYPTED : KSP_ATTRIBUTE_PLAIN,
              c.on_encrypted ? h.seal(packet) : packet);
      auto gobs = h.sink.take();
      ASSERT_FALSE(gobs.empty());
      // The write itself is acknowledged first, whether the request is then accepted or refused.
      EXPECT_EQ(gobs[0].type(), GOB_NEXT);

      auto event = kRequestEvent.find(c.opcode);
      // For example, 48 and 84 map to event 14, ClaspOpen, which state 0 takes and state 11 does
      // not. State 2 has an empty set, so everything is refused there.
      const bool accepted = event != kRequestEvent.end() && kAccepted.at(state).count(event->second) != 0;
      EXPECT_EQ(band->current_state(), state);  // the tick, not the write, moves the band

      if (!accepted) {
        ASSERT_EQ(gobs.size(), 2u);
        auto value = as_value(gobs[1]);
        ASSERT_TRUE(value);
        // The two sets are consulted first; the attribute of the request decides only when the
        // opcode is in neither.
        const bool encrypted = kReplyEncrypted.count(c.opcode) ? true
                               : kReplyPlain.count(c.opcode)   ? false
                                                               : c.on_encrypted;
        EXPECT_EQ(value->attribute, encrypted ? KSP_ATTRIBUTE_ENCRYPTED : KSP_ATTRIBUTE_PLAIN);
        auto reply = h.open(*value);
        ASSERT_TRUE(reply);
        // The checks below read up to byte 6. The error reply is 7 bytes: length (2), opcode (2),
        // the refused opcode (2) and a one-byte code, the same for every refusal here.
        ASSERT_GE(reply->size(), 7u);
        EXPECT_EQ(readPacketLength(reply->data()), 7);
        EXPECT_EQ(readPacketOpcode(reply->data()), KSP_OP_ERROR_RESP);
        EXPECT_EQ(kspGetU16LE(reply->data() + 4), c.opcode);
        EXPECT_EQ((*reply)[6], 4);
        // A refused request must leave nothing for the next tick to act on.
        EXPECT_EQ(band->queued_events(), queued);
        continue;
      }
      if (c.opcode == 84) {  // the client ends the connection at once
        EXPECT_FALSE(band->connected.load());
        ASSERT_EQ(gobs.size(), 2u);
        EXPECT_EQ(gobs[1].type(), GOB_DISCONNECTED);
        // Byte 7 follows the type byte and the six address bytes; 1 marks an ending from the
        // client's side.
        EXPECT_EQ(gobs[1].bytes[7], 1);
      } else if (c.opcode == 48) {  // notify is answered at once, encrypted
        ASSERT_EQ(gobs.size(), 2u);
        auto value = as_value(gobs[1]);
        ASSERT_TRUE(value);
        EXPECT_EQ(value->attribute, KSP_ATTRIBUTE_ENCRYPTED);
        auto reply = h.open(*value);
        ASSERT_TRUE(reply);
        EXPECT_EQ(readPacketOpcode(reply->data()), 49);
      } else {
        // Any other accepted request gets no reply yet: it adds exactly one event, which waits for
        // the tick.
        EXPECT_EQ(gobs.size(), 1u);
        ASSERT_EQ(band->queued_events(), queued + 1);
      }
    }
  }
}

}  // namespace
