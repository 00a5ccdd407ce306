// Every program of the panel side answers --help and -h with its usage on
// standard output and exit status 0, and starts nothing: no window, no
// engine, no file written.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QProcess>
#include <QTemporaryDir>

#include "support/ProgramKit.h"

namespace {

// Folders and hidden entries are listed too, so an empty result means that nothing at all was
// created below dir, not even an empty folder.
QStringList filesBelow(const QString& dir) {
  QStringList out;
  QDirIterator it(dir, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
  while (it.hasNext()) out << it.next();
  return out;
}

TEST(ProgramHelp, UsageOnStandardOutputExitZeroNothingStarted) {
  const QString b = QString::fromStdString(Kit_buildDir());
  const struct {
    const char* program;  // below the build folder
    // Words the usage must contain. The spaces in " 9 " and " 5 " make them match only as commands
    // standing alone: " 5 " is not found inside "52" or "54".
    QStringList mustList;
  } cases[] = {
      {"panel/app/SonvexLinkVSC", {QStringLiteral("--headless"), QStringLiteral("--ip"), QStringLiteral("--rate"), QStringLiteral("--channels")}},
      {"tav/tavAudio/tavAudio",
       {QStringLiteral("11p"), QStringLiteral("51p"), QStringLiteral("53p"), QStringLiteral("4p"), QStringLiteral(" 9 "),
        QStringLiteral(" 5 "), QStringLiteral("52"), QStringLiteral("54"), QStringLiteral("56"), QStringLiteral("12"),
        QStringLiteral("74"), QStringLiteral("-1p")}},
      {"tav/SonvexAudioCh/SonvexAudioCh", {QStringLiteral("-sonvEnable"), QStringLiteral("-sonvDisable")}},
  };
  for (const auto& c : cases) {
    for (const char* flag : {"--help", "-h"}) {
      SCOPED_TRACE(std::string(c.program) + " " + flag);
      QTemporaryDir home;
      // Only the path is formed. The folder is not created here, so if it exists after the run,
      // the program made it and filesBelow() reports it.
      const QString run = home.path() + QStringLiteral("/run");
      QProcess p;
      QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
      env.insert(QStringLiteral("HOME"), home.path());
      env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path() + QStringLiteral("/config"));
      env.insert(QStringLiteral("SONVEX_DATA_DIR"), home.path() + QStringLiteral("/data"));
      env.insert(QStringLiteral("SONVEX_RUN_DIR"), run);
      env.insert(QStringLiteral("SONVEX_SERVICE"), QStringLiteral("process"));
      env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
      // A value inherited from the caller would send the settings outside the temporary home,
      // where the final check could not see them. Without it the lookup goes to XDG_CONFIG_HOME,
      // set above.
      env.remove(QStringLiteral("SONVEX_CONFIG_DIR"));
      p.setProcessEnvironment(env);
      p.setWorkingDirectory(home.path());
      p.start(b + QLatin1Char('/') + QString::fromLatin1(c.program), {QString::fromLatin1(flag)});
      ASSERT_TRUE(p.waitForStarted(10000));
      // ADD_FAILURE does not leave the test, so the loop goes on with the next flag. The second
      // wait collects the killed child before its QProcess is destroyed.
      if (!p.waitForFinished(20000)) {
        p.kill();
        p.waitForFinished(5000);
        ADD_FAILURE() << "still running after 20 s: it did not stop at the usage";
        continue;
      }
      const QString out = QString::fromUtf8(p.readAllStandardOutput());
      EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
      EXPECT_EQ(p.exitCode(), 0) << out.toStdString();
      // QProcess keeps the two output channels apart by default, so a usage printed on standard
      // error leaves this text empty and fails here.
      EXPECT_TRUE(out.startsWith(QLatin1String("usage: "))) << out.toStdString();
      for (const QString& word : c.mustList) EXPECT_TRUE(out.contains(word)) << word.toStdString() << " missing in\n" << out.toStdString();
      EXPECT_EQ(filesBelow(home.path()), QStringList{}) << "written while answering " << flag;
    }
  }
}

}  // namespace
