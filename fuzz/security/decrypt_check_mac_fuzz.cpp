// Packet decryption with fuzzed totals and bytes, both MAC versions. Some inputs are first sealed
// with a valid MAC so that the decryption path is reached too. The buffer handed over is exactly
// `total` bytes on the heap, so any read or write past it is caught.
//
// Input: byte 0 mode (bit 0: version 2; bit 1: seal first), bytes 1-4 counter (little-endian),
// bytes 5-6 total (taken modulo the bytes left + 1), then the packet bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tsl_session.h"

namespace {

tsl_session_keys keys(uint32_t counter) {
  tsl_session_keys k{};
  for (int i = 0; i < 16; ++i) {
    k.k1[i] = uint8_t(0x10 + i);
    k.k2[i] = uint8_t(0x80 + 3 * i);
    k.k3[i] = uint8_t(0xC0 ^ i);
  }
  k.counter = counter;
  return k;
}

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 7) return 0;
  const bool v2 = data[0] & 1;
  const bool seal = data[0] & 2;
  const uint32_t counter =
      uint32_t(data[1]) | uint32_t(data[2]) << 8 | uint32_t(data[3]) << 16 | uint32_t(data[4]) << 24;
  const uint8_t* body = data + 7;
  const size_t left = size - 7;
  const size_t total = (size_t(data[5]) | size_t(data[6]) << 8) % (left + 1);
  const size_t macLen = v2 ? TSL_PACKET_MAC_V2_SIZE : TSL_PACKET_MAC_SIZE;

  std::vector<uint8_t> buf(body, body + total);
  bool sealed = false;
  if (seal && total >= macLen) {
    tsl_session_keys sender = keys(counter);
    const size_t len = total - macLen;
    const tsl_result rc = v2 ? tsl_encryptnmac_v2(&sender, buf.data(), len, buf.size())
                             : tsl_encryptnmac(&sender, buf.data(), len, buf.size());
    require(rc == TSL_OK || rc == TSL_ERR_MAC);
    sealed = rc == TSL_OK;
    require(sealed == (len % 16 == 0));
    if (!sealed) require(std::memcmp(buf.data(), body, total) == 0);
  }

  const std::vector<uint8_t> before = buf;
  tsl_session_keys receiver = keys(counter);
  const tsl_result rc = v2 ? tsl_decrypt_check_mac_v2(&receiver, buf.data(), buf.size())
                           : tsl_decrypt_check_mac(&receiver, buf.data(), buf.size());
  require(rc == TSL_OK || rc == TSL_ERR_MAC);
  if (rc != TSL_OK) {
    require(buf == before);
    require(receiver.counter == counter);
  } else {
    require(total >= macLen && (total - macLen) % 16 == 0);
    require(receiver.counter == uint32_t(counter + (total - macLen) / 16));
  }
  if (sealed) {
    require(rc == TSL_OK);
    require(std::memcmp(buf.data(), body, total - macLen) == 0);
  }
  return 0;
}
