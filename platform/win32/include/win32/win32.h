// Everything of the Win32 base layer in one include.
#pragma once

#include "win32/codepage.h"
#include "win32/debug.h"
#include "win32/errors.h"
#include "win32/file.h"
#include "win32/format.h"
#include "win32/message.h"
#include "win32/module.h"
#include "win32/process.h"
#include "win32/root.h"
#include "win32/strings.h"
#include "win32/sync.h"
#include "win32/testclock.h"
#include "win32/time.h"
#include "win32/types.h"
