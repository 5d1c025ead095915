// Everything of the MAPI layer in one include.
#pragma once

#include "mapi/errors.h"
#include "mapi/init.h"
#include "mapi/memory.h"
#include "mapi/types.h"
