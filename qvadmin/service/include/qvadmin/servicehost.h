// The administrator's program: its command line (RegServer, UnregServer, Service), its life
// as the service "qvadmin" or as a plain COM local server, the class objects it serves
// (qvAdmin, qvRegister) and the registry entries it writes for them.
#pragma once

#include <span>

#include "com/object.h"
#include "win32/types.h"

// The administrator's application id.
inline constexpr GUID APPID_qvadmin = QV_GUID(0x5B0E4C2A, 0x6F1D, 0x4E83, 0x9A, 0x47, 0x2C, 0x61, 0xD8, 0x3F, 0x0B, 0x95);

std::span<com::ObjectMapEntry> AdminObjectMap();

// Just after the first character of p1 that is one of p2; null when there is none.
LPCWSTR FindOneOf(LPCWSTR p1, LPCWSTR p2);

// The entry function: returns the process exit code.
int wWinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPWSTR lpCmdLine, int nShowCmd);
// The program's main: the command line from the arguments, SIGINT and SIGTERM end a local
// server, then the entry function.
int QvadminMain(int argc, char** argv);
