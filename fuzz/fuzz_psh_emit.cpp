// libFuzzer target of combiner records. Input: up to 252 bytes, the record
// as the shadow state holds it (zeros after them); every byte is taken as
// it comes, so the stage count, registers, destinations, stage modes,
// other-stage inputs and bump-source flags reach their unchecked values.
// The record goes through the GLSL and the MSL emitter at a few buffer sizes
// (a text within its buffer and terminated, or 0 for one that does not fit,
// and the same text whenever it fits, never a byte past the capacity), and
// the solid program through both languages the same way.
#include "render/psh_emit.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

namespace {
void check(bool ok) {
    if (!ok) abort();
}

// One emitter at several capacities, each buffer with guard bytes after it.
void emit_at_sizes(const std::function<int(char*, int)>& emit) {
    constexpr int k_full = 98304;
    std::unique_ptr<char[]> full(new char[k_full]);
    const int n = emit(full.get(), k_full);
    check(n > 0 && n < k_full);  // every record has a text, and it fits the program selection's buffer
    check(full[size_t(n)] == 0 && strlen(full.get()) == size_t(n));
    for (int capacity : {0, 1, 64, n / 2, n, n + 1, 4096}) {
        std::unique_ptr<char[]> b(new char[size_t(capacity) + 16]);
        memset(b.get(), 0x7E, size_t(capacity) + 16);
        const int m = emit(b.get(), capacity);
        for (int i = capacity; i < capacity + 16; i++) check(b[size_t(i)] == 0x7E);
        if (m == 0) {
            check(capacity <= n);
            continue;
        }
        check(m == n && capacity > n && memcmp(b.get(), full.get(), size_t(n) + 1) == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    nv2a_psh_state st;
    memset(&st, 0, sizeof st);
    memcpy(&st, data, size < sizeof st ? size : sizeof st);
    emit_at_sizes([&](char* b, int c) { return nv2a_psh_emit_glsl(&st, b, c); });
    emit_at_sizes([&](char* b, int c) { return nv2a_psh_emit_msl(&st, b, c); });
    const int language = size > 0 ? data[0] & 1 : 0;
    emit_at_sizes([&](char* b, int c) { return nv2a_psh_emit_solid(language, b, c); });
    return 0;
}
