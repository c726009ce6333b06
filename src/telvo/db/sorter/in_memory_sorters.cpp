/*
 * Formats the refusal both spilling sorters raise through checkSpillAllowed, naming the configured
 * budget rather than the bytes actually held.
 */
#include "telvo/db/sorter/in_memory_sorters.h"

namespace telvo {
namespace sorter {

std::string memoryLimitExceededMessage(std::uint64_t maxMemoryUsageBytes) {
    return "Sort exceeded memory limit of " + std::to_string(maxMemoryUsageBytes) +
        " bytes, but did not opt in to external sorting. Aborting operation." +
        " Pass allowDiskUse:true to opt in.";
}

}  // namespace sorter
}  // namespace telvo
