// The entry point of telvoadmin: the tool framework's road runs the tool
// that toolFactory makes (the admin tool) from the command line to the exit
// code.

#include "telvo/tools/tool.h"

int main(int argc, char** argv, char** envp) {
    telvo::runToolProgram(argc, argv, envp);
}
