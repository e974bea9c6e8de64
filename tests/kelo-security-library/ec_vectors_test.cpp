// Published vectors: Wycheproof ECDSA (DER and r||s) and ECDH on P-256 and secp256k1, and NIST
// CAVP P-256 key pairs, public-key validation, signature verification and generation.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>
#include <fstream>
#include <optional>

#include "tsl_ec.h"
#include "vectors.h"

using kelo_test::fromHex;
using kelo_test::loadNistRecords;
using kelo_test::loadWycheproof;
using kelo_test::toHex;
using Bytes = std::vector<uint8_t>;

namespace {

Bytes sha256(const Bytes& m) {
  Bytes h(32);
  SHA256(m.data(), m.size(), h.data());
  return h;
}

// A big-endian number as exactly 32 bytes; nothing when it does not fit.
std::optional<Bytes> fixed32(Bytes v) {
  size_t lead = 0;
  while (lead < v.size() && v[lead] == 0) ++lead;
  v.erase(v.begin(), v.begin() + long(lead));
  if (v.size() > 32) return std::nullopt;
  Bytes out(32 - v.size(), 0);
  out.insert(out.end(), v.begin(), v.end());
  return out;
}

std::optional<Bytes> hex32(std::string h) {
  if (h.size() % 2) h = "0" + h;
  return fixed32(fromHex(h));
}

// Strict DER: SEQUENCE { INTEGER r, INTEGER s }, minimal lengths and integers, nothing after.
std::optional<Bytes> derToRaw(const Bytes& der) {
  size_t pos = 0;
  auto readLen = [&](size_t& len) {
    if (pos >= der.size()) return false;
    uint8_t b = der[pos++];
    if (b < 0x80) {
      len = b;
      return true;
    }
    if (b != 0x81 || pos >= der.size() || der[pos] < 0x80) return false;  // only what 256-bit needs
    len = der[pos++];
    return true;
  };
  auto readInt = [&](Bytes& out) {
    size_t len;
    if (pos >= der.size() || der[pos++] != 0x02 || !readLen(len) || len == 0 || pos + len > der.size())
      return false;
    const uint8_t* p = der.data() + pos;
    if (p[0] & 0x80) return false;                             // negative
    if (len > 1 && p[0] == 0 && !(p[1] & 0x80)) return false;  // not minimal
    auto v = fixed32(Bytes(p, p + len));
    if (!v) return false;
    out = *v;
    pos += len;
    return true;
  };
  size_t seqLen;
  if (der.empty() || der[pos++] != 0x30 || !readLen(seqLen) || pos + seqLen != der.size())
    return std::nullopt;
  Bytes r, s;
  if (!readInt(r) || !readInt(s) || pos != der.size()) return std::nullopt;
  r.insert(r.end(), s.begin(), s.end());
  return r;
}

// Wycheproof ECDSA: every case decided as the file says; r||s files must be exactly 64 bytes.
void runEcdsa(const std::string& file, const tsl_curve* curve, bool p1363) {
  auto cases = loadWycheproof(file);
  ASSERT_FALSE(cases.empty());
  for (const auto& tc : cases) {
    const Json::Value& key = tc.group["publicKey"];
    Bytes pub = fromHex(key["uncompressed"].asString());
    ASSERT_EQ(pub.size(), 65u);
    pub.erase(pub.begin());
    Bytes hash = sha256(tc.hex("msg"));
    Bytes sigIn = tc.hex("sig");
    std::optional<Bytes> sig =
        p1363 ? (sigIn.size() == 64 ? std::optional<Bytes>(sigIn) : std::nullopt) : derToRaw(sigIn);
    if (!sig) {
      EXPECT_FALSE(tc.valid()) << file << " " << tc.label() << ": encoding refused";
      continue;
    }
    int got = tsl_ecc_verify(pub.data(), hash.data(), 32, sig->data(), curve);
    if (tc.result == "acceptable") continue;
    EXPECT_EQ(got, tc.valid() ? 1 : 0) << file << " " << tc.label();
  }
}

TEST(EcWycheproof, EcdsaP256Der) {
  runEcdsa("ecdsa_secp256r1_sha256_test.json", tsl_curve_p256(), false);
}
TEST(EcWycheproof, EcdsaP256P1363) {
  runEcdsa("ecdsa_secp256r1_sha256_p1363_test.json", tsl_curve_p256(), true);
}
TEST(EcWycheproof, EcdsaSecp256k1Der) {
  runEcdsa("ecdsa_secp256k1_sha256_test.json", tsl_curve_secp256k1(), false);
}
TEST(EcWycheproof, EcdsaSecp256k1P1363) {
  runEcdsa("ecdsa_secp256k1_sha256_p1363_test.json", tsl_curve_secp256k1(), true);
}

// The peer key as our 64 bytes: an uncompressed point, or a compressed one through our
// decompression. Nothing when the encoding is neither.
std::optional<Bytes> rawPoint(const Bytes& point, const tsl_curve* curve) {
  if (point.size() == 65 && point[0] == 4) return Bytes(point.begin() + 1, point.end());
  if (point.size() == 33 && (point[0] == 2 || point[0] == 3)) {
    Bytes out(64);
    tsl_ecc_decompress(point.data(), out.data(), curve);
    return out;
  }
  return std::nullopt;
}

// Wycheproof ECDH. In the SubjectPublicKeyInfo files only keys in the canonical named-curve
// form can be expressed in our raw interface; the others are about ASN.1 and must not be valid.
void runEcdh(const std::string& file, const tsl_curve* curve, const std::string& spkiPrefix,
             const std::string& spkiPrefixCompressed) {
  auto cases = loadWycheproof(file);
  ASSERT_FALSE(cases.empty());
  bool spki = !spkiPrefix.empty();
  int agreed = 0, refused = 0;
  for (const auto& tc : cases) {
    Bytes pubIn = tc.hex("public");
    std::optional<Bytes> point;
    if (!spki) {
      point = rawPoint(pubIn, curve);
    } else {
      // each prefix fixes the whole length: 65 bytes of point after it, or 33 compressed
      for (auto [prefixHex, pointSize] : {std::pair{spkiPrefix, 65u}, std::pair{spkiPrefixCompressed, 33u}}) {
        Bytes prefix = fromHex(prefixHex);
        if (pubIn.size() == prefix.size() + pointSize &&
            std::equal(prefix.begin(), prefix.end(), pubIn.begin()))
          point = rawPoint(Bytes(pubIn.begin() + long(prefix.size()), pubIn.end()), curve);
      }
    }
    if (!point) {
      EXPECT_FALSE(tc.valid()) << file << " " << tc.label() << ": encoding not expressible";
      continue;
    }
    auto priv = fixed32(tc.hex("private"));
    ASSERT_TRUE(priv) << tc.label();
    uint8_t secret[32];
    int ok = tsl_ecc_shared_secret(point->data(), priv->data(), secret, curve);
    if (tc.valid()) {
      ASSERT_EQ(ok, 1) << file << " " << tc.label();
      EXPECT_EQ(toHex(secret, 32), tc.test["shared"].asString()) << file << " " << tc.label();
      ++agreed;
    } else if (tc.result == "invalid") {
      EXPECT_EQ(ok, 0) << file << " " << tc.label() << ": invalid peer key accepted";
      EXPECT_EQ(tsl_ecc_valid_public_key(point->data(), curve), 0) << file << " " << tc.label();
      ++refused;
    }
  }
  EXPECT_GT(agreed, 100);
  EXPECT_GT(refused, 10);
}

const char* kP256Spki = "3059301306072a8648ce3d020106082a8648ce3d030107034200";
const char* kP256SpkiC = "3039301306072a8648ce3d020106082a8648ce3d030107032200";
const char* kK1Spki = "3056301006072a8648ce3d020106052b8104000a034200";
const char* kK1SpkiC = "3036301006072a8648ce3d020106052b8104000a032200";

TEST(EcWycheproof, EcdhP256) {
  runEcdh("ecdh_secp256r1_test.json", tsl_curve_p256(), kP256Spki, kP256SpkiC);
}
TEST(EcWycheproof, EcdhSecp256k1) {
  runEcdh("ecdh_secp256k1_test.json", tsl_curve_secp256k1(), kK1Spki, kK1SpkiC);
}
TEST(EcWycheproof, EcdhP256EcPoint) {
  runEcdh("ecdh_secp256r1_ecpoint_test.json", tsl_curve_p256(), "", "");
}

// NIST CAVP, FIPS 186-3, P-256 sections only.
std::string cavp(const std::string& name) {
  return kelo_test::cryptoVectorsDir() + "/asymmetric/ECDSA/FIPS_186-3/" + name;
}

TEST(EcCavp, KeyPairs) {
  // Every curve's header is followed by a shared "[B.4.2 ...]" header, so the P-256 records are
  // found by their lines: after "[P-256]", before the next curve.
  std::ifstream in(cavp("KeyPair.rsp"));
  ASSERT_TRUE(in);
  int first = 0, last = 1 << 30, lineNo = 0;
  for (std::string line; std::getline(in, line);) {
    ++lineNo;
    if (line.rfind("[P-256]", 0) == 0)
      first = lineNo;
    else if (first && lineNo > first && line.size() > 2 && line[0] == '[' && line[2] == '-' && last > lineNo)
      last = lineNo;
  }
  ASSERT_GT(first, 0);
  int n = 0;
  for (const auto& rec : loadNistRecords(cavp("KeyPair.rsp"))) {
    if (rec.line < first || rec.line > last || !rec.has("d")) continue;
    uint8_t pub[64];
    ASSERT_EQ(tsl_ecc_compute_public_key(rec.hex("d").data(), pub, tsl_curve_p256()), 1) << rec.line;
    EXPECT_EQ(toHex(pub, 64), rec.at("Qx") + rec.at("Qy")) << "line " << rec.line;
    ++n;
  }
  EXPECT_EQ(n, 10);
}

TEST(EcCavp, PublicKeyValidation) {
  int n = 0;
  for (const auto& rec : loadNistRecords(cavp("PKV.rsp"))) {
    if (rec.section != "P-256" || !rec.has("Qx")) continue;
    bool expected = rec.at("Result")[0] == 'P';
    auto x = hex32(rec.at("Qx")), y = hex32(rec.at("Qy"));
    ++n;
    if (!x || !y) {
      EXPECT_FALSE(expected) << "line " << rec.line;  // longer than 32 bytes: out of range
      continue;
    }
    Bytes pub = *x;
    pub.insert(pub.end(), y->begin(), y->end());
    EXPECT_EQ(tsl_ecc_valid_public_key(pub.data(), tsl_curve_p256()), expected ? 1 : 0)
        << "line " << rec.line;
  }
  EXPECT_GT(n, 10);
}

TEST(EcCavp, SignatureVerification) {
  int n = 0;
  for (const auto& rec : loadNistRecords(cavp("SigVer.rsp"))) {
    if (rec.section != "P-256,SHA-256" || !rec.has("Msg")) continue;
    Bytes pub = rec.hex("Qx"), qy = rec.hex("Qy"), sig = rec.hex("R"), s = rec.hex("S");
    pub.insert(pub.end(), qy.begin(), qy.end());
    sig.insert(sig.end(), s.begin(), s.end());
    Bytes hash = sha256(rec.hex("Msg"));
    bool expected = rec.at("Result")[0] == 'P';
    EXPECT_EQ(tsl_ecc_verify(pub.data(), hash.data(), 32, sig.data(), tsl_curve_p256()), expected ? 1 : 0)
        << "line " << rec.line << " " << rec.at("Result");
    ++n;
  }
  EXPECT_EQ(n, 15);
}

// SigGen: k is fed through the random hook (little-endian, as the library reads its draws);
// the blinding value drawn after it does not change the signature.
Bytes g_feed;
size_t g_fed = 0;
int feedRng(uint8_t* dest, unsigned size) {
  for (unsigned i = 0; i < size; ++i) dest[i] = g_fed < g_feed.size() ? g_feed[g_fed++] : uint8_t(0x5a + i);
  return 1;
}

TEST(EcCavp, SignatureGenerationWithGivenK) {
  tsl_ecc_rng_function saved = tsl_ecc_get_rng();
  int n = 0;
  for (const auto& rec : loadNistRecords(cavp("SigGen.txt"))) {
    if (rec.section != "P-256,SHA-256" || !rec.has("k")) continue;
    Bytes k = rec.hex("k");
    g_feed.assign(k.rbegin(), k.rend());
    g_fed = 0;
    tsl_ecc_set_rng(feedRng);
    Bytes hash = sha256(rec.hex("Msg"));
    uint8_t sig[64], pub[64];
    ASSERT_EQ(tsl_ecc_sign(rec.hex("d").data(), hash.data(), 32, sig, tsl_curve_p256()), 1) << rec.line;
    EXPECT_EQ(toHex(sig, 64), rec.at("R") + rec.at("S")) << "line " << rec.line;
    ASSERT_EQ(tsl_ecc_compute_public_key(rec.hex("d").data(), pub, tsl_curve_p256()), 1);
    EXPECT_EQ(toHex(pub, 64), rec.at("Qx") + rec.at("Qy")) << "line " << rec.line;
    ++n;
  }
  tsl_ecc_set_rng(saved);
  EXPECT_EQ(n, 15);
}

}  // namespace
