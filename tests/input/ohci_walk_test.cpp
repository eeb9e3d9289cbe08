// The descriptor walk over ED and TD chains built in a guest space where a
// stray access faults: control transfers on endpoint 0 answered by the
// gamepad, a stalled request, short and partial TDs, the periodic table,
// one done queue per tick, descriptors outside guest memory, and pages the
// game protected.
#include "tests/input/ohci_space.h"

#include "input/usb_gamepad.h"
#include "core/guest_span.h"
#include "tests/support/capture.h"
#include "tests/support/child.h"

#include <functional>
#include <sys/mman.h>
#include <vector>

namespace {

using namespace ohci_test;

constexpr uint32_t ED = k_ram_page, TD = k_ram_page + 0x100, SETUP = k_ram_page + 0x800, BUF = k_ram_page + 0x900;
constexpr uint32_t P = k_ram_page + 0x4000;  // a page the game protects

void setup_packet(space& s, uint32_t at, std::vector<uint8_t> bytes) { memcpy(s.host(at), bytes.data(), 8); }

// The done queue from its head, by NextTD.
std::vector<uint32_t> done_queue(space& s, uint32_t head) {
    std::vector<uint32_t> q;
    for (uint32_t td = head; td && q.size() < 200; td = s.word(td + 8) & ~0xFu) q.push_back(td);
    return q;
}

TEST(OhciWalk, DeviceDescriptorInPiecesThenStatus) {
    space s;
    // GET_DESCRIPTOR (device), wLength 64: 8 bytes, then the rest over a
    // 64-byte TD, then the zero-length OUT of the status stage.
    setup_packet(s, SETUP, {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x40, 0x00});
    const uint32_t t0 = TD, t1 = TD + 0x10, t2 = TD + 0x20, t3 = TD + 0x30, tail = TD + 0x40;
    s.td(t0, k_setup, SETUP, t1, SETUP + 7);
    s.td(t1, k_in, BUF, t2, BUF + 7);
    s.td(t2, k_in, BUF + 8, t3, BUF + 8 + 63);
    s.td(t3, k_out, 0, tail, 0);
    s.ed(ED, 0x00000001, tail, t0 | 0x2, 0);  // address 1, endpoint 0, toggle carry set
    memset(s.host(BUF), 0xEE, 80);
    uint32_t done = 0;
    int count = 0;
    ohci_run_ed_list(ED, &done, &count);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(done_queue(s, done), (std::vector<uint32_t>{t3, t2, t1, t0}));
    EXPECT_EQ(memcmp(s.host(BUF), k_usb_gamepad_device_desc, 18), 0);
    EXPECT_EQ(s.host(BUF)[18], 0xEE) << "nothing past the answer";
    for (uint32_t t : {t0, t1, t2, t3}) EXPECT_EQ(cc_of(s.word(t)), 0u) << std::hex << t;
    EXPECT_EQ((s.word(t1) >> 19) & 3, k_in) << "the control word keeps its low bits";
    EXPECT_EQ(s.word(t0 + 4), 0u) << "SETUP: all 8 bytes taken";
    EXPECT_EQ(s.word(t1 + 4), 0u) << "a full TD";
    EXPECT_EQ(s.word(t2 + 4), BUF + 8 + 10) << "a partial TD: CBP past the 10 bytes";
    EXPECT_EQ(s.word(t3 + 4), 0u);
    EXPECT_EQ(s.word(ED + 8), tail | 0x2) << "HeadP at the tail with the toggle carry";
    EXPECT_EQ(g_setup_pending, 0) << "the OUT closed the transfer";
    EXPECT_EQ(g_setup_sent, 18);
    // Walked again: head equals tail, nothing to do.
    count = 0;
    ohci_run_ed_list(ED, &done, &count);
    EXPECT_EQ(count, 0);
}

TEST(OhciWalk, ClassRequestStallsAtItsFirstIn) {
    space s;
    setup_packet(s, SETUP, {0xA1, 0x01, 0x00, 0x01, 0x00, 0x00, 0x14, 0x00});  // HID GET_REPORT
    const uint32_t t0 = TD, t1 = TD + 0x10, t2 = TD + 0x20, tail = TD + 0x30;
    s.td(t0, k_setup, SETUP, t1, SETUP + 7);
    s.td(t1, k_in, BUF, t2, BUF + 19);
    s.td(t2, k_out, 0, tail, 0);
    s.ed(ED, 0, tail, t0, 0);
    uint32_t done = 0;
    int count = 0;
    ohci_run_ed_list(ED, &done, &count);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(done_queue(s, done), (std::vector<uint32_t>{t1, t0}));
    EXPECT_EQ(cc_of(s.word(t1)), 4u) << "stall";
    EXPECT_EQ(s.word(t1 + 4), BUF) << "CBP unchanged";
    EXPECT_EQ(s.word(ED + 8), t2 | 0x1) << "halted at the next TD";
    EXPECT_EQ(g_setup_pending, 0);
    EXPECT_EQ(cc_of(s.word(t2)), 0xFu) << "the status TD untouched";
    // A halted ED is passed over until the driver clears it.
    count = 0;
    ohci_run_ed_list(ED, &done, &count);
    EXPECT_EQ(count, 0);
    s.put(ED + 8, t2);
    ohci_run_ed_list(ED, &done, &count);
    EXPECT_EQ(count, 1);
}

TEST(OhciWalk, ShortSetupAndInWithoutATransfer) {
    space s;
    setup_packet(s, SETUP, {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x40, 0x00});
    const uint32_t t0 = TD, t1 = TD + 0x10, t2 = TD + 0x20, tail = TD + 0x30;
    s.td(t0, k_setup, SETUP, t1, SETUP + 3);              // 4 bytes: no SETUP packet
    s.td(t1, k_in, BUF, t2, BUF + 7);                     // no transfer open
    s.td(t2, k_setup, 0x03FFFFFC, tail, 0x03FFFFFC + 7);  // its packet past the end of RAM
    s.ed(ED, 0, tail, t0, 0);
    memset(s.host(BUF), 0xEE, 8);
    uint32_t done = 0;
    int count = 0;
    ohci_run_ed_list(ED, &done, &count);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(g_setup_pending, 0);
    EXPECT_EQ(s.word(t0 + 4), SETUP) << "nothing taken: CBP + 0";
    EXPECT_EQ(s.word(t1 + 4), BUF) << "no data, CBP stays";
    EXPECT_EQ(s.host(BUF)[0], 0xEE);
    for (uint32_t t : {t0, t1}) EXPECT_EQ(cc_of(s.word(t)), 0u);
    // A packet that cannot be fetched is no transfer: an error, CBP kept,
    // the ED halted after it.
    EXPECT_EQ(s.word(t2 + 4), 0x03FFFFFCu) << "out of bounds: CBP stays";
    EXPECT_EQ(cc_of(s.word(t2)), 0xDu) << "buffer underrun";
    EXPECT_EQ(s.word(ED + 8), tail | 0x1);
}

TEST(OhciWalk, SkippedEdAndTheLimitsOfAList) {
    space s;
    // Three EDs: one skipped, one with 70 zero-length OUT TDs (63 are
    // walked), one with a single TD; the walk follows NextED.
    const uint32_t e0 = ED, e1 = ED + 0x10, e2 = ED + 0x20, tds = k_ram_page + 0x1000;
    s.td(tds + 0x10 * 100, k_out, 0, 0, 0);
    for (uint32_t i = 0; i < 70; i++) s.td(tds + 0x10 * i, k_out, 0, tds + 0x10 * (i + 1), 0);
    s.ed(e0, 1u << 14, 0, tds + 0x10 * 100, e1);
    s.ed(e1, 0, tds + 0x10 * 70, tds, e2);
    s.ed(e2, 0, 0, tds + 0x10 * 100, 0);
    uint32_t done = 0;
    int count = 0;
    ohci_run_ed_list(e0, &done, &count);
    EXPECT_EQ(count, 64);
    EXPECT_EQ(s.word(e0 + 8), tds + 0x10 * 100) << "skipped: HeadP as it was";
    EXPECT_EQ(s.word(e1 + 8), tds + 0x10 * 63);
    EXPECT_EQ(s.word(e2 + 8), 0u);
    EXPECT_EQ(done, tds + 0x10 * 100);
}

TEST(OhciWalk, DescriptorsAndBuffersOutsideGuestMemory) {
    space s;
    uint32_t done = 0;
    int count = 0;
    // EDs past the end of RAM, past the contiguous window's 64 MB, between
    // the two, and at 0: nothing is read.
    for (uint32_t head : {0x03FFFFF8u, 0x83FFFFF8u, 0x7FFFFFF0u, 0x04000000u, 0u}) {
        ohci_run_ed_list(head, &done, &count);
        EXPECT_EQ(count, 0) << std::hex << head;
    }
    // A usable ED whose first TD lies outside: the walk stops, HeadP stays.
    s.ed(ED, 0x80, 0, 0x84000000, 0x04000000);
    ohci_run_ed_list(ED, &done, &count);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(s.word(ED + 8), 0x84000000u);
    // An interrupt IN whose buffer runs past the end of RAM, or of the
    // window: nothing is stored (its page would fault), and the TD is
    // retired with an error, its CBP where it was, the ED halted.
    for (const uint32_t buffer : {0x03FFFFF0u, 0x83FFFFF0u}) {
        SCOPED_TRACE(testing::Message() << std::hex << buffer);
        count = 0;
        s.td(TD, k_in, buffer, 0, buffer + 31);
        s.ed(ED, 0x80, 0, TD, 0);
        ohci_run_ed_list(ED, &done, &count);
        EXPECT_EQ(count, 1);
        EXPECT_EQ(cc_of(s.word(TD)), 0xCu) << "buffer overrun";
        EXPECT_EQ(s.word(TD + 4), buffer);
        EXPECT_EQ(s.word(ED + 8), 0x1u);
    }
}

struct tick_space : space {
    static constexpr uint32_t HCCA = k_contig_page;
    tick_space() {
        write(k_hc0 + k_hc_hcca, HCCA);
        write(k_hc0 + k_hc_interrupt_enable, k_ohci_master_enable | k_ohci_writeback_done);
    }
    void start(uint32_t lists) { write(k_hc0 + k_hc_control, k_ohci_operational | lists); }
};

TEST(OhciWalk, PeriodicTableRunsEachEdOnce) {
    tick_space s;
    // All 32 entries name one interrupt ED (endpoint 1) with 70 TDs: run
    // once it retires 63 of them, run twice it would retire all 70.
    const uint32_t ed = k_contig_page + 0x200, tds = k_ram_page + 0x1000;
    for (uint32_t i = 0; i < 70; i++) s.td(tds + 0x10 * i, k_in, 0, tds + 0x10 * (i + 1), 0);
    s.ed(ed, 0x81, tds + 0x10 * 70, tds, 0);
    for (uint32_t i = 0; i < 32; i++) s.put(tick_space::HCCA + 4 * i, ed | (i & 1));
    s.start(k_ohci_periodic_enable);
    ohci_thread_state st;
    EXPECT_TRUE(ohci_tick(st));
    const uint32_t head = s.word(tick_space::HCCA + 0x84);
    EXPECT_EQ(done_queue(s, head).size(), 63u);
    EXPECT_EQ(xbox_ohci_register(0, k_hc_done_head), head);
    EXPECT_EQ(s.word(ed + 8), tds + 0x10 * 63);
    EXPECT_EQ(s.word(tick_space::HCCA + 0x80), 1u) << "the frame number";
    EXPECT_EQ(xbox_ohci_register(0, k_hc_interrupt_status), k_ohci_writeback_done | k_ohci_start_of_frame);
    EXPECT_EQ(s_fakes.locks, 1);
    EXPECT_EQ(s_fakes.unlocks, 1);
}

// The control pass and the periodic pass retiring in one tick share one
// done queue: the control pass's TD is not lost under the periodic head.
TEST(OhciWalk, BothPassesOnOneDoneQueue) {
    tick_space s;
    setup_packet(s, SETUP, {0x00, 0x05, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00});  // SET_ADDRESS 5
    const uint32_t ctl_ed = ED, ctl_td = TD, ctl_tail = TD + 0x10;
    s.td(ctl_td, k_setup, SETUP, ctl_tail, SETUP + 7);
    s.ed(ctl_ed, 0, ctl_tail, ctl_td, 0);
    write(k_hc0 + k_hc_control_head_ed, ctl_ed);
    write(k_hc0 + k_hc_command_status, 0x2);  // control list filled
    const uint32_t int_ed = ED + 0x40, int_td = TD + 0x40, int_tail = TD + 0x50;
    s.td(int_td, k_in, BUF, int_tail, BUF + 31);
    s.ed(int_ed, 0x81, int_tail, int_td, 0);
    s.put(tick_space::HCCA, int_ed);
    s.start(k_ohci_control_enable | k_ohci_periodic_enable);
    ohci_thread_state st;
    EXPECT_TRUE(ohci_tick(st));
    const uint32_t head = s.word(tick_space::HCCA + 0x84);
    EXPECT_EQ(done_queue(s, head), (std::vector<uint32_t>{int_td, ctl_td}));
    EXPECT_EQ(xbox_ohci_register(0, k_hc_done_head), int_td);
    EXPECT_EQ(xbox_ohci_register(0, k_hc_command_status), 0u) << "control list filled cleared";
    EXPECT_EQ(g_setup_pending, 1);
    EXPECT_EQ(s.host(BUF)[0], 0x00);
    EXPECT_EQ(s.host(BUF)[1], 0x14) << "the report";
    EXPECT_EQ(s.word(int_td + 4), BUF + 20) << "a partial TD";
    // The next tick retires nothing: the done head and its register stay.
    s.put(tick_space::HCCA + 0x84, 0);
    EXPECT_TRUE(ohci_tick(st));
    EXPECT_EQ(s.word(tick_space::HCCA + 0x84), 0u);
    EXPECT_EQ(s.word(tick_space::HCCA + 0x80), 2u);
}

// An HCCA near the top of the space: its words lie past the end of it, and
// the sum does not wrap round to guest page 0 (closed here: a store there
// would fault).
TEST(OhciWalk, AnHccaAtTheTopOfTheSpaceReachesNothing) {
    tick_space s;
    write(k_hc0 + k_hc_hcca, 0xFFFFFF90);
    s.start(k_ohci_periodic_enable);
    ohci_thread_state st;
    EXPECT_TRUE(ohci_tick(st));
    EXPECT_EQ(xbox_ohci_register(0, k_hc_fm_number), 1u) << "the frame still counts";
}

// A page of the space that the game protected: the host's mapping and the
// kernel's mark, undone at the end.
struct protected_page {
    space& s;
    uint32_t address;
    protected_page(space& sp, uint32_t at, bool no_access) : s(sp), address(at) {
        EXPECT_EQ(mprotect(s.host(at), k_guest_page, no_access ? PROT_NONE : PROT_READ), 0);
        guest_pages_set(at / k_guest_page, at / k_guest_page + 1, no_access ? 0x01 : 0x02);
    }
    ~protected_page() {
        guest_pages_set(address / k_guest_page, address / k_guest_page + 1, 0);
        mprotect(s.host(address), k_guest_page, PROT_READ | PROT_WRITE);
    }
};

// Each thing the controller reads or writes in guest memory, in a page the
// game made no-access or read-only: nothing faults, the marks' refusals are
// counted, and a transfer that cannot be done ends in error.
TEST(OhciWalk, PagesTheGameProtectedAreRefusedAndCounted) {
    if (vlyn_test::ran_in_fresh_process()) return;  // a fault ends only the child
    struct row {
        const char* what;
        std::function<void(tick_space&)> arrange;
        std::function<void(tick_space&)> run;  // with the page protected
        std::function<void(tick_space&, bool no_access)> check;
        bool read_only_refused = true;  // whether a read-only page refuses anything
    };
    auto list = [](uint32_t head) {
        return [head](tick_space&) {
            uint32_t done = 0;
            int count = 0;
            ohci_run_ed_list(head, &done, &count);
        };
    };
    const row rows[] = {
        {"an ED",
         [](tick_space& s) {
             s.ed(P, 0x80, 0, TD, 0);
             s.td(TD, k_in, BUF, 0, BUF + 31);
         },
         list(P),
         [](tick_space& s, bool) {
             EXPECT_EQ(cc_of(s.word(TD)), 0xFu) << "not retired";
             EXPECT_EQ(s.word(P + 8), TD) << "HeadP as it was";
         }},
        {"a TD",
         [](tick_space& s) {
             s.ed(ED, 0x80, 0, P, 0);
             s.td(P, k_in, BUF, 0, BUF + 31);
         },
         list(ED),
         [](tick_space& s, bool) {
             EXPECT_EQ(cc_of(s.word(P)), 0xFu) << "not retired";
             EXPECT_EQ(s.word(ED + 8), P | 1) << "the ED halted at it";
         }},
        {"an IN buffer",
         [](tick_space& s) {
             s.ed(ED, 0x80, 0, TD, 0);
             s.td(TD, k_in, P, 0, P + 31);
             memset(s.host(P), 0xEE, 32);
         },
         list(ED),
         [](tick_space& s, bool) {
             EXPECT_EQ(cc_of(s.word(TD)), 0xCu) << "retired with buffer overrun";
             EXPECT_EQ(s.word(TD + 4), P) << "CBP kept";
             EXPECT_EQ(s.word(ED + 8), 1u) << "halted";
             EXPECT_EQ(s.host(P)[1], 0xEE) << "nothing stored";
         }},
        {"a SETUP packet",
         [](tick_space& s) {
             setup_packet(s, P, {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x40, 0x00});
             s.ed(ED, 0, TD + 0x10, TD, 0);
             s.td(TD, k_setup, P, TD + 0x10, P + 7);
         },
         list(ED),
         [](tick_space& s, bool no_access) {
             // A read-only packet is read as any other.
             EXPECT_EQ(cc_of(s.word(TD)), no_access ? 0xDu : 0u);
             EXPECT_EQ(s.word(TD + 4), no_access ? P : 0u);
             EXPECT_EQ(g_setup_pending, no_access ? 0 : 1);
         },
         false},
        {"the HCCA",
         [](tick_space& s) {
             write(k_hc0 + k_hc_hcca, P);
             s.put(P, ED);
             s.ed(ED, 0x81, 0, TD, 0);
             s.td(TD, k_in, BUF, 0, BUF + 31);
             s.start(k_ohci_periodic_enable);
         },
         [](tick_space&) {
             ohci_thread_state st;
             EXPECT_TRUE(ohci_tick(st));
         },
         [](tick_space& s, bool no_access) {
             // The table is read where the page can be read; neither the
             // frame number nor the done head is stored.
             EXPECT_EQ(cc_of(s.word(TD)), no_access ? 0xFu : 0u);
             EXPECT_EQ(s.word(P + 0x80), 0u);
             EXPECT_EQ(s.word(P + 0x84), 0u);
             EXPECT_EQ(xbox_ohci_register(0, k_hc_fm_number), 1u);
         }},
    };
    for (const row& r : rows) {
        for (const bool no_access : {true, false}) {
            SCOPED_TRACE(testing::Message() << r.what << (no_access ? ", no-access" : ", read-only"));
            tick_space s;
            r.arrange(s);
            const uint32_t refused = xbox_ohci_refused();
            vlyn_test::stderr_capture quiet;
            {
                const protected_page page(s, P, no_access);
                r.run(s);
            }
            quiet.finish();
            EXPECT_EQ(xbox_ohci_refused() > refused, no_access || r.read_only_refused);
            r.check(s, no_access);
        }
    }
}

TEST(OhciWalk, IdleTicksEndTheThreadAndArrivalComesOnce) {
    space s;
    ohci_thread_state st;
    for (int i = 0; i < 3; i++) EXPECT_TRUE(ohci_tick(st));
    write(k_hc0 + k_hc_control, k_ohci_operational);
    EXPECT_TRUE(ohci_tick(st)) << "master enable clear: nothing";
    EXPECT_FALSE(st.arrived);
    write(k_hc0 + k_hc_interrupt_enable, k_ohci_master_enable);
    EXPECT_TRUE(ohci_tick(st));
    EXPECT_FALSE(st.arrived) << "root-hub change not enabled yet";
    write(k_hc0 + k_hc_interrupt_enable, k_ohci_root_hub_change);
    vlyn_test::stderr_capture cap;
    EXPECT_TRUE(ohci_tick(st));
    write(k_hc0 + k_hc_rh_port_status1, 0x00010000);
    EXPECT_TRUE(ohci_tick(st));
    EXPECT_EQ(xbox_ohci_register(0, k_hc_rh_port_status1), 0x101u) << "no second arrival";
    EXPECT_EQ(cap.finish(), "  [OHCI0] operational after 60 ms; device arriving on port 1\n");
    // A controller reset is idle again; 1500 idle ticks in all end it.
    write(k_hc0 + k_hc_command_status, 1);
    for (int i = 4; i <= 1500; i++) ASSERT_TRUE(ohci_tick(st)) << i;
    EXPECT_FALSE(ohci_tick(st));
}

}  // namespace
