/*
 * GuideDialog - the user guide in a window of the program's own, for a desktop without a
 * browser that Help could hand it to. The guide's links between its sections work inside the
 * window; Escape closes it.
 */
#pragma once

#include <QDialog>
#include <QString>

class QTextBrowser;

class GuideDialog : public QDialog {
  Q_OBJECT
public:
  // sPath: the guide's HTML page; the window's title is the page's own.
  GuideDialog(const QString& sPath, QWidget* pParent);
  QTextBrowser* GetBrowser() const { return _pBrowser; }

private:
  QTextBrowser* _pBrowser;
};
