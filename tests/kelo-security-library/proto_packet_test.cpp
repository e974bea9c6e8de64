// Packet protection, sensor blocks and transfer streams: host and band in step for both MAC
// versions, OpenSSL recomputing ciphertext, MACs, keystream and tags, and the refusals (tampering,
// wrong counter, bad lengths, short capacity) leaving buffer and counter as they were.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>

#include "proto_oracle.h"
#include "proto_support.h"
#include "tsl_random.h"
#include "tsl_session.h"
#include "vectors.h"

using namespace proto_oracle;
using kelo_test::toHex;

namespace {

// Each call builds the same three keys with the counter at 0, so two calls give the two ends of
// one session, and a later call gives back the starting state for comparison.
tsl_session_keys sessionKeys() {
  tsl_session_keys k{};
  proto_support::fill(k.k1, 16, 0x11, 3);
  proto_support::fill(k.k2, 16, 0x22, 5);
  proto_support::fill(k.k3, 16, 0x33, 7);
  k.counter = 0;
  return k;
}

// CTR under K1 with the counter little-endian in bytes 0-3, whole blocks only.
Bytes referenceCtr(const uint8_t* k1, uint32_t counter, const Bytes& in) {
  // Starting from a copy leaves bytes after the last whole block as they came in, which the
  // partial-block test below depends on.
  Bytes out = in;
  for (size_t off = 0; off + 16 <= in.size(); off += 16) {
    Bytes block(16, 0);
    // Counter 0x10 gives the block 10 00 00 00 followed by twelve zero bytes; the next block
    // starts with 11.
    for (int i = 0; i < 4; ++i) block[i] = uint8_t(counter >> (8 * i));
    // Unsigned 32-bit arithmetic wraps: a start of 0xFFFFFFFE encrypts three blocks with
    // 0xFFFFFFFE, 0xFFFFFFFF and 0.
    ++counter;
    Bytes ks = aes(k1, block);
    for (int i = 0; i < 16; ++i) out[off + i] ^= ks[i];
  }
  return out;
}

Bytes le32(uint32_t v) {
  return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

// Version-0 MAC: inner = SHA-256(ctr || K2^0x5c || data), outer = SHA-256(inner || K2^0x36),
// carried bytes = outer[31], outer[30], ... outer[24].
Bytes referenceMacV0(const uint8_t* k2, uint32_t counter, const Bytes& data) {
  Bytes a(16), b(16);
  for (int i = 0; i < 16; ++i) {
    a[i] = k2[i] ^ 0x5c;
    b[i] = k2[i] ^ 0x36;
  }
  Bytes outer = sha256(cat({sha256(cat({le32(counter), a, data})), b}));
  // Returns the whole digest reversed, 32 bytes. Callers compare as many leading bytes as they
  // need: the packet tests take macLen, the direct tsl_packet_mac check takes the full length.
  return Bytes(outer.rbegin(), outer.rend());
}

// Version-2 MAC: HMAC-SHA-256 under K2 over the little-endian counter and the ciphertext, cut to
// its first 16 bytes. Because the counter is part of the input, a receiver at another counter
// computes a different MAC.
Bytes referenceMacV2(const uint8_t* k2, uint32_t counter, const Bytes& data) {
  Bytes mac = hmacSha256(bytes(k2, 16), cat({le32(counter), data}));
  mac.resize(16);
  return mac;
}

// One row per MAC version. The packet tests loop over these rows, so a property checked for one
// version is checked for the other with the same code, and macLen carries the size difference.
struct Version {
  const char* name;
  size_t macLen;
  tsl_result (*seal)(tsl_session_keys*, uint8_t*, size_t, size_t);
  tsl_result (*open)(tsl_session_keys*, uint8_t*, size_t);
  Bytes (*referenceMac)(const uint8_t*, uint32_t, const Bytes&);
};

const Version kVersions[] = {
    {"v0", TSL_PACKET_MAC_SIZE, tsl_encryptnmac, tsl_decrypt_check_mac, referenceMacV0},
    {"v2", TSL_PACKET_MAC_V2_SIZE, tsl_encryptnmac_v2, tsl_decrypt_check_mac_v2, referenceMacV2},
};

// A packet sealed by one side with the given starting counter.
Bytes sealed(const Version& v, uint32_t counter, const Bytes& plain) {
  tsl_session_keys k = sessionKeys();
  k.counter = counter;
  Bytes buf = plain;
  // Sealing works in place and appends the MAC, so the room for it must exist before the call.
  buf.resize(plain.size() + v.macLen);
  EXPECT_EQ(v.seal(&k, buf.data(), plain.size(), buf.size()), TSL_OK);
  return buf;
}

TEST(ProtoPacket, SealMatchesOpenSslReference) {
  const tsl_session_keys k = sessionKeys();
  for (const auto& v : kVersions) {
    // With three blocks per packet, the last start value carries the counter across the 32-bit
    // wrap in the middle of a packet.
    for (uint32_t counter : {0u, 7u, 0xFFFFFFFEu}) {
      Bytes plain = proto_support::pattern(48, uint8_t(counter));
      Bytes packet = sealed(v, counter, plain);
      Bytes cipher = referenceCtr(k.k1, counter, plain);
      // The MAC covers the ciphertext, not the plaintext, and uses the counter value from before
      // the packet was encrypted.
      Bytes mac = v.referenceMac(k.k2, counter, cipher);
      EXPECT_EQ(toHex(packet.data(), 48), toHex(cipher)) << v.name << " counter " << counter;
      EXPECT_EQ(toHex(packet.data() + 48, v.macLen), toHex(mac.data(), v.macLen))
          << v.name << " counter " << counter;
    }
  }
  // The full 32-byte version-0 output is the reversed outer digest.
  Bytes data = proto_support::pattern(32, 0x90);
  uint8_t out[32];
  // Four different counter bytes expose a byte-order mistake: 0x01020304 has to be hashed as 04 03
  // 02 01.
  ASSERT_EQ(tsl_packet_mac(k.k2, data.data(), data.size(), 0x01020304u, out), TSL_OK);
  EXPECT_EQ(toHex(out, 32), toHex(referenceMacV0(k.k2, 0x01020304u, data)));
}

TEST(ProtoPacket, TwentyPacketsAlternatingDirectionStayInStep) {
  for (const auto& v : kVersions) {
    tsl_session_keys host = sessionKeys(), band = sessionKeys();
    // A fixed seed, restarted for each version, makes a failing packet reproducible.
    std::mt19937 rng(2024);
    for (int i = 0; i < 20; ++i) {
      tsl_session_keys& sender = (i % 2 == 0) ? host : band;
      tsl_session_keys& receiver = (i % 2 == 0) ? band : host;
      // Lengths cycle through 16, 32, ... 96 bytes: packet 0 has one block, packet 5 has six,
      // packet 6 one again.
      size_t len = 16 * (1 + i % 6);
      Bytes plain(len);
      for (auto& b : plain) b = uint8_t(rng());
      Bytes buf = plain;
      buf.resize(len + v.macLen);
      uint32_t before = sender.counter;
      ASSERT_EQ(v.seal(&sender, buf.data(), len, buf.size()), TSL_OK) << v.name << " packet " << i;
      // The counter moves by one per 16-byte body block and the MAC uses none, so a 48-byte body
      // adds 3.
      EXPECT_EQ(sender.counter, before + len / 16);
      EXPECT_NE(toHex(buf.data(), len), toHex(plain));
      // The packet carries no counter; the receiver uses its own. This succeeds only while both
      // sides have counted the same blocks, in whichever direction they went.
      ASSERT_EQ(v.open(&receiver, buf.data(), buf.size()), TSL_OK) << v.name << " packet " << i;
      EXPECT_EQ(toHex(buf.data(), len), toHex(plain));
      EXPECT_EQ(host.counter, band.counter);
    }
  }
}

TEST(ProtoPacket, TamperAndWrongCounterAreRefusedWithNothingChanged) {
  for (const auto& v : kVersions) {
    const uint32_t start = 5;
    // Two body blocks at bytes 0 to 31, then the MAC from byte 32. The flip positions below hit
    // both edges of each part.
    Bytes packet = sealed(v, start, proto_support::pattern(32, 1));
    struct Case {
      const char* what;
      size_t flipByte;  // SIZE_MAX: no flip
      uint32_t receiverCounter;
    } cases[] = {
        {"first body byte", 0, start},
        {"last body byte", 31, start},
        {"first MAC byte", 32, start},
        {"last MAC byte", 32 + v.macLen - 1, start},
        {"counter one ahead", SIZE_MAX, start + 1},
        {"counter one behind", SIZE_MAX, start - 1},
    };
    for (const auto& c : cases) {
      Bytes buf = packet;
      if (c.flipByte != SIZE_MAX) buf[c.flipByte] ^= 0x01;
      // Taken after the flip, so the comparison shows that a refused packet was not decrypted in
      // place.
      const Bytes before = buf;
      tsl_session_keys k = sessionKeys();
      k.counter = c.receiverCounter;
      EXPECT_EQ(v.open(&k, buf.data(), buf.size()), TSL_ERR_MAC) << v.name << ": " << c.what;
      EXPECT_EQ(buf, before) << v.name << ": " << c.what;
      EXPECT_EQ(k.counter, c.receiverCounter) << v.name << ": " << c.what;
    }
    // Control run: the untouched packet with the right counter must open, otherwise the refusals
    // above could have another cause. Its two blocks take the counter from 5 to 7.
    tsl_session_keys k = sessionKeys();
    k.counter = start;
    EXPECT_EQ(v.open(&k, packet.data(), packet.size()), TSL_OK) << v.name;
    EXPECT_EQ(k.counter, start + 2);
  }
}

TEST(ProtoPacket, BadTotalLengthsAreRefusedWithNothingChanged) {
  for (const auto& v : kVersions) {
    // A three-block body, so some of the shortened totals below still leave more than two blocks:
    // the last one leaves 33 bytes.
    Bytes packet = sealed(v, 0, proto_support::pattern(48, 3));
    // Shorter than the MAC, and bodies that are not whole blocks (also those whose trailing
    // bytes would happen to hold a MAC).
    for (size_t total : {size_t(0), size_t(1), v.macLen - 1, v.macLen + 1, v.macLen + 15, v.macLen + 17,
                         packet.size() - 1, packet.size() - 16 + 1}) {
      // The buffer keeps its full size and only the stated total shrinks, so the comparison also
      // catches a write beyond that total.
      Bytes buf = packet;
      const Bytes before = buf;
      tsl_session_keys k = sessionKeys();
      EXPECT_EQ(v.open(&k, buf.data(), total), TSL_ERR_MAC) << v.name << " total " << total;
      EXPECT_EQ(buf, before) << v.name << " total " << total;
      EXPECT_EQ(k.counter, 0u) << v.name << " total " << total;
    }
  }
}

// With no body the MAC still covers the counter. No block is encrypted, so the counter stays at 3
// on both sides.
TEST(ProtoPacket, EmptyBodyPacketIsAuthenticated) {
  for (const auto& v : kVersions) {
    Bytes packet = sealed(v, 3, {});
    ASSERT_EQ(packet.size(), v.macLen);
    tsl_session_keys k = sessionKeys();
    k.counter = 3;
    EXPECT_EQ(v.open(&k, packet.data(), packet.size()), TSL_OK) << v.name;
    EXPECT_EQ(k.counter, 3u);
    // Without a body, byte 0 is already the first MAC byte. The counter is still 3 here, so the
    // refusal comes from this flip alone.
    packet[0] ^= 0x80;
    EXPECT_EQ(v.open(&k, packet.data(), packet.size()), TSL_ERR_MAC) << v.name;
  }
}

TEST(ProtoPacket, SealHonoursCapacityAndWholeBlocks) {
  for (const auto& v : kVersions) {
    // SIZE_MAX - 15 is itself a multiple of 16, so a whole-block check lets it through. Adding a
    // 16-byte MAC gives exactly 0, which a plain comparison of the sum with the capacity would
    // accept.
    struct Case {
      size_t len, capacity;
      tsl_result rc;
    } cases[] = {
        {32, 32 + v.macLen, TSL_OK},    {32, 32 + v.macLen - 1, TSL_ERR_MAC},  // no room for the whole MAC
        {32, 32, TSL_ERR_MAC},          {32, 0, TSL_ERR_MAC},
        {0, v.macLen - 1, TSL_ERR_MAC}, {SIZE_MAX - 15, 64, TSL_ERR_MAC},  // len + MAC would wrap around
        {17, 64, TSL_ERR_MAC},  // a partial block would go out in plaintext
        {8, 64, TSL_ERR_MAC},
    };
    for (const auto& c : cases) {
      // The real buffer is larger than any capacity passed in, so a write past the stated limit
      // lands in the 0xA5 filler and shows up in the comparison instead of corrupting memory.
      Bytes buf(64 + 16, 0xA5);
      const Bytes before = buf;
      tsl_session_keys k = sessionKeys();
      k.counter = 9;
      EXPECT_EQ(v.seal(&k, buf.data(), c.len, c.capacity), c.rc)
          << v.name << " len " << c.len << " cap " << c.capacity;
      if (c.rc != TSL_OK) {
        EXPECT_EQ(buf, before) << v.name << " len " << c.len;
        EXPECT_EQ(k.counter, 9u) << v.name << " len " << c.len;
      } else {
        // The accepted case has two blocks: 9 + 2 = 11.
        EXPECT_EQ(k.counter, 11u);
        EXPECT_EQ(toHex(buf.data() + c.len + v.macLen, 4), "a5a5a5a5") << "wrote past the packet";
      }
    }
  }
}

TEST(ProtoPacket, CtrLeavesTrailingPartialBlockAndUsesNoCounterForIt) {
  tsl_session_keys k = sessionKeys();
  k.counter = 0x10;
  // 37 bytes are two whole blocks and five bytes over.
  Bytes data = proto_support::pattern(37, 0);
  Bytes expected = referenceCtr(k.k1, 0x10, data);
  ASSERT_EQ(tsl_ctr_crypt(&k, data.data(), data.size()), TSL_OK);
  EXPECT_EQ(toHex(data), toHex(expected));
  // The five trailing bytes keep their input values 0x20 to 0x24, so a caller that needs them
  // encrypted must pass whole blocks.
  EXPECT_EQ(toHex(data.data() + 32, 5), "2021222324");
  EXPECT_EQ(k.counter, 0x12u);
}

TEST(ProtoPacket, SensorBlockIsAesDecryptionUnderK4) {
  uint8_t k4[16], in[16], out[16];
  proto_support::fill(k4, 16, 0x44);
  proto_support::fill(in, 16, 0x99);
  ASSERT_EQ(tsl_decrypt_stream_block(k4, in, out), TSL_OK);
  // The receiving side runs the AES decryption direction here, unlike the CTR packets, where both
  // directions use encryption.
  EXPECT_EQ(toHex(out, 16), toHex(aesDec(bytes(k4, 16), bytes(in, 16))));
  // The band produces the block by encryption: it round-trips.
  Bytes reading = proto_support::pattern(16, 0x01);
  Bytes sent = aes(k4, reading);
  ASSERT_EQ(tsl_decrypt_stream_block(k4, sent.data(), out), TSL_OK);
  EXPECT_EQ(toHex(out, 16), toHex(reading));
}

// ---- Transfer streams ----

// Keystream blocks AES(k_i, C), k_{i+1} = AES(k_i, 0); tag key = the block after the last one
// used; tag = AES(k, H[0..15]) || AES(k, H[16..31]) with H = SHA-256(ciphertext).
struct ReferenceStream {
  // The current generator key; each next() replaces it, so an object stands for one position in
  // the key chain.
  Bytes key;
  Bytes next() {
    Bytes block = aes(key, bytes(tsl_generator_constant, 16));
    // The output block has to be computed first, because this line overwrites the key it depends
    // on.
    key = aes(key, Bytes(16, 0));
    return block;
  }
  // Encrypts data in place and sets tag. Empty data would draw no keystream, and the tag key would
  // then be the first block.
  void encrypt(Bytes& data, Bytes& tag) {
    Bytes ks;
    // Draws whole blocks until the data is covered: 32 bytes take two, 45 bytes take three, with
    // the last three keystream bytes unused. The next message part never gets those, since the tag
    // key starts from a new block.
    while (ks.size() < data.size()) {
      Bytes b = next();
      ks.insert(ks.end(), b.begin(), b.end());
    }
    for (size_t i = 0; i < data.size(); ++i) data[i] ^= ks[i];
    // Comes after the XOR, so the hash is over ciphertext, and after the keystream, so the tag key
    // is the next unused block.
    Bytes k = next(), h = sha256(data);
    tag = cat({aes(k, Bytes(h.begin(), h.begin() + 16)), aes(k, Bytes(h.begin() + 16, h.end()))});
  }
};

TEST(ProtoStream, PiecesOf5And16And11EqualOnePieceOf32AndOpenSsl) {
  const Bytes plain = proto_support::pattern(32, 0x61);
  // Each stream needs its own session keys: starting a stream changes K3, so two streams from one
  // set would get different keys.
  tsl_session_keys a = sessionKeys(), b = sessionKeys();

  tsl_stream one, pieces;
  ASSERT_EQ(tsl_stream_init(&one, &a), TSL_OK);
  ASSERT_EQ(tsl_stream_init(&pieces, &b), TSL_OK);
  Bytes whole = plain, cut = plain;
  ASSERT_EQ(tsl_stream_encrypt(&one, whole.data(), 32), TSL_OK);
  // The cuts fall at offsets 5 and 21, both inside a block, so the stream has to carry unused
  // keystream from one call to the next. 5 + 16 + 11 = 32.
  ASSERT_EQ(tsl_stream_encrypt(&pieces, cut.data(), 5), TSL_OK);
  ASSERT_EQ(tsl_stream_encrypt(&pieces, cut.data() + 5, 16), TSL_OK);
  ASSERT_EQ(tsl_stream_encrypt(&pieces, cut.data() + 21, 11), TSL_OK);
  uint8_t tagWhole[32], tagCut[32];
  ASSERT_EQ(tsl_stream_finalize_mac(&one, tagWhole), TSL_OK);
  ASSERT_EQ(tsl_stream_finalize_mac(&pieces, tagCut), TSL_OK);
  EXPECT_EQ(toHex(whole), toHex(cut));
  EXPECT_EQ(toHex(tagWhole, 32), toHex(tagCut, 32));

  // Stream key = one block of K3's generator.
  const tsl_session_keys fresh = sessionKeys();
  ReferenceStream genK3{bytes(fresh.k3, 16)};
  // next() returns the stream key and also advances genK3.key, which the following check compares
  // with the session's K3.
  ReferenceStream ref{genK3.next()};
  EXPECT_EQ(toHex(a.k3, 16), toHex(genK3.key)) << "K3 ratchets once per stream";
  Bytes expected = plain, expectedTag;
  ref.encrypt(expected, expectedTag);
  EXPECT_EQ(toHex(whole), toHex(expected));
  EXPECT_EQ(toHex(tagWhole, 32), toHex(expectedTag));
}

TEST(ProtoStream, DownloadDecryptsInAnyPiecesAndChecksTheTag) {
  // Band side uploads 45 bytes (not a whole number of blocks); host reads them in odd pieces.
  tsl_session_keys band = sessionKeys(), host = sessionKeys();
  const Bytes plain = proto_support::pattern(45, 0x07, 3);
  tsl_stream out, in;
  tsl_stream_init(&out, &band);
  Bytes wire = plain;
  tsl_stream_encrypt(&out, wire.data(), wire.size());
  uint8_t tag[32];
  tsl_stream_finalize_mac(&out, tag);

  for (int tamper = 0; tamper < 3; ++tamper) {
    // A new copy per round puts K3 back to the value the band's stream started from.
    tsl_session_keys h = host;
    Bytes data = wire;
    uint8_t received[32];
    std::memcpy(received, tag, 32);
    if (tamper == 1) data[44] ^= 0x01;
    if (tamper == 2) received[31] ^= 0x80;
    tsl_stream_init(&in, &h);
    size_t off = 0;
    // The pieces end at offsets 1, 16, 33 and 45: inside a block, on a boundary, inside again, and
    // at the short end.
    for (size_t piece : {1u, 15u, 17u, 12u}) {
      tsl_stream_decrypt(&in, data.data() + off, piece);
      off += piece;
    }
    ASSERT_EQ(off, data.size());
    EXPECT_EQ(tsl_stream_finalize_check_mac(&in, received), tamper == 0 ? TSL_OK : TSL_ERR_MAC) << tamper;
    // Decryption hands out data before the tag is checked. Changing just the tag (round 2) still
    // yields the right plaintext, so a caller must not use the data until the final check returns
    // TSL_OK.
    if (tamper != 1) {
      EXPECT_EQ(toHex(data), toHex(plain));
    }
  }
}

TEST(ProtoStream, SuccessiveStreamsUseDifferentKeys) {
  tsl_session_keys k = sessionKeys();
  tsl_stream first, second;
  tsl_stream_init(&first, &k);
  tsl_stream_init(&second, &k);
  EXPECT_NE(toHex(first.stream_key, 16), toHex(second.stream_key, 16));
  // Encrypting zeros yields the keystream itself, so this compares the two keystreams directly.
  Bytes a(16, 0), b(16, 0);
  tsl_stream_encrypt(&first, a.data(), 16);
  tsl_stream_encrypt(&second, b.data(), 16);
  EXPECT_NE(toHex(a), toHex(b));
}

TEST(ProtoStream, FinishedStreamHoldsNoKeyMaterial) {
  tsl_session_keys k = sessionKeys();
  tsl_stream s;
  tsl_stream_init(&s, &k);
  // 20 bytes stop four bytes into the second block, so unused keystream is still buffered when the
  // stream is finished and the zero check has something to catch.
  Bytes data(20, 1);
  tsl_stream_encrypt(&s, data.data(), data.size());
  uint8_t tag[32];
  tsl_stream_finalize_mac(&s, tag);
  const uint8_t zero[sizeof(tsl_sha256_ctx)] = {0};
  EXPECT_EQ(std::memcmp(s.stream_key, zero, 16), 0);
  EXPECT_EQ(std::memcmp(s.keystream, zero, 16), 0);
  EXPECT_EQ(std::memcmp(&s.mac, zero, sizeof s.mac), 0);
}

}  // namespace
