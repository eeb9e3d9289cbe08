// libFuzzer target of vertex programs. Input: a little-endian i32 slot
// count (any value), then the program words (zeros after them). The words
// fill a buffer of exactly the slots the count allows, so any read past them
// is caught, and the decoded record is checked against the rules every
// reader relies on. The record then goes through both emitters at a few
// buffer sizes (a text within its buffer and terminated, or 0 for one that
// does not fit, and the same text whenever it fits), through the
// interpreter and through the listing.
#include "render/vsh_decode.h"
#include "render/vsh_emit.h"

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>

namespace {
void check(bool ok) {
    if (!ok) abort();
}

// One emitter at several capacities, each buffer with guard bytes after it.
void emit_at_sizes(int (*emit)(const nv2a_vsh_prog*, char*, int), const nv2a_vsh_prog& p) {
    constexpr int k_full = 98304;
    std::unique_ptr<char[]> full(new char[k_full]);
    const int n = emit(&p, full.get(), k_full);
    check(n >= 0 && n < k_full);
    if (n > 0) check(full[size_t(n)] == 0 && strlen(full.get()) == size_t(n));
    for (int capacity : {0, 1, 64, n, n + 1, 4096}) {
        if (capacity < 0) continue;
        std::unique_ptr<char[]> b(new char[size_t(capacity) + 16]);
        memset(b.get(), 0x7E, size_t(capacity) + 16);
        const int m = emit(&p, b.get(), capacity);
        for (int i = capacity; i < capacity + 16; i++) check(b[size_t(i)] == 0x7E);
        if (m == 0) {
            check(n == 0 || capacity <= n);
            continue;
        }
        check(m == n && capacity > n && memcmp(b.get(), full.get(), size_t(n) + 1) == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    int32_t slots;
    memcpy(&slots, data, 4);
    data += 4;
    size -= 4;
    // The program memory from the start slot on holds exactly the slots the
    // count allows (at most 136): the input's words, zeros after them.
    const size_t held = slots <= 0 ? 0 : size_t(slots < k_nv2a_vsh_slots ? slots : k_nv2a_vsh_slots);
    std::unique_ptr<uint32_t[]> words(new uint32_t[held * 4 + (held == 0)]);
    memset(words.get(), 0, (held * 4 + (held == 0)) * 4);
    memcpy(words.get(), data, size < held * 16 ? size : held * 16);
    const int available = slots;

    auto prog = std::make_unique<nv2a_vsh_prog>();
    memset(prog.get(), 0x5A, sizeof *prog);
    const int count = nv2a_vsh_decode(words.get(), available, prog.get());

    check(count >= 0 && count <= k_nv2a_vsh_slots);
    check(uint32_t(count) == prog->count);
    if (available <= 0) check(count == 0);
    if (available > 0) check(count >= 1 && count <= available);
    uint16_t inputs = 0, outputs = 0;
    for (int i = 0; i < k_nv2a_vsh_slots; ++i) {
        const nv2a_vsh_slot& s = prog->slots[i];
        if (i >= count) {
            // Past the count the record stays cleared.
            const nv2a_vsh_slot zero{};
            check(memcmp(&s, &zero, sizeof s) == 0);
            continue;
        }
        check(i == count - 1 || !s.final);
        check(s.mac_op >= 0 && s.mac_op <= 15 && s.ilu_op >= 0 && s.ilu_op <= 7);
        check(s.const_index >= 0 && s.const_index <= 255 && s.input_index < 16);
        check(s.mac_dst < 16 && s.ilu_dst < 16 && s.mac_mask < 16 && s.ilu_mask < 16 && s.out_mask < 16);
        if (s.mac_op && s.ilu_op) check(s.ilu_dst == 1);
        for (const nv2a_vsh_src& x : s.src) {
            check(x.kind < 4 && x.reg < 16 && x.negate < 2);
            for (uint8_t c : x.swz) check(c < 4);
            if (x.kind == 2) inputs |= uint16_t(1u << s.input_index);
        }
        if (s.out_reg && s.out_mask && s.out_addr < 16) outputs |= uint16_t(1u << s.out_addr);
    }
    check(inputs == prog->inputs && outputs == prog->outputs);
    if (count > 0 && count < int(held)) check(prog->slots[count - 1].final == 1);

    emit_at_sizes(nv2a_vsh_emit_glsl, *prog);
    emit_at_sizes(nv2a_vsh_emit_msl, *prog);
    // The interpreter runs the input's program on fixed inputs and constants:
    // the program is what varies, and a pattern of mixed signs reaches its
    // arithmetic edges without making every run a different oracle.
    static float vin[16][4], constants[192][4];
    for (int i = 0; i < 16 * 4; i++) vin[i / 4][i % 4] = float(int(i * 37 % 11) - 5) * 0.5f;
    for (int i = 0; i < 192 * 4; i++) constants[i / 4][i % 4] = float(int(i * 13 % 17) - 8) * 0.25f;
    float pos[4];
    const int wrote = nv2a_vsh_interp(prog.get(), vin, constants, pos);
    check(wrote == 0 || wrote == 1);
    check(wrote == int(g_interp_written & 1));
    int32_t a0[4] = {0, 0, 0, 0};
    const int recorded = nv2a_vsh_interp_a0(prog.get(), vin, constants, a0, 3);
    check(recorded >= 0 && recorded <= 3);
    emit_at_sizes(nv2a_vsh_disasm, *prog);
    return 0;
}
