#include <string_view>

#include "korvalen/overrides/script_protocol.h"
#include "lifecycle/app_entry.h"
#include "script_worker/script_worker.h"

int main(int argc, char** argv) {
  // The script worker comes before anything else: no log, no window, no store, no lock.
  if (argc >= 2 && std::string_view(argv[1]) == korvalen::overrides::SCRIPT_WORKER_ARGUMENT) {
    korvalen::desktop::run_script_worker();
  }
  return korvalen::desktop::run_app(argc, argv);
}
