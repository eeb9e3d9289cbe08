/*
 * Builds a fixed table of the loaded images, with their code ranges and symbol tables, and later
 * finds the function at an address by scanning that table. Noting walks each image's program
 * headers and dynamic section under a mutex. The lookup takes no lock: it relies on a row being
 * written in full before the count that covers it is published. Rows are only added at the end and
 * not changed afterwards, so noting more images does not disturb a lookup that is running.
 */
#include "host/symbols.h"

#include <atomic>
#include <cstring>
#include <elf.h>
#include <link.h>
#include <mutex>
#include <unistd.h>

namespace {

// Images beyond this many are not noted, and a lookup finds no code in them.
constexpr int k_max_images = 96;
constexpr int k_max_code_ranges = 4;

// The symbols and names pointers lead into the image's own loaded memory; the tables are not
// copied.
struct image {
    uintptr_t base;
    uintptr_t code_lo[k_max_code_ranges], code_hi[k_max_code_ranges];
    int code_ranges;
    const ElfW(Sym) * symbols;
    const char* names;
    size_t symbol_count;
    const char* path;
    bool main_image;
};

// Filled under the lock while setting up; a lookup reads the count first,
// and rows below it are complete.
std::mutex s_note_lock;
image s_images[k_max_images];
std::atomic<int> s_image_count{0};
char s_main_path[1024];

// The dynamic section's pointers are addresses once the loader has
// relocated it, offsets where it could not (a read-only section).
uintptr_t absolute(uintptr_t base, ElfW(Addr) p) { return p < base ? base + p : p; }

// The GNU hash table stores no symbol count, so it is worked out: take the highest index at which
// a bucket starts, then follow that chain to the entry whose low bit marks its end. With offset 5
// and a highest start of 20 the walk begins at chain[15]; if chain[17] is the first odd entry,
// last ends at 22 and the count is 23.
size_t gnu_hash_count(const uint32_t* h) {
    const uint32_t buckets = h[0], offset = h[1], bloom_words = h[2];
    const uint32_t* bucket =
        reinterpret_cast<const uint32_t*>(reinterpret_cast<const ElfW(Addr)*>(h + 4) + bloom_words);
    const uint32_t* chain = bucket + buckets;
    uint32_t last = 0;
    for (uint32_t i = 0; i < buckets; i++)
        if (bucket[i] > last) last = bucket[i];
    // With no bucket in use, only the unhashed symbols below offset are known.
    if (last < offset) return offset;
    while (!(chain[last - offset] & 1)) last++;
    return size_t(last) + 1;
}

// Relaxed order is enough here and in note_one: the count changes only under s_note_lock, which
// host_symbols_note_images holds during the walk.
bool noted(uintptr_t base, const char* path) {
    const int n = s_image_count.load(std::memory_order_relaxed);
    for (int i = 0; i < n; i++)
        if (s_images[i].base == base && (s_images[i].path == path || strcmp(s_images[i].path, path) == 0)) return true;
    return false;
}

// Called by dl_iterate_phdr for each image: 0 goes on to the next, and 1 ends the walk once the
// table is full.
int note_one(dl_phdr_info* info, size_t, void*) {
    const int n = s_image_count.load(std::memory_order_relaxed);
    if (n >= k_max_images) return 1;
    // The program itself is the image without a name.
    const bool main_image = !info->dlpi_name || !*info->dlpi_name;
    const char* path = main_image ? s_main_path : (info->dlpi_name ? info->dlpi_name : "");
    if (!main_image && !*path) path = "?";
    if (noted(info->dlpi_addr, path)) return 0;
    image im{};
    im.base = info->dlpi_addr;
    im.path = path;
    im.main_image = main_image;
    const ElfW(Dyn)* dynamic = nullptr;
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        // Only executable segments are kept, so an address in an image's data does not match it.
        if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X) && im.code_ranges < k_max_code_ranges) {
            im.code_lo[im.code_ranges] = im.base + ph.p_vaddr;
            im.code_hi[im.code_ranges] = im.base + ph.p_vaddr + ph.p_memsz;
            im.code_ranges++;
        } else if (ph.p_type == PT_DYNAMIC) {
            dynamic = reinterpret_cast<const ElfW(Dyn)*>(im.base + ph.p_vaddr);
        }
    }
    if (dynamic) {
        const uint32_t* gnu_hash = nullptr;
        const uint32_t* sysv_hash = nullptr;
        for (const ElfW(Dyn)* d = dynamic; d->d_tag != DT_NULL; d++) {
            if (d->d_tag == DT_SYMTAB)
                im.symbols = reinterpret_cast<const ElfW(Sym)*>(absolute(im.base, d->d_un.d_ptr));
            if (d->d_tag == DT_STRTAB) im.names = reinterpret_cast<const char*>(absolute(im.base, d->d_un.d_ptr));
            if (d->d_tag == DT_GNU_HASH) gnu_hash = reinterpret_cast<const uint32_t*>(absolute(im.base, d->d_un.d_ptr));
            if (d->d_tag == DT_HASH) sysv_hash = reinterpret_cast<const uint32_t*>(absolute(im.base, d->d_un.d_ptr));
        }
        // The second word of the older table is its chain count, which equals the number of
        // symbols, so it is preferred and needs no walk.
        if (sysv_hash)
            im.symbol_count = sysv_hash[1];
        else if (gnu_hash)
            im.symbol_count = gnu_hash_count(gnu_hash);
        // The row is kept even so: a lookup can then still tell which image holds the address.
        if (!im.symbols || !im.names) im.symbol_count = 0;
    }
    s_images[n] = im;
    // Pairs with the acquire load in host_symbol_lookup: a reader that sees n + 1 also sees row n
    // complete.
    s_image_count.store(n + 1, std::memory_order_release);
    return 0;
}

// "_Z" + length + identifier + "v" is the identifier: a function of the
// global namespace that takes nothing. Any other name stays as it is.
void plain_name(const char* name, host_symbol* out) {
    out->name = name;
    size_t n = 0;
    while (name[n]) n++;
    out->name_length = n;
    // "_Z3foov" has 7 characters: the digits end at 3, and 3 + 3 + 1 is 7 with a final v, so the
    // result is "foo" with length 3. "_Z3fooi" fails on the last letter and stays mangled.
    if (name[0] != '_' || name[1] != 'Z' || name[2] < '1' || name[2] > '9') return;
    size_t length = 0, at = 2;
    while (name[at] >= '0' && name[at] <= '9' && length < 4096) length = length * 10 + size_t(name[at++] - '0');
    if (at + length + 1 != n || name[n - 1] != 'v') return;
    out->name = name + at;
    out->name_length = length;
}

}  // namespace

void host_symbols_note_images() {
    std::lock_guard<std::mutex> hold(s_note_lock);
    if (!s_main_path[0]) {
        // readlink writes no terminating zero, so one byte is held back for it.
        const ssize_t got = readlink("/proc/self/exe", s_main_path, sizeof s_main_path - 1);
        if (got > 0)
            s_main_path[got] = '\0';
        else
            strcpy(s_main_path, "?");
    }
    dl_iterate_phdr(note_one, nullptr);
}

bool host_symbol_lookup(uintptr_t address, host_symbol* out) {
    const int n = s_image_count.load(std::memory_order_acquire);
    for (int i = 0; i < n; i++) {
        const image& im = s_images[i];
        bool inside = false;
        for (int r = 0; r < im.code_ranges && !inside; r++)
            inside = address >= im.code_lo[r] && address < im.code_hi[r];
        if (!inside) continue;
        *out = host_symbol{nullptr, 0, 0, im.path, im.main_image};
        for (size_t k = 0; k < im.symbol_count; k++) {
            const ElfW(Sym)& s = im.symbols[k];
            const int type = ELF64_ST_TYPE(s.st_info);
            // Undefined entries are imports that live in another image, and data symbols are of no
            // use for a code address.
            if (s.st_shndx == SHN_UNDEF || s.st_value == 0 || (type != STT_FUNC && type != STT_GNU_IFUNC)) continue;
            const uintptr_t start = im.base + s.st_value;
            // A symbol without a size matches its first byte only. For an address below start the
            // unsigned difference wraps, which is why the next line also asks for address >=
            // start.
            const bool holds = s.st_size == 0 ? address == start : address - start < s.st_size;
            if (holds && address >= start) {
                plain_name(im.names + s.st_name, out);
                out->start = start;
                return true;
            }
        }
        // The image is known but no symbol holds the address: this still counts as found, with a
        // null name.
        return true;
    }
    return false;
}
