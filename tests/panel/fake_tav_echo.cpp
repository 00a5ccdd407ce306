// A command library whose answer is its own command line ("w1|w2|..."),
// written one character at a time with pauses, so that two calls that are
// not serialised would mix their answers.
#include <cstring>
#include <ctime>

namespace {
char s_buf[4096];
void pause() {
  timespec ts{0, 20000};
  nanosleep(&ts, nullptr);
}
}  // namespace

extern "C" __attribute__((visibility("default"))) int aa_main(int argc, char** argv) {
  size_t at = 0;
  s_buf[0] = '\0';
  for (int i = 0; i < argc; ++i) {
    if (i > 0) s_buf[at++] = '|';
    for (const char* p = argv[i]; *p && at + 2 < sizeof s_buf; ++p) {
      s_buf[at++] = *p;
      if (at % 4 == 0) pause();
    }
  }
  s_buf[at] = '\0';
  return 0;
}

extern "C" __attribute__((visibility("default"))) const char* aa_getBuf_recv() { return s_buf; }
