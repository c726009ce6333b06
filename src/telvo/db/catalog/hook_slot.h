// HookSlot lives with the foundation, so that every area can keep a hook in
// one; this name stays for the catalog's callers.
#pragma once

#include "telvo/foundation/hook_slot.h"
