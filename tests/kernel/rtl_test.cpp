// The run-time library as the game calls it: counted strings and their
// conversions, memory comparison, time fields, status conversion, the
// raise and the rip, and the unwinding of an exception-registration chain
// (also on a second thread with a stack of its own).
#include "core/guest_memory.h"
#include "kernel/guest_stack.h"
#include "kernel/hardware.h"
#include "kernel/rtl.h"
#include "tests/kernel/harness.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t k_init_ansi = 289, k_init_unicode = 290, k_equal = 279, k_ansi_to_unicode = 260,
                   k_unicode_to_ansi = 308, k_compare = 268, k_compare_ulong = 269, k_fields_to_time = 304,
                   k_time_to_fields = 305, k_to_dos = 301, k_raise = 302, k_unwind = 312, k_rip = 352,
                   k_set_saved_data = 4;
constexpr uint32_t k_status_small = 0xC0000205;

struct counted {
    uint16_t length, maximum;
    uint32_t buffer;
};
counted read_counted(uint32_t at) { return {guest_u16(at), guest_u16(at + 2), guest_u32(at + 4)}; }
uint32_t make_counted(kernel_harness& h, uint16_t length, uint16_t maximum, uint32_t buffer) {
    const uint32_t at = h.alloc(8, 4);
    recomp_host_store<uint16_t>(at, length);
    recomp_host_store<uint16_t>(at + 2, maximum);
    recomp_host_store<uint32_t>(at + 4, buffer);
    return at;
}
uint32_t wide_text(kernel_harness& h, const std::u16string& text) {
    return h.bytes(text.c_str(), uint32_t(2 * (text.size() + 1)));
}

TEST(KernelRtl, InitStringsMeasureUpToTheTerminator) {
    kernel_harness& h = kernel_harness::get();
    h.reset_scratch();
    struct row {
        bool wide;
        const char* text;  // null: a null source
        uint16_t length, maximum;
    } rows[] = {
        {false, "abc", 3, 4}, {false, "", 0, 1}, {false, nullptr, 0, 0},
        {true, "abc", 6, 8},  {true, "", 0, 2},  {true, nullptr, 0, 0},
    };
    for (const row& r : rows) {
        uint32_t source = 0;
        if (r.text) {
            const std::string t = r.text;
            source =
                r.wide ? wide_text(h, std::u16string(t.begin(), t.end())) : h.bytes(r.text, uint32_t(t.size() + 1));
        }
        const uint32_t d = make_counted(h, 0xAAAA, 0xBBBB, 0xCCCCCCCC);
        EXPECT_EQ(h.call(r.wide ? k_init_unicode : k_init_ansi, {d, source}).eax, 0u);
        const counted c = read_counted(d);
        EXPECT_EQ(c.length, r.length) << r.wide << " " << (r.text ? r.text : "null");
        EXPECT_EQ(c.maximum, r.maximum) << r.wide << " " << (r.text ? r.text : "null");
        EXPECT_EQ(c.buffer, source);
    }
    // A 16-bit text too long for a counted string stops where its
    // MaximumLength still fits.
    const uint32_t long_text = h.alloc(2 * 40000 + 2, 2);
    for (uint32_t i = 0; i < 40000; i++) recomp_host_store<uint16_t>(long_text + 2 * i, u'x');
    const uint32_t d = make_counted(h, 0, 0, 0);
    h.call(k_init_unicode, {d, long_text});
    EXPECT_EQ(read_counted(d).length, 0xFFFC);
    EXPECT_EQ(read_counted(d).maximum, 0xFFFE);
}

TEST(KernelRtl, EqualStringComparesLengthThenText) {
    kernel_harness& h = kernel_harness::get();
    h.reset_scratch();
    struct row {
        std::string a, b;
        uint32_t case_insensitive, equal;
    } rows[] = {
        {"abc", "ABC", 1, 1},  {"abc", "ABC", 0, 0},     {"abc", "abc", 0, 1},
        {"abc", "abcd", 1, 0}, {"abc", "ABC", 0x100, 0},  // only the low byte is the flag
        {"", "", 0, 1},
    };
    for (const row& r : rows)
        EXPECT_EQ(h.call(k_equal, {h.ansi_string(r.a), h.ansi_string(r.b), r.case_insensitive}).eax, r.equal)
            << r.a << " / " << r.b << " " << r.case_insensitive;
    // Text past a zero byte inside Length plays no part.
    const uint32_t a = make_counted(h, 4, 5, h.bytes("ab\0x", 5));
    const uint32_t b = make_counted(h, 4, 5, h.bytes("ab\0y", 5));
    EXPECT_EQ(h.call(k_equal, {a, b, 0}).eax, 1u);
    const uint32_t no_buffer = make_counted(h, 0, 0, 0);
    EXPECT_EQ(h.call(k_equal, {no_buffer, no_buffer, 0}).eax, 0u);
    EXPECT_EQ(h.call(k_equal, {0, a, 0}).eax, 0u);
}

TEST(KernelRtl, AnsiToUnicodeConversions) {
    kernel_harness& h = kernel_harness::get();
    h.reset_scratch();
    // Allocating: Length 6, MaximumLength 8, a zero unit after the text.
    uint32_t d = make_counted(h, 0, 0, 0);
    EXPECT_EQ(h.call(k_ansi_to_unicode, {d, h.ansi_string("a\xE9z"), 1}).eax, 0u);
    counted c = read_counted(d);
    EXPECT_EQ(c.length, 6);
    EXPECT_EQ(c.maximum, 8);
    ASSERT_NE(c.buffer, 0u);
    EXPECT_EQ(guest_u16(c.buffer), u'a');
    EXPECT_EQ(guest_u16(c.buffer + 2), 0xE9);
    EXPECT_EQ(guest_u16(c.buffer + 4), u'z');
    EXPECT_EQ(guest_u16(c.buffer + 6), 0);

    struct row {
        const char* what;
        uint16_t maximum;
        bool buffer;
        std::string text;
        uint32_t allocate, status;
    } rows[] = {
        {"empty, allocating", 0, false, "", 1, 0xC0000001},
        {"empty, in place", 2, true, "", 0, 0xC0000001},
        {"room for the text but not the zero", 6, true, "abc", 0, k_status_small},
        {"no buffer", 8, false, "abc", 0, 0xC000000D},
        {"in place", 8, true, "abc", 0, 0},
    };
    for (const row& r : rows) {
        const uint32_t buffer = r.buffer ? h.alloc(16) : 0;
        d = make_counted(h, 0x7777, r.maximum, buffer);
        EXPECT_EQ(h.call(k_ansi_to_unicode, {d, h.ansi_string(r.text), r.allocate}).eax, r.status) << r.what;
        if (r.status == 0) {
            EXPECT_EQ(read_counted(d).length, 2 * r.text.size()) << r.what;
            EXPECT_EQ(guest_u16(buffer + 2 * uint32_t(r.text.size())), 0) << r.what;
        } else {
            EXPECT_EQ(read_counted(d).length, 0x7777) << r.what;
        }
    }
    // Missing records and source buffers.
    EXPECT_EQ(h.call(k_ansi_to_unicode, {0, h.ansi_string("abc"), 1}).eax, 0xC000000Du);
    EXPECT_EQ(h.call(k_ansi_to_unicode, {make_counted(h, 0, 0, 0), make_counted(h, 3, 4, 0), 1}).eax, 0xC000000Du);
    // A source buffer that is not guest memory fails instead of being read.
    EXPECT_EQ(h.call(k_ansi_to_unicode, {make_counted(h, 0, 0, 0), make_counted(h, 3, 4, 0xFFFFF000), 1}).eax,
              0xC0000005u);
}

TEST(KernelRtl, UnicodeToAnsiConversions) {
    kernel_harness& h = kernel_harness::get();
    h.reset_scratch();
    const uint32_t abc = make_counted(h, 6, 8, wide_text(h, u"ab\u4E00"));
    uint32_t d = make_counted(h, 0, 0, 0);
    EXPECT_EQ(h.call(k_unicode_to_ansi, {d, abc, 1}).eax, 0u);
    counted c = read_counted(d);
    EXPECT_EQ(c.length, 3);
    EXPECT_EQ(c.maximum, 4);
    EXPECT_EQ(guest_text(c.buffer), "ab?");

    // In place: characters must be below MaximumLength; the zero byte
    // follows when there is room for it.
    const uint32_t buffer = h.alloc(8);
    memset(guest_host(buffer), 'Z', 8);
    d = make_counted(h, 0, 3, buffer);
    EXPECT_EQ(h.call(k_unicode_to_ansi, {d, abc, 0}).eax, k_status_small);
    d = make_counted(h, 0, 4, buffer);
    EXPECT_EQ(h.call(k_unicode_to_ansi, {d, abc, 0}).eax, 0u);
    EXPECT_EQ(read_counted(d).length, 3);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(guest_host(buffer)), 5), std::string("ab?\0Z", 5));
    EXPECT_EQ(h.call(k_unicode_to_ansi, {make_counted(h, 0, 4, 0), abc, 0}).eax, 0xC000000Du);
    EXPECT_EQ(h.call(k_unicode_to_ansi, {make_counted(h, 0, 0, 0), make_counted(h, 0, 2, wide_text(h, u"")), 1}).eax,
              0xC0000001u);
}

TEST(KernelRtl, CompareMemoryCountsMatchingBytes) {
    kernel_harness& h = kernel_harness::get();
    h.reset_scratch();
    const uint32_t a = h.bytes("abcdefghij", 10), b = h.bytes("abcdeXghij", 10);
    struct row {
        uint32_t a, b, length, result;
    } rows[] = {
        {a, a, 10, 10}, {a, b, 10, 5}, {a, b, 5, 5},           {a, b, 0, 0},
        {0, b, 10, 0},  {a, 0, 10, 0}, {a, 0xFFFFFFF0, 10, 0},  // not guest memory
    };
    for (const row& r : rows)
        EXPECT_EQ(h.call(k_compare, {r.a, r.b, r.length}).eax, r.result) << r.a << " " << r.b << " " << r.length;

    const uint32_t words = h.alloc(12, 4);
    for (uint32_t i = 0; i < 3; i++) set_guest_u32(words + 4 * i, 0x11223344);
    struct ulong_row {
        uint32_t length, pattern, result;
    } ulong_rows[] = {{10, 0x11223344, 8}, {12, 0x11223344, 12}, {3, 0x11223344, 0}, {12, 0x11223345, 0}};
    for (const ulong_row& r : ulong_rows)
        EXPECT_EQ(h.call(k_compare_ulong, {words, r.length, r.pattern}).eax, r.result) << r.length;
    set_guest_u32(words + 4, 0);
    EXPECT_EQ(h.call(k_compare_ulong, {words, 12, 0x11223344}).eax, 4u);
    EXPECT_EQ(h.call(k_compare_ulong, {0, 12, 0}).eax, 0u);
}

// TIME_FIELDS: Year, Month, Day, Hour, Minute, Second, Milliseconds, Weekday.
struct fields {
    int16_t f[8];
};
uint32_t guest_fields(kernel_harness& h, const fields& f) { return h.bytes(f.f, 16); }
fields read_fields(uint32_t at) {
    fields f;
    memcpy(f.f, guest_host(at), 16);
    return f;
}

TEST(KernelRtl, TimeFieldsConvertBothWays) {
    kernel_harness& h = kernel_harness::get();
    h.reset_scratch();
    struct row {
        fields f;
        uint64_t time;
    } rows[] = {
        {{{1970, 1, 1, 0, 0, 0, 0, 4}}, 116444736000000000ull},
        {{{1970, 1, 1, 0, 0, 1, 1, 4}}, 116444736000000000ull + 10000000 + 10000},
        {{{2000, 2, 29, 12, 34, 56, 789, 2}}, 125963012967890000ull},
        {{{2038, 1, 19, 3, 14, 8, 0, 2}}, 116444736000000000ull + 2147483648ull * 10000000},
    };
    for (const row& r : rows) {
        const uint32_t time = h.alloc(8);
        EXPECT_EQ(h.call(k_fields_to_time, {guest_fields(h, r.f), time}).eax, 1u) << r.f.f[0];
        EXPECT_EQ(recomp_host_load<uint64_t>(time), r.time) << r.f.f[0];
        const uint32_t out = h.alloc(16);
        EXPECT_EQ(h.call(k_time_to_fields, {time, out}).eax, 0u);
        const fields back = read_fields(out);
        EXPECT_EQ(memcmp(back.f, r.f.f, 16), 0)
            << r.f.f[0] << "-" << back.f[1] << "-" << back.f[2] << " wd " << back.f[7];
    }
    // Fields out of their ranges are taken as the host's calendar takes
    // them: carried into the next field up (or back, for day 0).
    const row carried[] = {
        {{{1970, 13, 1, 0, 0, 0, 0, 0}}, 116760096000000000ull},       // January 1971
        {{{2001, 2, 29, 0, 0, 0, 0, 0}}, 126278784000000000ull},       // 1 March 2001
        {{{1970, 1, 1, 24, 0, 0, 0, 0}}, 116445600000000000ull},       // 2 January
        {{{1970, 1, 1, 0, 0, 0, 1000, 0}}, 116444736010000000ull},     // one second on
        {{{1970, 1, 0, 0, 0, 0, 0, 0}}, 116443872000000000ull},        // 31 December 1969
        {{{2000, 2, 29, 23, 119, 0, 0, 0}}, 125963459400000000ull},    // 00:59 on 1 March
        {{{1600, 12, 31, 0, 0, 0, 0, 0}}, uint64_t(-864000000000ll)},  // a day before 1601
    };
    for (const row& r : carried) {
        const uint32_t time = h.alloc(8);
        recomp_host_store<uint64_t>(time, 0x1234);
        EXPECT_EQ(h.call(k_fields_to_time, {guest_fields(h, r.f), time}).eax, 1u) << r.f.f[0] << "-" << r.f.f[1];
        EXPECT_EQ(recomp_host_load<uint64_t>(time), r.time) << r.f.f[0] << "-" << r.f.f[1] << "-" << r.f.f[2];
    }
    // A time the count cannot hold fails and leaves Time alone.
    const fields too_late[] = {{{30000, 1, 1, 0, 0, 0, 0, 0}}, {{-1, 1, 1, 0, 0, 0, 0, 0}}};
    for (const fields& f : too_late) {
        const uint32_t time = h.alloc(8);
        recomp_host_store<uint64_t>(time, 0x1234);
        EXPECT_EQ(h.call(k_fields_to_time, {guest_fields(h, f), time}).eax, 0u) << f.f[0];
        EXPECT_EQ(recomp_host_load<uint64_t>(time), 0x1234u);
    }
    // A time before 1970 gives eight zero fields.
    const uint32_t early = h.alloc(8), out = h.alloc(16);
    recomp_host_store<uint64_t>(early, 116444736000000000ull - 1);
    memset(guest_host(out), 0x55, 16);
    h.call(k_time_to_fields, {early, out});
    EXPECT_EQ(read_fields(out).f[0], 0);
    EXPECT_EQ(read_fields(out).f[7], 0);
    EXPECT_EQ(h.call(k_fields_to_time, {0, early}).eax, 0u);
}

TEST(KernelRtl, StatusesBecomeErrorCodes) {
    kernel_harness& h = kernel_harness::get();
    struct row {
        uint32_t status, error, wide_error;
    } rows[] = {
        {0, 0, 0},          {0xC0000008, 6, 6},      {0xC000000D, 87, 87},   {0xC0000017, 8, 8},
        {0xC0000022, 5, 5}, {0xC0000034, 2, 2},      {0xC000003A, 3, 3},     {0xC0000011, 317, 38},
        {0x103, 317, 997},  {0xC0000120, 317, 1223}, {0xDEADBEEF, 317, 317},
    };
    for (const row& r : rows) {
        EXPECT_EQ(h.call(k_to_dos, {r.status}).eax, r.error) << std::hex << r.status;
        EXPECT_EQ(xbox_RtlNtStatusToDosError(r.status), r.wide_error) << std::hex << r.status;
    }
}

TEST(KernelRtl, RaiseReturnsAndClearsFloatingPointFlags) {
    kernel_harness& h = kernel_harness::get();
    h.reset_scratch();
    const uint32_t record = h.alloc(80);
    set_guest_u32(record, 0xC0000091);
    feraiseexcept(FE_OVERFLOW);
    EXPECT_EQ(h.call(k_raise, {record}).eax, 0u);
    EXPECT_EQ(fetestexcept(FE_ALL_EXCEPT), 0);
    // Another code leaves the flags.
    set_guest_u32(record, 0xE06D7363);
    feraiseexcept(FE_OVERFLOW);
    h.call(k_raise, {record});
    EXPECT_NE(fetestexcept(FE_OVERFLOW), 0);
    feclearexcept(FE_ALL_EXCEPT);
}

TEST(KernelRtl, RipLogsAndReturns) {
    kernel_harness& h = kernel_harness::get();
    h.reset_scratch();
    const uint32_t api = h.bytes("XapiFormat", 11), expression = h.bytes("x != 0", 7);
    EXPECT_EQ(h.call(k_rip, {api, expression, 0}).eax, 0u);
    std::ifstream log(h.save_folder() / "xbox_kernel.log");
    std::stringstream text;
    text << log.rdbuf();
    EXPECT_NE(text.str().find("ERROR [RTL   ] RtlRip: XapiFormat - x != 0: ?"), std::string::npos) << text.str();
}

// The unwinding: guest handlers that note what they were called with.
struct handler_call {
    int which;
    uint32_t exception_record, frame, flags, head;
};
std::vector<handler_call> s_handled;
template <int Which>
void handler() {
    s_handled.push_back({Which, recomp_load32(g_esp + 4), recomp_load32(g_esp + 8),
                         recomp_load32(recomp_load32(g_esp + 4) + 4), recomp_load32(g_fs_base)});
    g_eax = 1;  // continue the search
    g_esp += 4;
}
constexpr uint32_t k_handler_a = 0x00123400, k_handler_b = 0x00123500, k_handler_c = 0x00123600;

// A chain of records on a stack: {Next, Handler} each, the first the head.
struct chain {
    uint32_t tib;
    std::vector<uint32_t> records;
};
chain make_chain(kernel_harness& h, uint32_t stack_at, const std::vector<uint32_t>& handlers, uint32_t end) {
    chain c{h.alloc(0x40, 16), {}};
    for (size_t i = 0; i < handlers.size(); i++) c.records.push_back(stack_at + 0x20 * uint32_t(i));
    for (size_t i = 0; i < handlers.size(); i++) {
        set_guest_u32(c.records[i], i + 1 < handlers.size() ? c.records[i + 1] : end);
        set_guest_u32(c.records[i] + 4, handlers[i]);
    }
    set_guest_u32(c.tib, c.records.empty() ? end : c.records[0]);
    return c;
}

class KernelRtlUnwind : public ::testing::Test {
protected:
    void SetUp() override {
        kernel_harness& h = kernel_harness::get();
        h.reset_scratch();
        h.add_routine(k_handler_a, handler<1>);
        h.add_routine(k_handler_b, handler<2>);
        h.add_routine(k_handler_c, handler<3>);
        s_handled.clear();
        saved_fs_ = g_fs_base;
    }
    void TearDown() override { g_fs_base = saved_fs_; }
    uint32_t saved_fs_ = 0;
};

// Two records below TargetFrame: both handlers in chain order, each seeing
// the head already moved past its record; fs:0 ends at TargetFrame.
TEST_F(KernelRtlUnwind, HandlersBelowTheTargetRunInChainOrder) {
    kernel_harness& h = kernel_harness::get();
    const uint32_t stack = h.k_stack_top - 0x1000;
    chain c = make_chain(h, stack, {k_handler_a, k_handler_b, k_handler_c}, 0xFFFFFFFF);
    g_fs_base = c.tib;
    const uint32_t record = h.alloc(80);
    set_guest_u32(record, 0xC0000005);
    const kernel_result r = h.call(k_unwind, {c.records[2], 0x00401000, record, 0});
    ASSERT_EQ(s_handled.size(), 2u);
    EXPECT_EQ(s_handled[0].which, 1);
    EXPECT_EQ(s_handled[0].frame, c.records[0]);
    EXPECT_EQ(s_handled[0].exception_record, record);
    EXPECT_EQ(s_handled[0].flags, 2u);
    EXPECT_EQ(s_handled[0].head, c.records[1]);
    EXPECT_EQ(s_handled[1].which, 2);
    EXPECT_EQ(s_handled[1].frame, c.records[1]);
    EXPECT_EQ(guest_u32(c.tib), c.records[2]);
    EXPECT_EQ(guest_u32(record + 4), 2u);
    (void)r;
}

// An exit unwind without a record: the walk runs to the chain's end with a
// record built on the stack (code 0xC0000027, flags 6), removed after.
TEST_F(KernelRtlUnwind, ExitUnwindBuildsItsOwnRecord) {
    kernel_harness& h = kernel_harness::get();
    chain c = make_chain(h, h.k_stack_top - 0x2000, {k_handler_a, k_handler_b}, 0xFFFFFFFF);
    g_fs_base = c.tib;
    h.call(k_unwind, {0, 0, 0, 0});
    ASSERT_EQ(s_handled.size(), 2u);
    EXPECT_EQ(s_handled[0].flags, 6u);
    EXPECT_EQ(guest_u32(s_handled[0].exception_record), 0xC0000027u);
    EXPECT_LT(s_handled[0].exception_record, h.k_stack_top);
    EXPECT_EQ(guest_u32(c.tib), 0xFFFFFFFFu);
}

// The walk ends at a record that fails the checks, and the head still
// becomes TargetFrame; handlers found nowhere are skipped; a kernel thunk
// as a handler reaches its bridge with the stack restored after it.
TEST_F(KernelRtlUnwind, BadRecordsEndTheWalk) {
    kernel_harness& h = kernel_harness::get();
    const uint32_t top = h.k_stack_top - 0x3000;
    const uint32_t thunk = kernel_harness::thunk_of(k_set_saved_data);
    struct row {
        const char* what;
        uint32_t second;  // the address the first record's Next names
        size_t handled;
    } rows[] = {
        {"misaligned", top + 0x22, 1},
        {"below the previous", top - 0x20, 1},
        {"outside the stack", 0x03000000, 1},
        {"fine", top + 0x20, 2},
    };
    for (const row& r : rows) {
        s_handled.clear();
        chain c = make_chain(h, top, {k_handler_a}, r.second);
        set_guest_u32(r.second & ~3u, 0xFFFFFFFF);
        set_guest_u32((r.second & ~3u) + 4, k_handler_b);
        g_fs_base = c.tib;
        const uint32_t target = top + 0x100;
        h.call(k_unwind, {target, 0, h.alloc(80), 0});
        EXPECT_EQ(s_handled.size(), r.handled) << r.what;
        EXPECT_EQ(guest_u32(c.tib), target) << r.what;
    }
    // A handler that is nowhere, then a kernel thunk (AvSetSavedDataAddress,
    // whose one argument is the exception record here).
    s_handled.clear();
    chain c = make_chain(h, top, {0x00DEAD00, thunk, k_handler_a}, 0xFFFFFFFF);
    g_fs_base = c.tib;
    const uint32_t record = h.alloc(80);
    h.call(k_unwind, {0xFFFFFFFF, 0, record, 0});
    EXPECT_EQ(s_handled.size(), 1u);
    EXPECT_EQ(xbox_AvGetSavedDataAddress(), record);
    xbox_AvSetSavedDataAddress(0);
    EXPECT_EQ(guest_u32(c.tib), 0xFFFFFFFFu);  // the last record's Next
}

// A second guest thread on a stack of its own: its records lie outside the
// first thread's stack and are still walked; the first thread's range does
// not take them.
TEST_F(KernelRtlUnwind, ASecondThreadUnwindsOnItsOwnStack) {
    kernel_harness& h = kernel_harness::get();
    constexpr uint32_t k_low = 0x02000000, k_top = 0x02010000;
    const uint32_t tib = h.alloc(0x40, 16);
    uint32_t records[2] = {k_top - 0x100, k_top - 0x80};
    set_guest_u32(records[0], records[1]);
    set_guest_u32(records[0] + 4, k_handler_a);
    set_guest_u32(records[1], 0xFFFFFFFF);
    set_guest_u32(records[1] + 4, k_handler_b);
    set_guest_u32(tib, records[0]);
    const uint32_t record = h.alloc(80);

    std::vector<handler_call> seen;
    uint32_t head_after = 0;
    std::thread guest([&] {
        xbox_set_current_stack_range({k_low, k_top});
        g_fs_base = tib;
        g_esp = k_top - 0x10;
        h.call(k_unwind, {0xFFFFFFFF, 0, record, 0});
        seen = s_handled;
        head_after = guest_u32(tib);
    });
    guest.join();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].frame, records[0]);
    EXPECT_EQ(seen[1].frame, records[1]);
    EXPECT_EQ(head_after, 0xFFFFFFFFu);

    // The same chain unwound by the first thread: outside its stack.
    s_handled.clear();
    set_guest_u32(tib, records[0]);
    g_fs_base = tib;
    h.call(k_unwind, {0xFFFFFFFF, 0, record, 0});
    EXPECT_TRUE(s_handled.empty());
    EXPECT_EQ(guest_u32(tib), records[0]);
}

}  // namespace
