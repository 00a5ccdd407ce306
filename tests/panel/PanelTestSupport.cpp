/*
 * Backs the tests with a process-wide log buffer and a driver library whose state they can set.
 * CapturedLog installs the sink and clears the shared text, so two objects alive at once would
 * share one buffer. FakeDriverLib opens the library and points the bridge at the same path, then
 * reaches its controls by name through dlsym.
 */
#include "PanelTestSupport.h"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>

#include "panel/common.h"
#include "panel/utils.h"

namespace {
std::mutex s_logLock;
std::string s_log;
void sink(const char* line) {
  std::lock_guard<std::mutex> lock(s_logLock);
  s_log += line;
}
template <typename F>
F sym(void* h, const char* name) {
  return reinterpret_cast<F>(dlsym(h, name));
}
}  // namespace

QString panelTest_libDir() {
  const char* dir = std::getenv("PANEL_TEST_LIB_DIR");
  return dir ? QString::fromLocal8Bit(dir) : QString();
}

QString panelTest_lib(const char* name) { return panelTest_libDir() + "/lib" + name + ".so"; }

CapturedLog::CapturedLog() {
  std::lock_guard<std::mutex> lock(s_logLock);
  s_log.clear();
  panel_setLogSink(sink);
}
CapturedLog::~CapturedLog() { panel_setLogSink(nullptr); }
std::string CapturedLog::text() const {
  std::lock_guard<std::mutex> lock(s_logLock);
  // Returns a copy, made under the lock, as other threads may still append.
  return s_log;
}

FakeDriverLib::FakeDriverLib() {
  const QByteArray path = panelTest_lib("fake_tav_driver").toLocal8Bit();
  handle_ = dlopen(path.constData(), RTLD_NOW);
  bridge_setLibraryPath(QString::fromLocal8Bit(path));
  // A failed load leaves handle_ null, so tests check loaded() before using the controls.
  if (handle_) reset(0, 2, 48000, "");
}
FakeDriverLib::~FakeDriverLib() {
  bridge_setLibraryPath(QString());
  if (handle_) dlclose(handle_);
}
void FakeDriverLib::reset(int status, int phyRx, int rate, const char* name) {
  sym<void (*)(int, int, int, const char*)>(handle_, "fake_reset")(status, phyRx, rate, name);
}
void FakeDriverLib::setRefuseStart(bool refuse) { sym<void (*)(int)>(handle_, "fake_setRefuseStart")(refuse); }
void FakeDriverLib::setSilent(bool silent) { sym<void (*)(int)>(handle_, "fake_setSilent")(silent); }
std::string FakeDriverLib::log() const { return sym<const char* (*)()>(handle_, "fake_log")(); }
long long FakeDriverLib::ptpUs() const { return sym<long long (*)()>(handle_, "fake_ptpUs")(); }
