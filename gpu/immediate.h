// Immediate-mode vertices: attributes sent one method at a time between a
// begin and its end. Each completed position stores a copy of all sixteen
// current attributes; the end turns the stored vertices into one inline
// batch for the ordinary draw pipeline. GPU thread only.
#pragma once

#include "gpu/kelvin_state.h"

#include <cstdint>

inline constexpr uint32_t k_imm_max = 2048;
inline constexpr uint32_t k_imm_kinds_max = 48;

// The vertex store: k_imm_max vertices of 16 attributes x 4 floats (as words).
extern uint32_t g_imm[k_imm_max][k_gl_attrs][4];
// Set while an immediate primitive is being drawn.
extern bool g_imm_drawing;

// Stores one vertex of the current attribute values (nothing outside a
// begin, or with RECOMP_GL_IMMEDIATE=0).
void imm_emit();

// The primitive kinds seen so far (their count), and the count of one.
uint32_t imm_kinds_seen();
unsigned long imm_kind_count(uint32_t kind);
