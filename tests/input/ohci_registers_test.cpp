// The controllers' register files as the router reaches them: a table of
// writes and reads from the reset values, the computed frame registers,
// the window's edges, and the switch that leaves the range plain memory.
#include "tests/input/ohci_space.h"

#include "core/guest_memory.h"
#include "core/mmio.h"
#include "program/device_routers.h"
#include "tests/support/capture.h"
#include "tests/support/child.h"
#include "tests/support/text_count.h"

#include <cstdlib>
#include <string>

namespace {

using namespace ohci_test;

// Checks the emulated USB controllers' registers through the direct read and write calls, the
// stored values behind them and the router's function pointers. All but the switched-off test
// start from a space, which resets both controllers, turns the emulation on and installs fake
// kernel services. The table test applies its rows in order to the same two controllers, so a
// row's expected value can depend on the rows above it. The remaining tests cover the computed
// frame registers, the window edges, the report and trace output, and the start of the controller
// thread.
TEST(OhciRegisters, WritesAndReadsAsOneTable) {
    space s;
    struct row {
        const char* what;
        char op;  // 'w' write, 'r' read through the router's call, 's' the stored register, 't' one tick
        uint32_t address;
        int width;
        uint32_t value;  // written, or expected
    };
    // Order matters here: moving or removing a write changes what later rows find. Narrow accesses
    // work on the bytes of the little-endian word: with 0x27782EDF at +0x34, the byte at +0x35 is
    // 0x2E. A half-word write of 0x1234 at +0x07 has room for its low byte only, so 0xABCD0180
    // becomes 0x34CD0180 and the next register is not touched.
    const row rows[] = {
        {"a 32-bit read of the window's first word", 'r', k_hc0, 4, 0x10},
        {"HcRevision ignores writes", 'w', k_hc0, 4, 0x55},
        {"", 'r', k_hc0, 4, 0x10},
        {"reset values", 'r', k_hc0 + 0x34, 4, 0x27782EDF},
        {"", 'r', k_hc0 + 0x40, 4, 0x3E67},
        {"", 'r', k_hc0 + 0x44, 4, 0x628},
        {"", 'r', k_hc1 + 0x48, 4, 0x202},
        {"", 'r', k_hc1 + 0x54, 4, 0x100},
        {"", 'r', k_hc1 + 0x58, 4, 0x100},
        {"a byte read", 'r', k_hc0 + 0x35, 1, 0x2E},
        {"a half-word read", 'r', k_hc0 + 0x36, 2, 0x2778},
        {"a 3-byte read shifts and keeps the rest", 'r', k_hc0 + 0x35, 3, 0x0027782E},
        {"the top byte", 'r', k_hc0 + 0x37, 1, 0x27},
        {"past the last register", 'r', k_hc0 + 0x64, 4, 0},
        {"", 'w', k_hc0 + 0x64, 4, 0xFFFFFFFF},
        {"", 'r', k_hc0 + 0x64, 4, 0},
        {"HcRhDescriptorA keeps its port count", 'w', k_hc0 + 0x48, 4, 0x12345601},
        {"", 's', k_hc0 + 0x48, 4, 0x12345602},
        {"HcInterruptEnable sets bits", 'w', k_hc0 + 0x10, 4, 0x80000004},
        {"", 'w', k_hc0 + 0x10, 4, 0x00000042},
        {"", 's', k_hc0 + 0x10, 4, 0x80000046},
        {"HcInterruptDisable clears them and reads 0", 'w', k_hc0 + 0x14, 4, 0x00000004},
        {"", 's', k_hc0 + 0x10, 4, 0x80000042},
        {"", 'r', k_hc0 + 0x14, 4, 0},
        {"a plain register by byte", 'w', k_hc0 + 0x04, 4, 0x80},
        {"", 'w', k_hc0 + 0x05, 1, 0x01},
        {"", 's', k_hc0 + 0x04, 4, 0x180},
        {"a half-word at +2", 'w', k_hc0 + 0x06, 2, 0xABCD},
        {"", 's', k_hc0 + 0x04, 4, 0xABCD0180},
        {"a half-word at +3 reaches the top byte only", 'w', k_hc0 + 0x07, 2, 0x1234},
        {"", 's', k_hc0 + 0x04, 4, 0x34CD0180},
        {"HcControl operational", 'w', k_hc0 + 0x04, 4, 0x80},
        {"the device arrives on port 1", 't', 0, 0, 0},
        {"", 's', k_hc0 + 0x54, 4, 0x00010101},
        {"the high half of port 1", 'r', k_hc0 + 0x56, 2, 0x0001},
        {"root-hub change and start of frame", 's', k_hc0 + 0x0C, 4, 0x44},
        {"status is write-1-to-clear", 'w', k_hc0 + 0x0C, 4, 0x40},
        {"", 's', k_hc0 + 0x0C, 4, 0x04},
        {"the connect change clears, connected stays", 'w', k_hc0 + 0x54, 4, 0x00010000},
        {"", 's', k_hc0 + 0x54, 4, 0x00000101},
        {"a port reset completes at once", 'w', k_hc0 + 0x54, 4, 0x10},
        {"", 's', k_hc0 + 0x54, 4, 0x00100103},
        {"", 's', k_hc0 + 0x0C, 4, 0x44},
        {"the reset change clears", 'w', k_hc0 + 0x54, 4, 0x00100000},
        {"", 's', k_hc0 + 0x54, 4, 0x103},
        {"clear port enable", 'w', k_hc0 + 0x54, 4, 0x1},
        {"", 's', k_hc0 + 0x54, 4, 0x101},
        {"set port enable with a device", 'w', k_hc0 + 0x54, 4, 0x2},
        {"", 's', k_hc0 + 0x54, 4, 0x103},
        {"clear port power", 'w', k_hc0 + 0x54, 4, 0x200},
        {"", 's', k_hc0 + 0x54, 4, 0x003},
        {"set port power", 'w', k_hc0 + 0x54, 4, 0x100},
        {"", 's', k_hc0 + 0x54, 4, 0x103},
        {"nothing on controller 1: set enable does nothing", 'w', k_hc1 + 0x58, 4, 0x2},
        {"", 's', k_hc1 + 0x58, 4, 0x100},
        {"a reset there sets only its change bit", 'w', k_hc1 + 0x58, 4, 0x10},
        {"", 's', k_hc1 + 0x58, 4, 0x00100100},
        {"", 's', k_hc1 + 0x0C, 4, 0x40},
        {"and controller 0 keeps its own", 's', k_hc0 + 0x58, 4, 0x100},
        {"HcCommandStatus ORs", 'w', k_hc0 + 0x08, 4, 0x2},
        {"", 's', k_hc0 + 0x08, 4, 0x2},
        {"a controller reset", 'w', k_hc0 + 0x08, 4, 0x1},
        {"", 's', k_hc0 + 0x08, 4, 0x2},
        {"", 's', k_hc0 + 0x04, 4, 0x00},
        {"", 's', k_hc0 + 0x0C, 4, 0},
        {"", 's', k_hc0 + 0x10, 4, 0},
        {"HcFmRemaining and HcFmNumber ignore writes", 'w', k_hc0 + 0x38, 4, 0x1234},
        {"", 's', k_hc0 + 0x38, 4, 0},
        {"", 'w', k_hc0 + 0x3C, 4, 0x1234},
        {"", 's', k_hc0 + 0x3C, 4, 1},  // the thread's frame number, from the one tick
    };
    // One thread state serves the whole table, as the single tick row leaves its arrival mark here
    // for the check after the loop.
    ohci_thread_state st;
    for (const row& r : rows) {
        const uint32_t ctrl = r.address >= k_hc1 ? 1 : 0;
        // The tick row has address 0, so its offset wraps around to 0x1300000; that is harmless
        // because the value only reaches the trace message.
        const uint32_t off = r.address - (ctrl ? k_hc1 : k_hc0);
        SCOPED_TRACE(testing::Message() << r.what << " " << r.op << " +0x" << std::hex << off);
        switch (r.op) {
        case 'w': write(r.address, r.value, r.width); break;
        case 'r': EXPECT_EQ(read(r.address, r.width), r.value); break;
        // The stored register is looked up by its word offset, so the low two address bits are
        // dropped. For HcFmNumber this differs from a read: the stored value is the thread's frame
        // number, while a read returns one computed from the read count.
        case 's': EXPECT_EQ(xbox_ohci_register(int(ctrl), off & ~3u), r.value); break;
        case 't':
            // The device arrives in a tick only while the root-hub change is enabled, and the row
            // above has already made the controller operational. Both are needed for the
            // 0x00010101 expected on port 1.
            write(k_hc0 + k_hc_interrupt_enable, k_ohci_master_enable | k_ohci_root_hub_change);
            EXPECT_TRUE(ohci_tick(st));
            break;
        }
    }
    // The arrival mark belongs to the thread state, so the controller reset later in the table
    // does not clear it.
    EXPECT_TRUE(st.arrived);
}

TEST(OhciRegisters, FrameRegistersCountReads) {
    space s;
    // Seven reads, then the eighth: HcFmNumber is the read count over 8.
    for (int i = 1; i <= 7; i++) EXPECT_EQ(read(k_hc0 + k_hc_fm_number), 0u) << i;
    // A read counts itself, so the eighth gives 8 / 8 = 1 where the seventh still gave 7 / 8 = 0.
    EXPECT_EQ(read(k_hc0 + k_hc_fm_number), 1u);
    // Both frame registers share one count per controller. This is the ninth read, so the result
    // is 9 * 977 = 8793, which fits in the 14-bit mask unchanged.
    EXPECT_EQ(read(k_hc0 + k_hc_fm_remaining), (9u * 977) & 0x3FFF);
    // The tenth read gives 9770, or 0x262A, and the byte at +1 is 0x26. A narrow read advances the
    // count just as a full one does.
    EXPECT_EQ(read(k_hc0 + k_hc_fm_remaining + 1, 1), ((10u * 977) & 0x3FFF) >> 8);
    // Controller 1 counts its own reads.
    EXPECT_EQ(read(k_hc1 + k_hc_fm_remaining), 977u);
}

TEST(OhciRegisters, OnlyTheTwoWindowsAnswer) {
    space s;
    // The router sends 0xFED01000-0xFED07FFF here too: it reads 0 and
    // writes change nothing.
    EXPECT_EQ(read(0xFED01000), 0u);
    write(0xFED07FFC, 0xFFFFFFFF);
    // This lies in the last word of controller 1's window, so unlike the two accesses above it is
    // counted, although no register is there.
    EXPECT_EQ(read(0xFED08FFC), 0u);
    EXPECT_EQ(read(k_hc1), 0x10u);
    EXPECT_EQ(xbox_OhciOwnsAddress(0xFED00FFF), 1);
    EXPECT_EQ(xbox_OhciOwnsAddress(0xFED01000), 0);
    EXPECT_EQ(xbox_OhciOwnsAddress(0xFED08000), 1);
    EXPECT_EQ(xbox_OhciOwnsAddress(0xFED09000), 0);
    EXPECT_EQ(xbox_OhciHandleMmio(), 0);
    write(k_hc0 + 0x1000 - 4, 1);  // counted, changes nothing
    vlyn_test::stderr_capture cap;
    // Controller 1's two reads are the ones at 0xFED08FFC and at its first word. The read at
    // 0xFED01000 and the write at 0xFED07FFC fall between the windows and appear in neither
    // controller's counts. Port 1 shows power alone, since no tick has run to bring the device in.
    xbox_OhciReport();
    const std::string text = cap.finish();
    EXPECT_TRUE(vlyn_test::lines_in_order(
        text, {"  [OHCI0] 0 reads, 1 writes, 0 undecoded; HcControl=00000000 HcIntStatus=00000000 port1=00000100",
               "  [OHCI1] 2 reads, 0 writes, 0 undecoded; HcControl=00000000 HcIntStatus=00000000 port1=00000100"}));
}

TEST(OhciRegisters, TraceLinesWithinTheirBudgets) {
    if (vlyn_test::ran_in_fresh_process()) return;
    space s;
    xbox_ohci_reset(true);
    vlyn_test::stderr_capture cap;
    write(k_hc0 + k_hc_control, 0x80);
    for (int i = 0; i < 700; i++) read(k_hc1 + k_hc_revision, 2);
    for (int i = 0; i < 700; i++) write(k_hc1 + 0x64, uint32_t(i));  // counted, never traced
    for (int i = 0; i < 700; i++) write(k_hc1 + k_hc_hcca, uint32_t(i));
    const std::string text = cap.finish();
    EXPECT_TRUE(vlyn_test::lines_in_order(text, {"  [OHCI0] write +0x04 = 00000080", "  [OHCI1] read  +0x00 = 00000010",
                                                 "  [OHCI1] write +0x18 = 00000000"}));
    // 700 reads were made, so the last 100 left no line.
    EXPECT_EQ(count_of(text, "] read  +"), 600);
    // The write budget is shared by both controllers: one line comes from controller 0 and 599
    // from the HcHCCA writes.
    EXPECT_EQ(count_of(text, "] write +"), 600);
    // The last write still landed, so a spent budget silences the trace without stopping the
    // register.
    EXPECT_EQ(xbox_ohci_register(1, k_hc_hcca), 699u);
}

// Without RECOMP_USB the emulation stays off, and the router leaves the
// range to plain memory.
TEST(OhciRegisters, OffWithoutTheSwitch) {
    if (vlyn_test::ran_in_fresh_process()) return;
    unsetenv("RECOMP_USB");
    test_guest_space guest;
    // The register page has to be open because with the emulation off the router reads and writes
    // guest memory there, and a closed page would fault.
    ASSERT_TRUE(guest.open(k_hc0, 0x1000));
    xbox_OhciInit();
    EXPECT_EQ(xbox_OhciEnabled(), 0);
    EXPECT_EQ(xbox_OhciRead(k_hc0, 4), 0u);
    g_recomp_mmio_read_fn = vlyn_apu_mmio_read;
    g_recomp_mmio_write_fn = vlyn_apu_mmio_write;
    // This read tells the two cases apart, since an emulated controller would answer 0x10 here.
    // The write and read of HcControl below then show that the memory keeps what it is given.
    EXPECT_EQ(recomp_mmio_read(k_hc0, 4), 0u) << "plain memory, not HcRevision";
    recomp_mmio_write(k_hc0 + k_hc_control, 0x1234, 4);
    EXPECT_EQ(recomp_mmio_read(k_hc0 + k_hc_control, 4), 0x1234u);
    // The router pointers are global, so they are cleared before the guest space they lead into
    // goes away.
    g_recomp_mmio_read_fn = nullptr;
    g_recomp_mmio_write_fn = nullptr;
}

// With it: the line, then the thread, which ends at once without a TIB.
TEST(OhciRegisters, StartsOnceWithTheSwitch) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("RECOMP_USB", "", 1);
    space s;
    // Set after the space is built, because its constructor resets the fakes, and before the init
    // call, because the new thread asks for the TIB.
    s_fakes.tib = 0;
    {
        vlyn_test::stderr_capture cap;
        xbox_OhciInit();
        // The second call must neither print the banner again nor start another thread; both lines
        // are expected exactly once below.
        xbox_OhciInit();
        // Phase 2 means the thread has ended. Waiting for it keeps its message inside the capture
        // and the fakes in place while it runs, and the 60-second limit turns a stuck thread into
        // a failed check instead of a hang.
        const int64_t end = vlyn_test::monotonic_ms() + 60000;
        while (ohci_thread_phase() != 2 && vlyn_test::monotonic_ms() < end) usleep(1000);
        const std::string text = cap.finish();
        EXPECT_EQ(ohci_thread_phase(), 2);
        EXPECT_EQ(count_of(text,
                           "  OHCI: two controllers at 0xFED00000 and 0xFED08000, 2 ports each, one device on "
                           "HC0 port 1\n"),
                  1);
        EXPECT_EQ(count_of(text, "  [OHCI0] no TIB for the controller thread; not delivering interrupts\n"), 1);
    }
    // The emulation stays on after its thread has ended: registers are still answered, and only
    // interrupts are missing.
    EXPECT_EQ(xbox_OhciEnabled(), 1);
    // Through the router: the 32-bit read of the first word is HcRevision.
    g_recomp_mmio_read_fn = vlyn_apu_mmio_read;
    EXPECT_EQ(recomp_mmio_read(k_hc0, 4), 0x10u);
    g_recomp_mmio_read_fn = nullptr;
}

}  // namespace
