// The unit's reads and writes of a voice's record in guest memory. Every
// field is read at the moment it is used: the game writes the records at
// any time without the APU lock, so a copy taken earlier could be stale.
#pragma once

#include "audio/apu.h"
#include "audio/apu_memory.h"
#include "audio/voice_record.h"

#include <cstdint>

inline uint32_t voice_record_at(const MCPXAPUState* state, uint32_t voice) {
    return apu_reg(state, VOICE_BASE) + k_voice_record_size * voice;
}
inline uint32_t field32(const MCPXAPUState* state, uint32_t voice, uint32_t field) {
    return apu_load32(voice_record_at(state, voice) + field);
}
inline void set_field32(const MCPXAPUState* state, uint32_t voice, uint32_t field, uint32_t value) {
    apu_store32(voice_record_at(state, voice) + field, value);
}
inline uint16_t field16(const MCPXAPUState* state, uint32_t voice, uint32_t field) {
    return apu_load16(voice_record_at(state, voice) + field);
}
inline void set_field16(const MCPXAPUState* state, uint32_t voice, uint32_t field, uint16_t value) {
    apu_store16(voice_record_at(state, voice) + field, value);
}
// Replaces the masked bits of a field and keeps the others.
inline void set_bits(const MCPXAPUState* state, uint32_t voice, uint32_t field, uint32_t mask, uint32_t value) {
    set_field32(state, voice, field, (field32(state, voice, field) & ~mask) | (value & mask));
}
