// Test title, pad scene: the game's controller functions, its camera and
// its frame loop, in the translator's form. The input library's functions
// (enumeration, open, capabilities, state, rumble, poll) are called by
// their plain names with their arguments on the guest stack and guest
// records to fill, so each call lands in its replacement; then the frame
// loop runs: each frame the title reads its pad, and the loop calls its
// seven steps and its object step from the game's own call sites (the
// first step runs the per-frame camera and player update; the object
// step moves the player, sets the identity transform and runs the camera
// update, whose body puts the eye behind the player). A world-step counter
// counts the steps that ran. The title notes what it saw: the right stick
// it received, whether its camera was turned after its update and put back
// before the next, whether the world stood still and whether its camera
// moved meanwhile. With the launch data "play" the loop runs 250 frames
// 16 ms apart (long enough for a pad script to hold its buttons); without
// it, 8 frames at once.
//
// The block (P = 0x25B000): +0x000 the handle, +0x004 the devices' ports,
// +0x008 the changes' result, +0x00C and +0x010 its insertions and
// removals, +0x014 the handle of port 1, +0x018 the capabilities' result,
// +0x020 the capabilities (28 bytes), +0x040 the state's result, +0x044 the
// state (22 bytes), +0x060 the result of a read with another handle,
// +0x064 and +0x068 the two rumble requests' results, +0x06C the status the
// first left, +0x070 the property's result; +0x080 the feedback record,
// +0x0D0 the property's value record, +0x0F0 a 16 ms interval; +0x100 the
// frames run, +0x104 the frames the world stood still, +0x108 the frames
// the camera ended other than its update left it, +0x10C the frames the
// camera moved while the world stood still, +0x110 the world-step counter,
// +0x114 the updates that did not find their own camera again, +0x118 the
// per-frame updates, +0x11C the identity routine's runs, +0x120 the frames
// whose steps or stack were not as the loop left them, +0x124 the largest
// right stick x received, +0x128 its y, +0x12C a camera update has run;
// +0x180 one word a part, 1 when it held; +0x200 the frame's state;
// +0x220 the camera's view after the previous frame (eye, target);
// +0x240 what the camera update last wrote (eye, target, heading);
// +0x280 the game's current transform (16 floats); +0x400 the camera
// object (class 001CD518h), +0x1000 the input device, +0x2000 the player.
#include "core/translated.h"
#include "generated/recomp_funcs.h"

namespace {

constexpr uint32_t P = 0x0025B000;
constexpr uint32_t V = 0x00254000, k_scene_index = 14;
constexpr uint32_t k_KeDelayExecutionThread = 0x001C4068, k_LaunchDataPage = 0x001C409C;
constexpr uint32_t k_camera = P + 0x400, k_device = P + 0x1000, k_player = P + 0x2000;
constexpr uint32_t k_gamepad_type = 0x001BC860, k_camera_class = 0x001CD518, k_rumble_key = 0x001E1874;
constexpr uint32_t k_parts = 5;

// The texts of each part: what it should find first, then the others.
constexpr uint32_t k_text_input = 0x001CAB80, k_text_input_not = 0x001CAC00, k_text_rumble = 0x001CAC80,
                   k_text_rumble_not = 0x001CAD00, k_text_still_moved = 0x001CAD80, k_text_still = 0x001CAE00,
                   k_text_stepped = 0x001CAE80, k_text_steps_not = 0x001CAF00, k_text_stick = 0x001CAF80,
                   k_text_stick_none = 0x001CB000, k_text_turned = 0x001CB080, k_text_stayed = 0x001CB100,
                   k_text_not_put_back = 0x001CB180;

// "play", the launch data's first word that asks for the long run.
constexpr uint32_t k_play_word = 0x79616C70;
constexpr uint32_t k_play_frames = 250, k_short_frames = 8;

void part_done(uint32_t part, uint32_t held, uint32_t text) {
    recomp_store32(P + 0x180 + 4 * part, held);
    g_ecx = text;
    recomp_call(sub_00012380, 0x00012380, 0x00014032);
}

// Whether the camera's eye, target and heading are what its update wrote
// last (P+240h).
bool camera_as_written() {
    for (uint32_t i = 0; i < 3; i++) {
        if (recomp_load32(k_camera + 0x44 + 4 * i) != recomp_load32(P + 0x240 + 4 * i)) return false;
        if (recomp_load32(k_camera + 0x5C + 4 * i) != recomp_load32(P + 0x24C + 4 * i)) return false;
    }
    return recomp_load32(k_camera + 0x228) == recomp_load32(P + 0x258);
}

}  // namespace

// ---- the game's functions, as translated ----

// 001678F0: the rumble property of the game's input device (device, key,
// value); here it accepts every request (ret 0Ch).
void sub_001678F0_gen() {
    g_eax = 0;
    recomp_ret(12);
}

// The frame loop's steps: each counts itself in the world-step counter.
// The first is the game's update, which runs the per-frame camera and
// player update for the camera.
//           inc dword [P+110h] ; mov ecx, P+400h ; call 000A5070 ; ret
void sub_0006F8C0_gen() {
    recomp_store32(P + 0x110, recomp_load32(P + 0x110) + 1);
    g_ecx = k_camera;
    recomp_call(sub_000A5070, 0x000A5070, 0x0006F8D1);
    recomp_ret(0);
}
#define WORLD_STEP(address)                                      \
    void sub_##address##_gen() {                                 \
        recomp_store32(P + 0x110, recomp_load32(P + 0x110) + 1); \
        recomp_ret(0);                                           \
    }
WORLD_STEP(0001DF30)
WORLD_STEP(00065800)
WORLD_STEP(00066AD0)
WORLD_STEP(00024AE0)
WORLD_STEP(00066110)
WORLD_STEP(00015130)

// 00011D00: the object step: the player walks a quarter unit along x; the
// game's current transform is set to identity; the camera's update.
void sub_00011D00_gen() {
    recomp_storef(k_player + 0xCA4, recomp_loadf(k_player + 0xCA4) + 0.25f);
    recomp_call(sub_001BA8A0, 0x001BA8A0, 0x00011D63);
    g_ecx = k_camera;
    recomp_call(sub_000A28B0, 0x000A28B0, 0x00011D6A);
    recomp_ret(0);
}

// 001BA8A0: the game's current transform := identity.
void sub_001BA8A0() {
    for (g_eax = 0; g_eax < 16; g_eax++) recomp_storef(P + 0x280 + 4 * g_eax, g_eax % 5 == 0 ? 1.0f : 0.0f);
    recomp_store32(P + 0x11C, recomp_load32(P + 0x11C) + 1);
    recomp_ret(0);
}

// 000A28B0: the camera update (ECX the camera): the eye 8 behind and 3
// above the player, looking at it, heading 1000h; one of the camera's
// routines. It first checks that it finds the camera as it left it.
void sub_000A28B0_gen() {
    if (recomp_load32(P + 0x12C) != 0 && !camera_as_written()) recomp_store32(P + 0x114, recomp_load32(P + 0x114) + 1);
    g_edx = recomp_load32(g_ecx + 0x24);
    const float x = recomp_loadf(g_edx + 0xCA4), y = recomp_loadf(g_edx + 0xCA8), z = recomp_loadf(g_edx + 0xCAC);
    recomp_storef(g_ecx + 0x44, x);
    recomp_storef(g_ecx + 0x48, y + 3.0f);
    recomp_storef(g_ecx + 0x4C, z - 8.0f);
    recomp_storef(g_ecx + 0x5C, x);
    recomp_storef(g_ecx + 0x60, y);
    recomp_storef(g_ecx + 0x64, z);
    recomp_store32(g_ecx + 0x228, 0x1000);
    for (g_eax = 0; g_eax < 3; g_eax++) {
        recomp_store32(P + 0x240 + 4 * g_eax, recomp_load32(g_ecx + 0x44 + 4 * g_eax));
        recomp_store32(P + 0x24C + 4 * g_eax, recomp_load32(g_ecx + 0x5C + 4 * g_eax));
    }
    recomp_store32(P + 0x258, 0x1000);
    recomp_store32(P + 0x12C, 1);
    recomp_call(sub_000A2960, 0x000A2960, 0x000A2931);
    recomp_ret(0);
}

// 000A5070: the per-frame camera and player update (ECX the camera); here
// it counts itself, after the same check as the camera update's.
void sub_000A5070_gen() {
    if (recomp_load32(P + 0x12C) != 0 && !camera_as_written()) recomp_store32(P + 0x114, recomp_load32(P + 0x114) + 1);
    recomp_store32(P + 0x118, recomp_load32(P + 0x118) + 1);
    recomp_ret(0);
}

// The camera's routines whose calls are counted; the title's camera
// update calls the first.
void sub_000A2960_gen() { recomp_ret(0); }
void sub_000A3A70_gen() { recomp_ret(0); }
void sub_000A3BD0_gen() { recomp_ret(0); }
void sub_000A3D10_gen() { recomp_ret(0); }
void sub_000A59B0_gen() { recomp_ret(0); }
void sub_000A58B0_gen() { recomp_ret(0); }
void sub_000A58C0_gen() { recomp_ret(0); }
void sub_000A58E0_gen() { recomp_ret(0); }
void sub_000A3E50_gen() { recomp_ret(0); }
void sub_000A4100_gen() { recomp_ret(0); }
void sub_000A5A00_gen() { recomp_ret(0); }
void sub_000A5A70_gen() { recomp_ret(0); }
void sub_000A5AC0_gen() { recomp_ret(0); }
void sub_000A5AF0_gen() { recomp_ret(0); }
void sub_000A4890_gen() { recomp_ret(0); }
void sub_000A4D80_gen() { recomp_ret(0); }
void sub_000A4C30_gen() { recomp_ret(0); }

// ---- the scene ----

// 00014000: the scene; its word in the verdict is 1 when every part held.
void sub_00014000() {
    recomp_push32(g_esi);
    recomp_call(sub_00014040, 0x00014040, 0x00014005);
    recomp_call(sub_00014100, 0x00014100, 0x0001400A);
    recomp_call(sub_00014200, 0x00014200, 0x0001400F);
    g_eax = 1;
    for (g_esi = 0; g_esi < k_parts; g_esi++)
        if (recomp_load32(P + 0x180 + 4 * g_esi) != 1) g_eax = 0;
    recomp_store32(V + 4 * k_scene_index, g_eax);
    g_esi = recomp_pop32();
    recomp_ret(0);
}

// 00014040: the input library. XGetDevices(gamepad); XGetDeviceChanges(
// gamepad, P+C, P+10); XInputOpen(gamepad, 0, 0, 0) and (gamepad, 1, 0,
// 0); XInputGetCapabilities(h, P+20); XInputGetState(12340000h, P+44) and
// (h, P+44); XInputPoll(h).
void sub_00014040() {
    recomp_push32(k_gamepad_type);
    recomp_call(sub_001BD5FF, 0x001BD5FF, 0x00014047);
    recomp_store32(P + 0x004, g_eax);
    recomp_store32(P + 0x00C, 0xEEEEEEEE);
    recomp_store32(P + 0x010, 0xEEEEEEEE);
    recomp_push32(P + 0x010);
    recomp_push32(P + 0x00C);
    recomp_push32(k_gamepad_type);
    recomp_call(sub_001BD621, 0x001BD621, 0x0001405B);
    recomp_store32(P + 0x008, g_eax);
    for (uint32_t port = 0; port < 2; port++) {
        recomp_push32(0);
        recomp_push32(0);
        recomp_push32(port);
        recomp_push32(k_gamepad_type);
        recomp_call(sub_001C3BA1, 0x001C3BA1, 0x0001406C + 0x10 * port);
        recomp_store32(P + (port == 0 ? 0x000 : 0x014), g_eax);
    }
    recomp_push32(P + 0x020);
    recomp_push32(recomp_load32(P));
    recomp_call(sub_001C3C22, 0x001C3C22, 0x00014094);
    recomp_store32(P + 0x018, g_eax);
    recomp_push32(P + 0x044);
    recomp_push32(0x12340000);
    recomp_call(sub_001C3E14, 0x001C3E14, 0x000140A3);
    recomp_store32(P + 0x060, g_eax);
    recomp_push32(P + 0x044);
    recomp_push32(recomp_load32(P));
    recomp_call(sub_001C3E14, 0x001C3E14, 0x000140B3);
    recomp_store32(P + 0x040, g_eax);
    recomp_push32(recomp_load32(P));
    recomp_call(sub_001C3EBD, 0x001C3EBD, 0x000140BE);
    g_edx = g_eax;
    recomp_push32(recomp_load32(P));
    recomp_call(sub_001C3C16, 0x001C3C16, 0x000140C9);
    g_eax = recomp_load32(P + 0x004) == 1 && recomp_load32(P + 0x008) == 0 && recomp_load32(P + 0x00C) == 0 &&
            recomp_load32(P + 0x010) == 0 && recomp_load32(P + 0x000) == 0x58580000 && recomp_load32(P + 0x014) == 0 &&
            recomp_load32(P + 0x018) == 0 && recomp_load8(P + 0x020) == 1 && recomp_load16(P + 0x024) == 0x00FF &&
            recomp_load16(P + 0x02E) == 0x7FFF && recomp_load32(P + 0x060) == 87 && recomp_load32(P + 0x040) == 0 &&
            g_edx == 0;
    part_done(0, g_eax, g_eax ? k_text_input : k_text_input_not);
    recomp_ret(0);
}

// 00014100: rumble. The property (P+1000, rumble key, P+D0) with 10000 and
// 5000; the device's motor words into a feedback record (its status
// pending) sent with XInputSetState; then both motors off.
void sub_00014100() {
    recomp_store32(P + 0x0D0, 24);
    recomp_store32(P + 0x0E0, 10000);
    recomp_store32(P + 0x0E4, 5000);
    recomp_push32(P + 0x0D0);
    recomp_push32(k_rumble_key);
    recomp_push32(k_device);
    recomp_call(sub_001678F0, 0x001678F0, 0x00014121);
    recomp_store32(P + 0x070, g_eax);
    recomp_store32(P + 0x080, 0x00000103);  // pending
    recomp_store32(P + 0x084, 0);
    recomp_store16(P + 0x080 + 66, recomp_load16(k_device + 0x47C));
    recomp_store16(P + 0x080 + 68, recomp_load16(k_device + 0x47E));
    recomp_push32(P + 0x080);
    recomp_push32(recomp_load32(P));
    recomp_call(sub_001C3E85, 0x001C3E85, 0x00014150);
    recomp_store32(P + 0x064, g_eax);
    recomp_store32(P + 0x06C, recomp_load32(P + 0x080));
    recomp_store32(P + 0x080 + 64, 0);
    recomp_store32(P + 0x080 + 68, 0);
    recomp_push32(P + 0x080);
    recomp_push32(recomp_load32(P));
    recomp_call(sub_001C3E85, 0x001C3E85, 0x00014170);
    recomp_store32(P + 0x068, g_eax);
    g_eax = recomp_load32(P + 0x070) == 0 && recomp_load16(k_device + 0x47C) == 65535 &&
            recomp_load16(k_device + 0x47E) == 32767 && recomp_load32(P + 0x064) == 0 &&
            recomp_load32(P + 0x06C) == 0 && recomp_load32(P + 0x068) == 0;
    part_done(1, g_eax, g_eax ? k_text_rumble : k_text_rumble_not);
    recomp_ret(0);
}

// 00014200: the frames. The camera and the player set up; each frame the
// pad read, one pass of the frame loop (00014300), and what it left.
void sub_00014200() {
    recomp_push32(g_esi);
    recomp_push32(g_edi);
    recomp_push32(g_ebx);
    recomp_store32(k_camera, k_camera_class);
    recomp_store32(k_camera + 0x24, k_player);
    recomp_store32(k_camera + 0x208, 1);
    recomp_storef(k_player + 0xCA4, 10.0f);
    recomp_storef(k_player + 0xCA8, 0.0f);
    recomp_storef(k_player + 0xCAC, 20.0f);
    recomp_store64(P + 0x0F0, uint64_t(-160000LL));
    g_ebx = k_short_frames;
    g_eax = recomp_load32(recomp_load32(k_LaunchDataPage));
    if (g_eax != 0 && recomp_load32(g_eax + 0x400) == k_play_word) g_ebx = k_play_frames;
    for (g_esi = 0; g_esi < g_ebx; g_esi++) {
        recomp_push32(P + 0x200);
        recomp_push32(recomp_load32(P));
        recomp_call(sub_001C3E14, 0x001C3E14, 0x0001424A);
        // The right stick the title received, at its largest.
        for (g_ecx = 0; g_ecx < 2; g_ecx++) {
            g_eax = uint32_t(int32_t(int16_t(recomp_load16(P + 0x212 + 2 * g_ecx))));
            if (int32_t(g_eax) < 0) g_eax = 0 - g_eax;
            if (g_eax > recomp_load32(P + 0x124 + 4 * g_ecx)) recomp_store32(P + 0x124 + 4 * g_ecx, g_eax);
        }
        g_edi = recomp_load32(P + 0x110);
        g_edx = g_esp;
        recomp_push32(g_edx);
        recomp_call(sub_00014300, 0x00014300, 0x00014273);
        g_edx = recomp_pop32();
        recomp_store32(P + 0x100, recomp_load32(P + 0x100) + 1);
        g_edi = recomp_load32(P + 0x110) - g_edi;
        if (g_edx != g_esp + 0 || (g_edi != 0 && g_edi != 7)) recomp_store32(P + 0x120, recomp_load32(P + 0x120) + 1);
        if (!camera_as_written()) recomp_store32(P + 0x108, recomp_load32(P + 0x108) + 1);
        if (g_edi == 0) {
            recomp_store32(P + 0x104, recomp_load32(P + 0x104) + 1);
            g_edx = 0;
            for (g_ecx = 0; g_ecx < 3; g_ecx++) {
                if (recomp_load32(k_camera + 0x44 + 4 * g_ecx) != recomp_load32(P + 0x220 + 4 * g_ecx)) g_edx = 1;
                if (recomp_load32(k_camera + 0x5C + 4 * g_ecx) != recomp_load32(P + 0x22C + 4 * g_ecx)) g_edx = 1;
            }
            if (g_edx) recomp_store32(P + 0x10C, recomp_load32(P + 0x10C) + 1);
        }
        for (g_ecx = 0; g_ecx < 3; g_ecx++) {
            recomp_store32(P + 0x220 + 4 * g_ecx, recomp_load32(k_camera + 0x44 + 4 * g_ecx));
            recomp_store32(P + 0x22C + 4 * g_ecx, recomp_load32(k_camera + 0x5C + 4 * g_ecx));
        }
        if (g_ebx == k_play_frames) {
            recomp_push32(P + 0x0F0);
            recomp_push32(0);
            recomp_push32(0);
            recomp_icall(recomp_load32(k_KeDelayExecutionThread), 0x000142E9);
        }
    }
    // The world: the steps ran all or none each frame, the stack came back,
    // and the transform was set each frame.
    g_eax = recomp_load32(P + 0x120) == 0 && recomp_load32(P + 0x11C) == g_ebx && recomp_load32(P + 0x100) == g_ebx;
    g_ecx = k_text_steps_not;
    if (g_eax) {
        g_ecx = k_text_stepped;
        if (recomp_load32(P + 0x104) != 0) g_ecx = recomp_load32(P + 0x10C) != 0 ? k_text_still_moved : k_text_still;
    }
    part_done(2, g_eax, g_ecx);
    g_eax = recomp_load32(P + 0x124) | recomp_load32(P + 0x128);
    part_done(3, 1, g_eax != 0 ? k_text_stick : k_text_stick_none);
    g_ecx = k_text_not_put_back;
    g_eax = recomp_load32(P + 0x114) == 0;
    if (g_eax) g_ecx = recomp_load32(P + 0x108) != 0 ? k_text_turned : k_text_stayed;
    part_done(4, g_eax, g_ecx);
    g_ebx = recomp_pop32();
    g_edi = recomp_pop32();
    g_esi = recomp_pop32();
    recomp_ret(0);
}

// 00014300: one pass of the game's frame loop: its steps from their call
// sites in the loop, then the object step.
//           call 0006F8C0 ; call 0001DF30 ; call 00065800 ; call 00066AD0
//           call 00024AE0 ; call 00066110 ; call 00015130 ; ...
//           call 00011D00 ; ret
void sub_00014300() {
    recomp_call(sub_0006F8C0, 0x0006F8C0, 0x0001247C);
    recomp_call(sub_0001DF30, 0x0001DF30, 0x00012486);
    recomp_call(sub_00065800, 0x00065800, 0x00012490);
    recomp_call(sub_00066AD0, 0x00066AD0, 0x0001249A);
    recomp_call(sub_00024AE0, 0x00024AE0, 0x000124A4);
    recomp_call(sub_00066110, 0x00066110, 0x000124AE);
    recomp_call(sub_00015130, 0x00015130, 0x000124B8);
    recomp_call(sub_00011D00, 0x00011D00, 0x0001254C);
    recomp_ret(0);
}
