// The cryptographic exports against the published vectors (SHA-1 of FIPS
// 180, HMAC-SHA1 of RFC 2202, RC4 of RFC 6229), called as the game calls
// them with their contexts in guest memory; the split and block paths
// agree with one another; and the fixed answers of the services that do
// not exist here.
#include "core/guest_memory.h"
#include "kernel/crypto.h"
#include "tests/kernel/harness.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Numbers that h.call uses to pick the export. The argument list beside each must keep that
// export's own order: RC4 key setup, for instance, takes state, length, key, with the length
// before the key address.
constexpr uint32_t k_sha_init = 335, k_sha_update = 336, k_sha_final = 337, k_rc4_key = 338, k_rc4_crypt = 339,
                   k_hmac = 340, k_pk_dec = 342, k_verify = 344, k_key_table = 347, k_block_crypt = 348,
                   k_block_cbc = 349, k_des_parity = 346;

// The length comes from the string object, so no terminating zero is hashed or used as key
// material: "abc" gives three bytes.
std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }
// Lower case, high half of each byte first, to match the spelling of the expected digests: 0xA9
// becomes "a9". The bytes are unsigned, so the shift yields 0 to 15 and stays inside the digit
// table.
std::string hex(const uint8_t* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}
std::string guest_hex(uint32_t at, size_t n) { return hex(guest_host(at), n); }

// SHA-1 through the three exports, the context at an odd guest address (the
// game's buffers may lie anywhere), the message in the given pieces.
std::string guest_sha1(kernel_harness& h, const std::vector<uint8_t>& message, std::vector<size_t> pieces = {}) {
    // The extra byte pays for the shift by one, which leaves 92 bytes for the context.
    const uint32_t context = h.alloc(93) + 1;
    const uint32_t digest = h.alloc(20);
    // An empty message goes in as address 0 with length 0.
    const uint32_t data = message.empty() ? 0 : h.bytes(message.data(), uint32_t(message.size()));
    h.call(k_sha_init, {context});
    // With no split given, the message is one piece. An empty message therefore still makes one
    // update call, of length 0.
    if (pieces.empty()) pieces.push_back(message.size());
    size_t at = 0;
    for (size_t n : pieces) {
        // The pieces must add up to the message size, which nothing here checks: fewer would hash
        // only a prefix, more would read past the buffer.
        h.call(k_sha_update, {context, data + uint32_t(at), uint32_t(n)});
        at += n;
    }
    h.call(k_sha_final, {context, digest});
    return guest_hex(digest, 20);
}

TEST(KernelCrypto, Sha1GivesThePublishedDigests) {
    kernel_harness& h = kernel_harness::get();
    h.reset_scratch();
    // The lengths pick different padding cases. "abc" fits one block; the 56-byte text leaves no
    // room for the end mark and the 8-byte length (56 + 1 + 8 = 65), so a second block is needed;
    // a million bytes are exactly 15,625 blocks, so the padding is a block of its own.
    struct row {
        std::string message;
        const char* digest;
    } rows[] = {
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const row& r : rows) EXPECT_EQ(guest_sha1(h, bytes_of(r.message)), r.digest) << r.message.size();
}

TEST(KernelCrypto, Sha1PiecesGiveTheDigestOfTheWhole) {
    kernel_harness& h = kernel_harness::get();
    h.reset_scratch();
    // A fixed seed gives the same message on every run, so a failing split can be repeated.
    std::mt19937 random(7);
    std::vector<uint8_t> message(1000);
    for (uint8_t& b : message) b = uint8_t(random());
    const std::string whole = guest_sha1(h, message);
    // Each list adds up to 1,000 and has at least two entries, since the failure message prints
    // the first two. The cuts fall around the 64-byte block: 63 then 2 fills a block and starts
    // the next, 56 then 8 ends exactly on it, and 1, 1, 62, 64 completes a partial block before a
    // whole one. The zeros check that an empty update changes nothing, both at the start and in
    // mid-message.
    const std::vector<std::vector<size_t>> splits = {
        {63, 2, 935}, {64, 936}, {1, 1, 62, 64, 872}, {55, 1, 944}, {56, 8, 936}, {999, 1}, {0, 500, 0, 500},
    };
    for (const auto& split : splits) EXPECT_EQ(guest_sha1(h, message, split), whole) << split[0] << "," << split[1];
    // The processor's block path and the portable transform agree.
    for (size_t blocks : {1u, 2u, 7u, 64u}) {
        std::vector<uint8_t> data(64 * blocks);
        for (uint8_t& b : data) b = uint8_t(random());
        xbox_sha1_context a, b;
        xbox_XcSHAInit(&a);
        xbox_XcSHAInit(&b);
        // Only the five chaining words are handed over, so the comparison covers those 20 bytes
        // and not the rest of the context. No padding is involved: the data is whole blocks, taken
        // in one call here and one block per call on the other side.
        sha1_blocks(a.h, data.data(), blocks);
        for (size_t i = 0; i < blocks; i++) sha1_transform(&b, data.data() + 64 * i);
        EXPECT_EQ(memcmp(a.h, b.h, 20), 0) << blocks;
    }
}

// HMAC through the export, with the data in two parts that are authenticated as if joined. An
// empty part is passed as address 0 with length 0; the key has no such path, so callers give at
// least one byte.
std::string guest_hmac(kernel_harness& h, const std::vector<uint8_t>& key, const std::vector<uint8_t>& data1,
                       const std::vector<uint8_t>& data2) {
    const uint32_t k = h.bytes(key.data(), uint32_t(key.size()));
    const uint32_t d1 = data1.empty() ? 0 : h.bytes(data1.data(), uint32_t(data1.size()));
    const uint32_t d2 = data2.empty() ? 0 : h.bytes(data2.data(), uint32_t(data2.size()));
    const uint32_t digest = h.alloc(20);
    h.call(k_hmac, {k, uint32_t(key.size()), d1, uint32_t(data1.size()), d2, uint32_t(data2.size()), digest});
    return guest_hex(digest, 20);
}

TEST(KernelCrypto, HmacGivesThePublishedDigests) {
    kernel_harness& h = kernel_harness::get();
    h.reset_scratch();
    std::vector<uint8_t> counting(25);
    for (int i = 0; i < 25; i++) counting[size_t(i)] = uint8_t(i + 1);
    struct row {
        std::vector<uint8_t> key, data;
        const char* digest;
    } rows[] = {
        {std::vector<uint8_t>(20, 0x0B), bytes_of("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
        {bytes_of("Jefe"), bytes_of("what do ya want for nothing?"), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {std::vector<uint8_t>(20, 0xAA), std::vector<uint8_t>(50, 0xDD), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {counting, std::vector<uint8_t>(50, 0xCD), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {std::vector<uint8_t>(20, 0x0C), bytes_of("Test With Truncation"), "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        {std::vector<uint8_t>(80, 0xAA), bytes_of("Test Using Larger Than Block-Size Key - Hash Key First"),
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {std::vector<uint8_t>(80, 0xAA),
         bytes_of("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    };
    for (const row& r : rows) {
        EXPECT_EQ(guest_hmac(h, r.key, r.data, {}), r.digest) << r.digest;
        // The data in two parts, and in the second part alone.
        const size_t half = r.data.size() / 2;
        // "Hi There" is cut into 4 and 4 bytes; the digest must not depend on where the cut falls.
        EXPECT_EQ(guest_hmac(h, r.key, {r.data.begin(), r.data.begin() + long(half)},
                             {r.data.begin() + long(half), r.data.end()}),
                  r.digest);
        EXPECT_EQ(guest_hmac(h, r.key, {}, r.data), r.digest);
    }
    // A key longer than a block is its SHA-1 digest.
    std::vector<uint8_t> long_key(100);
    for (size_t i = 0; i < long_key.size(); i++) long_key[i] = uint8_t(i * 7);
    // The key's digest is computed by calling the SHA-1 functions directly, so the export's own
    // shortening of the 100-byte key is compared with a separate calculation. The 20-byte digest
    // is below the 64-byte block and is used as it is.
    xbox_sha1_context c;
    uint8_t key_digest[20];
    xbox_XcSHAInit(&c);
    xbox_XcSHAUpdate(&c, long_key.data(), 100);
    xbox_XcSHAFinal(&c, key_digest);
    EXPECT_EQ(guest_hmac(h, long_key, bytes_of("data"), {}),
              guest_hmac(h, std::vector<uint8_t>(key_digest, key_digest + 20), bytes_of("data"), {}));
}

TEST(KernelCrypto, Rc4GivesThePublishedKeyStreams) {
    kernel_harness& h = kernel_harness::get();
    h.reset_scratch();
    struct row {
        std::vector<uint8_t> key;
        uint32_t offset;
        const char* stream;
    } rows[] = {
        {{1, 2, 3, 4, 5}, 0, "b2396305f03dc027ccc3524a0a1118a8"},
        {{1, 2, 3, 4, 5}, 16, "6982944f18fc82d589c403a47a0d0919"},
        {{1, 2, 3, 4, 5}, 240, "28cb1132c96ce286421dcaadb8b69eae"},
        {{1, 2, 3, 4, 5}, 4096, "ff25b58995996707e51fbdf08b34d875"},
        {{1, 2, 3, 4, 5, 6, 7, 8}, 0, "97ab8a1bf0afb96132f2f67258da15a8"},
        {{1, 2, 3, 4, 5, 6, 7, 8}, 1520, "1fe8986713f07c3d9ae1c163ff8cf9d3"},
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, 0, "9ac7cc9a609d1ef7b2932899cde41b97"},
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, 4080, "ff38265c1642c1abe8d3c2fe5e572bf8"},
    };
    for (const row& r : rows) {
        // A fresh state for each row, because encrypting advances it and every offset counts from
        // the start of the stream.
        const uint32_t state = h.alloc(258, 1);
        const uint32_t key = h.bytes(r.key.data(), uint32_t(r.key.size()));
        h.call(k_rc4_key, {state, uint32_t(r.key.size()), key});
        // Zeros encrypted are the key stream; the stream continues across
        // calls, so the offset is reached in two uneven calls.
        const uint32_t zeros = h.alloc(r.offset + 16);
        // Offset 4096 is reached with calls of 1,365 and 2,747 bytes, the last 16 being the ones
        // compared. Offset 0 makes the first call empty. The buffer has to be zero beforehand, as
        // the cipher XORs it in place.
        const uint32_t first = r.offset / 3;
        h.call(k_rc4_crypt, {state, first, zeros});
        h.call(k_rc4_crypt, {state, r.offset + 16 - first, zeros + first});
        EXPECT_EQ(guest_hex(zeros + r.offset, 16), r.stream) << r.key.size() << " at " << r.offset;
    }
}

TEST(KernelCrypto, Rc4TwiceRestoresTheData) {
    kernel_harness& h = kernel_harness::get();
    h.reset_scratch();
    const std::string text = "Harbor Nights save";
    const uint32_t data = h.bytes(text.data(), uint32_t(text.size()));
    const uint32_t key = h.bytes("k3y", 3);
    // The first state lies one byte past its allocation's start, hence 259 bytes for 258.
    const uint32_t a = h.alloc(259, 4) + 1, b = h.alloc(258, 1);
    h.call(k_rc4_key, {a, 3, key});
    // Decrypting needs a second state at the start of the stream; the first has moved on by the
    // text's 18 bytes.
    h.call(k_rc4_key, {b, 3, key});
    h.call(k_rc4_crypt, {a, uint32_t(text.size()), data});
    EXPECT_NE(std::string(reinterpret_cast<const char*>(guest_host(data)), text.size()), text);
    h.call(k_rc4_crypt, {b, uint32_t(text.size()), data});
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(guest_host(data)), text.size()), text);
    // A zero length or a null key leaves the state as it was.
    std::vector<uint8_t> before(guest_host(a), guest_host(a) + 258);
    // The snapshot was taken after 18 bytes had been encrypted, so a key setup that ran after all
    // would show as a changed state.
    h.call(k_rc4_key, {a, 0, key});
    h.call(k_rc4_key, {a, 3, 0});
    h.call(k_rc4_crypt, {a, 0, data});
    EXPECT_EQ(memcmp(before.data(), guest_host(a), 258), 0);
}

// The services that do not exist here: fixed answers, outputs zeroed in
// the sizes that are known, the signature check always "valid".
TEST(KernelCrypto, FixedAnswersZeroTheirOutputs) {
    kernel_harness& h = kernel_harness::get();
    h.reset_scratch();
    const uint32_t out = h.alloc(512);
    // Refilled before each call whose output is examined, so zeros left by the previous one cannot
    // pass for its own.
    auto fill = [&] { memset(guest_host(out), 0xA5, 512); };
    // True when exactly n bytes were cleared: the first n are zero and the next still holds the
    // fill. It reads n + 1 bytes, so n must stay below 512.
    auto zeros_then_marker = [&](uint32_t n) {
        for (uint32_t i = 0; i < n; i++)
            if (guest_u8(out + i) != 0) return false;
        return guest_u8(out + n) == 0xA5;
    };
    const uint32_t key = h.alloc(64);
    fill();
    EXPECT_EQ(h.call(k_block_crypt, {0, out, key, key, 1}).eax, 0u);
    EXPECT_TRUE(zeros_then_marker(8));
    fill();
    // The output size follows the length argument here: 24 bytes, three cipher blocks of 8.
    EXPECT_EQ(h.call(k_block_cbc, {1, 24, out, key, key, 0, key}).eax, 0u);
    EXPECT_TRUE(zeros_then_marker(24));
    fill();
    EXPECT_EQ(h.call(k_key_table, {0, out, key}).eax, 0u);
    EXPECT_TRUE(zeros_then_marker(128));
    fill();
    h.call(k_key_table, {1, out, key});
    // The first argument selects the table size: 128 bytes for 0, three times that for 1.
    EXPECT_TRUE(zeros_then_marker(384));
    fill();
    EXPECT_EQ(h.call(k_pk_dec, {key, key, out}).eax, 0u);
    // The expected size is read from the key itself by the function under test's own header, not
    // fixed here.
    EXPECT_TRUE(zeros_then_marker(xbox_XcPKGetKeyLen(guest_host(key))));
    for (uint32_t v : {0u, 1u, 0xFFFFFFFFu}) EXPECT_EQ(h.call(k_verify, {v, key, v}).eax, 1u);
    // 0xFE has seven one bits, which is already the odd parity DES keys use, so the bytes are
    // expected back unchanged.
    memset(guest_host(key), 0xFE, 8);
    h.call(k_des_parity, {key, 8});
    EXPECT_EQ(guest_u32(key), 0xFEFEFEFEu);
}

}  // namespace
