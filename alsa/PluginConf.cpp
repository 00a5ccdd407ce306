/*
 * Walks the configuration node's children once, refusing at the first bad field, then fills in a
 * missing run directory and writes the result only on success.
 */
#include "alsa/PluginConf.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

int PluginConf_read(snd_config_t* conf, bool withEndpoint, PluginConf* out) {
  const char* endpoint = nullptr;
  const char* dir = nullptr;
  snd_config_iterator_t i, next;
  snd_config_for_each(i, next, conf) {
    snd_config_t* n = snd_config_iterator_entry(i);
    const char* id = nullptr;
    if (snd_config_get_id(n, &id) < 0) continue;
    if (std::strcmp(id, "comment") == 0 || std::strcmp(id, "type") == 0 || std::strcmp(id, "hint") == 0) continue;
    // Without withEndpoint, an "endpoint" field falls through to the unknown-field refusal below.
    if (withEndpoint && std::strcmp(id, "endpoint") == 0) {
      if (snd_config_get_string(n, &endpoint) < 0) return -EINVAL;
      continue;
    }
    if (std::strcmp(id, "rundir") == 0) {
      if (snd_config_get_string(n, &dir) < 0) return -EINVAL;
      continue;
    }
    SNDERR("sonvex: unknown field %s", id);
    return -EINVAL;
  }
  if (withEndpoint && endpoint == nullptr) {
    SNDERR("sonvex: no endpoint given");
    return -EINVAL;
  }
  // An empty string counts as unset, here and for the variable. A directory taken from getenv
  // points into the environment, so use it before that changes.
  if (dir == nullptr || dir[0] == '\0') dir = std::getenv("SONVEX_RUN_DIR");
  if (dir == nullptr || dir[0] == '\0') dir = "/run/sonvex";
  out->endpoint = endpoint;
  out->runDir = dir;
  return 0;
}
