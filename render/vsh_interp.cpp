// The vertex-program interpreter and listing: diagnostics only, never on
// the path of a draw.
#include "host/switches.h"
#include "render/shader_text.h"
#include "render/vsh_emit.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

// Runs a decoded vertex program on the CPU for one vertex, and separately prints such a program as
// text. Both interpreter entry points go through run, which steps a fresh machine over the slots:
// read_src fetches three operands, mac_result and ilu_result compute, and write_masked stores into
// temporaries and outputs. Beyond the position handed back to the caller, a run leaves its outputs
// in globals that the next run overwrites, so read them before running again. The A0 recording
// also passes through globals, which must be set before run and cleared after it. The listing uses
// none of this state.
float g_interp_out[16][4];
// Bit i is set when the last run wrote output i. A clear bit means g_interp_out[i] still holds the
// starting value (0, 0, 0, 1).
uint16_t g_interp_written;
int g_a0_n;

namespace {

// The A0 recording of the run in progress; cleared whenever a run ends so
// that no later run writes through a caller's old array.
int32_t* g_a0_out;
// Room in g_a0_out, in entries. run stops recording once g_a0_n reaches it, though A0 itself keeps
// changing.
int g_a0_max;

struct vec {
    float v[4];
};

// Indexed by the four-bit MAC opcode. The two "?" entries fill the table to 16, so a masked opcode
// cannot index past its end.
const char* const k_mac_names[16] = {"NOP", "MOV", "MUL", "ADD", "MAD", "DP3", "DPH", "DP4",
                                     "DST", "MIN", "MAX", "SLT", "SGE", "ARL", "?",   "?"};
const char* const k_ilu_names[8] = {"NOP", "MOV", "RCP", "RCC", "RSQ", "EXP", "LOG", "LIT"};

// Gives null both for addresses past 15 and for gaps in the table, so callers need a fallback
// text. Address 9 gives oT0, address 1 gives null.
const char* output_name(unsigned address) {
    static const char* const k_names[16] = {"oPos", nullptr, nullptr, "oD0", "oD1", "oFog",  "oPts",  "oB0",
                                            "oB1",  "oT0",   "oT1",   "oT2", "oT3", nullptr, nullptr, nullptr};
    return address < 16 ? k_names[address] : nullptr;
}

// The registers of one run. Temporaries start at zero and outputs at (0, 0, 0, 1), so a program
// that writes only part of an output leaves defaults in the rest. Temporary 12 shares storage with
// o[0], so a position written earlier can be read back as a source.
struct machine {
    vec R[12];
    vec o[16];
    int32_t A0 = 0;
    uint16_t written = 0;

    machine() {
        memset(R, 0, sizeof R);
        for (vec& r : o) r = {{0, 0, 0, 1}};
    }
    // Temporary r: oPos for 12, R[r mod 12] otherwise (13-15 do not exist).
    vec& temp(unsigned r) { return r == 12 ? o[0] : R[r % 12]; }
};

// Fetches one operand: pick the register, then swizzle, then negate. The input and constant
// indices belong to the slot, not the source, so two sources of kind 2 in one slot read the same
// attribute and can differ only in swizzle and sign.
vec read_src(machine& m, const nv2a_vsh_slot& slot, int which, const float inputs[16][4],
             const float constants[192][4]) {
    const nv2a_vsh_src& src = slot.src[which];
    vec raw{{0, 0, 0, 0}};  // kind 0 reads as zero
    switch (src.kind) {
    case 1: raw = m.temp(src.reg); break;
    case 2: memcpy(raw.v, inputs[slot.input_index & 15], sizeof raw.v); break;
    case 3: {
        // Summed in 64 bits because floor_to_int can leave A0 at INT32_MAX, where a 32-bit sum
        // would overflow. The result is then clamped to the 192 constants: 190 with A0 = 5 gives
        // 195 and reads 191, while 3 with A0 = -10 gives -7 and reads 0.
        int64_t index = int64_t(slot.const_index) + (slot.a0_rel ? m.A0 : 0);
        index = index < 0 ? 0 : index > 191 ? 191 : index;
        memcpy(raw.v, constants[index], sizeof raw.v);
        break;
    }
    default: break;
    }
    vec out;
    for (int c = 0; c < 4; c++) {
        // Copies from raw to a separate out, since swizzling in place would read components
        // already overwritten.
        out.v[c] = raw.v[src.swz[c] & 3];
        if (src.negate) out.v[c] = -out.v[c];
    }
    return out;
}

vec splat(float f) { return {{f, f, f, f}}; }

// floor(x) as a whole number: a value past the 32-bit range stays at its
// end and NaN reads as 0 (a float-to-int conversion out of range is
// undefined in C++, and a guest program may well compute one).
int32_t floor_to_int(float x) {
    if (std::isnan(x)) return 0;
    const float f = std::floor(x);
    // The bound is 2 to the 31st, which a float holds exactly; INT32_MAX has no exact float. The
    // lower test is strict because -2147483648 itself converts. Flooring rounds downwards, so -0.5
    // gives -1.
    if (f >= 2147483648.0f) return INT32_MAX;
    if (f < -2147483648.0f) return INT32_MIN;
    return int32_t(f);
}

// Computes all four components; the destination mask is applied later by write_masked. ADD takes A
// and C, not B, and the listing follows the same rule. Opcodes without a case give zero, and run
// takes ARL's value straight from A.
vec mac_result(int op, const vec& A, const vec& B, const vec& C) {
    vec r = splat(0);
    const float a3 = A.v[0] * B.v[0] + A.v[1] * B.v[1] + A.v[2] * B.v[2];
    for (int c = 0; c < 4; c++) {
        const float a = A.v[c], b = B.v[c];
        switch (op) {
        case k_vsh_mac_mov: r.v[c] = a; break;
        case k_vsh_mac_mul: r.v[c] = a * b; break;
        case k_vsh_mac_add: r.v[c] = a + C.v[c]; break;
        case k_vsh_mac_mad: r.v[c] = a * b + C.v[c]; break;
        case k_vsh_mac_dp3: r.v[c] = a3; break;
        case k_vsh_mac_dph: r.v[c] = a3 + B.v[3]; break;
        case k_vsh_mac_dp4: r.v[c] = a3 + A.v[3] * B.v[3]; break;
        // The comparison is false when either side is NaN, so MIN and MAX then return b: a NaN in
        // A is dropped, a NaN in B is kept.
        case k_vsh_mac_min: r.v[c] = a < b ? a : b; break;
        case k_vsh_mac_max: r.v[c] = a > b ? a : b; break;
        case k_vsh_mac_slt: r.v[c] = a < b ? 1.0f : 0.0f; break;
        case k_vsh_mac_sge: r.v[c] = a >= b ? 1.0f : 0.0f; break;
        default: break;
        }
    }
    // DST differs in each component, so it is built whole after the loop, where it fell to the
    // default case.
    if (op == k_vsh_mac_dst) r = {{1.0f, A.v[1] * B.v[1], A.v[2], B.v[3]}};
    return r;
}

// Works on C alone. Apart from MOV and LIT, the operations read only its first component and
// repeat the result in all four.
vec ilu_result(int op, const vec& C) {
    const float c = C.v[0];
    const bool zero_or_nan = c == 0.0f || std::isnan(c);
    switch (op) {
    case k_vsh_ilu_mov: return C;
    case k_vsh_ilu_rcp: return splat(c == 0.0f ? 0.0f : 1.0f / c);
    // Near zero the reciprocal is held at a finite limit that keeps the sign: 1e-25 gives
    // 1.8446748e19 and -1e-25 gives its negative. Zero and NaN must be caught first, as NaN would
    // fail both comparisons and come out as NaN.
    case k_vsh_ilu_rcc:
        if (zero_or_nan) return splat(0);
        if (c > 0) return splat(c < 5.42101e-20f ? 1.8446748e19f : 1.0f / c);
        return splat(c > -5.42101e-20f ? -1.8446748e19f : 1.0f / c);
    // The magnitude is used, so -4 gives 0.5 instead of NaN. LOG does the same: -8 gives 3.
    case k_vsh_ilu_rsq: return splat(zero_or_nan ? 0.0f : 1.0f / std::sqrt(std::fabs(c)));
    case k_vsh_ilu_exp: return splat(std::exp2(c));
    case k_vsh_ilu_log: return splat(zero_or_nan ? -3.4e38f : std::log2(std::fabs(c)));
    // The power is computed as exp2(p * log2(y)), with the exponent limited and y kept from
    // falling below 1e-30. For x = 0.5, y = 0.5, w = 2 this is exp2(2 * -1) = 0.25, so the result
    // is (1, 0.5, 0.25, 1). With x at or below zero it is (1, 0, 0, 1).
    case k_vsh_ilu_lit: {
        float specular = 0;
        if (c > 0 && C.v[1] > 0) {
            const float p = C.v[3] < -127.9961f ? -127.9961f : C.v[3] > 127.9961f ? 127.9961f : C.v[3];
            specular = std::exp2(p * std::log2(C.v[1] > 1e-30f ? C.v[1] : 1e-30f));
        }
        return {{1.0f, c > 0 ? c : 0.0f, specular, 1.0f}};
    }
    default: return splat(0);
    }
}

// The highest mask bit is x: 8 is x, 4 y, 2 z and 1 w. Mask 0xA therefore writes x and z and
// leaves y and w as they were.
void write_masked(vec& to, const vec& from, unsigned mask) {
    for (int c = 0; c < 4; c++)
        if (mask & (8u >> c)) to.v[c] = from.v[c];
}

bool trace_on() {
    // Looked up once, at the first run; changing the switch later has no effect on this process.
    static const bool on = switch_present("RECOMP_GL_INTERP_TRACE");
    return on;
}
int s_traced_runs;

char kind_letter(uint8_t kind) { return "-Rvc"[kind & 3]; }
// The register number for the trace. For a constant it is the slot's own index, before A0 is added
// or the range clamped.
unsigned src_index(const nv2a_vsh_slot& slot, int which) {
    const nv2a_vsh_src& s = slot.src[which];
    return s.kind == 1 ? s.reg : s.kind == 2 ? slot.input_index : s.kind == 3 ? unsigned(slot.const_index) : 0;
}

// Returns 1 if any component of the position was written, through output 0 or temporary 12, and 0
// otherwise. The position is copied to out in both cases.
int run(const nv2a_vsh_prog* prog, const float inputs[16][4], const float constants[192][4], float out[4]) {
    machine m;
    const bool trace = trace_on() && s_traced_runs < 2;
    if (trace) s_traced_runs++;
    // A null program counts as zero slots: the loop is skipped, the outputs keep their defaults
    // and the result is 0.
    const uint32_t count = prog ? (prog->count < k_nv2a_vsh_slots ? prog->count : k_nv2a_vsh_slots) : 0;
    // Each unit's last result: a slot whose output takes a unit that does
    // nothing there takes what that unit computed last (zero at the start),
    // as the shader texts do.
    vec mac = splat(0), ilu = splat(0);
    for (uint32_t i = 0; i < count; i++) {
        const nv2a_vsh_slot& slot = prog->slots[i];
        // Both units read before either writes, as the hardware does.
        const vec A = read_src(m, slot, 0, inputs, constants), B = read_src(m, slot, 1, inputs, constants),
                  C = read_src(m, slot, 2, inputs, constants);
        if (slot.mac_op != 0) mac = mac_result(slot.mac_op, A, B, C);
        if (slot.ilu_op != 0) ilu = ilu_result(slot.ilu_op, C);
        if (slot.mac_op == k_vsh_mac_arl) {
            // A0 changes only after this slot's operands were read, so a relative constant in the
            // same slot still uses the old A0.
            m.A0 = floor_to_int(A.v[0]);
            if (g_a0_out && g_a0_n < g_a0_max) g_a0_out[g_a0_n++] = m.A0;
        } else if (slot.mac_op != 0 && slot.mac_op < 14) {
            if (slot.mac_mask) {
                write_masked(m.temp(slot.mac_dst), mac, slot.mac_mask);
                if (slot.mac_dst == 12) m.written |= 1;
            }
        }
        // Written after the MAC result, so the ILU wins where both name the same temporary and
        // component. The output write below comes later still, and wins over both when temporary
        // 12 and output 0 meet.
        if (slot.ilu_op != 0 && slot.ilu_mask) {
            write_masked(m.temp(slot.ilu_dst), ilu, slot.ilu_mask);
            if (slot.ilu_dst == 12) m.written |= 1;
        }
        const vec& result = slot.out_ilu ? ilu : mac;
        // The constants are read-only here, so a result aimed at them is counted and not stored.
        if (slot.out_mask && !slot.out_reg) {
            g_vsh_const_writes.fetch_add(1, std::memory_order_relaxed);
        } else if (slot.out_reg && slot.out_mask && slot.out_addr < 16) {
            write_masked(m.o[slot.out_addr], result, slot.out_mask);
            m.written |= uint16_t(1u << slot.out_addr);
        }
        if (trace) {
            fprintf(stderr,
                    "  [I] %2d mac=%d ilu=%d  out=%s%u mask=%X macmask=%X->R%u ilumask=%X->R%u  A=%c%u(%.3f %.3f %.3f "
                    "%.3f)  B=%c%u(%.3f %.3f %.3f %.3f)  C=%c%u(%.3f %.3f %.3f %.3f)  => (%.3f %.3f %.3f %.3f)\n",
                    int(i), int(slot.mac_op), int(slot.ilu_op), slot.out_reg ? "o" : "R", unsigned(slot.out_addr),
                    unsigned(slot.out_mask), unsigned(slot.mac_mask), unsigned(slot.mac_dst), unsigned(slot.ilu_mask),
                    unsigned(slot.ilu_dst), kind_letter(slot.src[0].kind), src_index(slot, 0), double(A.v[0]),
                    double(A.v[1]), double(A.v[2]), double(A.v[3]), kind_letter(slot.src[1].kind), src_index(slot, 1),
                    double(B.v[0]), double(B.v[1]), double(B.v[2]), double(B.v[3]), kind_letter(slot.src[2].kind),
                    src_index(slot, 2), double(C.v[0]), double(C.v[1]), double(C.v[2]), double(C.v[3]),
                    double(result.v[0]), double(result.v[1]), double(result.v[2]), double(result.v[3]));
        }
        if (slot.final) {
            if (trace)
                fprintf(stderr, "  [I] --- end of program, oPos = (%.3f %.3f %.3f %.3f) ---\n", double(m.o[0].v[0]),
                        double(m.o[0].v[1]), double(m.o[0].v[2]), double(m.o[0].v[3]));
            break;
        }
    }
    memcpy(out, m.o[0].v, sizeof m.o[0].v);
    for (int r = 0; r < 16; r++) memcpy(g_interp_out[r], m.o[r].v, sizeof m.o[r].v);
    g_interp_written = m.written;
    return m.written & 1;
}

void list_src(sb& s, const nv2a_vsh_slot& slot, int which) {
    const nv2a_vsh_src& src = slot.src[which];
    if (src.negate) sb_text(s, "-");
    switch (src.kind) {
    case 3:
        if (slot.a0_rel)
            sb_add(s, "c[A0+%d]", int(slot.const_index));
        else
            sb_add(s, "c[%d]", int(slot.const_index));
        break;
    case 2: sb_add(s, "v%u", unsigned(slot.input_index)); break;
    case 1: sb_add(s, "R%u", unsigned(src.reg)); break;
    default: sb_text(s, "0"); break;
    }
    // The identity swizzle is left out; any other is spelled in full, so four copies of x print as
    // .xxxx.
    if (!(src.swz[0] == 0 && src.swz[1] == 1 && src.swz[2] == 2 && src.swz[3] == 3))
        sb_add(s, ".%c%c%c%c", "xyzw"[src.swz[0] & 3], "xyzw"[src.swz[1] & 3], "xyzw"[src.swz[2] & 3],
               "xyzw"[src.swz[3] & 3]);
}

}  // namespace

int nv2a_vsh_interp(const nv2a_vsh_prog* prog, const float inputs[16][4], const float constants[192][4], float out[4]) {
    return run(prog, inputs, constants, out);
}

// Records the value of A0 after each ARL and returns how many were stored, at most max: six ARLs
// with max 4 return 4. A null out or a max of zero or less records nothing, though the program
// still runs and updates the output globals.
int nv2a_vsh_interp_a0(const nv2a_vsh_prog* prog, const float inputs[16][4], const float constants[192][4],
                       int32_t* out, int max) {
    g_a0_out = out;
    g_a0_max = out && max > 0 ? max : 0;
    g_a0_n = 0;
    float scratch[4];
    run(prog, inputs, constants, scratch);
    const int n = g_a0_n;
    g_a0_out = nullptr;
    g_a0_max = 0;
    return n;
}

// Prints one line per slot, with the MAC part, the ILU part joined by a plus sign, then the
// output. Returns 0 without touching the buffer when there is no program, no slot or no room.
int nv2a_vsh_disasm(const nv2a_vsh_prog* prog, char* buffer, int capacity) {
    if (!prog || prog->count == 0 || !buffer || capacity <= 0) return 0;
    sb s(buffer, size_t(capacity));
    const uint32_t count = prog->count < k_nv2a_vsh_slots ? prog->count : k_nv2a_vsh_slots;
    char m[6];
    for (uint32_t i = 0; i < count; i++) {
        const nv2a_vsh_slot& slot = prog->slots[i];
        sb_add(s, "%3d: ", int(i));
        const int mac = slot.mac_op & 15;
        if (mac != 0) {
            sb_add(s, "%s ", k_mac_names[mac]);
            if (slot.mac_mask) sb_add(s, "R%u%s, ", unsigned(slot.mac_dst), emit_mask(slot.mac_mask, m));
            list_src(s, slot, 0);
            if (mac != k_vsh_mac_mov && mac != k_vsh_mac_arl) {
                sb_text(s, ", ");
                // ADD's second operand is source C, as in mac_result; the other two-operand
                // opcodes use B.
                list_src(s, slot, mac == k_vsh_mac_add ? 2 : 1);
                if (mac == k_vsh_mac_mad) {
                    sb_text(s, ", ");
                    list_src(s, slot, 2);
                }
            }
        }
        const int ilu = slot.ilu_op & 7;
        if (ilu != 0) {
            if (mac != 0) sb_text(s, "  + ");
            sb_add(s, "%s ", k_ilu_names[ilu]);
            if (slot.ilu_mask) sb_add(s, "R%u%s, ", unsigned(slot.ilu_dst), emit_mask(slot.ilu_mask, m));
            list_src(s, slot, 2);
        }
        if (slot.out_reg && slot.out_mask) {
            const char* name = output_name(slot.out_addr);
            sb_add(s, "   -> %s%s (%s)", name ? name : "o?", emit_mask(slot.out_mask, m), slot.out_ilu ? "ilu" : "mac");
        }
        // The end is only marked: unlike run, the listing goes on through any slots that follow,
        // up to count.
        if (slot.final) sb_text(s, "   [END]");
        sb_text(s, "\n");
    }
    return sb_result(s);
}
