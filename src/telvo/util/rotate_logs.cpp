/*
 * Has the global log-file manager rotate its files under a time suffix and reports success when
 * its result is empty.
 */
#include "telvo/util/rotate_logs.h"

#include "telvo/logger/log_file_manager.h"
#include "telvo/foundation/time_support.h"

namespace telvo {

bool rotateLogs() {
    const std::string suffix = "." + terseCurrentTime(false);
    return logger::globalLogFileManager()->rotateFiles(suffix).empty();
}

}  // namespace telvo
