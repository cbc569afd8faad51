/*
 * WelcomeDialog - shown at start-up: open one of the recent projects (or another file), or
 * create a new project. Opening goes through the job "Open project file"; the dialog stays
 * open when it fails. Results: WELCOME_OPENED, WELCOME_CREATED, WELCOME_CANCELLED.
 *
 * The open job writes its result into the dialog, so Release() (instead of delete) frees the
 * dialog only once that job has reported.
 */
#pragma once

#include <QDialog>

class QCheckBox;
class QComboBox;
class QPushButton;
class QRadioButton;
struct JobContext;

enum { WELCOME_OPENED = 0, WELCOME_CREATED = 1, WELCOME_CANCELLED = 3, WELCOME_MAX_RECENT = 10 };

class WelcomeDialog : public QDialog {
  Q_OBJECT
public:
  // paRecent: up to WELCOME_MAX_RECENT paths; the list ends at the first empty one.
  WelcomeDialog(QWidget* pParent, const char* const* paRecent, int NumRecent);
  void Release();

Q_SIGNALS:
  void _SignalFinAsyncOpenProjFile();

private Q_SLOTS:
  void _SlotOnRBtn();
  void _SlotOnBtnOther();
  void _SlotOnBtnStart();
  void _SlotOnChkBox(int State);
  void _SlotOnRejected();
  void _SlotOnFinAsyncOpenProjFile();

private:
  static void _OpenJobDone(JobContext* pContext);
  void _PostOpen(const QString& Path);
  void _Close(int Result);

  QRadioButton* _pRBtnRecent;
  QRadioButton* _pRBtnNew;
  QComboBox* _pRecent = nullptr;
  QPushButton* _pBtnOther;
  QCheckBox* _pChkBox;
  QPushButton* _pBtnStart;
  int _OpenResult = -1;
  int _NumPending = 0;
  bool _Released = false;
  bool _Closing = false;
};
