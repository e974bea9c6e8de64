// The AES-ratchet generator and tsl_init, with the operating-system source stubbed so that every
// draw can be predicted; AES-128 from OpenSSL is the oracle.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>

#include "../../kelo-security-library/random_internal.h"
#include "tsl_random.h"
#include "vectors.h"

using Bytes = std::vector<uint8_t>;

namespace {

// Checks the block generator, the nonces, tsl_init and the system random source against a second
// ratchet built on OpenSSL's AES. Reference keeps its own key and advances it on each draw, so a
// test starts both from the same key and compares the outputs and the resulting keys. The fixture
// tests replace the system source with a function of known output, which makes the seed, and so
// each key tsl_init draws from it, predictable. The last test uses the real source and relies on
// the fixture having put it back.
Bytes aes128(const Bytes& key, const uint8_t* block) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
  // Without padding, one 16-byte block in gives exactly one block out, so out is large enough and
  // no final call is needed.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  Bytes out(16);
  int len = 0;
  EVP_EncryptUpdate(ctx, out.data(), &len, block, 16);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// The reference ratchet: block i = AES(k_i, C), k_{i+1} = AES(k_i, 0).
struct Reference {
  Bytes key;
  // Both encryptions must use the old key, so the block is made before the key is replaced. In the
  // other order this would return the following block.
  Bytes next() {
    static const uint8_t zero[16] = {0};
    Bytes block = aes128(key, tsl_generator_constant);
    key = aes128(key, zero);
    return block;
  }
};

Bytes pattern(size_t n, uint8_t start) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(start + i);
  return b;
}

// Stub OS source: hands out a known pattern, counts calls, or fails.
int stubCalls = 0;
// SetUp does not reset this, and failingSource leaves it alone, so it means something only after
// knownSource has run.
size_t stubLastLength = 0;
// A 16-byte request yields 0xa0 to 0xaf, which the tests rebuild as pattern(16, 0xa0). Returning 0
// reports success; failingSource returns -1.
int knownSource(uint8_t* buf, size_t n) {
  ++stubCalls;
  stubLastLength = n;
  for (size_t i = 0; i < n; ++i) buf[i] = uint8_t(0xa0 + i);
  return 0;
}
int failingSource(uint8_t* buf, size_t n) {
  ++stubCalls;
  if (n) buf[0] = 0x5f;  // a partial read before the failure
  return -1;
}

class StubbedOs : public ::testing::Test {
 protected:
  void SetUp() override { stubCalls = 0; }
  // The source is process-wide. TearDown runs even when a test stops at a failed ASSERT, so a stub
  // does not carry over into later tests.
  void TearDown() override { tsl_os_random_set_source_for_testing(nullptr); }
};

}  // namespace

// Output is AES(k, C) and the next key is AES(k, 0). Under one key AES maps different inputs to
// different outputs, so any C other than zero keeps the two apart; with C equal to zero each
// output would be the next key.
TEST(Generator, ConstantIsNotTheZeroBlockSoOutputIsNeverTheNextKey) {
  EXPECT_NE(Bytes(tsl_generator_constant, tsl_generator_constant + 16), Bytes(16, 0));
  EXPECT_EQ(Bytes(tsl_zero_block, tsl_zero_block + 16), Bytes(16, 0));
  uint8_t key[16] = {0}, out[16];
  for (int i = 0; i < 4; ++i) {
    tsl_random_block(key, out);
    EXPECT_NE(Bytes(out, out + 16), Bytes(key, key + 16));
  }
}

TEST(Generator, BlocksFollowTheRatchetFromAnyKey) {
  // The zero key (a state never seeded) still yields the fixed sequence.
  for (const Bytes& start : {Bytes(16, 0), pattern(16, 0x10)}) {
    Reference ref{start};
    uint8_t key[16], out[16];
    std::memcpy(key, start.data(), 16);
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(tsl_random_block(key, out), TSL_OK);
      EXPECT_EQ(Bytes(out, out + 16), ref.next()) << "block " << i;
      // The key is updated in place. Comparing it as well catches a wrong final key, which no
      // later block would reveal.
      EXPECT_EQ(Bytes(key, key + 16), ref.key) << "key after block " << i;
    }
  }
}

TEST(Generator, FillUsesWholeBlocksAndDiscardsTheRest) {
  struct Case {
    size_t n;
    int advances;
  };
  // The advance count is n divided by 16, rounded up: 17 bytes take 2 blocks, and 100 take 7, or
  // 112 bytes, of which 12 are dropped. A request for 0 bytes must leave the key as it was.
  for (Case c : {Case{0, 0}, {1, 1}, {16, 1}, {17, 2}, {20, 2}, {32, 2}, {33, 3}, {100, 7}}) {
    const Bytes start = pattern(16, 0x33);
    Reference ref{start};
    Bytes expect;
    for (int i = 0; i < c.advances; ++i) {
      Bytes b = ref.next();
      expect.insert(expect.end(), b.begin(), b.end());
    }
    expect.resize(c.n);
    uint8_t key[16];
    std::memcpy(key, start.data(), 16);
    // Eight guard bytes follow the requested n. Copying the whole last block for n = 17 would run
    // 15 bytes over and change them.
    Bytes buf(c.n + 8, 0xcc);
    EXPECT_EQ(tsl_random_fill(key, buf.data(), c.n), TSL_OK);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + c.n), expect) << c.n;
    EXPECT_EQ(Bytes(buf.begin() + c.n, buf.end()), Bytes(8, 0xcc)) << c.n << ": wrote past the end";
    EXPECT_EQ(Bytes(key, key + 16), ref.key) << c.n << ": key advanced " << c.advances << " times";
  }
}

TEST(Generator, SameKeySameBytesAndNoncesAreOdd) {
  uint8_t a[16], b[16];
  std::memset(a, 7, 16);
  std::memset(b, 7, 16);
  Bytes x(48), y(48);
  tsl_random_fill(a, x.data(), x.size());
  tsl_random_fill(b, y.data(), y.size());
  EXPECT_EQ(x, y);

  tsl_state st;
  std::memset(&st, 0, sizeof st);
  Reference ref{Bytes(16, 0)};
  for (int i = 0; i < 64; ++i) {
    uint8_t nonce[16];
    EXPECT_EQ(tsl_new_nonce(&st, nonce), TSL_OK);
    Bytes expect = ref.next();
    // A nonce is one generator block with the lowest bit of its first byte set: 0x42 becomes 0x43,
    // and 0x43 stays.
    expect[0] |= 1;
    EXPECT_EQ(Bytes(nonce, nonce + 16), expect) << i;
    EXPECT_EQ(nonce[0] & 1, 1);
  }

  uint8_t z[16];
  std::memset(z, 0xff, 16);
  EXPECT_EQ(tsl_zero16(z), TSL_OK);
  EXPECT_EQ(Bytes(z, z + 16), Bytes(16, 0));
}

TEST_F(StubbedOs, InitSeedsThenDrawsBandKeysInOrder) {
  tsl_os_random_set_source_for_testing(knownSource);
  tsl_state st;
  // Filling the whole struct first separates fields that tsl_init sets, even to zero, from those
  // it leaves alone. The two flags must be assigned after this.
  std::memset(&st, 0xee, sizeof st);
  st.generate_keys = 1;
  st.keys_locked = 1;
  ASSERT_EQ(tsl_init(&st), TSL_OK);
  // One 16-byte read is the only use of the system source; the band keys come from the generator
  // it seeds.
  EXPECT_EQ(stubCalls, 1);
  EXPECT_EQ(stubLastLength, 16u);

  // The order of these checks matters, since each next() moves the ratchet: master, client root,
  // spare b and spare a take blocks one to four, and generator_key ends as the key after the
  // fourth.
  Reference ref{pattern(16, 0xa0)};
  EXPECT_EQ(Bytes(st.master_key, st.master_key + 16), ref.next());
  EXPECT_EQ(Bytes(st.client_key_root, st.client_key_root + 16), ref.next());
  EXPECT_EQ(Bytes(st.spare_key_b, st.spare_key_b + 16), ref.next());
  EXPECT_EQ(Bytes(st.spare_key_a, st.spare_key_a + 16), ref.next());
  EXPECT_EQ(Bytes(st.generator_key, st.generator_key + 16), ref.key);
  EXPECT_EQ(st.keys_locked, 0);
  EXPECT_EQ(st.generate_keys, 1) << "the caller clears it";

  // These pointers refer into the struct itself, so a plain copy of an initialised tsl_state would
  // still point into the original.
  EXPECT_EQ(st.generator_key_ptr, st.generator_key);
  EXPECT_EQ(st.client_key_root_ptr, st.client_key_root);
  EXPECT_EQ(st.tail_area_ptr, st.tail_area);
  EXPECT_EQ(st.tail_flag_ptr, &st.tail_flag);
  // Fields the library never uses keep their contents.
  EXPECT_EQ(Bytes(st.current_key, st.current_key + 16), Bytes(16, 0xee));
  EXPECT_EQ(Bytes(st.reserved_a, st.reserved_a + 8), Bytes(8, 0xee));
  EXPECT_EQ(Bytes(st.reserved_b, st.reserved_b + 8), Bytes(8, 0xee));
  EXPECT_EQ(Bytes(st.reserved_c, st.reserved_c + 17), Bytes(17, 0xee));
  EXPECT_EQ(Bytes(st.tail_area, st.tail_area + 20), Bytes(20, 0xee));
  EXPECT_EQ(st.tail_flag, 0xee);
}

TEST_F(StubbedOs, InitWithoutKeyGenerationOnlySeedsAndPoints) {
  tsl_os_random_set_source_for_testing(knownSource);
  tsl_state st, before;
  std::memset(&st, 0x42, sizeof st);
  st.generate_keys = 0;
  // The snapshot has to come before tsl_init. Fields are compared one by one because the generator
  // key and the pointers do change.
  before = st;
  ASSERT_EQ(tsl_init(&st), TSL_OK);
  EXPECT_EQ(Bytes(st.generator_key, st.generator_key + 16), pattern(16, 0xa0));
  EXPECT_EQ(0, std::memcmp(st.master_key, before.master_key, 16));
  EXPECT_EQ(0, std::memcmp(st.current_key, before.current_key, 16));
  EXPECT_EQ(0, std::memcmp(st.client_key_root, before.client_key_root, 16));
  EXPECT_EQ(0, std::memcmp(st.spare_key_a, before.spare_key_a, 16));
  EXPECT_EQ(0, std::memcmp(st.spare_key_b, before.spare_key_b, 16));
  EXPECT_EQ(st.keys_locked, before.keys_locked);
  EXPECT_EQ(st.generator_key_ptr, st.generator_key);
  EXPECT_EQ(st.tail_flag_ptr, &st.tail_flag);
}

TEST_F(StubbedOs, FailingSourceIsReportedAndDrawsNothing) {
  tsl_os_random_set_source_for_testing(failingSource);
  uint8_t buf[4] = {0, 0, 0, 0};
  // The length comes first here and the buffer second, the reverse of the source functions above.
  EXPECT_EQ(tsl_os_random(sizeof buf, buf), TSL_ERR_OS_RANDOM);
  EXPECT_EQ(buf[0], 0x5f) << "bytes already read stay";

  tsl_state st;
  std::memset(&st, 0x42, sizeof st);
  st.generate_keys = 1;
  // The stub writes 0x5f before failing, so an all-zero generator key shows that the partial seed
  // was wiped. Key generation is skipped although it was requested, yet the pointers are still
  // set.
  EXPECT_EQ(tsl_init(&st), TSL_ERR_OS_RANDOM);
  EXPECT_EQ(Bytes(st.generator_key, st.generator_key + 16), Bytes(16, 0)) << "no partial seed is kept";
  EXPECT_EQ(Bytes(st.master_key, st.master_key + 16), Bytes(16, 0x42)) << "no band keys from a failed seed";
  EXPECT_EQ(st.generator_key_ptr, st.generator_key);
}

TEST(OsRandom, GetrandomFillsLargeRequests) {
  EXPECT_EQ(tsl_os_random_open(), TSL_OK);
  Bytes a(100000, 0), b(100000, 0);
  ASSERT_EQ(tsl_os_random(a.size(), a.data()), TSL_OK);
  ASSERT_EQ(tsl_os_random(b.size(), b.data()), TSL_OK);
  EXPECT_NE(a, b);
  // Every byte value turns up in 100000 random bytes (a zero tail would mean a short read).
  std::vector<int> seen(256, 0);
  // Only the last 16384 bytes are counted. Each value is expected about 64 times there, so the
  // chance that a given one is absent is roughly e^-64.
  for (size_t i = a.size() - 16384; i < a.size(); ++i) seen[a[i]]++;
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 0), 0);

  tsl_state st;
  std::memset(&st, 0, sizeof st);
  EXPECT_EQ(tsl_init(&st), TSL_OK);
  EXPECT_NE(Bytes(st.generator_key, st.generator_key + 16), Bytes(16, 0));
}
