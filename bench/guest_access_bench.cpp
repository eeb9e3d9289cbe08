// The hot paths every translated function takes, each beside a baseline
// that does the same work in plain host code:
// - guest memory loads and stores through the access forms, against the same
//   accesses on a plain host pointer (addresses the compiler cannot see
//   through, so the window test stays in the measured code);
// - a translated-style function body of mixed loads and stores of every
//   width, against the same body on a plain host pointer, once with the
//   guest registers in their thread-locals (as the translator writes it)
//   and once with them held in locals between the entry and the exit;
// - a guest register read-modify-write, against the same expression on two
//   plain thread-locals of this program;
// - a small translated function called directly through the guest stack,
//   with the instrumented entry and exit (the time-slice point) and without.
// Built and linked as vlyn_recomp is, so register and memory accesses have
// the program's code.
#include "bench/fair_runs.h"
#include "core/guest_memory.h"
#include "core/instrumentation.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

constexpr uint32_t k_ram = 1 << 20;
constexpr uint32_t k_span = k_ram / 2 - 4;  // word addresses that stay below the end with the +64

// Set before any measured function runs, the way start-up sets it, and
// without recomp_set_guest_base: this unit then sees a fixed base, as the
// units of translated code (which never set it) do.
struct ram_buffer {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(k_ram);
    ram_buffer() { recomp_publish_guest_base(bytes.data()); }
};
ram_buffer& ram() {
    static ram_buffer r;
    return r;
}

// Hides a value from the optimiser without touching memory, so a masked
// address is not known to lie below the window.
[[gnu::always_inline]] inline uint32_t opaque(uint32_t v) {
    asm("" : "+r"(v));
    return v;
}

// The plain side: the same accesses with no window test, on a host pointer.
template <class T>
[[gnu::always_inline]] inline T plain_load(uint8_t* p, uint32_t a) {
    T v;
    memcpy(&v, p + a, sizeof v);
    return v;
}
template <class T>
[[gnu::always_inline]] inline void plain_store(uint8_t* p, uint32_t a, T v) {
    memcpy(p + a, &v, sizeof v);
}

void BM_GuestLoadStore(benchmark::State& state) {
    ram();
    uint32_t a = 0x1000, sum = 0;
    for (auto _ : state) {
        sum += recomp_load32(opaque(a));
        recomp_store32(opaque((a + 64) & k_span), sum);
        a = (a + 4) & k_span;
    }
    benchmark::DoNotOptimize(sum);
}

void BM_PlainLoadStore(benchmark::State& state) {
    uint8_t* p = ram().bytes.data();
    uint32_t a = 0x1000, sum = 0;
    for (auto _ : state) {
        sum += plain_load<uint32_t>(p, opaque(a));
        plain_store(p, opaque((a + 64) & k_span), sum);
        a = (a + 4) & k_span;
    }
    benchmark::DoNotOptimize(sum);
}

// One body, two kinds of access: a stack frame read, an object's fields
// read and written at every width, a pointer followed to a second object,
// results left in the registers. L and S are the load and store of the
// side; R names a register (the thread-local itself, or a local copy).
#define MIXED_BODY(L, S, R)                                   \
    R(eax) = L(uint32_t, R(esp) + 4);                         \
    R(ecx) = L(uint32_t, R(esp) + 8);                         \
    S(uint32_t, R(ecx) + 0x10, R(eax));                       \
    R(edx) = L(uint16_t, R(ecx) + 0x14);                      \
    S(uint8_t, R(ecx) + 0x16, uint8_t(R(edx)));               \
    R(eax) = R(eax) + L(uint32_t, R(ecx) + 0x18);             \
    S(uint32_t, R(ecx) + 0x1C, R(eax));                       \
    R(esi) = L(uint32_t, R(ecx) + 0x20);                      \
    S(uint16_t, R(esi) + 2, uint16_t(R(eax)));                \
    R(edx) = R(edx) ^ L(uint8_t, R(esi) + 5);                 \
    S(uint32_t, R(esi) + 8, R(edx));                          \
    R(eax) = L(uint32_t, R(esi) + 12) + R(edx);               \
    S(uint32_t, R(esp) + 12, R(eax));                         \
    R(edi) = int32_t(int8_t(L(uint8_t, R(ecx) + 0x17))) * 2u; \
    S(uint8_t, R(esi) + 16, uint8_t(R(edi)))

#define GUEST_L(T, a) recomp_load<T>(a)
#define GUEST_S(T, a, v) recomp_store<T>(a, v)
#define PLAIN_L(T, a) plain_load<T>(p, a)
#define PLAIN_S(T, a, v) plain_store<T>(p, a, v)
#define TLS_REG(r) g_##r
#define LOCAL_REG(r) r

// The frame and objects the body reads: ESP at 0x8000, the object at
// 0x20000, the second object at 0x30000 (all far below the window).
void set_up_mixed() {
    uint8_t* p = ram().bytes.data();
    g_esp = 0x8000;
    plain_store<uint32_t>(p, 0x8004, 5);
    plain_store<uint32_t>(p, 0x8008, 0x20000);
    plain_store<uint32_t>(p, 0x20020, 0x30000);
}

uint8_t* s_plain_base;

[[gnu::noinline]] void guest_mixed() { MIXED_BODY(GUEST_L, GUEST_S, TLS_REG); }
[[gnu::noinline]] void plain_mixed() {
    uint8_t* const p = s_plain_base;
    MIXED_BODY(PLAIN_L, PLAIN_S, TLS_REG);
}

#define LOAD_REGS uint32_t eax = g_eax, ecx = g_ecx, edx = g_edx, esi = g_esi, edi = g_edi, esp = g_esp
#define STORE_REGS g_eax = eax, g_ecx = ecx, g_edx = edx, g_esi = esi, g_edi = edi, g_esp = esp

[[gnu::noinline]] void guest_mixed_locals() {
    LOAD_REGS;
    MIXED_BODY(GUEST_L, GUEST_S, LOCAL_REG);
    STORE_REGS;
}
[[gnu::noinline]] void plain_mixed_locals() {
    uint8_t* const p = s_plain_base;
    LOAD_REGS;
    MIXED_BODY(PLAIN_L, PLAIN_S, LOCAL_REG);
    STORE_REGS;
}

void BM_GuestMixedBody(benchmark::State& state) {
    set_up_mixed();
    for (auto _ : state) guest_mixed();
}
void BM_PlainMixedBody(benchmark::State& state) {
    set_up_mixed();
    s_plain_base = ram().bytes.data();
    for (auto _ : state) plain_mixed();
}
void BM_GuestMixedBodyLocals(benchmark::State& state) {
    set_up_mixed();
    for (auto _ : state) guest_mixed_locals();
}
void BM_PlainMixedBodyLocals(benchmark::State& state) {
    set_up_mixed();
    s_plain_base = ram().bytes.data();
    for (auto _ : state) plain_mixed_locals();
}

// Two plain thread-locals of this program.
constinit thread_local uint32_t t_a = 0;
constinit thread_local uint32_t t_c = 0;

[[gnu::noinline]] void guest_rmw() { g_eax = g_eax * 3 + g_ecx; }
[[gnu::noinline]] void plain_rmw() { t_a = t_a * 3 + t_c; }

void BM_GuestRegisterRmw(benchmark::State& state) {
    g_ecx = 1;
    for (auto _ : state) guest_rmw();
    benchmark::DoNotOptimize(g_eax);
}

void BM_PlainThreadLocalRmw(benchmark::State& state) {
    t_c = 1;
    for (auto _ : state) plain_rmw();
    benchmark::DoNotOptimize(t_a);
}

// A translated leaf (mov eax, [esp+4]; add eax, eax; ret 4), without and
// with the instrumented entry and exit; the difference is what the
// time-slice point and the two hook tests cost a small function.
[[gnu::noinline]] void sub_00011000() {
    g_eax = recomp_load32(g_esp + 4);
    g_eax = g_eax + g_eax;
    g_esp += 8;
}
[[gnu::noinline]] void sub_00011000_instrumented() {
    recomp_entry("sub_00011000", 0x00011000);
    g_eax = recomp_load32(g_esp + 4);
    g_eax = g_eax + g_eax;
    recomp_exit("sub_00011000", 0x00011000);
    g_esp += 8;
}

void BM_LeafCall(benchmark::State& state) {
    ram();
    g_esp = 0x8000;
    for (auto _ : state) {
        recomp_push32(7);           // the argument
        recomp_push32(0x00011234);  // the return address
        sub_00011000();
    }
    benchmark::DoNotOptimize(g_eax);
}

void BM_InstrumentedLeafCall(benchmark::State& state) {
    ram();
    g_esp = 0x8000;
    for (auto _ : state) {
        recomp_push32(7);
        recomp_push32(0x00011234);
        sub_00011000_instrumented();
    }
    benchmark::DoNotOptimize(g_eax);
}

BENCHMARK(BM_GuestLoadStore);
BENCHMARK(BM_PlainLoadStore);
BENCHMARK(BM_GuestMixedBody);
BENCHMARK(BM_PlainMixedBody);
BENCHMARK(BM_GuestMixedBodyLocals);
BENCHMARK(BM_PlainMixedBodyLocals);
BENCHMARK(BM_GuestRegisterRmw);
BENCHMARK(BM_PlainThreadLocalRmw);
BENCHMARK(BM_LeafCall);
BENCHMARK(BM_InstrumentedLeafCall);

}  // namespace

int main(int argc, char** argv) {
    return vlyn_bench::fair_runs_main(argc, argv, 15,
                                      {{"BM_GuestLoadStore", "BM_PlainLoadStore", ""},
                                       {"BM_GuestMixedBody", "BM_PlainMixedBody", ""},
                                       {"BM_GuestMixedBodyLocals", "BM_PlainMixedBodyLocals", ""},
                                       {"BM_GuestRegisterRmw", "BM_PlainThreadLocalRmw", ""},
                                       {"BM_InstrumentedLeafCall", "BM_LeafCall", ""}});
}
