// The umbrella header: one include gives the whole interface, in C as in C++, with one layout.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "proto_oracle.h"
#include "proto_support.h"
#include "record_layout.h"
#include "tsl.h"
#include "vectors.h"

extern "C" {
// The bound is unknown on this side, so sizeof cannot be used on the array; the C file exports its
// element count separately.
extern const size_t tsl_c_layout[];
extern const size_t tsl_c_layout_count;
void tsl_c_calls(uint8_t digest32[32], uint8_t block16[16], int* p256_key_valid);
}

using kelo_test::toHex;

namespace {

// A public header added later must be added to the umbrella too.
TEST(Umbrella, IncludesEveryPublicHeader) {
  const std::filesystem::path dir = std::filesystem::path(KELO_SOURCE_DIR) / "kelo-security-library/include";
  std::ifstream in(dir / "tsl.h");
  ASSERT_TRUE(in) << dir;
  std::stringstream text;
  text << in.rdbuf();
  int headers = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    // The underscore in the prefix keeps tsl.h itself out of the check.
    if (name.rfind("tsl_", 0) != 0 || entry.path().extension() != ".h") continue;
    ++headers;
    EXPECT_NE(text.str().find("#include \"" + name + "\""), std::string::npos) << name;
  }
  // Without this, a directory holding no matching header would pass with nothing checked.
  EXPECT_GT(headers, 0);
}

TEST(Umbrella, CAndCppAgreeOnEveryRecordLayout) {
  // The same macro is expanded here by the C++ compiler and in umbrella_c.c by the C compiler, so
  // the entries line up by index.
  const size_t cpp[] = {TSL_RECORD_LAYOUT};
  // Has to stop the test on a mismatch, since the loop below would otherwise read past the end of
  // a shorter C array. A failing entry number counts from 0 in TSL_RECORD_LAYOUT: entry 1 is the
  // offset of generator_key.
  ASSERT_EQ(tsl_c_layout_count, std::size(cpp));
  for (size_t i = 0; i < std::size(cpp); ++i) EXPECT_EQ(tsl_c_layout[i], cpp[i]) << "entry " << i;
}

TEST(Umbrella, CallsFromCReachTheLibrary) {
  uint8_t digest[32], block[16];
  // Starts at a value other than the expected 0, so a call that never stored its result fails the
  // check.
  int valid = -1;
  tsl_c_calls(digest, block, &valid);
  // The SHA-256 digest of the three bytes "abc" hashed on the C side.
  EXPECT_EQ(toHex(digest, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(toHex(block, 16), "66e94bd4ef8a2c3b884cfa59ca342b2e");  // AES-128, zero key and block
  EXPECT_EQ(valid, 0) << "the zero point is not a public key";
}

// The record type is a view of the bytes the record operations write.
TEST(Umbrella, AdvertisementRecordTypeOverlaysTheRecordBytes) {
  proto_support::Band band(0x61);
  tsl_advertisement_record records[TSL_ADV_MAX_TAGS];
  uint8_t nonce[16];
  ASSERT_EQ(tsl_advertisement_records(&band.ks, 1, nonce, reinterpret_cast<uint8_t*>(records), 1), TSL_OK);
  EXPECT_EQ(toHex(records[0].nonce, 16), toHex(nonce, 16));
  // Comparing with both flags, not just with nonzero, requires both bits to be set.
  EXPECT_EQ(records[0].nonce[0] & (TSL_ADV_RECORD_FLAG_08 | TSL_ADV_RECORD_FLAG_10),
            TSL_ADV_RECORD_FLAG_08 | TSL_ADV_RECORD_FLAG_10);
  // The expected tag is recomputed by the oracle from the nonce bytes as they stand in the record,
  // flag bits included; its first 4 bytes are compared.
  proto_oracle::Bytes t = proto_oracle::aes(band.ks.state.current_key,
                                            proto_oracle::Bytes(records[0].nonce, records[0].nonce + 16));
  EXPECT_EQ(toHex(records[0].tag, 4), toHex(t.data(), 4));
  // The input block is the 4 tag bytes followed by 12 zeros; with a counter of 0 nothing else has
  // to be mixed in.
  proto_oracle::Bytes x(16, 0);
  std::memcpy(x.data(), records[0].tag, 4);
  proto_oracle::Bytes ct = proto_oracle::aes(band.ks.state.current_key, x);  // counter 0
  EXPECT_EQ(toHex(records[0].counter_tag, 4), toHex(ct.data(), 4));
  uint8_t f08 = 0, f10 = 0;
  // Hands the same bytes back to the library, which must accept the record under the key it was
  // made with.
  EXPECT_EQ(tsl_check_advertisement_record(reinterpret_cast<const uint8_t*>(&records[0]),
                                           band.ks.state.current_key, &f08, &f10),
            TSL_OK);
}

}  // namespace
