// The heap's overrides: the double-free guard (the process ends with
// status 3 and the guest stack's code references), the tracker that an
// allocation or another free resets, and the trace.
#include "patches/overrides.h"
#include "tests/patches/sandbox.h"
#include "tests/support/capture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace patch_test;

constexpr uint32_t k_heap = 0x00200000, k_a = 0x00300000, k_b = 0x00300040, k_from = 0x00012345;
// ESP before the pushes of a call: the words planted above it are the
// caller's frames.
constexpr uint32_t k_caller_esp = 0x00F7F000;

void free_block(uint32_t block) { call_override(sub_00149F5E, 0x00149F5E, k_from, {k_heap, 0, block}); }
void alloc_gives(uint32_t block) {
    g_body_hook = [block](uint32_t) { g_eax = block; };
    call_override(sub_001497DC, 0x001497DC, 0x00012350, {k_heap, 0, 0x20});
    g_body_hook = nullptr;
}

struct step {
    bool alloc;
    uint32_t block;
};
struct sequence {
    const char* name;
    std::vector<step> steps;
    bool stops;
};

// Each sequence in a child of its own (the guard ends the process). The
// first free of nothing clears whatever an earlier test left tracked.
TEST(DoubleFree, OnlyTheSameBlockFreedTwiceInARowStopsTheProcess) {
    const sequence rows[] = {
        {"A, B, A", {{false, k_a}, {false, k_b}, {false, k_a}}, false},
        {"A, A", {{false, k_a}, {false, k_a}}, true},
        {"A, an allocation giving A, A", {{false, k_a}, {true, k_a}, {false, k_a}}, false},
        {"A, an allocation giving B, A", {{false, k_a}, {true, k_b}, {false, k_a}}, true},
        {"A, null, A", {{false, k_a}, {false, 0}, {false, k_a}}, false},
        {"null, null", {{false, 0}, {false, 0}}, false},
    };
    for (const sequence& s : rows) {
        vlyn_test::child_options o;
        o.deadline_ms = 20000;
        o.body = [&s] {
            reset();
            g_esp = k_caller_esp;
            free_block(0);
            // The caller's frames: code references at their edges, and a
            // word just past the scan's 300 words.
            const uint32_t entry = k_caller_esp - 16;
            put(entry + 0x10, 0x00011001);
            put(entry + 0x14, 0x00011000);
            put(entry + 0x18, 0x0018CB2F);
            put(entry + 0x1C, 0x0018CB30);
            put(entry + 0x4AC, 0x00020000);
            put(entry + 0x4B0, 0x00020004);
            for (const step& st : s.steps) st.alloc ? alloc_gives(st.block) : free_block(st.block);
            return 0;
        };
        const vlyn_test::child_result r = vlyn_test::run_child(o);
        if (!s.stops) {
            EXPECT_EQ(r.status, 0) << s.name << "\n" << r.err;
            EXPECT_EQ(r.err, "") << s.name;
            continue;
        }
        EXPECT_EQ(r.status, 3) << s.name << "\n" << r.err;
        EXPECT_EQ(r.err,
                  "[HEAPX] DOUBLE FREE of 00300000 -- guest stack code refs:\n"
                  "    [esp+000] 00012345\n    [esp+010] 00011001\n    [esp+018] 0018CB2F\n    [esp+4AC] 00020000\n")
            << s.name;
    }
}

// The trace (VLYN_HEAP_TRACE) logs each call with the arguments it was
// called with, also when the body writes over their stack slots, and the
// body's result; the free's line comes before its body runs.
TEST(HeapTrace, LinesCarryTheArgumentsAsCalledAndTheBodysResult) {
    if (vlyn_test::ran_in_fresh_process()) return;  // the switch is read once
    setenv("VLYN_HEAP_TRACE", "0", 1);              // presence turns it on
    reset();
    g_body_hook = [](uint32_t address) {
        for (uint32_t i = 1; i <= 6; i++) put(g_esp + 4 * i, 0xDEADDEAD);
        g_eax = address == 0x00149407 ? k_heap : k_a;
        fprintf(stderr, "(body %X)\n", address);
    };
    vlyn_test::stderr_capture out;
    call_override(sub_00149407, 0x00149407, k_from, {2, k_heap, 0x10000, 0x2000, 0, 0});
    call_override(sub_001497DC, 0x001497DC, 0x00012350, {k_heap, 8, 0x30});
    call_override(sub_00149F5E, 0x00149F5E, 0x00012360, {k_heap, 1, k_b});
    call_override(sub_0014A12E, 0x0014A12E, 0x00012370, {k_heap, 0, k_b, 0x80});
    EXPECT_EQ(out.finish(),
              "(body 149407)\n"
              "[HEAPX] RtlCreateHeap(flags=2 base=00200000 reserve=10000 commit=2000) = 00200000\n"
              "(body 1497DC)\n"
              "[HEAPX]   (alloc from 00012350)\n"
              "[HEAPX] alloc(h=00200000 f=8 size=30) = 00300000\n"
              "[HEAPX] free(h=00200000 f=1 ptr=00300040) from 00012360\n"
              "(body 149F5E)\n"
              "(body 14A12E)\n"
              "[HEAPX] realloc(h=00200000 f=0 ptr=00300040 size=80) = 00300000\n");
}

}  // namespace
