// Text conversion between 16-bit units and bytes, and 16-bit string helpers.
#pragma once

#include "platform/win32.h"

inline constexpr DWORD CP_UTF8 = 65001;
inline constexpr char16_t k_replacement_char = 0xFFFD;

// Bytes produced (or needed with out_size 0), 0 on failure or when out is
// too small. Code page 65001 encodes each unit as UTF-8; any other code
// page keeps units up to 0xFF and turns the rest into "?".
int WideCharToMultiByte(DWORD code_page, DWORD flags, const char16_t* wide, int wide_count, char* out, int out_size,
                        const char* default_char, BOOL* used_default);
// Units produced (or needed), 0 on failure or when out is too small. With
// 65001 an overlong, truncated or otherwise malformed sequence becomes one
// U+FFFD, so checked bytes can never decode into separators or dots; code
// points above 0xFFFF become "?".
int MultiByteToWideChar(DWORD code_page, DWORD flags, const char* bytes, int byte_count, char16_t* out, int out_size);

size_t xbox_wcslen(const char16_t* s);
int xbox_wcsncmp(const char16_t* a, const char16_t* b, size_t n);
char16_t* xbox_wcscpy(char16_t* destination, const char16_t* source);
char16_t* xbox_wcscat(char16_t* destination, const char16_t* source);
int _stricmp(const char* a, const char* b);
int _strnicmp(const char* a, const char* b, size_t n);
