// korvalen-script-worker: runs one script override for korvalen-desktop, which starts it with
// "--script-worker", its request on standard input and its answer file on standard output. It
// links JavaScriptCore and the core library only, so that a start costs little more than the
// engine's own.

#include <cstdio>
#include <string_view>

#include "korvalen/overrides/script_protocol.h"
#include "script_worker/script_worker.h"

int main(int argc, char** argv) {
  // Started by hand it would wait for a request on the terminal; only the parent's call counts.
  if (argc < 2 || std::string_view(argv[1]) != korvalen::overrides::SCRIPT_WORKER_ARGUMENT) {
    std::fputs("korvalen-script-worker: runs script overrides for korvalen-desktop only\n", stderr);
    return 2;
  }
  korvalen::desktop::run_script_worker();
}
