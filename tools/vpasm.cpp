/*
 * Turns the text of NV2A vertex programs into packed instruction words. Control runs downward:
 * vpasm cuts the text into lines and slots, assemble_slot separates the END marker and the MAC and
 * ILU halves, and instruction hands each operand to destination or source. These fill one
 * slot_fields, which starts fresh for each slot and is where clashes over shared fields are found;
 * pack then shifts it into four words. A helper that meets bad text throws fail, which vpasm turns
 * into a message.
 */
#include "tools/vpasm.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

// Carries only the reason; vpasm adds the line number and the slot's text when it catches this.
struct fail {
    std::string why;
};

std::string trim(const std::string& s) {
    size_t a = 0, b = s.size();
    while (a < b && isspace(static_cast<unsigned char>(s[a]))) ++a;
    while (b > a && isspace(static_cast<unsigned char>(s[b - 1]))) --b;
    return s.substr(a, b - a);
}

// Splits at each `by` outside brackets ("c[A0+5]" is one operand).
std::vector<std::string> split(const std::string& s, char by) {
    std::vector<std::string> out;
    std::string part;
    int depth = 0;
    for (char c : s) {
        if (c == '[') ++depth;
        if (c == ']') --depth;
        if (c == by && depth == 0) {
            out.push_back(trim(part));
            part.clear();
        } else {
            part += c;
        }
    }
    // The last part is pushed even when empty, so the result has at least one element and callers
    // may index element 0 unchecked.
    out.push_back(trim(part));
    return out;
}

std::string upper(std::string s) {
    for (char& c : s) c = char(toupper(static_cast<unsigned char>(c)));
    return s;
}

// A whole decimal number in [0, max].
unsigned number(const std::string& s, unsigned max, const char* what) {
    // Four digits at most keep strtoul far from overflow, and the digit test below rejects signs
    // and blanks that strtoul would accept. Leading zeros pass: "0007" is 7.
    if (s.empty() || s.size() > 4) throw fail{std::string("bad ") + what + " '" + s + "'"};
    for (char c : s)
        if (!isdigit(static_cast<unsigned char>(c))) throw fail{std::string("bad ") + what + " '" + s + "'"};
    const unsigned v = unsigned(strtoul(s.c_str(), nullptr, 10));
    if (v > max) throw fail{std::string(what) + " " + s + " is above " + std::to_string(max)};
    return v;
}

// The value serves both as the two-bit swizzle code and as the shift that picks a write mask bit.
int component(char c) {
    switch (c) {
    case 'x': return 0;
    case 'y': return 1;
    case 'z': return 2;
    case 'w': return 3;
    default: return -1;
    }
}

// The fields of one slot, before they are packed.
struct slot_fields {
    uint32_t mac = 0, ilu = 0;
    // -1 means not yet claimed, so that a second use can be compared with the first; pack stores 0
    // for it.
    int input = -1, constant = -1;
    bool a0_rel = false;
    // Indexed by operand letter: A is 0, B is 1, C is 2.
    struct src {
        bool used = false;
        uint32_t kind = 0, reg = 0, negate = 0, swz[4] = {0, 0, 0, 0};
    } s[3];
    int temp = -1;  // the temporary destination field
    uint32_t mac_mask = 0, ilu_mask = 0;
    bool out = false;
    uint32_t out_reg = 0, out_addr = 0, out_mask = 0, out_ilu = 0;
    bool final = false;
};

// x is the high bit, so ".xz" gives 8 | 2 = 0xA. Letters must follow the order xyzw, which also
// rules out repeats.
uint32_t write_mask(const std::string& letters) {
    if (letters.empty()) return 0xF;
    uint32_t mask = 0;
    int last = -1;
    for (char c : letters) {
        const int k = component(c);
        if (k < 0 || k <= last) throw fail{"bad write mask '." + letters + "'"};
        last = k;
        mask |= 8u >> k;
    }
    return mask;
}

struct output_name {
    const char* name;
    uint32_t addr;
};
constexpr output_name k_outputs[] = {{"oPos", 0}, {"oD0", 3}, {"oD1", 4},  {"oFog", 5}, {"oPts", 6}, {"oB0", 7},
                                     {"oB1", 8},  {"oT0", 9}, {"oT1", 10}, {"oT2", 11}, {"oT3", 12}};

// "c[N]" or "o[N]": N, or -1 when text has not that form.
int bracketed(const std::string& text, char letter, unsigned max) {
    // Text of the right shape with a bad index throws from number instead of returning -1. For
    // "c[12]" the substring starts at 2 and has 5 - 3 = 2 characters.
    if (text.size() < 4 || text[0] != letter || text[1] != '[' || text.back() != ']') return -1;
    return int(number(text.substr(2, text.size() - 3), max, "index"));
}

void destination(slot_fields& f, const std::string& text, bool ilu, bool both) {
    const size_t dot = text.find('.');
    const std::string base = text.substr(0, dot);
    // Parsed before the A0 return, so a malformed mask on A0 is still reported although a valid
    // one is dropped.
    const uint32_t mask = write_mask(dot == std::string::npos ? "" : text.substr(dot + 1));
    if (upper(base) == "A0") return;  // ARL's address register has no field
    if (base.size() >= 2 && base[0] == 'R' && isdigit(static_cast<unsigned char>(base[1]))) {
        const int reg = int(number(base.substr(1), 15, "register"));
        // Beside a MAC operation f.temp belongs to the MAC half, so the ILU's R1 is only checked,
        // and just its mask is stored. A lone ILU operation has the field to itself and may name
        // any of R0 to R15.
        if (ilu && both) {
            if (reg != 1) throw fail{"the ILU beside a MAC operation writes R1, not R" + std::to_string(reg)};
        } else {
            if (f.temp >= 0 && f.temp != reg) throw fail{"two temporary destinations"};
            f.temp = reg;
        }
        (ilu ? f.ilu_mask : f.mac_mask) = mask;
        return;
    }
    int addr = -1;
    uint32_t to_output = 1;
    for (const output_name& o : k_outputs)
        if (base == o.name) addr = int(o.addr);
    if (addr < 0) addr = bracketed(base, 'o', 255);
    if (addr < 0) {
        // A constant destination uses the output address field with the flag cleared, so it need
        // not match the constant index that the sources share.
        addr = bracketed(base, 'c', 255);
        to_output = 0;
    }
    if (addr < 0) throw fail{"bad destination '" + text + "'"};
    if (f.out) throw fail{"two output destinations"};
    f.out = true;
    f.out_reg = to_output;
    f.out_addr = uint32_t(addr);
    f.out_mask = mask;
    f.out_ilu = ilu ? 1 : 0;
}

void source(slot_fields& f, int which, const std::string& whole) {
    slot_fields::src& s = f.s[which];
    // Operands of one instruction have distinct letters and the ILU reads only C, so a repeat
    // means an ADD or MAD already took C. It is refused even when both name the same register.
    if (s.used) throw fail{"source C is read by both operations"};
    s.used = true;
    std::string text = whole;
    if (!text.empty() && text[0] == '-') {
        s.negate = 1;
        text = trim(text.substr(1));
    }
    const size_t close = text.find(']');
    const size_t dot = text.find('.', close == std::string::npos ? 0 : close);
    const std::string base = text.substr(0, dot);
    const std::string swz = dot == std::string::npos ? "xyzw" : text.substr(dot + 1);
    if (swz.empty() || swz.size() > 4) throw fail{"bad swizzle in '" + whole + "'"};
    for (int i = 0; i < 4; ++i) {
        // Past the end the index sticks at the last letter, so ".xy" yields 0, 1, 1, 1.
        const int k = component(swz[size_t(i) < swz.size() ? size_t(i) : swz.size() - 1]);
        if (k < 0) throw fail{"bad swizzle in '" + whole + "'"};
        s.swz[i] = uint32_t(k);
    }
    if (base.size() >= 2 && base[0] == 'R') {
        s.kind = 1;
        s.reg = number(base.substr(1), 15, "register");
        return;
    }
    int index = -1;
    bool rel = false;
    if (base.size() >= 2 && base[0] == 'v') {
        s.kind = 2;
        index = int(number(base.substr(1), 15, "input"));
        if (f.input >= 0 && f.input != index) throw fail{"two input registers in one slot"};
        f.input = index;
        return;
    }
    // Has to come before bracketed, which would accept the shape of "c[A0+5]" and then throw on
    // the non-digits. The prefix is five characters and the bracket one, hence size - 6.
    if (base.rfind("c[A0+", 0) == 0 && base.back() == ']') {
        rel = true;
        index = int(number(base.substr(5, base.size() - 6), 255, "constant"));
    } else {
        index = bracketed(base, 'c', 255);
    }
    if (index < 0) throw fail{"bad source '" + whole + "'"};
    s.kind = 3;
    // c[5] and c[A0+5] clash too, since the slot has one relative flag beside its one index.
    if (f.constant >= 0 && (f.constant != index || f.a0_rel != rel)) throw fail{"two constants in one slot"};
    f.constant = index;
    f.a0_rel = rel;
}

struct op_name {
    const char* name;
    uint32_t code;
    const char* sources;  // which of A, B, C the operands fill
};
// ADD skips B, so its second source lands in C. MOV is in both tables, reading A here and C in the
// ILU.
constexpr op_name k_mac[] = {{"MOV", 1, "A"},  {"MUL", 2, "AB"},  {"ADD", 3, "AC"},  {"MAD", 4, "ABC"},
                             {"DP3", 5, "AB"}, {"DPH", 6, "AB"},  {"DP4", 7, "AB"},  {"DST", 8, "AB"},
                             {"MIN", 9, "AB"}, {"MAX", 10, "AB"}, {"SLT", 11, "AB"}, {"SGE", 12, "AB"},
                             {"ARL", 13, "A"}};
constexpr op_name k_ilu[] = {{"MOV", 1, "C"}, {"RCP", 2, "C"}, {"RCC", 3, "C"}, {"RSQ", 4, "C"},
                             {"EXP", 5, "C"}, {"LOG", 6, "C"}, {"LIT", 7, "C"}};

const op_name* find(const op_name* table, size_t n, const std::string& name) {
    for (size_t i = 0; i < n; ++i)
        if (name == table[i].name) return &table[i];
    return nullptr;
}

void instruction(slot_fields& f, const std::string& text, bool ilu, bool both) {
    const size_t space = text.find_first_of(" \t");
    const std::string name = upper(text.substr(0, space));
    const op_name* op = ilu ? find(k_ilu, std::size(k_ilu), name) : find(k_mac, std::size(k_mac), name);
    if (!op) throw fail{std::string("no ") + (ilu ? "ILU" : "MAC") + " operation '" + name + "'"};
    (ilu ? f.ilu : f.mac) = op->code;
    const std::vector<std::string> operands = split(space == std::string::npos ? "" : text.substr(space), ',');
    // The extra one is the destination list, a single operand however many '&' it holds: MAD wants
    // four.
    const size_t wanted = strlen(op->sources) + 1;
    if (operands.size() != wanted || operands[0].empty())
        throw fail{name + " takes " + std::to_string(wanted) + " operands"};
    for (const std::string& d : split(operands[0], '&')) destination(f, d, ilu, both);
    for (size_t i = 1; i < operands.size(); ++i) source(f, op->sources[i - 1] - 'A', operands[i]);
}

// Fields are ORed in without masking, so the range checks made during parsing are what keep one
// from spilling into its neighbour.
void pack(const slot_fields& f, uint32_t w[4]) {
    const slot_fields::src &a = f.s[0], &b = f.s[1], &c = f.s[2];
    w[0] = 0;
    w[1] = f.ilu << 25 | f.mac << 21 | uint32_t(f.constant < 0 ? 0 : f.constant) << 13 |
           uint32_t(f.input < 0 ? 0 : f.input) << 9 | a.negate << 8 | a.swz[0] << 6 | a.swz[1] << 4 | a.swz[2] << 2 |
           a.swz[3];
    w[2] = a.reg << 28 | a.kind << 26 | b.negate << 25 | b.swz[0] << 23 | b.swz[1] << 21 | b.swz[2] << 19 |
           b.swz[3] << 17 | b.reg << 13 | b.kind << 11 | c.negate << 10 | c.swz[0] << 8 | c.swz[1] << 6 |
           c.swz[2] << 4 | c.swz[3] << 2 | c.reg >> 2;
    // C's register number straddles two words, its high two bits ending word 2 and its low two
    // starting word 3: R6 puts 1 in the former and 2 in the latter.
    w[3] = (c.reg & 3) << 30 | c.kind << 28 | f.mac_mask << 24 | uint32_t(f.temp < 0 ? 0 : f.temp) << 20 |
           f.ilu_mask << 16 | f.out_mask << 12 | f.out_reg << 11 | f.out_addr << 3 | f.out_ilu << 2 |
           uint32_t(f.a0_rel) << 1 | uint32_t(f.final);
}

void assemble_slot(std::string text, uint32_t w[4]) {
    slot_fields f;
    // END has to come off before the split at '+', or it would be read as part of the last
    // operand. Alone it becomes a NOP slot, packed as 0, 0, 0, 1.
    const size_t end = text.find_last_of(" \t");
    if (upper(text) == "END" || (end != std::string::npos && upper(text.substr(end + 1)) == "END")) {
        f.final = true;
        text = upper(text) == "END" ? "NOP" : trim(text.substr(0, end));
    }
    const std::vector<std::string> parts = split(text, '+');
    if (parts.size() > 2) throw fail{"a slot holds at most a MAC and an ILU operation"};
    // A NOP first half leaves this false, which frees the ILU from the R1 rule in destination.
    const bool both = parts.size() == 2 && upper(parts[0]) != "NOP";
    if (upper(parts[0]) != "NOP") {
        // A lone instruction of an ILU-only operation goes to the ILU.
        const std::string name = upper(parts[0].substr(0, parts[0].find_first_of(" \t")));
        // A lone MOV stays with the MAC because k_mac has it. An unknown name takes the ILU path,
        // so its error speaks of an ILU operation.
        const bool lone_ilu = parts.size() == 1 && !find(k_mac, std::size(k_mac), name);
        instruction(f, parts[0], lone_ilu, both);
    }
    if (parts.size() == 2) instruction(f, parts[1], true, both);
    pack(f, w);
}

}  // namespace

bool vpasm(const std::string& text, std::vector<uint32_t>* words, std::string* error) {
    std::vector<uint32_t> out;
    int line_number = 0;
    for (const std::string& raw_line : split(text, '\n')) {
        ++line_number;
        const std::string line = raw_line.substr(0, raw_line.find('#'));
        for (const std::string& slot : split(line, ';')) {
            // Blank lines, comments and a trailing ';' give empty pieces, which emit no words,
            // unlike NOP.
            if (slot.empty()) continue;
            uint32_t w[4];
            try {
                assemble_slot(slot, w);
            } catch (const fail& f) {
                if (error) *error = "line " + std::to_string(line_number) + ": " + f.why + " (in '" + slot + "')";
                return false;
            }
            out.insert(out.end(), w, w + 4);
        }
    }
    // Reached only when all slots assembled: after a failure the caller's vector keeps its old
    // contents.
    if (words) *words = std::move(out);
    return true;
}
