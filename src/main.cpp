#include "lib.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  quillfen::platform::remember_program(argc, argv);
  quillfen::end_process(quillfen::run());
}
