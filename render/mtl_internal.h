// What the Metal back end's files share: the device, frames, passes,
// targets, textures and the report (mtl_backend.cpp); programs, pipelines,
// uniforms and the warm-up (mtl_prog.cpp); state, vertices and the draw
// (mtl_draw.cpp); SMAA (mtl_smaa.cpp); and, below the namespace, what presentation
// (mtl_present.cpp) takes of the device, the queue and the frame's steps.
// Everything runs on the GPU thread but the presenter thread, the warm-up's
// workers (which touch only the warm caches, the device and the shader
// cache) and the completion handlers.
//
// The shared state lives in the namespace mtlx, so its names (g_prog,
// g_samples, g_cur_rt, ...) never meet the graphics core's or the OpenGL
// back end's globals of the same names.
#pragma once

#include "gpu/nv2a_gfx.h"

#include <cstdint>

class host_mtl_buffer;
class host_mtl_command_buffer;
class host_mtl_depth_stencil;
class host_mtl_device;
class host_mtl_function;
class host_mtl_pipeline;
class host_mtl_queue;
class host_mtl_render_encoder;
class host_mtl_sampler;
class host_mtl_texture;

namespace mtlx {

// The vertex function's attribute table (vertex buffer 3), read there as
// Nv2aAttrTable.
struct Nv2aMslAttrTable {
    uint32_t stride;  // floats per vertex
    uint32_t mask;    // bit i: attribute i comes from the vertex array
    uint32_t zero[2];
    uint32_t off[16];    // attribute i's first float within a vertex
    float value[16][4];  // attribute i for the whole draw otherwise
};
static_assert(sizeof(Nv2aMslAttrTable) == 336, "the vertex function's layout");

// What the open encoder was last given; unknown values are sent again.
struct encoder_record {
    host_mtl_pipeline* pipeline;
    host_mtl_depth_stencil* depth_stencil;
    int cull, winding, clip;
    float bias, slope;
    uint32_t stencil_ref;
    uint32_t scissor[4];
    host_mtl_buffer* vbuf;
    uint32_t voff;
    host_mtl_buffer* cbuf;
    uint32_t coff;
    uint32_t tex[4];
    bool known;
};

struct statistics {
    uint64_t draws, passes, frames;
    uint32_t programs, pipelines, textures;
    double compile_ms, pipeline_ms, slowest_ms;
    uint64_t load_clears, drawn_clears;
    uint32_t copies, read_backs;
    double wait_ms;
};

// Kept by mtl_backend.cpp.
extern host_mtl_device* g_dev;
extern host_mtl_render_encoder* g_enc;
extern uint32_t g_samples;
extern statistics g_stats;
extern encoder_record E;
extern float g_consts[192][4];
extern bool g_consts_dirty;  // the constants are in this frame's arena
extern host_mtl_buffer* g_consts_buf;
extern uint32_t g_consts_off;
extern float g_generic[16][4];
extern Nv2aMslAttrTable g_attr;
extern host_mtl_buffer* g_vbuf;
extern uint32_t g_voff;
extern uint8_t* g_vu;
extern uint8_t* g_fu;
extern uint32_t g_vu_size, g_fu_size;
extern uint32_t g_bound[4];
extern host_mtl_texture* g_black;
extern host_mtl_sampler* g_black_smp;

void frame_begin();
int enc_begin();
void* arena_alloc(uint32_t length, host_mtl_buffer** buffer, uint32_t* offset);
// The current target's size; false without a live one.
bool current_target_size(uint32_t* width, uint32_t* height);
// A live texture handle's texture and sampler; false otherwise.
bool texture_of(uint32_t handle, host_mtl_texture** texture, host_mtl_sampler** sampler);
// A live target's colour texture, size and SMAA output flag; false otherwise.
bool target_facts(uint32_t target, host_mtl_texture** colour, uint32_t* width, uint32_t* height, bool* smaa_output);
uint32_t target_new(uint32_t width, uint32_t height, bool smaa);
void mtl_target_free(uint32_t target);
// Pending clears carried out when the target is the current one, the open
// encoder ended and the encoder record forgotten.
void close_passes_of(uint32_t target);
void forget_encoder_record();

// Kept by mtl_prog.cpp.
extern uint32_t g_cur_prog;
bool prog_live(uint32_t program);
// The pipeline for the current program and a recipe; null skips the draw.
host_mtl_pipeline* pso_for(int32_t recipe);
uint32_t live_programs();
// The shader cache's line of the report, once its program half is open.
void report_shaders();
// Warm-up workers still running.
int warm_running();

uint32_t mtl_prog_new(const char* vertex, const char* fragment, const char* description);
void mtl_prog_free(uint32_t program);
int mtl_prog_uses(uint32_t program, uint32_t row);
void mtl_prog_use(uint32_t program);
void mtl_uniform_f(uint32_t row, const float* values, uint32_t count);
void mtl_uniform_i(uint32_t row, int32_t value);
void mtl_cache_open(const char* folder, const char* tag);

// Kept by mtl_draw.cpp.
void mtl_texture(uint32_t stage, uint32_t texture);
void mtl_state(const nv2a_render_state* state);
void mtl_state_invalidate();
void mtl_vertices(const float* data, uint32_t count, uint32_t floats_per_vertex,
                  const int32_t offsets[k_nv2a_attributes], uint32_t constant_mask,
                  const float constants[k_nv2a_attributes][4]);
void mtl_draw(uint32_t mode, uint32_t count);

// Kept by mtl_smaa.cpp.
uint32_t mtl_target_smaa(uint32_t target);
uint64_t smaa_frames();

}  // namespace mtlx

// Made by mtl_init and kept for the run; any thread once it has returned.
host_mtl_device* mtl_device();
host_mtl_queue* mtl_queue();
host_mtl_pipeline* mtl_present_pipeline();
host_mtl_sampler* mtl_linear_clamp();

// GPU thread. Clears pending on the live current target carried out, the
// open encoder ended and the encoder record forgotten.
void mtl_close_passes();
// A live target's colour texture; null otherwise.
host_mtl_texture* mtl_target_colour(uint32_t target);
// The frame begun: its command buffer, null when none could be made.
host_mtl_command_buffer* mtl_frame_buffer();
// The frame's command buffer committed with the end of the frame, not
// waited for; the frame counted in the report.
void mtl_end_frame();

// The table's present and the report's window lines.
void mtl_present(uint32_t target, uint32_t width, uint32_t height);
void mtl_present_report();
