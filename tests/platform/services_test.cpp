// Files, clocks, text conversion and process services of the host layer.
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/process.h"
#include "platform/text.h"

#include "tests/support/child.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Runs the host layer's Win32-style calls against real temporary files, a pipe, the system clocks
// and a child process, and compares return values, output arguments and last-error codes with
// fixed expectations. The file tests derive from this fixture, which gives every test a fresh
// directory before its body and deletes the tree afterwards, so they share no files. Within a test
// the order of calls matters: a file written in one step is reopened in the next, and GetLastError
// is read straight after the call it describes. The clock, text and process tests need no
// directory and stand alone.
class Files : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so the string has to be writable, and it
        // holds the real directory name only after the call.
        std::string t = ::testing::TempDir() + "vlyn_files_XXXXXX";
        ASSERT_NE(mkdtemp(t.data()), nullptr);
        dir = t;
        // Parent for the backslash test: opening a file creates the file but not a directory above
        // it.
        fs::create_directories(dir / "a");
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string path(const std::string& name) const { return (dir / name).string(); }
    fs::path dir;
};

// Collects the rest of a file in pieces of up to 64 bytes. A read that succeeds with zero bytes is
// the end; a failed read stops the loop too, so the result is whatever came before it. For "xy"
// the first pass appends 2 bytes and the second gets 0.
std::string read_all(HANDLE h) {
    std::string out;
    char buf[64];
    DWORD done = 0;
    while (ReadFile(h, buf, sizeof buf, &done, nullptr) && done) out.append(buf, done);
    return out;
}

TEST_F(Files, AccessAndDispositionChooseTheOpen) {
    {  // read access with CREATE_ALWAYS: read-write, truncated
        HANDLE h = CreateFileA(path("f").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        DWORD done = 0;
        ASSERT_TRUE(WriteFile(h, "hello", 5, &done, nullptr));
        CloseHandle(h);
        h = CreateFileA(path("f").c_str(), GENERIC_READ, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        // The five bytes of "hello" are gone, so the second CREATE_ALWAYS truncated the file
        // although just read access was asked for.
        EXPECT_EQ(GetFileSize(h, nullptr), 0u);
        // Succeeds on a GENERIC_READ handle because this disposition opens read-write. The two
        // bytes stay in the file for the blocks below.
        EXPECT_TRUE(WriteFile(h, "xy", 2, &done, nullptr));
        EXPECT_TRUE(FlushFileBuffers(h));
        CloseHandle(h);
    }
    {  // write access with OPEN_EXISTING: write-only
        HANDLE h = CreateFileA(path("f").c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        char c;
        // A nonzero start value, so that the 0 expected below proves the failed read reset the
        // count.
        DWORD done = 7;
        EXPECT_FALSE(ReadFile(h, &c, 1, &done, nullptr));
        EXPECT_EQ(done, 0u);
        // The handle itself is valid and the read on its descriptor is what fails, hence the
        // general error and not ERROR_INVALID_HANDLE.
        EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
        CloseHandle(h);
    }
    HANDLE h = CreateFileA(path("f").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    // Still "xy": opening for writing with OPEN_EXISTING did not truncate.
    EXPECT_EQ(read_all(h), "xy");
    CloseHandle(h);

    struct refusal {
        const char* name;
        DWORD disposition;
        DWORD error;
    };
    // Named strings, because path() returns a temporary and the table below keeps bare pointers
    // into them.
    const std::string existing = path("f"), missing = path("missing");
    const refusal refusals[] = {
        {existing.c_str(), CREATE_NEW, ERROR_FILE_NOT_FOUND},
        {missing.c_str(), OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
        {missing.c_str(), TRUNCATE_EXISTING, ERROR_FILE_NOT_FOUND},
        {nullptr, OPEN_EXISTING, ERROR_INVALID_PARAMETER},
    };
    for (const refusal& r : refusals) {
        EXPECT_EQ(CreateFileA(r.name, GENERIC_READ, 0, nullptr, r.disposition, 0, nullptr), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), r.error);
    }
}

TEST_F(Files, BackslashesAreSeparatorsButTheNameIsKept) {
    const std::string name = dir.string() + "/a\\b.txt";
    HANDLE h = CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // On Linux a backslash is an ordinary file name character, so without the translation a single
    // file called "a\b.txt" would appear in dir instead.
    EXPECT_TRUE(fs::exists(dir / "a" / "b.txt"));
    EXPECT_STREQ(w32_handle_path(h), name.c_str());
    CloseHandle(h);
}

// A name past 1,023 characters would be cut to another file's name.
TEST_F(Files, OverlongNamesAreRefusedNotCut) {
    // 1,023 characters are tried (the file system refuses a component that
    // long); one more is refused before any open.
    std::string base = dir.string() + "/";
    // Fills up to exactly 1,023 characters whatever the length of the temporary directory: a base
    // of 30 gets 993 letters.
    std::string name = base + std::string(1023 - base.size(), 'n');
    EXPECT_EQ(CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    name += "x";
    EXPECT_EQ(CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
}

TEST_F(Files, WideNamesAreEncodedUnitByUnit) {
    std::u16string wide;
    // Widens byte by byte, which gives the right text as long as the temporary path is ASCII.
    for (char c : path("wide")) wide += char16_t(c);
    wide += u"\u00e9";
    HANDLE h = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    EXPECT_TRUE(fs::exists(dir / "wide\xC3\xA9"));
    std::u16string long_name(400, u'\u4E00');  // 1,200 bytes of UTF-8
    EXPECT_EQ(CreateFileW(long_name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    // The wide call reports this overlong name as not found, where CreateFileA gives
    // ERROR_FILENAME_EXCED_RANGE for one past its limit.
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(Files, BadHandlesAndLargeSizes) {
    // Null, the failure value of CreateFile, and a nonnull value that no open returned: all three
    // have to be refused as unknown handles.
    HANDLE bad[] = {nullptr, INVALID_HANDLE_VALUE, reinterpret_cast<HANDLE>(0x1234560)};
    for (HANDLE h : bad) {
        char c;
        DWORD done = 5;
        EXPECT_FALSE(ReadFile(h, &c, 1, &done, nullptr));
        EXPECT_EQ(done, 0u);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_FALSE(WriteFile(h, &c, 1, &done, nullptr));
        EXPECT_EQ(GetFileSize(h, nullptr), 0xFFFFFFFFu);
        LARGE_INTEGER size{};
        EXPECT_FALSE(GetFileSizeEx(h, &size));
        EXPECT_FALSE(FlushFileBuffers(h));
    }
    HANDLE h = CreateFileA(path("big").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_EQ(ftruncate(w32_handle_fd(h), 0x123456789LL), 0);  // sparse
    DWORD high = 0;
    // The size is split into halves: 0x123456789 has the low 32 bits 0x23456789 and the high part
    // 1.
    EXPECT_EQ(GetFileSize(h, &high), 0x23456789u);
    EXPECT_EQ(high, 1u);
    LARGE_INTEGER size{};
    EXPECT_TRUE(GetFileSizeEx(h, &size));
    EXPECT_EQ(size.QuadPart, 0x123456789LL);
    CloseHandle(h);
}

// A file whose last handle is closed while a read on it is under way is
// unknown at once to every later call; the read under way still completes
// on the descriptor, which is closed when it ends.
TEST(FileThreads, ClosedFileIsUnknownWhileAReadUnderWayCompletes) {
    // The handle takes over the read end, so the test itself closes just the write end.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    HANDLE h = w32_open_handle(fds[0], "/pipe");
    ASSERT_NE(h, nullptr);
    std::atomic<BOOL> read_ok{0};
    std::atomic<DWORD> got{0};
    std::atomic<pid_t> reader_id{0};
    std::thread reader([&] {
        char buf[8];
        DWORD done = 0;
        // Published right before the read; 0 tells the poll below that the thread has not got this
        // far.
        reader_id = gettid();
        read_ok = ReadFile(h, buf, sizeof buf, &done, nullptr);
        got = done;
    });
    // Asleep only in its read of the empty pipe.
    auto asleep = [&] {
        pid_t id = reader_id.load();
        if (id == 0) return false;
        std::ifstream stat("/proc/self/task/" + std::to_string(id) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The thread name stands in parentheses and may itself contain spaces or a ')', so the
        // last one is searched for. In "123 (name) S 1" the state letter is two characters after
        // it, and S means sleeping.
        size_t end = text.rfind(')');
        return end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'S';
    };
    // Polls for at least ten seconds before giving up, so a reader that never blocks fails the
    // test and does not hang it.
    for (int i = 0; i < 10000 && !asleep(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(asleep());
    EXPECT_EQ(CloseHandle(h), 1);
    // Clears the error so that the code checked below must come from GetFileSize.
    SetLastError(0);
    EXPECT_EQ(GetFileSize(h, nullptr), 0xFFFFFFFFu);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(w32_handle_fd(h), -1);
    // Wakes the reader, which returns with these 3 bytes and does not wait to fill its buffer of
    // 8.
    ASSERT_EQ(write(fds[1], "abc", 3), 3);
    reader.join();
    EXPECT_EQ(read_ok.load(), 1);
    EXPECT_EQ(got.load(), 3u);
    // Checked after the join, since the reader's reference keeps the descriptor open until its
    // ReadFile is over.
    EXPECT_EQ(fcntl(fds[0], F_GETFD), -1) << "closed with the last reference";
    close(fds[1]);
}

TEST(Clock, FileTimesAndSystemTimes) {
    SYSTEMTIME st{};
    // A FILETIME holds one 64-bit count of 100-nanosecond ticks as two halves, low half first.
    FILETIME epoch{DWORD(k_filetime_unix_epoch), DWORD(k_filetime_unix_epoch >> 32)};
    EXPECT_TRUE(FileTimeToSystemTime(&epoch, &st));
    EXPECT_EQ(st.wYear, 1970);
    EXPECT_EQ(st.wMonth, 1);
    EXPECT_EQ(st.wDay, 1);
    // Days count from Sunday as 0, so 4 is Thursday.
    EXPECT_EQ(st.wDayOfWeek, 4);
    EXPECT_EQ(st.wHour + st.wMinute + st.wSecond + st.wMilliseconds, 0);
    // One tick before 1970 is refused, and the year set to 99 below must come back as 0: the
    // output is cleared on failure.
    FILETIME before{DWORD(k_filetime_unix_epoch - 1), DWORD((k_filetime_unix_epoch - 1) >> 32)};
    st.wYear = 99;
    EXPECT_FALSE(FileTimeToSystemTime(&before, &st));
    EXPECT_EQ(st.wYear, 0);

    // The third field is the day of the week: 2 is Tuesday, the 29th of October 2002.
    const SYSTEMTIME t{2002, 10, 2, 29, 17, 42, 10, 123};
    FILETIME ft{};
    EXPECT_TRUE(SystemTimeToFileTime(&t, &ft));
    // 1,035,913,330 seconds after 1970 at ten million ticks each, plus 123 ms as 1,230,000 ticks,
    // plus the offset of the Unix epoch.
    EXPECT_EQ(uint64_t(ft.dwHighDateTime) << 32 | ft.dwLowDateTime,
              1035913330ull * 10000000 + 1230000 + k_filetime_unix_epoch);
    SYSTEMTIME back{};
    EXPECT_TRUE(FileTimeToSystemTime(&ft, &back));
    EXPECT_EQ(memcmp(&back, &t, sizeof t), 0);
}

TEST(Clock, ClocksAgreeWithEachOther) {
    LARGE_INTEGER f{}, a{}, b{};
    EXPECT_TRUE(QueryPerformanceFrequency(&f));
    // A billion counts a second makes the counter nanoseconds, so dividing by 1,000,000 below
    // gives the milliseconds of the tick count.
    EXPECT_EQ(f.QuadPart, 1000000000);
    QueryPerformanceCounter(&a);
    // Taken between the two counter reads, so it must lie between them once they are rounded down
    // to milliseconds. This holds only if both calls use the same clock.
    const uint64_t t64 = GetTickCount64();
    const DWORD t32 = GetTickCount();
    QueryPerformanceCounter(&b);
    EXPECT_LE(a.QuadPart, b.QuadPart);
    EXPECT_LE(uint64_t(a.QuadPart) / 1000000, t64);
    EXPECT_LE(t64, uint64_t(b.QuadPart) / 1000000);
    // Unsigned subtraction stays right when the 32-bit count wraps: 0x10 minus 0xFFFFFFF0 is 32.
    EXPECT_LT(DWORD(GetTickCount64()) - t32, 1000u);  // the low 32 bits of the same clock
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    const uint64_t seconds =
        ((uint64_t(now.dwHighDateTime) << 32 | now.dwLowDateTime) - k_filetime_unix_epoch) / 10000000;
    EXPECT_NEAR(double(seconds), double(time(nullptr)), 2.0);
    SYSTEMTIME utc{}, local{};
    GetSystemTime(&utc);
    GetLocalTime(&local);
    EXPECT_GE(utc.wYear, 2024);
    EXPECT_LT(local.wMilliseconds, 1000);
}

// One text in both forms, used in either direction by the two conversion tests. Code page 0 pairs
// one byte with one unit; rows with a replacement character do not convert back.
struct wide_case {
    DWORD code_page;
    std::u16string wide;
    std::string bytes;
};

TEST(Text, WideToBytes) {
    const wide_case cases[] = {
        {0, u"\u00e9", "\xE9"},           {0, u"\u4E00", "?"},
        {CP_UTF8, u"\u00e9", "\xC3\xA9"}, {CP_UTF8, u"\u4E00", "\xE4\xB8\x80"},
        {CP_UTF8, u"a/b", "a/b"},
    };
    for (const wide_case& c : cases) {
        char out[16] = {};
        int n =
            WideCharToMultiByte(c.code_page, 0, c.wide.data(), int(c.wide.size()), out, sizeof out, nullptr, nullptr);
        // The count excludes a terminator here because the source length was given explicitly.
        EXPECT_EQ(std::string(out, size_t(n)), c.bytes);
        // With no buffer and size 0 the call just measures, and must report the same count as the
        // real conversion.
        EXPECT_EQ(WideCharToMultiByte(c.code_page, 0, c.wide.data(), int(c.wide.size()), nullptr, 0, nullptr, nullptr),
                  n);
    }
    char small[2];
    // U+4E00 needs three bytes and the buffer has two: the result is 0, not a partial character.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"\u4E00", 1, small, 2, nullptr, nullptr), 0);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"ab", -1, nullptr, 0, nullptr, nullptr), 3);  // with the 0
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, nullptr, 3, nullptr, 0, nullptr, nullptr), 0);
}

// Malformed UTF-8 becomes U+FFFD, never a separator or a dot.
TEST(Text, BytesToWide) {
    // A malformed sequence gives one U+FFFD however many bytes it spans, yet the "A" after a lone
    // lead byte survives. A valid character above 0xFFFF becomes a single "?", not a surrogate
    // pair. The "\xC3" "A" literal is split because the hex escape would otherwise swallow the A.
    const wide_case cases[] = {
        {CP_UTF8, u"\u00e9", "\xC3\xA9"},
        {CP_UTF8, u"\u4E00", "\xE4\xB8\x80"},
        {CP_UTF8, u"?", "\xF0\x9F\x98\x80"},       // above 0xFFFF
        {CP_UTF8, u"\uFFFD", "\xC0\xAF"},          // overlong "/"
        {CP_UTF8, u"\uFFFD", "\xE0\x80\xAE"},      // overlong "."
        {CP_UTF8, u"\uFFFD", "\xF0\x80\x80\xAF"},  // overlong "/"
        {CP_UTF8, u"\uFFFD", "\xED\xA0\x80"},      // a surrogate
        {CP_UTF8, u"\uFFFD", "\xF4\x90\x80\x80"},  // past U+10FFFF
        {CP_UTF8, u"\uFFFDA",
         "\xC3"
         "A"},                         // bad continuation
        {CP_UTF8, u"\uFFFD", "\x80"},  // stray continuation
        {CP_UTF8, u"\uFFFD", "\xFF"},
        {CP_UTF8, u"a\uFFFD", "a\xC3"},  // truncated at the count's end
        {0, u"\u00e9\u00c3", "\xE9\xC3"},
    };
    for (const wide_case& c : cases) {
        char16_t out[8] = {};
        int n = MultiByteToWideChar(c.code_page, 0, c.bytes.data(), int(c.bytes.size()), out, 8);
        EXPECT_EQ(std::u16string(out, size_t(n)), c.wide) << c.bytes;
        EXPECT_EQ(MultiByteToWideChar(c.code_page, 0, c.bytes.data(), int(c.bytes.size()), nullptr, 0), n);
    }
    char16_t one[1];
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "ab", 2, one, 1), 0);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "ab", -1, nullptr, 0), 3);
}

TEST(Text, WideStrings) {
    char16_t buf[16];
    // The copy must come first: buf is uninitialised, and the append looks for an existing
    // terminator.
    xbox_wcscpy(buf, u"ab");
    xbox_wcscat(buf, u"cd");
    EXPECT_EQ(std::u16string(buf), u"abcd");
    EXPECT_EQ(xbox_wcslen(buf), 4u);
    EXPECT_EQ(xbox_wcslen(nullptr), 0u);
    // The strings differ at the third unit, so a count of 2 finds them equal and a count of 3 does
    // not.
    EXPECT_EQ(xbox_wcsncmp(u"abc", u"abd", 2), 0);
    EXPECT_LT(xbox_wcsncmp(u"abc", u"abd", 3), 0);
    EXPECT_GT(xbox_wcsncmp(u"\uFFFF", u"a", 1), 0);  // unsigned units
    EXPECT_EQ(_stricmp("Media", "MEDIA"), 0);
    EXPECT_EQ(_strnicmp("MediaX", "mediay", 5), 0);
}

TEST(Process, FixedAnswersAndDebugOutput) {
    XINPUT_STATE state;
    // Filled with a pattern so that the zero packet number below shows the call cleared it even
    // while reporting no device.
    memset(&state, 0xAA, sizeof state);
    for (DWORD user = 0; user < 4; user++) EXPECT_EQ(XInputGetState(user, &state), ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(state.dwPacketNumber, 0u);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(MessageBoxA(nullptr, "text", nullptr, 0), 1);
    // Must return after logging, or the calls after it would not run.
    RaiseException(0xE06D7363, 0, 0, nullptr);
    OutputDebugStringW(u"ok\u00e9\n");
    OutputDebugStringA(nullptr);
    // The é comes out as "?", and the null string adds nothing after it.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[MessageBox] text\n[win32_compat] RaiseException(0xE06D7363): SEH not emulated\nok?\n");
    EXPECT_FALSE(IsDebuggerPresent());
    EXPECT_EQ(AddVectoredExceptionHandler(1, nullptr), nullptr);
    char secret[4] = {1, 2, 3, 4};
    SecureZeroMemory(secret, sizeof secret);
    EXPECT_EQ(secret[0] | secret[1] | secret[2] | secret[3], 0);
}

// Its line in the child's output would betray that exit handlers ran.
void never_run() { fputs("exit handler ran\n", stdout); }

// ExitProcess writes what is buffered and ends without exit handlers.
TEST(Process, ExitProcessFlushesAndEndsAtOnce) {
    // ExitProcess ends the whole process, so it is called in a child.
    vlyn_test::child_options o;
    o.body = [] {
        // Full buffering keeps the short line in memory, so it reaches the output only if
        // ExitProcess flushes it.
        setvbuf(stdout, nullptr, _IOFBF, 4096);
        atexit(never_run);
        fputs("buffered\n", stdout);
        // 7 differs from the 0 returned below, so the status tells whether the process ended here.
        ExitProcess(7);
        return 0;
    };
    const vlyn_test::child_result r = vlyn_test::run_child(o);
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.out, "buffered\n");
}

}  // namespace
