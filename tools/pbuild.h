// Push buffers for tests, benchmarks and fuzz seeds: the NV2A command words
// a game's graphics library writes (method headers and their parameters,
// jumps, old jumps, calls, returns), labels in the stream and data blocks
// placed after it (vertex and index arrays, textures, surfaces, semaphore
// words), and every word that names a label or a block recorded, so that a
// copy of the stream placed at another guest address can be relocated.
//
// Word forms (what the encoders below write):
//   increasing header      (count << 18) | (subchannel << 13) | method
//                          count in bits 28..18, subchannel in 15..13, method
//                          in 12..2; parameter j goes to method + 4 j
//   non-increasing header  the same | 0x40000000 (bits 31..29 of 010); every
//                          parameter goes to the same method
//   jump                   0x20000000 | (target & 0x1FFFFFFC)
//   old jump               (target & 0xFFFFFFFC) | 1
//   call                   (offset & 0x0FFFFFFC) | 2
//   return                 0x00020000
//
// Addresses and offsets: a stream is placed at a guest address, normally in
// the contiguous window at 0x80000000. What the GPU sees of an address
// there is its offset, the address with bit 31 cleared (the inverse of the
// DMA rule, which sets it again for offsets below the contiguous arena's
// high-water mark). Jumps, old jumps and calls to a label encode that
// offset; a method parameter that names a label or a block holds either the
// full address (pb_address_of) or the offset (pb_offset_of).
//
// The scene text that make_pb_scene reads: one statement per line, tokens
// separated by blanks, '#' starts a comment that runs to the end of the line.
//   base ADDRESS              the guest address the words are resolved for
//                             (at most once; default 0x80000000)
//   method SUB METHOD P...    an increasing header and its parameters
//   program SUB METHOD TEXT   an increasing header and the slot words that
//                             vpasm assembles from the rest of the line
//                             (slots separated by ';', tools/vpasm.h)
//   nonincr SUB METHOD P...   a non-increasing header and its parameters
//   label NAME                names the position of the next word
//   jump TARGET               a jump
//   oldjump TARGET            an old jump
//   call TARGET               a call
//   ret                       a return
//   word W...                 raw words, as they are
//   data NAME [align=N] B...  a block of bytes (0..255)
//   data32 NAME [align=N] V...  a block of little-endian 32-bit values
//   space NAME SIZE [align=N]   a block of SIZE zero bytes (a surface, say)
// Numbers are decimal, 0x hexadecimal or negative decimal (two's
// complement); V and P may also be a float with an f suffix (1.5f, -2e3f)
// for its bits. A parameter P may name a label or block as @NAME or
// @NAME+N (its address) or %NAME or %NAME+N (its offset). A TARGET is NAME,
// NAME+N, or a number (encoded as it is, with no relocation). Names begin
// with a letter or '_' and go on with letters, digits, '_' and '.'; labels
// and blocks share one set of names. Blocks are laid out after the words in
// the order they are declared, wherever the statement stands, each at the
// next multiple of its alignment (default 64, a power of two up to 65536)
// counted from the stream's start; the base must be a multiple of the
// largest alignment. Runs of more than 2047 parameters are split into
// headers of 2047 (an increasing run continues at the method it reached).
//
// The scene file that make_pb_scene writes (every field a little-endian u32
// unless said otherwise; every variable-length part padded with zeros to a
// multiple of 4):
//   header, 32 bytes: magic "VPBS" (bytes 56 50 42 53), version 1, the base
//     address, the image size (bytes from the base to the end of the last
//     block, at least 4 x words), then the counts of words, relocations,
//     blocks and labels
//   the words, resolved for the base
//   per relocation: {word index, kind, target}: the target is a byte offset
//     from the base; the word is pb_encode(kind, base + target). Kinds: 1
//     jump, 2 old jump, 3 call, 4 address, 5 offset
//   per block: {offset from the base, size, alignment, stored bytes n,
//     name length L}, the L bytes of the name (padding), the n stored bytes
//     (padding); the block's other size - n bytes are zeros
//   per label: {offset from the base, name length L}, the name (padding)
// To load it elsewhere: copy the words to the new base, zero the image up to
// its size, copy each block's stored bytes to base + offset, then write
// every relocated word anew for the new base. The new base must be a
// multiple of every block's alignment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

// The encoders. Headers refuse (std::invalid_argument) a subchannel above
// 7, a method that is not a multiple of 4 below 0x2000, a count above
// 0x7FF; the control words take any value and mask it as shown above.
uint32_t pb_header(uint32_t subchannel, uint32_t method, uint32_t count);
uint32_t pb_header_nonincr(uint32_t subchannel, uint32_t method, uint32_t count);
uint32_t pb_jump(uint32_t target);
uint32_t pb_old_jump(uint32_t target);
uint32_t pb_call(uint32_t offset);
inline constexpr uint32_t k_pb_return = 0x00020000;
// The bits of a float, for parameters.
uint32_t pb_float(float value);
// What the GPU sees of a guest address: bit 31 cleared.
inline constexpr uint32_t pb_offset(uint32_t address) { return address & 0x7FFFFFFF; }

enum class pb_ref : uint32_t { jump = 1, old_jump = 2, call = 3, address = 4, offset = 5 };
// The word of that kind for the guest address it refers to.
uint32_t pb_encode(pb_ref kind, uint32_t address);

// A method parameter: a value, or a reference to a label or a block (plus
// a byte addend), resolved when the stream is placed.
struct pb_value {
    pb_value(uint32_t v) : value(v) {}
    uint32_t value = 0;
    std::string name;  // empty: a plain value
    pb_ref kind = pb_ref::address;
    uint32_t addend = 0;
};
pb_value pb_address_of(std::string name, uint32_t addend = 0);
pb_value pb_offset_of(std::string name, uint32_t addend = 0);

struct pb_reloc {
    uint32_t word;    // index into the words
    pb_ref kind;      // how the word encodes its target
    uint32_t target;  // byte offset of the target from the stream's start
    bool operator==(const pb_reloc&) const = default;
};
struct pb_block {
    std::string name;
    uint32_t offset;             // from the stream's start
    uint32_t size;               // in the image; bytes beyond `bytes` are zeros
    uint32_t align;              // a power of two
    std::vector<uint8_t> bytes;  // at most size
    bool operator==(const pb_block&) const = default;
};
struct pb_label {
    std::string name;
    uint32_t offset;  // from the stream's start: 4 x the index of the word it names
    bool operator==(const pb_label&) const = default;
};

// A stream placed at a guest address: its words resolved for it, and all a
// loader needs to put it elsewhere.
struct pb_stream {
    uint32_t address = 0;  // where the first word lies
    std::vector<uint32_t> words;
    std::vector<pb_reloc> relocs;
    std::vector<pb_block> blocks;
    std::vector<pb_label> labels;
    uint32_t size = 0;  // bytes from the address to the end of the last block

    // Where the walk of the words stops: the address past the last word.
    uint32_t end() const { return address + 4 * uint32_t(words.size()); }
    // The guest address of a label or a block (std::invalid_argument when
    // there is none of that name).
    uint32_t address_of(const std::string& name) const;
    // The size bytes from the address: the words, then the blocks.
    std::vector<uint8_t> image() const;
    // Resolves every relocated word for another address (the same checks
    // as placing).
    void relocate(uint32_t new_address);
    bool operator==(const pb_stream&) const = default;
};

class pbuild {
public:
    // An increasing header and its parameters (an empty list: a header of
    // count 0). Refuses a run whose last method would pass 0x1FFC.
    pbuild& method(uint32_t subchannel, uint32_t method, const std::vector<pb_value>& params);
    // A non-increasing header and its parameters.
    pbuild& nonincr(uint32_t subchannel, uint32_t method, const std::vector<pb_value>& params);
    // Control words to a label (or block) and the given byte addend.
    pbuild& jump(const std::string& name, uint32_t addend = 0);
    pbuild& old_jump(const std::string& name, uint32_t addend = 0);
    pbuild& call(const std::string& name, uint32_t addend = 0);
    pbuild& ret();
    // Raw words, as they are (any form, made with the encoders or not).
    pbuild& word(uint32_t w);
    pbuild& words(const std::vector<uint32_t>& ws);
    // Names the position of the next word.
    pbuild& label(const std::string& name);
    // Data blocks, laid out after the words in the order they are added.
    pbuild& data(const std::string& name, std::vector<uint8_t> bytes, uint32_t align = 64);
    pbuild& data32(const std::string& name, const std::vector<uint32_t>& values, uint32_t align = 64);
    pbuild& space(const std::string& name, uint32_t size, uint32_t align = 64);

    // The words so far.
    size_t word_count() const { return m_words.size(); }
    // Lays the blocks out and resolves every reference for the address.
    // std::invalid_argument for a name nobody defined, an address that is
    // not a multiple of the blocks' alignment (and of 4), or an image that
    // would pass the end of the 4 GB space.
    pb_stream place(uint32_t address) const;

private:
    struct pending {
        uint32_t word;
        pb_ref kind;
        std::string name;
        uint32_t addend;
    };
    struct block {
        std::string name;
        std::vector<uint8_t> bytes;
        uint32_t size, align;
    };
    void header_run(uint32_t subchannel, uint32_t method, const std::vector<pb_value>& params, bool same_method);
    void reference(pb_ref kind, const std::string& name, uint32_t addend);
    void define(const std::string& name);

    std::vector<uint32_t> m_words;
    std::vector<pending> m_refs;
    std::vector<pb_label> m_labels;
    std::vector<block> m_blocks;
    std::vector<std::string> m_names;
};

// A scene text that cannot be read; what() is "SOURCE:LINE: what is wrong"
// (or "SOURCE: ..." when no one line is at fault).
struct pb_scene_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// The scene as a stream placed at its base; source names it in errors.
pb_stream pb_scene_parse(const std::string& text, const std::string& source = "scene");

// The scene file's bytes, and the stream read back from them (a
// std::runtime_error names the first thing wrong: the magic, the version,
// a count that passes the end, a relocation whose word does not hold what
// its kind encodes, and so on).
std::vector<uint8_t> pb_scene_bytes(const pb_stream& stream);
pb_stream pb_scene_from_bytes(const uint8_t* bytes, size_t size);
// Writes the file under a temporary name in the same folder and renames it
// over the path, so the path holds the old file or the whole new one;
// std::runtime_error when it cannot.
void pb_scene_write(const std::string& path, const pb_stream& stream);
pb_stream pb_scene_read(const std::string& path);

// What make_pb_scene does: reads the scene text and writes its file. False,
// with the message in *error, when the text or the writing fails; nothing
// is written then.
bool pb_scene_compile(const std::string& scene_path, const std::string& out_path, std::string* error);
