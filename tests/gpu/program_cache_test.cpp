// Program selection against the recording back end and shader services with
// fixed texts: one program for states that differ only in what travels as
// uniforms, the combiner constants' upload, key collisions, eviction at
// capacity, the decoded-program memo, the fixed-function key, the per-draw
// bytes of the combiner record, A0's source and the define splice. Every
// test runs in a fresh process: S, the cache and the memos are never reset.
#include "gpu/backend_choice.h"
#include "gpu/display.h"
#include "gpu/kelvin_state.h"
#include "gpu/nv2a_hooks.h"
#include "gpu/program_cache.h"
#include "tests/support/capture.h"
#include "tests/support/child.h"
#include "tests/support/files.h"
#include "tests/support/recording_gfx.h"
#include "tests/support/text_count.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using vlyn_test::recording_gfx;

// The fake decoder: the slot count it answers, the position written or not,
// and what it was handed.
int g_decode_slots = 4;
// Decides the outputs mask fake_decode reports: bit 0, the position, when true, and bit 1 alone
// when false, which program_for_current must refuse.
bool g_decode_position = true;
// Counts the calls of fake_decode, so a test can tell a memo hit (unchanged) from a fresh decoding
// (one more).
int g_decodes;
// Only the address is kept. It is compared with the address of the first program word to see where
// decoding started.
const uint32_t* g_decoded_words;
std::vector<int> g_seed_ids;  // nv2a_seed_building_id at each prog_new

// Ignores what the words say and answers from the two globals above, so a test chooses the result
// without composing real microcode. The record is cleared first, so every slot and every field not
// set here reads as zero.
int fake_decode(const uint32_t* words, int, nv2a_vsh_prog* out) {
    g_decodes++;
    g_decoded_words = words;
    memset(out, 0, sizeof *out);
    out->count = uint32_t(g_decode_slots);
    out->outputs = g_decode_position ? 1 : 2;
    out->inputs = 0x0011;
    return g_decode_slots;
}
// Follows the emitters' contract as the fakes need it: the length without the terminator, or 0
// with the buffer untouched when the text does not fit.
int put(char* buffer, int capacity, const char* text) {
    const int n = int(strlen(text));
    // The terminator needs room too: a text of 28 characters fits a capacity of 29 but not one of
    // 28.
    if (n + 1 > capacity) return 0;
    memcpy(buffer, text, size_t(n) + 1);
    return n;
}
// Each fake emitter has its own second line, so the text recorded at prog_new shows which of them
// ran. The leading version line gives the define splice the place it looks for.
int fake_vs(const nv2a_vsh_prog*, char* b, int c) { return put(b, c, "#version 330 core\nvertex program\n"); }
int fake_ff(const nv2a_ff_state*, char* b, int c) { return put(b, c, "#version 330 core\nfixed function\n"); }
int fake_fs(const nv2a_psh_state*, char* b, int c) { return put(b, c, "#version 330 core\ncombiners\n"); }

// What one call of the note service said. The byte pointers are left out and only their lengths
// kept, so nothing here refers to the caller's buffers after the call.
struct noted {
    uint32_t id;
    int kind;
    uint32_t vertex_length, combiner_length;
};
std::vector<noted> g_notes;
void fake_note(uint32_t id, int kind, const uint8_t*, uint32_t vl, const uint8_t*, uint32_t cl) {
    g_notes.push_back({id, kind, vl, cl});
}

// The table starts zeroed, so a service not named here is null. A test that wants another set has
// to install it after up(), which calls this.
void services() {
    nv2a_shader_services s{};
    s.vsh_decode = fake_decode;
    s.vsh_emit_glsl = fake_vs;
    s.vsh_emit_ff_glsl = fake_ff;
    s.psh_emit_glsl = fake_fs;
    s.sc_state_note = fake_note;
    nv2a_set_shader_services(&s);
}

// The recorder as the OpenGL back end, programs numbered from 1 as made.
void up(recording_gfx& rec) {
    rec.shape_gl();
    // G points into the recorder from here on, so rec has to outlive each call that draws or
    // builds through G.
    G = &rec.table();
    g_ready = true;
    services();
}

TEST(ProgramCache, StatesThatDifferOnlyInUniformsShareOneProgram) {
    // When this answers true the body is not run in this process. It has to stand before the first
    // write to S, G or the cache, which are never put back.
    if (vlyn_test::ran_in_fresh_process()) return;
    recording_gfx rec;
    up(rec);
    rec.script("prog_new", 1);
    struct step {
        const char* what;
        void (*change)();
    };
    // The changes pile up, because S is not restored between steps: the last lookup runs with all
    // six in force and must still find the first program. The lambdas capture nothing, which lets
    // them convert to plain function pointers.
    const step steps[] = {
        {"factor 0", [] { S.psh.factor0[2] = 0x11223344; }},
        {"factor 1", [] { S.psh.factor1[7] = 0xFFFFFFFF; }},
        {"final factor 0", [] { S.psh.final_factor0 = 0x80808080; }},
        {"final factor 1", [] { S.psh.final_factor1 = 0x01020304; }},
        {"alpha reference", [] { S.alpha_ref = nv2a_float_word(0.5f); }},
        {"alpha function", [] { S.alpha_func = 0x204; }},
    };
    const int first = program_for_current();
    ASSERT_GE(first, 0);
    for (const step& s : steps) {
        s.change();
        EXPECT_EQ(program_for_current(), first) << s.what;
    }
    // Seven lookups, the first and one for each step, lead to a single build.
    EXPECT_EQ(rec.calls_of("prog_new").size(), 1u);
    EXPECT_EQ(S.programs_built, 1u);
    // A change the text depends on is another program.
    rec.script("prog_new", 2);
    // A combiner input is written into the generated text, unlike the factors above, so it has to
    // be part of the key.
    S.psh.rgb_in[0] = 0x01020304;
    const int other = program_for_current();
    EXPECT_NE(other, first);
    EXPECT_EQ(rec.calls_of("prog_new").size(), 2u);
    // program_for_current answers a slot of g_pcache, not the back end's handle. The handle
    // scripted for the second build, 2, is found inside the entry.
    EXPECT_EQ(g_pcache[other].handle, 2u);
}

// The combiner constants of a slot, with every value that went out.
std::vector<std::vector<float>> g_uniform_f;
// Stands in for the recorder's uniform_f in order to keep the floats as well. The count is in
// vec4s, so 4 * count values are copied, and they are copied because the pointer is used only
// during the call.
void keep_uniform_f(uint32_t id, const float* v, uint32_t count) {
    recording_gfx::record("uniform_f", {double(id), double(count)});
    g_uniform_f.emplace_back(v, v + 4 * count);
}

TEST(ProgramCache, CombinerConstantsGoOutWhenChangedOrNewToTheProgram) {
    if (vlyn_test::ran_in_fresh_process()) return;
    recording_gfx rec;
    up(rec);
    // A copy of the recorder's table with one entry replaced; the other calls are still recorded.
    // G has to be set again afterwards, because up() pointed it at the recorder's own table.
    nv2a_gfx table = rec.table();
    table.uniform_f = keep_uniform_f;
    G = &table;
    rec.script("prog_new", 3);
    // Four different bytes, so that a swapped channel shows: 0x11 is alpha, 0x22 red, 0x33 green
    // and 0x44 blue, and they must go out in the order red, green, blue, alpha.
    S.psh.factor0[0] = 0x11223344;
    const int slot = program_for_current();
    ASSERT_GE(slot, 0);
    for (int i = 0; i < 4; i++) rec.script("prog_uses", 1);
    EXPECT_EQ(psh_consts_send(slot), 1);
    ASSERT_EQ(g_uniform_f.size(), 1u);
    // 72 floats are 18 vec4s, numbered 0 to 17, sent in one call.
    ASSERT_EQ(g_uniform_f[0].size(), 72u);
    EXPECT_EQ(g_uniform_f[0][0], float(0x22) / 255.0f) << "red from bits 16-23";
    EXPECT_EQ(g_uniform_f[0][1], float(0x33) / 255.0f);
    EXPECT_EQ(g_uniform_f[0][2], float(0x44) / 255.0f);
    EXPECT_EQ(g_uniform_f[0][3], float(0x11) / 255.0f) << "alpha from the top byte";
    EXPECT_EQ(psh_consts_send(slot), 0) << "unchanged: nothing sent";
    // Clearing this mark makes the values count as unsent although S.psh has not changed. Uniform
    // values belong to a program, so what another program was given says nothing about this one.
    g_last.psh_valid = 0;  // the pipeline bound another slot
    EXPECT_EQ(psh_consts_send(slot), 1);
    S.psh.final_factor1 = 0xFF000000;
    EXPECT_EQ(psh_consts_send(slot), 1);
    ASSERT_EQ(g_uniform_f.size(), 3u);
    // Index 17 * 4 + 3 is 71, the last float of the block. The top byte 0xFF becomes 255 / 255,
    // exactly 1.
    EXPECT_EQ(g_uniform_f[2][17 * 4 + 3], 1.0f) << "final factor 1 is vec4 17";
    const std::vector<vlyn_test::gfx_call> asks = rec.calls_of("prog_uses");
    ASSERT_FALSE(asks.empty());
    // The question is put with the program's handle, the scripted 3, and not with the slot number.
    EXPECT_EQ(asks[0].args, (std::vector<double>{3, 61}));
    // A program without pshC gets nothing.
    EXPECT_EQ(psh_consts_send(slot), 0);
}

TEST(ProgramCache, AKeyShownByAnotherStateIsACollisionNotAHit) {
    if (vlyn_test::ran_in_fresh_process()) return;
    recording_gfx rec;
    up(rec);
    rec.script("prog_new", 5);
    rec.script("prog_new", 6);
    const int first = program_for_current();
    ASSERT_GE(first, 0);
    // Another state under the same key: what the entry was made from differs.
    g_pcache[first].ff.attr_mask ^= 0x0200;
    const int second = program_for_current();
    ASSERT_GE(second, 0);
    EXPECT_NE(second, first);
    // Two entries now hold one key, so a lookup has to compare the stored state as well and go on
    // probing when it differs.
    EXPECT_EQ(g_pcache[second].key, g_pcache[first].key);
    EXPECT_EQ(g_pcache_collisions, 1u);
    EXPECT_EQ(rec.calls_of("prog_new").size(), 2u);
    EXPECT_EQ(program_for_current(), second) << "then a hit";
    // The table still has room, so the second program takes another slot and the first stays
    // alive.
    EXPECT_TRUE(rec.calls_of("prog_free").empty());
}

TEST(ProgramCache, AtCapacityTheLeastRecentlyDrawnMakesRoomUnlessTheBuildFails) {
    if (vlyn_test::ran_in_fresh_process()) return;
    recording_gfx rec;
    up(rec);
    // A key to place the full table around.
    rec.script("prog_new", 9);
    const int slot = program_for_current();
    ASSERT_GE(slot, 0);
    // The key is read from a real build, since the test has no other way to learn it. It must be
    // saved before the loop overwrites that entry.
    const uint32_t key = g_pcache[slot].key;
    // Fills the whole table, including the entry just built, so that the current state misses and
    // no free slot is left.
    for (int i = 0; i < k_gl_pcache_slots; i++) {
        nv2a_pcache_entry& e = g_pcache[i];
        e.used = 1;
        e.key = key + 5000;  // never the probed key
        e.handle = uint32_t(100 + i);
        e.last = 50;
    }
    // Two with the smallest stamp; the first met in probe order wins.
    const int start = int(key & 2047);
    // The probe starts at key & 2047 and wraps round. Near lies 7 steps along and far 900, so near
    // is met first. At draw 77 both have an age of 74 against 27 for the rest, and only the probe
    // order decides between them.
    const int near = (start + 7) & 2047, far = (start + 900) & 2047;
    g_pcache[far].last = 3;
    g_pcache[near].last = 3;
    S.draws = 77;
    // A failed build leaves the victim as it was.
    rec.script("prog_new", 0);
    // A handle of 0 from the back end means the build failed, which is answered with -1.
    EXPECT_EQ(program_for_current(), -1);
    EXPECT_EQ(S.shader_failures, 1u);
    // The new program has to exist before the old one is given up. Were the victim freed first, a
    // failed build would cost a working program as well.
    EXPECT_EQ(g_pcache[near].handle, uint32_t(100 + near));
    EXPECT_EQ(g_pcache[near].last, 3u);
    EXPECT_TRUE(rec.calls_of("prog_free").empty());
    rec.script("prog_new", 12);
    // The failure was not remembered as an answer: the same state is built again on the next
    // lookup, and this time takes the victim's slot.
    EXPECT_EQ(program_for_current(), near);
    const std::vector<vlyn_test::gfx_call> frees = rec.calls_of("prog_free");
    ASSERT_EQ(frees.size(), 1u);
    // Exactly the handle the slot held before is freed, once; otherwise the back end would lose
    // track of it or drop a program still in use.
    EXPECT_EQ(frees[0].args, (std::vector<double>{double(100 + near)}));
    EXPECT_EQ(g_pcache[near].handle, 12u);
    // The new entry is stamped with the current draw. With the old stamp of 3 it would be the next
    // to go.
    EXPECT_EQ(g_pcache[near].last, 77u);
    EXPECT_EQ(g_pcache[far].handle, uint32_t(100 + far));
}

// A full table around the key of the current state, every entry drawn
// `age` draws before the draw counter's `now`; the start slot of its probe.
int full_table(recording_gfx& rec, uint32_t now, uint32_t age) {
    S.draws = now;
    rec.script("prog_new", 9);
    const int slot = program_for_current();
    // EXPECT and not ASSERT: gtest's fatal assertions return without a value, so they cannot stand
    // in a function that returns an int.
    EXPECT_GE(slot, 0);
    const uint32_t key = g_pcache[slot].key;
    for (int i = 0; i < k_gl_pcache_slots; i++) {
        nv2a_pcache_entry& e = g_pcache[i];
        e.used = 1;
        e.key = key + 5000;  // never the probed key
        e.handle = uint32_t(100 + i);
        // Unsigned arithmetic, so the stamp is right even when the age reaches back past 0.
        e.last = now - age;
    }
    return int(key & 2047);
}

// After 2^32 draws the stamps start again from 0: the least recently drawn
// entry is the one of the greatest age, whichever side of the wrap its
// stamp lies on, and the bound entry (drawn just now) is never the one
// replaced.
TEST(ProgramCache, AcrossTheDrawCountersWrapTheOldestGoesAndTheBoundStays) {
    if (vlyn_test::ran_in_fresh_process()) return;
    recording_gfx rec;
    up(rec);
    const int start = full_table(rec, 0xFFFFFF00u, 100);
    const int old = (start + 5) & 2047, bound = (start + 9) & 2047;
    // Age is the draw counter minus the stamp in 32 bits. With the counter at 4 this entry is 4 +
    // 256 + 500 = 760 draws old, the ordinary ones 360 and the bound one 1. Comparing raw stamps
    // would pick the bound entry, whose 3 is the smallest number.
    g_pcache[old].last = 0xFFFFFF00u - 500;  // before the wrap, the oldest
    S.draws = 4;                             // the counter wrapped
    g_pcache[bound].last = 3;                // after it: the newest
    g_cur_slot = bound;
    rec.script("prog_new", 12);
    EXPECT_EQ(program_for_current(), old);
    EXPECT_EQ(g_pcache[bound].handle, uint32_t(100 + bound));
    EXPECT_EQ(g_cur_slot, bound);
}

TEST(ProgramCache, TheBoundEntryIsNeverReplacedEvenWhenItIsTheOldest) {
    if (vlyn_test::ran_in_fresh_process()) return;
    recording_gfx rec;
    up(rec);
    const int start = full_table(rec, 0xFFFFFFF0u, 10);
    const int bound = (start + 3) & 2047, next = (start + 20) & 2047;
    // With the counter at 0x20 this entry is 32 + 16 + 1000 = 1048 draws old, the next one 548 and
    // the others 58. By age alone the bound entry would go, so only the exemption for g_cur_slot
    // keeps it.
    g_pcache[bound].last = 0xFFFFFFF0u - 1000;
    g_pcache[next].last = 0xFFFFFFF0u - 500;
    S.draws = 0x20;  // past the wrap: raw stamps would take the other entries first
    g_cur_slot = bound;
    rec.script("prog_new", 12);
    EXPECT_EQ(program_for_current(), next);
    EXPECT_EQ(g_pcache[bound].handle, uint32_t(100 + bound));
}

TEST(ProgramCache, TheDecodedProgramIsMemoisedOnItsWordsAndStart) {
    if (vlyn_test::ran_in_fresh_process()) return;
    recording_gfx rec;
    up(rec);
    // Selects the path through the vertex program's words; the text expected below is fake_vs's
    // and not fake_ff's.
    S.xf_mode = 2;
    S.xf_start_slot = 140;
    rec.script("prog_new", 1);
    ASSERT_GE(program_for_current(), 0);
    EXPECT_EQ(g_decoded_words, &S.xf_program[0][0]) << "a start of 136 or more decodes from 0";
    EXPECT_EQ(g_decodes, 1);
    // The recorder joins vertex text, fragment text and label with a bar, so one comparison covers
    // all three arguments.
    EXPECT_EQ(rec.calls_of("prog_new")[0].text,
              "#version 330 core\nvertex program\n|#version 330 core\ncombiners\n|translated vertex program + "
              "combiners");
    ASSERT_GE(program_for_current(), 0);
    EXPECT_EQ(g_decodes, 1) << "a hit decodes nothing";
    // One changed word: decoded once, a new program.
    S.xf_program[1][2] = 7;
    // The memo learns of changed words from this counter, so whoever writes xf_program has to
    // raise it; otherwise the old decoding may be taken for the current one.
    g_vsh_gen++;
    rec.script("prog_new", 2);
    ASSERT_GE(program_for_current(), 0);
    EXPECT_EQ(g_decodes, 2) << "the miss reuses the call's decoding";
    ASSERT_GE(program_for_current(), 0);
    EXPECT_EQ(g_decodes, 2);
    // A program that writes no position: -1 and counted on every draw.
    g_decode_position = false;
    g_vsh_gen++;
    // Three draws but one decoding (2 to 3): a refused program is memoised like a good one, while
    // the skipped draw is counted each time.
    for (int i = 0; i < 3; i++) EXPECT_EQ(program_for_current(), -1);
    EXPECT_EQ(S.skipped_no_program, 3u);
    EXPECT_EQ(g_decodes, 3);
    g_decode_position = true;
    // The words are the same as before, yet raising the counter alone forces the fourth decoding.
    // The fake's answer has changed, so the refusal is lifted.
    g_vsh_gen++;
    // No answer is scripted for prog_new here, because the second program is still in the cache
    // and nothing should be built.
    EXPECT_GE(program_for_current(), 0);
    EXPECT_EQ(S.skipped_no_program, 3u);
    EXPECT_EQ(g_decodes, 4);
    ASSERT_EQ(g_notes.size(), 2u) << "the words are the second program's again: a hit";
    EXPECT_EQ(g_notes[0].kind, 1);
    EXPECT_EQ(g_notes[0].vertex_length, 64u) << "16 bytes a slot";
    EXPECT_EQ(g_notes[0].combiner_length, 252u);
}

// The state id a build is tagged with, read while prog_new runs.
uint32_t keep_building(const char* vs, const char* fs, const char* label) {
    // The id has to be read inside the call, since it is back to 0 once the build is over.
    g_seed_ids.push_back(nv2a_seed_building_id());
    return uint32_t(recording_gfx::record("prog_new", {}, std::string(vs) + "|" + fs + "|" + label));
}

TEST(ProgramCache, ABuildIsTaggedWithItsStateIdAndNotedInTheShaderCache) {
    if (vlyn_test::ran_in_fresh_process()) return;
    recording_gfx rec;
    up(rec);
    nv2a_gfx table = rec.table();
    // Set on a copy after up(), so that the build goes through keep_building, which still records
    // the call and returns the scripted handle.
    table.prog_new = keep_building;
    G = &table;
    rec.script("prog_new", 4);
    const int slot = program_for_current();
    ASSERT_GE(slot, 0);
    ASSERT_EQ(g_seed_ids.size(), 1u);
    EXPECT_EQ(uint32_t(g_seed_ids[0]), g_pcache[slot].key);
    EXPECT_EQ(nv2a_seed_building_id(), 0) << "cleared after the build";
    ASSERT_EQ(g_notes.size(), 1u);
    EXPECT_EQ(g_notes[0].id, g_pcache[slot].key);
    // Kind 2 is a fixed-function build, noted with the bytes of its state record; a vertex program
    // is kind 1 and is noted with its words.
    EXPECT_EQ(g_notes[0].kind, 2);
    EXPECT_EQ(g_notes[0].vertex_length, 30u);
    EXPECT_EQ(g_pcache[slot].inputs, 1u) << "the position alone";
    EXPECT_EQ(g_ht.programs, 1u);
    EXPECT_EQ(g_hf.programs, 1u);
}

TEST(ProgramCache, AMissingEmitterCountsAsAFailedBuild) {
    if (vlyn_test::ran_in_fresh_process()) return;
    recording_gfx rec;
    up(rec);
    // Starts from the installed set and takes away one emitter, so the failure can only come from
    // the missing combiner text.
    nv2a_shader_services s = nv2a_shaders();
    s.psh_emit_glsl = nullptr;
    nv2a_set_shader_services(&s);
    EXPECT_EQ(program_for_current(), -1);
    EXPECT_EQ(S.shader_failures, 1u);
    // Without both texts the back end is not asked at all, which is why no handle is scripted.
    EXPECT_TRUE(rec.calls_of("prog_new").empty());
}

TEST(ProgramCache, RawProgramWordsGoIntoTheSaveFolder) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const std::filesystem::path save = vlyn_test::make_temp_folder("vlyn_dump_raw");
    ASSERT_FALSE(save.empty());
    // The variables are set before the first lookup, so they are in force whenever the code comes
    // to read them.
    setenv("VLYN_SAVE_DIR", save.c_str(), 1);
    setenv("RECOMP_GL_DUMP_RAW", "", 1);
    recording_gfx rec;
    up(rec);
    rec.script("prog_new", 1);
    S.xf_mode = 2;
    vlyn_test::stderr_capture said;
    ASSERT_GE(program_for_current(), 0);
    // The capture ends before the checks, so that gtest's own messages are not caught in it.
    const std::string log = said.finish();
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(save)) files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u) << log;
    EXPECT_EQ(files[0].filename().string().rfind("vsh_", 0), 0u);
    // Four slots of 16 bytes, 64 in all: the length follows the decoder's slot count and not the
    // size of the whole program store.
    EXPECT_EQ(std::filesystem::file_size(files[0]), 4u * 16) << "the decoded slots' words";
    EXPECT_NE(log.find("  [GL] wrote " + files[0].string() + " (4 slots, start=0 load="), std::string::npos) << log;
    std::filesystem::remove_all(save);
}

// Words that could not be written whole (here the file's name leads to
// /dev/full, a disk that is always full) are not said to be written.
TEST(ProgramCache, RawProgramWordsThatCouldNotBeWrittenAreNotSaidWritten) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const std::filesystem::path save = vlyn_test::make_temp_folder("vlyn_dump_raw_full");
    ASSERT_FALSE(save.empty());
    setenv("VLYN_SAVE_DIR", save.c_str(), 1);
    setenv("RECOMP_GL_DUMP_RAW", "", 1);
    recording_gfx rec;
    up(rec);
    rec.script("prog_new", 1);
    S.xf_mode = 2;
    // The file is named by the hash of the four decoded slots' words (all 0).
    uint32_t hash = 0x811C9DC5u;
    // FNV-1a over 64 zero bytes: the exclusive or with 0 changes nothing, but each byte still
    // costs one multiplication, so the count of rounds matters. A change to the hash or the file
    // name in the dump code has to be made here too.
    for (int i = 0; i < 4 * 16; i++) hash = (hash ^ 0u) * 16777619u;
    char name[32];
    snprintf(name, sizeof name, "vsh_%08X.bin", hash);
    // The link has to exist before the dump. Opening the name then leads to a device that accepts
    // the open but refuses the data, so the error appears only on writing or closing.
    std::filesystem::create_symlink("/dev/full", save / name);
    vlyn_test::stderr_capture said;
    // A dump that fails does not fail the build: the program is still made and returned.
    ASSERT_GE(program_for_current(), 0);
    const std::string log = said.finish();
    EXPECT_EQ(log.find("  [GL] wrote "), std::string::npos) << log;
    EXPECT_EQ(count_of(log, "  [GL] could not write " + (save / name).string() + "\n"), 1) << log;
    std::filesystem::remove_all(save);
}

// The fixed-function key, one S setting a row.
struct ff_case {
    const char* what;
    const char* env;  // NAME=VALUE or null
    // Runs in the child, after env has been put into the environment and before the key is built.
    void (*set)();
    nv2a_ff_state want;
};

// An expected key with everything zero except the attribute mask. Bit 0 is the position, bit 2 the
// normal, bits 3 and 4 the two colours, bit 5 the fog coordinate and bits 9 to 12 the texture
// coordinates.
nv2a_ff_state ff_of(uint16_t mask) {
    nv2a_ff_state f{};
    f.attr_mask = mask;
    return f;
}

TEST(ProgramCache, TheFixedFunctionKeyFollowsTheShadowState) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const ff_case cases[] = {
        {"nothing set: the position", nullptr, [] {}, ff_of(1)},
        {"diffuse, specular, texture 0 and 3, fog coordinate", nullptr,
         [] {
             S.arrays[3].size = 4;
             S.arrays[4].size = 4;
             S.arrays[9].size = 2;
             S.arrays[12].size = 2;
             S.arrays[5].size = 1;
             S.fog_gen_mode = 6;
             // Bits 0, 1 and 4 are set, but there are four texture stages: bit 4 is dropped and 3
             // remains.
             S.texmatrix_enable = 0x13;
         },
         [] {
             // 0x1239 is bits 0, 3, 4, 5, 9 and 12: the position and the five arrays given a size
             // above.
             nv2a_ff_state f = ff_of(0x1239);
             f.diffuse = 1;
             f.specular = 1;
             f.texmat_enable = 3;
             f.fog_gen = 6;
             return f;
         }()},
        {"lit with a normal array", nullptr,
         [] {
             S.lighting_enable = 1;
             S.arrays[2].size = 3;
             // Wider than the key's field on purpose: only the low 8 bits, 0xFF, may reach it.
             S.color_material = 0x1FF;
             S.light_control = 0x10001;
             S.specular_enable = 1;
             S.normalize = 1;
             S.light_enable_mask = 0x30007;
             // Mode 9 is stored as 0xFF, while mode 6 in the row above is stored as it is.
             S.fog_gen_mode = 9;
         },
         [] {
             nv2a_ff_state f = ff_of(5);
             f.lighting = 1;
             f.normal = 1;
             f.color_material = 0xFF;
             // Four separate flags: the two bits set in light_control, specular_enable and
             // normalize. Each of them must change the key.
             f.light_flags = 0xF;
             f.light_kinds = 7;
             f.fog_gen = 0xFF;
             return f;
         }()},
        {"lit, no normal array: the sticky normal", nullptr, [] { S.lighting_enable = 1; },
         [] {
             // Array 2 has no size, yet bit 2 is set: the shader still reads the normal attribute,
             // which keeps its last value.
             nv2a_ff_state f = ff_of(5);
             f.lighting = 1;
             f.normal = 1;
             return f;
         }()},
        {"lit, sticky attributes off", "RECOMP_GL_STICKY_ATTRS=0", [] { S.lighting_enable = 1; },
         [] {
             nv2a_ff_state f = ff_of(1);
             f.lighting = 1;
             return f;
         }()},
        {"RECOMP_GL_FF_NOLIGHT", "RECOMP_GL_FF_NOLIGHT=1",
         [] {
             S.lighting_enable = 1;
             S.arrays[2].size = 3;
             S.color_material = 3;
         },
         ff_of(1)},
        {"sphere map on S, T and R; normal and reflection maps", nullptr,
         [] {
             S.texgen[0][0] = S.texgen[0][1] = S.texgen[0][2] = 0x2402;
             S.texgen[1][0] = 0x8511;
             S.texgen[2][1] = 0x8512;
             S.texgen[3][3] = 0x8511;  // Q: stored as 0
             S.normalize = 1;
         },
         [] {
             // 0x0E05 is the position, the normal and texture coordinates 0 to 2, marked although
             // no array has a size. Stage 3 is absent because its only mode stands on Q.
             nv2a_ff_state f = ff_of(0x0E05);
             f.normal = 1;
             f.texgen[0] = 3;
             f.texgen[1] = 3;
             // The index is stage * 4 + coordinate: stage 1 S is 4, and stage 2 T is 9. Index 2,
             // the sphere map on R, stays 0, because a sphere map yields only S and T.
             f.texgen[4] = 4;
             f.texgen[9] = 5;
             f.texgen_normalise = 1;
             return f;
         }()},
        {"texgen off", "RECOMP_GL_TEXGEN=0", [] { S.texgen[0][0] = 0x8511; }, ff_of(1)},
        {"texgen off on odd frames", "RECOMP_GL_TEXGEN=a",
         [] {
             S.texgen[0][0] = 0x8511;
             S.frames = 3;
         },
         ff_of(1)},
        {"texgen on even frames", "RECOMP_GL_TEXGEN=a",
         [] {
             S.texgen[0][0] = 0x8511;
             S.frames = 4;
         },
         [] {
             nv2a_ff_state f = ff_of(0x0205);
             f.normal = 1;
             f.texgen[0] = 4;
             return f;
         }()},
    };
    for (const ff_case& c : cases) {
        vlyn_test::child_options o;
        // Each row has a process of its own, since neither S nor the environment is reset between
        // rows.
        o.body = [&] {
            // putenv keeps the pointer itself, so the string must live on; these are literals,
            // which do.
            if (c.env) putenv(const_cast<char*>(c.env));
            c.set();
            // Left uninitialised, so the comparison by memcmp also demands that the builder fill
            // the whole record.
            nv2a_ff_state got;
            nv2a_ff_state_build(&got);
            return memcmp(&got, &c.want, sizeof got) == 0 ? 0 : 1;
        };
        o.deadline_ms = 20000;
        const vlyn_test::child_result r = vlyn_test::run_child(o);
        EXPECT_EQ(r.status, 0) << c.what << r.err;
    }
}

TEST(ProgramCache, EyeLinearTexgenWarnsFourTimesAndTakesTheVertexCoordinates) {
    if (vlyn_test::ran_in_fresh_process()) return;
    S.texgen[0][0] = 0x2400;  // eye-linear
    vlyn_test::stderr_capture cap;
    nv2a_ff_state ff;
    // Six builds against four expected lines: the warning has a limit, so that a game using this
    // mode on each draw does not flood the log.
    for (int i = 0; i < 6; i++) nv2a_ff_state_build(&ff);
    const std::string err = cap.finish();
    EXPECT_EQ(count_of(err,
                       "[GL] texture coordinates generated by mode 2400 (stage 0, S) are not made: the vertex's "
                       "own are used\n"),
              4)
        << err;
    EXPECT_EQ(ff.texgen[0], 0);
    EXPECT_EQ(ff.attr_mask, 1u) << "texture coordinate 0 only with array 9";
    S.arrays[9].size = 2;
    nv2a_ff_state_build(&ff);
    // Bit 9 comes from the array alone. The normal's bit 2 stays clear, since the refused mode
    // generates nothing from it.
    EXPECT_EQ(ff.attr_mask, 0x0201u);
}

TEST(ProgramCache, TheCombinerRecordTakesItsPerDrawBytesFromTheStages) {
    if (vlyn_test::ran_in_fresh_process()) return;
    // Stage 0: CONTROL0 never written counts as enabled.
    S.tex[0].offset = 0x1000;
    S.tex[0].width = S.tex[0].height = 64;
    // Stage 1: enabled, no offset; stage 2 disabled; stage 3 zero size.
    S.tex[1].control0 = 1u << 30;
    S.tex[3].control0 = 1u << 30;
    S.tex[3].offset = 0x2000;
    S.tex[3].color_format = 0x19;
    // Modes: stage 0 2D (1), stage 1 bump (6) reading stage 0, stage 3 bump
    // naming stage 3 (its own index: 0).
    S.shader_stage_program = 1 | (6u << 5) | (1u << 10) | (7u << 15);
    // Four bits a stage, with stage 2 at bit 16 and stage 3 at bit 20. Stage 2 names stage 1 and
    // stage 3 names itself, and both must come out as 0, for different reasons.
    S.other_stage_input = (3u << 20) | (1u << 16);
    // One nibble a stage from the bottom: 3 for stage 0, then 0xF, 5 and 0xA for stage 3.
    S.clip_plane_mode = 0xA5F3;
    S.control0 = 1u << 16;
    psh_sync_textures();
    const nv2a_psh_state& p = S.psh;
    EXPECT_EQ(p.tex_bound[0], 1);
    EXPECT_EQ(p.tex_bound[1], 0);
    EXPECT_EQ(p.tex_bound[3], 0);
    // The second index is the reason a stage has no texture: 0 for disabled, 1 for no offset and 2
    // for a zero size. Each stage here fails for a different one.
    EXPECT_EQ(g_tex_dead[1][1], 1u);
    EXPECT_EQ(g_tex_dead[2][0], 1u);
    EXPECT_EQ(g_tex_dead[3][2], 1u);
    // Taken from the format even though stage 3 is not bound.
    EXPECT_EQ(p.tex_alpha_only[3], 1);
    EXPECT_EQ(p.clip_compare[0], 3);
    EXPECT_EQ(p.clip_compare[3], 0xA);
    EXPECT_EQ(p.other_input[2], 0) << "stage 2 is not a bump stage";
    EXPECT_EQ(p.other_input[3], 0) << "3 is not below stage 3";
    EXPECT_EQ(p.bump_source[0], 16) << "named by stage 1, no render target";
    EXPECT_EQ(p.w_buffer, 1);
    // A live render target at the same offset and serial: 32; one whose
    // serial differs is not it.
    g_surf[4] = {0x1000, 128, 128, 3, 1, 1, 10, 0, 0};
    psh_sync_textures();
    EXPECT_EQ(S.psh.bump_source[0], 32);
    // The offset still matches, so only the serial tells that this surface is no longer the one
    // the texture should read.
    g_surf[4].serial = 99;
    psh_sync_textures();
    EXPECT_EQ(S.psh.bump_source[0], 16);
}

TEST(ProgramCache, BumpMappingCanBeDrawnAsPlainTextures) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("RECOMP_GL_NOBUMP", "1", 1);
    setenv("RECOMP_GL_WBUFFER", "0", 1);
    // Stage 1's mode sits in bits 5 to 9. Mode 6 would make it a bump stage that reads stage 0.
    S.shader_stage_program = 6u << 5;
    S.control0 = 1u << 16;
    psh_sync_textures();
    EXPECT_EQ(S.psh.stage_mode[1], 1);
    // With stage 1 turned into a plain 2D stage nobody reads stage 0 as a bump source, so its mark
    // is 0 and not 16.
    EXPECT_EQ(S.psh.bump_source[0], 0);
    EXPECT_EQ(S.psh.w_buffer, 0) << "the switch beats CONTROL0";
}

TEST(ProgramCache, ASourceOfTheAddressRegister) {
    // Builds a slot with only the fields the search looks at. As the rows use them, kind 1 is a
    // temporary, 2 an input and 3 a constant; input matters only for kind 2.
    auto slot = [](int32_t mac, int kind, int reg, int input, int dst, int mask) {
        nv2a_vsh_slot s{};
        s.mac_op = mac;
        s.src[0].kind = uint8_t(kind);
        s.src[0].reg = uint8_t(reg);
        s.input_index = uint8_t(input);
        s.mac_dst = uint8_t(dst);
        s.mac_mask = uint8_t(mask);
        return s;
    };
    struct a0_case {
        const char* what;
        std::vector<nv2a_vsh_slot> slots;
        uint8_t want;
    };
    // The answer is the index of the input that feeds A0, or 0xFF for none. In the third row ARL
    // reads temporary 2; the slot before it writes temporary 4 and is passed over, and the first
    // slot wrote 2 from input 7, which gives 7.
    const a0_case cases[] = {
        {"no ARL", {slot(k_vsh_mac_mov, 2, 0, 3, 1, 8)}, 0xFF},
        {"ARL from an input", {slot(k_vsh_mac_mov, 2, 0, 3, 1, 8), slot(k_vsh_mac_arl, 2, 0, 5, 0, 0)}, 5},
        {"ARL from a temporary an input wrote",
         {slot(k_vsh_mac_mov, 2, 0, 7, 2, 8), slot(k_vsh_mac_mov, 3, 0, 1, 4, 8), slot(k_vsh_mac_arl, 1, 2, 0, 0, 0)},
         7},
        {"the nearest writer reads no input",
         {slot(k_vsh_mac_mov, 2, 0, 7, 2, 8), slot(k_vsh_mac_mov, 3, 0, 0, 2, 8), slot(k_vsh_mac_arl, 1, 2, 0, 0, 0)},
         0xFF},
        {"a writer without a mask writes nothing",
         {slot(k_vsh_mac_mov, 2, 0, 7, 2, 8), slot(k_vsh_mac_mov, 3, 0, 0, 2, 0), slot(k_vsh_mac_arl, 1, 2, 0, 0, 0)},
         7},
        {"from a constant", {slot(k_vsh_mac_arl, 3, 0, 0, 0, 0)}, 0xFF},
    };
    for (const a0_case& c : cases) {
        nv2a_vsh_prog p{};
        p.count = uint32_t(c.slots.size());
        for (size_t i = 0; i < c.slots.size(); i++) p.slots[i] = c.slots[i];
        EXPECT_EQ(nv2a_a0_source(p), c.want) << c.what;
    }
}

TEST(ProgramCache, ADefineGoesAfterTheVersionLineOrFirst) {
    struct splice_case {
        const char* source;
        const char* want;  // null: no text
    };
    // The version directive must stay first in a GLSL text, so the define goes below it. A version
    // line without a line end offers no place for that and gives null.
    const splice_case cases[] = {
        {"#version 330 core\nvoid main(){}\n", "#version 330 core\n#define X 1\nvoid main(){}\n"},
        {"#include <metal_stdlib>\n", "#define X 1\n#include <metal_stdlib>\n"},
        {"#version 330 core", nullptr},
        {"", "#define X 1\n"},
        {nullptr, nullptr},
    };
    for (const splice_case& c : cases) {
        char* got = splice_define(c.source, "#define X 1\n");
        if (c.want) {
            ASSERT_NE(got, nullptr) << c.source;
            EXPECT_STREQ(got, c.want);
        } else {
            EXPECT_EQ(got, nullptr) << (c.source ? c.source : "(null)");
        }
        // The caller owns the spliced text and releases it with free, which also accepts the null
        // of the rows without a text.
        free(got);
    }
}

TEST(ProgramCache, TheDepthSwitchesSpliceTheirDefines) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("RECOMP_GL_ZVIEW", "", 1);
    // The value 0 is what brings in the define for the vertex text; the 1 after NV2A_Z01 is not
    // the variable's own value.
    setenv("RECOMP_GL_Z01", "0", 1);
    recording_gfx rec;
    up(rec);
    rec.script("prog_new", 8);
    // build_program answers the back end's handle, the scripted 8, and not a cache slot.
    EXPECT_EQ(build_program("#version 330 core\nv\n", "#version 330 core\nf\n", "label"), 8u);
    EXPECT_EQ(rec.calls_of("prog_new")[0].text,
              "#version 330 core\n#define NV2A_Z01 1\nv\n|#version 330 core\n#define NV2A_ZVIEW_ON 1\nf\n|label");
}

}  // namespace
