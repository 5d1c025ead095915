// The mailbox service host: the program's object map (the COM classes the instance serves),
// its entry function with the command line, and the pieces of its start-up that other
// libraries of the program plug into.
#pragma once

#include <span>

#include "com/object.h"
#include "host/module.h"
#include "win32/types.h"

// The classes of the instance, in this order: KxConnector, Manager, qvAdminInternal. Each
// class id is built in and replaced by the instance's setting when that is present.
enum : size_t { kKxConnectorEntry = 0, kManagerEntry = 1, kAdminEntry = 2, kObjectMapSize = 3 };
std::span<com::ObjectMapEntry> ObjectMap();
// Restores the built-in class ids (tests run the settings more than once).
void ResetObjectMap();

// The instance keys of the mailbox service, under HKEY_LOCAL_MACHINE.
inline constexpr const WCHAR* kServicesKey = u"Software\\TARVIX\\Veltrane\\Services\\";

// The limits of the instance's XRPC listener, read with the instance settings: "XrpcMaxConnections"
// (REG_DWORD, connections served at once, default 1024, 0: no limit) and "XrpcRecordTimeout"
// (REG_DWORD, milliseconds that a connection may stall inside a record, default 60000, 0: none).
struct XRPC_Server_Limits;
const XRPC_Server_Limits& InstanceXrpcLimits();

// The entry function: returns the process exit code.
int wWinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPWSTR lpCmdLine, int nShowCmd);

// What the command line asks for.
enum class CommandAction { UnregServer, RegServer, Debug, DebugWithoutName, Service };
// Scans the line after the program name for "-" or "/" switches; for Debug the instance name
// (at most 255 characters) goes to szInstance.
CommandAction ScanCommandLine(LPCWSTR szLine, WCHAR (&szInstance)[256]);
// The line after its first word, the program name (ended by white space or, when it starts
// with a quote, by the next quote).
LPCWSTR SkipProgramName(LPCWSTR szLine);

// Just after the first character of p1 that is one of p2; null when there is none.
LPCWSTR FindOneOf(LPCWSTR p1, LPCWSTR p2);
// The first IPv4 address of the host name in host byte order; 0 when it does not resolve.
ULONG GetHostAddress(const char* szHost);

// Starts one connector per configured profile (InitConnectors of the Exchange connector, which
// the program's main installs). While none is installed, Run starts no connectors.
using ConnectorStarter = HRESULT (*)();
void SetConnectorStarter(ConnectorStarter pfnStarter);

// From now on SIGINT and SIGTERM post the quit message to the program's main thread, which
// runs the instance itself (debug mode, or no service control manager).
void QuitOnSignals();

// The program's main: sets the command line from the arguments, lets SIGINT and SIGTERM post
// the quit message to the thread that runs the instance (when it is not a service) and calls
// the entry function.
int QuviraMain(int argc, char** argv);
