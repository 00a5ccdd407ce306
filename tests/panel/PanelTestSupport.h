// Helpers of the panel core tests: the test command libraries, a captured
// log, a temporary folder.
#pragma once

#include <QString>
#include <QTemporaryDir>
#include <string>
#include <vector>

// Folder of the test command libraries (libfake_tav_*.so) and of libtavAudio.
QString panelTest_libDir();
QString panelTest_lib(const char* name);  // e.g. "fake_tav_echo"

// Every line printed by the panel while this object lives.
class CapturedLog {
 public:
  CapturedLog();
  ~CapturedLog();
  std::string text() const;
  bool contains(const std::string& part) const { return text().find(part) != std::string::npos; }
};

// The fake driver library, loaded for the life of the object (state kept).
class FakeDriverLib {
 public:
  FakeDriverLib();
  ~FakeDriverLib();
  void reset(int status, int phyRx, int rate, const char* name);
  void setRefuseStart(bool refuse);
  void setSilent(bool silent);
  std::string log() const;
  long long ptpUs() const;
  bool loaded() const { return handle_ != nullptr; }

 private:
  void* handle_ = nullptr;
};
