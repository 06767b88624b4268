// orvo-speech: the speech and maths runtime started by the engine for `transcribe`, `speak`,
// `models`, `calculate` and `remote`.
#include "runtime.h"

int main(int argc, char** argv) { return orvo::speech::runtime_main(argc, argv); }
