// The unit's only way into guest memory. Every address the unit takes from
// a register, a voice record or a table is an APU address: bit 31 (or
// RECOMP_APU_WINDOW_ALL) picks the contiguous window at 0x80000000 over
// guest RAM at 0, and the low 26 bits pick the byte. The whole access is
// checked against the guest space after that rule: a read that fails gives
// 0, a write that fails is dropped, and the first few are logged.
#pragma once

#include <cstdint>

// The guest address an APU address reaches.
uint32_t apu_guest_address(uint32_t apu_address);

uint8_t apu_load8(uint32_t apu_address);
uint16_t apu_load16(uint32_t apu_address);
uint32_t apu_load32(uint32_t apu_address);
void apu_store8(uint32_t apu_address, uint8_t value);
void apu_store16(uint32_t apu_address, uint16_t value);
void apu_store32(uint32_t apu_address, uint32_t value);

// The host bytes of a whole span by the same rule, or null when any byte of
// it lies outside guest memory (or, with `for_writes`, is not writable); a
// probe: nothing is counted or logged, and the caller falls back to the
// accessors above. The bytes are guest memory the game may write at the
// same time.
uint8_t* apu_host_span(uint32_t apu_address, uint32_t length, bool for_writes = false);

// Accesses refused so far (for tests and reports).
uint64_t apu_refused_accesses();
