// libFuzzer target of the shader cache's files. Input: one byte that picks
// the file (0 programs, 1 recipes, 2 binaries, 3 states, 4 a seed in
// memory; taken modulo 5), then the file's bytes. VLYN_FUZZ_SC_READER=N
// (0-4) holds every input to reader N, so that a long run can give each
// reader a time of its own; the first byte is then still consumed. The file is read (and
// repaired) by a cache, one record is added, and a second cache reads the
// file again. Checked: the repair keeps a prefix of the file; the added
// record lands right after the last good record; the second read cuts
// nothing and finds the record.
#include "render/shader_cache_store.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Aborts rather than returning an error, so libFuzzer records the input that broke the rule. It
// does not depend on NDEBUG as assert would, so the calls made inside its argument always run.
void check(bool ok) {
    if (!ok) abort();
}

// Both strings take part in the file names built below, and the same strings go to open and
// bin_open. They must agree, or the cache would read another file than the one just planted.
const char k_tag[] = "fuzz-00000000";
const char k_driver[] = "fuzz|driver|1";

const std::string& folder() {
    static const std::string f = [] {
        // An empty TMPDIR counts as unset. mkdtemp fills in the six X characters inside t itself,
        // so the string returned is the real folder name. The static makes this happen once per
        // process.
        const char* tmp = getenv("TMPDIR");
        std::string t = std::string(tmp && *tmp ? tmp : "/tmp") + "/vlyn_sc_fuzz_XXXXXX";
        check(mkdtemp(t.data()) != nullptr);
        return t;
    }();
    return f;
}

std::string read_file(const std::string& path) {
    std::string out;
    FILE* f = fopen(path.c_str(), "rb");
    // A file that is absent reads as empty, which the prefix check below accepts as nothing kept.
    if (!f) return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
}

void write_file(const std::string& path, const uint8_t* data, size_t n) {
    FILE* f = fopen(path.c_str(), "wb");
    check(f != nullptr);
    check(fwrite(data, 1, n, f) == n);
    // Buffered bytes may reach the file only at the close, so its result counts as much as that of
    // fwrite. The file has to be complete before a cache opens it.
    check(fclose(f) == 0);
}

std::string binaries_path() {
    const uint64_t h = nv2a_sc::fnv1a64(k_driver, strlen(k_driver));
    char name[256];
    snprintf(name, sizeof name, "%s/binaries-%s-%08X.dat", folder().c_str(), k_tag, nv2a_sc::fold(h));
    return name;
}

// The file after the first read: a prefix of the input; what was added
// lies right after it and is the whole growth.
size_t check_prefix(const std::string& before, const std::string& after_read) {
    // The length returned is where the next record must start. If 100 bytes went in and 80 remain,
    // those 80 must equal the first 80 of the input, and the caller then expects its own record at
    // offset 80.
    check(after_read.size() <= before.size());
    check(before.compare(0, after_read.size(), after_read) == 0);
    return after_read.size();
}

void programs(const uint8_t* data, size_t n) {
    const std::string path = folder() + "/programs-" + k_tag + ".dat";
    write_file(path, data, n);
    const std::string input(reinterpret_cast<const char*>(data), n);
    const char* v = "fuzz vertex text";
    const char* f = "fuzz fragment text";
    const uint64_t key = 0x5EED;
    int before;
    {
        // The inner scope ends this cache before the second one opens the same file.
        nv2a_sc::cache c;
        check(c.open(folder().c_str(), k_tag) == 1);
        const size_t good = check_prefix(input, read_file(path));
        check(c.programs_size() == good);
        before = c.count();
        // Each index below the count must yield an entry, whatever the input's records hold.
        for (int i = 0; i < before; i++) {
            uint64_t k;
            const char *ev, *ef;
            check(c.entry(i, &k, &ev, &ef) == 1);
        }
        c.add(key, v, f);
        // Read while the cache is still open, so add must have handed its bytes to the file by the
        // time it returns.
        const std::string after = read_file(path);
        check(after.compare(0, good, input, 0, good) == 0);
        check(c.programs_size() == after.size());
        // The input may already hold a program under this key. Otherwise the count grows by one
        // and the last 28 bytes of the file begin with VNP1; add may write more ahead of them,
        // hence the lower bound.
        if (c.count() == before + 1) {
            check(after.size() >= good + 28);
            check(after.compare(after.size() - 28, 4, "VNP1") == 0);
        } else {
            check(after.size() == good);  // the key was known
        }
    }
    const std::string written = read_file(path);
    nv2a_sc::cache again;
    check(again.open(folder().c_str(), k_tag) == 1);
    check(read_file(path) == written);
    check(again.count() >= before);
}

void recipes(const uint8_t* data, size_t n) {
    const std::string path = folder() + "/recipes-" + k_tag + ".dat";
    write_file(path, data, n);
    const std::string input(reinterpret_cast<const char*>(data), n);
    const uint64_t key = 0xABCDEF;
    const int32_t recipe = 0x12345;
    {
        nv2a_sc::cache c;
        check(c.open(folder().c_str(), k_tag) == 1);
        const size_t good = check_prefix(input, read_file(path));
        int32_t got[64];
        const int had = c.recipes(key, got, 64);
        c.recipe_add(key, recipe);
        const std::string after = read_file(path);
        const int has = c.recipes(key, got, 64);
        check(has >= 1 && has <= 64);
        // A new recipe adds exactly 16 bytes: the tag, the key in 8 bytes and the recipe in 4, low
        // byte first. Recipe 0x12345 thus ends the file as 45 23 01 00. With no growth in the
        // list, the file must not grow either.
        if (has == had + 1) {
            std::string rec = "VNR1";
            for (int i = 0; i < 8; i++) rec += char(key >> (8 * i));
            for (int i = 0; i < 4; i++) rec += char(uint32_t(recipe) >> (8 * i));
            check(after == input.substr(0, good) + rec);
        } else {
            check(after.size() == good);
        }
    }
    const std::string written = read_file(path);
    nv2a_sc::cache again;
    check(again.open(folder().c_str(), k_tag) == 1);
    check(read_file(path) == written);
    int32_t got[64];
    const int has = again.recipes(key, got, 64);
    bool found = false;
    for (int i = 0; i < has; i++) found |= got[i] == recipe;
    // A key whose 64 places were filled by the input's own recipes may lack the added one.
    check(found || has == 64);
}

void binaries(const uint8_t* data, size_t n) {
    const std::string path = binaries_path();
    write_file(path, data, n);
    const std::string input(reinterpret_cast<const char*>(data), n);
    const uint64_t key = 0xB10B;
    const char blob[] = "a compiled program";
    {
        nv2a_sc::cache c;
        check(c.open(folder().c_str(), k_tag) == 1);
        check(c.bin_open(k_driver) == 1);
        const size_t good = check_prefix(input, read_file(path));
        // Whatever is known is handed out whole or not at all.
        uint32_t length = 0;
        // The buffer handed out belongs to the caller, who releases it with free.
        if (uint8_t* got = c.bin_get(key, &length, nullptr)) {
            check(length >= 1 && length <= nv2a_sc::k_blob_max);
            free(got);
        }
        c.bin_put(key, blob, sizeof blob, 9);
        const std::string after = read_file(path);
        // Unlike programs and recipes, a put appends even when the key is known. The blob is 19
        // bytes with its terminating zero, so the file grows by exactly 47.
        check(after.size() == good + 28 + sizeof blob);
        check(after.compare(0, good, input, 0, good) == 0);
        check(after.compare(good, 4, "VNB2") == 0);
    }
    const std::string written = read_file(path);
    nv2a_sc::cache again;
    check(again.open(folder().c_str(), k_tag) == 1);
    check(again.bin_open(k_driver) == 1);
    check(read_file(path) == written);
    uint32_t length = 0;
    int32_t format = 0;
    uint8_t* got = again.bin_get(key, &length, &format);
    // The input may hold an older record under the same key, so this also demands that the latest
    // one wins. The null and length tests come first because memcmp relies on them.
    check(got != nullptr && length == sizeof blob && format == 9 && memcmp(got, blob, sizeof blob) == 0);
    free(got);
}

void states(const uint8_t* data, size_t n) {
    const std::string path = folder() + "/states-v1.dat";
    write_file(path, data, n);
    const std::string input(reinterpret_cast<const char*>(data), n);
    const uint32_t id = 0x51A7E;
    uint8_t vertex[30] = {1, 2, 3};
    uint8_t combiner[252] = {4, 5, 6};
    int local;
    {
        nv2a_sc::cache c;
        check(c.states_open(folder().c_str()) == 1);
        const size_t good = check_prefix(input, read_file(path));
        local = c.states_local();
        // Right after opening, before anything is noted, the local states are all there are.
        check(local == c.states_count());
        for (int i = 0; i < local; i++) {
            const uint8_t *vb, *cb;
            uint32_t vl = 0, cl = 0;
            // An index may be refused; the length limits apply only to a state that was handed
            // out.
            if (c.state_get(i, nullptr, nullptr, &vb, &vl, &cb, &cl)) check(vl <= 8192 && cl <= 8192);
        }
        c.state_note(id, 2, vertex, sizeof vertex, combiner, sizeof combiner);
        c.state_recipe(id, 77);
        const std::string after = read_file(path);
        check(after.compare(0, good, input, 0, good) == 0);
        // A new state takes at least 280 bytes, 252 of them the combiner's. For an id the input
        // already held, only the kept prefix is checked.
        if (c.states_count() == local + 1) check(after.size() >= good + 16 + 252 + 12);
    }
    const std::string written = read_file(path);
    nv2a_sc::cache again;
    check(again.states_open(folder().c_str()) == 1);
    check(read_file(path) == written);
    check(again.states_local() >= local);
    int32_t recipes[64];
    check(again.state_recipes(id, recipes, 64) >= 1);
}

void seed(const uint8_t* data, size_t n) {
    nv2a_sc::state_store store;
    bool no_memory = false;
    const size_t used = nv2a_sc::parse_states(data, n, store, &no_memory);
    check(used <= n);
    // The parse stops only where no whole record starts.
    if (used < n && !no_memory) {
        // If 280 of 300 bytes were used, the last 20 parsed alone must yield nothing. A parse that
        // ran out of memory is exempt, since it may stop ahead of a whole record.
        nv2a_sc::state_store tail;
        check(nv2a_sc::parse_states(data + used, n - used, tail, nullptr) == 0);
    }
    nv2a_sc::cache c;
    c.states_add_blob(data, n);
    // The cache must count as many states from the blob as the direct parse found.
    check(c.states_count() == int(store.pixels.size()));
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int pinned = [] {
        const char* v = getenv("VLYN_FUZZ_SC_READER");
        // Only a single digit from 0 to 4 pins a reader; "12", "5" or an empty value gives -1, and
        // the input chooses.
        return v && v[0] >= '0' && v[0] <= '4' && v[1] == 0 ? v[0] - '0' : -1;
    }();
    // Without this, an empty input would have no first byte to read.
    if (size < 1) return 0;
    // A first byte of 7 gives 2, the binaries.
    const uint8_t which = pinned >= 0 ? uint8_t(pinned) : data[0] % 5;
    data++;
    size--;
    switch (which) {
    case 0: programs(data, size); break;
    case 1: recipes(data, size); break;
    case 2: binaries(data, size); break;
    case 3: states(data, size); break;
    default: seed(data, size); break;
    }
    return 0;
}
