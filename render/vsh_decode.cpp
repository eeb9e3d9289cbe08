/*
 * Splits four-word microcode slots into the record that the shader-text emitters read.
 * nv2a_vsh_decode walks the slots in order, lets decode_slot fill one record each, and stops after
 * the first slot with the final bit. Along the way it collects masks of the inputs and outputs
 * used; the emitters declare vertex inputs from the input mask, so it must cover each input
 * operand.
 */
#include "render/vsh_decode.h"

#include <cstring>

namespace {

constexpr uint32_t bits(uint32_t word, int low, int count) { return (word >> low) & ((1u << count) - 1); }

// Swizzle fields hold x, y, z, w from the highest pair down.
void swizzle(uint32_t word, int x_low, uint8_t out[4]) {
    // With x_low 6 the pairs sit at bits 7-6, 5-4, 3-2 and 1-0, so 0x1B gives 0, 1, 2, 3: plain
    // xyzw.
    for (int i = 0; i < 4; ++i) out[i] = uint8_t(bits(word, x_low - 2 * i, 2));
}

void decode_slot(const uint32_t* w, nv2a_vsh_slot& s) {
    const uint32_t w1 = w[1], w2 = w[2], w3 = w[3];
    s.ilu_op = int32_t(bits(w1, 25, 3));
    s.mac_op = int32_t(bits(w1, 21, 4));
    s.const_index = int16_t(bits(w1, 13, 8));
    s.input_index = uint8_t(bits(w1, 9, 4));

    nv2a_vsh_src& a = s.src[0];
    a.negate = uint8_t(bits(w1, 8, 1));
    swizzle(w1, 6, a.swz);
    a.reg = uint8_t(bits(w2, 28, 4));
    a.kind = uint8_t(bits(w2, 26, 2));

    nv2a_vsh_src& b = s.src[1];
    b.negate = uint8_t(bits(w2, 25, 1));
    swizzle(w2, 23, b.swz);
    b.reg = uint8_t(bits(w2, 13, 4));
    b.kind = uint8_t(bits(w2, 11, 2));

    nv2a_vsh_src& c = s.src[2];
    c.negate = uint8_t(bits(w2, 10, 1));
    swizzle(w2, 8, c.swz);
    // The register number straddles two words: 2 in the low bits of w2 and 1 in the top bits of w3
    // make 9.
    c.reg = uint8_t(bits(w2, 0, 2) << 2 | bits(w3, 30, 2));
    c.kind = uint8_t(bits(w3, 28, 2));

    s.mac_mask = uint8_t(bits(w3, 24, 4));
    const uint8_t dst = uint8_t(bits(w3, 20, 4));
    s.mac_dst = dst;
    s.ilu_mask = uint8_t(bits(w3, 16, 4));
    // With both units busy the ILU's temporary result goes to R1.
    s.ilu_dst = (s.mac_op != 0 && s.ilu_op != 0) ? 1 : dst;
    s.out_mask = uint8_t(bits(w3, 12, 4));
    s.out_reg = uint8_t(bits(w3, 11, 1));
    s.out_addr = uint8_t(bits(w3, 3, 8));
    s.out_ilu = uint8_t(bits(w3, 2, 1));
    s.a0_rel = uint8_t(bits(w3, 1, 1));
    s.final = uint8_t(bits(w3, 0, 1));
}

}  // namespace

int nv2a_vsh_decode(const uint32_t* words, int slots, nv2a_vsh_prog* out) {
    if (!out) return 0;
    memset(out, 0, sizeof *out);
    if (slots <= 0 || !words) return 0;
    const int limit = slots < k_nv2a_vsh_slots ? slots : k_nv2a_vsh_slots;
    int count = limit;
    for (int i = 0; i < limit; ++i) {
        nv2a_vsh_slot& s = out->slots[i];
        decode_slot(words + 4 * i, s);
        // The three sources share the slot's one input index, so a slot adds at most one bit.
        for (const nv2a_vsh_src& src : s.src)
            if (src.kind == 2) out->inputs |= uint16_t(1u << s.input_index);
        if (s.out_reg && s.out_mask && s.out_addr < 16) out->outputs |= uint16_t(1u << s.out_addr);
        if (s.final) {
            count = i + 1;
            break;
        }
    }
    out->count = uint32_t(count);
    return count;
}
