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
// Replaces the masked bits of a field and keeps the others, in one atomic
// read-modify-write of the word: the game's methods and the frame both
// change bits of the same words (the state word, cbo, ebo), and neither
// may undo the other's.
inline void set_bits(const MCPXAPUState* state, uint32_t voice, uint32_t field, uint32_t mask, uint32_t value) {
    apu_update32(voice_record_at(state, voice) + field, mask, value);
}

// One voice's record for the length of one operation: the whole record is
// checked once and its fields are then read and written in place, each at
// the moment it is used; a record not wholly in writable guest memory goes
// through the accessors field by field.
class voice_view {
public:
    voice_view(const MCPXAPUState* state, uint32_t voice)
        : state_(state),
          voice_(voice),
          host_(apu_host_span(voice_record_at(state, voice), k_voice_record_size, true)) {}
    uint32_t load32(uint32_t field) const {
        return host_ ? apu_device_read<uint32_t>(host_ + field) : field32(state_, voice_, field);
    }
    uint16_t load16(uint32_t field) const {
        return host_ ? apu_device_read<uint16_t>(host_ + field) : field16(state_, voice_, field);
    }
    void store32(uint32_t field, uint32_t value) const {
        if (host_)
            apu_device_write<uint32_t>(host_ + field, value);
        else
            set_field32(state_, voice_, field, value);
    }
    void set_bits(uint32_t field, uint32_t mask, uint32_t value) const {
        if (host_)
            apu_device_update(host_ + field, mask, value);
        else
            ::set_bits(state_, voice_, field, mask, value);
    }

private:
    const MCPXAPUState* state_;
    uint32_t voice_;
    uint8_t* host_;
};
