#include "program/startup.h"

#include "audio/apu.h"
#include "program/address_space.h"
#include "program/command_line.h"
#include "program/crash.h"
#include "program/device_routers.h"
#include "core/dispatch.h"
#include "program/dispatch_facts.h"
#include "core/guest_cpu.h"
#include "program/icall_feedback.h"
#include "program/layout_facts.h"
#include "core/mmio.h"
#include "core/trace.h"
#include "core/trap_pages.h"
#include "program/watchdog.h"
#include "gamefiles/xbe_check.h"
#include "gpu/backend_choice.h"
#include "gpu/draw_diag.h"
#include "gpu/nv2a_hooks.h"
#include "gpu/present.h"
#include "host/exit_hooks.h"
#include "host/switches.h"
#include "host/thread_start.h"
#include "input/ohci.h"
#include "kernel/binding.h"
#include "kernel/files.h"
#include "kernel/gpu_services.h"
#include "kernel/guest_lock.h"
#include "kernel/guest_pages.h"
#include "kernel/guest_threads.h"
#include "kernel/kernel_timer.h"
#include "kernel/paths.h"
#include "patches/hooks.h"
#include "patches/overrides.h"
#include "patches/voice_wait.h"
#include "platform/memory.h"
#include "render/gl_backend.h"
#include "render/mtl_backend.h"
#include "render/psh_emit.h"
#include "render/shader_services.h"
#include "render/shader_cache.h"
#include "render/shader_seed.h"
#include "render/vsh_decode.h"
#include "render/vsh_emit.h"
#include "input/pad.h"
#include "window/keys.h"
#include "window/menu.h"
#include "window/window.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t k_check_message = 512;
constexpr int k_min_window_w = 320, k_min_window_h = 240;
constexpr long k_default_window_w = 1280, k_default_window_h = 960;
constexpr useconds_t k_pump_interval_us = 4000;
constexpr uint32_t k_kernel_stop_ms = 5000;

char** s_saved_argv;  // run mode only
bool s_scale_was_unset;
std::atomic<int> s_game_returned{0};
recomp_window_ops s_window = {nv_window_pref_scale, nv_window_prepare, nv_window_pump, nv_window_should_close};

const char k_load_failed[] = "Failed to load default.xbe.\nPlace the game files in the 'game' subdirectory.\n";

const char* game_folder(int argc, char** argv) {
    if (switch_given("VLYN_GAME_DIR")) return switch_text("VLYN_GAME_DIR");
    if (argc >= 2 && argv[1] && *argv[1]) return argv[1];
    return "game";
}

// VLYN_SAVE_DIR set to the empty string counts as unset.
const char* save_folder() {
    const char* v = switch_text("VLYN_SAVE_DIR");
    return v && *v ? v : "save";
}

// The guest RAM the run will have: VLYN_RAM_MB when it is a usable size,
// else the console's. Read quietly: the address-space build reports a
// refused value.
uint64_t guest_ram_bytes() {
    const char* v = switch_text("VLYN_RAM_MB");
    if (v && *v >= '0' && *v <= '9') {
        char* end = nullptr;
        errno = 0;
        const unsigned long long mb = strtoull(v, &end, 10);
        char why[160];
        if (end && *end == '\0' && errno == 0 && mb < (1ull << 20) && xbox_RamSizeValid(mb << 20, why, sizeof why))
            return mb << 20;
    }
    return g_xbox_total_ram;
}

// All of folder/default.xbe in one block of exactly its size, or null
// (reported). A path longer than its buffer is refused, not cut to name
// another file; only a regular file is read, and a FIFO is not waited on;
// a file larger than guest RAM, which no load could place, is refused
// before anything is read.
uint8_t* read_executable(const char* folder, size_t* size) {
    char path[1024];
    const int len = snprintf(path, sizeof path, "%s/default.xbe", folder);
    int fd = len >= 0 && size_t(len) < sizeof path ? open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        fd = -1;
    }
    if (fd < 0) {
        fprintf(stderr, "Cannot open XBE: %s/default.xbe\n", folder);
        fputs(k_load_failed, stderr);
        return nullptr;
    }
    const uint64_t ram = guest_ram_bytes();
    if (uint64_t(st.st_size) > ram) {
        close(fd);
        fprintf(stderr, "%s/default.xbe is %llu bytes, more than the %llu MB of guest RAM it must fit in.\n", folder,
                static_cast<unsigned long long>(st.st_size), static_cast<unsigned long long>(ram >> 20));
        fputs(k_load_failed, stderr);
        return nullptr;
    }
    uint8_t* image = st.st_size > 0 ? static_cast<uint8_t*>(malloc(size_t(st.st_size))) : nullptr;
    size_t got = 0;
    while (image && got < size_t(st.st_size)) {
        const ssize_t r = read(fd, image + got, size_t(st.st_size) - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            free(image);
            image = nullptr;
        } else {
            got += size_t(r);
        }
    }
    close(fd);
    if (!image) {
        fputs(k_load_failed, stderr);
        return nullptr;
    }
    *size = got;
    return image;
}

// A path made absolute and free of links, "." and "..", also where its end
// does not exist yet: the folders that do exist resolved, the rest added
// by name.
std::string resolved_path(const std::string& path) {
    char real[PATH_MAX];
    if (realpath(path.c_str(), real)) return real;
    const size_t slash = path.find_last_of('/');
    std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (parent == path) return path;
    std::string base = resolved_path(parent);
    if (name.empty() || name == ".") return base;
    if (name == "..") {
        const size_t up = base.find_last_of('/');
        return up == 0 || up == std::string::npos ? "/" : base.substr(0, up);
    }
    return base == "/" ? "/" + name : base + "/" + name;
}

// The save folder takes the save layout, six partition images and the
// kernel log: never in the host's root folder, nor in the game folder (the
// disc) or a folder inside it. False (reported in one line) for those.
bool save_folder_usable(const char* game, const char* save) {
    const std::string where = resolved_path(save), disc = resolved_path(game);
    const char* why = nullptr;
    if (where == "/")
        why = "it is the host's root folder";
    else if (where == disc)
        why = "it is the game folder, which is a disc and is never written";
    else if (where.size() > disc.size() && where.compare(0, disc.size(), disc) == 0 &&
             (disc == "/" || where[disc.size()] == '/'))
        why = "it lies inside the game folder, which is a disc and is never written";
    if (!why) return true;
    fprintf(stderr, "The save folder %s cannot be used: %s.\n", save, why);
    return false;
}

void install_signal_handlers() {
    recomp_crash_install();
    recomp_crash_set_stack_top_source(xbox_current_thread_stack_top);
    signal(SIGTERM, term_handler);
    signal(SIGINT, term_handler);
}

// VLYN_RAM_MB: whole megabytes, and only sizes whose mirrors stay clear of
// the rest of the address space. 0 when unset or empty; -1 when refused
// (reported).
long long ram_bytes_from_switch() {
    const char* v = switch_text("VLYN_RAM_MB");
    if (!v || !*v) return 0;
    char* end = nullptr;
    errno = 0;
    const unsigned long long mb = strtoull(v, &end, 10);
    char why[160] = "it is not a whole number of megabytes";
    const bool digits = *v >= '0' && *v <= '9' && end && *end == '\0';
    if (digits && (errno == ERANGE || mb >= (1ull << 20))) {
        snprintf(why, sizeof why, "%s MB is far more than the 4 GB guest address space can hold", v);
    } else if (digits && xbox_RamSizeValid(mb << 20, why, sizeof why)) {
        return static_cast<long long>(mb << 20);
    }
    fprintf(stderr, "VLYN_RAM_MB=%s cannot be used: %s. Leave it unset for the console's 64 MB.\n", v, why);
    return -1;
}

// A window size switch: its decimal value when set (an empty value reads
// as 0), the default when unset. A side of the window's content is at most
// 16384 pixels (what a screen and a texture hold): a value beyond is taken
// as 16384, a negative one as 0 (then the least size).
long window_size(const char* name, long default_value) {
    const char* v = switch_text(name);
    if (v && !*v) return 0;
    return long(switch_number(name, default_value, 0, 16384, switch_outside::takes_nearer_end));
}

// Steps 6 to 8 of the start: the executable read whole and checked. Null
// with *status set when the run must stop.
uint8_t* load_and_check(int argc, char** argv, size_t* size, int* status) {
    *status = 1;
    uint8_t* image = read_executable(game_folder(argc, argv), size);
    if (!image) return nullptr;
    printf("XBE loaded: %zu bytes\n", *size);

    char message[k_check_message];
    if (vlyn_xbe_check(image, *size, message, sizeof message) == k_check_supported) {
        printf("[XBE] the standalone US disc's program (section layout as built from)\n");
        nv2a_diag_set_supported_build(true);
    } else if (switch_number("VLYN_ANY_XBE", 0, k_switch_min, k_switch_max) != 0) {
        fprintf(stderr, "[XBE] %s\n  (%s)\n[XBE] VLYN_ANY_XBE is set: running it anyway.\n", message,
                vlyn_xbe_detail());
    } else {
        fprintf(stderr, "[XBE] %s\n[XBE] %s\n", message, k_build_notice);
        fprintf(stderr, "  (%s)\n", vlyn_xbe_detail());
        printf("Not the standalone US disc's default.xbe -- stopping (exit 3).\n");
        free(image);
        *status = 3;
        return nullptr;
    }
    return image;
}

// Steps 9 and 10: the guest address space from the executable.
bool build_space(const uint8_t* image, size_t size) {
    printf("Initializing Xbox memory layout...\n");
    const long long ram = ram_bytes_from_switch();
    if (ram < 0) return false;
    if (ram > 0) {
        xbox_SetTotalRam(uint64_t(ram));
        xbox_SetMapSize(uint64_t(ram));
    }
    if (!xbox_MemoryLayoutInit(image, size)) {
        fprintf(stderr,
                "Failed to initialize Xbox memory layout.\nThe required virtual address range may be unavailable.\n");
        return false;
    }
    recomp_set_guest_base(xbox_GetMemoryOffset());
    printf("Xbox memory mapped. Offset: 0x%llX\n",
           static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(g_xbox_mem_offset)));
    return true;
}

// Steps 11 to 16: the kernel, its paths and imports, the dispatch tables.
// False when the imports cannot be bound safely (reported).
bool bind_kernel(int argc, char** argv) {
    printf("Initializing Xbox kernel replacement...\n");
    xbox_kernel_init();
    xbox_path_init(game_folder(argc, argv), save_folder());
    printf("Initializing kernel bridge...\n");
    if (!xbox_kernel_bridge_init()) return false;

    g_esp = k_guest_initial_esp;
    printf("\n=== Initialization complete ===\n");
    printf("Entry point: 0x%08X\n", k_xbe_entry_address);
    printf("ESP: 0x%08X\n", g_esp);

    recomp_dispatch_use({g_recomp_table, g_recomp_table_count, g_recomp_holes, g_recomp_holes_count, g_recomp_seeded,
                         g_recomp_seeded_count, k_dispatch_first_row, k_dispatch_last_row});
    recomp_dispatch_set_manual(k_manual_voice_wait, manual_sub_001A308E);
    vlyn_patches_install();
    // The game's entry hook and file-open hook, before the first
    // translated function runs.
    recomp_set_trace_user_hook(vlyn_trace_user_hook);
    xbox_set_file_open_hook(xbox_file_open_hook);
    if (!recomp_dispatch_init())
        fprintf(stderr, "[BOOT] flat dispatch unavailable; indirect calls will use the binary search\n");
    g_icall_verbose = switch_present("VLYN_ICALLV") ? 1 : 0;
    // At exit, and on the game's own ways out (its return to firmware,
    // ExitProcess), which end the process without exit.
    recomp_icall_feedback_init();
    return true;
}

// What the graphics core reaches above it; the start-up line says which
// hooks are there. The Metal table is offered always: without a device
// (VLYN_HOST_METAL) its start fails and the core goes on with OpenGL.
void install_graphics_hooks() {
    const nv2a_backend_providers providers = {nv2a_gfx_gl, nv2a_gfx_metal};
    nv2a_set_backend_providers(&providers);
    nv2a_shader_services shaders{};
    nv2a_render_fill_shader_services(&shaders);
    nv2a_set_shader_services(&shaders);
    nv2a_set_gl_checks(nv2a_gfx_gl_checks());
    // The window's services in a windowed run; offscreen every window call
    // answers "no window" and no preference is read.
    nv2a_set_window_services(switch_present("RECOMP_WINDOW") ? nv_window_services() : nullptr);
    // The kernel's freeze watch follows the count of presentation passes.
    xbox_kernel_set_frame_progress([]() -> uint64_t { return nv2a_gl_progress(); });
    char line[256];
    if (nv2a_hooks_describe(line, sizeof line) > 0) fputs(line, stderr);
}

// The audio unit's status line for the kernel's reports: the timer
// thread's 10 s line and the lock report may ask at once, so each thread
// formats into a buffer of its own.
const char* apu_status_line() {
    thread_local char t_line[512];
    mcpx_apu_debug_line(t_line, sizeof t_line);
    return t_line;
}

// Steps 17 to 20: the game's own memory rules and the devices.
void start_devices() {
    install_graphics_hooks();
    if (switch_present("VLYN_RO_RDATA")) {
        DWORD old;
        VirtualProtect(guest_host(k_rdata_guest), k_rdata_size, PAGE_READONLY, &old);
        guest_pages_note(k_rdata_guest, k_rdata_size, PAGE_READONLY);  // what the kernel may not store into
        fprintf(stderr, "  .rdata pages 0x%08X-0x%08X made read-only\n", k_rdata_guest, k_rdata_guest + k_rdata_size);
    }
    xbox_Nv2aMirrorFence(k_fence_record, k_fence_source, k_fence_target);

    if (!switch_present("VLYN_NO_APU")) {
        g_apu_state = mcpx_apu_init_standalone(guest_host(k_guest_contiguous));
        // The kernel's timer thread and the spin-wait point ask the unit
        // for its interrupt through this hook and raise vector 5; its
        // reports print the unit's status line.
        xbox_guest_lock_set_device_hooks({mcpx_apu_irq_pending_global, apu_status_line});
        if (!switch_present("VLYN_NO_APU_MMIO")) {
            g_recomp_mmio_read_fn = vlyn_apu_mmio_read;
            g_recomp_mmio_write_fn = vlyn_apu_mmio_write;
            fprintf(stderr, "  APU: MMIO 0xFE800000..0xFED00000 routed (APU emulation + AC97 quirks)\n");
        }
    }
    // Port 0 reads the window's keyboard (nothing is held without one).
    if (switch_present("RECOMP_WINDOW")) xbox_input_set_window_hooks(nv_window_keys, nullptr, nullptr);
    xbox_OhciInit();
}

// The trap pages (VLYN_PROTECT_DATA), once the game's image and the
// devices are in place: now, or (through the file-open hook) at the first
// file the game opens whose path contains VLYN_PROTECT_AT, the point of the
// game chosen to arm them at.
void arm_trap_pages() {
    if (switch_present("VLYN_PROTECT_DATA") && !switch_present("VLYN_PROTECT_AT")) vlyn_protect_data_arm(nullptr);
}

int plain_run(uint8_t* image) {
    xbox_guest_lock_acquire();
    xbox_WatchdogStart();
    xbe_entry_point();
    printf("\nGame returned. Cleaning up...\n");
    // While the save folder's path still stands (the exit that follows
    // finds it written).
    recomp_icall_feedback_end();
    // The kernel's own threads run guest code until they have stopped; one
    // that does not stop keeps the guest memory it may still touch.
    const bool stopped = xbox_kernel_threads_stop(k_kernel_stop_ms);
    xbox_kernel_shutdown();
    if (stopped) xbox_MemoryLayoutShutdown();
    free(image);
    return 0;
}

// Not a switch but a hand-over: the run itself writes the variable for the
// graphics core and for relaunches, so it is read as it is now. Written
// before any thread starts: a thread reading the environment while it is
// written can read freed memory.
void hand_over_window_scale() {
    const int scale = s_window.pref_scale();
    const char* given = getenv("RECOMP_GL_SCALE");
    if (!given || !*given) s_scale_was_unset = true;
    setenv("RECOMP_GL_SCALE", std::to_string(scale).c_str(), 1);
}

int windowed_run(uint8_t* image) {
    long width = window_size("RECOMP_WINDOW_W", k_default_window_w);
    long height = window_size("RECOMP_WINDOW_H", k_default_window_h);
    if (width <= k_min_window_w) width = k_min_window_w;
    if (height <= k_min_window_h) height = k_min_window_h;
    if (!s_window.prepare(int(width), int(height), "Harbor Nights"))
        fprintf(stderr, "  [WIN] could not open a window; running offscreen\n");

    pthread_t guest;
    if (pthread_create(&guest, nullptr, guest_thread_main, nullptr) != 0) {
        fprintf(stderr, "  [WIN] could not start the guest thread; running on the main thread\n");
        return plain_run(image);
    }
    // Nobody joins it: the process ends from the pump loop below or from
    // the game's own way out.
    pthread_detach(guest);
    while (!s_window.should_close() && !s_game_returned.load(std::memory_order_acquire)) {
        s_window.pump();
        usleep(k_pump_interval_us);
    }
    fprintf(stderr, "\nWindow closed.\n");
    fflush(stderr);
    // An orderly way out like the game's own: the reports and dumps are
    // written (the indirect-call feedback among them) and the device
    // threads stopped first.
    host_exit_hooks_run();
    _exit(0);
}

}  // namespace

void* guest_thread_main(void*) {
    // Started here, not by the platform layer: what every host thread does
    // first (the crash report's alternate signal stack) is done by hand.
    host_run_thread_start_hook();
    host_name_thread("guest-0");
    g_esp = k_guest_initial_esp;
    xbox_guest_lock_acquire();
    xbox_WatchdogStart();
    xbe_entry_point();
    // The guest lock stays taken: the process ends right after.
    s_game_returned.store(1, std::memory_order_release);
    return nullptr;
}

void term_handler(int) {
    recomp_icall_feedback_end();
    _exit(0);  // standard error is unbuffered: nothing is left to flush
}

namespace {
// Whether the entry "NAME=value" is the variable `name`.
bool names_variable(const char* entry, const char* name) {
    const size_t n = strlen(name);
    return strncmp(entry, name, n) == 0 && entry[n] == '=';
}
}  // namespace

void recomp_restart_self(const char* dropped) {
    if (!s_saved_argv || !s_saved_argv[0]) return;
    fflush(stdout);
    fflush(stderr);
    // The new program's environment is a copy, not this one edited: device
    // threads may read this run's environment while the menu's thread
    // relaunches, and unsetenv under a reader is a use after free.
    std::vector<char*> environment;
    for (char** e = environ; *e; ++e) {
        if (dropped && names_variable(*e, dropped)) continue;
        if (s_scale_was_unset && names_variable(*e, "RECOMP_GL_SCALE")) continue;
        environment.push_back(*e);
    }
    environment.push_back(nullptr);
    // This program's own image, whatever argv[0] says relative to the
    // working folder.
    execve("/proc/self/exe", s_saved_argv, environment.data());
    fprintf(stderr, "  [WIN] could not relaunch: %s\n", strerror(errno));
}

void recomp_set_window_ops(const recomp_window_ops& ops) { s_window = ops; }

int recomp_run(int argc, char** argv) {
    s_saved_argv = argv;
    // The window's "Restart Now" relaunches this program.
    nv_window_set_restart_hook(recomp_restart_self);
    setvbuf(stdout, nullptr, _IONBF, 0);
    setvbuf(stderr, nullptr, _IONBF, 0);
    printf("=== Vlyn Zentrel %s -- Harbor Nights, statically recompiled ===\n", k_vlyn_version);
    nv2a_set_shader_seed(vlyn_shader_seed, vlyn_shader_seed_len);
    printf("Loading XBE...\n");
    install_signal_handlers();
    if (switch_present("RECOMP_WINDOW")) hand_over_window_scale();

    size_t size = 0;
    int status = 0;
    uint8_t* image = load_and_check(argc, argv, &size, &status);
    if (!image) return status;
    if (!save_folder_usable(game_folder(argc, argv), save_folder())) {
        free(image);
        return 1;
    }
    if (!build_space(image, size)) {
        free(image);
        return 1;
    }
    if (!bind_kernel(argc, argv)) {
        fprintf(stderr, "Failed to bind the game's kernel imports.\n");
        xbox_kernel_shutdown();
        xbox_MemoryLayoutShutdown();
        free(image);
        return 1;
    }
    start_devices();
    arm_trap_pages();

    printf("\nStarting game...\n");
    fflush(stdout);
    if (switch_present("RECOMP_WINDOW")) return windowed_run(image);
    return plain_run(image);
}
