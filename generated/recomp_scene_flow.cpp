// Test title, flow scene: the game flow, its missions, its camera and a
// script, in the translator's form. Each frame the title reads its pad,
// runs its per-frame camera and player update, its flow update, its
// camera device's culling and projection set-ups and a SetTransform of
// its own view, and one step of its script runner and its trigger list.
// Its flow starts in the title sequence (mission 90) and after three
// frames moves into mission 0205 through state 93, where it asks its
// mission manager for the mission's .bin and .dat files (read from the
// game folder's Media/Mission) and then runs the mission (state 15). Its
// script's setup sets two flags through the flag set, and its trigger
// fires once its condition holds. The title notes what it found: which
// mission it ended in and whether the file it read was that mission's,
// the projection scale and what SetTransform saw of its matrix, and its
// script. With the launch data "play" the frames are 250, 16 ms apart (so
// that a map switch, which waits for a second of stillness, can happen);
// without it, 8.
//
// The flow object F (0x260000) is also the mission object of the script:
// +0x4C/+0x54 the next mission's halves, +0x58 the mission, +0x5C the
// state, +0x238 the trigger's fired word, +0x2B0 the command index,
// +0x1040 the script header. M (0x261100) the mission manager: +0x00 the
// .bin bytes read, +0x04 the .dat bytes, +0x10 the id the .bin file holds,
// +0x20 the .bin file (8 bytes: "MSSN" and the id), +0x30 the .dat file.
// W (0x261200) the file work area, its path at +0x100. D (0x261400) the
// camera device (class 001E0F00h), its view's matrix at 0x261500, the
// script header H (0x261600; setup list at +0x174, trigger list at
// +0x17C), the commands at 0x261800, their flag words at 0x261A00. R
// (0x261B00): +0x00 frames, +0x04 mission files read, +0x08 the last id
// asked for, +0x10 the m00 SetTransform saw, +0x14 1 when the matrix came
// back changed, +0x18 the frames at the title, +0x20 the pad's handle,
// +0x40 the pad's state; +0x180 one word a part.
// The camera object C (0x261C00, class 001CD518h) and its player
// (0x262000) for the per-frame update.
#include "core/translated.h"
#include "generated/recomp_funcs.h"
#include "generated/recomp_title_files.h"

namespace {

constexpr uint32_t F = 0x00260000, M = 0x00261100, W = 0x00261200, D = 0x00261400, k_matrix = 0x00261500,
                   H = 0x00261600, L = 0x00261800, k_flag_words = 0x00261A00, R = 0x00261B00, C = 0x00261C00,
                   k_player = 0x00262000;
constexpr uint32_t V = 0x00254000, k_scene_index = 16, k_pad_state = 0x00261B40, k_gamepad_type = 0x001BC860;
constexpr uint32_t k_KeDelayExecutionThread = 0x001C4068, k_LaunchDataPage = 0x001C409C;
constexpr uint32_t k_device_class = 0x001E0F00, k_camera_class = 0x001CD518;
constexpr uint32_t k_scale = 0x0022E6B8, k_planes = 0x00264E80, k_flag_owner = 0x001EFFB0;
constexpr uint32_t k_title = 90, k_first_mission = 0x00020005;
constexpr uint32_t k_magic_bin = 0x4E53534D, k_magic_dat = 0x5441444D;  // "MSSN", "MDAT"
constexpr uint32_t k_play_word = 0x79616C70, k_play_frames = 250, k_short_frames = 8;

constexpr uint32_t k_text_first = 0x001CB480, k_text_sent = 0x001CB500, k_text_other_file = 0x001CB580,
                   k_text_no_mission = 0x001CB600, k_text_4_3 = 0x001CB680, k_text_16_9 = 0x001CB700,
                   k_text_projection_not = 0x001CB780, k_text_script = 0x001CB800, k_text_script_not = 0x001CB880;

void part_done(uint32_t part, uint32_t held, uint32_t text) {
    recomp_store32(R + 0x180 + 4 * part, held);
    g_ecx = text;
    recomp_call(sub_00012380, 0x00012380, 0x00014432);
}

// Appends the number's decimal digits, at least two, at EDI.
void put_number(uint32_t n) {
    uint32_t digits = 1, tens = 10;
    while (n >= tens && digits < 10) {
        digits = digits + 1;
        tens = tens * 10;
    }
    if (digits < 2) digits = 2;
    for (uint32_t i = digits; i-- > 0;) {
        recomp_store8(g_edi + i, uint8_t('0' + n % 10));
        n = n / 10;
    }
    g_edi = g_edi + digits;
}

// Builds "D:\MEDIA\MISSION\MSSNxxyy" and the extension at W+100h; EAX the
// length.
void mission_path(uint32_t id, uint32_t extension) {
    static constexpr char k_folder[] = "D:\\MEDIA\\MISSION\\MSSN";
    g_edi = W + 0x100;
    for (const char* c = k_folder; *c; c++) {
        recomp_store8(g_edi, uint8_t(*c));
        g_edi = g_edi + 1;
    }
    put_number(id >> 16);
    put_number(id & 0xFFFF);
    recomp_store32(g_edi, extension);
    g_edi = g_edi + 4;
    g_eax = g_edi - (W + 0x100);
}

// The script: two setup commands that set bank 0 flag 5 and bank 1 flag
// 10h, a trigger whose condition is bank 0 flag 5.
void place_script() {
    for (uint32_t i = 0; i < 3 * 84; i += 4) recomp_store32(L + i, 0);
    for (uint32_t i = 0; i < 0x200; i += 4) recomp_store32(H + i, 0);
    recomp_store32(k_flag_words + 0, 0x00080028);  // bank 0 flag 5 := 1
    recomp_store32(k_flag_words + 4, 0x00080081);  // bank 1 flag 10h := 1
    recomp_store32(L + 0x08, k_flag_words);
    recomp_store32(L + 0x0C, 1);
    recomp_store32(L + 0x10, 3);
    recomp_store32(L + 84 + 0x08, k_flag_words + 4);
    recomp_store32(L + 84 + 0x0C, 1);
    recomp_store32(L + 84 + 0x10, 4);
    recomp_store32(L + 168 + 0x00, k_flag_words);
    recomp_store32(L + 168 + 0x04, 1);
    recomp_store32(L + 168 + 0x10, 9);
    recomp_store32(H + 0x174, L);
    recomp_store32(H + 0x178, 2);
    recomp_store32(H + 0x17C, L + 168);
    recomp_store32(H + 0x180, 1);
    recomp_store32(F + 0x1040, H);
    recomp_store32(F + 0x2B0, 0);
    recomp_store32(F + 0x238, 0);
    // The owner's banks: bank 0 at +6A14h, bank 1 at +18h.
    recomp_store32(k_flag_owner + 0x6A14, 0);
    recomp_store32(k_flag_owner + 0x18, 0);
}

// The word of a flag's bank (flag word in EAX) in the owner at ECX.
uint32_t flag_word_address(uint32_t owner, uint32_t w) {
    static constexpr uint32_t k_banks[4] = {0x6A14, 0x18, 0x58, 0x98};
    return owner + k_banks[w & 3] + 4 * (((w >> 3) & 0x1FF) >> 5);
}

}  // namespace

// 00014400: the flow scene.
void sub_00014400() {
    recomp_push32(g_esi);
    recomp_push32(g_edi);
    recomp_push32(g_ebx);
    for (uint32_t i = 0; i < 0x60; i += 4) recomp_store32(F + i, 0);
    for (uint32_t i = 0; i < 0x200; i += 4) recomp_store32(R + i, 0);
    recomp_store32(F + 0x58, k_title);
    recomp_store32(F + 0x5C, 15);
    recomp_store32(D, k_device_class);
    recomp_storef(k_scale, 1.0f);
    recomp_store32(C, k_camera_class);
    recomp_store32(C + 0x24, k_player);
    recomp_store32(C + 0x208, 1);
    place_script();
    // XInputOpen(gamepad, port 0, slot 0, no polling parameters).
    recomp_push32(0);
    recomp_push32(0);
    recomp_push32(0);
    recomp_push32(k_gamepad_type);
    recomp_call(sub_001C3BA1, 0x001C3BA1, 0x0001443C);
    recomp_store32(R + 0x20, g_eax);
    recomp_store64(R + 0x0F0, uint64_t(-160000LL));
    g_ebx = k_short_frames;
    g_eax = recomp_load32(recomp_load32(k_LaunchDataPage));
    if (g_eax != 0 && recomp_load32(g_eax + 0x400) == k_play_word) g_ebx = k_play_frames;
    for (g_esi = 0; g_esi < g_ebx; g_esi++) {
        recomp_push32(k_pad_state);
        recomp_push32(recomp_load32(R + 0x20));
        recomp_call(sub_001C3E14, 0x001C3E14, 0x0001444A);
        g_ecx = C;
        recomp_call(sub_000A5070, 0x000A5070, 0x00014451);
        g_ecx = F;
        recomp_call(sub_00051FC0, 0x00051FC0, 0x00014458);
        g_ecx = D;
        recomp_call(sub_00153A90, 0x00153A90, 0x0001445F);
        g_ecx = D;
        recomp_call(sub_00153EC0, 0x00153EC0, 0x00014466);
        recomp_push32(k_matrix);
        recomp_push32(1);
        recomp_push32(D);
        recomp_call(sub_00154420, 0x00154420, 0x00014474);
        // The view's matrix comes back as the title built it.
        if (recomp_loadf(k_matrix) != recomp_loadf(k_scale)) recomp_store32(R + 0x14, 1);
        g_ecx = F;
        recomp_call(sub_0005B3F0, 0x0005B3F0, 0x0001447F);
        recomp_push32(0);
        recomp_push32(L + 168);
        g_ecx = F;
        recomp_call(sub_000585E0, 0x000585E0, 0x0001448C);
        recomp_store32(R, recomp_load32(R) + 1);
        if (g_ebx == k_play_frames) {
            recomp_push32(R + 0x0F0);
            recomp_push32(0);
            recomp_push32(0);
            recomp_icall(recomp_load32(k_KeDelayExecutionThread), 0x0001449E);
        }
    }
    // Where the flow ended: a mission running, its file read, and whether
    // the file was the mission's own.
    g_edx = recomp_load32(F + 0x58);
    g_eax = recomp_load32(F + 0x5C) == 15 && g_edx != k_title && recomp_load32(R + 4) != 0;
    g_ecx = k_text_no_mission;
    if (g_eax) {
        g_ecx = k_text_other_file;
        if (recomp_load32(M + 0x10) == g_edx) g_ecx = g_edx == k_first_mission ? k_text_first : k_text_sent;
    }
    part_done(0, g_eax, g_ecx);
    // The projection: the scale the set-up left, what SetTransform saw of
    // the view's m00 (which the title builds from that scale), and the
    // matrix back as it was.
    const float scale = recomp_loadf(k_scale), seen = recomp_loadf(R + 0x10);
    g_eax = recomp_load32(R + 0x14) == 0 && (scale == 1.0f ? seen == 1.0f : seen == scale * scale);
    g_ecx = g_eax ? (scale == 1.0f ? k_text_4_3 : k_text_16_9) : k_text_projection_not;
    part_done(1, g_eax, g_ecx);
    // The script: both setup commands run, their flags set, the trigger
    // fired.
    g_eax = recomp_load32(F + 0x2B0) == 2 && (recomp_load32(k_flag_owner + 0x6A14) & 0x20) != 0 &&
            (recomp_load32(k_flag_owner + 0x18) & 0x10000) != 0 && recomp_load32(F + 0x238) == 1;
    part_done(2, g_eax, g_eax ? k_text_script : k_text_script_not);
    g_eax = recomp_load32(R + 0x180) & recomp_load32(R + 0x184) & recomp_load32(R + 0x188);
    recomp_store32(V + 4 * k_scene_index, g_eax);
    g_ebx = recomp_pop32();
    g_edi = recomp_pop32();
    g_esi = recomp_pop32();
    recomp_ret(0);
}

// ---- the game's functions, as translated ----

// 00051FC0: the flow update (ECX the flow object). At the title for three
// calls, then on to the first mission; state 93 asks the manager for the
// next mission's files and loads it (state 94), which then runs (15).
void sub_00051FC0_gen() {
    g_edx = recomp_load32(g_ecx + 0x5C);
    if (g_edx == 15 && recomp_load32(g_ecx + 0x58) == k_title) {
        recomp_store32(R + 0x18, recomp_load32(R + 0x18) + 1);
        if (recomp_load32(R + 0x18) >= 3) {
            recomp_store32(g_ecx + 0x4C, k_first_mission >> 16);
            recomp_store32(g_ecx + 0x54, k_first_mission & 0xFFFF);
            recomp_store32(g_ecx + 0x5C, 93);
        }
    } else if (g_edx == 93) {
        recomp_push32(g_ecx);
        g_eax = recomp_load32(g_ecx + 0x4C) << 16 | (recomp_load32(g_ecx + 0x54) & 0xFFFF);
        recomp_push32(g_eax);
        recomp_push32(g_eax);
        g_ecx = M;
        recomp_call(sub_00030490, 0x00030490, 0x00051FF1);
        g_eax = recomp_pop32();
        recomp_push32(g_eax);
        recomp_push32(g_eax);
        g_ecx = M;
        recomp_call(sub_00030690, 0x00030690, 0x00051FFA);
        g_eax = recomp_pop32();
        g_ecx = recomp_pop32();
        recomp_store32(g_ecx + 0x58, g_eax);
        recomp_store32(g_ecx + 0x5C, 94);
    } else if (g_edx == 94) {
        recomp_store32(g_ecx + 0x5C, 15);
    }
    recomp_ret(0);
}

// 00153EC0: the projection set-up (ECX the device): the view's matrix from
// the horizontal scale at 0022E6B8h (m00 the scale, m11 4/3, m23 1).
void sub_00153EC0_gen() {
    for (uint32_t i = 0; i < 0x40; i += 4) recomp_store32(k_matrix + i, 0);
    recomp_storef(k_matrix + 0x00, recomp_loadf(k_scale));
    recomp_storef(k_matrix + 0x14, 1.3333334f);
    recomp_storef(k_matrix + 0x28, 1.001f);
    recomp_storef(k_matrix + 0x2C, 1.0f);
    recomp_storef(k_matrix + 0x38, -0.1f);
    recomp_ret(0);
}

// 00153A90: the culling set-up (ECX the device): side planes for a
// 90-degree view (slope 1).
void sub_00153A90_gen() {
    recomp_storef(k_planes + 0x0, 1.4142135f);
    recomp_storef(k_planes + 0x4, -1.0f);
    recomp_storef(k_planes + 0x8, 1.4142135f);
    recomp_storef(k_planes + 0xC, 1.0f);
    recomp_ret(0);
}

// 00154420: SetTransform(device, kind, matrix): the library keeps its copy
// of m00; ret 0Ch.
void sub_00154420_gen() {
    if (recomp_load32(g_esp + 8) == 1) recomp_store32(R + 0x10, recomp_load32(recomp_load32(g_esp + 12)));
    recomp_ret(12);
}

// 00030490 and 00030690: the mission manager's .bin and .dat requests
// (ECX the manager, the mission id on the stack): each reads the mission's
// file from the game folder; EAX the bytes read; ret 4.
void sub_00030490_gen() {
    g_edx = recomp_load32(g_esp + 4);
    recomp_push32(g_edi);
    recomp_store32(R + 8, g_edx);
    mission_path(g_edx, 0x4E49422E);  // ".BIN"
    title_read_file(W, W + 0x100, g_eax, M + 0x20, 16);
    recomp_store32(M, g_eax);
    if (g_eax == 8 && recomp_load32(M + 0x20) == k_magic_bin) {
        recomp_store32(M + 0x10, recomp_load32(M + 0x24));
        recomp_store32(R + 4, recomp_load32(R + 4) + 1);
    }
    g_edi = recomp_pop32();
    recomp_ret(4);
}
void sub_00030690_gen() {
    g_edx = recomp_load32(g_esp + 4);
    recomp_push32(g_edi);
    mission_path(g_edx, 0x5441442E);  // ".DAT"
    title_read_file(W, W + 0x100, g_eax, M + 0x30, 16);
    if (recomp_load32(M + 0x30) != k_magic_dat) g_eax = 0;
    recomp_store32(M + 4, g_eax);
    g_edi = recomp_pop32();
    recomp_ret(4);
}

// 0005B3F0: the script runner's step (ECX the runner): the next setup
// command's sets go through the flag set; EAX the command index.
void sub_0005B3F0_gen() {
    g_edx = recomp_load32(g_ecx + 0x1040);
    g_eax = recomp_load32(g_ecx + 0x2B0);
    if (g_eax < recomp_load32(g_edx + 0x178)) {
        recomp_push32(g_ecx);
        g_edx = recomp_load32(g_edx + 0x174) + 84 * g_eax;
        recomp_push32(recomp_load32(recomp_load32(g_edx + 8)));
        g_ecx = k_flag_owner;
        recomp_call(sub_00039BE0, 0x00039BE0, 0x0005B41C);
        g_ecx = recomp_pop32();
        g_eax = recomp_load32(g_ecx + 0x2B0) + 1;
        recomp_store32(g_ecx + 0x2B0, g_eax);
    }
    recomp_ret(0);
}

// 00039BE0: the flag set (ECX the owner, the flag word on the stack);
// ret 4.
void sub_00039BE0_gen() {
    g_eax = recomp_load32(g_esp + 4);
    g_edx = flag_word_address(g_ecx, g_eax);
    g_ecx = 1u << (((g_eax >> 3) & 0x1FF) & 31);
    if (g_eax & 0x80000)
        recomp_store32(g_edx, recomp_load32(g_edx) | g_ecx);
    else
        recomp_store32(g_edx, recomp_load32(g_edx) & ~g_ecx);
    recomp_ret(4);
}

// 000585E0: the trigger list's step (ECX the runner; list, index): an
// entry whose first condition holds in the global flags fires once
// (runner +238h); ret 8.
void sub_000585E0_gen() {
    g_edx = recomp_load32(g_esp + 4) + 84 * recomp_load32(g_esp + 8);
    g_eax = recomp_load32(recomp_load32(g_edx));
    g_edx = recomp_load32(flag_word_address(k_flag_owner, g_eax));
    if (((g_edx >> (((g_eax >> 3) & 0x1FF) & 31)) & 1) == ((g_eax >> 19) & 1)) recomp_store32(g_ecx + 0x238, 1);
    recomp_ret(8);
}

// The script machinery's functions that the talk and event logs wrap
// and the title does not run.
void sub_00038460_gen() { recomp_ret(4); }   // talk event start
void sub_000256A0_gen() { recomp_ret(8); }   // event command
void sub_000256C0_gen() { recomp_ret(8); }   // event query
void sub_00080BD0_gen() { recomp_ret(0); }   // character talk point
void sub_0006D9A0_gen() { recomp_ret(28); }  // talk window open
void sub_00052780_gen() { recomp_ret(0); }   // script talk operation
void sub_00057DE0_gen() { recomp_ret(0); }   // blocking trigger
void sub_0004A6F0_gen() { recomp_ret(8); }   // zone test
void sub_0006C680_gen() { recomp_ret(8); }   // in-zone test
