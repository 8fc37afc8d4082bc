// The program's start and end sequence, callable in-process (the executable's main and the tests use it).
#pragma once

// Runs the whole program on the existing QApplication: application object, main form (its create
// handler while hidden), message loop, then the ordered program end. Returns when it is over.
void RunProject1();
