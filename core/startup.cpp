/*
 * Takes the program from its command line to running guest code. recomp_run reads default.xbe,
 * checks it, maps guest memory, brings up the kernel side, dispatch and sound, and then hands the
 * image to plain_run or windowed_run. With a window the guest gets its own thread while the main
 * thread pumps events, and s_game_returned tells the pump loop that the game has ended. The setup
 * steps build on one another, so their order matters. term_handler ends the process and
 * recomp_restart_self replaces it, both without the cleanup in plain_run.
 */
#include "core/startup.h"

#include "audio/apu.h"
#include "core/address_space.h"
#include "core/command_line.h"
#include "core/crash.h"
#include "core/dispatch.h"
#include "core/guest_cpu.h"
#include "core/icall_feedback.h"
#include "core/mmio.h"
#include "host/switches.h"
#include "core/xbe_loader.h"
#include "gamefiles/xbe_check.h"
#include "gpu/backend_choice.h"
#include "input/ohci.h"
#include "kernel/binding.h"
#include "kernel/gpu_services.h"
#include "kernel/guest_lock.h"
#include "kernel/paths.h"
#include "platform/memory.h"
#include "render/shader_seed.h"
#include "window/window.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t k_check_message = 512;
constexpr uint32_t k_rdata_guest = 0x1C4000, k_rdata_size = 0x27000;
constexpr uint32_t k_fence_record = 0x19DCE0, k_fence_source = 0x30, k_fence_target = 0x34;
constexpr int k_min_window_w = 320, k_min_window_h = 240;
constexpr useconds_t k_pump_interval_us = 4000;

char** s_saved_argv;  // run mode only
// Set when windowed_run, not the user, put the scale into the environment, so that
// recomp_restart_self knows to take it out again.
bool s_scale_was_unset;
std::atomic<int> s_game_returned{0};

const char k_load_failed[] = "Failed to load default.xbe.\nPlace the game files in the 'game' subdirectory.\n";

// The switch wins over the first argument, and an empty argument counts as none. recomp_run asks
// twice, for the image and for the path setup, and both must name the same folder. The result is
// borrowed from the environment, argv or a literal and is not to be freed.
const char* game_folder(int argc, char** argv) {
    if (switch_given("VLYN_GAME_DIR")) return getenv("VLYN_GAME_DIR");
    if (argc >= 2 && argv[1] && *argv[1]) return argv[1];
    return "game";
}

const char* save_folder() {
    return switch_given("VLYN_SAVE_DIR") ? getenv("VLYN_SAVE_DIR") : "save";
}

// All of folder/default.xbe in one block of exactly its size, or null
// (reported). A path longer than its buffer is refused, not cut to name
// another file; only a regular file is read, and a FIFO is not waited on.
uint8_t* read_executable(const char* folder, size_t* size) {
    char path[1024];
    const int len = snprintf(path, sizeof path, "%s/default.xbe", folder);
    int fd = len >= 0 && size_t(len) < sizeof path ? open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    struct stat st;
    // The type is checked on the open descriptor and not on the path, so the file tested is the
    // one read below.
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        fd = -1;
    }
    if (fd < 0) {
        fprintf(stderr, "Cannot open XBE: %s/default.xbe\n", folder);
        fputs(k_load_failed, stderr);
        return nullptr;
    }
    // An empty file leaves image null, which skips the loop and ends in the same message as a
    // failed read.
    uint8_t* image = st.st_size > 0 ? static_cast<uint8_t*>(malloc(size_t(st.st_size))) : nullptr;
    size_t got = 0;
    while (image && got < size_t(st.st_size)) {
        const ssize_t r = read(fd, image + got, size_t(st.st_size) - got);
        if (r < 0 && errno == EINTR) continue;
        // A read of 0 means the file ended before the size fstat gave. The partly filled block is
        // dropped, so the caller gets the full size or null.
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

void install_signal_handlers() {
    struct sigaction crash {};
    crash.sa_sigaction = segv_handler;
    crash.sa_flags = SA_SIGINFO;
    sigemptyset(&crash.sa_mask);
    sigaction(SIGSEGV, &crash, nullptr);
    sigaction(SIGBUS, &crash, nullptr);
    sigaction(SIGILL, &crash, nullptr);
    signal(SIGTERM, term_handler);
    signal(SIGINT, term_handler);
}

// VLYN_RAM_MB: whole megabytes, and only sizes whose mirrors stay clear of
// the rest of the address space. 0 when unset; -1 when refused (reported).
long long ram_bytes_from_switch() {
    const char* v = getenv("VLYN_RAM_MB");
    if (!v) return 0;
    char* end = nullptr;
    errno = 0;
    unsigned long long mb = strtoull(v, &end, 10);
    // Stands as the reason when the text is not a usable number, because xbox_RamSizeValid is then
    // not called to write its own.
    char why[160] = "it is not a whole number of megabytes";
    // strtoull would accept leading spaces or a sign, so the first character must be a digit. The
    // bound of 2^20 keeps the shifted value below 2^40: 128 becomes 134217728 bytes.
    const bool number = *v >= '0' && *v <= '9' && end && *end == '\0' && errno == 0 && mb < (1ull << 20);
    if (number && xbox_RamSizeValid(mb << 20, why, sizeof why)) return static_cast<long long>(mb << 20);
    fprintf(stderr, "VLYN_RAM_MB=%s cannot be used: %s. Leave it unset for the console's 64 MB.\n", v, why);
    return -1;
}

// Runs the guest on the calling thread and comes back only when the game returns. It takes over
// image and frees it last, after the kernel and the memory layout are shut down.
int plain_run(uint8_t* image) {
    xbox_guest_lock_acquire();
    xbe_entry_point();
    printf("\nGame returned. Cleaning up...\n");
    xbox_kernel_shutdown();
    xbox_MemoryLayoutShutdown();
    free(image);
    return 0;
}

int windowed_run(uint8_t* image) {
    int scale = nv_window_pref_scale();
    // Tested before the setenv below, which would make an unset variable look given.
    if (!switch_given("RECOMP_GL_SCALE")) s_scale_was_unset = true;
    setenv("RECOMP_GL_SCALE", std::to_string(scale).c_str(), 1);

    int width = int(switch_number("RECOMP_WINDOW_W", 1280));
    int height = int(switch_number("RECOMP_WINDOW_H", 960));
    if (width <= k_min_window_w) width = k_min_window_w;
    if (height <= k_min_window_h) height = k_min_window_h;
    if (!nv_window_prepare(width, height, "Harbor Nights"))
        fprintf(stderr, "  [WIN] could not open a window; running offscreen\n");

    pthread_t guest;
    // The fallback can enter the guest directly, since recomp_run has already set g_esp on this
    // thread.
    if (pthread_create(&guest, nullptr, guest_thread_main, nullptr) != 0) {
        fprintf(stderr, "  [WIN] could not start the guest thread; running on the main thread\n");
        return plain_run(image);
    }
    // Nobody joins it: the process ends from the pump loop below or from
    // the game's own way out.
    pthread_detach(guest);
    // The acquire load pairs with the release store in guest_thread_main. Between pumps the loop
    // sleeps 4 ms, so a close request or the game's return is noticed within about that time.
    while (!nv_window_should_close() && !s_game_returned.load(std::memory_order_acquire)) {
        nv_window_pump();
        usleep(k_pump_interval_us);
    }
    fprintf(stderr, "\nWindow closed.\n");
    fflush(stderr);
    // _exit skips exit handlers and static destructors, which could otherwise tear down objects
    // the detached guest thread is still using.
    _exit(0);
}

}  // namespace

// Entry of the guest's own thread. The stack pointer is set and the guest lock taken here, on the
// thread that runs the guest, before its first instruction.
void* guest_thread_main(void*) {
    g_esp = k_guest_initial_esp;
    xbox_guest_lock_acquire();
    xbe_entry_point();
    // The guest lock stays taken: the process ends right after.
    s_game_returned.store(1, std::memory_order_release);
    return nullptr;
}

void term_handler(int) {
    recomp_icall_feedback_dump();
    _exit(0);  // standard error is unbuffered: nothing is left to flush
}

// Starts the program afresh with the same arguments. A successful execv does not return, so a
// caller that gets control back knows that the relaunch failed or that recomp_run had not saved
// argv.
void recomp_restart_self() {
    if (!s_saved_argv || !s_saved_argv[0]) return;
    fflush(stdout);
    fflush(stderr);
    // The environment passes to the new process, where a scale left in place would look like the
    // user's choice.
    if (s_scale_was_unset) unsetenv("RECOMP_GL_SCALE");
    // This program's own image, whatever argv[0] says relative to the
    // working folder.
    execv("/proc/self/exe", s_saved_argv);
    fprintf(stderr, "  [WIN] could not relaunch: %s\n", strerror(errno));
}

int recomp_run(int argc, char** argv) {
    s_saved_argv = argv;
    setvbuf(stdout, nullptr, _IONBF, 0);
    setvbuf(stderr, nullptr, _IONBF, 0);
    printf("=== Vlyn Zentrel %s -- Harbor Nights, statically recompiled ===\n", k_vlyn_version);
    nv2a_set_shader_seed(vlyn_shader_seed, vlyn_shader_seed_len);
    printf("Loading XBE...\n");
    install_signal_handlers();

    size_t size = 0;
    uint8_t* image = read_executable(game_folder(argc, argv), &size);
    if (!image) return 1;
    printf("XBE loaded: %zu bytes\n", size);

    char message[k_check_message];
    // Zero means a match. Anything else stops with exit code 3, apart from the 1 used for load and
    // memory failures, unless VLYN_ANY_XBE lets it through.
    if (vlyn_xbe_check(image, size, message, sizeof message) == 0) {
        printf("[XBE] the standalone US disc's program (section layout as built from)\n");
    } else if (switch_number("VLYN_ANY_XBE", 0) != 0) {
        fprintf(stderr, "[XBE] %s\n  (%s)\n[XBE] VLYN_ANY_XBE is set: running it anyway.\n", message,
                vlyn_xbe_detail());
    } else {
        fprintf(stderr, "[XBE] %s\n[XBE] %s\n", message, k_build_notice);
        fprintf(stderr, "  (%s)\n", vlyn_xbe_detail());
        printf("Not the standalone US disc's default.xbe -- stopping (exit 3).\n");
        free(image);
        return 3;
    }

    printf("Initializing Xbox memory layout...\n");
    long long ram = ram_bytes_from_switch();
    if (ram < 0) {
        free(image);
        return 1;
    }
    // Zero keeps the default sizes. Both calls come before xbox_MemoryLayoutInit, which builds the
    // layout.
    if (ram > 0) {
        xbox_SetTotalRam(uint64_t(ram));
        xbox_SetMapSize(uint64_t(ram));
    }
    if (!xbox_MemoryLayoutInit(image, size)) {
        fprintf(stderr, "Failed to initialize Xbox memory layout.\nThe required virtual address range may be unavailable.\n");
        free(image);
        return 1;
    }
    g_xbox_mem_offset = xbox_GetMemoryOffset();
    printf("Xbox memory mapped. Offset: 0x%llX\n",
           static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(g_xbox_mem_offset)));

    printf("Initializing Xbox kernel replacement...\n");
    xbox_kernel_init();
    xbox_path_init(game_folder(argc, argv), save_folder());
    printf("Initializing kernel bridge...\n");
    xbox_kernel_bridge_init();

    g_esp = k_guest_initial_esp;
    printf("\n=== Initialization complete ===\n");
    printf("Entry point: 0x%08X\n", k_xbe_entry_address);
    printf("ESP: 0x%08X\n", g_esp);

    if (!recomp_dispatch_init())
        fprintf(stderr, "[BOOT] flat dispatch unavailable; indirect calls will use the binary search\n");
    g_icall_verbose = switch_present("VLYN_ICALLV") ? 1 : 0;
    recomp_icall_feedback_init();

    if (switch_present("VLYN_RO_RDATA")) {
        DWORD old;
        // Possible only once guest memory is mapped. The range is 0x1C4000 up to 0x1EB000, and a
        // write into it then raises SIGSEGV, which goes to segv_handler.
        VirtualProtect(guest_host(k_rdata_guest), k_rdata_size, PAGE_READONLY, &old);
        fprintf(stderr, "  .rdata pages 0x%08X-0x%08X made read-only\n", k_rdata_guest, k_rdata_guest + k_rdata_size);
    }
    xbox_Nv2aMirrorFence(k_fence_record, k_fence_source, k_fence_target);

    if (!switch_present("VLYN_NO_APU")) {
        // The state is stored before the hooks are installed, so a routed access finds it in
        // place. VLYN_NO_APU_MMIO keeps the state but leaves both hooks as they were.
        g_apu_state = mcpx_apu_init_standalone(guest_host(k_guest_contiguous));
        if (!switch_present("VLYN_NO_APU_MMIO")) {
            g_recomp_mmio_read_fn = vlyn_apu_mmio_read;
            g_recomp_mmio_write_fn = vlyn_apu_mmio_write;
            fprintf(stderr, "  APU: MMIO 0xFE800000..0xFED00000 routed (APU emulation + AC97 quirks)\n");
        }
    }
    xbox_OhciInit();

    printf("\nStarting game...\n");
    fflush(stdout);
    if (switch_present("RECOMP_WINDOW")) return windowed_run(image);
    return plain_run(image);
}
