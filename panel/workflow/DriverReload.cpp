#include "panel/workflow/DriverReload.h"

#include <QDateTime>
#include <atomic>

#include "panel/common.h"
#include "panel/utils.h"
#include "panel/workflow/ServiceControl.h"
#include "panel/workflow/Workflow.h"

namespace {
std::atomic<ReloadRunner> s_runner{nullptr};

void pollStep(ReloadStep which) {
  if (ReloadRunner r = s_runner.load()) {
    r(which);
    return;
  }
  const qint64 t0 = QDateTime::currentSecsSinceEpoch();
  std::unique_ptr<ServiceStep> step;
  switch (which) {
    case ReloadStep::DisableEndpoint:
      step = service_beginProgram(workflow_programPath(QStringLiteral("SonvexAudioCh")), {QStringLiteral("-sonvDisable")});
      break;
    case ReloadStep::DisableDriver: step = service_beginStop(); break;
    case ReloadStep::EnableDriver: step = service_beginStart(); break;
  }
  for (int i = 0; i < 200; ++i) {
    utils::sleepMs(100);
    if (!step->running()) break;
  }
  step->close();
  panel_log("%s use time %lld\n", reloadStep_name(which), static_cast<long long>(QDateTime::currentSecsSinceEpoch() - t0));
  utils::sleepMs(1000);
}
}  // namespace

const char* reloadStep_name(ReloadStep step) {
  switch (step) {
    case ReloadStep::DisableEndpoint: return "audioDisableEndpoint";
    case ReloadStep::DisableDriver: return "audioDisableDriver";
    case ReloadStep::EnableDriver: return "audioEnableDriver";
  }
  return "?";
}

void audioDisableEndpoint() { pollStep(ReloadStep::DisableEndpoint); }
void audioDisableDriver() { pollStep(ReloadStep::DisableDriver); }
void audioEnableDriver() { pollStep(ReloadStep::EnableDriver); }

void reload_setRunner(ReloadRunner runner) { s_runner.store(runner); }
