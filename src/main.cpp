/*
 * Hands the arguments to run and exits with its status.
 */
#include "lib.h"

int main(int argc, char** argv) { return kelvaro::run(argc, argv); }
