/*
 * Turns one command line into one JSON request, sends it to the engine over a control socket and
 * keeps the reply as text. aa_main drives it: buildRequest looks the command word up in kCommands,
 * or takes a free-form request after -1p, checks the arguments and assembles the object; the
 * ControlChannel functions then find the socket and exchange the text. Reply, help text and local
 * failures all land in the static buffer s_answer, which aa_getBuf_recv hands out, so a caller
 * must read it before the next aa_main call overwrites it.
 */
#include "tav/tavAudio/tavAudio.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "ipc/ControlChannel.h"

namespace {
char s_answer[CONTROL_BUF_BYTES];

// tavAudio_main returns these values as the exit status and helpText spells them out, so a changed
// number has to change there too.
enum Result { kSucc = 0, kDriverFail = 1, kUsage = 2, kNotRunning = 3 };

// Judges the form only, without converting: "-12" passes, while "", "-" and "+5" do not.
bool isInteger(const char* s) {
  if (*s == '-') ++s;
  if (!*s) return false;
  for (; *s; ++s)
    if (!std::isdigit(static_cast<unsigned char>(*s))) return false;
  return true;
}

// Dotted IPv4 address: four decimal numbers 0..255.
bool isIpv4(const char* s) {
  for (int part = 0; part < 4; ++part) {
    // At the end of the text the terminator fails this comparison and the function returns, so
    // nothing behind it is read.
    if (part > 0 && *s++ != '.') return false;
    int digits = 0;
    int value = 0;
    while (std::isdigit(static_cast<unsigned char>(*s)) && digits < 4) {
      value = value * 10 + (*s++ - '0');
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
  }
  return *s == '\0';
}

// Operation and key names go into the request unescaped, so quotes, backslashes and blanks must be
// refused here.
bool isName(const char* s) {
  if (!*s) return false;
  for (; *s; ++s)
    if (!std::isalnum(static_cast<unsigned char>(*s)) && *s != '_') return false;
  return true;
}

// JSON string member "key":"value" with the value escaped.
void addMember(std::string& req, const char* key, const char* value) {
  // Starts with a comma, so the object must already hold a member.
  req += ",\"";
  req += key;
  req += "\":\"";
  for (const char* p = value; *p; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      req += '\\';
      req += static_cast<char>(c);
    } else if (c < 0x20) {
      char esc[8];
      snprintf(esc, sizeof esc, "\\u%04x", c);
      req += esc;
    } else {
      req += static_cast<char>(c);
    }
  }
  req += '"';
}

// Puts a failure object in s_answer and passes result through, so callers can return it directly.
// fmt needs exactly one %s; a message with nothing to insert ends in %s and gets "".
int failWith(int result, const char* fmt, const char* arg) {
  char reason[512];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  snprintf(reason, sizeof reason, fmt, arg);  // fmt: one of this file's literals
#pragma GCC diagnostic pop
  std::string answer = "{\"result\":\"fail\"";
  addMember(answer, "reason", reason);
  answer += '}';
  snprintf(s_answer, sizeof s_answer, "%s", answer.c_str());
  return result;
}

struct Command {
  const char* word;
  const char* ops;
  int argCount;                // arguments after the command word
  const char* keys[4];         // request member of each argument
  bool (*check)(const char*);  // argument form
  const char* help;            // arguments and effect, for --help
};

// The word is compared whole, so "5" does not catch "52" and the order of rows matters only for
// the help. A row with arguments needs a check function and one key per argument, since
// buildRequest uses both without testing for null.
const Command kCommands[] = {
    {"11p", "getDeviceStatus", 0, {}, nullptr, "running state (\"status\": 0 stopped, 1 prepared, 2 running)"},
    {"51p", "getChNum", 0, {}, nullptr, "channel counts (\"phyRx\", \"phyTx\")"},
    {"53p", "getSampleRate", 0, {}, nullptr, "sample rate in Hz (\"sampleRate\")"},
    {"4p", "getEthName", 0, {}, nullptr, "network address (\"name\")"},
    {"9", "resetKernel", 0, {}, nullptr, "stops the engine (state 0)"},
    {"5", "setEthName", 1, {"name"}, isIpv4, "<A.B.C.D>  binds the network side to that address"},
    {"52", "setChNum", 4, {"phyRx", "phyTx", "dspFromNet", "dspToNet"}, isInteger,
     "<phyRx> <phyTx> <dspFromNet> <dspToNet>  channel counts"},
    {"54", "setSampleRate", 1, {"sampleRate"}, isInteger, "<Hz>  sample rate"},
    {"56", "setPacketSize", 1, {"frameNum"}, isInteger, "<n>  frames per period"},
    {"12", "stepDeviceStatus", 0, {}, nullptr, "one step of the running state (twice: running)"},
    {"74", "setPtpOffset", 1, {"us"}, isInteger, "<us>  PTP offset of the media clock"},
};

// The usage text with every numbered command.
int helpText() {
  std::string text =
      "usage: tavAudio <command> [<argument>...]\n"
      "Runs one command against SonvexAudio's control channel and prints its answer.\n"
      "Exit status: 0 success, 1 the engine answered failure, 2 bad command line,\n"
      "3 the engine is not reachable.\n"
      "Commands:\n";
  for (const Command& c : kCommands) {
    // A row longer than 255 characters would be cut and lose its line feed.
    char line[256];
    snprintf(line, sizeof line, "  %-4s %-17s %s\n", c.word, c.ops, c.help);
    text += line;
  }
  text +=
      "  -1p  <ops> [<key> <value>]...  any request of the engine, members as given\n"
      "  --help, -h  this text\n";
  snprintf(s_answer, sizeof s_answer, "%s", text.c_str());
  return kSucc;
}

// Builds the request of argv[1..]; false with the answer set on an error.
bool buildRequest(int argc, char** argv, std::string& req, int& result) {
  if (argc < 2 || !argv[1]) {
    result = failWith(kUsage, "missing command%s", "");
    return false;
  }
  const char* word = argv[1];
  if (std::strcmp(word, "--help") == 0 || std::strcmp(word, "-h") == 0) {
    result = helpText();
    return false;
  }
  // Handled apart from the table because the number of members is open. Program name, -1p and
  // operation make three, and each pair adds two, so argc must be odd: 5 is one pair, 4 is a key
  // without its value.
  if (std::strcmp(word, "-1p") == 0) {
    // -1p <ops> [<key> <value>]...
    if (argc < 3 || !isName(argv[2]) || argc % 2 != 1) {
      result = failWith(kUsage, "usage: -1p <ops> [<key> <value>]...%s", "");
      return false;
    }
    req = "{\"ops\":\"";
    req += argv[2];
    req += '"';
    for (int i = 3; i + 1 < argc; i += 2) {
      if (!isName(argv[i])) {
        result = failWith(kUsage, "bad key: %s", argv[i]);
        return false;
      }
      addMember(req, argv[i], argv[i + 1]);
    }
    req += '}';
    return true;
  }
  for (const Command& c : kCommands) {
    if (std::strcmp(word, c.word) != 0) continue;
    if (argc - 2 != c.argCount) {
      char expect[64];
      snprintf(expect, sizeof expect, "%s needs %d argument(s)", c.word, c.argCount);
      result = failWith(kUsage, "%s", expect);
      return false;
    }
    req = "{\"ops\":\"";
    req += c.ops;
    req += '"';
    for (int i = 0; i < c.argCount; ++i) {
      if (!c.check(argv[2 + i])) {
        result = failWith(kUsage, "bad argument: %s", argv[2 + i]);
        return false;
      }
      // Numbers travel as JSON strings too: "54 48000" becomes
      // {"ops":"setSampleRate","sampleRate":"48000"}.
      addMember(req, c.keys[i], argv[2 + i]);
    }
    req += '}';
    return true;
  }
  result = failWith(kUsage, "unknown command: %s", word);
  return false;
}
}  // namespace

extern "C" int aa_main(int argc, char** argv) {
  s_answer[0] = '\0';
  std::string req;
  int result = kUsage;
  // Help also leaves here, with result 0 and without contacting the engine.
  if (!buildRequest(argc, argv, req, result)) return result;
  if (req.size() >= CONTROL_BUF_BYTES) return failWith(kUsage, "request too long%s", "");

  char paths[4][256];
  char why[384];
  const int found = ControlChannel_list(paths, 4);
  if (found < 0) {
    ControlChannel_describe(errno, ControlChannel_runDir(), CONTROL_EXCHANGE_TIMEOUT_MS, why, sizeof why);
    return failWith(kNotRunning, "%s", why);
  }
  if (found == 0)
    return failWith(kNotRunning, "SonvexAudio is not running (no control socket in %s)", ControlChannel_runDir());
  char answer[CONTROL_BUF_BYTES];
  // Only the first socket listed is asked, even when several are found.
  const int n = ControlChannel_exchange(paths[0], req.c_str(), answer, sizeof answer);
  if (n < 0) {
    ControlChannel_describe(errno, paths[0], CONTROL_EXCHANGE_TIMEOUT_MS, why, sizeof why);
    return failWith(kNotRunning, "%s", why);
  }
  std::memcpy(s_answer, answer, static_cast<size_t>(n));
  s_answer[n] = '\0';
  // Success is this exact spelling, without blanks, anywhere in the reply; any other reply counts
  // as failure, and its text stays in s_answer for the caller.
  return std::strstr(s_answer, "\"result\":\"succ\"") ? kSucc : kDriverFail;
}

extern "C" const char* aa_getBuf_recv(void) { return s_answer; }
