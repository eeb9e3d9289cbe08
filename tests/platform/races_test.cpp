// Races of threads against each other over the registry, reservations and
// the interlocked operations.
#include "platform/handles.h"
#include "platform/memory.h"

#include <gtest/gtest.h>

#include "tests/support/child.h"

#include <atomic>
#include <barrier>
#include <cstring>
#include <fcntl.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int k_threads = 8;

bool registered(HANDLE h) {
    w32_object* o = obj_get(h);
    if (o != nullptr) obj_release(o);
    return o != nullptr;
}

// While threads keep looking a file object up and using what it owns, the
// last CloseHandle comes from another thread. Every thread that got the
// object must find it whole (its path and its descriptor) until it lets go,
// and no lookup that begins after the close has returned may find it, even
// while other threads still hold it. Once all have let go, the object's
// descriptor is closed.
TEST(HandleThreads, CloseRacingLookupsNeverFreesTheObjectUnderThem) {
    static const char k_path[] = "/save/profile/settings.bin";
    for (int round = 0; round < 20; ++round) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        HANDLE h = w32_open_handle(fds[1], k_path);
        ASSERT_NE(h, nullptr);

        std::atomic<int> warmed_up{0};
        std::atomic<bool> closing{false}, closed{false};
        std::atomic<int> broken{0}, found_after_close{0};
        std::vector<std::thread> workers;
        for (int t = 0; t < k_threads; ++t) {
            workers.emplace_back([&] {
                bool counted = false;
                int after_close = 0;
                for (long n = 0; after_close < 2000; ++n) {
                    if (n == 200) {
                        warmed_up.fetch_add(1);
                        counted = true;
                    }
                    bool was_closed = closed.load();
                    if (was_closed) ++after_close;
                    w32_object* o = obj_get_kind(h, W32_FILE);
                    if (o == nullptr) {
                        // Until the close the handle is live.
                        if (!closing.load()) broken.fetch_add(1);
                        continue;
                    }
                    if (was_closed) found_after_close.fetch_add(1);
                    pthread_mutex_lock(&o->lock);
                    bool whole = o->kind == W32_FILE && o->path != nullptr && strcmp(o->path, k_path) == 0 &&
                                 fcntl(o->fd, F_GETFD) != -1;
                    pthread_mutex_unlock(&o->lock);
                    if (!whole) broken.fetch_add(1);
                    obj_release(o);
                }
                if (!counted) warmed_up.fetch_add(1);  // never leave the closer waiting
            });
        }
        while (warmed_up.load() < k_threads) std::this_thread::yield();
        // Said before the close: a lookup that fails once the object left
        // the registry (under the registry's lock) then sees the flag.
        closing.store(true);
        EXPECT_EQ(CloseHandle(h), 1);
        closed.store(true);
        for (std::thread& w : workers) w.join();

        EXPECT_EQ(broken.load(), 0) << "round " << round;
        EXPECT_EQ(found_after_close.load(), 0) << "round " << round;
        EXPECT_FALSE(registered(h));
        char c;
        EXPECT_EQ(read(fds[0], &c, 1), 0) << "the object's descriptor was closed";
        close(fds[0]);
    }
}

// Two threads closing the one handle of an object at once free it once.
TEST(HandleThreads, ConcurrentClosesOfTheLastHandleFreeOnce) {
    std::barrier start(2);
    for (int round = 0; round < 300; ++round) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        HANDLE h = w32_open_handle(fds[1], "/a");
        ASSERT_NE(h, nullptr);
        auto closer = [&] {
            start.arrive_and_wait();
            CloseHandle(h);
        };
        std::thread a(closer), b(closer);
        a.join();
        b.join();
        char c;
        EXPECT_EQ(read(fds[0], &c, 1), 0);
        close(fds[0]);
    }
}

// Threads allocating, looking up and releasing at once leave the registry
// consistent: every live object is found and no slot is lost.
TEST(HandleThreads, ConcurrentAllocationAndRemovalKeepTheRegistryWhole) {
    if (vlyn_test::ran_in_fresh_process()) return;  // counts on an empty registry
    std::atomic<int> missing{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < k_threads; ++t) {
        workers.emplace_back([&] {
            for (int round = 0; round < 10; ++round) {
                std::vector<w32_object*> mine;
                for (int i = 0; i < 500; ++i) mine.push_back(obj_alloc(W32_EVENT));
                for (w32_object* o : mine)
                    if (o == nullptr || !registered(o)) missing.fetch_add(1);
                for (size_t i = 0; i < mine.size(); i += 2) CloseHandle(mine[i]);
                for (size_t i = 1; i < mine.size(); i += 2)
                    if (!registered(mine[i])) missing.fetch_add(1);
                for (size_t i = 1; i < mine.size(); i += 2) obj_release(mine[i]);
            }
        });
    }
    for (std::thread& w : workers) w.join();
    EXPECT_EQ(missing.load(), 0);

    std::vector<w32_object*> all;
    while (w32_object* o = obj_alloc(W32_EVENT)) all.push_back(o);
    EXPECT_EQ(all.size(), 8192u);
    for (w32_object* o : all) obj_release(o);
}

TEST(HandleThreads, EveryThreadHasItsOwnIdAndObject) {
    std::vector<uint32_t> ids(k_threads);
    std::vector<HANDLE> objects(k_threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < k_threads; ++t) {
        workers.emplace_back([&, t] {
            ids[t] = w32_current_tid();
            DuplicateHandle(nullptr, W32_CURRENT_THREAD, nullptr, &objects[t], 0, 0, 0);
        });
    }
    for (std::thread& w : workers) w.join();
    for (int i = 0; i < k_threads; ++i) {
        EXPECT_NE(ids[i], 0u);
        ASSERT_NE(objects[i], nullptr);
        EXPECT_EQ(static_cast<w32_object*>(objects[i])->tid, ids[i]);
        for (int j = 0; j < i; ++j) {
            EXPECT_NE(ids[i], ids[j]);
            EXPECT_NE(objects[i], objects[j]);
        }
    }
    for (HANDLE h : objects) CloseHandle(h);
}

// Threads placing at the same address of a reservation at once: one gets
// it, the others are refused and the winner's pages are left alone.
TEST(MemoryThreads, OnePlacementWinsARacedAddress) {
    char* space = static_cast<char*>(win32_reserve_address_space(nullptr, 1 << 24));
    ASSERT_NE(space, nullptr);
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0x10000, nullptr);
    ASSERT_NE(mapping, nullptr);
    for (int round = 0; round < 50; ++round) {
        char* at = space + size_t(round) * 0x40000;
        std::barrier start(k_threads);
        std::atomic<int> won{0}, refused{0};
        std::vector<std::thread> workers;
        for (int t = 0; t < k_threads; ++t) {
            workers.emplace_back([&, t] {
                start.arrive_and_wait();
                void* p = (t % 2) ? VirtualAlloc(at, 0x10000, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE)
                                  : MapViewOfFileEx(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0x10000, at);
                if (p == at) {
                    static_cast<char*>(p)[0x8000] = char(t + 1);
                    won.fetch_add(1);
                } else if (p == nullptr && GetLastError() == ERROR_INVALID_ADDRESS) {
                    refused.fetch_add(1);
                }
            });
        }
        for (std::thread& w : workers) w.join();
        EXPECT_EQ(won.load(), 1) << "round " << round;
        EXPECT_EQ(refused.load(), k_threads - 1) << "round " << round;
        EXPECT_NE(at[0x8000], 0) << "the winner's pages stay";
    }
    CloseHandle(mapping);
}

TEST(InterlockedThreads, ReadModifyWritesLoseNothing) {
    volatile LONG counter = 0, added = 0, lock = 0;
    long plain = 0;  // guarded by the compare-exchange lock
    std::vector<std::thread> workers;
    for (int t = 0; t < k_threads; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                InterlockedIncrement(&counter);
                InterlockedExchangeAdd(&added, 3);
                InterlockedDecrement(&counter);
                InterlockedIncrement(&counter);
                while (InterlockedCompareExchange(&lock, 1, 0) != 0) {}
                ++plain;
                InterlockedExchange(&lock, 0);
            }
        });
    }
    for (std::thread& w : workers) w.join();
    EXPECT_EQ(counter, k_threads * 20000);
    EXPECT_EQ(added, k_threads * 20000 * 3);
    EXPECT_EQ(plain, k_threads * 20000);
}

}  // namespace
