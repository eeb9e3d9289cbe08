// The one header of translated code. Every translated unit includes it
// and nothing else of the runtime.
//
// The contract, in short:
// - Each guest function at address X is a host function sub_XXXXXXXX with no
//   arguments; it works on the calling thread's guest registers (g_eax ...,
//   thread-locals) and on guest memory, and passes nothing else.
// - Guest memory is reached only through the access forms (recomp_load32,
//   recomp_store32, *recomp_p32(a) ...): each tests the MMIO window and
//   sends device registers to the routers.
// - Calls push the guest return address and call the host function
//   (recomp_call, with the callee's guest address for the callee-saved
//   register check; recomp_call_unchecked for the helpers it leaves out);
//   ret N is recomp_ret(N); indirect calls and jumps go through recomp_icall
//   and recomp_ijump, which find the target in the dispatch tables or the
//   kernel's thunks. A guest setjmp call site brackets the call with a host
//   setjmp on the buffer's slot (core/guest_jmp.h).
// - Instrumented functions call recomp_entry and recomp_exit; every 256th
//   entry is a time-slice point where the guest lock may change hands. The
//   same points carry the x87 depth check and the call trace.
// - Instructions the translator left out call recomp_unimpl; int 2Dh is
//   the debug service.
// - x87, SSE, MMX, string, division, locked and system instructions follow
//   the helpers of the sem_ headers.
#pragma once

#include "core/calls.h"
#include "core/dispatch.h"
#include "core/guest_cpu.h"
#include "core/guest_jmp.h"
#include "core/guest_memory.h"
#include "core/instrumentation.h"
#include "core/sem_division.h"
#include "core/sem_locked.h"
#include "core/sem_sse.h"
#include "core/sem_string.h"
#include "core/sem_system.h"
#include "core/sem_x87.h"
#include "core/stubs.h"
