/*
 * Holds one pending photo request and one pending map request, each in an atomic slot where a
 * newer request replaces one not yet taken.
 */
#include "window/overlay.h"

std::atomic<uint32_t> g_photo_request{0};
std::atomic<int32_t> g_map_request{0};

uint32_t nv_window_take_photo_request() { return g_photo_request.exchange(0, std::memory_order_acq_rel); }
int32_t nv_window_take_map_request() { return g_map_request.exchange(0, std::memory_order_acq_rel); }
void nv_window_request_photo() { g_photo_request.store(1, std::memory_order_release); }
void nv_window_request_map(int32_t value) { g_map_request.store(value, std::memory_order_release); }
