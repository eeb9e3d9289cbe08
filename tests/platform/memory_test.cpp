/*
 * The tests call the Win32-style memory functions and then check the result against the host: page
 * protections, mmap hints, /proc links and descriptor state. Tests that need an exact address take
 * it from one shared 4 GiB reservation, where place() puts either a private allocation or a view
 * of a mapping. Pages there go from reserved to in use and back to reserved, while memory placed
 * elsewhere disappears when released. Refusals are checked through the last error, which is
 * cleared just before the call under test. Tests that depend on process-wide tables, counters or
 * cached switches go through ran_in_fresh_process first.
 */
#include "platform/memory.h"

#include "host/memory_info.h"
#include "platform/handles.h"
#include "platform/memory_internal.h"
#include "tests/support/child.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

// 4 GiB. The cast has to come before the shift, because shifting a 32-bit int by 32 is undefined.
constexpr size_t k_guest_space = size_t(1) << 32;
constexpr int k_rw = PROT_READ | PROT_WRITE;

// The worked numbers in the comments below take a page of 4096 bytes.
size_t page() { return w32_host_page_size(); }

// The guest-sized reservation every placement test works in. Each test
// places at offsets of its own, so it finds its pages merely reserved
// whether the tests run in one process or each in its own.
char* space() {
    // A function-local static, so the reservation is made on the first call and takes a single
    // slot of the process's limited table however many tests ask for it.
    static char* base = static_cast<char*>(win32_reserve_address_space(nullptr, k_guest_space));
    return base;
}

// Gives the host's PROT_ bits. The tests rely on two special answers: 0 for pages that are mapped
// but inaccessible, and -1 where nothing is mapped.
int prot_at(const void* p) { return host_page_protection(p); }

HANDLE ram_object(uint64_t size) {
    // The size travels as two 32-bit words: 0x100001000 becomes high 1 and low 0x1000.
    // INVALID_HANDLE_VALUE in place of a file asks for an object backed by memory.
    return CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, DWORD(size >> 32), DWORD(size), nullptr);
}

// Whether a plain mapping asked for at want (a hint, not forced) gets it,
// that is whether that address is a hole anyone could map into.
bool hole_at(void* want) {
    // Without MAP_FIXED the kernel picks another address when want is occupied, so the probe
    // cannot damage what is there. The probe page is unmapped in both cases, and only the
    // addresses are compared afterwards.
    void* p = mmap(want, page(), PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    munmap(p, page());
    return p == want;
}

bool all_bytes(const char* p, size_t n, char value) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] != value) return false;
    return true;
}

std::string fd_target(int fd) {
    // readlink does not terminate its result, so the string is built from the returned length. For
    // a file that has been unlinked, Linux appends " (deleted)" to the target. A descriptor that
    // is not open gives an empty string.
    char link[64], target[1024];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    return n < 0 ? std::string() : std::string(target, size_t(n));
}

int mapping_fd(HANDLE mapping) {
    // The lookup takes a reference that has to be dropped again. The number returned is the
    // object's own descriptor, not a duplicate, so it stops being valid once the mapping is
    // closed.
    w32_object* o = obj_get_kind(mapping, W32_FILE_MAPPING);
    if (o == nullptr) return -1;
    int fd = o->fd;
    obj_release(o);
    return fd;
}

enum placer { k_alloc, k_view };
const char* placer_name(placer p) { return p == k_alloc ? "VirtualAlloc" : "MapViewOfFileEx"; }

// Puts memory at an exact address in either of two ways, so one table of cases can cover both. The
// mapping matters only for k_view, and a view starts at offset 0 of it, so size must not exceed
// the object.
void* place(placer how, char* at, size_t size, HANDLE mapping) {
    if (how == k_alloc) return VirtualAlloc(at, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    return MapViewOfFileEx(mapping, FILE_MAP_ALL_ACCESS, 0, 0, size, at);
}

TEST(Reservation, IsInaccessibleAndAtMostEightAreRecorded) {
    if (vlyn_test::ran_in_fresh_process()) return;  // uses up the process's reservations
    char* first = static_cast<char*>(win32_reserve_address_space(nullptr, 1 << 20));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(prot_at(first), 0);
    EXPECT_EQ(win32_reserve_address_space(first, 1 << 20), nullptr) << "the address is taken";
    // Counts from 1 because first already holds a slot. The refused call above used none, so these
    // seven bring the total to eight and the next request fails.
    for (int i = 1; i < 8; ++i) EXPECT_NE(win32_reserve_address_space(nullptr, 1 << 16), nullptr) << i;
    EXPECT_EQ(win32_reserve_address_space(nullptr, 1 << 16), nullptr);
}

TEST(Placement, FixedAllocationInsideTheReservationIsExactAndZeroed) {
    char* at = space() + 0x80000000u;
    char* p = static_cast<char*>(VirtualAlloc(at, 0x10000, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    ASSERT_EQ(p, at);
    EXPECT_TRUE(all_bytes(p, 0x10000, 0));
    EXPECT_EQ(prot_at(p), k_rw);
    // Touching the last byte would fault if the allocation were shorter than asked.
    p[0x10000 - 1] = 1;
}

TEST(Placement, OnlyMerelyReservedPagesAreReplaced) {
    // The object is as large as the 1 MiB step between rows, which leaves ample room for a
    // four-page view.
    HANDLE mapping = ram_object(0x100000);
    ASSERT_NE(mapping, nullptr);
    const size_t size = 4 * page();
    const ptrdiff_t pg = ptrdiff_t(page());
    struct row {
        placer first, second;
        ptrdiff_t offset;  // of the second placement from the first
        bool placed;
    };
    std::vector<row> rows;
    // Two kinds placed first, two placed second and four offsets give 16 rows. The first placement
    // holds pages 0 to 3. Offset 3 covers pages 3 to 6 and shares page 3, offset -3 covers pages
    // -3 to 0 and shares page 0, and offset 4 starts at page 4 and shares none.
    for (placer first : {k_alloc, k_view})
        for (placer second : {k_alloc, k_view}) {
            rows.push_back({first, second, 0, false});
            rows.push_back({first, second, 3 * pg, false});   // over the last page
            rows.push_back({first, second, -3 * pg, false});  // over the first page
            rows.push_back({first, second, 4 * pg, true});    // right behind it
        }
    char* at = space() + 0x10000000u;
    for (const row& r : rows) {
        // Each row moves on by 1 MiB because nothing placed here is released. The step is wide
        // enough that the -3 page offset does not reach back into the previous row's pages.
        at += 0x100000;
        char* p = static_cast<char*>(place(r.first, at, size, mapping));
        ASSERT_EQ(p, at);
        memset(p, 0x5c, size);
        // Cleared so that the error checked below can only come from the second placement.
        SetLastError(0);
        char* q = static_cast<char*>(place(r.second, at + r.offset, size, mapping));
        std::string what = std::string(placer_name(r.second)) + " over " + placer_name(r.first) + " at offset " +
                           std::to_string(r.offset);
        if (r.placed) {
            EXPECT_EQ(q, at + r.offset) << what;
        } else {
            EXPECT_EQ(q, nullptr) << what;
            EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS) << what;
        }
        // A refusal must also leave the first placement whole. Had a private allocation been
        // forced over one of its pages, that page would now read as zeros.
        EXPECT_TRUE(all_bytes(p, size, 0x5c)) << what;
        EXPECT_EQ(prot_at(p), k_rw) << what;
        // Views all show the one object, so clear what this row wrote there.
        if (r.first == k_view) memset(p, 0, size);
    }
    CloseHandle(mapping);
}

TEST(Placement, ReleasingInsideTheReservationLeavesItReserved) {
    HANDLE mapping = ram_object(0x100000);
    ASSERT_NE(mapping, nullptr);
    const size_t size = 4 * page();
    struct row {
        const char* what;
        placer how;
        BOOL (*release)(char* p, size_t size);
    };
    // The three ways to give memory back. Size 0 makes VirtualFree look the allocation up by its
    // start, a non-zero size names the range directly, and UnmapViewOfFile finds the view by its
    // address. The lambdas capture nothing, so they convert to plain function pointers and share
    // one signature.
    const row rows[] = {
        {"VirtualFree of the whole allocation", k_alloc,
         [](char* p, size_t) { return VirtualFree(p, 0, MEM_RELEASE); }},
        {"VirtualFree of a sized range", k_alloc, [](char* p, size_t n) { return VirtualFree(p, n, MEM_RELEASE); }},
        {"UnmapViewOfFile", k_view, [](char* p, size_t) { return UnmapViewOfFile(p); }},
    };
    char* at = space() + 0x20000000u;
    for (const row& r : rows) {
        at += 0x100000;
        char* p = static_cast<char*>(place(r.how, at, size, mapping));
        ASSERT_EQ(p, at) << r.what;
        // The pattern makes old contents recognisable: the zero check after the second allocation
        // would fail if these pages came back.
        memset(p, 0x33, size);
        EXPECT_EQ(r.release(p, size), 1) << r.what;
        // Two independent checks for each page. Protection 0 says a mapping still exists but
        // cannot be touched, and the failed hint says the kernel regards the address as occupied.
        // A plain munmap would fail both.
        for (size_t off = 0; off < size; off += page()) {
            EXPECT_EQ(prot_at(p + off), 0) << r.what << ": still reserved, inaccessible";
            EXPECT_FALSE(hole_at(p + off)) << r.what << ": nothing else can land there";
        }
        // Merely reserved again: a new placement there gets fresh pages.
        char* again = static_cast<char*>(VirtualAlloc(at, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        EXPECT_EQ(again, at) << r.what;
        if (again != nullptr) {
            EXPECT_TRUE(all_bytes(again, size, 0)) << r.what;
        }
    }
    CloseHandle(mapping);
}

TEST(VirtualFree, ReleaseOfSizeZeroFreesTheWholeAllocation) {
    const size_t size = 3 * page();
    char* p = static_cast<char*>(VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    ASSERT_NE(p, nullptr);
    memset(p, 1, size);

    struct row {
        const char* what;
        void* address;
    };
    int local = 0;
    // Releasing with size 0 needs the exact start of an allocation. The address p + 1 lies in the
    // same page as p, so an implementation that rounded down to a page would wrongly accept it.
    const row not_a_start[] = {
        {"inside the allocation", p + page()},
        {"one byte in", p + 1},
        {"never allocated", &local},
        {"null", nullptr},
    };
    for (const row& r : not_a_start) {
        SetLastError(0);
        EXPECT_EQ(VirtualFree(r.address, 0, MEM_RELEASE), 0) << r.what;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS) << r.what;
    }
    // The four refusals must have left the block alone; reading it would fault if a page had been
    // unmapped.
    EXPECT_TRUE(all_bytes(p, size, 1));

    // MEM_RELEASE wins over MEM_DECOMMIT.
    EXPECT_EQ(VirtualFree(p, 0, MEM_RELEASE | MEM_DECOMMIT), 1);
    // This block lies outside the reservation, so its pages vanish (-1) instead of going back to
    // reserved (0).
    for (size_t off = 0; off < size; off += page()) EXPECT_EQ(prot_at(p + off), -1) << off;
    SetLastError(0);
    EXPECT_EQ(VirtualFree(p, 0, MEM_RELEASE), 0) << "released once only";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
}

// Release by address (size 0) works for every live allocation, however
// many there are; each is released once.
TEST(VirtualFree, ReleaseOfSizeZeroWorksForThousandsOfAllocations) {
    std::vector<void*> blocks;
    // Enough blocks to expose a small fixed-size record of allocations, whose later entries could
    // not be released by address.
    for (int i = 0; i < 5000; ++i) {
        void* p = VirtualAlloc(nullptr, page(), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
        ASSERT_NE(p, nullptr) << i;
        blocks.push_back(p);
    }
    // Refusals are counted rather than checked one by one, so a broad failure reports a single
    // number instead of thousands of messages.
    int refused = 0;
    for (void* p : blocks)
        if (VirtualFree(p, 0, MEM_RELEASE) != 1) ++refused;
    EXPECT_EQ(refused, 0);
    SetLastError(0);
    // No VirtualAlloc runs between the loop and this call, so the address cannot belong to a newer
    // allocation.
    EXPECT_EQ(VirtualFree(blocks.back(), 0, MEM_RELEASE), 0) << "released already";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
}

TEST(VirtualFree, DecommitRoundsInwardAndOtherTypesDoNothing) {
    const size_t pg = page();
    char* p = static_cast<char*>(VirtualAlloc(nullptr, 3 * pg, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    ASSERT_NE(p, nullptr);
    // Decommit rounds the start up and the end down. Bytes 10 to 110 become a start of 4096 and an
    // end of 0, which is empty, and the call still succeeds.
    EXPECT_EQ(VirtualFree(p + 10, 100, MEM_DECOMMIT), 1) << "no whole page: nothing to do";
    EXPECT_EQ(prot_at(p), k_rw);
    // Bytes 10 to 8202 round inward to 4096 to 8192, which is exactly the middle page. The outer
    // pages are only partly covered and keep their contents and protection.
    EXPECT_EQ(VirtualFree(p + 10, 2 * pg, MEM_DECOMMIT), 1);
    EXPECT_EQ(prot_at(p), k_rw);
    EXPECT_EQ(prot_at(p + pg), 0);
    EXPECT_EQ(prot_at(p + 2 * pg), k_rw);
    // A free type with neither flag reports success and changes nothing, so the first page stays
    // read-write.
    EXPECT_EQ(VirtualFree(p, 3 * pg, 0), 1);
    EXPECT_EQ(prot_at(p), k_rw);
    // The release by address still finds the allocation although its middle page was decommitted.
    EXPECT_EQ(VirtualFree(p, 0, MEM_RELEASE), 1);
}

TEST(VirtualAlloc, AddressesOutsideReservationsAreOnlyHints) {
    char* taken = static_cast<char*>(VirtualAlloc(nullptr, page(), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    ASSERT_NE(taken, nullptr);
    taken[0] = 7;
    SetLastError(0);
    // The hint is occupied, and the call fails rather than hand back memory at some other address.
    // The byte written before shows that nothing was mapped over the block.
    EXPECT_EQ(VirtualAlloc(taken, page(), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
    EXPECT_EQ(taken[0], 7);

    // A range that runs past the end of the reservation is not inside it.
    char* last = space() + k_guest_space - page();
    SetLastError(0);
    // The second page would start at the reservation's end, 0x100000000 bytes from its base. The
    // range therefore counts as a hint, and the part that does lie inside is not replaced either.
    EXPECT_EQ(VirtualAlloc(last, 2 * page(), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
    // Had the mapping been forced, this last page would now be read-write.
    EXPECT_EQ(prot_at(last), 0);
}

// Reserving with PAGE_NOACCESS still yields read-write pages, both at an address of the system's
// choice and inside the reservation. Code that reserves and then writes without a commit works
// because of this.
TEST(VirtualAlloc, NoAccessRequestGivesUsableMemory) {
    char* p = static_cast<char*>(VirtualAlloc(nullptr, page(), MEM_RESERVE, PAGE_NOACCESS));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(prot_at(p), k_rw);
    p[0] = 1;
    char* q = static_cast<char*>(VirtualAlloc(space() + 0x30000000u, page(), MEM_RESERVE, PAGE_NOACCESS));
    ASSERT_EQ(q, space() + 0x30000000u);
    EXPECT_EQ(prot_at(q), k_rw);
}

TEST(VirtualAlloc, CommitInPlaceOnlyChangesProtection) {
    const size_t pg = page();
    char* p = static_cast<char*>(VirtualAlloc(nullptr, 2 * pg, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    ASSERT_NE(p, nullptr);
    p[0] = 9;
    // MEM_COMMIT without MEM_RESERVE works on the pages already there. The second page is checked
    // to show that the whole range changed, and the first byte to show that the contents survived.
    EXPECT_EQ(VirtualAlloc(p, 2 * pg, MEM_COMMIT, PAGE_READONLY), p);
    EXPECT_EQ(prot_at(p + pg), PROT_READ);
    EXPECT_EQ(p[0], 9);
    // PAGE_NOACCESS rounds inward, so bytes 1 to 11 hold no whole page and the protection stays as
    // it was. The address comes back exactly as passed, not rounded to a page.
    EXPECT_EQ(VirtualAlloc(p + 1, 10, MEM_COMMIT, PAGE_NOACCESS), p + 1) << "no whole page";
    EXPECT_EQ(prot_at(p), PROT_READ);

    // Merely reserved pages committed in place hold memory from then on, so
    // a later placement may not replace them.
    char* r = space() + 0x40000000u;
    ASSERT_EQ(VirtualAlloc(r, pg, MEM_COMMIT, PAGE_READWRITE), r);
    r[0] = 4;
    SetLastError(0);
    EXPECT_EQ(VirtualAlloc(r, pg, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
    EXPECT_EQ(r[0], 4);
}

TEST(VirtualProtect, MapsProtectionCodesAndNeverGrantsExecute) {
    struct row {
        DWORD protect;
        int host;
    };
    // Execute codes become readable but not executable, even PAGE_EXECUTE, which names no read
    // access. Write-copy codes turn into ordinary read-write, and the guard bit is dropped, so
    // 0x102 acts like PAGE_READONLY.
    const row rows[] = {
        {PAGE_NOACCESS, 0},
        {PAGE_READONLY, PROT_READ},
        {PAGE_EXECUTE, PROT_READ},
        {PAGE_EXECUTE_READ, PROT_READ},
        {PAGE_READWRITE, k_rw},
        {PAGE_EXECUTE_READWRITE, k_rw},
        {0x08 /* write-copy */, k_rw},
        {0x80 /* execute write-copy */, k_rw},
        {0x100 | PAGE_READONLY /* guard */, PROT_READ},
    };
    char* p = static_cast<char*>(VirtualAlloc(nullptr, page(), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    ASSERT_NE(p, nullptr);
    // The rows run one after another on the same page, so a page made inaccessible by one row must
    // be opened up again by the next.
    for (const row& r : rows) {
        DWORD old = 0;
        EXPECT_EQ(VirtualProtect(p, page(), r.protect, &old), 1) << std::hex << r.protect;
        EXPECT_EQ(prot_at(p), r.host) << std::hex << r.protect;
    }
}

TEST(VirtualProtect, OldProtectionIsThatOfTheFirstPage) {
    const size_t pg = page();
    char* p = static_cast<char*>(VirtualAlloc(nullptr, 2 * pg, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    ASSERT_NE(p, nullptr);
    struct row {
        DWORD protect;
        DWORD old;
    };
    // A chain: each expected old value is what the previous step left. It is translated back from
    // the host's bits, not remembered, so PAGE_EXECUTE_READWRITE reads back as PAGE_READWRITE and
    // PAGE_EXECUTE_READ as PAGE_READONLY.
    const row steps[] = {
        {PAGE_READONLY, PAGE_READWRITE},     {PAGE_NOACCESS, PAGE_READONLY},  {PAGE_EXECUTE_READWRITE, PAGE_NOACCESS},
        {PAGE_EXECUTE_READ, PAGE_READWRITE}, {PAGE_READWRITE, PAGE_READONLY},
    };
    for (const row& s : steps) {
        // A value that is no protection code, so a call that failed to store the old protection
        // would be noticed.
        DWORD old = 0xFFFF;
        EXPECT_EQ(VirtualProtect(p, pg, s.protect, &old), 1);
        EXPECT_EQ(old, s.old) << "setting 0x" << std::hex << s.protect;
    }
    // Only the first page counts; the second stays read-only.
    ASSERT_EQ(VirtualProtect(p + pg, pg, PAGE_READONLY, nullptr), 1);
    DWORD old = 0;
    // Bytes 100 to 4196 touch both pages. The first is read-write from the last step and the
    // second read-only, and the answer is that of the first although the given address is not at
    // its start.
    EXPECT_EQ(VirtualProtect(p + 100, pg, PAGE_READWRITE, &old), 1);
    EXPECT_EQ(old, PAGE_READWRITE);

    // Merely reserved pages are inaccessible.
    old = 0;
    // Asking for no access on pages that already have none reads the old value without turning the
    // reserved page into usable memory.
    EXPECT_EQ(VirtualProtect(space() + 0x50000000u, pg, PAGE_NOACCESS, &old), 1);
    EXPECT_EQ(old, PAGE_NOACCESS);
}

TEST(VirtualProtect, RoundsOutwardExceptForNoAccess) {
    const size_t pg = page();
    char* p = static_cast<char*>(VirtualAlloc(nullptr, 3 * pg, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    ASSERT_NE(p, nullptr);
    // Bytes 4196 to 4206 lie inside the middle page. Rounding outward covers that page completely
    // and leaves both neighbours alone.
    EXPECT_EQ(VirtualProtect(p + pg + 100, 10, PAGE_READONLY, nullptr), 1);
    EXPECT_EQ(prot_at(p), k_rw);
    EXPECT_EQ(prot_at(p + pg), PROT_READ);
    EXPECT_EQ(prot_at(p + 2 * pg), k_rw);
    // Back to read-write throughout, so the inward cases below start from a known state.
    ASSERT_EQ(VirtualProtect(p, 3 * pg, PAGE_READWRITE, nullptr), 1);

    EXPECT_EQ(VirtualProtect(p + 100, 200, PAGE_NOACCESS, nullptr), 1) << "no whole page";
    EXPECT_EQ(prot_at(p), k_rw);
    // Bytes 100 to 8292 shrink to 4096 to 8192. Rounding outward here would make bytes
    // inaccessible that the caller did not name, such as the first 100.
    EXPECT_EQ(VirtualProtect(p + 100, 2 * pg, PAGE_NOACCESS, nullptr), 1);
    EXPECT_EQ(prot_at(p), k_rw);
    EXPECT_EQ(prot_at(p + pg), 0);
    EXPECT_EQ(prot_at(p + 2 * pg), k_rw);
}

TEST(VirtualQuery, GivesAFixedAnswerForAnyAddress) {
    MEMORY_BASIC_INFORMATION info = {};
    EXPECT_EQ(VirtualQuery(&info, nullptr, sizeof info), 0u);
    // The structure takes 48 bytes; a length one byte short is answered with 0, the same as a null
    // buffer.
    EXPECT_EQ(VirtualQuery(&info, &info, 47), 0u);
    for (const void* address : {static_cast<const void*>(nullptr), static_cast<const void*>(&info),
                                reinterpret_cast<const void*>(uintptr_t(0x12345))}) {
        // The fill pattern makes a field that was not written stand out. The address comes back
        // unrounded, even 0x12345, which lies inside a page, and the region size stays 4096
        // wherever the address points, null included.
        memset(&info, 0xAB, sizeof info);
        EXPECT_EQ(VirtualQuery(address, &info, 48), 48u);
        EXPECT_EQ(info.BaseAddress, address);
        EXPECT_EQ(info.AllocationBase, nullptr);
        EXPECT_EQ(info.AllocationProtect, 0u);
        EXPECT_EQ(info.PartitionId, 0u);
        EXPECT_EQ(info.RegionSize, 4096u);
        EXPECT_EQ(info.State, MEM_COMMIT);
        EXPECT_EQ(info.Protect, PAGE_READWRITE);
        EXPECT_EQ(info.Type, MEM_PRIVATE);
    }
}

TEST(VmDebugLines, AreWrittenWhenVlynDbgIsSetAndTheSwitchIsReadOnce) {
    if (vlyn_test::ran_in_fresh_process()) return;  // the switch is read once per process
    // Must be set before the first call that looks at the switch, since the answer is kept from
    // then on.
    setenv("VLYN_DBG", "1", 1);
    char* p = static_cast<char*>(VirtualAlloc(nullptr, 2 * page(), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    ASSERT_NE(p, nullptr);
    char expected[256];
    testing::internal::CaptureStderr();
    VirtualProtect(p, 0x2000, PAGE_READONLY, nullptr);
    // Removing the variable between the two calls shows that the second still writes its line from
    // the remembered answer.
    unsetenv("VLYN_DBG");
    VirtualFree(p, 0x1000, MEM_DECOMMIT);
    std::string err = testing::internal::GetCapturedStderr();
    // Each line gives the address and size as passed, in hexadecimal, and the protect line adds
    // the requested code, 2 for PAGE_READONLY.
    snprintf(expected, sizeof expected, "  [VM] PROTECT %p size 0x2000 -> 0x2\n  [VM] DECOMMIT %p size 0x1000\n",
             static_cast<void*>(p), static_cast<void*>(p));
    EXPECT_EQ(err, expected);
}

TEST(VmDebugLines, AreNotWrittenWithoutVlynDbg) {
    if (vlyn_test::ran_in_fresh_process()) return;  // the switch is read once per process
    unsetenv("VLYN_DBG");
    char* p = static_cast<char*>(VirtualAlloc(nullptr, page(), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    ASSERT_NE(p, nullptr);
    testing::internal::CaptureStderr();
    VirtualProtect(p, page(), PAGE_READONLY, nullptr);
    VirtualFree(p, page(), MEM_DECOMMIT);
    // Setting the variable this late has no effect: the calls above have already fixed the switch
    // as off.
    setenv("VLYN_DBG", "1", 1);
    VirtualProtect(p, page(), PAGE_READWRITE, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(MemoryStatus, FieldsFollowFromTotalAndAvailable) {
    EXPECT_EQ(GlobalMemoryStatusEx(nullptr), 0);
    MEMORYSTATUSEX m;
    // Filled with a pattern so that a field left unwritten fails its check.
    memset(&m, 0xEE, sizeof m);
    // An arbitrary length, to show that the call neither insists on the structure's size nor
    // overwrites the field.
    m.dwLength = 12345;
    ASSERT_EQ(GlobalMemoryStatusEx(&m), 1);
    EXPECT_EQ(m.dwLength, 12345u);
    uint64_t total = 0;
    ASSERT_TRUE(host_physical_memory(&total));
    EXPECT_EQ(m.ullTotalPhys, total);
    // Available memory can change between two readings, so it is only bounded, while the total is
    // compared exactly with the host's figure.
    EXPECT_GT(m.ullAvailPhys, 0u);
    EXPECT_LE(m.ullAvailPhys, m.ullTotalPhys);
    EXPECT_EQ(m.ullTotalPageFile, m.ullTotalPhys);
    EXPECT_EQ(m.ullTotalVirtual, m.ullTotalPhys);
    EXPECT_EQ(m.ullAvailPageFile, m.ullAvailPhys);
    EXPECT_EQ(m.ullAvailVirtual, m.ullAvailPhys);
    EXPECT_EQ(m.ullAvailExtendedVirtual, 0u);
    // The division rounds down before the subtraction, so the load rounds up. With 5 of 16 units
    // available, 500 / 16 gives 31 and the load is 69.
    EXPECT_EQ(m.dwMemoryLoad, 100 - m.ullAvailPhys * 100 / m.ullTotalPhys);
}

TEST(MemoryStatus, AvailableMemoryIsReadFromMemAvailable) {
    struct row {
        const char* text;
        bool found;
        uint64_t bytes;
    };
    // The figure is in kB and is returned in bytes, so 12 gives 12288. The name must start its
    // line, a line without digits counts as not found, and MemFree does not stand in for a missing
    // MemAvailable.
    const row rows[] = {
        {"MemTotal:       16000000 kB\nMemFree:          500000 kB\nMemAvailable:    8000000 kB\n", true,
         8000000ull * 1024},
        {"MemAvailable: 12 kB\n", true, 12 * 1024},
        {"MemTotal: 5 kB\nMemFree: 3 kB\n", false, 0},
        {"XMemAvailable: 7 kB\n", false, 0},
        {"MemAvailable: kB\n", false, 0},
        {"", false, 0},
    };
    for (const row& r : rows) {
        uint64_t bytes = 0;
        EXPECT_EQ(host_parse_mem_available(r.text, &bytes), r.found) << r.text;
        if (r.found) {
            EXPECT_EQ(bytes, r.bytes) << r.text;
        }
    }
}

TEST(FileMapping, SizesAndViewsShareTheObject) {
    SetLastError(0);
    // Both size words are zero and there is no file to take a size from, so the request is an
    // invalid parameter.
    EXPECT_EQ(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    HANDLE big = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 1, 0x1000, u"ram");
    ASSERT_NE(big, nullptr);
    // This lookup holds a reference, which is dropped before the handle is closed.
    w32_object* o = obj_get_kind(big, W32_FILE_MAPPING);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->mapping_size, 0x100001000ull) << "both size words count";
    obj_release(o);
    CloseHandle(big);

    HANDLE m = ram_object(0x3000);
    ASSERT_NE(m, nullptr);
    char* whole = static_cast<char*>(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_NE(whole, nullptr);
    // This view starts 0x1000 into the object, so whole[0x1000] is tail[0] and whole[0x2FFF] is
    // tail[0x1FFF], the last byte. FILE_MAP_WRITE alone also allows the reads below.
    char* tail = static_cast<char*>(MapViewOfFile(m, FILE_MAP_WRITE, 0, 0x1000, 0));
    ASSERT_NE(tail, nullptr);
    whole[0x1000] = 'a';
    whole[0x2FFF] = 'z';
    EXPECT_EQ(tail[0], 'a');
    EXPECT_EQ(tail[0x1FFF], 'z');
    EXPECT_EQ(UnmapViewOfFile(tail), 1);
    EXPECT_EQ(UnmapViewOfFile(whole), 1);
    CloseHandle(m);
}

TEST(FileMapping, ViewOfSizeZeroRunsToTheEndOfTheObject) {
    // Placed in the reservation, a view's extent shows in which pages it
    // holds: 0x2000 bytes from offset 0x1000 of a 0x3000-byte object.
    HANDLE m = ram_object(0x3000);
    ASSERT_NE(m, nullptr);
    char* at = space() + 0x60000000u;
    char* v = static_cast<char*>(MapViewOfFileEx(m, FILE_MAP_ALL_ACCESS, 0, 0x1000, 0, at));
    ASSERT_EQ(v, at);
    SetLastError(0);
    // The second page belongs to the view, so it cannot be replaced. The page at 0x2000 lies just
    // past the view's end and is still merely reserved, so the next allocation succeeds there.
    EXPECT_EQ(VirtualAlloc(at + 0x1000, 0x1000, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
    EXPECT_EQ(VirtualAlloc(at + 0x2000, 0x1000, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE), at + 0x2000);

    SetLastError(0);
    // The offset equals the object's size, so size 0 works out to no bytes at all. This is
    // reported as lack of memory, unlike an explicit size that runs past the end, which is access
    // denied.
    EXPECT_EQ(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0x3000, 0), nullptr) << "nothing left to map";
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    CloseHandle(m);
}

// A view that would reach past the end of its mapping is refused, as Win32
// refuses it (the tail would fault when touched); views that end at the
// end are fine.
TEST(FileMapping, ViewsPastTheEndOfTheMappingAreRefused) {
    HANDLE m = ram_object(0x3000);
    ASSERT_NE(m, nullptr);
    // The limit is offset plus size against 0x3000, counted in bytes: 0x1000 + 0x2001 is 0x3001
    // and fails by a single byte. An offset at or beyond the end fails for a non-zero size too.
    struct row {
        DWORD offset;
        size_t size;
        bool mapped;
    } rows[] = {
        {0, 0x3000, true},  {0x2000, 0x1000, true},  {0, 0x3001, false},          {0x1000, 0x2001, false},
        {0x3000, 1, false}, {0x4000, 0x1000, false}, {0, size_t(1) << 40, false},
    };
    for (const row& r : rows) {
        // Every row is tried at an address of the system's choice and at a fixed one. The fixed
        // address can be used again for each row because unmapping returns its pages to the
        // reserved state.
        for (char* at : {static_cast<char*>(nullptr), space() + 0x68000000u}) {
            SCOPED_TRACE(std::to_string(r.offset) + " + " + std::to_string(r.size) + (at ? " in the reservation" : ""));
            SetLastError(0);
            char* v = static_cast<char*>(MapViewOfFileEx(m, FILE_MAP_ALL_ACCESS, 0, r.offset, r.size, at));
            if (r.mapped) {
                ASSERT_NE(v, nullptr);
                // Touches the last byte, which would fault if the view were not fully backed.
                v[r.size - 1] = 'e';
                EXPECT_EQ(UnmapViewOfFile(v), 1);
            } else {
                EXPECT_EQ(v, nullptr);
                EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
            }
        }
    }
    CloseHandle(m);
}

TEST(FileMapping, ReadAccessMapsReadOnly) {
    HANDLE m = ram_object(0x1000);
    ASSERT_NE(m, nullptr);
    struct row {
        DWORD access;
        int host;
    };
    // Write access implies read access on the host, so only a request for reading alone gives a
    // read-only view.
    const row rows[] = {{FILE_MAP_READ, PROT_READ},
                        {FILE_MAP_WRITE, k_rw},
                        {FILE_MAP_ALL_ACCESS, k_rw},
                        {FILE_MAP_READ | FILE_MAP_WRITE, k_rw}};
    for (const row& r : rows) {
        void* v = MapViewOfFile(m, r.access, 0, 0, 0);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(prot_at(v), r.host) << std::hex << r.access;
        UnmapViewOfFile(v);
    }
    CloseHandle(m);
}

TEST(FileMapping, ViewsOfAnythingButAMappingAreInvalidHandles) {
    HANDLE stale = ram_object(0x1000);
    CloseHandle(stale);
    // The event and the file are live objects of other kinds, which shows that a view needs a
    // handle of the right kind and not merely one that is open.
    w32_object* event = obj_alloc(W32_EVENT);
    HANDLE file = w32_open_handle(-1, "/x");
    const HANDLE bad[] = {
        nullptr, INVALID_HANDLE_VALUE, W32_CURRENT_THREAD, HANDLE(uintptr_t(0x5a5a5a50)), stale, event, file};
    for (HANDLE h : bad) {
        SetLastError(0);
        // The size and offset would suit a mapping, so the handle is the only reason left to
        // refuse.
        EXPECT_EQ(MapViewOfFileEx(h, FILE_MAP_ALL_ACCESS, 0, 0, 0x1000, nullptr), nullptr) << h;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << h;
    }
    CloseHandle(file);
    CloseHandle(event);
}

TEST(FileMapping, HintsOutsideReservationsAreNotForced) {
    HANDLE m = ram_object(0x1000);
    ASSERT_NE(m, nullptr);
    char* taken = static_cast<char*>(VirtualAlloc(nullptr, page(), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    ASSERT_NE(taken, nullptr);
    taken[0] = 3;
    SetLastError(0);
    // As with VirtualAlloc, an occupied hint outside the reservation fails instead of landing
    // elsewhere, and the existing memory stays as it was.
    EXPECT_EQ(MapViewOfFileEx(m, FILE_MAP_ALL_ACCESS, 0, 0, 0x1000, taken), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
    EXPECT_EQ(taken[0], 3);
    CloseHandle(m);
}

TEST(FileMapping, UnmapFindsOnlyRecordedViews) {
    if (vlyn_test::ran_in_fresh_process()) return;  // counts on an empty views table
    HANDLE m = ram_object(0x1000);
    ASSERT_NE(m, nullptr);
    char* v = static_cast<char*>(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_NE(v, nullptr);
    // Views are found by their exact start, so an address one byte in is not recognised and the
    // view stays mapped.
    EXPECT_EQ(UnmapViewOfFile(v + 1), 0);
    EXPECT_EQ(UnmapViewOfFile(nullptr), 0);
    EXPECT_EQ(prot_at(v), k_rw);
    EXPECT_EQ(UnmapViewOfFile(v), 1);
    EXPECT_EQ(prot_at(v), -1);
    EXPECT_EQ(UnmapViewOfFile(v), 0) << "once only";

    // 512 views are recorded; one more still works but cannot be unmapped.
    std::vector<void*> views;
    // One more than the table holds. The view unmapped above gave its slot back, so the first 512
    // fill the table and the last goes unrecorded.
    for (int i = 0; i < 513; ++i) {
        void* w = MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0);
        ASSERT_NE(w, nullptr) << i;
        views.push_back(w);
    }
    EXPECT_EQ(UnmapViewOfFile(views.back()), 0);
    EXPECT_EQ(prot_at(views.back()), k_rw);
    // With no record of this view, the host call is the way to remove it. Taking it out of the
    // list keeps the loop below to views that can be unmapped by address.
    munmap(views.back(), 0x1000);
    views.pop_back();
    for (void* w : views) EXPECT_EQ(UnmapViewOfFile(w), 1);
    CloseHandle(m);
}

TEST(FileMapping, ClosingTheMappingClosesItsDescriptorButViewsKeepTheMemory) {
    HANDLE m = ram_object(0x1000);
    ASSERT_NE(m, nullptr);
    // The number is read while the mapping is open, since the lookup would fail after the close.
    int fd = mapping_fd(m);
    ASSERT_GE(fd, 0);
    char* v = static_cast<char*>(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_NE(v, nullptr);
    v[10] = 'k';
    CloseHandle(m);
    // Checked straight after the close, before another open could reuse the number. EBADF means
    // the descriptor itself is gone, while the view holds its own reference to the memory.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(v[10], 'k');
    v[11] = 'l';
    EXPECT_EQ(UnmapViewOfFile(v), 1);
}

// The RAM object comes from an anonymous memory object, else POSIX shared
// memory, else an unlinked temporary file; each leaves no name behind.
class RamObjectBackEnds : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the string holds the real folder name
        // afterwards.
        std::string tmpl = ::testing::TempDir() + "vlyn-ram-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        // Copied into a string before setenv runs, because the pointer from getenv may not survive
        // a change to that variable.
        const char* was = getenv("TMPDIR");
        had_tmpdir_ = was != nullptr;
        if (had_tmpdir_) old_tmpdir_ = was;
        setenv("TMPDIR", dir_.c_str(), 1);
        pid_ = std::to_string(getpid());
    }
    void TearDown() override {
        // The choice of back ends applies to the whole process, so it is put back for the tests
        // that follow.
        w32_set_anon_backends(W32_ANON_ALL);
        // rmdir removes only an empty folder, so a leftover file would keep it in place.
        rmdir(dir_.c_str());
        // Other tests of this process make their folders there.
        if (had_tmpdir_)
            setenv("TMPDIR", old_tmpdir_.c_str(), 1);
        else
            unsetenv("TMPDIR");
    }
    static bool empty_folder(const std::string& dir) {
        DIR* d = opendir(dir.c_str());
        // A folder that cannot be opened counts as not empty, so a missing folder fails the check
        // instead of passing it.
        if (d == nullptr) return false;
        int entries = 0;
        while (dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) ++entries;
        closedir(d);
        return entries == 0;
    }
    // Makes a RAM object and checks that two views of it share memory;
    // returns where its descriptor points.
    std::string make_and_check(HANDLE* out) {
        // The handle goes to the caller, who must close it. It is stored before the null check, so
        // the caller sees a failed creation as null.
        HANDLE m = ram_object(0x2000);
        *out = m;
        if (m == nullptr) return "";
        char* a = static_cast<char*>(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0));
        char* b = static_cast<char*>(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0));
        EXPECT_NE(a, nullptr);
        EXPECT_NE(b, nullptr);
        if (a != nullptr && b != nullptr) {
            // The last byte of the 0x2000, written through one view and read through the other,
            // shows both that they share memory and that the object has its full size.
            a[0x1FFF] = 'r';
            EXPECT_EQ(b[0x1FFF], 'r');
        }
        // Unmapping null simply returns 0, so a view that failed to map needs no check here.
        UnmapViewOfFile(a);
        UnmapViewOfFile(b);
        return fd_target(mapping_fd(m));
    }
    std::string dir_, pid_, old_tmpdir_;
    bool had_tmpdir_ = false;
};

TEST_F(RamObjectBackEnds, EachBackEndInTurn) {
    if (vlyn_test::ran_in_fresh_process()) return;  // counts on the first sequence numbers
    struct row {
        unsigned backends;
        std::string target;  // what the descriptor points at
    };
    // The sequence number is taken for every shared-memory and temporary
    // file name: 0 for the first, 1 for the second.
    const row rows[] = {
        {W32_ANON_ALL, "/memfd:zqv (deleted)"},
        {W32_ANON_SHM | W32_ANON_TEMP_FILE, "/dev/shm/zqv." + pid_ + ".0 (deleted)"},
        {W32_ANON_TEMP_FILE, dir_ + "/zqv." + pid_ + ".1."},
    };
    // The order of the rows matters. The first back end takes no sequence number, so shared memory
    // gets 0 and the temporary file gets 1.
    for (const row& r : rows) {
        w32_set_anon_backends(r.backends);
        HANDLE m = nullptr;
        std::string target = make_and_check(&m);
        ASSERT_NE(m, nullptr) << r.backends;
        if (r.backends == W32_ANON_TEMP_FILE) {
            // mkstemp's six characters, then the mark of an unlinked file.
            EXPECT_EQ(target.substr(0, r.target.size()), r.target);
            EXPECT_EQ(target.size(), r.target.size() + 6 + strlen(" (deleted)")) << target;
            // " (deleted)" is 10 characters long. The six random characters before it cannot be
            // predicted, so only the total length covers them.
            EXPECT_EQ(target.substr(target.size() - 10), " (deleted)");
        } else {
            EXPECT_EQ(target, r.target);
        }
        CloseHandle(m);
    }
    EXPECT_TRUE(empty_folder(dir_));
    // The shared-memory name is gone too, although the object was usable through its descriptor.
    EXPECT_EQ(access(("/dev/shm/zqv." + pid_ + ".0").c_str(), F_OK), -1);

    // With no back end allowed there is nothing to fall back on, so creation fails and reports
    // lack of memory.
    w32_set_anon_backends(0);
    SetLastError(0);
    EXPECT_EQ(ram_object(0x1000), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
}

TEST_F(RamObjectBackEnds, TemporaryFileOnlyWhenSharedMemoryFails) {
    if (vlyn_test::ran_in_fresh_process()) return;  // counts on the first sequence numbers
    // Someone else holds the first shared-memory name; exclusive creation
    // fails and the temporary file takes over with the next number.
    std::string taken = "/zqv." + pid_ + ".0";
    int squatter = shm_open(taken.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(squatter, 0);
    w32_set_anon_backends(W32_ANON_SHM | W32_ANON_TEMP_FILE);
    HANDLE m = nullptr;
    std::string target = make_and_check(&m);
    // The name is removed before the assertion below can end the test, so a failure does not leave
    // it behind in the system.
    shm_unlink(taken.c_str());
    close(squatter);
    ASSERT_NE(m, nullptr);
    // The number is 1 because the failed shared-memory attempt had already used 0.
    std::string want = dir_ + "/zqv." + pid_ + ".1.";
    EXPECT_EQ(target.substr(0, want.size()), want);
    CloseHandle(m);
    EXPECT_TRUE(empty_folder(dir_));
}

TEST(RamObjectTempFile, TemplateFollowsTmpdir) {
    std::string pid = std::to_string(getpid());
    // Longer than the 512-byte buffer below, so the template cannot fit and the function must say
    // so rather than cut it short.
    std::string long_dir(600, 'd');
    struct row {
        const char* tmpdir;
        bool fits;
        std::string name;
    };
    const row rows[] = {
        {nullptr, true, "/tmp/zqv." + pid + ".7.XXXXXX"},
        {"/var/cache", true, "/var/cache/zqv." + pid + ".7.XXXXXX"},
        {"/var/cache/", true, "/var/cache/zqv." + pid + ".7.XXXXXX"},
        {"", true, "/zqv." + pid + ".7.XXXXXX"},
        {long_dir.c_str(), false, ""},
    };
    // 7 is the sequence number that appears in the expected names. An unset folder becomes /tmp,
    // and a trailing slash is not doubled. When the name does not fit, the buffer is not examined.
    for (const row& r : rows) {
        char out[512];
        EXPECT_EQ(w32_temp_file_template(r.tmpdir, 7, out, sizeof out), r.fits) << (r.tmpdir ? r.tmpdir : "(unset)");
        if (r.fits) {
            EXPECT_EQ(std::string(out), r.name);
        }
    }
}

TEST(ProcessHeap, BlocksAndTokens) {
    // Creating a heap hands out the same token as the process heap. Destroying it reports success,
    // yet allocations from it still work in the lines below.
    EXPECT_EQ(GetProcessHeap(), HeapCreate(0, 0, 0));
    EXPECT_EQ(HeapDestroy(GetProcessHeap()), 1);
    // A block of size 0 is a real block with at least one writable byte, although its reported
    // size is 0.
    unsigned char* tiny = static_cast<unsigned char*>(HeapAlloc(GetProcessHeap(), 0, 0));
    ASSERT_NE(tiny, nullptr);
    tiny[0] = 0xFF;
    EXPECT_EQ(HeapSize(GetProcessHeap(), 0, tiny), 0u);
    EXPECT_EQ(HeapFree(GetProcessHeap(), 0, tiny), 1);

    // A null heap handle is accepted as well, since blocks do not depend on which token is passed.
    char* zeroed = static_cast<char*>(HeapAlloc(nullptr, HEAP_ZERO_MEMORY, 4000));
    ASSERT_NE(zeroed, nullptr);
    EXPECT_TRUE(all_bytes(zeroed, 4000, 0));
    strcpy(zeroed, "kept");
    char* grown = static_cast<char*>(HeapReAlloc(nullptr, HEAP_ZERO_MEMORY, zeroed, 100000));
    ASSERT_NE(grown, nullptr);
    EXPECT_STREQ(grown, "kept");
    // Shrinking to size 0 keeps the block alive instead of freeing it, and the first byte
    // survives, so the result still has to be freed.
    char* shrunk = static_cast<char*>(HeapReAlloc(nullptr, 0, grown, 0));
    ASSERT_NE(shrunk, nullptr);
    EXPECT_EQ(shrunk[0], 'k');
    HeapFree(nullptr, 0, shrunk);
}

TEST(AlignedAlloc, AlignsToAPowerOfTwoOfAtLeastEight) {
    struct row {
        size_t size, alignment, aligned_to;
    };
    // The alignment is raised to at least 8 and then to the next power of two: 0 and 3 give 8, 16
    // stays 16, and 17 gives 32.
    const row rows[] = {{10, 3, 8}, {10, 0, 8}, {10, 8, 8}, {10, 16, 16}, {1, 17, 32}, {0, 64, 64}, {100, 4096, 4096}};
    for (const row& r : rows) {
        void* p = _aligned_malloc(r.size, r.alignment);
        ASSERT_NE(p, nullptr) << r.alignment;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % r.aligned_to, 0u) << r.alignment;
        // A request for zero bytes must still give at least one that can be written.
        memset(p, 1, r.size ? r.size : 1);
        _aligned_free(p);
    }
    // No power of two as large as SIZE_MAX fits in size_t, so the request has to fail; rounding up
    // must neither wrap around nor loop for ever.
    EXPECT_EQ(_aligned_malloc(16, SIZE_MAX), nullptr);
}

}  // namespace
