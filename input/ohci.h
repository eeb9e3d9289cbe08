// The emulated USB host controllers: the console's two OHCI controllers in
// the MMIO window at 0xFED00000 and 0xFED08000 (4 KB each), reached through
// the program's MMIO router while RECOMP_USB is set. Controller 0 has one
// console gamepad on root-hub port 1 (input/usb_gamepad.h); a controller
// thread walks the game's endpoint and transfer descriptors every 20 ms,
// keeps the frame number and raises the controller's interrupt (vector 1)
// by running the game's service routine on a worker stack. Controller 1 is
// a register file with its ports powered and nothing attached.
#pragma once

#include <cstdint>

inline constexpr uint32_t k_ohci_base[2] = {0xFED00000, 0xFED08000};
inline constexpr uint32_t k_ohci_window = 0x1000;
inline constexpr int k_ohci_registers = 25;  // offsets 0x00-0x60
inline constexpr int k_ohci_ports = 2;

// Register offsets, and the bits the emulation acts on.
enum : uint32_t {
    k_hc_revision = 0x00,
    k_hc_control = 0x04,
    k_hc_command_status = 0x08,
    k_hc_interrupt_status = 0x0C,
    k_hc_interrupt_enable = 0x10,
    k_hc_interrupt_disable = 0x14,
    k_hc_hcca = 0x18,
    k_hc_control_head_ed = 0x20,
    k_hc_done_head = 0x30,
    k_hc_fm_interval = 0x34,
    k_hc_fm_remaining = 0x38,
    k_hc_fm_number = 0x3C,
    k_hc_rh_descriptor_a = 0x48,
    k_hc_rh_port_status1 = 0x54,
    k_hc_rh_port_status2 = 0x58,
};
inline constexpr uint32_t k_ohci_writeback_done = 1u << 1, k_ohci_start_of_frame = 1u << 2,
                          k_ohci_root_hub_change = 1u << 6, k_ohci_master_enable = 1u << 31;
inline constexpr uint32_t k_ohci_operational = 0x80, k_ohci_state_bits = 0xC0, k_ohci_periodic_enable = 1u << 2,
                          k_ohci_control_enable = 1u << 4;
inline constexpr int k_ohci_idle_ticks_max = 1500;
inline constexpr int k_ohci_repeats_max = 200;
inline constexpr uint32_t k_ohci_isr_return = 0xDEADBEEF;

// Start-up, once: with RECOMP_USB set, both controllers at their reset
// values and the controller thread started.
void xbox_OhciInit();
int xbox_OhciEnabled();
// The router's accesses (widths 1 to 4); addresses outside both windows
// read 0 and writes there change nothing.
uint32_t xbox_OhciRead(uint32_t address, int width);
void xbox_OhciWrite(uint32_t address, uint32_t value, int width);
int xbox_OhciOwnsAddress(uint32_t address);
int xbox_OhciHandleMmio();
// Two lines, one per controller: counters and the main registers.
void xbox_OhciReport();

// Turns the emulation on with both controllers at their reset values (the
// counters zeroed, the endpoint-0 transfer closed), without the thread:
// what xbox_OhciInit does before it starts it, and what the tests call.
// trace: the RECOMP_USB_TRACE lines.
void xbox_ohci_reset(bool trace);
// A register's value as stored (controller 0 or 1), for reports and tests.
uint32_t xbox_ohci_register(int controller, uint32_t offset);

// The last SETUP packet and the open control transfer on endpoint 0;
// touched only by the descriptor walk.
struct usb_setup_packet {
    uint8_t request_type, request;
    uint16_t value, index, length;
};
static_assert(sizeof(usb_setup_packet) == 8);
extern usb_setup_packet g_setup;
extern uint8_t g_setup_pending;
extern int g_setup_sent;

// Walks one ED list of controller 0's device from head, retiring TDs onto
// the done queue (*done_head, *count).
void ohci_run_ed_list(uint32_t head, uint32_t* done_head, int* count);

// What the controller thread uses of the kernel, replaceable by tests.
struct ohci_services {
    uint32_t (*connected_interrupt)(uint32_t vector);
    void (*(*lookup)(uint32_t address))();
    int (*worker_stack_alloc)();
    void (*worker_stack_free)(int slot);
    // The slot's stack top; also makes it the calling thread's stack.
    uint32_t (*worker_stack_claim)(int slot);
    uint32_t (*alloc_tib)();
    void (*lock_acquire)();
    void (*lock_release)();
};
void ohci_set_services(const ohci_services& services);
ohci_services ohci_real_services();

// The controller thread's own state across ticks.
struct ohci_thread_state {
    uint32_t idle_ticks = 0;
    bool arrived = false;
    uint32_t traced_ticks = 0;
    uint32_t last_pending = 0;
    uint32_t repeats = 0;
    uint32_t status_writes = 0;  // HcInterruptStatus writes seen at the last delivery
    uint32_t deliveries = 0;
};
// One tick of controller 0 (the lists, the frame, the interrupt); false
// when the thread is to end. Takes the guest lock for the guest-memory
// work and the delivery, and lets it go before it returns.
bool ohci_tick(ohci_thread_state& state);
// The thread's routine: its guest context, then a tick every 20 ms.
uint32_t ohci_thread(void* unused);
// 0 before the thread started, 1 while it runs, 2 once it has ended.
int ohci_thread_phase();

// Accesses of descriptors, buffers and the HCCA that the pages' marks
// refused since the start (a page the game made read-only or no-access).
uint32_t xbox_ohci_refused();
