#include "program/watchdog.h"

#include "core/calls.h"
#include "core/guest_cpu.h"
#include "core/guest_space.h"
#include "core/guest_span.h"
#include "core/instrumentation.h"
#include "core/safe_text.h"
#include "host/self_memory.h"
#include "host/switches.h"
#include "host/thread_sampler.h"
#include "host/thread_start.h"
#include "platform/handles.h"
#include "platform/threads.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr auto relaxed = std::memory_order_relaxed;
constexpr long k_max_secs = 4000000;  // what a 32-bit count of milliseconds holds
constexpr uint32_t k_peek_lo = 0x10000, k_peek_hi = 0x4000000;
constexpr size_t k_peek_text = 255;
constexpr int k_stack_words = 400;
// The guest stacks: the runtime's worker stacks and the first thread's.
constexpr uint32_t k_stacks_lo = k_guest_worker_stacks, k_stacks_hi = k_guest_initial_esp;
constexpr int k_stop_timeout_ms = 1000;

std::atomic<int> s_watchdog_secs{0};

// The watched thread: its system id and the addresses of its guest ESP,
// EAX, ECX, EDX, EBX, ESI and EDI (its thread-locals), kept when it started
// the watchdog, before the watchdog thread was made.
pid_t s_watched_tid;
const uint32_t* s_watched_regs[7];
// Cleared as the watched thread ends, before its thread-locals go: while
// the thread is stopped and this is still set, they are its own.
std::atomic<bool> s_watched_alive{false};
struct watched_end {
    ~watched_end() { s_watched_alive.store(false, std::memory_order_release); }
};
// What the thread last published at its time-slice points (a static, so it
// is there however long the thread lives): the registers when the thread
// has ended or cannot be stopped.
recomp_register_record s_published;

// The guest state the report shows, taken at one moment.
struct snapshot {
    uint32_t regs[7];  // esp, eax, ecx, edx, ebx, esi, edi
    uint32_t stack[k_stack_words];
    int words;
    bool taken;
};

// The words of the guest stacks from esp upward, up to 400, while the
// address lies in them; reads that cannot fault.
int read_stack(uint32_t esp, uint32_t* out) {
    if (esp == 0 || esp < k_stacks_lo || esp >= k_stacks_hi || !g_xbox_mem_offset || !guest_span_ok(esp, 4)) return 0;
    uint32_t words = (k_stacks_hi - esp + 3) / 4;
    if (words > uint32_t(k_stack_words)) words = k_stack_words;
    return int(host_read_own(out, g_xbox_mem_offset + esp, words * 4) / 4);
}

// Runs while the watched thread holds still.
void take(void* argument) {
    snapshot& s = *static_cast<snapshot*>(argument);
    if (!s_watched_alive.load(std::memory_order_acquire)) return;
    for (int i = 0; i < 7; i++)
        if (!host_read_own_u32(s_watched_regs[i], &s.regs[i])) return;
    s.words = read_stack(s.regs[0], s.stack);
    s.taken = true;
}

void take_snapshot(snapshot* s) {
    *s = snapshot{};
    if (host_inspect_stopped_thread(s_watched_tid, take, s, k_stop_timeout_ms) && s->taken) return;
    const std::atomic<uint32_t>* published[7] = {&s_published.esp, &s_published.eax, &s_published.ecx, &s_published.edx,
                                                 &s_published.ebx, &s_published.esi, &s_published.edi};
    for (int i = 0; i < 7; i++) s->regs[i] = published[i]->load(relaxed);
    s->words = read_stack(s->regs[0], s->stack);
}

// RECOMP_PEEK: guest addresses (decimal, 0x hexadecimal, leading-0 octal)
// separated by single commas, up to the first text that is not a number;
// those in [0x10000, 0x4000000) are shown.
void put_peeks(safe_text& out) {
    if (!switch_given("RECOMP_PEEK")) return;
    char copy[k_peek_text + 1];
    strncpy(copy, switch_text("RECOMP_PEEK"), k_peek_text);
    copy[k_peek_text] = '\0';
    out.put("  peek:");
    const char* p = copy;
    while (*p) {
        if (*p == '-' || *p == '+' || *p == ' ') break;
        char* end = nullptr;
        const unsigned long a = strtoul(p, &end, 0);
        if (end == p) break;
        uint32_t w;
        if (a >= k_peek_lo && a < k_peek_hi && guest_span_ok(uint32_t(a), 4) &&
            host_read_own_u32(g_xbox_mem_offset + a, &w))
            out.put(" [").hex8(uint32_t(a)).put("]=").hex8(w);
        p = end;
        if (*p == ',') p++;
    }
    out.put('\n');
}

// The report is put together in a buffer of its own and written with
// write(): another thread may hold standard error's lock (a hung run may
// well be stuck inside a print), and the watchdog must end the run anyway.
char s_report[32 << 10];
snapshot s_snapshot;

}  // namespace

void xbox_WatchdogStart() {
    if (!switch_given("RECOMP_WATCHDOG_SECS")) return;
    const long long secs = switch_number("RECOMP_WATCHDOG_SECS", 0, 0, k_max_secs, switch_outside::takes_nearer_end);
    if (secs <= 0) return;
    // One watchdog a run: a second start would change what the first reads.
    int none = 0;
    if (!s_watchdog_secs.compare_exchange_strong(none, int(secs), relaxed)) return;
    static thread_local watched_end end_of_the_watched_thread;
    (void)&end_of_the_watched_thread;
    s_watched_tid = host_thread_tid();
    const uint32_t* regs[7] = {&g_esp, &g_eax, &g_ecx, &g_edx, &g_ebx, &g_esi, &g_edi};
    memcpy(s_watched_regs, regs, sizeof regs);
    s_watched_alive.store(true, std::memory_order_release);
    recomp_publish_registers(&s_published);
    if (HANDLE h = CreateThread(nullptr, 0, xbox_watchdog_thread, nullptr, 0, nullptr)) CloseHandle(h);
}

DWORD xbox_watchdog_thread(void*) {
    host_name_thread("watchdog");
    const int secs = s_watchdog_secs.load(relaxed);
    Sleep(DWORD(secs) * 1000u);
    snapshot& s = s_snapshot;
    take_snapshot(&s);
    safe_text out(2, s_report, sizeof s_report);
    out.put("[WATCHDOG] no exit after ").dec(unsigned(secs)).put("s; guest esp=0x").hex8(s.regs[0]).put('\n');
    out.put("  regs: eax=").hex8(s.regs[1]).put(" ecx=").hex8(s.regs[2]).put(" edx=").hex8(s.regs[3]);
    out.put(" ebx=").hex8(s.regs[4]).put(" esi=").hex8(s.regs[5]).put(" edi=").hex8(s.regs[6]).put('\n');
    out.put("  icalls so far: ").dec(g_icall_count.load(relaxed)).put('\n');
    out.put("  recent ICALL targets:");
    const uint32_t idx = g_icall_trace_idx.load(relaxed);
    for (uint32_t k = 0; k < 16; k++) out.put(' ').hex8(g_icall_trace[(idx + k) & 15].load(relaxed));
    out.put('\n');
    put_peeks(out);
    for (int k = 0; k < s.words; k++)
        out.put("    GS ").hex8(s.regs[0] + 4 * uint32_t(k)).put(' ').hex8(s.stack[k]).put('\n');
    // What others left in standard error's buffer goes first, unless its
    // lock is held.
    if (ftrylockfile(stderr) == 0) {
        fflush_unlocked(stderr);
        funlockfile(stderr);
    }
    out.flush();
    // Ends at once, as _exit does; the system call itself, since the thread
    // checker's _exit first flushes the standard streams and would wait for
    // ever on the lock that a hung thread holds.
    syscall(SYS_exit_group, k_watchdog_status);
    _exit(k_watchdog_status);
}
