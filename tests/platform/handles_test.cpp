#include "platform/handles.h"

#include <gtest/gtest.h>

#include "tests/support/child.h"

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

HANDLE const k_garbage = reinterpret_cast<HANDLE>(uintptr_t(0x5a5a5a50));
constexpr int k_registry_slots = 8192;

HANDLE as_handle(w32_object* o) { return o; }

bool registered(HANDLE h) {
    w32_object* o = obj_get(h);
    if (o != nullptr) obj_release(o);
    return o != nullptr;
}

int32_t refs_of(w32_object* o) { return o->refs.load(); }

// A pipe whose write end an object can own: once every write end is closed,
// the read end reads end-of-file.
struct pipe_pair {
    int read_end = -1, write_end = -1;
    pipe_pair() {
        int fds[2];
        if (pipe(fds) == 0) {
            read_end = fds[0];
            write_end = fds[1];
        }
    }
    ~pipe_pair() {
        if (read_end >= 0) close(read_end);
    }
    bool write_end_closed() const {
        fcntl(read_end, F_SETFL, O_NONBLOCK);
        char c;
        return read(read_end, &c, 1) == 0;
    }
};

TEST(HandleObjects, NewObjectHasOneReferenceAndZeroedState) {
    w32_object* o = obj_alloc(W32_SEMAPHORE);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->kind, uint32_t(W32_SEMAPHORE));
    EXPECT_EQ(refs_of(o), 1);
    EXPECT_EQ(o->handles.load(), 1);
    EXPECT_EQ(o->sem_count, 0);
    EXPECT_EQ(o->apc_count.load(), 0);
    EXPECT_EQ(o->path, nullptr);
    EXPECT_TRUE(registered(o));
    obj_release(o);
}

TEST(HandleObjects, FileAndMappingObjectsWithoutDescriptorCloseNothing) {
    // Descriptor 0 must survive objects that never got a descriptor.
    if (fcntl(0, F_GETFD) == -1) {
        ASSERT_EQ(open("/dev/null", O_RDONLY), 0);
    }
    for (uint32_t kind : {uint32_t(W32_FILE), uint32_t(W32_FILE_MAPPING)}) {
        w32_object* o = obj_alloc(kind);
        ASSERT_NE(o, nullptr);
        obj_release(o);
        EXPECT_NE(fcntl(0, F_GETFD), -1) << "kind " << kind;
    }
}

TEST(HandleObjects, LookupsOfPseudoAndUnknownValuesFindNothing) {
    w32_object* event = obj_alloc(W32_EVENT);
    for (HANDLE h : {HANDLE(nullptr), INVALID_HANDLE_VALUE, W32_CURRENT_THREAD, k_garbage,
                     HANDLE(reinterpret_cast<char*>(event) + 16)}) {
        EXPECT_EQ(obj_get(h), nullptr) << h;
    }
    EXPECT_EQ(obj_get_kind(event, W32_MUTEX), nullptr);
    EXPECT_EQ(refs_of(event), 1) << "a lookup of the wrong kind keeps no reference";
    w32_object* got = obj_get_kind(event, W32_EVENT);
    EXPECT_EQ(got, event);
    EXPECT_EQ(refs_of(event), 2);
    obj_release(got);
    obj_release(event);
}

TEST(HandleObjects, CloseOfPseudoOrUnknownValuesReturnsOneAndChangesNothing) {
    w32_object* event = obj_alloc(W32_EVENT);
    for (HANDLE h : {HANDLE(nullptr), INVALID_HANDLE_VALUE, W32_CURRENT_THREAD, k_garbage}) {
        EXPECT_EQ(CloseHandle(h), 1) << h;
    }
    EXPECT_EQ(refs_of(event), 1);
    EXPECT_TRUE(registered(event));
    CloseHandle(event);
}

TEST(HandleObjects, ClosedHandleIsUnknownAndClosingAgainIsHarmless) {
    pipe_pair p;
    HANDLE h = w32_open_handle(p.write_end, "/games/save.dat");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(CloseHandle(h), 1);
    EXPECT_TRUE(p.write_end_closed());
    EXPECT_FALSE(registered(h));
    EXPECT_EQ(w32_handle_fd(h), -1);
    EXPECT_EQ(w32_handle_path(h), nullptr);
    HANDLE dup = k_garbage;
    EXPECT_EQ(DuplicateHandle(nullptr, h, nullptr, &dup, 0, 0, 0), 0);
    EXPECT_EQ(dup, k_garbage);
    EXPECT_EQ(CloseHandle(h), 1);
}

// The last CloseHandle makes the value unknown at once, even while calls
// on the object are under way (here: references held as a call holds
// them); those calls keep its memory, and what it owns, until they end.
TEST(HandleObjects, LastCloseMakesTheValueUnknownWhileCallsUnderWayKeepTheObject) {
    pipe_pair p;
    HANDLE h = w32_open_handle(p.write_end, "/save/slot2.sav");
    ASSERT_NE(h, nullptr);
    w32_object* in_flight = obj_get(h);
    ASSERT_NE(in_flight, nullptr);
    EXPECT_EQ(CloseHandle(h), 1);
    EXPECT_FALSE(registered(h));
    EXPECT_EQ(w32_handle_fd(h), -1);
    HANDLE dup = k_garbage;
    EXPECT_EQ(DuplicateHandle(nullptr, h, nullptr, &dup, 0, 0, 0), 0);
    EXPECT_EQ(dup, k_garbage);
    // The call under way still has the object whole.
    EXPECT_EQ(in_flight->fd, p.write_end);
    EXPECT_STREQ(in_flight->path, "/save/slot2.sav");
    EXPECT_FALSE(p.write_end_closed());
    obj_release(in_flight);
    EXPECT_TRUE(p.write_end_closed());
}

TEST(HandleObjects, DuplicateHandleCases) {
    w32_object* o = obj_alloc(W32_MUTEX);
    struct row {
        const char* what;
        HANDLE source;
        DWORD options;
        BOOL result;
        HANDLE out;
        int32_t handles_after;
    };
    const row rows[] = {
        {"null source", nullptr, 0, 1, nullptr, 1},
        {"current process", INVALID_HANDLE_VALUE, 0, 1, INVALID_HANDLE_VALUE, 1},
        {"unknown value", k_garbage, 0, 0, HANDLE(uintptr_t(0xdead)), 1},
        {"object", o, 0, 1, o, 2},
        {"object, closing the source", o, DUPLICATE_CLOSE_SOURCE, 1, o, 2},
    };
    for (const row& r : rows) {
        HANDLE out = HANDLE(uintptr_t(0xdead));
        EXPECT_EQ(DuplicateHandle(W32_CURRENT_PROCESS, r.source, W32_CURRENT_PROCESS, &out, 0, 0, r.options), r.result)
            << r.what;
        EXPECT_EQ(out, r.out) << r.what;
        EXPECT_EQ(o->handles.load(), r.handles_after) << r.what;
        EXPECT_EQ(refs_of(o), 1) << r.what << ": the handles hold one reference between them";
    }
    EXPECT_EQ(DuplicateHandle(nullptr, o, nullptr, nullptr, 0, 0, 0), 0);
    EXPECT_EQ(o->handles.load(), 2);
    CloseHandle(o);
    EXPECT_TRUE(registered(o));
    CloseHandle(o);
    EXPECT_FALSE(registered(o));
}

TEST(HandleObjects, DuplicateOfCurrentThreadIsANewHandleOfTheThreadsOwnObject) {
    HANDLE dup = nullptr;
    ASSERT_EQ(DuplicateHandle(nullptr, W32_CURRENT_THREAD, nullptr, &dup, 0, 0, 0), 1);
    w32_object* self = w32_self_object();
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(dup, as_handle(self));
    EXPECT_NE(dup, W32_CURRENT_THREAD);
    EXPECT_EQ(self->kind, uint32_t(W32_THREAD));
    EXPECT_TRUE(pthread_equal(self->host_thread, pthread_self()));
    EXPECT_EQ(self->tid, w32_current_tid());
    EXPECT_EQ(self->handles.load(), 1);
    EXPECT_TRUE(registered(dup));

    // The pseudo handle holds no handle of its own, so "closing" it as the
    // source takes nothing from the thread: closing both duplicates leaves
    // the thread's own object alive, unknown to the registry until a
    // handle is asked for again.
    HANDLE dup2 = nullptr;
    ASSERT_EQ(DuplicateHandle(nullptr, W32_CURRENT_THREAD, nullptr, &dup2, 0, 0, DUPLICATE_CLOSE_SOURCE), 1);
    EXPECT_EQ(dup2, as_handle(self));
    EXPECT_EQ(self->handles.load(), 2);
    CloseHandle(dup);
    CloseHandle(dup2);
    EXPECT_EQ(self->handles.load(), 0);
    EXPECT_EQ(refs_of(self), 1) << "the thread's own reference";
    EXPECT_FALSE(registered(self));
    EXPECT_EQ(w32_self_object(), self);
    ASSERT_EQ(DuplicateHandle(nullptr, W32_CURRENT_THREAD, nullptr, &dup, 0, 0, 0), 1);
    EXPECT_TRUE(registered(dup));
    CloseHandle(dup);
}

TEST(HandleObjects, ThreadIdsAndOwnObjectsAreTheThreadsOwn) {
    uint32_t mine = w32_current_tid();
    EXPECT_NE(mine, 0u);
    EXPECT_EQ(w32_current_tid(), mine);
    std::thread([] { EXPECT_EQ(w32_peek_self_object(), nullptr) << "made on demand only"; }).join();

    uint32_t other_tid = 0;
    w32_object* other = nullptr;
    std::thread t([&] {
        other_tid = w32_current_tid();
        // Keep a reference so the object can be looked at after the thread.
        HANDLE h = nullptr;
        DuplicateHandle(nullptr, W32_CURRENT_THREAD, nullptr, &h, 0, 0, 0);
        other = static_cast<w32_object*>(h);
    });
    t.join();
    EXPECT_NE(other_tid, 0u);
    EXPECT_NE(other_tid, mine);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->tid, other_tid);
    // The ended thread gave up its own reference and its object says so.
    EXPECT_EQ(refs_of(other), 1);
    EXPECT_EQ(other->handles.load(), 1);
    EXPECT_EQ(other->ended, 1);
    EXPECT_EQ(other->signalled, 1);
    CloseHandle(other);
    EXPECT_FALSE(registered(other));

    EXPECT_GT(w32_next_tid(), other_tid);
}

TEST(HandleObjects, AdoptedThreadObjectGivesTheThreadItsId) {
    w32_object* o = obj_alloc(W32_THREAD);
    o->tid = w32_next_tid();
    uint32_t seen = 0;
    w32_object* seen_self = nullptr;
    std::thread t([&] {
        w32_set_self_object(o);
        seen = w32_current_tid();
        seen_self = w32_self_object();
    });
    t.join();
    EXPECT_EQ(seen, o->tid);
    EXPECT_EQ(seen_self, o);
    EXPECT_EQ(refs_of(o), 1) << "an adopted object's reference is not the thread's to drop";
    obj_release(o);
}

TEST(FileObjects, OwnTheirDescriptorAndACopyOfThePath) {
    pipe_pair p;
    char path[] = "/save/slot1/game.sav";
    HANDLE h = w32_open_handle(p.write_end, path);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(w32_handle_fd(h), p.write_end);
    const char* stored = w32_handle_path(h);
    ASSERT_NE(stored, nullptr);
    EXPECT_NE(stored, path);
    memset(path, 'x', sizeof path - 1);
    EXPECT_STREQ(stored, "/save/slot1/game.sav");

    HANDLE dup = nullptr;
    ASSERT_EQ(DuplicateHandle(nullptr, h, nullptr, &dup, 0, 0, 0), 1);
    CloseHandle(h);
    EXPECT_FALSE(p.write_end_closed()) << "a duplicate still holds the file";
    EXPECT_EQ(w32_handle_fd(dup), p.write_end);
    CloseHandle(dup);
    EXPECT_TRUE(p.write_end_closed());
}

TEST(FileObjects, FileQueriesOfOtherValues) {
    w32_object* event = obj_alloc(W32_EVENT);
    HANDLE no_path = w32_open_handle(-1, nullptr);
    ASSERT_NE(no_path, nullptr);
    for (HANDLE h : {HANDLE(nullptr), INVALID_HANDLE_VALUE, W32_CURRENT_THREAD, k_garbage, as_handle(event)}) {
        EXPECT_EQ(w32_handle_fd(h), -1) << h;
        EXPECT_EQ(w32_handle_path(h), nullptr) << h;
    }
    EXPECT_EQ(w32_handle_path(no_path), nullptr);
    CloseHandle(no_path);
    CloseHandle(event);
}

// The registry holds 8,192 objects; one more is refused rather than handed
// out unknown, and taking entries out in any order keeps every other entry
// findable (the probe sequences wrap at the end of the table, and a full
// table is one cluster that does).
TEST(HandleRegistry, FullRegistryRefusesAndRemovalKeepsTheRestFindable) {
    if (vlyn_test::ran_in_fresh_process()) return;  // counts on an empty registry
    std::vector<w32_object*> live;
    for (int i = 0; i <= k_registry_slots; ++i) {
        SetLastError(0);
        w32_object* o = obj_alloc(W32_EVENT);
        if (o == nullptr) {
            EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
            break;
        }
        live.push_back(o);
    }
    ASSERT_EQ(live.size(), size_t(k_registry_slots));
    EXPECT_EQ(obj_get(k_garbage), nullptr) << "a miss in a full table ends after one lap";
    for (w32_object* o : live) ASSERT_TRUE(registered(o));

    std::mt19937 rng(20240611);
    std::shuffle(live.begin(), live.end(), rng);
    size_t removed = 0;
    while (live.size() > 64) {
        for (int k = 0; k < 97; ++k, ++removed) {
            CloseHandle(live.back());
            live.pop_back();
        }
        for (w32_object* o : live) ASSERT_TRUE(registered(o)) << "after " << removed << " removals";
    }

    // The freed slots are all usable again.
    size_t refilled = 0;
    while (w32_object* o = obj_alloc(W32_EVENT)) {
        live.push_back(o);
        ++refilled;
    }
    EXPECT_EQ(refilled, removed);
    for (w32_object* o : live) ASSERT_TRUE(registered(o));
    for (w32_object* o : live) CloseHandle(o);
}

// A lookup without the lock may read a handle's slot just before the last
// close and add its reference after the object was freed: the record it
// touches stays a record, and the count it adds there (and takes back,
// seeing the object gone) is carried over when the record serves a new
// object, so that neither lookups nor the new object's owner free it early.
TEST(HandleRegistry, AReferenceALateLookupAddsToAFreedRecordIsTakenBackRight) {
    w32_object* old = obj_alloc(W32_EVENT);
    ASSERT_NE(old, nullptr);
    CloseHandle(old);
    old->refs.fetch_add(1);  // the late lookup's reference: it finds the object gone
    w32_object* made = obj_alloc(W32_SEMAPHORE);
    ASSERT_EQ(made, old) << "the record freed last serves the next object";
    obj_release(old);  // the late lookup gives its reference back
    EXPECT_EQ(refs_of(made), 1);
    EXPECT_EQ(made->kind, uint32_t(W32_SEMAPHORE));
    EXPECT_EQ(made->handles.load(), 1);
    w32_object* got = obj_get(made);
    EXPECT_EQ(got, made) << "the value names the new object";
    obj_release(got);
    CloseHandle(made);
    EXPECT_FALSE(registered(made));
}

// Lookups take no lock when they find a handle, so they race closes and
// the records of freed objects serving new ones. Threads looking up the
// handles of a table while another closes them and puts new objects (of
// both kinds, made from the records just freed) in their place: a lookup
// either finds nothing or an object that is whole and its own (a kind of
// the table, a usable lock, counted while it is held); in the end every
// object was freed once, so the records given out next are all distinct.
TEST(HandleRegistry, LookupsRacingClosesAndNewObjectsKeepEveryCountRight) {
    constexpr int k_table = 8, k_lookers = 3, k_changes = 3000;
    std::atomic<w32_object*> table[k_table];
    for (auto& t : table) t.store(obj_alloc(W32_EVENT));
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::atomic<long> found{0};
    std::vector<std::thread> lookers;
    for (int k = 0; k < k_lookers; ++k) {
        lookers.emplace_back([&, k] {
            for (unsigned i = unsigned(k); !done.load(); ++i) {
                w32_object* o = obj_get(table[i % k_table].load());
                if (o == nullptr) continue;
                if ((o->kind != W32_EVENT && o->kind != W32_SEMAPHORE) || o->refs.load() < 1) bad.fetch_add(1);
                pthread_mutex_lock(&o->lock);
                o->waiters++;
                o->waiters--;
                pthread_mutex_unlock(&o->lock);
                found.fetch_add(1);
                obj_release(o);
            }
        });
    }
    // The changes begin once the lookers run: on a loaded machine they could
    // otherwise all come after the last change and race nothing.
    for (auto start = std::chrono::steady_clock::now();
         found.load() < k_lookers && std::chrono::steady_clock::now() - start < std::chrono::seconds(60);)
        std::this_thread::yield();
    std::mt19937 rng(20261216);
    for (int i = 0; i < k_changes; ++i) {
        std::atomic<w32_object*>& slot = table[rng() % k_table];
        w32_object* old = slot.load();
        // Sometimes a second handle, closed first, so that the last close is
        // not always the first.
        HANDLE dup = nullptr;
        if (i % 3 == 0) {
            EXPECT_EQ(DuplicateHandle(nullptr, old, nullptr, &dup, 0, 0, 0), 1);
        }
        slot.store(obj_alloc(i % 2 ? W32_SEMAPHORE : W32_EVENT));
        if (dup) CloseHandle(dup);
        CloseHandle(old);
    }
    done.store(true);
    for (std::thread& t : lookers) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(found.load(), 0);
    for (auto& t : table) {
        EXPECT_EQ(refs_of(t.load()), 1);
        CloseHandle(t.load());
    }
    std::vector<w32_object*> fresh;
    for (int i = 0; i < 64; ++i) fresh.push_back(obj_alloc(W32_EVENT));
    std::vector<w32_object*> sorted = fresh;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "a record given out twice";
    for (w32_object* o : fresh) {
        EXPECT_EQ(refs_of(o), 1);
        CloseHandle(o);
    }
}

}  // namespace
