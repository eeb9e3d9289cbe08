/*
 * Builds a push-buffer image in memory, reads the same thing from a scene text, and stores it as a
 * binary scene file. A pbuild collects words, labels, blocks and named references in any order;
 * place() then lays the blocks out behind the words, resolves the names against a base address and
 * returns a pb_stream. That stream keeps a relocation for each resolved name, so it can be moved
 * later without the names. The text reader drives the same builder line by line, and the file
 * writer and reader must agree on one field order. Builder refusals are std::invalid_argument,
 * while file and system errors are std::runtime_error.
 */
#include "tools/pbuild.h"

#include "tools/vpasm.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <map>
#include <sstream>
#include <unistd.h>

namespace {

// The count field of a header starts at bit 18 and has eleven bits here, so 2047 is the most
// parameters one header can announce.
constexpr uint32_t k_max_count = 0x7FF;
constexpr uint32_t k_max_align = 0x10000;
constexpr uint32_t k_default_base = 0x80000000;
constexpr uint32_t k_magic = 0x53425056;  // "VPBS" as bytes
constexpr uint32_t k_version = 1;
constexpr size_t k_header_bytes = 32;

// The exception type matters: pb_scene_parse catches std::invalid_argument to put the source, and
// where it can the line, in front of the message.
[[noreturn]] void refuse(const std::string& what) { throw std::invalid_argument("pbuild: " + what); }

std::string hex(uint32_t v) {
    char text[16];
    snprintf(text, sizeof text, "0x%X", v);
    return text;
}

// Keeps each field inside its own bits, since pb_header ORs them together without masking. The
// highest method accepted is 0x1FFC.
void check_header(uint32_t subchannel, uint32_t method, uint32_t count) {
    if (subchannel > 7) refuse("subchannel " + std::to_string(subchannel) + " is not 0..7");
    if (method > 0x1FFC || (method & 3) != 0) refuse("method " + hex(method) + " is not a multiple of 4 below 0x2000");
    if (count > k_max_count) refuse("count " + std::to_string(count) + " is above 2047");
}

// Leaving '+' out of names lets the scene text split NAME+N at the first plus. Empty names must
// fail too, because an empty pb_value name marks a plain number.
bool valid_name(const std::string& name) {
    if (name.empty() || !(isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_')) return false;
    for (char c : name)
        if (!(isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.')) return false;
    return true;
}

bool power_of_two(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// The mask works only for a power of two, so callers check the alignment first. The sum is 64 bits
// wide so that sizes near 4 GB do not wrap. With align 64, 65 becomes 128 and 64 stays 64.
uint64_t align_up(uint64_t v, uint32_t align) { return (v + align - 1) & ~uint64_t(align - 1); }

// Starts at 4 because the words themselves need that, even when there are no blocks.
uint32_t max_alignment(const std::vector<pb_block>& blocks) {
    uint32_t a = 4;
    for (const pb_block& b : blocks) a = std::max(a, b.align);
    return a;
}

// An image may end exactly at 4 GB: 0x1000 bytes at 0xFFFFF000 pass, one byte more does not. The
// sum is taken in 64 bits, or it would wrap and slip through.
void check_place(uint32_t address, uint32_t alignment, uint32_t size) {
    if (address % alignment != 0)
        refuse("address " + hex(address) + " is not a multiple of the alignment " + hex(alignment));
    if (uint64_t(address) + size > (uint64_t(1) << 32))
        refuse("an image of " + std::to_string(size) + " bytes at " + hex(address) + " passes the end of 4 GB");
}

}  // namespace

// Count goes to bit 18, subchannel to bit 13, method to the low bits. For subchannel 1, method
// 0x100 and count 2 that is 0x80000 | 0x2000 | 0x100 = 0x82100.
uint32_t pb_header(uint32_t subchannel, uint32_t method, uint32_t count) {
    check_header(subchannel, method, count);
    return (count << 18) | (subchannel << 13) | method;
}

uint32_t pb_header_nonincr(uint32_t subchannel, uint32_t method, uint32_t count) {
    return 0x40000000 | pb_header(subchannel, method, count);
}

// The three transfer words differ in their marker bits and in how much of the target they keep:
// jump drops the top three bits, call the top four, the old jump none. Each clears the low two
// bits first, so a target of 0x1000 gives 0x20001000, 0x1001 and 0x1002.
uint32_t pb_jump(uint32_t target) { return 0x20000000 | (target & 0x1FFFFFFC); }
uint32_t pb_old_jump(uint32_t target) { return (target & 0xFFFFFFFC) | 1; }
uint32_t pb_call(uint32_t offset) { return (offset & 0x0FFFFFFC) | 2; }

// Copies the bit pattern, as a cast would convert the value instead: 1.0f gives 0x3F800000.
uint32_t pb_float(float value) {
    uint32_t bits;
    memcpy(&bits, &value, 4);
    return bits;
}

// The one place that turns a resolved address into a word. place(), relocate() and the file
// reader's check all go through it, so a change here also changes which stored files are accepted.
uint32_t pb_encode(pb_ref kind, uint32_t address) {
    switch (kind) {
    case pb_ref::jump: return pb_jump(pb_offset(address));
    case pb_ref::old_jump: return pb_old_jump(pb_offset(address));
    case pb_ref::call: return pb_call(pb_offset(address));
    case pb_ref::address: return address;
    case pb_ref::offset: return pb_offset(address);
    }
    refuse("unknown reference kind " + std::to_string(uint32_t(kind)));
}

// The non-empty name is what makes header_run record a reference instead of storing the value 0.
pb_value pb_address_of(std::string name, uint32_t addend) {
    pb_value v(0);
    v.name = std::move(name);
    v.kind = pb_ref::address;
    v.addend = addend;
    return v;
}

pb_value pb_offset_of(std::string name, uint32_t addend) {
    pb_value v = pb_address_of(std::move(name), addend);
    v.kind = pb_ref::offset;
    return v;
}

// --- the placed stream ------------------------------------------------------

uint32_t pb_stream::address_of(const std::string& name) const {
    // Labels are searched before blocks and the first match wins. The builder keeps the two in one
    // set of names, so there the order makes no difference.
    for (const pb_label& l : labels)
        if (l.name == name) return address + l.offset;
    for (const pb_block& b : blocks)
        if (b.name == name) return address + b.offset;
    refuse("no label or block is named '" + name + "'");
}

std::vector<uint8_t> pb_stream::image() const {
    // Zero filling covers the gaps between blocks and whatever part of a block has no stored
    // bytes, which for a space() block is all of it.
    std::vector<uint8_t> out(size, 0);
    for (size_t i = 0; i < words.size(); i++)
        for (int k = 0; k < 4; k++) out[4 * i + k] = uint8_t(words[i] >> (8 * k));
    for (const pb_block& b : blocks) std::copy(b.bytes.begin(), b.bytes.end(), out.begin() + b.offset);
    return out;
}

void pb_stream::relocate(uint32_t new_address) {
    // Runs before any word is changed, so a refused address leaves the stream as it was.
    check_place(new_address, max_alignment(blocks), size);
    // Targets are offsets from the image's start, not addresses, so the stream can be moved
    // repeatedly without knowing its former base.
    for (const pb_reloc& r : relocs) words.at(r.word) = pb_encode(r.kind, new_address + r.target);
    address = new_address;
}

// --- the builder --------------------------------------------------------------

void pbuild::define(const std::string& name) {
    // Labels and blocks share m_names, so a label cannot take a block's name or the reverse.
    // Otherwise a reference by name could mean two places.
    if (!valid_name(name)) refuse("'" + name + "' is no name (a letter or '_', then letters, digits, '_', '.')");
    if (std::find(m_names.begin(), m_names.end(), name) != m_names.end()) refuse("'" + name + "' is defined twice");
    m_names.push_back(name);
}

void pbuild::reference(pb_ref kind, const std::string& name, uint32_t addend) {
    // The index must be taken before the push: it names the placeholder 0 added next, which
    // place() overwrites. Names are not looked up here, so a reference may come before its
    // definition.
    m_refs.push_back({uint32_t(m_words.size()), kind, name, addend});
    m_words.push_back(0);
}

// Emits one or more headers, each followed by its parameters. With same_method each header repeats
// the method; otherwise the method of each parameter is 4 above the last.
void pbuild::header_run(uint32_t subchannel, uint32_t method, const std::vector<pb_value>& params, bool same_method) {
    // Count 0 is passed because the whole run may be longer than one header allows; pb_header
    // checks each piece.
    check_header(subchannel, method, 0);
    // The last parameter lands on method + 4 * (size - 1). From 0x1FF8 two parameters end at
    // 0x1FFC and pass, three are refused. The empty test keeps size - 1 from wrapping.
    if (!same_method && !params.empty() && method + 4 * (uint64_t(params.size()) - 1) > 0x1FFC)
        refuse("an increasing run of " + std::to_string(params.size()) + " parameters at " + hex(method) +
               " passes method 0x1FFC");
    size_t done = 0;
    // The body runs at least once, so an empty parameter list still produces a header with count
    // 0.
    do {
        const uint32_t n = uint32_t(std::min<size_t>(params.size() - done, k_max_count));
        // A later piece continues where the last one stopped. 2048 increasing parameters from
        // method 0 become a header for 2047 at method 0 and one for 1 at method 0x1FFC.
        const uint32_t m = same_method ? method : method + 4 * uint32_t(done);
        m_words.push_back(same_method ? pb_header_nonincr(subchannel, m, n) : pb_header(subchannel, m, n));
        for (uint32_t j = 0; j < n; j++) {
            const pb_value& p = params[done + j];
            if (p.name.empty())
                m_words.push_back(p.value);
            else
                reference(p.kind, p.name, p.addend);
        }
        done += n;
    } while (done < params.size());
}

pbuild& pbuild::method(uint32_t subchannel, uint32_t method, const std::vector<pb_value>& params) {
    header_run(subchannel, method, params, false);
    return *this;
}

pbuild& pbuild::nonincr(uint32_t subchannel, uint32_t method, const std::vector<pb_value>& params) {
    header_run(subchannel, method, params, true);
    return *this;
}

pbuild& pbuild::jump(const std::string& name, uint32_t addend) {
    reference(pb_ref::jump, name, addend);
    return *this;
}

pbuild& pbuild::old_jump(const std::string& name, uint32_t addend) {
    reference(pb_ref::old_jump, name, addend);
    return *this;
}

pbuild& pbuild::call(const std::string& name, uint32_t addend) {
    reference(pb_ref::call, name, addend);
    return *this;
}

pbuild& pbuild::ret() { return word(k_pb_return); }

pbuild& pbuild::word(uint32_t w) {
    m_words.push_back(w);
    return *this;
}

pbuild& pbuild::words(const std::vector<uint32_t>& ws) {
    m_words.insert(m_words.end(), ws.begin(), ws.end());
    return *this;
}

// Marks the position of the next word to be added, in bytes from the start: after three words the
// offset is 12. A label behind the last word is allowed and points to the words' end.
pbuild& pbuild::label(const std::string& name) {
    define(name);
    m_labels.push_back({name, 4 * uint32_t(m_words.size())});
    return *this;
}

pbuild& pbuild::data(const std::string& name, std::vector<uint8_t> bytes, uint32_t align) {
    // Must come before the cast below, which would silently cut a larger size.
    if (bytes.size() > 0xFFFFFFFFu) refuse("block '" + name + "' is too large");
    space(name, uint32_t(bytes.size()), align);
    // space() has just appended this block after checking its name and alignment, so back() is the
    // right one.
    m_blocks.back().bytes = std::move(bytes);
    return *this;
}

pbuild& pbuild::data32(const std::string& name, const std::vector<uint32_t>& values, uint32_t align) {
    std::vector<uint8_t> bytes;
    bytes.reserve(4 * values.size());
    for (uint32_t v : values)
        for (int k = 0; k < 4; k++) bytes.push_back(uint8_t(v >> (8 * k)));
    return data(name, std::move(bytes), align);
}

pbuild& pbuild::space(const std::string& name, uint32_t size, uint32_t align) {
    // Checked before define(), so a refused alignment does not use up the name.
    if (!power_of_two(align) || align > k_max_align)
        refuse("block '" + name + "' wants alignment " + std::to_string(align) + ", not a power of two up to 65536");
    define(name);
    // Alignments 1 and 2 are accepted but raised to 4, the least that max_alignment and the scene
    // file work with.
    m_blocks.push_back({name, {}, size, std::max<uint32_t>(align, 4)});
    return *this;
}

// Works on copies and leaves the builder unchanged, so one builder can be placed at several
// addresses.
pb_stream pbuild::place(uint32_t address) const {
    pb_stream s;
    s.words = m_words;
    s.labels = m_labels;
    uint64_t at = 4 * uint64_t(m_words.size());
    for (const block& b : m_blocks) {
        // Blocks follow the words in the order they were defined. After three words (12 bytes), a
        // 10-byte block aligned to 64 goes to 64 and ends at 74; a next one aligned to 4 goes to
        // 76.
        at = align_up(at, b.align);
        if (at + b.size > 0xFFFFFFFFu) refuse("the image passes 4 GB at block '" + b.name + "'");
        s.blocks.push_back({b.name, uint32_t(at), b.size, b.align, b.bytes});
        at += b.size;
    }
    if (at > 0xFFFFFFFFu) refuse("the image of " + std::to_string(at) + " bytes does not fit in 4 GB");
    s.size = uint32_t(at);
    // Block offsets are aligned relative to the image, so the base must be a multiple of the
    // largest alignment for the final addresses to be aligned too.
    check_place(address, max_alignment(s.blocks), s.size);
    // Has to be set before the loop, as address_of() adds it and the loop takes it off again to
    // get an offset.
    s.address = address;
    for (const pending& p : m_refs) {
        // The addend is added in 64 bits, so a huge one, such as a negative number read as a u32,
        // is caught below and does not wrap back into the image. A target equal to the size, just
        // past the last byte, is allowed.
        const uint64_t target = uint64_t(s.address_of(p.name) - address) + p.addend;
        if (target > s.size) refuse("'" + p.name + "'+" + std::to_string(p.addend) + " lies past the image's end");
        s.relocs.push_back({p.word, p.kind, uint32_t(target)});
        s.words[p.word] = pb_encode(p.kind, address + uint32_t(target));
    }
    return s;
}

// --- the scene text -------------------------------------------------------------

namespace {

// Holds the position that fail() reports. pb_scene_parse must advance line before it parses
// anything on that line.
struct scene_reader {
    std::string source;
    int line = 0;

    [[noreturn]] void fail(const std::string& what) const {
        throw pb_scene_error(source + ":" + std::to_string(line) + ": " + what);
    }

    // A u32: decimal, 0x hexadecimal, or negative decimal.
    bool integer(const std::string& t, uint32_t* out) const {
        const char* p = t.data();
        const char* end = p + t.size();
        bool negative = false;
        int base = 10;
        if (p < end && *p == '-') negative = true, p++;
        // Hexadecimal is tried only without a minus sign and with at least one character after the
        // prefix, so -0x10 and a bare 0x both fail: the decimal parse stops at the x.
        if (!negative && end - p > 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) base = 16, p += 2;
        uint64_t v = 0;
        auto r = std::from_chars(p, end, v, base);
        if (p == end || r.ec != std::errc() || r.ptr != end) return false;
        // The accepted range is -2147483648 to 4294967295. Negatives are stored as two's
        // complement, so -1 becomes 0xFFFFFFFF.
        if (negative ? v > 0x80000000u : v > 0xFFFFFFFFu) return false;
        *out = negative ? uint32_t(-int64_t(v)) : uint32_t(v);
        return true;
    }

    // An integer, or a float with an f suffix for its bits.
    bool value(const std::string& t, uint32_t* out) const {
        // Integers go first, so 0x1f is the number 31 and not a float with a suffix, while 10f
        // fails as an integer and becomes the bits of 10.0, 0x41200000.
        if (integer(t, out)) return true;
        if (t.size() < 2 || (t.back() != 'f' && t.back() != 'F')) return false;
        const std::string body = t.substr(0, t.size() - 1);
        // from_chars would also take words such as inf and nan; this character list keeps them
        // out.
        if (body.find_first_not_of("0123456789+-.eE") != std::string::npos) return false;
        float f = 0;
        auto r = std::from_chars(body.data(), body.data() + body.size(), f);
        if (r.ec != std::errc() || r.ptr != body.data() + body.size()) return false;
        *out = pb_float(f);
        return true;
    }

    uint32_t number(const std::string& t, const char* what) const {
        uint32_t v;
        if (!integer(t, &v)) fail(std::string(what) + " '" + t + "' is not a number");
        return v;
    }

    // NAME or NAME+N.
    void reference(const std::string& t, std::string* name, uint32_t* addend) const {
        // Without a plus, find gives npos and substr then returns the whole text, leaving the
        // addend 0.
        const size_t plus = t.find('+');
        *name = t.substr(0, plus);
        *addend = 0;
        if (!valid_name(*name)) fail("'" + t + "' names no label or block");
        if (plus != std::string::npos) *addend = number(t.substr(plus + 1), "the addend");
    }
};

std::vector<std::string> tokens_of(const std::string& line) {
    std::vector<std::string> out;
    // A '#' starts a comment anywhere in the line. A blank or pure comment line gives no tokens,
    // and the parser skips it.
    std::istringstream in(line.substr(0, line.find('#')));
    std::string t;
    while (in >> t) out.push_back(t);
    return out;
}

}  // namespace

// Handles one statement per line and throws at the first fault. Names are tracked here as well as
// in the builder so that errors can cite line numbers, which the builder does not know.
pb_stream pb_scene_parse(const std::string& text, const std::string& source) {
    scene_reader r{source};
    pbuild b;
    uint32_t base = k_default_base;
    bool base_given = false;
    std::map<std::string, int> used;  // first line that names each reference
    std::map<std::string, int> defined;

    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        r.line++;
        const std::vector<std::string> t = tokens_of(line);
        if (t.empty()) continue;
        const std::string& what = t[0];
        auto want = [&](size_t least, size_t most, const char* form) {
            if (t.size() < least || t.size() > most) r.fail("'" + what + "' wants " + form);
        };
        // Claims token i as a new name. It runs before the builder's own duplicate check, so the
        // message can cite the first definition.
        auto name_at = [&](size_t i) {
            if (!valid_name(t[i])) r.fail("'" + t[i] + "' is no name");
            if (defined.count(t[i]))
                r.fail("'" + t[i] + "' is defined twice (first on line " + std::to_string(defined[t[i]]) + ")");
            defined[t[i]] = r.line;
            return t[i];
        };
        // emplace leaves an existing entry alone, so the first use of a name is the one kept.
        auto note_use = [&](const std::string& name) { used.emplace(name, r.line); };
        try {
            if (what == "base") {
                want(2, 2, "one address");
                // The base takes effect only in place() at the end, so this statement may stand on
                // any line, but just once.
                if (base_given) r.fail("'base' is given twice");
                base = r.number(t[1], "the base");
                base_given = true;
            } else if (what == "method" || what == "nonincr") {
                // size_t(-1) means no upper limit. Three tokens are enough, which gives a header
                // without parameters.
                want(3, size_t(-1), "a subchannel, a method and its parameters");
                const uint32_t sub = r.number(t[1], "the subchannel");
                const uint32_t m = r.number(t[2], "the method");
                // The builder would refuse this too, but here the message can quote the number as
                // it was written.
                if (sub > 7) r.fail("the subchannel " + t[1] + " is not 0..7");
                if (m > 0x1FFC || (m & 3)) r.fail("the method " + t[2] + " is not a multiple of 4 below 0x2000");
                std::vector<pb_value> params;
                for (size_t i = 3; i < t.size(); i++) {
                    // '@' stores the name's address and '%' its pb_offset form; either may carry
                    // +N.
                    if (t[i][0] == '@' || t[i][0] == '%') {
                        std::string name;
                        uint32_t addend;
                        r.reference(t[i].substr(1), &name, &addend);
                        note_use(name);
                        params.push_back(t[i][0] == '@' ? pb_address_of(name, addend) : pb_offset_of(name, addend));
                    } else {
                        uint32_t v;
                        if (!r.value(t[i], &v)) r.fail("the parameter '" + t[i] + "' is not a number nor @name/%name");
                        params.push_back(v);
                    }
                }
                if (what == "method")
                    b.method(sub, m, params);
                else
                    b.nonincr(sub, m, params);
            } else if (what == "program") {
                want(4, size_t(-1), "a subchannel, a method and the program's text");
                const uint32_t sub = r.number(t[1], "the subchannel");
                const uint32_t m = r.number(t[2], "the method");
                if (sub > 7) r.fail("the subchannel " + t[1] + " is not 0..7");
                if (m > 0x1FFC || (m & 3)) r.fail("the method " + t[2] + " is not a multiple of 4 below 0x2000");
                // The text is the rest of the line after the method's token.
                std::istringstream rest(line.substr(0, line.find('#')));
                std::string skip, text;
                // Passes over the statement, the subchannel and the method, leaving the stream at
                // the program's text with its inner spacing intact.
                rest >> skip >> skip >> skip;
                std::getline(rest, text);
                std::vector<uint32_t> words;
                std::string error;
                if (!vpasm(text, &words, &error)) r.fail("the program does not assemble: " + error);
                // Assembled words become plain parameters, so a long program is split into several
                // headers by header_run like any other run.
                b.method(sub, m, std::vector<pb_value>(words.begin(), words.end()));
            } else if (what == "label") {
                want(2, 2, "one name");
                b.label(name_at(1));
            } else if (what == "jump" || what == "oldjump" || what == "call") {
                want(2, 2, "one target (a name, name+N or a number)");
                uint32_t raw;
                // A number is encoded as it stands, without pb_offset and without a relocation, so
                // relocate() will not move it. A name gets both.
                if (r.integer(t[1], &raw)) {
                    b.word(what == "jump" ? pb_jump(raw) : what == "call" ? pb_call(raw) : pb_old_jump(raw));
                } else {
                    std::string name;
                    uint32_t addend;
                    r.reference(t[1], &name, &addend);
                    note_use(name);
                    if (what == "jump")
                        b.jump(name, addend);
                    else if (what == "call")
                        b.call(name, addend);
                    else
                        b.old_jump(name, addend);
                }
            } else if (what == "ret") {
                want(1, 1, "nothing after it");
                b.ret();
            } else if (what == "word") {
                want(2, size_t(-1), "one or more words");
                for (size_t i = 1; i < t.size(); i++) b.word(r.number(t[i], "the word"));
            } else if (what == "data" || what == "data32" || what == "space") {
                want(what == "space" ? 3 : 2, what == "space" ? 4 : size_t(-1),
                     what == "space" ? "a name, a size and maybe align=N" : "a name, maybe align=N, and values");
                const std::string name = name_at(1);
                uint32_t align = 64;
                std::vector<uint32_t> values;
                for (size_t i = 2; i < t.size(); i++) {
                    // align=N may stand anywhere after the name, and the last one given wins;
                    // without it blocks are aligned to 64.
                    if (t[i].rfind("align=", 0) == 0) {
                        align = r.number(t[i].substr(6), "the alignment");
                        if (!power_of_two(align) || align > k_max_align)
                            r.fail("the alignment " + t[i].substr(6) + " is not a power of two up to 65536");
                        continue;
                    }
                    uint32_t v;
                    // Only data32 takes floats, as its values are whole 32-bit words.
                    if (what == "data32" ? !r.value(t[i], &v) : !r.integer(t[i], &v))
                        r.fail("the value '" + t[i] + "' is not a number");
                    // Negative bytes fail here as well, since -1 has already become 0xFFFFFFFF.
                    if (what == "data" && v > 255) r.fail("the byte '" + t[i] + "' is not 0..255");
                    values.push_back(v);
                }
                if (what == "space") {
                    // The token count alone is not enough: "space a align=16" has three tokens but
                    // no size, and "space a 4 8" has two.
                    if (values.size() != 1) r.fail("'space' wants one size");
                    b.space(name, values[0], align);
                } else if (what == "data32") {
                    b.data32(name, values, align);
                } else {
                    b.data(name, std::vector<uint8_t>(values.begin(), values.end()), align);
                }
            } else {
                r.fail("unknown statement '" + what + "'");
            }
        } catch (const std::invalid_argument& e) {
            r.fail(e.what());
        }
    }
    // Has to wait for the end of the text because references may point forward. With several
    // undefined names, the first in name order is reported.
    for (const auto& [name, at] : used)
        if (!defined.count(name)) {
            // Moves the reader back to the line of first use, since fail() prints the current
            // line.
            r.line = at;
            r.fail("'" + name + "' is named but no label or block defines it");
        }
    try {
        return b.place(base);
    } catch (const std::invalid_argument& e) {
        // Placement faults concern the image as a whole, so only the source is named.
        throw pb_scene_error(source + ": " + e.what());
    }
}

// --- the scene file -----------------------------------------------------------------

namespace {

void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int k = 0; k < 4; k++) out.push_back(uint8_t(v >> (8 * k)));
}

// Pads with zeros to a multiple of 4. Since the other fields are four bytes each, every record
// starts on a 4-byte boundary.
void put_bytes(std::vector<uint8_t>& out, const void* bytes, size_t n) {
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    out.insert(out.end(), p, p + n);
    out.resize(align_up(out.size(), 4), 0);
}

// Keeps at <= size by checking before each step, so size - at cannot wrap. It does not copy the
// bytes: pointers from take() are into the caller's buffer.
struct byte_reader {
    const uint8_t* bytes;
    size_t size;
    size_t at = 0;

    [[noreturn]] void fail(const std::string& what) const {
        throw std::runtime_error("scene file: " + what + " (at byte " + std::to_string(at) + ")");
    }
    uint32_t u32(const char* what) {
        if (size - at < 4) fail(std::string("it ends inside ") + what);
        uint32_t v = uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
                     uint32_t(bytes[at + 3]) << 24;
        at += 4;
        return v;
    }
    // n bytes and their padding.
    const uint8_t* take(uint64_t n, const char* what) {
        // Five bytes take up eight, and the three extra ones must be zero. The 64-bit length keeps
        // a stored size near 4 GB from rounding up to 0.
        const uint64_t padded = align_up(n, 4);
        if (padded > size - at) fail(std::string("it ends inside ") + what);
        const uint8_t* p = bytes + at;
        for (uint64_t i = n; i < padded; i++)
            if (p[i] != 0) fail(std::string("the padding after ") + what + " is not zero");
        at += size_t(padded);
        return p;
    }
};

}  // namespace

// The order is eight header values, words, relocations, blocks, labels. pb_scene_from_bytes reads
// exactly this order, so a change to the layout needs both functions and a new k_version.
std::vector<uint8_t> pb_scene_bytes(const pb_stream& s) {
    std::vector<uint8_t> out;
    for (uint32_t v : {k_magic, k_version, s.address, s.size, uint32_t(s.words.size()), uint32_t(s.relocs.size()),
                       uint32_t(s.blocks.size()), uint32_t(s.labels.size())})
        put32(out, v);
    for (uint32_t w : s.words) put32(out, w);
    for (const pb_reloc& r : s.relocs)
        for (uint32_t v : {r.word, uint32_t(r.kind), r.target}) put32(out, v);
    for (const pb_block& b : s.blocks) {
        // The block's size and its stored byte count are separate fields, so a space() block costs
        // no file bytes for its contents.
        for (uint32_t v : {b.offset, b.size, b.align, uint32_t(b.bytes.size()), uint32_t(b.name.size())}) put32(out, v);
        put_bytes(out, b.name.data(), b.name.size());
        put_bytes(out, b.bytes.data(), b.bytes.size());
    }
    for (const pb_label& l : s.labels) {
        put32(out, l.offset);
        put32(out, uint32_t(l.name.size()));
        put_bytes(out, l.name.data(), l.name.size());
    }
    return out;
}

// Rebuilds a stream and checks the rules that place() would have kept, so that image() and
// relocate() can rely on them. Any breach throws with the byte position reached.
pb_stream pb_scene_from_bytes(const uint8_t* bytes, size_t size) {
    byte_reader in{bytes, size};
    if (in.u32("the header") != k_magic) in.fail("no VPBS magic");
    if (const uint32_t v = in.u32("the header"); v != k_version) in.fail("version " + std::to_string(v) + ", not 1");
    pb_stream s;
    s.address = in.u32("the header");
    s.size = in.u32("the header");
    const uint32_t words = in.u32("the header"), relocs = in.u32("the header");
    const uint32_t blocks = in.u32("the header"), labels = in.u32("the header");
    // Every record takes at least 4 bytes: counts that cannot fit are
    // refused before anything is allocated for them.
    if (4 * uint64_t(words) + 12 * uint64_t(relocs) + 20 * uint64_t(blocks) + 8 * uint64_t(labels) > size - in.at)
        in.fail("its counts need more bytes than the file has");
    // image() writes each word into a buffer of s.size bytes, so the words must fit in it.
    if (4 * uint64_t(words) > s.size) in.fail("its words pass the image size");
    if (uint64_t(s.address) + s.size > (uint64_t(1) << 32)) in.fail("the image passes the end of 4 GB");
    s.words.resize(words);
    for (uint32_t& w : s.words) w = in.u32("the words");
    for (uint32_t i = 0; i < relocs; i++) {
        pb_reloc r;
        r.word = in.u32("a relocation");
        const uint32_t kind = in.u32("a relocation");
        r.target = in.u32("a relocation");
        r.kind = pb_ref(kind);
        if (r.word >= words) in.fail("relocation " + std::to_string(i) + " names word " + std::to_string(r.word));
        // Has to precede the pb_encode call below, which reports an unknown kind as
        // std::invalid_argument, a type pb_scene_read does not catch to add the path.
        if (kind < 1 || kind > 5) in.fail("relocation " + std::to_string(i) + " has kind " + std::to_string(kind));
        if (r.target > s.size) in.fail("relocation " + std::to_string(i) + " targets past the image");
        // The stored word must match its relocation at the stored base. Otherwise relocate(), even
        // to the same address, would change the stream's contents.
        if (s.words[r.word] != pb_encode(r.kind, s.address + r.target))
            in.fail("word " + std::to_string(r.word) + " does not hold what its relocation encodes");
        s.relocs.push_back(r);
    }
    // Lowest offset the next block may have. It starts at the words' end and moves to each block's
    // end, so blocks must come in rising order: after one at 64 with 10 bytes, a block at 72 is
    // refused.
    uint64_t block_floor = 4 * uint64_t(words);
    for (uint32_t i = 0; i < blocks; i++) {
        pb_block b;
        b.offset = in.u32("a block");
        b.size = in.u32("a block");
        b.align = in.u32("a block");
        const uint32_t stored = in.u32("a block"), name_size = in.u32("a block");
        const uint8_t* name = in.take(name_size, "a block's name");
        b.name.assign(reinterpret_cast<const char*>(name), name_size);
        const uint8_t* data = in.take(stored, "a block's bytes");
        b.bytes.assign(data, data + stored);
        if (!power_of_two(b.align) || b.align < 4 || b.align > k_max_align || b.offset % b.align != 0)
            in.fail("block '" + b.name + "' has a bad alignment");
        // stored <= size matters to image(), which copies all stored bytes at the offset and would
        // otherwise run into the next block or past the buffer.
        if (b.offset < block_floor || uint64_t(b.offset) + b.size > s.size || stored > b.size)
            in.fail("block '" + b.name + "' overlaps the words or another block, or passes the image");
        block_floor = uint64_t(b.offset) + b.size;
        s.blocks.push_back(std::move(b));
    }
    for (uint32_t i = 0; i < labels; i++) {
        pb_label l;
        l.offset = in.u32("a label");
        const uint32_t name_size = in.u32("a label");
        const uint8_t* name = in.take(name_size, "a label's name");
        l.name.assign(reinterpret_cast<const char*>(name), name_size);
        // An offset equal to the words' end is valid, as the builder allows a label after the last
        // word.
        if (l.offset % 4 != 0 || l.offset > 4 * uint64_t(words)) in.fail("label '" + l.name + "' is not at a word");
        s.labels.push_back(std::move(l));
    }
    if (in.at != size) in.fail("bytes follow the last label");
    // The same base rule as check_place, tested last because it needs the alignments of all
    // blocks.
    if (s.address % max_alignment(s.blocks) != 0) in.fail("the base is not a multiple of the blocks' alignment");
    return s;
}

void pb_scene_write(const std::string& path, const pb_stream& stream) {
    const std::vector<uint8_t> bytes = pb_scene_bytes(stream);
    // A temporary name beside the file: the rename then stays in one file
    // system, and the path never holds half a file.
    std::string temp = path + ".tmp-XXXXXX";
    // mkstemp replaces the X's in the string itself, so temp holds the real name from here on.
    const int fd = mkstemp(temp.data());
    if (fd < 0) throw std::runtime_error("cannot create a file beside " + path + ": " + strerror(errno));
    size_t done = 0;
    // mkstemp creates the file readable by its owner alone; this gives it ordinary permissions
    // before it takes the final name.
    bool ok = fchmod(fd, 0644) == 0;
    while (ok && done < bytes.size()) {
        // write may take fewer bytes than asked, so the loop continues from done. An interrupted
        // call is repeated, and a result of 0 counts as failure so that the loop cannot spin.
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += size_t(n);
    }
    // Saved before close(), which may change errno after a failed write.
    const int write_errno = errno;
    // close() comes first in the condition so that the descriptor is released even when writing
    // failed.
    ok = close(fd) == 0 && ok;
    // After a failure the rename is not tried, so an existing file at path stays as it was and
    // only the temporary one is removed.
    if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
        const int e = ok ? errno : write_errno;
        unlink(temp.c_str());
        throw std::runtime_error("cannot write " + path + ": " + strerror(e));
    }
}

pb_stream pb_scene_read(const std::string& path) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) throw std::runtime_error("cannot open " + path + ": " + strerror(errno));
    std::vector<uint8_t> bytes;
    uint8_t chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
    // fread returns 0 both at the end and on an error; ferror tells them apart and must be asked
    // before the file is closed.
    const bool failed = ferror(f) != 0;
    fclose(f);
    if (failed) throw std::runtime_error("cannot read " + path);
    try {
        return pb_scene_from_bytes(bytes.data(), bytes.size());
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(path + ": " + e.what());
    }
}

// Reports a std::exception through the return value and error, which may be null, instead of
// letting it out.
bool pb_scene_compile(const std::string& scene_path, const std::string& out_path, std::string* error) {
    try {
        FILE* f = fopen(scene_path.c_str(), "rb");
        if (!f) throw std::runtime_error("cannot open " + scene_path + ": " + strerror(errno));
        std::string text;
        char chunk[4096];
        size_t n;
        while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
        const bool failed = ferror(f) != 0;
        fclose(f);
        if (failed) throw std::runtime_error("cannot read " + scene_path);
        // The parse is an argument, so it finishes before pb_scene_write starts; a bad scene
        // leaves the output path untouched.
        pb_scene_write(out_path, pb_scene_parse(text, scene_path));
        return true;
    } catch (const std::exception& e) {
        if (error) *error = e.what();
        return false;
    }
}
