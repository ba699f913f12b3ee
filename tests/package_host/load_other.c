/* Loads the DLL named on the command line and prints what LoadLibrary
 * gave: "loaded", or "error N". */
#include <stdio.h>
#include <windows.h>

int main(int argc, char** argv) {
  HMODULE m;
  if (argc != 2) return 2;
  m = LoadLibraryA(argv[1]);
  if (m) {
    printf("loaded\n");
    return 0;
  }
  printf("error %lu\n", (unsigned long)GetLastError());
  return 1;
}
