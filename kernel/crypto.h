// The kernel's cryptographic exports. SHA-1, RC4 and HMAC-SHA1 are real,
// because the game's own data depends on their exact results; the
// public-key, modular-exponentiation, DES and block-cipher exports serve
// online and system services that this system does not offer and answer
// with fixed results. The signature check answers "valid" for any input.
//
// The contexts live in guest memory in buffers the game allocates; their
// layout is this system's (the game treats them as opaque), little-endian.
#pragma once

#include "kernel/bridges.h"

#include <cstddef>
#include <cstdint>

// 92 bytes: the state, the message length in bits, an incomplete block.
struct xbox_sha1_context {
    uint32_t h[5];
    uint32_t bits_low, bits_high;
    uint8_t block[64];
};
static_assert(sizeof(xbox_sha1_context) == 92);

inline constexpr uint32_t k_sha1_digest_bytes = 20;
inline constexpr uint32_t k_rc4_state_bytes = 258;  // the permutation, then i and j

// The compression function on one 64-byte block (portable form).
void sha1_transform(xbox_sha1_context* context, const uint8_t* block);
// The compression function on whole blocks, with the processor's SHA
// instructions where it has them.
void sha1_blocks(uint32_t state[5], const uint8_t* data, size_t blocks);

void xbox_XcSHAInit(xbox_sha1_context* context);
void xbox_XcSHAUpdate(xbox_sha1_context* context, const uint8_t* input, uint32_t length);
void xbox_XcSHAFinal(xbox_sha1_context* context, uint8_t* digest);
void xbox_XcRC4Key(uint8_t* state, uint32_t key_length, const uint8_t* key);
void xbox_XcRC4Crypt(uint8_t* state, uint32_t length, uint8_t* data);
// HMAC-SHA1 of data 1 followed by data 2 (a part with a null pointer or a
// length of 0 is left out); the padded keys and the inner digest are wiped.
void xbox_XcHMAC(const uint8_t* key, uint32_t key_length, const uint8_t* data1, uint32_t length1, const uint8_t* data2,
                 uint32_t length2, uint8_t* digest);

// The fixed answers. Outputs the services would produce are zeroed rather
// than left as they were, in the sizes that are known: a key table, one
// block, the CBC length, and a private-key result of the key's length.
uint32_t xbox_XcPKEncPublic(const uint8_t* public_key, const uint8_t* input, uint8_t* output);
uint32_t xbox_XcPKDecPrivate(const uint8_t* private_key, const uint8_t* input, uint8_t* output);
uint32_t xbox_XcPKGetKeyLen(const uint8_t* public_key);
uint32_t xbox_XcVerifyPKCS1Signature(const uint8_t* hash, const uint8_t* public_key, const uint8_t* signature);
uint32_t xbox_XcModExp(uint32_t* result, const uint32_t* base, const uint32_t* exponent, const uint32_t* modulus,
                       uint32_t length);
void xbox_XcDESKeyParity(uint8_t* key, uint32_t length);
// The key table's size for a cipher: 0 (DES) 128 bytes, 1 (triple DES)
// 384, any other 0.
uint32_t xbox_key_table_bytes(uint32_t cipher);
void xbox_XcKeyTable(uint32_t cipher, uint8_t* key_table, const uint8_t* key);
inline constexpr uint32_t k_cipher_block_bytes = 8;
void xbox_XcBlockCrypt(uint32_t cipher, uint8_t* output, const uint8_t* input, const uint8_t* key_table,
                       uint32_t operation);
void xbox_XcBlockCryptCBC(uint32_t cipher, uint32_t length, uint8_t* output, const uint8_t* input,
                          const uint8_t* key_table, uint32_t operation, uint8_t* feedback);
uint32_t xbox_XcCryptService(uint32_t operation, void* parameters);
uint32_t xbox_XcUpdateCrypto(void* new_functions, void* new_hash);

void bridge_XcSHAInit();
void bridge_XcSHAUpdate();
void bridge_XcSHAFinal();
void bridge_XcRC4Key();
void bridge_XcRC4Crypt();
void bridge_XcHMAC();
void bridge_XcPKEncPublic();
void bridge_XcPKDecPrivate();
void bridge_XcPKGetKeyLen();
void bridge_XcVerifyPKCS1Signature();
void bridge_XcModExp();
void bridge_XcDESKeyParity();
void bridge_XcKeyTable();
void bridge_XcBlockCrypt();
void bridge_XcBlockCryptCBC();
void bridge_XcCryptService();
void bridge_XcUpdateCrypto();

extern const kernel_bridge_row k_crypto_bridges[];
extern const size_t k_crypto_bridge_count;
