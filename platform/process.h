// Debug output, process exit and the debugger check; structured exceptions
// (not emulated); and the fixed answers of window, message and controller
// calls that mean nothing on the host.
#pragma once

#include "platform/win32.h"

inline constexpr DWORD ERROR_DEVICE_NOT_CONNECTED = 1167;

void OutputDebugStringA(const char* s);
void OutputDebugStringW(const char16_t* s);
// The exit hooks run (host/exit_hooks.h), standard output and standard error
// are flushed, then the process ends at once: static destructors never run
// under threads that still use them.
[[noreturn]] void ExitProcess(uint32_t code);
BOOL TerminateProcess(HANDLE process, uint32_t code);
BOOL IsDebuggerPresent();
void DebugBreak();
void* SecureZeroMemory(void* p, size_t n);
uint32_t _clearfp();

void RtlUnwind(void* target_frame, void* target_ip, void* exception_record, void* return_value);
void RaiseException(DWORD code, DWORD flags, DWORD argument_count, const uintptr_t* arguments);
void* AddVectoredExceptionHandler(uint32_t first, void* handler);
uint32_t RemoveVectoredExceptionHandler(void* handle);

struct XINPUT_STATE {
    DWORD dwPacketNumber;
    uint8_t Gamepad[12];
};
static_assert(sizeof(XINPUT_STATE) == 16);

short GetAsyncKeyState(int key);
HANDLE FindWindowA(const char* class_name, const char* window_name);
HANDLE GetActiveWindow();
BOOL SetWindowTextA(HANDLE window, const char* text);
int GetWindowTextA(HANDLE window, char* text, int size);
BOOL EnumWindows(void* callback, intptr_t parameter);
BOOL PeekMessageA(void* message, HANDLE window, uint32_t first, uint32_t last, uint32_t remove);
BOOL TranslateMessage(const void* message);
intptr_t DispatchMessageA(const void* message);
DWORD XInputGetState(DWORD user_index, XINPUT_STATE* state);
int MessageBoxA(HANDLE owner, const char* text, const char* caption, uint32_t type);
