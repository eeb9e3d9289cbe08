// The audio middleware's and the voice channels' overrides on recording
// bodies: the stream server's state log, rate watchdog and stall report,
// the CVFS lines' budget, the core decode's output check and dump files,
// the decoders' log, the error texts and the voice channels' log with its
// guest call.
#include "patches/middleware.h"
#include "tests/patches/diag_rig.h"
#include "tests/patches/sandbox.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace {

using namespace patch_test;
using namespace diag_test;

// Passed to the overrides as the guest return address. It turns up again in the output as the
// first stack word, "[esp+000] 00012345".
constexpr uint32_t k_from = 0x00012345;

// An ADXT handle: state byte, counters, mode, stm.
void adxt(uint32_t h, uint8_t state, int16_t count6a, uint32_t stm, int16_t error = 0) {
    // The fields at +0x38, +0x68 and +0x6D are not written here. The expected lines print them as
    // 0, so the tests need guest memory that starts out zeroed.
    recomp_host_store<uint8_t>(h + 1, state);
    recomp_host_store<int16_t>(h + 0x60, error);
    recomp_host_store<int16_t>(h + 0x6A, count6a);
    put(h + 0x14, stm);
}
// One pass of the stream server's override, with the handle as its only guest argument.
void serve(uint32_t h) { call_override(sub_0013D300, 0x0013D300, k_from, {h}); }

// The handle at h takes the first slot and keeps it for the whole test, so the order of the calls
// matters: what counts as "changed" is judged against the last line logged for that handle.
TEST(StreamServer, StateLinesSlotsRepeatsAndTheStmDumpAsOneTable) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const auto c = with_switches({{"VLYN_ADX_RATE", ""}}, [] {
        const uint32_t h = 0x00300000, stm = 0x00310000;
        // Sixteen different words, 0x100 to 0x10F, so the expected dump shows both their order and
        // where it ends.
        for (uint32_t i = 0; i < 16; i++) put(stm + 4 * i, 0x100 + i);
        adxt(h, 1, 5, stm);
        serve(0);  // no line, counted by the watchdog
        serve(h);  // new: changed, and its stm once
        // The third call, at 4.9 s, is silent for the state log but closes the watchdog's first
        // interval. Its count is 3: the call with handle 0, the first with h and this one.
        at_time(4.9);
        serve(h);  // unchanged, within 5 s: nothing
        at_time(5.0);
        serve(h);  // unchanged, 5 s on: no suffix
        adxt(h, 2, 5, stm);
        serve(h);  // changed, the same stm: not dumped again
        // Seven more handles, which together with h fill the eight slots. Their stm is 0, so none
        // of them adds a dump line.
        for (uint32_t i = 1; i < 8; i++) {
            adxt(h + 0x100 * i, 1, 0, 0);
            serve(h + 0x100 * i);
        }
        adxt(h + 0x800, 1, 0, 0);
        serve(h + 0x800);  // a ninth handle: no slot
        at_time(5.5);
        serve(h);  // the watchdog's second
        // Each pass changes the count at +0x6A, so each would earn a line. With the 10 lines
        // before the loop that makes 2110, which is more than the log's limit of 2000.
        for (int i = 0; i < 2100; i++) {
            adxt(h, 1, int16_t(i), stm);
            serve(h);
        }
    });
    EXPECT_EQ(c.status, 0) << c.err;
    const std::string& e = c.err;
    // Found at position 0, the three lines must open the output and follow each other directly.
    // This also proves that the call with handle 0 and the one at 4.9 s printed no state line.
    EXPECT_EQ(e.find("[ADXT] t=0.0 h=00300000 state=1 thresh[0x38]=0 err[0x60]=0 cnt68=0 cnt6a=5 mode6d=0 "
                     "stm=00310000  <- changed\n"
                     "[ADXT]   stm 00310000: 00000100 00000101 00000102 00000103 00000104 00000105 00000106 00000107  "
                     "00000108 00000109 0000010A 0000010B 0000010C 0000010D 0000010E 0000010F\n"
                     "[ADXSERV] watchdog ran 3 times/s on tid "),
              0u)
        << e.substr(0, 2000);
    // The unchanged repeat carries no suffix, the state change right after it does, and no stm
    // dump stands between that change and the next handle's line.
    EXPECT_NE(e.find("\n[ADXT] t=5.0 h=00300000 state=1 thresh[0x38]=0 err[0x60]=0 cnt68=0 cnt6a=5 mode6d=0 "
                     "stm=00310000\n"
                     "[ADXT] t=5.0 h=00300000 state=2 thresh[0x38]=0 err[0x60]=0 cnt68=0 cnt6a=5 mode6d=0 "
                     "stm=00310000  <- changed\n"
                     "[ADXT] t=5.0 h=00300100 state=1"),
              std::string::npos);
    // A single dump for the whole run, although h went on changing with the same stm more than
    // 2000 times.
    EXPECT_EQ(count_of(e, "[ADXT]   stm"), 1u);
    EXPECT_EQ(e.find("h=00300800"), std::string::npos);
    EXPECT_EQ(e.find("h=00000000"), std::string::npos);
    // The watchdog's first count took the call with handle 0.
    EXPECT_EQ(count_of(e, "[ADXT] t="), 2000u);
}

// The rows fix when a stall is reported: state 1, an stm that is not 0, and a count of 60, 150 or
// 240, which lie 90 apart. A count of 90 is off that step, and -30 is on it but below zero, so
// both stay quiet.
TEST(StreamServer, TheStallReportsPredicateAndItsTwelveReports) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const auto c = with_switches({{"VLYN_ADX_STALL", ""}}, [] {
        const uint32_t h = 0x00300000, stm = 0x00310000;
        put(h + 8, 0x00320000);  // +8 a pointer, +4 none, +12 a pointer
        put(h + 12, 0x00330000);
        const char* text = "cannot read the stream";
        // The loop runs to i == strlen(text) so that the terminating zero is stored too. The
        // report reads this guest text as the last error.
        for (size_t i = 0; i <= strlen(text); i++) recomp_host_store<uint8_t>(0x00273640 + uint32_t(i), text[i]);
        struct row {
            uint8_t state;
            int16_t count;
            uint32_t stm;
            bool reports;
        } const rows[] = {{1, 60, stm, true}, {1, 150, stm, true},  {1, 240, stm, true}, {1, 90, stm, false},
                          {1, 0, stm, false}, {1, -30, stm, false}, {2, 60, stm, false}, {1, 60, 0, false}};
        for (const row& r : rows) {
            adxt(h, r.state, r.count, r.stm);
            // A marker before each call, so that the checks below can cut out what a single row
            // printed.
            fprintf(stderr, "case %d %d %s\n", r.state, r.count, r.reports ? "reports" : "quiet");
            serve(h);
        }
        adxt(h, 1, 60, stm);
        // Three rows have reported by now, so twelve more matching calls would make 15 reports;
        // the limit holds the total at 12.
        for (int i = 0; i < 12; i++) serve(h);  // 3 reported already: 9 more
    });
    EXPECT_EQ(c.status, 0) << c.err;
    const std::string& e = c.err;
    EXPECT_EQ(count_of(e, "[ADXSTALL] t="), 12u);
    for (const char* quiet : {"case 1 90 quiet\n", "case 1 0 quiet\n", "case 1 -30 quiet\n", "case 2 60 quiet\n"}) {
        const size_t at = e.find(quiet);
        ASSERT_NE(at, std::string::npos);
        // A row's output runs from its marker to the next one. Each of the four quiet rows listed
        // is followed by another row, so the next marker exists.
        const size_t next = e.find("case ", at + 1);
        EXPECT_EQ(e.substr(at, next - at).find("[ADXSTALL]"), std::string::npos) << quiet;
    }
    // The changed count makes the state log print its line first, and the stall report comes after
    // it.
    EXPECT_NE(e.find("case 1 150 reports\n[ADXT]"), std::string::npos) << e.substr(0, 2000);
    EXPECT_NE(e.find("[ADXSTALL] t=0.0 h=00300000 cnt6a=150\n[ADXSTALL]  adxt: "), std::string::npos);
    EXPECT_NE(e.find("\n[ADXSTALL]  sj 00310000: 00000000"), std::string::npos);
    // Words of the handle that hold a pointer are followed and dumped: +08 and +0C are, while +04
    // holds 0 and gets no line.
    EXPECT_NE(e.find("[ADXSTALL]  +08 -> 00320000:"), std::string::npos);
    EXPECT_EQ(e.find("[ADXSTALL]  +04"), std::string::npos);
    EXPECT_NE(e.find("[ADXSTALL]  +0C -> 00330000:"), std::string::npos);
    EXPECT_NE(e.find("[ADXSTALL]  cvfs 00273780: inuse 0 state 0 off 0 bytes 0 pend 0 inflight 0\n"
                     "[ADXSTALL]  wxci last error: 'cannot read the stream'\n"),
              std::string::npos);
}

TEST(Cvfs, TheSharedBudgetEndsAtThreeThousandWhileRequestsAndSeeksGoOn) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const auto c = with_switches({}, [] {
        const uint32_t h = 0x00300000, request = 0x00310000;
        // The completion override is given only the request; the handle in its lines comes from
        // the request's word at +16.
        put(request + 16, h);
        // Four lines a round would make 4000, so the budget of 3000 is used up after 750 rounds.
        // The calls after the loop therefore run with nothing left of it.
        for (int i = 0; i < 1000; i++) {
            call_override(sub_001407E0, 0x001407E0, k_from, {h});              // two lines
            call_override(sub_001401B0, 0x001401B0, k_from, {7, 8, request});  // two lines
        }
        call_override(sub_001403B0, 0x001403B0, k_from, {h, 4, 0x00400000});
        call_override(sub_001402F0, 0x001402F0, k_from, {h, 2048});
        call_override(sub_001407E0, 0x001407E0, k_from, {0});  // no handle: no line
    });
    EXPECT_EQ(c.status, 0) << c.err;
    const std::string& e = c.err;
    EXPECT_EQ(count_of(e, "[CVFS2] "), 3000u);
    EXPECT_EQ(e.find("[CVFS2] t=0.00 tid "), 0u);
    // The number that ends each line tells the calls apart: 0 for the issue, then 8 on entry to
    // the completion and 7 on its exit, which are the second and first arguments passed above.
    EXPECT_NE(e.find(" issue> h=00300000 state=0 pend148=0 inflight14c=0 off=0 bytes=0 pos=0 total=0 0\n"),
              std::string::npos);
    EXPECT_NE(e.find(" done> h=00300000 state=0 pend148=0 inflight14c=0 off=0 bytes=0 pos=0 total=0 8\n"),
              std::string::npos);
    EXPECT_NE(e.find(" done< h=00300000 state=0 pend148=0 inflight14c=0 off=0 bytes=0 pos=0 total=0 7\n"),
              std::string::npos);
    // These lines carry the tag [CVFS], not [CVFS2], and are printed although the shared budget is
    // spent.
    EXPECT_NE(e.find("[CVFS] ReqRd h=00300000 state=0 nsct=4 buf=00400000 sctsz=0 total=0 pos=0\n"
                     "[CVFS]   -> 0 (state now 0)\n[CVFS] Seek h=00300000 pos=2048\n"),
              std::string::npos);
}

// The output check is always on: an output in the executable's data ends
// the process.
TEST(CoreDecode, AnOutputInTheExecutablesDataEndsTheProcess) {
    if (vlyn_test::ran_in_fresh_process()) return;
    // The rows stand on both edges of the data range, 0x001EB760 to 0x0027E073 inclusive. The
    // first tries the left output on the lower edge, the second the right output on the upper
    // edge, and the last two start one byte outside and must pass.
    struct row {
        uint32_t out_l, out_r;
        bool stops;
    } const rows[] = {{0x001EB760, 0x00400000, true},
                      {0x00400000, 0x0027E073, true},
                      {0x001EB75F, 0x00400000, false},
                      {0x0027E074, 0x0027E074, false}};
    for (const row& r : rows) {
        const auto c = with_switches({}, [&r] {
            // Six harmless calls use up the ordinary log. A seventh harmless call then prints
            // nothing, giving 6 lines, while an offending one still prints its own before the
            // abort, giving 7.
            for (int i = 0; i < 6; i++) call_override(sub_00144F60, 0x00144F60, k_from, {0x00500000, 2, 0x00400000});
            put(k_stack_top - 0x100, 0x00012000);
            call_override(sub_00144F60, 0x00144F60, k_from, {0x00500000, 2, r.out_l, 0, r.out_r, 0, 0, 0});
        });
        // A child ended by a signal is reported as 128 plus the signal's number, so this expects
        // the abort itself and not just some failure.
        EXPECT_EQ(c.status, r.stops ? 128 + SIGABRT : 0) << std::hex << r.out_l << c.err;
        EXPECT_EQ(count_of(c.err, "[ADXCORE] "), r.stops ? 7u : 6u) << c.err;
        EXPECT_EQ(c.err.find("  <-- .data!\n    [esp+000] 00012345\n") != std::string::npos, r.stops) << c.err;
    }
}

// A file that cannot be opened gives "(none)" and an empty one gives "". The dump test needs the
// difference: call 1's right output must not exist, while call 2's left output must exist with no
// bytes.
std::string file_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return "(none)";
    return std::string(std::istreambuf_iterator<char>(f), {});
}
// The length is passed explicitly, so zero bytes in guest memory do not cut the string short.
std::string guest_bytes(uint32_t address, size_t n) {
    return std::string(reinterpret_cast<const char*>(g_xbox_mem_offset + address), n);
}

// The expected sizes follow from the block count: 18 source bytes and 16 samples of 2 bytes each
// per block. Call 0 has 5 blocks, so 90 source bytes, and its 80 samples are cut to 64, which
// makes 128 bytes per output.
TEST(CoreDecode, TheDumpWritesTheGuestBytesOfItsFirstFourCallsAndSkipsWhatFails) {
    if (vlyn_test::ran_in_fresh_process()) return;
    // mkdtemp replaces the six X's in place, so the prefix is built only after it has run.
    std::string folder = ::testing::TempDir() + "vlyn_adxdump_XXXXXX";
    ASSERT_NE(mkdtemp(folder.data()), nullptr);
    const std::string prefix = folder + "/d";
    const auto c = with_switches({{"VLYN_ADX_DUMP", prefix.c_str()}}, [&] {
        // Source and output get patterns with different steps, 7 and 3, so a file written from the
        // wrong one of the two does not match.
        for (uint32_t i = 0; i < 0x1000; i++) recomp_host_store<uint8_t>(0x00500000 + i, uint8_t(i * 7));
        for (uint32_t i = 0; i < 0x1000; i++) recomp_host_store<uint8_t>(0x00600000 + i, uint8_t(i * 3));
        // call 0: 5 blocks, 80 samples -> 64; call 1: the right output runs
        // off guest RAM; call 2: 1 block, 16 samples -> 0; call 3: fine.
        g_body_hook = [](uint32_t) { fprintf(stderr, "body\n"); };
        // The coefficient 0xFFFE must be logged as -2, that is, read as a signed 16-bit value.
        call_override(sub_00144F60, 0x00144F60, k_from, {0x00500000, 5, 0x00600000, 0, 0x00600400, 0, 0xFFFE, 3});
        // 128 bytes from 0x03FFFFF0 would end 0x70 past the end of guest RAM at 0x04000000. Only
        // that one file is left out; the left output of the same call is still written.
        call_override(sub_00144F60, 0x00144F60, k_from, {0x00500000, 4, 0x00600000, 0, 0x03FFFFF0, 0, 1, 2});
        call_override(sub_00144F60, 0x00144F60, k_from, {0x00500000, 1, 0x00600000, 0, 0x00600400, 0, 1, 2});
        call_override(sub_00144F60, 0x00144F60, k_from, {0x00500000, 2, 0x00600000, 0, 0x00600400, 0, 1, 2});
        // The fifth call is past the dump's limit: its body runs, but it leaves no line and no
        // files.
        call_override(sub_00144F60, 0x00144F60, k_from, {0x00500000, 2, 0x00600000, 0, 0x00600400, 0, 1, 2});
        std::string what;
        what += file_bytes(prefix + "_0_src.bin") == guest_bytes(0x00500000, 90) ? "src0 " : "src0? ";
        what += file_bytes(prefix + "_0_outL.bin") == guest_bytes(0x00600000, 128) ? "outL0 " : "outL0? ";
        what += file_bytes(prefix + "_0_outR.bin") == guest_bytes(0x00600400, 128) ? "outR0 " : "outR0? ";
        what += file_bytes(prefix + "_1_outL.bin") == guest_bytes(0x00600000, 128) ? "outL1 " : "outL1? ";
        what += file_bytes(prefix + "_1_outR.bin") + " ";
        what += "[" + file_bytes(prefix + "_2_outL.bin") + "] ";
        what += file_bytes(prefix + "_3_src.bin") == guest_bytes(0x00500000, 36) ? "src3 " : "src3? ";
        what += file_bytes(prefix + "_4_src.bin");
        fprintf(stderr, "%s\n", what.c_str());
        // A prefix in a folder that does not exist: nothing written, no line.
    });
    EXPECT_EQ(c.status, 0) << c.err;
    // "body" directly before the dump's line shows that the dump is made after the decode has run,
    // when the outputs are filled.
    EXPECT_NE(c.err.find("body\n[ADXDUMP] call 0: 5 blocks from 00500000 -> 64 samples at 00600000/00600400 (coefs -2 "
                         "3)\n"),
              std::string::npos)
        << c.err;
    EXPECT_NE(c.err.find("src0 outL0 outR0 outL1 (none) [] src3 (none)\n"), std::string::npos) << c.err;
    EXPECT_EQ(count_of(c.err, "[ADXDUMP]"), 4u);
    EXPECT_EQ(count_of(c.err, "body\n"), 5u);
    // With a prefix that cannot be opened, the call's summary line still appears and the process
    // ends normally.
    const std::string missing = folder + "/no/such/folder/d";
    const auto d = with_switches({{"VLYN_ADX_DUMP", missing.c_str()}}, [] {
        call_override(sub_00144F60, 0x00144F60, k_from, {0x00500000, 2, 0x00600000, 0, 0x00600400, 0, 1, 2});
    });
    EXPECT_EQ(d.status, 0) << d.err;
    EXPECT_NE(d.err.find("[ADXDUMP] call 0: 2 blocks"), std::string::npos);
    std::filesystem::remove_all(folder);
}

// Both decoders draw on one budget of 12 lines. Eight stereo calls take 8 and leave 4 for the
// eight mono calls.
TEST(Decoders, TwelveLinesInAllForStereoAndMono) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const auto c = with_switches({}, [] {
        const uint32_t h = 0x00300000;
        put(h + 4, 3);
        put(h + 0x64, 0x00400000);
        // Stored as an unsigned word but expected in the log as -2, so the field must be printed
        // as signed.
        put(h + 0x68, uint32_t(-2));
        for (int i = 0; i < 8; i++) call_override(sub_00143EB0, 0x00143EB0, k_from, {h});
        for (int i = 0; i < 8; i++) call_override(sub_00143FD0, 0x00143FD0, k_from, {h});
    });
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.err.find("[ADXDEC] stereo h=00300000 state=3 outbuf[0x64]=00400000 [0x68]=-2 [0x6c]=0 [0x54]=0 "
                         "[0x50]=00000000 [0x88]=00000000 [0x8c]=00000000\n"),
              0u)
        << c.err;
    EXPECT_EQ(count_of(c.err, "[ADXDEC] stereo"), 8u);
    EXPECT_EQ(count_of(c.err, "[ADXDEC] mono"), 4u);
}

TEST(AdxErrors, GuestTextsArePrintedAsTheyStandAndStopAtTheEndOfGuestRam) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const auto c = with_switches({}, [] {
        auto text = [](uint32_t at, const char* s) {
            for (size_t i = 0; i <= strlen(s); i++) recomp_host_store<uint8_t>(at + uint32_t(i), s[i]);
        };
        // If the guest's text were used as a host format string, these conversions would be
        // carried out. The log must show them as plain characters.
        text(0x00300000, "%n%s%x");
        text(0x0026A280, "E: 100%");
        call_override(sub_00143240, 0x00143240, k_from, {0x00300000});
        // Sixteen letters up to the end of guest RAM, no end within it.
        for (uint32_t i = 0; i < 32; i++) recomp_host_store<uint8_t>(0x03FFFFF0 + i, 'A' + (i % 26));
        call_override(sub_00143240, 0x00143240, k_from, {0x03FFFFF0});
        // The error code is the low half of eax, 0xFFFE, read as signed: -2. The line also prints
        // the whole register, upper half included.
        g_eax = 0x0001FFFE;
        call_override(sub_0006F730, 0x0006F730, 0x000255AD, {});
    });
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.err,
              "[ADXERR] fmt=\"%n%s%x\"\n[ADXERR] msg=\"E: 100%\"\n"
              "[ADXERR] fmt=\"ABCDEFGHIJKLMNOP\"\n[ADXERR] msg=\"E: 100%\"\n"
              "[ADXTRAP] sub_0006F730: ADXT error code -2 (eax=0001FFFE), raised from 000255AD (255AD: save writer, "
              "664C3: sub_000257B0 state, 116EA8: ADX handle status)\n");
}

// The voice channels: the sound-update count always, the log on a changed
// tuple, and the sample report through the game's function with every
// register put back.
TEST(VoiceLog, ChangedTuplesAndTheSampleReportThatPutsEveryRegisterBack) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const auto c = with_switches({{"VLYN_VOICE_LOG", ""}}, [] {
        const uint32_t manager = 0x00300000, a = 0x00310000, b = 0x00320000;
        // Two channel handles sit in the manager at +0x6C and +0x70, and the log names the slots
        // by those offsets. The 2 at +0xC4 is the state printed for slot 6C.
        put(manager + 0x6C, a);
        put(manager + 0x70, b);
        put(manager + 0xC4, 2);
        recomp_host_store<uint8_t>(a + 1, 3);  // playing: a sample report
        recomp_host_store<uint8_t>(b + 1, 0);
        std::vector<uint32_t> seen;
        g_body_hook = [&](uint32_t address) {
            // The hook also sees the other bodies that run; only the game's sample function is
            // recorded and answered.
            if (address != 0x0013A9A0) return;
            // The top of the guest stack as the called function finds it: return address, handle,
            // then a second argument of 0.
            seen = {word(g_esp), word(g_esp + 4), word(g_esp + 8)};
            g_eax = 777;
            // The hook wrecks the registers on purpose, so the values printed after the call are
            // right only if the override saved them and put them back.
            g_ecx = g_edx = g_ebx = g_esi = g_edi = g_ebp = 0xDEADBEEF;
            g_fp_top = 5;
        };
        // A different value in each register, so a restore that mixed two of them up would show.
        g_ebx = 0xB, g_esi = 0x5, g_edi = 0xD, g_ebp = 0xE, g_edx = 0x3, g_fp_top = 2;
        const uint32_t esp = g_esp;
        g_ecx = manager;
        call_override(sub_00116E30, 0x00116E30, k_from, {});
        fprintf(stderr, "saw %08X %08X %08X regs %X %X %X %X %X %X %d esp %d\n", seen.size() ? seen[0] : 0,
                seen.size() ? seen[1] : 0, seen.size() ? seen[2] : 0, g_ecx, g_edx, g_ebx, g_esi, g_edi, g_ebp,
                g_fp_top, g_esp == esp);
        at_time(0.25);
        // The override takes the manager from ecx, so it is set before each update instead of
        // relying on what the last call left there.
        g_ecx = manager;
        call_override(sub_00116E30, 0x00116E30, k_from, {});  // nothing changed, no report due
        // This byte is part of the compared tuple, so slot 70 gets a new line with pause 1, while
        // slot 6C, unchanged, gets only its sample report.
        recomp_host_store<uint8_t>(b + 0x72, 1);
        at_time(0.5);
        g_ecx = manager;
        call_override(sub_00116E30, 0x00116E30, k_from, {});  // b paused; a's report due
        // Each call has its own return address, so the "from" in a line shows which call made it.
        call_override(sub_00117140, 0x00117140, 0x00020000, {42});
        call_override(sub_00117280, 0x00117280, 0x00020004, {1, 9});
        call_override(sub_00116810, 0x00116810, 0x00020008, {});
        call_override(sub_0013AA80, 0x0013AA80, 0x0002000C, {b, 1});
        call_override(sub_0013AA80, 0x0013AA80, 0x0002000C, {0x00330000, 1});  // not a channel's
        // Only the three calls of sub_00116E30 count as updates. The silent one at 0.25 s is among
        // them, which is why the lines at 0.5 s say frame 3.
        fprintf(stderr, "updates %u\n", vlyn_sound_updates());
    });
    EXPECT_EQ(c.status, 0) << c.err;
    // The whole output is compared, so any extra line fails the test, such as one from the update
    // at 0.25 s or from the pause of a handle in neither slot.
    EXPECT_EQ(c.err,
              "[VOICE] t=0.000 frame 1 flip 0 slot 6C: state 2 adxt 00310000 status 3 pause 0 flags 0000\n"
              "[VOICE] t=0.000 slot 6C obuf 777 samples\n"
              "[VOICE] t=0.000 frame 1 flip 0 slot 70: state 0 adxt 00320000 status 0 pause 0 flags 0000\n"
              "saw 00116C5C 00310000 00000000 regs 300000 3 B 5 D E 2 esp 1\n"
              "[VOICE] t=0.500 slot 6C obuf 777 samples\n"
              "[VOICE] t=0.500 frame 3 flip 0 slot 70: state 0 adxt 00320000 status 0 pause 1 flags 0000\n"
              "[VOICE] t=0.500 frame 3 flip 0 play id 42 from 00020000\n"
              "[VOICE] t=0.500 frame 3 flip 0 event play slot 1 line 9 from 00020004\n"
              "[VOICE] t=0.500 frame 3 flip 0 stop from 00020008\n"
              "[VOICE] t=0.500 frame 3 pause 00320000 1 from 0002000C\n"
              "updates 3\n");
}

}  // namespace
