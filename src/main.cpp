#include <cstdio>
#include <cstdlib>

#include "lib.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  quillfen::platform::remember_program(argc, argv);
  const int code = quillfen::run();
  // Worker threads are detached and may still be running: end without running static destructors.
  std::fflush(nullptr);
  std::_Exit(code);
}
