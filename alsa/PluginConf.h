// The configuration of the two "sonvex" plugins, read the same way for both:
//   pcm.x { type sonvex endpoint "out_stereo-00" [rundir "/run/sonvex"] }
//   ctl.x { type sonvex [rundir "/run/sonvex"] }
// Context: the plugin's open function, inside the application (alsa-lib's
// configuration tree; no lock, no system call but getenv).
#pragma once

#include <alsa/asoundlib.h>

struct PluginConf {
  const char* endpoint;  // null unless the plugin takes one
  const char* runDir;    // never null
};

// Reads conf's fields: "rundir", and "endpoint" when withEndpoint is set
// (then it must be there); alsa-lib's own "comment", "type" and "hint" are
// passed over. A field of another name or a value that is not a string is
// refused with -EINVAL (said through SNDERR where a person must mend the
// configuration). Without rundir the run directory is $SONVEX_RUN_DIR, else
// /run/sonvex. Returns 0 or -EINVAL; the strings point into conf.
int PluginConf_read(snd_config_t* conf, bool withEndpoint, PluginConf* out);
