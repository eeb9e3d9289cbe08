// The Metal back end: the operations table "metal" (MSL, targets stored top
// row first) on the system's default Metal device (host/metal here). Its
// foundation: the device and queue, the utility shaders (clears and the
// present blit), three frames in flight with a per-frame upload arena, the
// command buffer and render pass that draws and clears go into, targets,
// textures, samplers, clears and read-backs; programs, pipelines and their
// warm-up from the shader cache, uniforms, and the draw (mtl_prog.cpp,
// mtl_draw.cpp), and SMAA over the shown frame (mtl_smaa.cpp).
#pragma once

#include "gpu/nv2a_gfx.h"

#include <cstdint>

class host_mtl_buffer;
class host_mtl_device;
class host_mtl_function;
class host_mtl_pipeline;
class host_mtl_queue;
class host_mtl_sampler;
class host_mtl_texture;

// The constant table.
const nv2a_gfx* nv2a_gfx_metal();

// What tests look at inside the back end (GPU thread only).
struct mtl_probe_arena {
    uint32_t chunks;      // chunk buffers made for the slot
    uint32_t index;       // the chunk in use
    uint32_t used;        // bytes used in it
    uint64_t frame;       // bytes handed out in this frame
    uint64_t length[16];  // each chunk's length
};
mtl_probe_arena mtl_probe_arena_of(int slot);
int mtl_probe_frame_slot();
bool mtl_probe_frame_open();
uint64_t mtl_probe_arena_peak();
// The back end's own steps.
void mtl_probe_frame_begin();
int mtl_probe_enc_begin();
void* mtl_probe_arena_alloc(uint32_t length, host_mtl_buffer** buffer, uint32_t* offset);
// Signals of the frame semaphore so far (any thread may have given them).
uint64_t mtl_probe_frame_signals();
host_mtl_queue* mtl_probe_queue();
host_mtl_device* mtl_probe_device();
// A texture handle's texture and sampler (null when not live).
host_mtl_texture* mtl_probe_texture(uint32_t handle);
host_mtl_sampler* mtl_probe_sampler(uint32_t handle);
// A target's textures: 0 colour (the resolved one), 1 depth-stencil, 2 and
// 3 the multisample colour and depth-stencil.
host_mtl_texture* mtl_probe_target_texture(uint32_t target, int which);
host_mtl_sampler* mtl_probe_sampler_for(const nv2a_tex_params* params);  // one reference for the caller
uint32_t mtl_probe_samplers_cached();
host_mtl_pipeline* mtl_probe_clear_pso(int index);
uint32_t mtl_probe_pending_clear();
uint32_t mtl_probe_current_target();
// A stage's texture as a draw sets it, and the encoder record's view of
// the fragment slot (k_mtl_unknown once forgotten).
void mtl_probe_bind_stage(uint32_t stage, uint32_t texture);
uint32_t mtl_probe_stage(uint32_t stage);
uint32_t mtl_probe_encoder_slot(uint32_t slot);
constexpr uint32_t k_mtl_unknown = 0xFFFFFFFFu;
// The uniform staging block of a stage (0 vertex, 1 fragment) and its size.
const uint8_t* mtl_probe_staging(int stage, uint32_t* size);

// Programs, pipelines and the warm-up.
uint32_t mtl_probe_current_program();
uint32_t mtl_probe_program_generation(uint32_t program);
uint64_t mtl_probe_program_mask(uint32_t program);
uint32_t mtl_probe_program_state(uint32_t program);
host_mtl_function* mtl_probe_program_function(uint32_t program, int fragment);
uint64_t mtl_probe_use_mask(const char* vertex, const char* fragment);
struct mtl_probe_warm {
    int functions, pipelines;  // entries of the two warm caches
    uint32_t warm_hits, keep_hits, warm_pso_hits, keep_pso_hits;
    int running, built, built_psos;
};
mtl_probe_warm mtl_probe_warm_counts();
// A key's origin in the function warm cache, -1 when absent.
int mtl_probe_warm_origin(uint64_t key);
bool mtl_probe_warm_has(uint64_t key);
// The pipeline of the current program and a recipe, and the descriptor a
// recipe makes (without functions).
host_mtl_pipeline* mtl_probe_pso_for(int32_t recipe);
struct host_mtl_pipeline_desc mtl_probe_pso_desc(int32_t recipe);
// Every pipeline key gets one home slot and the probe stops there.
void mtl_probe_pso_one_home(bool on);
// The warm-up worker (0 or 1) that cannot start; -1 none.
void mtl_probe_refuse_worker(int which);

// The draw.
struct mtl_probe_fan {
    host_mtl_buffer* buffer;
    uint32_t vertices;
};
mtl_probe_fan mtl_probe_fan_buffer();
uint32_t mtl_probe_depth_stencils_cached();
// The 192 constants as uniform_f left them, and whether this frame's arena
// holds them; the attribute table of the last vertices (336 bytes).
const float* mtl_probe_constants(bool* in_arena);
const uint8_t* mtl_probe_attr_table();
// The recipe and depth-stencil descriptor (and its cache key) a render
// state makes; the opaque black texture and sampler of empty stages.
int32_t mtl_probe_recipe(const nv2a_render_state* state);
struct host_mtl_depth_stencil_desc mtl_probe_depth_stencil_desc(const nv2a_render_state* state);
uint64_t mtl_probe_depth_stencil_key(const nv2a_render_state* state);
host_mtl_texture* mtl_probe_black();
host_mtl_sampler* mtl_probe_black_sampler();
// Draws issued so far.
uint64_t mtl_probe_draws();

// SMAA: the pipelines (without references) with their size and the width of
// a build in flight, as the completion handler left them; the GPU thread's
// lookup textures, images, output target with its size, and frames smoothed;
// whether SMAA failed for good.
struct mtl_probe_smaa_state {
    host_mtl_pipeline* pso[3];
    uint32_t built_width, built_height, building_width;
    host_mtl_texture* area;
    host_mtl_texture* search;
    host_mtl_texture* edges;
    host_mtl_texture* weights;
    uint32_t output, width, height;
    uint64_t frames;
    bool bad;
};
mtl_probe_smaa_state mtl_probe_smaa();
// Called on the GPU thread as soon as a frame has taken its pipelines
// (null: nothing).
void mtl_probe_smaa_taken_hook(void (*hook)());
