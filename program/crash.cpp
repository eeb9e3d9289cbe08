#include "program/crash.h"

#include "core/calls.h"
#include "core/guest_cpu.h"
#include "core/guest_space.h"
#include "program/icall_feedback.h"
#include "core/safe_text.h"
#include "core/trap_pages.h"
#include "host/clock.h"
#include "host/self_memory.h"
#include "host/signal_stack.h"
#include "host/symbols.h"
#include "host/thread_start.h"
#include "kernel/thunk_dispatch.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <execinfo.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

namespace {

constexpr auto relaxed = std::memory_order_relaxed;
constexpr uint32_t k_guest_ram_view = 0x4000000;  // the first 64 MB: the game's RAM
constexpr uint32_t k_scan_from = 0x4000;
constexpr int k_stack_walk_words = 256, k_stack_walk_lines = 24;
constexpr int k_native_slots = 2000, k_native_lines = 20, k_backtrace_frames = 32;
constexpr int k_candidates = 7, k_reports_per_value = 4, k_dumps_per_value = 2, k_scan_reports = 24;
constexpr int k_trap_lines = 40;
constexpr int k_wait_for_reporter_ms = 10000;

// The handler's own frames that end the process. The address checker's
// bookkeeping before a call that does not return reads the extent of the
// thread's stack, which allocates when it runs on an alternate stack: these
// functions go without that instrumentation.
#define RECOMP_SIGNAL_SAFE_EXIT __attribute__((no_sanitize_address))

// Set while this thread is inside the handler: a second fault there ends
// the process at once.
thread_local bool t_in_handler;
// The thread that writes the crash report; a fault on another thread
// meanwhile waits for the end it brings.
std::atomic<long> s_reporter{0};
std::atomic<uint32_t (*)()> s_stack_top{nullptr};

// Buffers of the one thread that reports (they would not fit every
// alternate stack).
uint8_t s_scan[64 << 10];
uintptr_t s_native[k_native_slots];
recomp_feedback_result s_feedback;

const char* signal_text(int signal, int code) {
    if (signal == SIGBUS) {
        switch (code) {
        case 1: return "misaligned access";
        case 2: return "no physical object at that address";
        case 3: return "object-specific hardware error";
        default: return "SIGBUS (on Darwin, usually a protection failure)";
        }
    }
    if (signal == SIGSEGV) {
        switch (code) {
        case 1: return "no mapping at that address";
        case 2: return "mapped, but not with that access";
        default: return "SIGSEGV";
        }
    }
    return "?";
}

// "name+0xOFF": where in the symbol the address lies.
void put_named(safe_text& out, const host_symbol& s, uintptr_t a) {
    out.put(s.name, s.name_length).put("+0x").hex(a - s.start, 0, false);
}

// The name of the host symbol that holds a, after the text; "?+0x0" (or
// nothing when `otherwise` is null) when none does.
void put_symbol(safe_text& out, uintptr_t a, const char* before = "", const char* otherwise = "?+0x0") {
    host_symbol s;
    if (host_symbol_lookup(a, &s) && s.name)
        put_named(out.put(before), s, a);
    else if (otherwise)
        out.put(otherwise);
}

bool guest_word(uint32_t a, uint32_t* w) {
    return g_xbox_mem_offset != nullptr && host_read_own_u32(g_xbox_mem_offset + a, w);
}

// The return addresses among the first 256 words of the guest stack.
void guest_stack_walk(safe_text& out, int lines) {
    if (!g_xbox_mem_offset || g_esp == 0) return;
    int shown = 0;
    for (uint32_t k = 0; k < uint32_t(k_stack_walk_words) && shown < lines; k++) {
        uint32_t w;
        if (!guest_word(g_esp + 4 * k, &w)) break;
        if (w > g_xbox_code_lo && w < g_xbox_code_hi) {
            out.put("    [esp+").dec(4 * k, 4).put("] 0x").hex8(w).put('\n');
            shown++;
        }
    }
}

uintptr_t context_pc(const ucontext_t* uc) { return uc ? uintptr_t(uc->uc_mcontext.gregs[REG_RIP]) : 0; }
uintptr_t context_sp(const ucontext_t* uc) { return uc ? uintptr_t(uc->uc_mcontext.gregs[REG_RSP]) : 0; }

// The first write to an armed trap page's alias: reported (the first 40
// of the run) and let through. False when the page cannot be opened.
bool let_trap_write_through(int alias, uintptr_t fault, const ucontext_t* uc) {
    const uint32_t d = uint32_t(fault - reinterpret_cast<uintptr_t>(g_xbox_mem_offset));
    const int n = g_trap_reports.fetch_add(1, relaxed);
    if (n < k_trap_lines) {
        char buf[512];
        safe_text out(2, buf, sizeof buf);
        out.put("[PROTECT] write via VA 0x").hex8(d).put(" (alias base 0x").hex8(d & ~0x3FFFFFFu);
        out.put(") from native ");
        put_symbol(out, context_pc(uc));
        out.put(" (guest esp=").hex8(g_esp).put(" eax=").hex8(g_eax).put(" ecx=").hex8(g_ecx).put(" edx=").hex8(g_edx);
        out.put(" esi=").hex8(g_esi).put(" edi=").hex8(g_edi).put(")\n");
        out.put("  guest stack (return addresses, innermost first):\n");
        guest_stack_walk(out, k_stack_walk_lines);
        out.flush();
    }
    return recomp_trap_open(alias);
}

// Another thread is writing the report, which ends the process.
[[noreturn]] RECOMP_SIGNAL_SAFE_EXIT void wait_for_the_report() {
    for (int i = 0; i < k_wait_for_reporter_ms / 10; i++) {
        timespec t{0, 10 * 1000 * 1000};
        nanosleep(&t, nullptr);
    }
    _exit(k_crash_status);
}

void thread_table(safe_text& out) {
    const int n = g_kthread_n.load(relaxed);
    const int rows = n < k_kthread_rows ? n : k_kthread_rows;
    out.put("  [THREADS] ").sdec(rows).put(" guest threads have called the kernel:\n");
    const kthread_record* me = kthread_self();
    const uint64_t now = host_coarse_ms();
    for (int i = 0; i < rows; i++) {
        const kthread_record& r = g_kthreads[i];
        const uint64_t end = r.end_ms.load(relaxed);
        const bool inside = end == 0;
        const uint64_t since = inside ? r.start_ms.load(relaxed) : end;
        out.put(&r == me ? "  -> tid " : "     tid ").dec(r.tid.load(relaxed), 6).put(" ordinal ");
        out.dec(r.ordinal.load(relaxed), 4).put(" from 0x").hex8(r.caller.load(relaxed));
        out.put(inside ? "  INSIDE for " : "  idle for ").dec(now > since ? now - since : 0);
        out.put(" ms  (").dec(r.calls.load(relaxed)).put(" calls)\n");
    }
}

// Reads the host stack's slots from sp into s_native; the slots of a page
// that cannot be read (a frame that ran past the stack's end leaves the
// stack pointer in one) are 0.
void read_native_slots(uintptr_t sp) {
    size_t i = 0;
    while (i < size_t(k_native_slots)) {
        const uintptr_t at = sp + i * sizeof(uintptr_t);
        size_t n = (4096 - (at & 4095) + sizeof(uintptr_t) - 1) / sizeof(uintptr_t);
        if (n > size_t(k_native_slots) - i) n = size_t(k_native_slots) - i;
        const size_t bytes = n * sizeof(uintptr_t);
        if (host_read_own(s_native + i, reinterpret_cast<const void*>(at), bytes) != bytes)
            memset(s_native + i, 0, bytes);
        i += n;
    }
}

// Whether the unwinder may walk the interrupted stack: the page of its
// stack pointer, or the next one (a frame that ran past the end), reads.
bool stack_readable(uintptr_t sp) {
    const uintptr_t next = (sp | 4095) + 1;
    return host_own_readable(reinterpret_cast<const void*>(sp), 8) ||
           host_own_readable(reinterpret_cast<const void*>(next), 256);
}

// The host stack from the faulting frame, reduced to translated functions.
void native_stack(safe_text& out, uintptr_t sp) {
    out.put("  native stack (symbols found in the first ").dec(k_native_slots).put(" slots):\n");
    read_native_slots(sp);
    int shown = 0;
    for (size_t i = 0; i < size_t(k_native_slots) && shown < k_native_lines; i++) {
        host_symbol s;
        if (!host_symbol_lookup(s_native[i], &s) || !s.name || s.name_length < 4 || strncmp(s.name, "sub_", 4) != 0)
            continue;
        if (!s.main_image && !strstr(s.image, "libmain.so")) continue;
        put_named(out.put("    [rsp+").dec(i * 8, 5).put("] "), s, s_native[i]);
        out.put('\n');
        shown++;
    }
}

// The host's backtrace from the handler through the signal frame, named
// from the noted symbols (the system's own symboliser takes the loader's
// lock). The unwinder reads the interrupted stack, so that stack must be
// readable first.
void native_backtrace(safe_text& out, uintptr_t sp) {
    out.put("  native backtrace:\n");
    if (sp && !stack_readable(sp)) {
        out.put("    (the stack at the fault cannot be read)\n");
        return;
    }
    void* frames[k_backtrace_frames];
    const int n = backtrace(frames, k_backtrace_frames);
    for (int i = 0; i < n; i++) {
        const uintptr_t a = reinterpret_cast<uintptr_t>(frames[i]);
        host_symbol s;
        out.put("    ");
        if (host_symbol_lookup(a, &s)) {
            out.put(s.image).put('(');
            if (s.name) put_named(out, s, a);
            out.put(") ");
        }
        out.put('[').ptr(frames[i]).put("]\n");
    }
}

[[noreturn]] RECOMP_SIGNAL_SAFE_EXIT void crash_report(int signal, const siginfo_t* info, const ucontext_t* uc) {
    const uintptr_t fault = info ? reinterpret_cast<uintptr_t>(info->si_addr) : 0;
    char buf[512];
    safe_text out(2, buf, sizeof buf);
    out.put("[CRASH] signal ").sdec(signal).put(" (si_code ").sdec(info ? info->si_code : 0).put(": ");
    out.put(signal_text(signal, info ? info->si_code : 0)).put("), fault addr=0x").hex(fault).put('\n');
    const uintptr_t pc = context_pc(uc);
    if (pc) {
        uint32_t word;
        out.put("  faulting instruction at ").ptr(reinterpret_cast<void*>(pc)).put(": ");
        if (host_read_own_u32(reinterpret_cast<const void*>(pc), &word))
            out.hex8(word);
        else
            out.put("(not readable)");
        put_symbol(out, pc, "  in ", nullptr);
        out.put('\n');
    }
    thread_table(out);
    out.flush();
    report_bad_pointer(fault);
    out.put("  Xbox regs: eax=0x").hex8(g_eax).put(" ecx=0x").hex8(g_ecx).put(" edx=0x").hex8(g_edx);
    out.put(" esp=0x").hex8(g_esp).put('\n');
    out.put("  Xbox regs: ebx=0x").hex8(g_ebx).put(" esi=0x").hex8(g_esi).put(" edi=0x").hex8(g_edi).put('\n');
    out.put("  Xbox VA of fault: 0x").hex8(uint32_t(fault - reinterpret_cast<uintptr_t>(g_xbox_mem_offset))).put('\n');
    out.flush();  // before the source runs: it is not this report's code
    uint32_t (*top)() = s_stack_top.load(relaxed);
    out.put("  thread stack top: 0x").hex8(top ? top() : 0).put(" (0 = main thread)\n");
    out.flush();
    print_guest_context();
    // The feedback files are written before the host stack is walked, the
    // one step that trusts memory it has not read first; their report line
    // keeps its place further down. Before the run knows its save folder
    // there is nowhere to write them.
    const bool feedback = recomp_icall_feedback_ready();
    if (feedback) recomp_icall_feedback_write(k_icall_feedback_name, &s_feedback);
    if (uc) {
        out.put("  native RIP=").ptr(reinterpret_cast<void*>(pc));
        put_symbol(out, pc, " in ", nullptr);
        out.put('\n');
        native_stack(out, context_sp(uc));
    }
    native_backtrace(out, context_sp(uc));
    out.flush();
    recomp_icallv_dump();
    if (feedback) recomp_icall_feedback_say(s_feedback);
    _exit(k_crash_status);
}

}  // namespace

RECOMP_SIGNAL_SAFE_EXIT void segv_handler(int signal, siginfo_t* info, void* context) {
    if (t_in_handler) _exit(k_crash_status);
    t_in_handler = true;
    const int saved_errno = errno;
    const ucontext_t* uc = static_cast<const ucontext_t*>(context);
    if (uc && info && signal == SIGSEGV && info->si_code == SEGV_ACCERR && recomp_trap_pages_armed()) {
        // Threads that write to one alias page at once all fault: the first
        // reports and opens it, the others write again once it is open.
        const int alias = recomp_trap_alias_of(info->si_addr);
        const recomp_trap_turn turn = alias >= 0 ? recomp_trap_claim(alias) : recomp_trap_turn::crash;
        if ((turn == recomp_trap_turn::first &&
             let_trap_write_through(alias, reinterpret_cast<uintptr_t>(info->si_addr), uc)) ||
            turn == recomp_trap_turn::retry) {
            errno = saved_errno;
            t_in_handler = false;
            return;
        }
    }
    long none = 0;
    if (!s_reporter.compare_exchange_strong(none, long(syscall(SYS_gettid)))) wait_for_the_report();
    crash_report(signal, info, uc);
}

void report_bad_pointer(uintptr_t fault) {
    if (!g_xbox_mem_offset) return;
    const uint32_t d = uint32_t(fault - reinterpret_cast<uintptr_t>(g_xbox_mem_offset));
    const uint32_t regs[] = {d, g_eax, g_ecx, g_edx, g_ebx, g_esi, g_edi};
    uint32_t wild[k_candidates];
    int found[k_candidates] = {};
    int n = 0;
    for (uint32_t v : regs) {
        if (v < k_guest_ram_view) continue;
        bool again = false;
        for (int i = 0; i < n; i++) again = again || wild[i] == v;
        if (!again && n < k_candidates) wild[n++] = v;
    }
    if (n == 0) return;
    char buf[512];
    safe_text out(2, buf, sizeof buf);
    // Only RAM that is backed is scanned: a short RAM (or one the object
    // could not back) ends the scan where reads stop.
    const uint64_t end = g_memory_size && g_memory_size < k_guest_ram_view ? g_memory_size : k_guest_ram_view;
    int reports = 0;
    for (uint64_t chunk = k_scan_from; chunk + 4 <= end && reports < k_scan_reports; chunk += sizeof s_scan) {
        const size_t want = size_t(end - chunk < sizeof s_scan ? end - chunk : sizeof s_scan);
        const size_t got = host_read_own(s_scan, g_xbox_mem_offset + chunk, want);
        for (size_t off = 0; off + 4 <= got && reports < k_scan_reports; off += 4) {
            uint32_t w;
            memcpy(&w, s_scan + off, 4);
            int c = 0;
            while (c < n && !(wild[c] == w && found[c] < k_reports_per_value)) c++;
            if (c == n) continue;
            const uint32_t at = uint32_t(chunk + off);
            out.put("  ").hex8(w).put(" is stored at guest 0x").hex8(at).put('\n');
            if (found[c]++ < k_dumps_per_value) {
                uint32_t from = at - 48;
                if (uint64_t(from) + 64 > k_guest_ram_view) from = 0;
                for (uint32_t row = 0; row < 64; row += 16) {
                    out.put("    +").hex(from + row, 4).put(':');
                    for (uint32_t k = 0; k < 16; k += 4) {
                        uint32_t v = 0;
                        guest_word(from + row + k, &v);
                        out.put(' ').hex8(v);
                    }
                    out.put('\n');
                }
            }
            reports++;
        }
        if (got < want) break;
    }
    for (int c = 0; c < n; c++)
        if (found[c] == 0)
            out.put("  ").hex8(wild[c]).put(" is not stored anywhere in guest RAM -- it was computed, not loaded\n");
    out.flush();
}

void print_guest_context() {
    char buf[512];
    safe_text out(2, buf, sizeof buf);
    out.put("  guest stack (return addresses, innermost first):\n");
    guest_stack_walk(out, k_stack_walk_lines);
    out.flush();
}

void recomp_crash_set_stack_top_source(uint32_t (*source)()) { s_stack_top.store(source, relaxed); }

namespace {
void give_thread_a_signal_stack() { host_signal_stack_install(); }
}  // namespace

void recomp_crash_install() {
    host_symbols_note_images();
    // The first backtrace loads the unwinder (and allocates): done here, so
    // the handler's one finds it ready.
    void* warm[2];
    backtrace(warm, 2);
    host_signal_stack_install();
    host_set_thread_start_hook(give_thread_a_signal_stack);
    struct sigaction crash {};
    crash.sa_sigaction = segv_handler;
    // On the thread's own signal stack; not blocked while it runs, so that a
    // fault inside the report reaches the handler again and ends the process.
    crash.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&crash.sa_mask);
    sigaction(SIGSEGV, &crash, nullptr);
    sigaction(SIGBUS, &crash, nullptr);
    sigaction(SIGILL, &crash, nullptr);
}
