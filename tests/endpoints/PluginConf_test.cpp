// The ALSA plugins' configuration reader on the configurations a person
// writes: the fields each plugin takes, the ones alsa-lib adds, and what is
// refused with which message.
#include "alsa/PluginConf.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Gathers what alsa-lib reports. The handler type has no user argument, so the text has to go
// through a global; the test empties it before each case because keepError appends.
std::string g_said;

// Installed as alsa-lib's error handler. It drops the file, line, function and error number and
// keeps the formatted message alone, so the cases compare exact text. A message over 255
// characters would be cut. The attribute lets the compiler check fmt (argument 5) against the
// values from argument 6 on.
__attribute__((format(printf, 5, 6))) void keepError(const char*, int, const char*, int, const char* fmt, ...) {
  char line[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  g_said += line;
}

// The node x of the text "x { <fields> }", as the plugin's open gets it.
struct Conf {
  snd_config_t* top = nullptr;
  snd_config_t* node = nullptr;
  // Parses the text from memory into a fresh tree and looks up x in it. node starts as null and
  // the test asserts on it, so fields that don't parse stop the test before the reader is called.
  explicit Conf(const std::string& fields) {
    const std::string text = "x { " + fields + " }";
    snd_input_t* in = nullptr;
    snd_config_top(&top);
    snd_input_buffer_open(&in, text.data(), static_cast<ssize_t>(text.size()));
    snd_config_load(top, in);
    snd_input_close(in);
    snd_config_search(top, "x", &node);
  }
  // node lies inside top's tree and goes with it, so it must not be deleted on its own or used
  // after this.
  ~Conf() { snd_config_delete(top); }
};

}  // namespace

TEST(PluginConf, FieldsOfBothPluginsAndWhatIsRefused) {
  const struct {
    const char* name;
    const char* fields;
    bool withEndpoint;
    // Given for each row, so no case depends on the caller's environment or on the row before.
    const char* env;  // SONVEX_RUN_DIR, null: unset
    int result;
    const char* endpoint;
    const char* runDir;
    // The whole text expected from the error handler; empty means that nothing may be reported,
    // even where the result is an error.
    const char* said;
  } cases[] = {
      {"pcm: endpoint", "type sonvex endpoint \"out_stereo-00\"", true, nullptr, 0, "out_stereo-00", "/run/sonvex", ""},
      {"pcm: rundir given", "type sonvex endpoint \"in_stereo-1f\" rundir \"/tmp/card\"", true, "/env", 0,
       "in_stereo-1f", "/tmp/card", ""},
      {"pcm: rundir from the environment", "type sonvex endpoint e", true, "/env", 0, "e", "/env", ""},
      {"pcm: empty rundir", "type sonvex endpoint e rundir \"\"", true, "/env", 0, "e", "/env", ""},
      {"pcm: alsa-lib's own fields", "type sonvex comment \"c\" hint { show on } endpoint e", true, nullptr, 0, "e",
       "/run/sonvex", ""},
      {"pcm: no endpoint", "type sonvex", true, nullptr, -EINVAL, nullptr, nullptr, "sonvex: no endpoint given"},
      {"pcm: endpoint not a string", "type sonvex endpoint 5", true, nullptr, -EINVAL, nullptr, nullptr, ""},
      {"pcm: unknown field", "type sonvex endpoint e rate 48000", true, nullptr, -EINVAL, nullptr, nullptr,
       "sonvex: unknown field rate"},
      {"ctl: rundir", "type sonvex rundir \"/tmp/card\"", false, nullptr, 0, nullptr, "/tmp/card", ""},
      {"ctl: defaults", "type sonvex", false, nullptr, 0, nullptr, "/run/sonvex", ""},
      {"ctl: takes no endpoint", "type sonvex endpoint e", false, nullptr, -EINVAL, nullptr, nullptr,
       "sonvex: unknown field endpoint"},
      {"ctl: rundir not a string", "type sonvex rundir { a b }", false, nullptr, -EINVAL, nullptr, nullptr, ""},
  };
  snd_lib_error_set_handler(&keepError);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.env != nullptr) {
      setenv("SONVEX_RUN_DIR", c.env, 1);
    } else {
      unsetenv("SONVEX_RUN_DIR");
    }
    g_said.clear();
    Conf conf(c.fields);
    ASSERT_NE(conf.node, nullptr);
    PluginConf out{};
    EXPECT_EQ(PluginConf_read(conf.node, c.withEndpoint, &out), c.result);
    EXPECT_EQ(g_said, c.said);
    // A refused configuration has no fields to compare; those rows hold null for both strings.
    if (c.result != 0) continue;
    EXPECT_STREQ(out.endpoint, c.endpoint);
    EXPECT_STREQ(out.runDir, c.runDir);
  }
  // The handler and the variable are process-wide, so both are put back for the tests that follow;
  // null restores alsa-lib's default handler.
  snd_lib_error_set_handler(nullptr);
  unsetenv("SONVEX_RUN_DIR");
}
