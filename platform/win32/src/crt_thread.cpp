// _beginthreadex over CreateThread: the same thread object, handed out as a number.
#include <cerrno>
#include <type_traits>

#include "win32/sync.h"

// The runtime's start routine and LPTHREAD_START_ROUTINE are the same function type here.
static_assert(std::is_same_v<unsigned (*)(void*), LPTHREAD_START_ROUTINE>);

std::uintptr_t _beginthreadex(void* security, unsigned stack_size, unsigned (*start_address)(void*), void* arglist,
                              unsigned initflag, unsigned* thrdaddr) {
  if (!start_address || (initflag & ~(CREATE_SUSPENDED | STACK_SIZE_PARAM_IS_A_RESERVATION))) {
    errno = EINVAL;
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  DWORD id = 0;
  HANDLE h = CreateThread(static_cast<LPSECURITY_ATTRIBUTES>(security), stack_size, start_address, arglist, initflag,
                          &id);
  if (!h) {
    errno = GetLastError() == ERROR_NOT_ENOUGH_MEMORY ? EAGAIN : EINVAL;
    return 0;
  }
  if (thrdaddr) *thrdaddr = id;
  return reinterpret_cast<std::uintptr_t>(h);
}
