#include <windows.h>

#include "process_cpus.h"

size_t ProcessCpus() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return 1;
  size_t count = 0;
  for (; process != 0; process &= process - 1) ++count;
  return count > 0 ? count : 1;
}
