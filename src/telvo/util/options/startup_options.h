// The process's start-up options: the section every start-up option is
// registered into and the environment the parse stage fills. Option handling
// runs in four stages of the initializer graph, each a Begin/End pair of
// nodes: registration (with a nested general-registration block), parsing,
// validation and storage, all between "BeginStartupOptionHandling" and
// "EndStartupOptionHandling". Subsystems hang their initializers between a
// stage's two nodes; the one parse initializer, "StartupOptions_Parse",
// reads the arguments and, on failure, ends the process with exit code 2.
//
// Both objects are built during static construction and live until exit.
// They are filled and read only on the thread that runs the initializers.
#pragma once

#include "telvo/util/options/environment.h"
#include "telvo/util/options/option_section.h"

namespace telvo::optionenvironment {

// The section named "Options".
extern OptionSection startupOptionSection;

extern Environment parsedStartupOptions;

}  // namespace telvo::optionenvironment
