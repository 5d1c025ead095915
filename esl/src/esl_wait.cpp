// Waits on the library's handle holders.
#include "esl/esl_wait.h"

// Blocks the calling thread on the handles of one to four kernel objects, gathering the handles of
// the multi-object forms in a local array, and returns the raw Win32 wait result so that the
// caller can tell a signal, a timeout and a failure apart.
DWORD esl_wait(const ESL_Win32_Kernel_Object& object, DWORD timeout) {
  return WaitForSingleObject(object.handle(), timeout);
}

DWORD esl_wait2(const ESL_Win32_Kernel_Object& object1, const ESL_Win32_Kernel_Object& object2, DWORD timeout,
                bool wait_all) {
  const HANDLE handles[] = {object1.handle(), object2.handle()};
  // Without wait_all the result is WAIT_OBJECT_0 plus the position of the lowest signalled handle,
  // so object2 alone gives WAIT_OBJECT_0 + 1.
  return WaitForMultipleObjects(2, handles, wait_all ? TRUE : FALSE, timeout);
}

DWORD esl_wait3(const ESL_Win32_Kernel_Object& object1, const ESL_Win32_Kernel_Object& object2,
                const ESL_Win32_Kernel_Object& object3, DWORD timeout, bool wait_all) {
  const HANDLE handles[] = {object1.handle(), object2.handle(), object3.handle()};
  return WaitForMultipleObjects(3, handles, wait_all ? TRUE : FALSE, timeout);
}

DWORD esl_wait4(const ESL_Win32_Kernel_Object& object1, const ESL_Win32_Kernel_Object& object2,
                const ESL_Win32_Kernel_Object& object3, const ESL_Win32_Kernel_Object& object4, DWORD timeout,
                bool wait_all) {
  const HANDLE handles[] = {object1.handle(), object2.handle(), object3.handle(), object4.handle()};
  return WaitForMultipleObjects(4, handles, wait_all ? TRUE : FALSE, timeout);
}
