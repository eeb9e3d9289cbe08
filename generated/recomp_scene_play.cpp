// Test title, play scene: a player walking its ground in the translator's
// form, with the game functions the player, spray-spot, graffiti and
// animation diagnostics take over. The title makes its player manager,
// asks its mission manager (the flow scene's) for its first mission and
// sets its player variables; then each frame it reads its pad and moves
// its player by the left stick in its camera's view (the camera behind
// the player, looking along +z), picks up the can that lies at its first
// mark (a can and a boost of 30 frames), runs the per-frame camera and
// player update, the player-slot update, its spray spot's update, its two
// graffiti meshes, the pose function on its skinned object (from its own
// code and from the game's event code), the motion sampler and the motion
// blender, and last its camera update. At the end it destroys its
// manager and notes what it found:
// whether the skeleton, the motions, the spot and the meshes came out as
// their bodies make them, where its player ended up with how many cans,
// whether it was asked to open its save menu (and in which mode), and
// which mission file its mission manager read last. With the launch data
// "play" or "photo" the frames are 300, 16 ms apart; without it, 8. The
// launch data "talk" runs the 300 frames with a talk between frames 60 and
// 239: its camera in the game's event mode, the title counting the frames
// it saw A held and the presses. "photo" asks only this scene for its long
// run. When the picture scene left its frame to be drawn again, each frame
// ends with the GPU drawing it (00015B00), so that what the frame's view
// asks of the graphics core (photo mode's pictures, the hidden HUD) has a
// frame to show in.
//
// The block (B = 0x2A0000): +0x000 the frames run, +0x008 the spot's
// updates as the title counted them, +0x010 the save menu's openings,
// +0x014 its mode, +0x018 its second argument, +0x01C its return address,
// +0x020 the pad's handle, +0x024 the managers made, +0x028 destroyed,
// +0x02C the slot updates, +0x030 the can taken, +0x034 the variable
// reads that came back, +0x038 a 16 ms interval, +0x040 the pad's state,
// +0x060 a float argument on its way to the stack, +0x070 the game's
// player (the word the spot and slot bodies read), +0x074 A held at the
// talk's previous frame, +0x078 the talk's frames with A held, +0x07C
// its presses of A; +0x180 one word a
// part, 1 when it held; +0x200 a text the title builds (a counted
// string, its characters at +0x208). +0x1000 the spray spot
// (its record at +0x1100), +0x1200 its description, +0x1400 its one part
// (a box about the first mark); +0x1800 and +0x1900 the graffiti meshes,
// +0x1A00 their texture list, +0x1A40 and +0x1A80 the blocks their first
// words point at; +0x2000 the skinned object (20 bones), +0x2100 its bone
// matrices; +0x2800 the motions (source, B, the sampler's and the
// blender's destinations; 16 bytes each), +0x2900 their node tables,
// +0x2A00 their nodes' values; +0x2C10 the world matrix's pointer, +0x2C40
// the matrix; +0x3000 the player object, +0x4000 its camera (its
// projection at +0x100), +0x8000 the player manager (its variables from
// +0x7868).
#include "core/translated.h"
#include "generated/recomp_funcs.h"

namespace {

constexpr uint32_t B = 0x002A0000;
constexpr uint32_t V = 0x00254000, k_scene_index = 20;
constexpr uint32_t k_KeDelayExecutionThread = 0x001C4068, k_LaunchDataPage = 0x001C409C;
constexpr uint32_t k_gamepad_type = 0x001BC860;
constexpr uint32_t k_spot = B + 0x1000, k_record = B + 0x1100, k_desc = B + 0x1200, k_part = B + 0x1400,
                   k_mesh0 = B + 0x1800, k_mesh1 = B + 0x1900, k_texlist = B + 0x1A00, k_skel = B + 0x2000,
                   k_bones = B + 0x2100, k_src = B + 0x2800, k_motion_b = B + 0x2810, k_dst = B + 0x2820,
                   k_dst2 = B + 0x2830, k_tables = B + 0x2900, k_values = B + 0x2A00, k_world = B + 0x2C10,
                   k_world_matrix = B + 0x2C40, k_player = B + 0x3000, k_camera = B + 0x4000, k_manager = B + 0x8000;
constexpr uint32_t k_text = B + 0x200;
// The game's places: the player manager's word, the spray spots' lists,
// the world matrix's word; the flow scene's mission manager and what it
// read.
constexpr uint32_t k_manager_word = 0x0022FCE0, k_spot_lists = 0x002314B8, k_world_word = 0x00264C04;
constexpr uint32_t k_mission_manager = 0x00261100, k_flow_results = 0x00261B00, k_first_mission = 0x00020005;
constexpr uint32_t k_camera_class = 0x001CD518, k_spot_id = 0x00000A01;
constexpr uint32_t k_variables = 0x7868;
constexpr uint32_t k_play_word = 0x79616C70, k_talk_word = 0x6B6C6174, k_play_frames = 300, k_short_frames = 8;
// "photo": its first word, and the rest of it with the terminator.
constexpr uint32_t k_photo_word0 = 0x746F6870, k_photo_word1 = 0x0000006F;
// The talk's frames, and the camera modes of its view and of a talk.
constexpr uint32_t k_talk_from = 60, k_talk_to = 240, k_mode_follow = 1, k_mode_talk = 12;
// The first mark, where the can lies and the spot's box stands; the
// player's speed at a full stick, in units a frame.
constexpr float k_mark_x = 40.0f, k_mark_z = 30.0f, k_box = 15.0f, k_speed = 2.0f;
constexpr uint32_t k_boost_frames = 30;
constexpr float k_blend_weight = 0.25f;

constexpr uint32_t k_text_posed = 0x001CBC00, k_text_posed_not = 0x001CBC80, k_text_spots = 0x001CBD00,
                   k_text_spots_not = 0x001CBD80, k_text_player_not = 0x001CBE00, k_text_ended = 0x001CBE80,
                   k_text_save = 0x001CBF00, k_text_mission = 0x001CBF80;

void variable_store(uint32_t v, uint32_t value) { recomp_store32(k_manager + k_variables + 4 * v, value); }

// Sets player variable v: the value into the manager's table, then the
// game's variable set (variable, value) waits until it holds; ret, the
// caller removes the arguments.
void set_variable(uint32_t v, uint32_t value) {
    variable_store(v, value);
    recomp_push32(value);
    recomp_push32(v);
    g_ecx = k_manager + k_variables + 4 * v;
    recomp_call(sub_000127C0, 0x000127C0, 0x00014C1B);
    g_esp = g_esp + 8;
    if (g_eax == 1) recomp_store32(B + 0x34, recomp_load32(B + 0x34) + 1);
}

// A counted text's characters appended at EDI.
void put_text(uint32_t text) {
    g_edx = recomp_load16(text);
    g_eax = recomp_load32(text + 4);
    while (g_edx != 0) {
        recomp_store8(g_edi, recomp_load8(g_eax));
        g_eax = g_eax + 1;
        g_edi = g_edi + 1;
        g_edx = g_edx - 1;
    }
}
void put_char(char c) {
    recomp_store8(g_edi, uint8_t(c));
    g_edi = g_edi + 1;
}
// A signed number's decimal digits, at least `least` of them.
void put_number(int32_t n, uint32_t least) {
    if (n < 0) put_char('-');
    uint32_t u = n < 0 ? 0u - uint32_t(n) : uint32_t(n), digits = 1, tens = 10;
    while (u >= tens && digits < 10) {
        digits = digits + 1;
        tens = tens * 10;
    }
    if (digits < least) digits = least;
    for (uint32_t i = digits; i-- > 0;) {
        recomp_store8(g_edi + i, uint8_t('0' + u % 10));
        u = u / 10;
    }
    g_edi = g_edi + digits;
}
void put_words(const char* s) {
    for (; *s; s++) put_char(*s);
}
// Starts the built text with the text's characters; say prints it.
void text_begin(uint32_t text) {
    g_edi = k_text + 8;
    put_text(text);
}
void say() {
    recomp_store8(g_edi, 0);
    g_eax = g_edi - (k_text + 8);
    recomp_store16(k_text, uint16_t(g_eax));
    recomp_store16(k_text + 2, uint16_t(g_eax + 1));
    recomp_store32(k_text + 4, k_text + 8);
    g_ecx = k_text;
    recomp_call(sub_00012380, 0x00012380, 0x00014C2E);
}
void part_done(uint32_t part, uint32_t held) { recomp_store32(B + 0x180 + 4 * part, held); }

void zero(uint32_t at, uint32_t bytes) {
    for (uint32_t i = 0; i < bytes; i += 4) recomp_store32(at + i, 0);
}
void store_vec(uint32_t at, float x, float y, float z) {
    recomp_storef(at, x);
    recomp_storef(at + 4, y);
    recomp_storef(at + 8, z);
}

// Motion m (0 source, 1 B, 2 and 3 the destinations): type 11h, 4 nodes,
// 30 frames; nodes 1 to 3 with data, their values from the table.
void place_motion(uint32_t m, const int16_t (&values)[3][3]) {
    const uint32_t motion = k_src + 16 * m, table = k_tables + 0x40 * m;
    recomp_store32(motion, 0x11 | 4u << 8 | 30u << 16);
    recomp_store32(motion + 4, table);
    recomp_store32(motion + 8, 0x00000100);
    recomp_store32(motion + 12, 0);
    zero(table, 0x40);
    for (uint32_t k = 1; k <= 3; k++) {
        const uint32_t data = k_values + 0x40 * m + 8 * k;
        recomp_store32(table + 16 * k, 0x10);
        recomp_store32(table + 16 * k + 8, data);
        for (uint32_t i = 0; i < 3; i++) recomp_store16(data + 2 * i, uint16_t(values[k - 1][i]));
    }
}

// The ground: the player at the origin, its camera behind it; the spot,
// its description (listed by its id) and its box; the meshes; the
// skeleton and its motions; the world matrix upright.
void place_ground() {
    zero(B, 0x200);
    zero(k_player, 0x1000);
    zero(k_camera, 0x230);
    recomp_store32(B + 0x70, k_player);
    recomp_store64(B + 0x38, uint64_t(-160000LL));
    recomp_store32(k_camera, k_camera_class);
    recomp_store32(k_camera + 0x24, k_player);
    recomp_store32(k_camera + 0x208, k_mode_follow);
    // Its projection, 4:3, row-major at +100h.
    recomp_storef(k_camera + 0x100, 1.0f);
    recomp_storef(k_camera + 0x114, 1.3333334f);
    recomp_storef(k_camera + 0x128, 1.001f);
    recomp_storef(k_camera + 0x12C, 1.0f);
    recomp_storef(k_camera + 0x138, -0.1f);
    recomp_store32(k_player + 0x438, 3);
    recomp_store32(k_player + 0x44C, 1);

    zero(k_spot, 0x100);
    zero(k_record, 0xB8);
    zero(k_desc, 0x110);
    recomp_store32(k_spot + 0x54, k_record);
    recomp_store32(k_spot + 0x58, k_spot_id);
    recomp_storef(k_record + 0x10, 1.0f);
    recomp_store32(k_record + 0x20, 0x12345678);
    recomp_store32(k_desc + 0x94, k_part);
    recomp_store32(k_desc + 0x98, 1);
    recomp_store32(k_desc + 0x9C, k_spot_id);
    recomp_store32(k_desc + 0xA0, 2);
    recomp_store32(k_desc + 0xA4, 0x0000C0DE);
    recomp_store32(k_desc + 0xE4, 1);
    recomp_store32(k_spot_lists + 4 * (k_spot_id & 0xFF), k_desc);
    // The box: 15 units each way about the mark, y -5 to 5, each plane's
    // normal pointing out of it.
    zero(k_part, 0xB8);
    store_vec(k_part + 0, k_mark_x - k_box, 0, 0);
    store_vec(k_part + 12, k_mark_x + k_box, 0, 0);
    store_vec(k_part + 24, 0, -5, 0);
    store_vec(k_part + 36, 0, 5, 0);
    store_vec(k_part + 48, 0, 0, k_mark_z - k_box);
    store_vec(k_part + 60, 0, 0, k_mark_z + k_box);
    store_vec(k_part + 72, -1, 0, 0);
    store_vec(k_part + 84, 1, 0, 0);
    store_vec(k_part + 96, 0, -1, 0);
    store_vec(k_part + 108, 0, 1, 0);
    store_vec(k_part + 120, 0, 0, -1);
    store_vec(k_part + 132, 0, 0, 1);
    recomp_storef(k_part + 0x90, 2.5f);
    store_vec(k_part + 0xA0, k_mark_x, 0, k_mark_z);

    for (uint32_t mesh : {k_mesh0, k_mesh1}) {
        zero(mesh, 0xC0);
        recomp_store32(mesh, B + 0x1A40);
        recomp_store32(mesh + 4, B + 0x1A80);
        recomp_store32(mesh + 8, k_texlist);
    }
    recomp_store32(k_texlist, 1);
    recomp_store32(k_texlist + 4, 0x00007E11);
    for (uint32_t i = 0; i < 8; i++) {
        recomp_store32(B + 0x1A40 + 4 * i, 0xA0 + i);
        recomp_store32(B + 0x1A80 + 4 * i, 0xB0 + i);
    }

    zero(k_skel, 0x24);
    recomp_store32(k_skel + 0x1C, 20);
    recomp_store32(k_skel + 0x20, k_bones);
    zero(k_bones, 0x500);
    static const int16_t k_source[3][3] = {{-5000, 100, 200}, {300, 400, 500}, {-10000, 50, 60}};
    static const int16_t k_other[3][3] = {{1000, 2000, 3000}, {700, 800, 900}, {2000, 10, 20}};
    place_motion(0, k_source);
    place_motion(1, k_other);
    static const int16_t k_still[3][3] = {};
    place_motion(2, k_still);
    place_motion(3, k_still);

    zero(k_world_matrix, 0x40);
    recomp_store32(k_world, k_world_matrix);
    recomp_storef(k_world_matrix + 0x00, 1.0f);
    recomp_storef(k_world_matrix + 0x14, 1.0f);
    recomp_storef(k_world_matrix + 0x28, 1.0f);
    recomp_storef(k_world_matrix + 0x3C, 1.0f);
    recomp_store32(k_world_word, k_world);

    zero(k_manager, 0x100);
    zero(k_manager + k_variables, 0x600);
}

}  // namespace

// 00014E00: the player's step. Moves it by the left stick in the camera's
// view, takes the can at the first mark, runs its boost down, notes the
// spot it stands at (player +2C0h) and puts the camera behind it.
void sub_00014E00() {
    const float lx = float(int16_t(recomp_load16(B + 0x40 + 14))), ly = float(int16_t(recomp_load16(B + 0x40 + 16)));
    // The view's horizontal direction, from the eye to the target.
    float fx = recomp_loadf(k_camera + 0x5C) - recomp_loadf(k_camera + 0x44),
          fz = recomp_loadf(k_camera + 0x64) - recomp_loadf(k_camera + 0x4C);
    const float length = __builtin_sqrtf(fx * fx + fz * fz);
    if (length > 0.0f) {
        fx = fx / length;
        fz = fz / length;
    } else {
        fx = 0.0f;
        fz = 1.0f;
    }
    const float side = lx * (k_speed / 32767.0f), ahead = ly * (k_speed / 32767.0f);
    float x = recomp_loadf(k_player + 0xCA4), z = recomp_loadf(k_player + 0xCAC);
    x = x + side * fz + ahead * fx;
    z = z - side * fx + ahead * fz;
    recomp_storef(k_player + 0xCA4, x);
    recomp_storef(k_player + 0xCAC, z);
    g_eax = recomp_load32(k_player + 0xE60);
    if (g_eax != 0) recomp_store32(k_player + 0xE60, g_eax - 1);
    const float dx = x - k_mark_x, dz = z - k_mark_z;
    if (recomp_load32(B + 0x30) == 0 && dx * dx + dz * dz < 144.0f) {
        recomp_store32(B + 0x30, 1);
        recomp_store32(k_player + 0xFA0, recomp_load32(k_player + 0xFA0) + 1);
        recomp_store32(k_player + 0xE60, k_boost_frames);
    }
    const float y = recomp_loadf(k_player + 0xCA8);
    const bool inside = dx >= -k_box && dx <= k_box && dz >= -k_box && dz <= k_box && y >= -5.0f && y <= 5.0f;
    recomp_store32(k_player + 0x2C0, inside ? k_spot_id : 0);
    store_vec(k_camera + 0x44, x, y + 5.0f, z - 10.0f);
    store_vec(k_camera + 0x5C, x, y + 1.0f, z);
    recomp_ret(0);
}

// 00047960: the game's event code's pose of an object (the object, the
// model, the motion and the frame on the stack); ret 10h.
//           push esi ; push edi
//           push dword [esp+18h] (four times: frame, motion, model, object)
//           call 0005F0F0 ; add esp, 10h
//           pop edi ; pop esi ; ret 10h
void sub_00047960() {
    recomp_push32(g_esi);
    recomp_push32(g_edi);
    for (int i = 0; i < 4; i++) recomp_push32(recomp_load32(g_esp + 24));
    recomp_call(sub_0005F0F0, 0x0005F0F0, 0x0004798D);
    g_esp = g_esp + 16;
    g_edi = recomp_pop32();
    g_esi = recomp_pop32();
    recomp_ret(16);
}

// 00014C00: the play scene.
void sub_00014C00() {
    recomp_push32(g_esi);
    recomp_push32(g_edi);
    recomp_push32(g_ebx);
    recomp_push32(g_ebp);
    place_ground();
    // The player manager (ECX, and four arguments).
    recomp_push32(4);
    recomp_push32(3);
    recomp_push32(2);
    recomp_push32(1);
    g_ecx = k_manager;
    recomp_call(sub_000A6980, 0x000A6980, 0x00014C0C);
    g_esp = g_esp + 16;
    // Its first mission, from the flow scene's manager.
    recomp_push32(k_first_mission);
    g_ecx = k_mission_manager;
    recomp_call(sub_00030490, 0x00030490, 0x00014C14);
    // Slot 0 asked for, its character 3; variables 6Ch and 71h beside.
    set_variable(0x6C, 0x0000006C);
    set_variable(0x6D, 0x00000101);
    set_variable(0x0D, 3);
    set_variable(0x71, 0x00000071);
    // XInputOpen(gamepad, port 0, slot 0, no polling parameters).
    recomp_push32(0);
    recomp_push32(0);
    recomp_push32(0);
    recomp_push32(k_gamepad_type);
    recomp_call(sub_001C3BA1, 0x001C3BA1, 0x00014C22);
    recomp_store32(B + 0x20, g_eax);
    g_ebx = k_short_frames;
    g_eax = recomp_load32(recomp_load32(k_LaunchDataPage));
    g_edx = g_eax != 0 ? recomp_load32(g_eax + 0x400) : 0;
    if (g_edx == k_play_word || g_edx == k_talk_word) g_ebx = k_play_frames;
    if (g_edx == k_photo_word0 && (recomp_load32(g_eax + 0x404) & 0xFFFF) == k_photo_word1) g_ebx = k_play_frames;
    g_ebp = g_edx == k_talk_word;
    float frame = 0.0f;
    for (g_esi = 0; g_esi < g_ebx; g_esi++) {
        frame = float(g_esi) * 0.5f;
        // Slot 1 asked for at the fifth frame.
        if (g_esi == 4) set_variable(0x6E, 0x00000102);
        recomp_push32(B + 0x40);
        recomp_push32(recomp_load32(B + 0x20));
        recomp_call(sub_001C3E14, 0x001C3E14, 0x00014C30);
        // In a talk, A as the pad gave it.
        if (g_ebp != 0) {
            const uint32_t talking = g_esi >= k_talk_from && g_esi < k_talk_to;
            recomp_store32(k_camera + 0x208, talking ? k_mode_talk : k_mode_follow);
            g_eax = recomp_load8(B + 0x40 + 6) != 0;
            if (talking && g_eax) {
                recomp_store32(B + 0x78, recomp_load32(B + 0x78) + 1);
                if (recomp_load32(B + 0x74) == 0) recomp_store32(B + 0x7C, recomp_load32(B + 0x7C) + 1);
            }
            recomp_store32(B + 0x74, talking ? g_eax : 0);
        }
        recomp_call(sub_00014E00, 0x00014E00, 0x00014C35);
        g_ecx = k_camera;
        recomp_call(sub_000A5070, 0x000A5070, 0x00014C3A);
        g_ecx = k_manager;
        recomp_call(sub_000A8370, 0x000A8370, 0x00014C3F);
        g_ecx = k_spot;
        recomp_call(sub_0003FEC0, 0x0003FEC0, 0x00014C44);
        recomp_store32(B + 0x08, recomp_load32(B + 0x08) + 1);
        g_ecx = k_mesh0;
        recomp_call(sub_00042EE0, 0x00042EE0, 0x00014C49);
        g_ecx = k_mesh1;
        recomp_call(sub_00042EE0, 0x00042EE0, 0x00014C4E);
        // The pose (object, model, motion, frame), from here and from the
        // event code.
        for (int from_event = 0; from_event < 2; from_event++) {
            recomp_storef(B + 0x60, frame);
            recomp_push32(recomp_load32(B + 0x60));
            recomp_push32(k_src);
            recomp_push32(0x00001111);
            recomp_push32(k_skel);
            if (from_event) {
                recomp_call(sub_00047960, 0x00047960, 0x00014C5C);
            } else {
                recomp_call(sub_0005F0F0, 0x0005F0F0, 0x00014C57);
                g_esp = g_esp + 16;
            }
        }
        // The sampler (a1, destination, a3, source, frame), the frame going
        // 0 to 1.125 in eighths.
        recomp_storef(B + 0x60, float(g_esi % 10) * 0.125f);
        recomp_push32(recomp_load32(B + 0x60));
        recomp_push32(k_src);
        recomp_push32(0);
        recomp_push32(k_dst);
        recomp_push32(0x0000A1A1);
        recomp_call(sub_0005E7B0, 0x0005E7B0, 0x00014C68);
        g_esp = g_esp + 20;
        // The blender (tree, destination, a3, A, frame A, B, frame B,
        // weight).
        recomp_storef(B + 0x60, k_blend_weight);
        recomp_push32(recomp_load32(B + 0x60));
        recomp_push32(0);
        recomp_push32(k_motion_b);
        recomp_push32(0);
        recomp_push32(k_src);
        recomp_push32(0);
        recomp_push32(k_dst2);
        recomp_push32(0x00007EE0);
        recomp_call(sub_0005EC20, 0x0005EC20, 0x00014C74);
        g_esp = g_esp + 32;
        // The camera's update ends the frame's view.
        g_ecx = k_camera;
        recomp_call(sub_000A28B0, 0x000A28B0, 0x00014C7A);
        recomp_call(sub_00015B00, 0x00015B00, 0x00014C7B);
        recomp_store32(B, recomp_load32(B) + 1);
        if (g_ebx == k_play_frames) {
            recomp_push32(B + 0x38);
            recomp_push32(0);
            recomp_push32(0);
            recomp_icall(recomp_load32(k_KeDelayExecutionThread), 0x00014C80);
        }
    }
    g_ecx = k_manager;
    recomp_call(sub_000A6110, 0x000A6110, 0x00014C86);

    // The skeleton stands as the pose left it at the last frame, the
    // sampler's destination holds the source at the last eighth, the
    // blender's a quarter of the way from the source to B.
    const uint32_t frames = recomp_load32(B);
    const float last_eighth = float((frames - 1) % 10) * 0.125f;
    g_eax = 1;
    for (uint32_t b = 0; b < 20; b++)
        if (recomp_loadf(k_bones + 64 * b + 0x34) != float(b) * 0.1f + frame ||
            recomp_loadf(k_bones + 64 * b + 0x14) != 1.0f)
            g_eax = 0;
    static const int16_t k_source[3] = {-5000, 300, -10000}, k_other[3] = {1000, 700, 2000};
    for (uint32_t k = 1; k <= 3; k++) {
        const int16_t sampled = int16_t(recomp_load16(k_values + 0x40 * 2 + 8 * k)),
                      blended = int16_t(recomp_load16(k_values + 0x40 * 3 + 8 * k));
        const float a = float(k_source[k - 1]), b = float(k_other[k - 1]);
        if (sampled != int16_t(a * last_eighth) || blended != int16_t(a + (b - a) * k_blend_weight)) g_eax = 0;
    }
    part_done(0, g_eax);
    g_ecx = g_eax ? k_text_posed : k_text_posed_not;
    recomp_call(sub_00012380, 0x00012380, 0x00014C90);

    // The spot and both meshes updated every frame, the spot painted when
    // its can was taken.
    g_eax = recomp_load32(k_spot + 0x8C) == frames && recomp_load32(k_mesh0 + 0xB8) == frames &&
            recomp_load32(k_mesh1 + 0xB8) == frames && recomp_load32(B + 0x08) == frames &&
            (recomp_load32(B + 0x30) == 0 || recomp_load32(k_spot + 0x60) != 0);
    part_done(1, g_eax);
    g_ecx = g_eax ? k_text_spots : k_text_spots_not;
    recomp_call(sub_00012380, 0x00012380, 0x00014C9A);

    // The player: its manager made and gone, each frame's slot update,
    // slot 0 holding the player, every variable read back. Then where it
    // ended and its cans.
    g_eax = recomp_load32(B + 0x24) == 1 && recomp_load32(B + 0x28) == 1 && recomp_load32(k_manager_word) == 0 &&
            recomp_load32(B + 0x2C) == frames && recomp_load32(k_manager + 0xC8) == k_player &&
            recomp_load32(B + 0x34) == 4 + (frames > 4 ? 1 : 0);
    part_done(2, g_eax);
    if (g_eax) {
        text_begin(k_text_ended);
        put_words(" (");
        put_number(int32_t(recomp_loadf(k_player + 0xCA4)), 1);
        put_words(", ");
        put_number(int32_t(recomp_loadf(k_player + 0xCAC)), 1);
        put_words(") with ");
        put_number(int32_t(recomp_load32(k_player + 0xFA0)), 1);
        put_words(" cans");
        say();
    } else {
        g_ecx = k_text_player_not;
        recomp_call(sub_00012380, 0x00012380, 0x00014CA4);
    }

    // What it was asked: its save menu opened at most once, from the
    // menu's call site with a second argument of 0; its mission manager's
    // last file the mission it last asked for.
    g_edx = recomp_load32(B + 0x10);
    g_eax = g_edx == 0 || (g_edx == 1 && recomp_load32(B + 0x1C) == 0x0007D25A && recomp_load32(B + 0x18) == 0);
    g_ebx = recomp_load32(k_mission_manager + 0x10);
    if (g_ebx == 0 || g_ebx != recomp_load32(k_flow_results + 8)) g_eax = 0;
    part_done(3, g_eax);
    if (recomp_load32(B + 0x10) != 0) {
        text_begin(k_text_save);
        put_char(' ');
        put_number(int32_t(recomp_load32(B + 0x14)), 1);
        say();
    }
    text_begin(k_text_mission);
    put_words(" mssn");
    put_number(int32_t(g_ebx >> 16), 2);
    put_number(int32_t(g_ebx & 0xFFFF), 2);
    say();

    g_eax = recomp_load32(B + 0x180) & recomp_load32(B + 0x184) & recomp_load32(B + 0x188) & recomp_load32(B + 0x18C);
    recomp_store32(V + 4 * k_scene_index, g_eax);
    g_ebp = recomp_pop32();
    g_ebx = recomp_pop32();
    g_edi = recomp_pop32();
    g_esi = recomp_pop32();
    recomp_ret(0);
}
