// Recorders for hunting memory corruption and bad maths in the translated
// game. The store watch keeps two guest address ranges under watch and
// collects, for the stores that fall into them, which host code wrote and
// where. Three call-site statistics collect, per guest call site, the
// inputs and results of the game's inverse trigonometry, rotations and
// three-component vectors, with counts of values out of their domain. Each
// recorder keeps its table under a lock of its own and prints a summary at
// most every few seconds; none changes what the game computes, except the
// optional zeroing of the wheel triple (RECOMP_ZERO_WHEEL).
#pragma once

#include <atomic>
#include <cstdint>

// The watched ranges (a span of 0: not armed). Range 1 comes from
// RECOMP_WATCH (or the draw pipeline's RECOMP_WATCH_SINTAB), range 2 from
// RECOMP_WATCH2 or the wheel triple's first bad value.
extern std::atomic<uint32_t> g_recomp_watch_lo, g_recomp_watch_span;
extern std::atomic<uint32_t> g_recomp_watch2_lo, g_recomp_watch2_span;

// Static initialiser (before main): RECOMP_WATCH and RECOMP_WATCH2, each a
// low address and, after a ':', a length (decimal, 0x hexadecimal or
// leading-0 octal).
void watch_init();

// One store of n bytes at guest address that falls into a watched range;
// the writer is the host code the call returns to.
void recomp_watch_hit(uint32_t address, uint32_t bytes);

// Inverse trigonometry at a guest call site: kind 0 asin, 1 acos, 2 atan2,
// the resulting angle (in the console's 16-bit units) and the inputs.
void recomp_trig_log(int kind, int32_t angle, uint32_t site, float x, float y);
// A rotation about axis 0, 1 or 2 (X, Y, Z) by angle at a guest call site.
void recomp_rot_log(int axis, int32_t angle, uint32_t site);
// The three-component vector of i32 at guest address at a guest call site.
void recomp_zyx_log(uint32_t address, uint32_t site);
