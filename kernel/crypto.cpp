#include "kernel/crypto.h"

#include "kernel/guest_args.h"
#include "kernel/kernel_log.h"
#include "platform/process.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

constexpr uint32_t k_sha1_init[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
constexpr uint32_t k_block = 64;
constexpr uint8_t k_inner_pad = 0x36, k_outer_pad = 0x5C;
constexpr uint32_t k_des_key_table_bytes = 128, k_des3_key_table_bytes = 3 * 128;

inline uint32_t rol(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }
inline uint32_t big_endian_word(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// FIPS 180-1: 80 rounds over a 16-word window of the schedule.
void transform_portable(uint32_t state[5], const uint8_t* block) {
    uint32_t w[16];
    for (int i = 0; i < 16; i++) w[i] = big_endian_word(block + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (int i = 0; i < 80; i++) {
        if (i >= 16) w[i & 15] = rol(w[(i + 13) & 15] ^ w[(i + 8) & 15] ^ w[(i + 2) & 15] ^ w[i & 15], 1);
        uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        const uint32_t t = rol(a, 5) + f + e + k + w[i & 15];
        e = d;
        d = c;
        c = rol(b, 30);
        b = a;
        a = t;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

#if defined(__x86_64__)
#define VLYN_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

// Four rounds with the function of their group (0 to 3), on the schedule
// words w; prev keeps the state before them, from which the next group's
// E is derived.
template <int F>
VLYN_SHA_TARGET inline __attribute__((always_inline)) void four_rounds(__m128i& abcd, __m128i& prev, __m128i e) {
    prev = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e, F);
}

// One group from the fifth on: its four schedule words (into a, which held
// the oldest of the previous sixteen) and its rounds.
template <int F>
VLYN_SHA_TARGET inline __attribute__((always_inline)) void group(__m128i& abcd, __m128i& prev, __m128i& a, __m128i b,
                                                                 __m128i c, __m128i d) {
    a = _mm_sha1msg2_epu32(_mm_xor_si128(_mm_sha1msg1_epu32(a, b), c), d);
    four_rounds<F>(abcd, prev, _mm_sha1nexte_epu32(prev, a));
}

VLYN_SHA_TARGET void blocks_sha_ni(uint32_t state[5], const uint8_t* data, size_t blocks) {
    const __m128i order = _mm_set_epi64x(0x0001020304050607LL, 0x08090A0B0C0D0E0FLL);
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
    __m128i e0 = _mm_set_epi32(int(state[4]), 0, 0, 0);
    for (; blocks; blocks--, data += k_block) {
        const __m128i abcd_before = abcd, e_before = e0;
        __m128i w0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data)), order);
        __m128i w1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16)), order);
        __m128i w2 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 32)), order);
        __m128i w3 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 48)), order);
        __m128i prev;
        four_rounds<0>(abcd, prev, _mm_add_epi32(e0, w0));
        four_rounds<0>(abcd, prev, _mm_sha1nexte_epu32(prev, w1));
        four_rounds<0>(abcd, prev, _mm_sha1nexte_epu32(prev, w2));
        four_rounds<0>(abcd, prev, _mm_sha1nexte_epu32(prev, w3));
        group<0>(abcd, prev, w0, w1, w2, w3);
        group<1>(abcd, prev, w1, w2, w3, w0);
        group<1>(abcd, prev, w2, w3, w0, w1);
        group<1>(abcd, prev, w3, w0, w1, w2);
        group<1>(abcd, prev, w0, w1, w2, w3);
        group<1>(abcd, prev, w1, w2, w3, w0);
        group<2>(abcd, prev, w2, w3, w0, w1);
        group<2>(abcd, prev, w3, w0, w1, w2);
        group<2>(abcd, prev, w0, w1, w2, w3);
        group<2>(abcd, prev, w1, w2, w3, w0);
        group<2>(abcd, prev, w2, w3, w0, w1);
        group<3>(abcd, prev, w3, w0, w1, w2);
        group<3>(abcd, prev, w0, w1, w2, w3);
        group<3>(abcd, prev, w1, w2, w3, w0);
        group<3>(abcd, prev, w2, w3, w0, w1);
        group<3>(abcd, prev, w3, w0, w1, w2);
        e0 = _mm_sha1nexte_epu32(prev, e_before);
        abcd = _mm_add_epi32(abcd, abcd_before);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1B));
    state[4] = uint32_t(_mm_extract_epi32(e0, 3));
}

bool have_sha_ni() {
    static const bool yes = __builtin_cpu_supports("sha") && __builtin_cpu_supports("sse4.1");
    return yes;
}
#endif

void put_big_endian(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

void wipe(void* p, size_t n) { SecureZeroMemory(p, n); }

// Guest contexts are copied in and out: the game's buffer may lie at any
// alignment. A context that cannot be written back is not read either.
bool load_context(uint32_t address, xbox_sha1_context* c) {
    const uint8_t* p = guest_out_buffer(address, sizeof *c);
    if (!p) return false;
    memcpy(c, p, sizeof *c);
    return true;
}
void store_context(uint32_t address, xbox_sha1_context* c) {
    memcpy(guest_host(address), c, sizeof *c);
    wipe(c, sizeof *c);
}

// A guest buffer of length bytes that is read, or one that is written, or
// null (also for length 0, where the address is not followed).
const uint8_t* guest_data(uint32_t address, uint32_t length) {
    return length ? guest_buffer(address, length) : nullptr;
}
uint8_t* guest_out_data(uint32_t address, uint32_t length) {
    return length ? guest_out_buffer(address, length) : nullptr;
}

}  // namespace

void sha1_transform(xbox_sha1_context* context, const uint8_t* block) { transform_portable(context->h, block); }

void sha1_blocks(uint32_t state[5], const uint8_t* data, size_t blocks) {
#if defined(__x86_64__)
    if (have_sha_ni()) return blocks_sha_ni(state, data, blocks);
#endif
    for (; blocks; blocks--, data += k_block) transform_portable(state, data);
}

void xbox_XcSHAInit(xbox_sha1_context* context) {
    if (!context) return;
    memcpy(context->h, k_sha1_init, sizeof context->h);
    context->bits_low = context->bits_high = 0;
    memset(context->block, 0, sizeof context->block);
}

void xbox_XcSHAUpdate(xbox_sha1_context* c, const uint8_t* input, uint32_t length) {
    if (!c || !input || length == 0) return;
    const uint32_t used = (c->bits_low / 8) % k_block;
    const uint32_t bits = length << 3;
    c->bits_low += bits;
    c->bits_high += (length >> 29) + (c->bits_low < bits ? 1 : 0);
    if (used + uint64_t(length) < k_block) {
        memcpy(c->block + used, input, length);
        return;
    }
    uint32_t taken = 0;
    if (used) {
        taken = k_block - used;
        memcpy(c->block + used, input, taken);
        sha1_blocks(c->h, c->block, 1);
    }
    const uint32_t whole = (length - taken) / k_block;
    sha1_blocks(c->h, input + taken, whole);
    taken += whole * k_block;
    memcpy(c->block, input + taken, length - taken);
}

void xbox_XcSHAFinal(xbox_sha1_context* c, uint8_t* digest) {
    if (!c || !digest) return;
    uint8_t length[8];
    put_big_endian(length, c->bits_high);
    put_big_endian(length + 4, c->bits_low);
    static const uint8_t k_pad[k_block] = {0x80};
    const uint32_t used = (c->bits_low / 8) % k_block;
    const uint32_t pad = used < 56 ? 56 - used : 120 - used;
    xbox_XcSHAUpdate(c, k_pad, pad);
    xbox_XcSHAUpdate(c, length, 8);
    for (int i = 0; i < 5; i++) put_big_endian(digest + 4 * i, c->h[i]);
}

void xbox_XcRC4Key(uint8_t* state, uint32_t key_length, const uint8_t* key) {
    if (!state || !key || key_length == 0) return;
    for (int k = 0; k < 256; k++) state[k] = uint8_t(k);
    uint8_t j = 0;
    for (uint32_t k = 0; k < 256; k++) {
        j = uint8_t(j + state[k] + key[k % key_length]);
        const uint8_t t = state[k];
        state[k] = state[j];
        state[j] = t;
    }
    state[256] = 0;
    state[257] = 0;
}

void xbox_XcRC4Crypt(uint8_t* state, uint32_t length, uint8_t* data) {
    if (!state || !data || length == 0) return;
    uint8_t i = state[256], j = state[257];
    for (uint32_t n = 0; n < length; n++) {
        i = uint8_t(i + 1);
        j = uint8_t(j + state[i]);
        const uint8_t t = state[i];
        state[i] = state[j];
        state[j] = t;
        data[n] ^= state[uint8_t(state[i] + state[j])];
    }
    state[256] = i;
    state[257] = j;
}

void xbox_XcHMAC(const uint8_t* key, uint32_t key_length, const uint8_t* data1, uint32_t length1, const uint8_t* data2,
                 uint32_t length2, uint8_t* digest) {
    if (!key || !digest) return;
    uint8_t key_block[k_block] = {};
    uint8_t padded[k_block];
    uint8_t inner[k_sha1_digest_bytes];
    xbox_sha1_context c;
    if (key_length > k_block) {
        xbox_XcSHAInit(&c);
        xbox_XcSHAUpdate(&c, key, key_length);
        xbox_XcSHAFinal(&c, key_block);
    } else {
        memcpy(key_block, key, key_length);
    }
    for (uint32_t i = 0; i < k_block; i++) padded[i] = key_block[i] ^ k_inner_pad;
    xbox_XcSHAInit(&c);
    xbox_XcSHAUpdate(&c, padded, k_block);
    if (data1 && length1) xbox_XcSHAUpdate(&c, data1, length1);
    if (data2 && length2) xbox_XcSHAUpdate(&c, data2, length2);
    xbox_XcSHAFinal(&c, inner);
    for (uint32_t i = 0; i < k_block; i++) padded[i] = key_block[i] ^ k_outer_pad;
    xbox_XcSHAInit(&c);
    xbox_XcSHAUpdate(&c, padded, k_block);
    xbox_XcSHAUpdate(&c, inner, k_sha1_digest_bytes);
    xbox_XcSHAFinal(&c, digest);
    // The context held key-derived state as well.
    wipe(key_block, sizeof key_block);
    wipe(padded, sizeof padded);
    wipe(inner, sizeof inner);
    wipe(&c, sizeof c);
}

uint32_t xbox_XcPKGetKeyLen(const uint8_t*) { return 0; }

uint32_t xbox_XcPKEncPublic(const uint8_t* public_key, const uint8_t*, uint8_t* output) {
    xbox_log(XBOX_LOG_WARN, "CRYPTO", "XcPKEncPublic: stubbed (no Xbox Live)");
    if (output) memset(output, 0, xbox_XcPKGetKeyLen(public_key));
    return 0;
}

uint32_t xbox_XcPKDecPrivate(const uint8_t* private_key, const uint8_t*, uint8_t* output) {
    xbox_log(XBOX_LOG_WARN, "CRYPTO", "XcPKDecPrivate: stubbed (no Xbox Live)");
    if (output) memset(output, 0, xbox_XcPKGetKeyLen(private_key));
    return 0;
}

uint32_t xbox_XcVerifyPKCS1Signature(const uint8_t*, const uint8_t*, const uint8_t*) { return 1; }

uint32_t xbox_XcModExp(uint32_t*, const uint32_t*, const uint32_t*, const uint32_t*, uint32_t) {
    xbox_log(XBOX_LOG_WARN, "CRYPTO", "XcModExp: stubbed");
    return 0;
}

void xbox_XcDESKeyParity(uint8_t*, uint32_t) {}

uint32_t xbox_key_table_bytes(uint32_t cipher) {
    return cipher == 0 ? k_des_key_table_bytes : cipher == 1 ? k_des3_key_table_bytes : 0;
}

void xbox_XcKeyTable(uint32_t cipher, uint8_t* key_table, const uint8_t*) {
    if (key_table) memset(key_table, 0, xbox_key_table_bytes(cipher));
}

void xbox_XcBlockCrypt(uint32_t, uint8_t* output, const uint8_t*, const uint8_t*, uint32_t) {
    if (output) memset(output, 0, k_cipher_block_bytes);
}

void xbox_XcBlockCryptCBC(uint32_t, uint32_t length, uint8_t* output, const uint8_t*, const uint8_t*, uint32_t,
                          uint8_t*) {
    if (output) memset(output, 0, length);
}

uint32_t xbox_XcCryptService(uint32_t, void*) { return 0; }
uint32_t xbox_XcUpdateCrypto(void*, void*) { return 0; }

// Bridges.

void bridge_XcSHAInit() {
    g_eax = 0;
    const uint32_t at = bridge_arg(0);
    if (!guest_out_buffer(at, sizeof(xbox_sha1_context))) return;
    xbox_sha1_context c;
    xbox_XcSHAInit(&c);
    store_context(at, &c);
}

void bridge_XcSHAUpdate() {
    g_eax = 0;
    const uint32_t at = bridge_arg(0), length = bridge_arg(2);
    const uint8_t* input = guest_data(bridge_arg(1), length);
    xbox_sha1_context c;
    if (!input || !load_context(at, &c)) return;
    xbox_XcSHAUpdate(&c, input, length);
    store_context(at, &c);
}

void bridge_XcSHAFinal() {
    g_eax = 0;
    const uint32_t at = bridge_arg(0);
    uint8_t* digest = guest_out_buffer(bridge_arg(1), k_sha1_digest_bytes);
    xbox_sha1_context c;
    if (!digest || !load_context(at, &c)) return;
    xbox_XcSHAFinal(&c, digest);
    store_context(at, &c);
}

void bridge_XcRC4Key() {
    g_eax = 0;
    const uint32_t key_length = bridge_arg(1);
    uint8_t* state = guest_out_buffer(bridge_arg(0), k_rc4_state_bytes);
    const uint8_t* key = guest_data(bridge_arg(2), key_length);
    xbox_XcRC4Key(state, key ? key_length : 0, key);
}

void bridge_XcRC4Crypt() {
    g_eax = 0;
    const uint32_t length = bridge_arg(1);
    uint8_t* state = guest_out_buffer(bridge_arg(0), k_rc4_state_bytes);
    uint8_t* data = guest_out_data(bridge_arg(2), length);
    xbox_XcRC4Crypt(state, data ? length : 0, data);
}

void bridge_XcHMAC() {
    g_eax = 0;
    const uint32_t key_length = bridge_arg(1), length1 = bridge_arg(3), length2 = bridge_arg(5);
    const uint32_t key_at = bridge_arg(0);
    // A key of length 0 is still a key (of zero bytes).
    const uint8_t* key = key_length ? guest_buffer(key_at, key_length) : guest_buffer(key_at, 1);
    const uint8_t* data1 = guest_data(bridge_arg(2), length1);
    const uint8_t* data2 = guest_data(bridge_arg(4), length2);
    uint8_t* digest = guest_out_buffer(bridge_arg(6), k_sha1_digest_bytes);
    // A data part that names unmapped memory fails the call rather than
    // giving the digest of something else.
    if ((length1 && bridge_arg(2) && !data1) || (length2 && bridge_arg(4) && !data2)) return;
    xbox_XcHMAC(key, key_length, data1, length1, data2, length2, digest);
}

void bridge_XcPKEncPublic() {
    const uint32_t key = bridge_arg(0);
    g_eax = xbox_XcPKEncPublic(guest_buffer(key, 1), nullptr, nullptr);
}

void bridge_XcPKDecPrivate() {
    const uint32_t key = bridge_arg(0);
    const uint8_t* k = guest_buffer(key, 1);
    const uint32_t n = xbox_XcPKGetKeyLen(k);
    g_eax = xbox_XcPKDecPrivate(k, nullptr, n ? guest_out_buffer(bridge_arg(2), n) : nullptr);
}

void bridge_XcPKGetKeyLen() { g_eax = xbox_XcPKGetKeyLen(nullptr); }
void bridge_XcVerifyPKCS1Signature() { g_eax = xbox_XcVerifyPKCS1Signature(nullptr, nullptr, nullptr); }
void bridge_XcModExp() { g_eax = xbox_XcModExp(nullptr, nullptr, nullptr, nullptr, bridge_arg(4)); }
void bridge_XcDESKeyParity() { g_eax = 0; }

void bridge_XcKeyTable() {
    const uint32_t cipher = bridge_arg(0);
    xbox_XcKeyTable(cipher, guest_out_buffer(bridge_arg(1), xbox_key_table_bytes(cipher)), nullptr);
    g_eax = 0;
}

void bridge_XcBlockCrypt() {
    xbox_XcBlockCrypt(bridge_arg(0), guest_out_buffer(bridge_arg(1), k_cipher_block_bytes), nullptr, nullptr, 0);
    g_eax = 0;
}

void bridge_XcBlockCryptCBC() {
    const uint32_t length = bridge_arg(1);
    xbox_XcBlockCryptCBC(bridge_arg(0), length, guest_out_data(bridge_arg(2), length), nullptr, nullptr, 0, nullptr);
    g_eax = 0;
}

void bridge_XcCryptService() { g_eax = xbox_XcCryptService(bridge_arg(0), nullptr); }
void bridge_XcUpdateCrypto() { g_eax = xbox_XcUpdateCrypto(nullptr, nullptr); }

const kernel_bridge_row k_crypto_bridges[] = {
    {335, bridge_XcSHAInit, reinterpret_cast<void*>(xbox_XcSHAInit)},
    {336, bridge_XcSHAUpdate, reinterpret_cast<void*>(xbox_XcSHAUpdate)},
    {337, bridge_XcSHAFinal, reinterpret_cast<void*>(xbox_XcSHAFinal)},
    {338, bridge_XcRC4Key, reinterpret_cast<void*>(xbox_XcRC4Key)},
    {339, bridge_XcRC4Crypt, reinterpret_cast<void*>(xbox_XcRC4Crypt)},
    {340, bridge_XcHMAC, reinterpret_cast<void*>(xbox_XcHMAC)},
    {341, bridge_XcPKEncPublic, reinterpret_cast<void*>(xbox_XcPKEncPublic)},
    {342, bridge_XcPKDecPrivate, reinterpret_cast<void*>(xbox_XcPKDecPrivate)},
    {343, bridge_XcPKGetKeyLen, reinterpret_cast<void*>(xbox_XcPKGetKeyLen)},
    {344, bridge_XcVerifyPKCS1Signature, reinterpret_cast<void*>(xbox_XcVerifyPKCS1Signature)},
    {345, bridge_XcModExp, reinterpret_cast<void*>(xbox_XcModExp)},
    {346, bridge_XcDESKeyParity, reinterpret_cast<void*>(xbox_XcDESKeyParity)},
    {347, bridge_XcKeyTable, reinterpret_cast<void*>(xbox_XcKeyTable)},
    {348, bridge_XcBlockCrypt, reinterpret_cast<void*>(xbox_XcBlockCrypt)},
    {349, bridge_XcBlockCryptCBC, reinterpret_cast<void*>(xbox_XcBlockCryptCBC)},
    {350, bridge_XcCryptService, reinterpret_cast<void*>(xbox_XcCryptService)},
    {351, bridge_XcUpdateCrypto, reinterpret_cast<void*>(xbox_XcUpdateCrypto)},
};
const size_t k_crypto_bridge_count = sizeof k_crypto_bridges / sizeof k_crypto_bridges[0];
