// tavAudio: the command library as a program. Prints the answer text and
// exits with aa_main's result.
#include <cstdio>

#include "tav/tavAudio/tavAudio.h"

int main(int argc, char** argv) {
  const int result = aa_main(argc, argv);
  std::puts(aa_getBuf_recv());
  return result;
}
