// Check of a game executable (default.xbe) against the one supported build,
// and of the game folders and disc images that hold it. With a message
// buffer, every result but k_check_supported comes with one sentence for
// the user. The results are also the command-line modes' exit statuses.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int k_check_supported = 0;    // the supported build
inline constexpr int k_check_no_xbe = 2;       // no default.xbe where one was expected
inline constexpr int k_check_other_build = 3;  // not the supported build, or no XBE at all
inline constexpr int k_check_not_image = 4;    // not a readable Xbox disc image

// How much of default.xbe the folder and image checks read.
inline constexpr size_t k_xbe_check_head = 16384;

// k_check_supported or k_check_other_build. The message buffer (when given
// with a size) is first emptied; on a refusal it receives the user's
// sentence.
int vlyn_xbe_check(const uint8_t* bytes, size_t n, char* message, size_t message_size);

// The technical detail line of the last check that failed (empty until then).
const char* vlyn_xbe_detail();

// 1 when the lower-case word occurs in the text, capital ASCII letters of the
// text compared as lower case. An empty text gives 0; an empty word in a
// non-empty text gives 1.
int has_word(const char* text, const char* word);

// k_check_supported, k_check_no_xbe or k_check_other_build: the first 16 KB
// of folder/default.xbe, which must be a regular file.
int vlyn_xbe_check_folder(const char* folder, char* message, size_t message_size);

// Any of the four results: default.xbe of the image's root folder. The path
// may be "fd:N" (see xiso.h).
int vlyn_xbe_check_iso(const char* path, char* message, size_t message_size);
