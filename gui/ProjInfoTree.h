/*
 * ProjInfoTree - the open project in two columns, "Setting" and "Value", in the main window's
 * "Project information" dock.
 *
 * Every value cell is a label with a "..." button that shows on the selected row only; the
 * button and a double click ask for the project settings page that edits the row. The tree is
 * exactly as wide as its columns need, so that the same project always gives the same width.
 */
#pragma once

#include <QString>
#include <QTreeWidget>

#include "ops/TARGET_Info.h"

class QLabel;
class QPushButton;

// The value cell of a row: its text and the row's "..." button.
class CustItemWidget : public QWidget {
  Q_OBJECT
public:
  CustItemWidget(const QString& sText, QWidget* pParent);
  QPushButton* GetButton() const { return _pButton; }

private:
  QLabel* _pLabel;
  QPushButton* _pButton;
};

class ProjInfoTree : public QTreeWidget {
  Q_OBJECT
public:
  // The pages of the project settings dialog that the rows name.
  enum { PAGE_GENERAL = 0, PAGE_TIF = 1, PAGE_MCU = 2, PAGE_FLASH = 5 };
  explicit ProjInfoTree(QWidget* pParent);
  void Show(const ProjectInfoRecord& r); // the record of the open project (or of none)
  static QString GetPageName(int Page);  // the name of the page in the dialog's list

Q_SIGNALS:
  void SignalOpenSettings(int Page);

protected:
  // Groups are marked "[+]" (closed) and "[-]" (open) on the base colour.
  void drawBranches(QPainter* pPainter, const QRect& Rect, const QModelIndex& Index) const override;

private Q_SLOTS:
  void _SlotOnSelectionChanged();
  void _SlotOnItemDblClick(QTreeWidgetItem* pItem, int Column);
  void _SlotOnItemExpansionCollapse(QTreeWidgetItem* pItem);

private:
  QTreeWidgetItem* _AddGroup(const QString& sTitle, int Page);
  QTreeWidgetItem* _AddRow(QTreeWidgetItem* pGroup, const char* sSetting, const QString& sValue);
  void _ShowButton(QTreeWidgetItem* pItem, bool On);
  void _FitWidth();

  QTreeWidgetItem* _pButtonRow = nullptr; // the row whose "..." button shows
};
