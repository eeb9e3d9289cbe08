#include "program/icall_feedback.h"

#include "core/calls.h"
#include "core/icall_sites.h"
#include "core/safe_text.h"
#include "host/exit_hooks.h"
#include "kernel/paths.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr auto relaxed = std::memory_order_relaxed;
constexpr size_t k_path = 1024;
constexpr char k_targets_ending[] = "targets.dump";
constexpr char k_sites_ending[] = "sites.dump";

size_t length(const char* s) {
    size_t n = 0;
    while (s[n]) n++;
    return n;
}

// Appends the text at *at; false when the buffer cannot hold it and its
// terminator.
bool append(char* out, size_t* at, const char* s) {
    const size_t n = length(s);
    if (*at + n + 1 > k_path) return false;
    for (size_t i = 0; i < n; i++) out[*at + i] = s[i];
    *at += n;
    out[*at] = '\0';
    return true;
}

// v in decimal, zero-terminated (at most 20 digits).
void decimal(char* out, uint64_t v) {
    char digits[20];
    int n = 0;
    do {
        digits[n++] = char('0' + v % 10);
        v /= 10;
    } while (v);
    for (int i = 0; i < n; i++) out[i] = digits[n - 1 - i];
    out[n] = '\0';
}

// "folder/name"; false when too long.
bool join(char* out, const char* folder, const char* name) {
    size_t at = 0;
    out[0] = '\0';
    return append(out, &at, folder) && append(out, &at, "/") && append(out, &at, name);
}

// The sites file's name from the targets file's: a trailing "targets.dump"
// becomes "sites.dump"; any other name (and one under 12 characters) gets
// ".sites" appended. False when too long.
bool sites_name(const char* name, char* out) {
    const size_t n = length(name), ending = sizeof k_targets_ending - 1;
    size_t at = 0;
    out[0] = '\0';
    bool replace = n >= ending;
    for (size_t i = 0; replace && i < ending; i++) replace = name[n - ending + i] == k_targets_ending[i];
    if (!replace) return append(out, &at, name) && append(out, &at, ".sites");
    if (n - ending + sizeof k_sites_ending > k_path) return false;
    for (size_t i = 0; i < n - ending; i++) out[i] = name[i];
    at = n - ending;
    out[at] = '\0';
    return append(out, &at, k_sites_ending);
}

// The save folder, made when it is missing; -1 when it cannot be opened.
int open_save_folder() {
    const char* folder = xbox_save_root();
    if (mkdir(folder, 0755) != 0 && errno != EEXIST) return -1;
    return open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Writes a file of the folder through a temporary file of its own (the
// thread's id in its name, so two writers never share one) and a rename,
// so a reader sees the old file or the whole new one. Neither name is
// followed when it is a link: the temporary file is made new, and the
// rename replaces whatever stands under the final name.
template <class Body>
bool write_file(int folder, const char* name, Body body) {
    char temporary[k_path];
    size_t at = 0;
    char tid[24];
    decimal(tid, uint64_t(syscall(SYS_gettid)));
    temporary[0] = '\0';
    if (!append(temporary, &at, name) || !append(temporary, &at, ".tmp.") || !append(temporary, &at, tid)) return false;
    unlinkat(folder, temporary, 0);  // a leftover of an earlier run
    const int fd = openat(folder, temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    char buf[4096];
    safe_text out(fd, buf, sizeof buf);
    body(out);
    bool ok = out.flush();
    ok = close(fd) == 0 && ok;
    ok = ok && renameat(folder, temporary, folder, name) == 0;
    if (!ok) unlinkat(folder, temporary, 0);
    return ok;
}

// "%08X %u\n" of an address and its flags (1 to 3); the length.
size_t target_line(char* out, uint32_t address, unsigned flags) {
    static constexpr char k_digits[] = "0123456789ABCDEF";
    for (int i = 7; i >= 0; i--, address >>= 4) out[i] = k_digits[address & 15];
    out[8] = ' ';
    out[9] = char('0' + flags);
    out[10] = '\n';
    return 11;
}

// From the map's bits: only the lines that hold a mark are read, in address
// order as the file lists them. A mark made while the dump runs may be
// missed by this dump.
void write_targets(safe_text& out, recomp_feedback_result* r) {
    out.put("# icall-feedback v1\n# va flags   (1=resolved, 2=unresolved, 3=both)\n");
    char text[16];
    for (uint32_t w = 0; w < k_icall_seen_lines / 64; w++) {
        for (uint64_t used = g_icall_seen_used[w].load(relaxed); used; used &= used - 1) {
            const uint32_t line = w * 64 + uint32_t(__builtin_ctzll(used));
            const uint64_t resolved = g_icall_seen_lines[line].resolved.load(relaxed);
            const uint64_t unresolved = g_icall_seen_lines[line].unresolved.load(relaxed);
            for (uint64_t any = resolved | unresolved; any; any &= any - 1) {
                const uint32_t k = uint32_t(__builtin_ctzll(any));
                const unsigned flags = unsigned(resolved >> k & 1) | unsigned(unresolved >> k & 1) << 1;
                out.put(text, target_line(text, k_icall_seen_base + line * k_icall_seen_line + k, flags));
                r->resolved += flags & 1;
                r->unresolved += flags >> 1;
            }
        }
    }
}

void write_sites(safe_text& out) {
    out.put("# icall-sites v1\n# site target...   (+ = more targets than recorded)\n");
    for (const recomp_icall_site& e : g_icall_sites) {
        const uint32_t site = e.site.load(relaxed);
        if (!site) continue;
        out.hex8(site);
        const int n = e.count.load(relaxed);
        for (int k = 0; k < n && k < k_icall_site_targets; k++) out.put(' ').hex8(e.targets[k].load(relaxed));
        if (e.saturated.load(relaxed)) out.put(" +");
        out.put('\n');
    }
}

std::atomic<bool> s_ready{false};
std::atomic<bool> s_end_written{false};

}  // namespace

void recomp_icall_feedback_init() {
    if (s_ready.exchange(true, std::memory_order_acq_rel)) return;
    host_exit_write_always(recomp_icall_feedback_end);
}

bool recomp_icall_feedback_ready() { return s_ready.load(std::memory_order_acquire); }

void recomp_icall_feedback_end() {
    if (!recomp_icall_feedback_ready() || s_end_written.exchange(true, std::memory_order_acq_rel)) return;
    recomp_icall_feedback_dump(k_icall_feedback_name);
}

void recomp_icall_feedback_write(const char* name, recomp_feedback_result* r) {
    *r = recomp_feedback_result{};
    const char* folder = xbox_save_root();
    if (!join(r->targets_path, folder, name)) return;
    const int dir = open_save_folder();
    if (dir < 0) return;
    r->targets_written = write_file(dir, name, [&](safe_text& out) { write_targets(out, r); });
    r->sites = g_icall_site_records.load(relaxed);
    r->saturated = g_icall_site_saturated.load(relaxed);
    char sites[k_path];
    if (r->targets_written && r->sites != 0 && sites_name(name, sites) && join(r->sites_path, folder, sites))
        r->sites_written = write_file(dir, sites, [](safe_text& out) { write_sites(out); });
    close(dir);
}

void recomp_icall_feedback_say(const recomp_feedback_result& r) {
    char buf[256];
    safe_text out(2, buf, sizeof buf);
    if (!r.targets_written) {
        out.put("[icall-feedback] cannot write ").put(r.targets_path).put('\n').flush();
        return;
    }
    out.put("[icall-feedback] ").put(r.targets_path).put(": ").dec(r.resolved).put(" resolved, ").dec(r.unresolved);
    out.put(" unresolved targets\n");
    if (r.sites_written) {
        out.put("[icall-feedback] ").put(r.sites_path).put(": ").dec(r.sites).put(" sites, ").dec(r.saturated);
        out.put(" saturated; guarded arms hit=").dec(g_icall_guard_hits.load(relaxed));
        out.put(" missed=").dec(g_icall_guard_misses.load(relaxed)).put('\n');
    }
    out.flush();
}

void recomp_icall_feedback_dump(const char* name) {
    recomp_feedback_result r;
    recomp_icall_feedback_write(name, &r);
    recomp_icall_feedback_say(r);
}
