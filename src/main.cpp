/*
 * Sets up the platform, runs the client and ends the process with run's result.
 */
#include "lib.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  quillfen::platform::give_large_blocks_back();
  quillfen::platform::remember_program(argc, argv);
  quillfen::end_process(quillfen::run());
}
