/*
 * Returns a string literal, so the pointer stays valid throughout the process.
 */
#include "telvo/util/log_context.h"

namespace telvo {

const char* defaultLogContext() {
    return "";
}

}  // namespace telvo
