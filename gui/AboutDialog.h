/*
 * AboutDialog - the program's name, build time, the maker's address and the notices.
 */
#pragma once

#include <QDialog>

class AboutDialog : public QDialog {
  Q_OBJECT
public:
  // sText: the full product name that the main window shows.
  AboutDialog(QWidget* pParent, const char* sText);

Q_SIGNALS:
  void _Sig_CloseDlg();

private Q_SLOTS:
  void _Slot_OnBtnOK();
};
