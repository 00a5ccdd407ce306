// A command library that plays a small driver: it keeps status, channel
// count, sample rate, address and PTP offset, answers like the driver's
// members, and logs every command line. The test keeps it loaded (dlopen), so
// its state survives the bridge's unload after each call.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
// Holds the latest answer; the next aa_main call overwrites it.
char s_buf[4096];
std::string s_log;
int s_status = 0;
int s_phyRx = 2;
int s_rate = 48000;
std::string s_name;
long long s_ptpUs = 0;
int s_refuseStart = 0;  // when set, the status steps fail
int s_silent = 0;       // when set, every answer is empty

__attribute__((format(printf, 1, 2))) void answer(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(s_buf, sizeof s_buf, fmt, ap);
  va_end(ap);
}
}  // namespace

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT int aa_main(int argc, char** argv) {
  std::string line;
  for (int i = 0; i < argc; ++i) line += (i ? " " : "") + std::string(argv[i]);
  // Logged before the silent check, so tests also see commands that got no answer.
  s_log += line + "\n";
  // Clearing first means a silent call can't hand back the previous answer.
  s_buf[0] = '\0';
  if (s_silent || argc < 2) return 0;
  const std::string cmd = argv[1];
  char num[64];
  if (cmd == "11p") {
    snprintf(num, sizeof num, "%d", s_status);
    answer("{\"result\":\"succ\",\"status\":\"%s\"}", num);
  } else if (cmd == "51p") {
    snprintf(num, sizeof num, "%d", s_phyRx);
    answer("{\"result\":\"succ\",\"phyRx\":\"%s\",\"phyTx\":\"2\"}", num);
  } else if (cmd == "53p") {
    snprintf(num, sizeof num, "%d", s_rate);
    answer("{\"result\":\"succ\",\"sampleRate\":\"%s\"}", num);
  } else if (cmd == "4p") {
    answer("{\"result\":\"succ\",\"name\":\"%s\"}", s_name.c_str());
  } else if (cmd == "9") {
    // Back to status 0, which the setting commands 5, 52, 54 and 56 require; in another status
    // they drop to the final else and fail.
    s_status = 0;
    answer("{\"result\":\"succ\"%s}", "");
  } else if (cmd == "12") {
    // Steps through 0, 1, 2 and round to 0, so two calls take a driver from 0 to 2 and a third
    // would return it to 0.
    if (!s_refuseStart) s_status = (s_status + 1) % 3;
    answer(s_refuseStart ? "{\"result\":\"fail\"%s}" : "{\"result\":\"succ\"%s}", "");
  } else if (cmd == "5" && argc > 2 && s_status == 0) {
    s_name = argv[2];
    answer("{\"result\":\"succ\"%s}", "");
  } else if (cmd == "52" && argc > 2 && s_status == 0) {
    s_phyRx = atoi(argv[2]);
    answer("{\"result\":\"succ\"%s}", "");
  } else if (cmd == "54" && argc > 2 && s_status == 0) {
    // A rate below 1 is ignored yet still answered with succ, so the caller learns the real rate
    // only by reading it with 53p.
    if (atoi(argv[2]) >= 1) s_rate = atoi(argv[2]);
    answer("{\"result\":\"succ\"%s}", "");
  } else if (cmd == "56" && argc > 2 && s_status == 0) {
    // Accepted without storing the value; only the log shows it.
    answer("{\"result\":\"succ\"%s}", "");
  } else if (cmd == "74" && argc > 2) {
    s_ptpUs = atoll(argv[2]);
    answer("{\"result\":\"succ\"%s}", "");
  } else if (cmd == "-1p" && argc > 2 && std::strcmp(argv[2], "getPtpOffset") == 0) {
    snprintf(num, sizeof num, "%lld", s_ptpUs);
    answer("{\"result\":\"succ\",\"us\":\"%s\"}", num);
  } else {
    answer("{\"result\":\"fail\",\"reason\":\"%s\"}", cmd.c_str());
  }
  return 0;
}

EXPORT const char* aa_getBuf_recv() { return s_buf; }

// The pointer may go stale once a further command or a reset changes s_log, so callers copy the
// text first.
EXPORT const char* fake_log() { return s_log.c_str(); }
EXPORT void fake_reset(int status, int phyRx, int rate, const char* name) {
  s_log.clear();
  s_status = status;
  s_phyRx = phyRx;
  s_rate = rate;
  // name must not be null, as it is assigned to a std::string.
  s_name = name;
  s_ptpUs = 0;
  // Both switches are dropped here, so a test sets them after a reset.
  s_refuseStart = 0;
  s_silent = 0;
}
EXPORT void fake_setRefuseStart(int refuse) { s_refuseStart = refuse; }
EXPORT void fake_setSilent(int silent) { s_silent = silent; }
EXPORT long long fake_ptpUs() { return s_ptpUs; }
