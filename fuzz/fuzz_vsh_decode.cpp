// libFuzzer target of vertex-program decoding. Input: a little-endian i32
// slot count (any value), then the program words (zeros after them). The
// words fill a buffer of exactly the slots the count allows, so any read
// past them is caught, and the decoded record is checked against the rules
// every reader relies on.
#include "render/vsh_decode.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {
void check(bool ok) {
    if (!ok) abort();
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
    return 0;
}
