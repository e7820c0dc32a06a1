#include <cstdio>

#include "console.h"
#include "directory.h"
#include "driver.h"
#include "file_system.h"
#include "process_control.h"
#include "stop_requests.h"
#include "working_directory.h"

int main() {
  PrepareProcess();
  CatchStopRequests();
  try {
    if (WorkingDirectoryIsWhereStarted()) {
      RunSettings settings;
      settings.stop_requested = StopRequested;
      StreamFileIdentity(stdout, &settings.report_file);
      RepairAll(ListTicEntries, SystemFiles(), stdout, settings);
    }
  } catch (...) {
    // No memory to begin: no file has been touched.
  }
  EndIfStopRequested();
  return 0;
}
