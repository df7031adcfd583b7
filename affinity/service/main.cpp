/*
 * Entry point that hands the whole command line to RunNostrel and returns its exit code.
 */
#include "affinity/service/nostrel_program.h"

int main(int argc, char** argv) { return kavu::nostrel::RunNostrel(argc, argv); }
