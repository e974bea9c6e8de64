/*
 * Hands the process arguments to run_bandforge and returns its exit code.
 */
#include "bandforge_app.h"

int main(int argc, char** argv) { return run_bandforge(argc, argv); }
