// What the GPU stand-in reads of an MSL text, as a device's compiler knows it
// once the text has compiled: its entry points (vertex and fragment
// functions, by name), the arguments each binds with their indices and
// types, the bytes of every structure or value an argument refers to (MSL's
// sizes and alignments: a float3 takes 16 bytes), and the colours and depth a
// fragment function writes. Helper functions are no entry points: a library
// gives no function for them.
//
// The text is read without its preprocessor: directive lines are skipped,
// macros are not expanded, and the entry points' signatures and the
// structures they name are taken as written. Whether the text is valid MSL
// at all is not the stand-in's to say (the tests compile the texts against a
// header of the language: tests/support/msl).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class host_msl_kind : uint8_t { vertex, fragment, kernel };
enum class host_msl_binding : uint8_t { buffer, texture, sampler };
enum class host_msl_texture : uint8_t { none, tex2d, tex2d_multisample, depth2d, depth2d_multisample };

// The limits of a function's binding indices.
constexpr uint32_t k_host_msl_buffers = 31, k_host_msl_textures = 31, k_host_msl_samplers = 16;

struct host_msl_argument {
    host_msl_binding binding;
    uint32_t index;
    std::string name;
    std::string type;  // as written without address space: "Nv2aVU&", "float4*", "texture2d<float>"
    // The bytes a reference argument needs bound (its type's size); 0 for a
    // pointer, whose extent the function does not state.
    uint64_t size = 0;
    host_msl_texture texture = host_msl_texture::none;
};

struct host_msl_entry {
    host_msl_kind kind;
    std::string name;
    std::vector<host_msl_argument> arguments;
    // A fragment function's outputs: colour n (bit n), those of an integer
    // type, and a depth.
    uint32_t colors = 0;
    uint32_t integer_colors = 0;
    bool depth = false;
};

// The entry points of a text, in text order; false with the compiler's kind
// of description when one cannot be read (an argument without a known type,
// an index beyond the limits or used twice, two entry points of one name).
bool host_msl_read(const std::string& source, std::vector<host_msl_entry>* entries, std::string* error);

const char* host_msl_kind_name(host_msl_kind kind);
