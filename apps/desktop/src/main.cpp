/*
 * Starts the program by handing the process arguments to run_app.
 */
#include "lifecycle/app_entry.h"

int main(int argc, char** argv) { return korvalen::desktop::run_app(argc, argv); }
