/*
 * Keeps one flag that the second of two ordered initializers sets, so that code running later can
 * tell whether registration is over.
 */
#include "telvo/scripting/prototype_manipulator_phase.h"

#include "telvo/foundation/global_initializer_registerer.h"

namespace telvo {

namespace {

bool prototypeManipulatorRegistrationIsClosed = false;

}  // namespace

// Does no work; its name is the point that the closing initializer lists as its prerequisite.
TELVO_INITIALIZER(V8TelvoPrototypeManipulatorRegistry)(InitializerContext*) {
    return Status::OK();
}

TELVO_INITIALIZER_WITH_PREREQUISITES(V8TelvoPrototypeManipulatorRegistrationDone,
                                     TELVO_MAKE_STRING_VECTOR("V8TelvoPrototypeManipulatorRegistry"))
(InitializerContext*) {
    prototypeManipulatorRegistrationIsClosed = true;
    return Status::OK();
}

bool prototypeManipulatorRegistrationClosed() {
    return prototypeManipulatorRegistrationIsClosed;
}

}  // namespace telvo
