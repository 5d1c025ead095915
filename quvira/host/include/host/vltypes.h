// Enumerations shared by events, COM interfaces and the wire. Guarded the same way as the
// interface compiler's output, so either header may come first.
#pragma once

#include "win32/types.h"

#ifndef QV_ENUM_tagUSER_UNAVAILABLE_REASON_DEFINED
#define QV_ENUM_tagUSER_UNAVAILABLE_REASON_DEFINED
// Names the plain numbers that events carry in LONG fields such as m_nReason and m_nState; the
// fixed LONG base keeps enum and field the same width, and changing a value changes its meaning on
// the wire.
enum tagUSER_UNAVAILABLE_REASON : LONG {
  UUR_NOT_SPECIFIED = 0,
  UUR_NOT_FOUND = 1,
  UUR_TOO_MANY_ACCOUNTS = 2,
  UUR_LOGIN_PROBLEM = 3,
  UUR_MAILBOX_INIT_PROPBLEM = 4,
  UUR_EXCHANGE_PROBLEM = 5,
  UUR_KX_DISCONNECTED = 6,
  UUR_PROFILE_REMOVED = 7,
};
typedef enum tagUSER_UNAVAILABLE_REASON USER_UNAVAILABLE_REASON;
#endif

#ifndef QV_ENUM_tagVM_STATE_DEFINED
#define QV_ENUM_tagVM_STATE_DEFINED
// Zero is also what CEvent's constructor puts in m_nState, so an event whose state was never set
// reads as VMS_UNDEFINED.
enum tagVM_STATE : LONG {
  VMS_UNDEFINED = 0,
  VMS_UNREAD = 1,
  VMS_READ = 2,
  VMS_DELETED = 3,
};
typedef enum tagVM_STATE VM_STATE;
#endif

#ifndef QV_ENUM_tagMSG_IMPORTANCE_DEFINED
#define QV_ENUM_tagMSG_IMPORTANCE_DEFINED
// The numbers are no ranking: MI_LOW (1) compares greater than MI_NORMAL (0), so test for
// equality.
enum tagMSG_IMPORTANCE : LONG {
  MI_NORMAL = 0,
  MI_LOW = 1,
  MI_HIGH = 2,
};
typedef enum tagMSG_IMPORTANCE MSG_IMPORTANCE;
#endif

#ifndef QV_ENUM_tagMSG_SENSITIVITY_DEFINED
#define QV_ENUM_tagMSG_SENSITIVITY_DEFINED
enum tagMSG_SENSITIVITY : LONG {
  MS_NONE = 0,
  MS_PERSONAL = 1,
  MS_PRIVATE = 2,
  MS_COMPANY_CONFIDENTIAL = 3,
};
typedef enum tagMSG_SENSITIVITY MSG_SENSITIVITY;
#endif

#ifndef QV_ENUM_tagMSG_TYPE_DEFINED
#define QV_ENUM_tagMSG_TYPE_DEFINED
enum tagMSG_TYPE : LONG {
  MT_VOICEMAIL = 0,
  MT_FAX = 1,
  MT_RECORDING = 2,
};
typedef enum tagMSG_TYPE MSG_TYPE;
#endif
