// The shader cache: what the translators and the platform's compiler
// produced in earlier runs, kept in four record files in the save folder's
// "shaders" folder, and the catalogue of NV2A states the programs are made
// from. Two halves, opened separately and never closed: the program half
// (programs, recipes and compiled binaries of one back end's tag) and the
// state half (the back-end-neutral states of "states-v1.dat" and the seeds).
// Every text and byte block handed out stays valid until the process ends.
// All operations are safe from any thread.
#pragma once

#include "gpu/nv2a_hooks.h"

#include <cstddef>
#include <cstdint>

// The program key of a vertex and a fragment text (a null text counts as
// empty); never 0.
uint64_t nv2a_sc_key(const char* vertex, const char* fragment);

// Program half.
// Opens "programs-<tag>.dat" and "recipes-<tag>.dat" in the folder
// (created when missing), reading and repairing both; 1 when open. Once
// open, every later call answers 1 whatever its arguments.
int nv2a_sc_open(const char* folder, const char* tag);
int nv2a_sc_is_open();
int nv2a_sc_count();
// Entry n of the program list; the texts belong to the cache.
int nv2a_sc_entry(int n, uint64_t* key, const char** vertex, const char** fragment);
void nv2a_sc_add(uint64_t key, const char* vertex, const char* fragment);
void nv2a_sc_recipe_add(uint64_t key, int32_t recipe);
// Up to capacity recipes of the key in recorded order; their count.
int nv2a_sc_recipes(uint64_t key, int32_t* out, int capacity);
// Opens the binaries file of the driver identity string; 1 when open.
int nv2a_sc_bin_open(const char* driver);
int nv2a_sc_bin_has(uint64_t key);
// The recorded blob (the caller frees it with free()), or null when none is
// recorded or its bytes no longer match.
uint8_t* nv2a_sc_bin_get(uint64_t key, uint32_t* length, int32_t* format);
// Records a binary; 1 when it was written, 0 when it was refused (a bad
// length, the file closed, past its size limit or after a write error).
int nv2a_sc_bin_put(uint64_t key, const void* blob, uint32_t length, int32_t format);
void nv2a_sc_bin_drop(uint64_t key);
// Programs known, binaries known, programs added in this run; each out may
// be null.
void nv2a_sc_stats(int* programs, int* binaries, int* added);

// State half.
// Opens "states-v1.dat" in the folder, reading and repairing it; whether
// it is open for appending (the half is open in memory either way).
int nv2a_sc_states_open(const char* folder);
// Parses state records into memory only (the built-in seed, a seed file).
void nv2a_sc_states_add_blob(const uint8_t* data, size_t length);
int nv2a_sc_states_count();
int nv2a_sc_states_local();
int nv2a_sc_state_get(int n, uint32_t* state_id, int* kind, const uint8_t** vertex_bytes, uint32_t* vertex_length,
                      const uint8_t** combiner_bytes, uint32_t* combiner_length);
int nv2a_sc_state_recipes(uint32_t state_id, int32_t* out, int capacity);
void nv2a_sc_state_note(uint32_t state_id, int kind, const uint8_t* vertex_bytes, uint32_t vertex_length,
                        const uint8_t* combiner_bytes, uint32_t combiner_length);
void nv2a_sc_state_recipe(uint32_t state_id, int32_t recipe);

// Fills the shader-cache slots of the graphics core's shader services.
void nv2a_sc_fill_services(nv2a_shader_services* services);
