/*
 * Ends the process, writes debug text to standard error and gives fixed answers to Win32 calls
 * with no counterpart here. TerminateProcess ends in ExitProcess, whichever handle it gets. The
 * window, message and controller calls keep no state.
 */
#include "platform/process.h"

#include "host/exit_hooks.h"
#include "host/process_info.h"

#include <cfenv>
#include <cstdio>
#include <cstring>
#include <unistd.h>

void OutputDebugStringA(const char* s) {
    if (s) fputs(s, stderr);
}

void OutputDebugStringW(const char16_t* s) {
    if (!s) return;
    // Each UTF-16 unit from 0x80 up prints as one '?', so a surrogate pair gives two.
    for (; *s; s++) fputc(*s < 0x80 ? int(*s) : '?', stderr);
}

void ExitProcess(uint32_t code) {
    // Hooks go before the flushes so that what they print still gets out; _exit flushes nothing.
    host_exit_hooks_run();
    fflush(stdout);
    fflush(stderr);
    // The parent sees only the low 8 bits: code 256 reads as 0.
    _exit(int(code));
}

BOOL TerminateProcess(HANDLE, uint32_t code) { ExitProcess(code); }

BOOL IsDebuggerPresent() { return host_process_traced() == 1 ? 1 : 0; }

void DebugBreak() {}

void* SecureZeroMemory(void* p, size_t n) {
    // Volatile keeps the compiler from dropping writes to memory that is never read again.
    volatile unsigned char* b = static_cast<volatile unsigned char*>(p);
    for (size_t i = 0; i < n; i++) b[i] = 0;
    return p;
}

uint32_t _clearfp() {
    feclearexcept(FE_ALL_EXCEPT);
    return 0;
}

void RtlUnwind(void*, void*, void*, void*) {}

// Returns to the caller, which carries on after the raise.
void RaiseException(DWORD code, DWORD, DWORD, const uintptr_t*) {
    fprintf(stderr, "[win32_compat] RaiseException(0x%08X): SEH not emulated\n", code);
}

void* AddVectoredExceptionHandler(uint32_t, void*) { return nullptr; }
uint32_t RemoveVectoredExceptionHandler(void*) { return 1; }

short GetAsyncKeyState(int) { return 0; }
HANDLE FindWindowA(const char*, const char*) { return nullptr; }
HANDLE GetActiveWindow() { return nullptr; }
BOOL SetWindowTextA(HANDLE, const char*) { return 1; }
int GetWindowTextA(HANDLE, char*, int) { return 0; }
BOOL EnumWindows(void*, intptr_t) { return 0; }
BOOL PeekMessageA(void*, HANDLE, uint32_t, uint32_t, uint32_t) { return 0; }
BOOL TranslateMessage(const void*) { return 1; }
intptr_t DispatchMessageA(const void*) { return 0; }

DWORD XInputGetState(DWORD, XINPUT_STATE* state) {
    // A caller that ignores the result reads zeros, not stale input.
    if (state) memset(state, 0, sizeof *state);
    return ERROR_DEVICE_NOT_CONNECTED;
}

int MessageBoxA(HANDLE, const char* text, const char* caption, uint32_t) {
    fprintf(stderr, "[%s] %s\n", caption ? caption : "MessageBox", text ? text : "");
    return 1;  // IDOK
}
