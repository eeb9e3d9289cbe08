/*
 * Connects the game's kernel imports to the runtime. The loader first supplies the thunk table's
 * address, count and any ordinal remap; xbox_kernel_init then builds the host table and installs
 * hooks, and xbox_kernel_bridge_init rewrites the guest table in place. That order matters, since
 * the host table is built from the ordinals that the rewrite replaces. Ordinals are looked up in
 * the data exports, the modules' bridge rows and the export facts, and the results go into
 * per-slot arrays that the slot's thunk address leads to.
 */
#include "kernel/binding.h"

#include "core/sem_system.h"

#include "core/dispatch.h"
#include "core/guest_cpu.h"
#include "core/guest_memory.h"
#include "core/guest_space.h"
#include "core/guest_span.h"
#include "core/instrumentation.h"
#include "core/sem_system.h"
#include "kernel/apcs.h"
#include "kernel/bridges.h"
#include "kernel/data_page.h"
#include "kernel/export_facts.h"
#include "kernel/files.h"
#include "kernel/guest_lock.h"
#include "kernel/hardware.h"
#include "kernel/kernel_log.h"
#include "kernel/kernel_timer.h"
#include "kernel/thunk_dispatch.h"
#include "platform/memory.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

uint32_t g_thunk_table_base;
uint32_t g_thunk_table_count;
uint32_t g_ordinal_remap_count;
void* g_kernel_host_table[k_kernel_slots];

namespace {

constexpr uint32_t k_extra_thunks = 16;
// A set top bit marks an import by ordinal, with the ordinal in the remaining bits: 0x80000078 is
// ordinal 120.
constexpr uint32_t k_import_bit = 0x80000000u;

// An import of unknown size without a bridge would corrupt its caller's
// stack at every call: builds that refuse it stop at start-up.
#ifdef VLYN_STRICT_IMPORTS
constexpr bool k_strict_imports = true;
#else
constexpr bool k_strict_imports = false;
#endif

// Indexed by the imported ordinal; 0 means that the ordinal stays as it is.
std::vector<uint16_t> s_remap;

// Binary search over the half-open range [lo, hi). It relies on k_kernel_exports being sorted by
// ascending ordinal; a row out of order could be missed.
const kernel_export_fact* fact_of(uint32_t ordinal) {
    size_t lo = 0, hi = k_kernel_export_count;
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        if (k_kernel_exports[mid].ordinal == ordinal) return &k_kernel_exports[mid];
        if (k_kernel_exports[mid].ordinal < ordinal)
            lo = mid + 1;
        else
            hi = mid;
    }
    return nullptr;
}

const kernel_data_export* data_export_of(uint32_t ordinal) {
    for (size_t i = 0; i < k_kernel_data_export_count; i++)
        if (k_kernel_data_exports[i].ordinal == ordinal) return &k_kernel_data_exports[i];
    return nullptr;
}

// The first match wins, so if two modules listed the same ordinal, the earlier list in
// k_kernel_bridge_lists would serve it.
const kernel_bridge_row* bridge_row_of(uint32_t ordinal) {
    for (size_t l = 0; l < k_kernel_bridge_list_count; l++) {
        const kernel_bridge_list& list = k_kernel_bridge_lists[l];
        for (size_t i = 0; i < list.count; i++)
            if (list.rows[i].ordinal == ordinal) return &list.rows[i];
    }
    return nullptr;
}

// Applied once: the replacement is not looked up again. Ordinals beyond the table's end pass
// through unchanged.
uint32_t remapped(uint32_t ordinal) {
    if (ordinal < s_remap.size() && s_remap[ordinal] != 0) return s_remap[ordinal];
    return ordinal;
}

// Lifts the page protection of a guest range for the binding's writes and
// puts it back afterwards.
class writable_range {
public:
    writable_range(uint32_t address, uint32_t size) : host_(guest_host(address)), size_(size) {
        // Success is remembered because old_ holds a real protection only then; the destructor
        // must not put back a value that was never read.
        ok_ = VirtualProtect(host_, size_, PAGE_READWRITE, &old_) != 0;
    }
    ~writable_range() {
        DWORD ignored;
        if (ok_) VirtualProtect(host_, size_, old_, &ignored);
    }
    // Not copyable, since each copy's destructor would restore the protection, the first of them
    // while the range was still in use.
    writable_range(const writable_range&) = delete;
    writable_range& operator=(const writable_range&) = delete;

private:
    void* host_;
    uint32_t size_;
    DWORD old_ = 0;
    bool ok_ = false;
};

void bind_slot(uint32_t slot, uint32_t ordinal) {
    g_slot_ordinals[slot] = ordinal;
    g_slot_bridges[slot] = bridge_for_ordinal(ordinal);
    const int bytes = stdcall_args_for_ordinal(ordinal);
    // An unknown size is stored as 0 bytes, and the flag on the next line tells it apart from an
    // export that really takes no arguments.
    g_slot_arg_bytes[slot] = bytes < 0 ? 0 : bytes;
    g_slot_arg_unknown[slot] = bytes < 0 ? 1 : 0;
}

struct binding_counts {
    int rewritten = 0, bridged = 0, stubs = 0, refused = 0;
};

// An import that no call can use safely: no bridge, and no known size of
// the arguments its callers push.
void check_unsafe(uint32_t slot, uint32_t ordinal, binding_counts* counts) {
    // Either one is enough: a bridge, or a known size that lets the dispatcher remove the
    // arguments of an unbridged call.
    if (g_slot_bridges[slot] || !g_slot_arg_unknown[slot]) return;
    fprintf(stderr,
            "  [KERNEL] ERROR: ordinal %u (slot %u) has no bridge and no known argument size: every call of it would "
            "corrupt the caller's stack\n",
            ordinal, slot);
    counts->refused++;
}

void bind_table(binding_counts* counts) {
    const uint32_t base = g_thunk_table_base, count = g_thunk_table_count;
    for (uint32_t i = 0; i < count; i++) {
        const uint32_t at = base + 4 * i;
        const uint32_t word = recomp_load32(at);
        // Skips the word but goes on, so a zero in the middle does not end the pass. The table
        // must be bound only once: thunk addresses from 0xFE000000 up also have the top bit and
        // would be taken for ordinals the second time.
        if (!(word & k_import_bit)) continue;  // an import by name, or the end
        const uint32_t ordinal = remapped(word & ~k_import_bit);
        g_slot_ordinals[i] = ordinal;
        counts->rewritten++;
        if (const kernel_data_export* data = data_export_of(ordinal)) {
            // A data import is read directly by the game, so its table word becomes the object's
            // own guest address. No thunk, bridge or argument size is recorded for the slot.
            recomp_store32(at, data->address);
            counts->bridged++;
            continue;
        }
        bind_slot(i, ordinal);
        // The slot number is encoded in the address: slot 5 gets k_guest_thunks + 20, or
        // 0xFE000014.
        const uint32_t thunk = k_guest_thunks + 4 * i;
        recomp_store32(at, thunk);
        if (g_slot_bridges[i]) {
            counts->bridged++;
        } else {
            counts->stubs++;
            fprintf(stderr, "  [KERNEL] unbridged function thunk: ordinal %lu (slot %u, VA 0x%08X)\n",
                    static_cast<unsigned long>(ordinal), i, thunk);
            check_unsafe(i, ordinal, counts);
        }
    }
}

// Words with the import bit just below the table are imports too; only
// ordinals the runtime knows are taken, so that data that happens to have
// the top bit set is not rewritten.
void bind_extra_thunks(binding_counts* counts) {
    const uint32_t base = g_thunk_table_base, count = g_thunk_table_count;
    // The first test keeps the subtraction from wrapping below address 0 when the table lies
    // within the first 64 bytes.
    if (base < 4 * k_extra_thunks || !guest_span_ok(base - 4 * k_extra_thunks, 4 * k_extra_thunks)) return;
    // Opened after the table's own range and closed before it. Where both share a page, the
    // original protection is thus put back last.
    writable_range below(base - 4 * k_extra_thunks, 4 * k_extra_thunks);
    for (uint32_t j = 1; j <= k_extra_thunks; j++) {
        // Extra slots follow the table's own and leave slot number count unused. With 100 entries,
        // the word at base - 4 gets slot 101 and the one at base - 8 gets slot 102.
        const uint32_t slot = count + j;
        if (slot >= k_kernel_slots) break;
        const uint32_t at = base - 4 * j;
        const uint32_t word = recomp_load32(at);
        if (!(word & k_import_bit)) continue;
        const uint32_t ordinal = word & ~k_import_bit;
        if (!fact_of(ordinal)) continue;
        bind_slot(slot, ordinal);
        recomp_store32(at, k_guest_thunks + 4 * slot);
        fprintf(stderr, "  [KERNEL] extra thunk at 0x%08X: ordinal %u (slot %d)\n", at, ordinal, int(slot));
        counts->rewritten++;
        if (g_slot_bridges[slot])
            counts->bridged++;
        else
            counts->stubs++;
        check_unsafe(slot, ordinal, counts);
    }
}

void build_host_table() {
    uint32_t resolved = 0, unresolved = 0;
    // The count is widened before the multiplication so that a large one cannot wrap to a small
    // size and pass the span check.
    const bool table_known = g_thunk_table_base && g_thunk_table_count && g_xbox_mem_offset &&
                             guest_span_ok(g_thunk_table_base, uint64_t(g_thunk_table_count) * 4);
    for (uint32_t pos = 0; pos < k_kernel_slots; pos++) {
        // Without a thunk table the list would be the supported executable's
        // own imports; this build does not carry that list.
        if (!table_known || pos >= g_thunk_table_count) break;
        const uint32_t word = recomp_load32(g_thunk_table_base + 4 * pos);
        // Unlike bind_table, this pass ends at the first zero word; the positions from there on
        // keep their null.
        if (word == 0) break;
        void* host = xbox_resolve_ordinal(word & ~k_import_bit);
        if (host) {
            resolved++;
        } else {
            // Inside the table a position is never left null: an unresolved import gets a function
            // that logs the call.
            host = reinterpret_cast<void*>(xbox_unresolved_thunk);
            unresolved++;
        }
        g_kernel_host_table[pos] = host;
    }
    xbox_log(XBOX_LOG_INFO, "THUNK", "Thunk table: %u/%u resolved, %u unresolved", resolved, k_kernel_slots,
             unresolved);
    if (unresolved)
        xbox_log(XBOX_LOG_WARN, "THUNK", "WARNING: %u kernel imports are unresolved - game may crash!", unresolved);
}

}  // namespace

kernel_bridge bridge_for_ordinal(uint32_t ordinal) {
    // Rows above the highest ordinal have a host form only, so they are reached through
    // xbox_resolve_ordinal and not from here.
    if (ordinal < 1 || ordinal > k_kernel_max_ordinal) return nullptr;
    const kernel_bridge_row* row = bridge_row_of(ordinal);
    return row ? row->bridge : nullptr;
}

// 0 is a real answer, an export without arguments; only -1 means unknown, and callers must keep
// the two apart.
int stdcall_args_for_ordinal(uint32_t ordinal) {
    if (ordinal < 1 || ordinal > k_kernel_max_ordinal) return -1;
    const kernel_export_fact* f = fact_of(ordinal);
    return f ? int(f->arg_bytes) : -1;
}

const char* kernel_export_name(uint32_t ordinal) {
    if (const kernel_export_fact* f = fact_of(ordinal)) return f->name;
    if (const kernel_data_export* d = data_export_of(ordinal)) return d->name;
    return nullptr;
}

uint32_t xbox_export_without_bridge() { return 0; }

// Data exports come first, then a bridge row's host function. Next, an export that the facts mark
// as unbridged gets the stub that answers 0. Whatever is left is logged and gives null.
void* xbox_resolve_ordinal(uint32_t ordinal) {
    if (const kernel_data_export* d = data_export_of(ordinal)) return guest_host(d->address);
    if (const kernel_bridge_row* row = bridge_row_of(ordinal)) {
        // A row without a host function does not end the search; it falls through to the facts
        // below.
        if (row->host) return row->host;
    }
    if (const kernel_export_fact* f = fact_of(ordinal); f && !f->bridged)
        return reinterpret_cast<void*>(xbox_export_without_bridge);
    xbox_log(XBOX_LOG_ERROR, "THUNK", "Unresolved kernel ordinal %u", ordinal);
    return nullptr;
}

void xbox_unresolved_thunk() {
    xbox_log(XBOX_LOG_ERROR, "THUNK", "Call to unresolved kernel thunk! Return address is on the stack.");
}

void xbox_kernel_init() {
    xbox_log_init();
    xbox_log(XBOX_LOG_INFO, "THUNK", "=== Xbox Kernel Replacement Layer initializing ===");
    xbox_log(XBOX_LOG_INFO, "THUNK", "Kernel version: %u.%u.%u.%u (emulated)", 1u, 0u, 5849u, 1u);
    // Must run before xbox_kernel_bridge_init, while the table still holds ordinals and not thunk
    // addresses.
    build_host_table();
    xbox_log(XBOX_LOG_INFO, "THUNK", "=== Xbox Kernel Replacement Layer ready ===");
    // The kernel's ends of the contract's hooks.
    recomp_set_kernel_lookup(recomp_lookup_kernel, kernel_thunk_dispatch);
    recomp_set_slice_hook(xbox_guest_lock_yield_now);
    recomp_set_spin_yield_hook(xbox_guest_spin_yield);
    // The counter starts at 0 here, with the kernel.
    xbox_ReadTimeStampCounter();
    recomp_set_tsc_source(xbox_ReadTimeStampCounter);
    // A file's completion routine waits for its thread's next alertable
    // wait, as the console delivers it.
    xbox_set_file_apc_queue(xbox_apc_queue_file_completion);
}

void xbox_kernel_shutdown() {
    xbox_log(XBOX_LOG_INFO, "THUNK", "=== Xbox Kernel Replacement Layer shutting down ===");
    xbox_log_close();
    // Only the host table is cleared. The rewritten guest table, the slot arrays and the installed
    // hooks stay as they are.
    memset(g_kernel_host_table, 0, sizeof g_kernel_host_table);
}

bool xbox_kernel_bridge_init() {
    const uint32_t base = g_thunk_table_base, count = g_thunk_table_count;
    fprintf(stderr, "  Kernel thunk bridge: resolving %d entries at 0x%08X\n", int(count), base);
    binding_counts counts;
    {
        const bool table_ok = base && count && guest_span_ok(base, uint64_t(count) * 4);
        // Optional so that protection is lifted only for a table that passed the checks. The
        // enclosing block ends its life, and so restores the protection, before the timer thread
        // starts.
        std::optional<writable_range> table;
        if (table_ok) table.emplace(base, count * 4);
        // Written with or without a thunk table, and before binding, so that the addresses stored
        // for data imports point at filled-in data.
        xbox_write_kernel_data_page();
        if (table_ok) {
            bind_table(&counts);
            bind_extra_thunks(&counts);
        } else if (base) {
            fprintf(stderr, "  [KERNEL] the thunk table at 0x%08X (%u entries) is not in guest RAM; nothing bound\n",
                    base, count);
        }
    }
    fprintf(stderr, "  Kernel thunk bridge: %d/%d resolved (%d bridged, %d stub)\n", counts.rewritten, int(count),
            counts.bridged, counts.stubs);
    fprintf(stderr, "  Synthetic VA range: 0x%08X-0x%08X\n", k_guest_thunks,
            k_guest_thunks + 4 * uint32_t(counts.rewritten) - 4);
    // The timer thread serves DPCs and interrupts from the start, timers or not.
    xbox_kernel_timer_start();
    // By now the table is bound and the timer thread is running, so a false result means that the
    // caller must not start the game. Other builds have printed the errors and carry on.
    if (counts.refused && k_strict_imports) {
        fprintf(stderr, "  [KERNEL] %d import(s) cannot be called safely; this build refuses to start the game\n",
                counts.refused);
        return false;
    }
    return true;
}

void xbox_kernel_set_thunk_address(uint32_t address, uint32_t count) {
    if (!address) return;
    g_thunk_table_base = address;
    // A declared count of 400 is cut to the 378 slots that the per-slot arrays are indexed by; 378
    // itself passes unchanged.
    if (count >= k_kernel_slots + 1) {
        fprintf(stderr, "  Kernel thunk bridge: XBE declares %u thunk slots, clamping to %d\n", count,
                int(k_kernel_slots));
        count = k_kernel_slots;
    }
    if (count) g_thunk_table_count = count;
}

void xbox_kernel_get_thunk_address(uint32_t* address, uint32_t* count) {
    if (address) *address = g_thunk_table_base;
    if (count) *count = g_thunk_table_count;
}

void xbox_kernel_set_ordinal_remap(const uint16_t* table, uint32_t count) {
    // The entries are copied, so the caller need not keep its table. A null table gives an empty
    // range and clears any earlier remap. To have an effect, this must come before
    // xbox_kernel_bridge_init.
    s_remap.assign(table, table + (table ? count : 0));
    g_ordinal_remap_count = uint32_t(s_remap.size());
}
