/*
 * DeviceSelection - the device selection dialogs of the project settings: MCU devices of the
 * device database (CDeviceSelectionDialog over CDeviceDataModel) and external flash devices
 * (FlashDeviceSelectionDialog), each with a search field that filters the rows as typed.
 */
#pragma once

#include <QAbstractTableModel>
#include <QDialog>
#include <QStringList>
#include <vector>

#include "mcudb/MCUDB_Jobs.h"

class QLineEdit;
class QSortFilterProxyModel;
class QTableView;

// The MCU device list as a table: "Manufacturer", "Device", "Core", "NumCores", "Flash Size".
class CDeviceDataModel : public QAbstractTableModel {
  Q_OBJECT
public:
  CDeviceDataModel(const MCU_LIST_ENTRY* paList, int NumEntries, QObject* pParent = nullptr);
  int rowCount(const QModelIndex& Parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& Parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& Index, int Role) const override;
  QVariant headerData(int Section, Qt::Orientation Orientation, int Role) const override;
  int DatabaseIndex(int Row) const;

private:
  std::vector<MCU_LIST_ENTRY> _aEntry;
  QStringList _asCore;
};

// What both selection dialogs share: the search field above the sortable list.
class DeviceSelectionBase : public QDialog {
  Q_OBJECT
public:
  DeviceSelectionBase(const QString& sTitle, QAbstractItemModel* pModel, int CurRow, QWidget* pParent);
  QLineEdit* GetSearch() const { return _pSearch; }
  QTableView* GetView() const { return _pView; }
  QAbstractItemModel* SourceModel() const;
  int SelectedSourceRow() const; // -1 none
  void SelectSourceRow(int Row);

private:
  QLineEdit* _pSearch;
  QTableView* _pView;
  QSortFilterProxyModel* _pFilter;
};

class CDeviceSelectionDialog : public DeviceSelectionBase {
  Q_OBJECT
public:
  CDeviceSelectionDialog(const MCU_LIST_ENTRY* paList, int NumEntries, int CurPos, QWidget* pParent);
  int SelectedDevice() const; // database index, -1 none
  CDeviceDataModel* GetModel() const { return _pModel; }

private:
  CDeviceDataModel* _pModel;
};

// External flash devices: "Manufacturer", "Device", "Size", "Sectors", "Buswidth".
class FlashDeviceSelectionDialog : public DeviceSelectionBase {
  Q_OBJECT
public:
  FlashDeviceSelectionDialog(const FLASH_DEVICE* paList, int NumEntries, int CurIndex, QWidget* pParent);
  int SelectedDevice() const { return SelectedSourceRow(); } // list index, -1 none
};
