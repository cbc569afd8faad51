/*
 * CustStep - the init and exit step editors of the project settings dialog: the table of a
 * step sequence with its row actions, and the dialog that edits one step.
 */
#pragma once

#include <QDialog>
#include <QWidget>
#include <vector>

#include "project/PROJECT.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QStackedWidget;
class QTableWidget;
class HexLineEdit;

#define CUSTSTEP_MIME_TYPE "TForgeARM_CPU_InitStep"

// The text of one column (0 number, 1 action, 2 Value0, 3 Value1, 4 comment) of a step.
QString CUSTSTEP_ColumnText(const PROJECT_STEP& Step, int Row, int Column);

class EditCPUCustStepDlg : public QDialog {
  Q_OBJECT
public:
  EditCPUCustStepDlg(const QString& sTitle, const PROJECT_STEP& Step, QWidget* pParent);
  PROJECT_STEP GetStep() const;
  QComboBox* GetActionCombo() const { return _pAction; }
  QWidget* GetValueEditor(int Param) const;
  QLineEdit* GetCommentEdit() const { return _pComment; }

private Q_SLOTS:
  void _SlotOnActionChanged(int Index);

private:
  void _SetValue(int Param, uint32_t v);
  uint32_t _GetValue(int Param) const;
  QComboBox* _pAction;
  QLabel* _apLabel[2];
  QStackedWidget* _apStack[2];
  HexLineEdit* _apHex[2];
  QSpinBox* _apSpin[2];
  QLineEdit* _pComment;
};

// One step sequence: the table and the buttons add, insert, delete, edit, move up, move down,
// copy and paste.
class CustTableWidget : public QWidget {
  Q_OBJECT
public:
  explicit CustTableWidget(QWidget* pParent = nullptr);
  void SetSteps(const PROJECT_STEP* paStep, uint32_t NumSteps);
  uint32_t GetSteps(PROJECT_STEP* paStep) const; // fills up to PROJECT_MAX_STEPS, returns the count
  const std::vector<PROJECT_STEP>& Steps() const { return _aStep; }
  QTableWidget* GetTable() const { return _pTable; }
  QPushButton* GetButton(const QString& sText) const;
  // The step dialog as the buttons open it; tests replace it to answer without a window.
  std::function<bool(const QString& sTitle, PROJECT_STEP* pStep)> pfEditStep;

public Q_SLOTS:
  void Add();
  void Insert();
  void Delete();
  void Edit();
  void MoveUp();
  void MoveDown();
  void Copy();
  void Paste();

private:
  void _Refill(int SelectRow);
  int _CurRow() const;
  bool _RunDialog(const QString& sTitle, PROJECT_STEP* pStep);
  QTableWidget* _pTable;
  std::vector<PROJECT_STEP> _aStep;
  QList<QPushButton*> _apButton;
};
