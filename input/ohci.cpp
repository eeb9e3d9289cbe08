#include "input/ohci.h"

#include "core/dispatch.h"
#include "core/fp_check.h"
#include "core/guest_cpu.h"
#include "core/guest_space.h"
#include "core/guest_span.h"
#include "host/log_budget.h"
#include "host/switches.h"
#include "host/thread_start.h"
#include "input/usb_gamepad.h"
#include "kernel/guest_cs.h"
#include "kernel/guest_lock.h"
#include "kernel/guest_stack.h"
#include "kernel/guest_threads.h"
#include "kernel/interrupts.h"
#include "platform/threads.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

usb_setup_packet g_setup;
uint8_t g_setup_pending;
int g_setup_sent;

namespace {

constexpr auto relaxed = std::memory_order_relaxed;

// One controller. The registers are written by guest threads through the
// router and by the controller thread with no lock between them, so every
// change is one atomic read-modify-write: a write-1-to-clear by the game
// and a bit the thread sets never undo one another.
struct ohci_hc {
    uint32_t base = 0;
    std::atomic<uint32_t> regs[k_ohci_registers];
    std::atomic<uint32_t> reads{0}, writes{0}, undecoded{0};
    // HcInterruptStatus writes: whether the game has cleared anything
    // since the thread last delivered.
    std::atomic<uint32_t> status_writes{0};
    int index = 0;
};

ohci_hc s_hc[2];
std::atomic<uint8_t> s_enabled{0};
std::atomic<bool> s_trace{false};
log_counter s_read_lines, s_write_lines, s_irq_lines, s_no_translation_lines, s_no_stack_lines, s_refused_lines;
std::atomic<int> s_thread_phase{0};

constexpr uint32_t k_reset[k_ohci_registers] = {
    0x00000010, 0, 0, 0,          0,          0,          0, 0, 0,          0,          0, 0, 0,
    0x27782EDF, 0, 0, 0x00003E67, 0x00000628, 0x00000202, 0, 0, 0x00000100, 0x00000100, 0, 0,
};
static_assert(k_reset[k_hc_fm_interval / 4] == 0x27782EDF && k_reset[k_hc_rh_port_status2 / 4] == 0x100);

constexpr uint32_t k_last_offset = 0x63;
constexpr uint32_t k_contiguous_size = 64u << 20;
constexpr int k_list_max = 63;  // EDs per list, TDs per ED
constexpr int k_periodic_entries = 32;
constexpr uint32_t k_tick_ms = 20;
constexpr uint32_t k_trace_every = 50;

ohci_services s_services = ohci_real_services();

std::atomic<uint32_t>& reg(ohci_hc& h, uint32_t offset) { return h.regs[offset / 4]; }

ohci_hc* controller_of(uint32_t address) {
    for (ohci_hc& h : s_hc)
        if (address - h.base < k_ohci_window) return &h;
    return nullptr;
}

void log_flush(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---- guest memory: the address rule ----

std::atomic<uint32_t> s_refused{0};

// The address rule, in 64 bits: 0 never; guest RAM when the whole access
// lies within the mapped size; the contiguous window within its 64 MB.
bool in_rule(uint64_t address, uint64_t length) {
    if (address == 0 || address + length > (uint64_t(1) << 32) || !xbox_GetMemoryOffset()) return false;
    if (address < k_guest_contiguous) return address + length <= xbox_GetMappedSize();
    return address - k_guest_contiguous + length <= k_contiguous_size;
}

// Within the rule, and allowed by the pages' marks: the game can make its
// own pages read-only or no-access (MmSetAddressProtect), and the host may
// then not store there, or not even read. What the marks refuse is counted
// and the first few are named.
bool reachable(uint64_t address, uint64_t length, bool write) {
    if (!in_rule(address, length)) return false;
    const uint32_t a = uint32_t(address);
    if (write ? guest_data_span_writable(a, length) : guest_data_span_ok(a, length)) return true;
    s_refused.fetch_add(1, relaxed);
    if (s_refused_lines.take(8))
        log_flush("  [OHCI0] %u bytes at 0x%08X lie in a page the game protected: not %s\n", unsigned(length), a,
                  write ? "written" : "read");
    return false;
}
bool readable(uint64_t address, uint64_t length) { return reachable(address, length, false); }
bool writable(uint64_t address, uint64_t length) { return reachable(address, length, true); }

// A word at base + offset, the sum taken in 64 bits: a base near the top of
// the space reaches nothing past it (never guest page 0 by wrapping).
uint32_t read32(uint32_t base, uint32_t offset = 0) {
    uint32_t v = 0;
    const uint64_t at = uint64_t(base) + offset;
    if (readable(at, 4)) memcpy(&v, xbox_GetMemoryOffset() + at, 4);
    return v;
}

void write32(uint32_t base, uint32_t offset, uint32_t value) {
    const uint64_t at = uint64_t(base) + offset;
    if (writable(at, 4)) memcpy(xbox_GetMemoryOffset() + at, &value, 4);
}
void write32(uint32_t address, uint32_t value) { write32(address, 0, value); }

bool copy_out(uint32_t address, const uint8_t* bytes, uint32_t n) {
    if (!writable(address, n)) return false;
    memcpy(xbox_GetMemoryOffset() + address, bytes, n);
    return true;
}

// ---- registers ----

void update(std::atomic<uint32_t>& r, uint32_t (*change)(uint32_t old, uint32_t value), uint32_t value) {
    uint32_t old = r.load(relaxed);
    while (!r.compare_exchange_weak(old, change(old, value), std::memory_order_acq_rel, relaxed)) {}
}

// The six steps of a root-hub port write; the reset completes at once.
uint32_t port_after(uint32_t o, uint32_t v) {
    uint32_t p = o;
    if (v & 0x1) p &= ~0x2u;
    if ((v & 0x2) && (p & 0x1)) p |= 0x2;
    if (v & 0x100) p |= 0x100;
    if (v & 0x200) p &= ~0x100u;
    if (v & 0x10) {
        if (p & 0x1) p |= 0x2;
        p |= 1u << 20;
    }
    return p & ~(v & 0xFFFF0000u);
}

void write_register(ohci_hc& h, uint32_t off, uint32_t value, int width) {
    std::atomic<uint32_t>& r = reg(h, off);
    switch (off & ~3u) {
    case k_hc_revision:
    case k_hc_fm_remaining:
    case k_hc_fm_number: return;
    case k_hc_command_status:
        if ((r.fetch_or(value, std::memory_order_acq_rel) | value) & 1) {
            // A controller reset: the reset state, no interrupts.
            r.fetch_and(~1u, std::memory_order_acq_rel);
            reg(h, k_hc_control).fetch_and(~k_ohci_state_bits, std::memory_order_acq_rel);
            reg(h, k_hc_interrupt_status).store(0, std::memory_order_release);
            reg(h, k_hc_interrupt_enable).store(0, std::memory_order_release);
        }
        return;
    case k_hc_interrupt_status:
        r.fetch_and(~value, std::memory_order_acq_rel);
        h.status_writes.fetch_add(1, std::memory_order_acq_rel);
        return;
    case k_hc_interrupt_enable: r.fetch_or(value, std::memory_order_acq_rel); return;
    case k_hc_interrupt_disable: reg(h, k_hc_interrupt_enable).fetch_and(~value, std::memory_order_acq_rel); return;
    case k_hc_rh_descriptor_a:
        update(
            r, [](uint32_t o, uint32_t v) { return (v & ~0xFFu) | (o & 0xFFu); }, value);
        return;
    case k_hc_rh_port_status1:
    case k_hc_rh_port_status2:
        update(r, port_after, value);
        if (value & 0x10) reg(h, k_hc_interrupt_status).fetch_or(k_ohci_root_hub_change, std::memory_order_acq_rel);
        return;
    default: break;
    }
    if (width >= 4) {
        r.store(value, std::memory_order_release);
        return;
    }
    const uint32_t shift = 8 * (off & 3);
    const uint32_t mask = uint32_t((width == 1 ? 0xFFull : 0xFFFFull) << shift);
    uint32_t old = r.load(relaxed);
    while (
        !r.compare_exchange_weak(old, (old & ~mask) | ((value << shift) & mask), std::memory_order_acq_rel, relaxed)) {}
}

// ---- the device's transfers ----

void log_flush(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fflush(stderr);
}

// Condition codes a TD is retired with: no error, a stalled endpoint, and
// data that could not be stored into (IN) or fetched from (SETUP) the
// game's buffer.
constexpr uint32_t k_cc_stall = 4, k_cc_buffer_overrun = 0xC, k_cc_buffer_underrun = 0xD;

// One TD; its condition code, with n and whether CBP stays.
struct td_outcome {
    uint32_t n = 0, cc = 0;
    bool cbp_stays = false;
};

td_outcome run_td(const ohci_hc& h, uint32_t endpoint, uint32_t control, uint32_t cbp, uint32_t len) {
    td_outcome o;
    const bool trace = s_trace.load(relaxed);
    switch ((control >> 19) & 3) {
    case 2:  // IN
        if (endpoint != 0) {
            uint8_t report[32];
            const int got = usb_gamepad_report(report, sizeof report);
            o.n = uint32_t(got) < len ? uint32_t(got) : len;
            // A buffer the report cannot be stored into is no transfer.
            if (o.n > 0 && !copy_out(cbp, report, o.n)) {
                o = {0, k_cc_buffer_overrun, true};
                break;
            }
        } else if (g_setup_pending != 1) {
            o.cbp_stays = true;
        } else {
            uint8_t answer[256];
            const int length = usb_gamepad_control(reinterpret_cast<const uint8_t*>(&g_setup), answer, sizeof answer);
            if (length < 0) {
                g_setup_pending = 0;
                o.cc = k_cc_stall;
                o.cbp_stays = true;
                break;
            }
            const int available = length - g_setup_sent > 0 ? length - g_setup_sent : 0;
            o.n = uint32_t(available) < len ? uint32_t(available) : len;
            if (o.n > 0 && !copy_out(cbp, answer + g_setup_sent, o.n)) {
                o = {0, k_cc_buffer_overrun, true};
                break;
            }
            g_setup_sent += int(o.n);
            if (trace)
                log_flush("  [OHCI%d] IN ep0 %d bytes (%u of %d)\n", h.index, int(o.n), unsigned(g_setup_sent), length);
        }
        break;
    case 1:  // OUT: taken and ignored, like the reserved code
    case 3:
        g_setup_pending = 0;
        o.n = len;
        break;
    default:  // SETUP
        if (len < 8) {
            if (!cbp) o.cbp_stays = true;
            break;
        }
        if (!readable(cbp, 8)) {
            // The packet cannot be fetched: the transfer ends in error.
            o = {0, k_cc_buffer_underrun, true};
            break;
        }
        memcpy(&g_setup, xbox_GetMemoryOffset() + cbp, 8);
        g_setup_pending = 1;
        g_setup_sent = 0;
        if (trace)
            log_flush("  [OHCI%d] SETUP %02X %02X value %04X index %04X len %u\n", h.index, g_setup.request_type,
                      g_setup.request, g_setup.value, g_setup.index, unsigned(g_setup.length));
        o.n = 8;
        break;
    }
    return o;
}

// ---- the controller's interrupt ----

const char* outcome_text(int r) { return r == 1 ? "claimed it" : r == 0 ? "declined it" : "not callable"; }

// The game's routine on vector 1, on a worker stack: -1 when nothing
// callable is connected, else bit 0 of its result.
int deliver(const ohci_hc& h) {
    const uint32_t object = s_services.connected_interrupt(k_vector_usb);
    const uint32_t routine = object ? read32(object) : 0;
    if (!routine) return -1;
    const recomp_func f = s_services.lookup(routine);
    if (!f) {
        if (s_no_translation_lines.take(1)) log_flush("  [OHCI%d] ISR 0x%08X has no translation\n", h.index, routine);
        return -1;
    }
    const int slot = s_services.worker_stack_alloc();
    if (slot < 0) {
        if (s_no_stack_lines.take(1)) log_flush("  [OHCI%d] no worker stack for the ISR\n", h.index);
        return -1;
    }
    const uint32_t context = read32(object, 4);
    g_eax = g_ecx = g_edx = g_ebx = g_esi = g_edi = 0;
    g_esp = s_services.worker_stack_claim(slot);
    for (const uint32_t word : {context, object, k_ohci_isr_return}) {
        g_esp -= 4;
        write32(g_esp, word);
    }
    // A time-slice point inside the routine must not hand the guest lock
    // over in the middle of an interrupt.
    t_in_callback++;
    f();
    t_in_callback--;
    s_services.worker_stack_free(slot);
    return int(g_eax & 1);
}

void trace_lists(const ohci_hc& h) {
    const uint32_t hcca = h.regs[k_hc_hcca / 4].load(relaxed);
    int entries = 0;
    for (int i = 0; hcca && i < k_periodic_entries; i++)
        if (read32(hcca, 4 * uint32_t(i)) > 15) entries++;
    const uint32_t head = h.regs[k_hc_control_head_ed / 4].load(relaxed) & ~0xFu;
    const bool reachable = in_rule(head, 16);
    fprintf(stderr, "  [OHCI%d] control=%08X headED=%08X (%s) hcca=%08X %d/32 interrupt entries\n", h.index,
            h.regs[k_hc_control / 4].load(relaxed), head, reachable ? "reachable" : "unreachable", hcca, entries);
    if (reachable)
        fprintf(stderr, "  [OHCI%d]   ED: %08X %08X %08X %08X\n", h.index, read32(head), read32(head, 4),
                read32(head, 8), read32(head, 12));
    fflush(stderr);
}

// Steps 4 to 8 of a tick, under the guest lock: false ends the thread.
bool tick_locked(ohci_hc& h, ohci_thread_state& st) {
    if (s_trace.load(relaxed) && st.traced_ticks++ % k_trace_every == 0) trace_lists(h);
    const uint32_t control = reg(h, k_hc_control).load(std::memory_order_acquire);
    const uint32_t hcca = reg(h, k_hc_hcca).load(std::memory_order_acquire);
    // One done queue for the tick: the periodic pass continues the control
    // pass's, so nothing the control pass retired is lost when both retire.
    uint32_t done = 0;
    int count = 0;
    const uint32_t head = reg(h, k_hc_control_head_ed).load(std::memory_order_acquire) & ~0xFu;
    if ((control & k_ohci_control_enable) && in_rule(head, 16)) {
        ohci_run_ed_list(head, &done, &count);
        if (count > 0) reg(h, k_hc_command_status).fetch_and(~0x2u, std::memory_order_acq_rel);
    }
    // Only the thread changes the frame number: guest writes leave it.
    const uint32_t frame = (reg(h, k_hc_fm_number).load(std::memory_order_acquire) + 1) & 0xFFFF;
    reg(h, k_hc_fm_number).store(frame, std::memory_order_release);
    // An HCCA of 0 is one the game has not given yet: guest page 0 is
    // not it.
    if (hcca) write32(hcca, 0x80, frame);
    reg(h, k_hc_interrupt_status).fetch_or(k_ohci_start_of_frame, std::memory_order_acq_rel);
    if ((control & k_ohci_periodic_enable) && hcca && readable(hcca, 256)) {
        uint32_t seen[k_periodic_entries];
        int seen_count = 0;
        for (int i = 0; i < k_periodic_entries; i++) {
            const uint32_t ed = read32(hcca, 4 * uint32_t(i)) & ~0xFu;
            if (!ed) continue;
            bool again = false;
            for (int j = 0; j < seen_count && !again; j++) again = seen[j] == ed;
            if (again) continue;
            if (seen_count < k_periodic_entries) seen[seen_count++] = ed;
            ohci_run_ed_list(ed, &done, &count);
        }
    }
    if (count > 0) {
        if (hcca) write32(hcca, 0x84, done);
        reg(h, k_hc_done_head).store(done, std::memory_order_release);
        reg(h, k_hc_interrupt_status).fetch_or(k_ohci_writeback_done, std::memory_order_acq_rel);
    }

    const uint32_t enable = reg(h, k_hc_interrupt_enable).load(std::memory_order_acquire);
    const uint32_t pending = reg(h, k_hc_interrupt_status).load(std::memory_order_acquire) & enable & 0x7F;
    if (!pending) return true;
    // A repeat is the same status with no write of HcInterruptStatus by the
    // game since the last delivery: a polled endpoint that the routine
    // clears every tick gives the same value each time and is no repeat.
    const uint32_t writes = h.status_writes.load(std::memory_order_acquire);
    if (pending == st.last_pending && writes == st.status_writes) {
        if (++st.repeats > uint32_t(k_ohci_repeats_max)) {
            log_flush("  [OHCI0] status %08X delivered 200 times without being cleared; stopping\n", pending);
            return false;
        }
    } else {
        st.last_pending = pending;
        st.repeats = 0;
    }
    st.status_writes = writes;
    const uint32_t now = reg(h, k_hc_interrupt_enable).load(std::memory_order_acquire);
    if (!(now & k_ohci_master_enable) || !(now & pending)) return true;
    const int r = deliver(h);
    st.deliveries++;
    if (s_trace.load(relaxed) && s_irq_lines.take(20))
        log_flush("  [OHCI%d] raised %08X -> ISR %s\n", h.index, pending, outcome_text(r));
    return true;
}

uint32_t real_stack_claim(int slot) {
    const uint32_t top = xbox_worker_stack_top(slot);
    xbox_set_current_stack_range({k_worker_stack_base + uint32_t(slot) * k_worker_stack_size, top});
    return top;
}

}  // namespace

// ---- the interfaces ----

ohci_services ohci_real_services() {
    return {xbox_GetConnectedInterrupt, recomp_lookup,       xbox_worker_stack_alloc, xbox_worker_stack_free,
            real_stack_claim,           xbox_AllocThreadTib, xbox_guest_lock_acquire, xbox_guest_lock_release};
}

void ohci_set_services(const ohci_services& services) { s_services = services; }

void xbox_ohci_reset(bool trace) {
    for (int i = 0; i < 2; i++) {
        ohci_hc& h = s_hc[i];
        h.base = k_ohci_base[i];
        h.index = i;
        for (int r = 0; r < k_ohci_registers; r++) h.regs[r].store(k_reset[r], relaxed);
        h.reads.store(0, relaxed);
        h.writes.store(0, relaxed);
        h.undecoded.store(0, relaxed);
        h.status_writes.store(0, relaxed);
    }
    g_setup = {};
    g_setup_pending = 0;
    g_setup_sent = 0;
    s_trace.store(trace, relaxed);
    s_enabled.store(1, std::memory_order_release);
}

uint32_t xbox_ohci_register(int controller, uint32_t offset) {
    if (controller < 0 || controller > 1 || offset > 0x60) return 0;
    return s_hc[controller].regs[offset / 4].load(std::memory_order_acquire);
}

void xbox_OhciInit() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (!switch_present("RECOMP_USB")) return;
        xbox_ohci_reset(switch_present("RECOMP_USB_TRACE"));
        log_flush("  OHCI: two controllers at 0x%08X and 0x%08X, %d ports each, one device on HC0 port 1\n",
                  k_ohci_base[0], k_ohci_base[1], k_ohci_ports);
        HANDLE thread = CreateThread(nullptr, 0, ohci_thread, nullptr, 0, nullptr);
        if (!thread) {
            log_flush("  [OHCI0] could not start the controller thread; no transfers, no interrupts\n");
            return;
        }
        CloseHandle(thread);
    });
}

int xbox_OhciEnabled() { return s_enabled.load(std::memory_order_acquire); }

int xbox_OhciOwnsAddress(uint32_t address) { return xbox_OhciEnabled() && controller_of(address) ? 1 : 0; }

int xbox_OhciHandleMmio() { return 0; }

uint32_t xbox_OhciRead(uint32_t address, int width) {
    if (!xbox_OhciEnabled()) return 0;
    ohci_hc* h = controller_of(address);
    if (!h) return 0;
    const uint32_t off = address - h->base;
    uint32_t value = off <= k_last_offset ? h->regs[off / 4].load(std::memory_order_acquire) : 0;
    // Guest threads reach the registers one at a time, under the guest
    // lock: a plain increment of the counter (no locked instruction) is
    // enough, and is what keeps a register read cheap.
    const uint32_t reads = h->reads.load(relaxed) + 1;
    h->reads.store(reads, relaxed);
    if ((off & ~3u) == k_hc_fm_remaining) value = (reads * 977) & 0x3FFF;
    if ((off & ~3u) == k_hc_fm_number) value = (reads >> 3) & 0xFFFF;
    const uint32_t shift = 8 * (off & 3);
    uint32_t result = value;
    if (width == 1)
        result = (value >> shift) & 0xFF;
    else if (width == 2)
        result = (value >> shift) & 0xFFFF;
    else if (width == 3)
        result = value >> shift;
    if (s_trace.load(relaxed) && s_read_lines.take(600))
        log_flush("  [OHCI%d] read  +0x%02X = %08X\n", h->index, off, result);
    return result;
}

void xbox_OhciWrite(uint32_t address, uint32_t value, int width) {
    if (!xbox_OhciEnabled()) return;
    ohci_hc* h = controller_of(address);
    if (!h) return;
    const uint32_t off = address - h->base;
    h->writes.store(h->writes.load(relaxed) + 1, relaxed);
    if (off > k_last_offset) return;
    if (s_trace.load(relaxed) && s_write_lines.take(600))
        log_flush("  [OHCI%d] write +0x%02X = %08X\n", h->index, off, value);
    write_register(*h, off, value, width);
}

void xbox_OhciReport() {
    if (!xbox_OhciEnabled()) return;
    for (const ohci_hc& h : s_hc)
        fprintf(stderr, "  [OHCI%d] %u reads, %u writes, %u undecoded; HcControl=%08X HcIntStatus=%08X port1=%08X\n",
                h.index, h.reads.load(relaxed), h.writes.load(relaxed), h.undecoded.load(relaxed),
                h.regs[k_hc_control / 4].load(relaxed), h.regs[k_hc_interrupt_status / 4].load(relaxed),
                h.regs[k_hc_rh_port_status1 / 4].load(relaxed));
    fflush(stderr);
}

void ohci_run_ed_list(uint32_t head, uint32_t* done_head, int* count) {
    const ohci_hc& h = s_hc[0];
    uint32_t ed = head;
    for (int e = 0; e < k_list_max && in_rule(ed, 16) && readable(ed, 16); e++) {
        const uint32_t ed_control = read32(ed), tail = read32(ed, 4) & ~0xFu;
        uint32_t head_p = read32(ed, 8);
        const uint32_t endpoint = (ed_control >> 7) & 0xF;
        // An ED whose head cannot be written back could not keep its place:
        // its TDs would be retired again at every tick. It is passed over.
        if (!(ed_control & (1u << 14)) && !(head_p & 1) && writable(ed + 8, 4)) {
            for (int t = 0; t < k_list_max; t++) {
                const uint32_t td = head_p & ~0xFu;
                if (td == tail || !in_rule(td, 16)) break;
                // A TD the controller may not read and write back cannot be
                // retired: the ED halts there.
                if (!writable(td, 16)) {
                    head_p |= 1;
                    break;
                }
                const uint32_t control = read32(td), cbp = read32(td, 4), next = read32(td, 8) & ~0xFu,
                               be = read32(td, 12);
                const uint32_t len = cbp - 1 < be ? be - cbp + 1 : 0;
                const td_outcome o = run_td(h, endpoint, control, cbp, len);
                if (!o.cbp_stays) write32(td, 4, o.n < len ? cbp + o.n : 0);
                write32(td, (control & 0x0FFFFFFF) | o.cc << 28);
                write32(td, 8, *done_head);
                *done_head = td;
                ++*count;
                head_p = next | (head_p & 2);
                if (o.cc) {
                    head_p |= 1;
                    break;
                }
            }
            write32(ed, 8, head_p);
        }
        ed = read32(ed, 12) & ~0xFu;
    }
}

bool ohci_tick(ohci_thread_state& st) {
    ohci_hc& h = s_hc[0];
    if ((reg(h, k_hc_control).load(std::memory_order_acquire) & k_ohci_state_bits) != k_ohci_operational)
        return ++st.idle_ticks <= uint32_t(k_ohci_idle_ticks_max);
    const uint32_t enable = reg(h, k_hc_interrupt_enable).load(std::memory_order_acquire);
    if (!(enable & k_ohci_master_enable)) return true;
    if (!st.arrived && (enable & k_ohci_root_hub_change)) {
        reg(h, k_hc_rh_port_status1).fetch_or(0x00010001, std::memory_order_acq_rel);
        reg(h, k_hc_interrupt_status).fetch_or(k_ohci_root_hub_change, std::memory_order_acq_rel);
        log_flush("  [OHCI0] operational after %u ms; device arriving on port 1\n", st.idle_ticks * k_tick_ms);
        st.arrived = true;
    }
    // The walk reads and writes the game's descriptors and the routine is
    // translated code: both run as a guest thread would, under the lock.
    s_services.lock_acquire();
    const bool go_on = tick_locked(h, st);
    s_services.lock_release();
    return go_on;
}

uint32_t ohci_thread(void*) {
    host_name_thread("usb-ohci");
    s_thread_phase.store(1, std::memory_order_release);
    const uint32_t tib = s_services.alloc_tib();
    if (!tib) {
        log_flush("  [OHCI0] no TIB for the controller thread; not delivering interrupts\n");
        s_thread_phase.store(2, std::memory_order_release);
        return 0;
    }
    g_fs_base = tib;
    ohci_thread_state st;
    for (;;) {
        // Without the lock: the sleep and the reports, which never take it.
        Sleep(k_tick_ms);
        xbox_guest_lock_report();
        xbox_guest_lock_stats();
        xbox_guest_cs_report();
        recomp_fp_report();
        if (!ohci_tick(st)) break;
    }
    s_thread_phase.store(2, std::memory_order_release);
    return 0;
}

int ohci_thread_phase() { return s_thread_phase.load(std::memory_order_acquire); }

uint32_t xbox_ohci_refused() { return s_refused.load(relaxed); }
