#include "patches/middleware.h"

namespace {

uint32_t s_sound_updates;

}  // namespace

uint32_t vlyn_sound_updates() { return s_sound_updates; }
