// The Metal back end started on a GPU stand-in of the benchmark's own, with
// the stand-in's recording off: how a Metal benchmark begins.
#pragma once

#include "host/metal.h"
#include "render/mtl_backend.h"

#include <cstdio>

namespace vlyn_bench {

// The device (kept for the process), or null with a line naming the
// program when the back end did not start.
inline host_mtl_device* start_metal(const char* program) {
    auto* dev = new host_mtl_device("bench GPU", host_mtl_caps{});
    host_mtl_set_system_device(dev);
    if (nv2a_gfx_metal()->init() != 1) {
        fprintf(stderr, "%s: the Metal back end did not start\n", program);
        return nullptr;
    }
    dev->set_recording(false);
    return dev;
}

}  // namespace vlyn_bench
