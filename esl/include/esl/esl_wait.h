// Waits on one to four of the library's handle holders; time-outs in milliseconds, INFINITE for
// none. Results are those of WaitForSingleObject and WaitForMultipleObjects.
#pragma once

#include "esl/esl_thread.h"

DWORD esl_wait(const ESL_Win32_Kernel_Object& object, DWORD timeout);
DWORD esl_wait2(const ESL_Win32_Kernel_Object& object1, const ESL_Win32_Kernel_Object& object2, DWORD timeout,
                bool wait_all);
DWORD esl_wait3(const ESL_Win32_Kernel_Object& object1, const ESL_Win32_Kernel_Object& object2,
                const ESL_Win32_Kernel_Object& object3, DWORD timeout, bool wait_all);
DWORD esl_wait4(const ESL_Win32_Kernel_Object& object1, const ESL_Win32_Kernel_Object& object2,
                const ESL_Win32_Kernel_Object& object3, const ESL_Win32_Kernel_Object& object4, DWORD timeout,
                bool wait_all);
