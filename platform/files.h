// Files on POSIX descriptors, as kind-7 handle objects.
#pragma once

#include "platform/win32.h"

inline constexpr DWORD GENERIC_READ = 0x80000000;
inline constexpr DWORD GENERIC_WRITE = 0x40000000;
inline constexpr DWORD GENERIC_ALL = 0x10000000;
inline constexpr DWORD CREATE_NEW = 1;
inline constexpr DWORD CREATE_ALWAYS = 2;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD OPEN_ALWAYS = 4;
inline constexpr DWORD TRUNCATE_EXISTING = 5;
inline constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
inline constexpr size_t k_w32_max_file_name = 1023;

struct LARGE_INTEGER {
    int64_t QuadPart;
};

// A name longer than 1,023 characters is refused (last error 206) rather
// than cut, which would open another file.
HANDLE CreateFileA(const char* name, DWORD access, DWORD share, void* attributes, DWORD disposition, DWORD flags,
                   HANDLE template_file);
HANDLE CreateFileW(const char16_t* name, DWORD access, DWORD share, void* attributes, DWORD disposition, DWORD flags,
                   HANDLE template_file);
BOOL ReadFile(HANDLE file, void* buffer, DWORD count, DWORD* done, void* overlapped);
BOOL WriteFile(HANDLE file, const void* data, DWORD count, DWORD* done, void* overlapped);
DWORD GetFileSize(HANDLE file, DWORD* high);
BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size);
BOOL FlushFileBuffers(HANDLE file);
