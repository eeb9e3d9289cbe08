// What the Metal back end's presentation shares with the rest of it: the
// device, the queue and the present pipeline for the presenter thread, and
// the frame's steps for the GPU thread's present.
#pragma once

#include <cstdint>

class host_mtl_command_buffer;
class host_mtl_device;
class host_mtl_pipeline;
class host_mtl_queue;
class host_mtl_sampler;
class host_mtl_texture;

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
