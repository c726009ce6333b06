// The start-up phase in which the connection class's prototype manipulators
// (V8TelvoPrototypeManipulator, engine_v8_db.h) register: it opens with the
// initializer "V8TelvoPrototypeManipulatorRegistry" and closes with
// "V8TelvoPrototypeManipulatorRegistrationDone". The initializers are the
// program's own, not the engine module's, since the module loads after
// start-up (engine_module.h). Written only by the initializers, which run
// on one thread before any other starts.
#pragma once

namespace telvo {

// Whether start-up has closed the registration of prototype manipulators.
bool prototypeManipulatorRegistrationClosed();

}  // namespace telvo
