// The process-wide objects of the mailbox program, built in this order before the entry function
// runs and destroyed in the reverse order after it returns.
#include "host/module.h"
#include "host/tracelog.h"
#include "host/userdatastg.h"

CCriticalSection g_AdminLock;
CUserDataStg g_UserDataStg;
std::u16string g_LogFileName = u"vrel.log";
CTraceLog g_TraceLog(g_LogFileName.c_str());
CServiceModule _Module;
