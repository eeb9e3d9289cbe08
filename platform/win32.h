// The Win32 vocabulary of the host layer: the published type names,
// constants and error codes that its callers (the kernel replacement, the
// guest address space, the graphics core, the audio unit) are written
// against, plus the calling thread's last error and the interlocked
// operations.
#pragma once

#include <cstddef>
#include <cstdint>

typedef void* HANDLE;
typedef uint32_t DWORD;
typedef int BOOL;
typedef uint16_t WORD;
typedef uint64_t DWORDLONG;
typedef int32_t LONG;

inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(intptr_t(-1));
inline HANDLE const W32_CURRENT_PROCESS = reinterpret_cast<HANDLE>(intptr_t(-1));
inline HANDLE const W32_CURRENT_THREAD = reinterpret_cast<HANDLE>(intptr_t(-2));

// Last-error codes.
inline constexpr DWORD ERROR_SUCCESS = 0;
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERROR_GEN_FAILURE = 31;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD WAIT_TIMEOUT = 258;
inline constexpr DWORD ERROR_NOT_OWNER = 288;
inline constexpr DWORD ERROR_INVALID_ADDRESS = 487;

// A wait without a time limit.
inline constexpr DWORD INFINITE = 0xFFFFFFFFu;

// Virtual memory.
inline constexpr DWORD MEM_COMMIT = 0x1000;
inline constexpr DWORD MEM_RESERVE = 0x2000;
inline constexpr DWORD MEM_DECOMMIT = 0x4000;
inline constexpr DWORD MEM_RELEASE = 0x8000;
inline constexpr DWORD MEM_PRIVATE = 0x20000;
inline constexpr DWORD PAGE_NOACCESS = 0x01;
inline constexpr DWORD PAGE_READONLY = 0x02;
inline constexpr DWORD PAGE_READWRITE = 0x04;
inline constexpr DWORD PAGE_EXECUTE = 0x10;
inline constexpr DWORD PAGE_EXECUTE_READ = 0x20;
inline constexpr DWORD PAGE_EXECUTE_READWRITE = 0x40;

// File mappings.
inline constexpr DWORD FILE_MAP_WRITE = 0x0002;
inline constexpr DWORD FILE_MAP_READ = 0x0004;
inline constexpr DWORD FILE_MAP_ALL_ACCESS = 0xF001F;

inline constexpr DWORD HEAP_ZERO_MEMORY = 0x08;
inline constexpr DWORD DUPLICATE_CLOSE_SOURCE = 0x1;

DWORD GetLastError();
void SetLastError(DWORD code);

// Sequentially consistent read-modify-writes on naturally aligned values.
LONG InterlockedIncrement(volatile LONG* p);
LONG InterlockedDecrement(volatile LONG* p);
LONG InterlockedExchange(volatile LONG* p, LONG value);
LONG InterlockedExchangeAdd(volatile LONG* p, LONG value);
LONG InterlockedCompareExchange(volatile LONG* p, LONG exchange, LONG comparand);
void* InterlockedCompareExchangePointer(void* volatile* p, void* exchange, void* comparand);
