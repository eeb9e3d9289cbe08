// Check of a game executable (default.xbe) against the one supported build,
// and of the game folders and disc images that hold it.
//
// Results: 0 the supported build; 2 no default.xbe where one was expected;
// 3 an executable that is not the supported build (or no XBE at all); 4 a
// file that is not a readable Xbox disc image. With a message buffer, every
// result but 0 comes with one sentence for the user.
#pragma once

#include <cstddef>
#include <cstdint>

// How much of default.xbe the folder and image checks read.
inline constexpr size_t k_xbe_check_head = 16384;

// 0 or 3. The message buffer (when given with a size) is first emptied; on 3
// it receives the user's sentence.
int vlyn_xbe_check(const uint8_t* bytes, size_t n, char* message, size_t message_size);

// The technical detail line of the last check that failed (empty until then).
const char* vlyn_xbe_detail();

// 1 when the lower-case word occurs in the text, capital ASCII letters of the
// text compared as lower case. An empty text gives 0; an empty word in a
// non-empty text gives 1.
int has_word(const char* text, const char* word);

// 0, 2 or 3: the first 16 KB of folder/default.xbe.
int vlyn_xbe_check_folder(const char* folder, char* message, size_t message_size);

// 0, 2, 3 or 4: default.xbe of the image's root folder. The path may be
// "fd:N" (see xiso.h).
int vlyn_xbe_check_iso(const char* path, char* message, size_t message_size);
