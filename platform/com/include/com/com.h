// Everything of the COM layer: interfaces, automation types, streams,
// connection points and activation.
#pragma once

#include "com/combase.h"
#include "com/objidl.h"
#include "com/ocidl.h"
#include "com/oleauto.h"
#include "com/unknwn.h"
