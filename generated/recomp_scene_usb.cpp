// Test title, usb scene: a small host-controller driver as a game's USB
// stack runs one. The title checks that controller 0 answers (HcRevision
// 0x10), connects a routine on vector 1, resets the controller, places a
// 256-byte HCCA and its descriptors in contiguous memory, enables the
// master, root-hub, write-back and start-of-frame interrupts and sets the
// controller operational with the control and periodic lists. When the
// device has arrived on port 1 it resets the port and enumerates it (the
// device descriptor's first 8 bytes, then all 18, SET_ADDRESS 1, the
// configuration's 9 bytes, then its total length, SET_CONFIGURATION 1),
// then queues an interrupt-IN TD on endpoint 1 from every periodic entry.
// Its routine takes the done queue, keeps the last report, queues the TD
// again and clears the status bits it handled. The scene waits until a
// report showed start and a later one A.
//
// The block (U = 0x257000): +0x00 the interrupt object, +0x40 the
// routine's runs, +0x44 the last status it saw, +0x48 a 10 ms interval,
// +0x50 the contiguous memory, +0x54 KeConnectInterrupt's result, +0x58
// the enumeration's steps that held, +0x5C the last report's buttons and
// +0x5E its A, +0x60 a report showed start, +0x64 a later one showed A,
// +0x68 the scene's result (1 passed, 2 no controller answered), +0x6C the
// reports taken.
//
// The contiguous memory (M): +0x000 the HCCA, +0x100 the control ED,
// +0x110 the interrupt ED, +0x120 the control TDs and +0x160 their tail,
// +0x180 the interrupt TD and +0x190 its tail, +0x200 the SETUP packet,
// +0x300 the data stage's buffer, +0x400 the report's.
#include "core/translated.h"
#include "generated/recomp_funcs.h"

namespace {

constexpr uint32_t U = 0x00257000;
constexpr uint32_t k_KeInitializeInterrupt = 0x001C4058, k_KeConnectInterrupt = 0x001C405C,
                   k_KeDisconnectInterrupt = 0x001C4060, k_KeDelayExecutionThread = 0x001C4068,
                   k_MmAllocateContiguousMemory = 0x001C4094, k_MmFreeContiguousMemory = 0x001C4098;
// Controller 0's registers.
constexpr uint32_t k_hc = 0xFED00000;
constexpr uint32_t k_revision = k_hc + 0x00, k_control = k_hc + 0x04, k_command = k_hc + 0x08, k_status = k_hc + 0x0C,
                   k_enable = k_hc + 0x10, k_disable = k_hc + 0x14, k_hcca = k_hc + 0x18, k_control_head = k_hc + 0x20,
                   k_port1 = k_hc + 0x54;
constexpr uint32_t k_memory = 0x1000;
constexpr uint32_t k_ed_control = 0x100, k_ed_interrupt = 0x110, k_td0 = 0x120, k_td1 = 0x130, k_td2 = 0x140,
                   k_td_tail = 0x160, k_td_report = 0x180, k_td_report_tail = 0x190, k_setup = 0x200, k_data = 0x300,
                   k_report = 0x400;
// TD control words: "not accessed" and the PID.
constexpr uint32_t k_pid_setup = 0xF0000000, k_pid_out = 0xF0080000, k_pid_in = 0xF0100000;
// The waits, in 10 ms steps; each ends as soon as the controller has
// answered, so they only bound a run that fails. A checked build on a busy
// machine runs the controller's frames late.
constexpr uint32_t k_wait_ticks = 500, k_report_wait_ticks = 800;

void sleep_10ms() {
    recomp_push32(U + 0x48);
    recomp_push32(0);
    recomp_push32(0);
    recomp_icall(recomp_load32(k_KeDelayExecutionThread), 0x00012C0A);
}

void td(uint32_t at, uint32_t control, uint32_t cbp, uint32_t next, uint32_t be) {
    recomp_store32(at, control);
    recomp_store32(at + 4, cbp);
    recomp_store32(at + 8, next);
    recomp_store32(at + 12, be);
}

void setup_packet(uint32_t m, uint32_t w0, uint32_t w1) {
    recomp_store32(m + k_setup, w0);
    recomp_store32(m + k_setup + 4, w1);
}

}  // namespace

// 00012C80: one control transfer on the control ED (M in EDI, the SETUP
// packet at M+200h): the data stage's length in EDX (0: none). EAX = 1 when
// the ED reached its tail without a halt.
void sub_00012C80() {
    recomp_push32(g_esi);
    g_esi = g_edi + k_ed_control;
    for (g_eax = 0; g_eax < 64; g_eax += 4) recomp_store32(g_edi + k_data + g_eax, 0);
    td(g_edi + k_td0, k_pid_setup, g_edi + k_setup, g_edi + k_td1, g_edi + k_setup + 7);
    if (g_edx != 0) {
        td(g_edi + k_td1, k_pid_in, g_edi + k_data, g_edi + k_td2, g_edi + k_data + g_edx - 1);
        td(g_edi + k_td2, k_pid_out, 0, g_edi + k_td_tail, 0);
    } else {
        td(g_edi + k_td1, k_pid_in, 0, g_edi + k_td_tail, 0);
    }
    recomp_store32(g_esi + 4, g_edi + k_td_tail);
    recomp_store32(g_esi + 8, g_edi + k_td0);
    recomp_store32(k_command, 2);  // control list filled
    g_eax = 0;
    for (g_ecx = 0; g_ecx < k_wait_ticks; g_ecx++) {
        g_edx = recomp_load32(g_esi + 8);
        if (g_edx & 1) break;  // halted: a stall
        if ((g_edx & ~0xFu) == g_edi + k_td_tail) {
            g_eax = 1;
            break;
        }
        recomp_push32(g_ecx);
        sleep_10ms();
        g_ecx = recomp_pop32();
    }
    recomp_store32(g_esi + 8, g_edi + k_td_tail);
    g_esi = recomp_pop32();
    recomp_ret(0);
}

// 00012C00: the usb scene.
void sub_00012C00() {
    recomp_push32(g_esi);
    recomp_push32(g_edi);
    recomp_push32(g_ebx);
    for (g_eax = 0x40; g_eax < 0x70; g_eax += 4) recomp_store32(U + g_eax, 0);
    recomp_store64(U + 0x48, uint64_t(-100000LL));
    // A controller that answers: HcRevision 1.0.
    if ((recomp_load32(k_revision) & 0xFF) != 0x10) {
        recomp_store32(U + 0x68, 2);
        goto done;
    }
    recomp_push32(k_memory);
    recomp_icall(recomp_load32(k_MmAllocateContiguousMemory), 0x00012C2A);
    recomp_store32(U + 0x50, g_eax);
    if (g_eax == 0) goto done;
    g_edi = g_eax;
    for (g_eax = 0; g_eax < 0x500; g_eax += 4) recomp_store32(g_edi + g_eax, 0);
    // KeInitializeInterrupt(U, 00012D00, U, 1, 1, LevelSensitive, FALSE)
    recomp_push32(0);
    recomp_push32(0);
    recomp_push32(1);
    recomp_push32(1);
    recomp_push32(U);
    recomp_push32(0x00012D00);
    recomp_push32(U);
    recomp_icall(recomp_load32(k_KeInitializeInterrupt), 0x00012C50);
    recomp_push32(U);
    recomp_icall(recomp_load32(k_KeConnectInterrupt), 0x00012C5A);
    recomp_store32(U + 0x54, g_eax);
    // The controller reset, then the HCCA, the lists, the interrupts and
    // the operational state.
    recomp_store32(k_command, 1);
    recomp_store32(g_edi + k_ed_control, 0x00080000);  // address 0, endpoint 0, 8-byte packets
    recomp_store32(g_edi + k_ed_control + 4, g_edi + k_td_tail);
    recomp_store32(g_edi + k_ed_control + 8, g_edi + k_td_tail);
    recomp_store32(g_edi + k_ed_interrupt, 0x00200081);  // address 1, endpoint 1, 32-byte packets
    recomp_store32(g_edi + k_ed_interrupt + 4, g_edi + k_td_report_tail);
    td(g_edi + k_td_report, k_pid_in, g_edi + k_report, g_edi + k_td_report_tail, g_edi + k_report + 31);
    recomp_store32(g_edi + k_ed_interrupt + 8, g_edi + k_td_report);
    recomp_store32(k_hcca, g_edi);
    recomp_store32(k_control_head, g_edi + k_ed_control);
    recomp_store32(k_enable, 0x80000046);  // master, root-hub change, start of frame, write-back
    recomp_store32(k_control, 0x94);       // operational, control and periodic lists
    // The device's arrival, then the port's reset.
    for (g_esi = 0; g_esi < k_wait_ticks && !(recomp_load32(k_port1) & 1); g_esi++) sleep_10ms();
    g_ebx = 0;
    if (!(recomp_load32(k_port1) & 1)) goto off;
    recomp_store32(k_port1, 0x10);
    if (!(recomp_load32(k_port1) & 2)) goto off;
    recomp_store32(k_port1, 0x00110000);  // the connect and reset changes seen
    // The enumeration, a step each.
    setup_packet(g_edi, 0x01000680, 0x00080000);  // GET_DESCRIPTOR device, 8
    g_edx = 8;
    recomp_call(sub_00012C80, 0x00012C80, 0x00012C62);
    if (g_eax == 1 && recomp_load16(g_edi + k_data) == 0x0112 && recomp_load8(g_edi + k_data + 7) == 8)
        g_ebx = g_ebx + 1;
    setup_packet(g_edi, 0x01000680, 0x00120000);  // GET_DESCRIPTOR device, 18
    g_edx = 18;
    recomp_call(sub_00012C80, 0x00012C80, 0x00012C64);
    if (g_eax == 1 && recomp_load32(g_edi + k_data + 8) == 0x0289045E && recomp_load8(g_edi + k_data + 17) == 1)
        g_ebx = g_ebx + 1;
    setup_packet(g_edi, 0x00010500, 0x00000000);  // SET_ADDRESS 1
    g_edx = 0;
    recomp_call(sub_00012C80, 0x00012C80, 0x00012C66);
    if (g_eax == 1) {
        g_ebx = g_ebx + 1;
        recomp_store32(g_edi + k_ed_control, 0x00080001);
    }
    setup_packet(g_edi, 0x02000680, 0x00090000);  // GET_DESCRIPTOR configuration, 9
    g_edx = 9;
    recomp_call(sub_00012C80, 0x00012C80, 0x00012C68);
    g_esi = recomp_load16(g_edi + k_data + 2);  // wTotalLength
    if (g_eax == 1 && recomp_load8(g_edi + k_data + 1) == 2 && g_esi == 32) g_ebx = g_ebx + 1;
    setup_packet(g_edi, 0x02000680, g_esi << 16);  // GET_DESCRIPTOR configuration, all of it
    g_edx = g_esi;
    recomp_call(sub_00012C80, 0x00012C80, 0x00012C6C);
    if (g_eax == 1 && recomp_load8(g_edi + k_data + 20) == 0x81 && recomp_load8(g_edi + k_data + 21) == 3)
        g_ebx = g_ebx + 1;
    setup_packet(g_edi, 0x00010900, 0x00000000);  // SET_CONFIGURATION 1
    g_edx = 0;
    recomp_call(sub_00012C80, 0x00012C80, 0x00012C70);
    if (g_eax == 1) g_ebx = g_ebx + 1;
    recomp_store32(U + 0x58, g_ebx);
    if (g_ebx != 6) goto off;
    // Endpoint 1 from every periodic entry; the routine does the rest.
    for (g_eax = 0; g_eax < 32; g_eax++) recomp_store32(g_edi + 4 * g_eax, g_edi + k_ed_interrupt);
    for (g_esi = 0; g_esi < k_report_wait_ticks && recomp_load32(U + 0x64) == 0; g_esi++) sleep_10ms();
off:
    // Everything off again before the memory goes back.
    recomp_store32(k_control, 0);
    recomp_store32(k_disable, 0x80000000);
    recomp_store32(k_hcca, 0);
    recomp_push32(U);
    recomp_icall(recomp_load32(k_KeDisconnectInterrupt), 0x00012C74);
    if (recomp_load32(U + 0x54) == 1 && recomp_load32(U + 0x58) == 6 && recomp_load32(U + 0x64) == 1)
        recomp_store32(U + 0x68, 1);
    recomp_push32(g_edi);
    recomp_icall(recomp_load32(k_MmFreeContiguousMemory), 0x00012C7A);
done:
    g_ebx = recomp_pop32();
    g_edi = recomp_pop32();
    g_esi = recomp_pop32();
    recomp_ret(0);
}

// 00012D00: the controller's routine (Interrupt, Context). Declines when
// none of its bits is pending. On a write-back it walks the done queue:
// the report TD gives its report and is queued again. Then it clears the
// bits it handled.
void sub_00012D00() {
    g_ecx = recomp_load32(g_esp + 8);
    g_eax = recomp_load32(k_status);
    g_edx = g_eax & 0x46;
    if (g_edx == 0) {
        g_eax = 0;
        recomp_ret(8);
        return;
    }
    recomp_push32(g_esi);
    recomp_push32(g_edi);
    recomp_store32(g_ecx + 0x44, g_eax);
    g_edi = recomp_load32(g_ecx + 0x50);
    if (g_edx & 2) {
        g_esi = recomp_load32(g_edi + 0x84) & ~0xFu;
        recomp_store32(g_edi + 0x84, 0);
        while (g_esi != 0) {
            g_eax = recomp_load32(g_esi + 8) & ~0xFu;
            if (g_esi == g_edi + k_td_report) {
                recomp_push32(g_eax);
                recomp_store16(g_ecx + 0x5C, recomp_load16(g_edi + k_report + 2));
                recomp_store16(g_ecx + 0x5E, recomp_load8(g_edi + k_report + 4));
                recomp_store32(g_ecx + 0x6C, recomp_load32(g_ecx + 0x6C) + 1);
                if (recomp_load16(g_edi + k_report + 2) & 0x10) recomp_store32(g_ecx + 0x60, 1);
                if (recomp_load32(g_ecx + 0x60) == 1 && recomp_load8(g_edi + k_report + 4) != 0)
                    recomp_store32(g_ecx + 0x64, 1);
                td(g_esi, k_pid_in, g_edi + k_report, g_edi + k_td_report_tail, g_edi + k_report + 31);
                g_eax = recomp_load32(g_edi + k_ed_interrupt + 8) & 2;  // the toggle carry
                recomp_store32(g_edi + k_ed_interrupt + 8, g_esi | g_eax);
                g_eax = recomp_pop32();
            }
            g_esi = g_eax;
        }
    }
    recomp_store32(k_status, g_edx);
    recomp_store32(g_ecx + 0x40, recomp_load32(g_ecx + 0x40) + 1);
    g_edi = recomp_pop32();
    g_esi = recomp_pop32();
    g_eax = 1;
    recomp_ret(8);
}
