/*
 * FlashBankWidget - one flash bank of the project settings: its settings (base address,
 * organisation, loader, disabled), for external banks the flash device, and the sector
 * selection (SectorTblModel) with the summary of the selected ranges. It edits the bank inside
 * the dialog's copy of the flash record; everything that asks the device database runs as a job.
 */
#pragma once

#include <QAbstractTableModel>
#include <QWidget>
#include <memory>
#include <vector>

#include "mcudb/MCUDB_Jobs.h"
#include "project/PROJECT.h"

class HexLineEdit;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QTableView;

// The sectors of a bank, one check box each ("0x%.8X - 0x%.8X"), over the bank's selection.
class SectorTblModel : public QAbstractTableModel {
  Q_OBJECT
public:
  explicit SectorTblModel(QObject* pParent = nullptr) : QAbstractTableModel(pParent) {}
  // aRange: first and last address per sector; pBank: the bank whose selection is edited.
  void SetSectors(std::vector<std::pair<uint32_t, uint32_t>> aRange, PROJECT_BANK* pBank);
  int rowCount(const QModelIndex& Parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& Parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& Index, int Role) const override;
  bool setData(const QModelIndex& Index, const QVariant& Value, int Role) override;
  Qt::ItemFlags flags(const QModelIndex& Index) const override;
  QVariant headerData(int Section, Qt::Orientation Orientation, int Role) const override;
  bool IsSelected(int Row) const;
  void SetAll(int How); // 1 all, 0 none, -1 invert

Q_SIGNALS:
  void _SignalSelectionChanged();

private:
  void _ToBitSet();
  void _Set(int Row, bool On);
  std::vector<std::pair<uint32_t, uint32_t>> _aRange;
  PROJECT_BANK* _pBank = nullptr;
};

class FlashBankWidget : public QWidget {
  Q_OBJECT
public:
  explicit FlashBankWidget(QWidget* pParent = nullptr);
  // Shows bank Bank of *pFlash (the dialog's copy) for the MCU device CpuDevice.
  void SetBank(PROJECT_FLASH* pFlash, int Bank, int CpuDevice);
  SectorTblModel* GetSectorModel() const { return _pSectors; }
  QTableView* GetSectorView() const { return _pSectorView; }
  QLabel* GetSummary() const { return _pSummary; }
  QComboBox* GetLoader() const { return _pLoader; }
  HexLineEdit* GetBaseAddr() const { return _pBaseAddr; }
  QCheckBox* GetDisabled() const { return _pDisabled; }
  bool IsBusy() const { return _NumPending > 0; } // jobs still out

Q_SIGNALS:
  void _SignalFLASHBANK_FinAsyncGetBankInfo(int Result);
  void _SignalFLASHBANK_FinAsyncGetLoaderInfo(int Result);
  void _SignalFLASHBANK_FinAsyncGetBankRangeSummary(int Result);
  void _SignalFLASHBANK_FinASyncSelectDevice(int Result);
  void _SignalBankChanged(); // the bank's name or settings changed

private Q_SLOTS:
  void _SlotFLASHBANK_OnFinAsyncGetBankInfo(int Result);
  void _SlotFLASHBANK_OnFinAsyncGetLoaderInfo(int Result);
  void _SlotFLASHBANK_OnFinAsyncGetBankRangeSummary(int Result);
  void _SlotFLASHBANK_OnFinASyncSelectDevice(int Result);
  void _SlotOnSelectDevice();
  void _SlotOnControlChanged();

private:
  PROJECT_BANK* _Bank() const { return _pFlash ? &_pFlash->aBank[_Bank_] : nullptr; }
  void _FillControls();
  void _PostBankInfo(bool Full);
  void _PostLoaderInfo();
  std::shared_ptr<BANK_LIST> _MakeList() const;
  PROJECT_FLASH* _pFlash = nullptr;
  int _Bank_ = 0;
  int _CpuDevice = -1;
  int _NumPending = 0;
  int _Generation = 0; // results of an older bank are dropped
  bool _Filling = false;
  std::unique_ptr<BANK_INFO_PARAMS> _pInfo;
  std::vector<MCUDB_LOADER_ENTRY> _aLoader;
  int _NumLoaders = 0;
  QString _sSummary;
  std::shared_ptr<BANK_INFO> _pSelected;

  QGroupBox* _pSettings;
  QLabel* _pKind;
  HexLineEdit* _pBaseAddr;
  QComboBox* _pOrgBits;
  QComboBox* _pOrgChips;
  QComboBox* _pLoader;
  QCheckBox* _pDisabled;
  QCheckBox* _pAutoDetect;
  QPushButton* _pSelectDevice;
  QGroupBox* _pDeviceInfo;
  QLabel* _apInfo[6];
  QCheckBox* _pCheckManuId;
  QCheckBox* _pCheckProductId;
  QGroupBox* _pSelection;
  SectorTblModel* _pSectors;
  QTableView* _pSectorView;
  QLabel* _pSummary;
};
