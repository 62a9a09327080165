// Where the screenshot tests save their pictures: VANTREL_SCREENSHOT_DIR, else beside the test.
#pragma once

#include <QCoreApplication>
#include <QDir>
#include <QString>
#include <cstdlib>

namespace DemoTest {

inline QString ScreenshotPath(const char* Name) {
  const char* Folder = std::getenv("VANTREL_SCREENSHOT_DIR");
  const QString Path = Folder && *Folder ? QString::fromLocal8Bit(Folder) : QCoreApplication::applicationDirPath();
  return QDir(Path).filePath(QString::fromLatin1(Name));
}

}  // namespace DemoTest
