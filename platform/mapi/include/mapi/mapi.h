// Everything of the MAPI layer in one include.
#pragma once

#include "mapi/errors.h"
#include "mapi/init.h"
#include "mapi/interfaces.h"
#include "mapi/memory.h"
#include "mapi/restriction.h"
#include "mapi/tags.h"
#include "mapi/types.h"
#include "mapi/util.h"
