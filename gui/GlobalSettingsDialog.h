/*
 * GlobSettingsDialog - edits the user's global settings: log level and log files, saving the
 * project on close, and what the program shows at start. It reads them with the job "Get global
 * settings" and hands a copy to "Set global settings" on OK; Cancel changes nothing.
 *
 * The read job fills the dialog's record, so Release() (instead of delete) frees the dialog
 * only once that job has reported.
 */
#pragma once

#include <QDialog>

#include "project/SETTINGS.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QRadioButton;
struct JobContext;

class GlobSettingsDialog : public QDialog {
  Q_OBJECT
public:
  explicit GlobSettingsDialog(QWidget* pParent);
  void Release();
  const SETTINGS_GLOBAL_RECORD& GetRecord() const { return _Record; }
  bool IsFilled() const { return _Filled; }

  static int GetNumLogLevels(); // the log level choices
  // The choice that shows a stored value: the first for a value not in the list.
  static int FindLogLevel(int Value);

Q_SIGNALS:
  void _SignalFinAsyncGetSettings();

private Q_SLOTS:
  void _SlotOnFinAsyncGetSettings();
  void _SlotOnGUIUpdate();
  void _SlotOnBtnSelAppLog();
  void _SlotOnBtnSelXRelayLog();
  void _SlotOnAccept();

private:
  static void _GetJobDone(JobContext* pContext);
  void _SelectLog(const char* sWho, QLineEdit* pField, char* sDest, int DestSize);

  SETTINGS_GLOBAL_RECORD _Record{};
  int _NumPending = 0;
  bool _Released = false;
  bool _Filled = false;
  QComboBox* _pLogLevel;
  QCheckBox* _pChkXRelayLog;
  QLineEdit* _pXRelayLog;
  QPushButton* _pBtnXRelayLog;
  QCheckBox* _pChkAppLog;
  QLineEdit* _pAppLog;
  QPushButton* _pBtnAppLog;
  QCheckBox* _pChkAutoSave;
  QRadioButton* _pRBtnRecent;
  QRadioButton* _pRBtnNewProj;
  QRadioButton* _pRBtnWelcome;
};
