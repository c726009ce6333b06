/*
 * Maps each of four runner states to the text of its enumerator's name; any other value fails the
 * check after the switch.
 */
#include "telvo/db/query/runner.h"

#include "telvo/foundation/assert_util.h"

namespace telvo {

std::string Runner::statestr(RunnerState s) {
    switch (s) {
        case RUNNER_ADVANCED:
            return "RUNNER_ADVANCED";
        case RUNNER_EOF:
            return "RUNNER_EOF";
        case RUNNER_DEAD:
            return "RUNNER_DEAD";
        case RUNNER_ERROR:
            return "RUNNER_ERROR";
    }
    verify(RUNNER_ERROR == s);
    return "RUNNER_ERROR";
}

}  // namespace telvo
