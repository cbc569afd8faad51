/*
 * What the screenshot tools of the main window and of its dialogs share: the style and palette
 * from the command line, a failure that ends the tool with the program's log, and a widget
 * saved as a picture.
 */
#pragma once

#include <QApplication>
#include <QStyleFactory>
#include <QWidget>
#include <cstdio>
#include <cstdlib>

#include "tests/gui/DarkPalette.h"
#include "tests/gui/MainWinProgram.h"

namespace mainwin {

// The folder the pictures go to (first argument, else the current one); Fusion style, with the
// dark palette when the second argument is "dark".
inline QString StartScreenshots(int argc, char** argv) {
  QApplication::setStyle(QStyleFactory::create("Fusion"));
  QString Dir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString(".");
  if (argc > 2 && QString(argv[2]) == "dark") QApplication::setPalette(DarkPalette());
  return Dir;
}

inline int _Fail(const char* sWhat, Program& P) {
  std::fprintf(stderr, "screenshots: %s\n%s", sWhat, P.LogText().c_str());
  std::_Exit(1);
}

inline bool _Save(QWidget* pWidget, const QString& Path) {
  QApplication::processEvents();
  bool Ok = pWidget->grab().save(Path);
  std::printf("%s %s\n", Ok ? "wrote" : "could not write", Path.toLocal8Bit().constData());
  return Ok;
}

} // namespace mainwin
