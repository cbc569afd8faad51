/*
 * ProjSettings - the project settings dialog. It edits a copy of the open project's records
 * (filled by "Get project dialog information") on the pages General, Target Interface, MCU,
 * Init. steps, Exit steps, Flash, Production and Performance, and hands the copy back through
 * "Save project settings" on OK; Cancel drops the copy. Every job it posts comes back through a
 * completion signal on the GUI thread, so the dialog never waits for the worker.
 */
#pragma once

#include <QDialog>
#include <functional>
#include <memory>
#include <vector>

#include "mcudb/MCUDB_Jobs.h"
#include "project/PROJINFO.h"

class CustTableWidget;
class FlashBankWidget;
class HexLineEdit;
class JTAGWidget;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QStackedWidget;
class QTreeWidget;
class TIFSpeedComboBox;

// The entries of the option lists: shown text and stored value.
struct PROJSETTINGS_OPTION {
  const char* sText;
  uint32_t Value;
};

// "%d KB" sizes of the work RAM list for a device with DeviceRAMSize bytes of RAM, in bytes.
std::vector<uint32_t> PROJSETTINGS_RAMSizeList(uint32_t DeviceRAMSize);

class ProjSettingsDialog : public QDialog {
  Q_OBJECT
public:
  explicit ProjSettingsDialog(QWidget* pParent = nullptr);
  ~ProjSettingsDialog() override;
  bool IsLoaded() const { return _Loaded; }
  bool IsBusy() const; // jobs still out (the dialog's or the bank page's)
  // The pages by their name in the tree ("General", ... "Performance").
  void ShowPage(const QString& sName);
  QString CurrentPage() const;
  QWidget* GetPage(const QString& sName) const;
  JTAGWidget* GetJTAGWidget() const { return _pJTAG; }
  CustTableWidget* GetStepTable(bool Exit) const { return Exit ? _pExitSteps : _pInitSteps; }
  FlashBankWidget* GetBankWidget() const { return _pBank; }
  QComboBox* GetBankCombo() const { return _pBankCombo; }
  QTreeWidget* GetTree() const { return _pTree; }
  // Replaces the device dialog (tests): returns the chosen database index, or -1 (cancelled).
  std::function<int(const MCU_LIST_ENTRY* paList, int NumEntries, int CurPos)> pfChooseDevice;

Q_SIGNALS:
  void _SignalFinAsyncGetProjInfo(int Result);
  void _SignalFinAsyncUpdateProjInfo(int Result);
  void _SignalFinAsyncDetectJTAGChain(int Result);
  void _SignalFinAsyncVerifyJTAGChain(int Result);
  void _SignalFinAsyncGetMCUDeviceList(int Result);
  void _SignalFinAsyncGetFLASHDeviceList(int Result);
  void _SignalFinAsyncSaveSettings(int Result);
  void _SignalFinAsyncShowCustMsgBox(int Result);

protected:
  void showEvent(QShowEvent* pEvent) override;

public Q_SLOTS:
  void accept() override; // OK: checks the chain, then saves through the job
  void reject() override; // Cancel: drops the copy

private Q_SLOTS:
  void _SlotOnFinAsyncGetProjInfo(int Result);
  void _SlotOnFinAsyncUpdateProjInfo(int Result);
  void _SlotOnFinAsyncDetectJTAGChain(int Result);
  void _SlotOnFinAsyncVerifyJTAGChain(int Result);
  void _SlotOnFinAsyncGetMCUDeviceList(int Result);
  void _SlotOnFinAsyncGetFLASHDeviceList(int Result);
  void _SlotOnFinAsyncSaveSettings(int Result);
  void _SlotOnFinAsyncShowCustMsgBox(int Result);
  void _SlotOnInterfaceChanged();
  void _SlotOnSpeedModeChanged();
  void _SlotOnSelectDevice();
  void _SlotOnBankChanged(int Index);
  void _SlotOnRenameBank();
  void _SlotOnAddBank();
  void _SlotOnDeleteBank();

private:
  QWidget* _BuildGeneral();
  QWidget* _BuildTargetIF();
  QWidget* _BuildMCU();
  QWidget* _BuildSteps(bool Exit);
  QWidget* _BuildFlash();
  QWidget* _BuildProduction();
  QWidget* _BuildPerformance();
  void _AddPage(const char* sName, QWidget* pPage);
  void _ToControls();   // copy -> controls
  void _FromControls(); // controls -> copy
  void _FillBankCombo(int Select);
  void _FillRAMSizes();
  void _SetTitle();
  void _OrderTabs(); // Tab follows the layout of the page shown

  std::unique_ptr<PROJINFO_PARAMS> _pCopy;
  std::unique_ptr<PROJINFO_PARAMS> _pPending; // result of the last info job
  std::vector<MCU_LIST_ENTRY> _aDeviceList;
  int _DeviceListPos = 0;
  bool _Loaded = false;
  bool _Saving = false;
  int _NumPending = 0;

  QTreeWidget* _pTree;
  QStackedWidget* _pPages;
  QPushButton* _pOK;
  // General
  QButtonGroup* _pConnectMode;
  QComboBox* _pUSBPort;
  QLineEdit* _pUSBSerialNo;
  QLineEdit* _pHostName;
  QLineEdit* _pOpenOcdArgs;
  QString _sHostName; // as the project has it
  QCheckBox* _pUseModuleSel;
  QCheckBox* _apModule[24];
  QButtonGroup* _pGUIMode;
  // Target interface
  QComboBox* _pTargetIF;
  QGroupBox* _apSpeedGroup[2];
  QRadioButton* _apAuto[2];
  QRadioButton* _apAdaptive[2];
  QRadioButton* _apFixed[2];
  TIFSpeedComboBox* _apSpeed[2];
  JTAGWidget* _pJTAG;
  // MCU
  QLabel* _pDeviceName;
  QLabel* _pCoreName;
  QComboBox* _pEndian;
  QPushButton* _pSelectDevice;
  QCheckBox* _pUseScript;
  QLineEdit* _pScriptFile;
  QCheckBox* _pCheckCoreID;
  HexLineEdit* _pCoreID;
  HexLineEdit* _pCoreIDMask;
  HexLineEdit* _pRAMAddr;
  QComboBox* _pRAMSize;
  QRadioButton* _pAutoClock;
  QRadioButton* _pFixedClock;
  QSpinBox* _pClockSpeed;
  // Steps
  CustTableWidget* _pInitSteps;
  CustTableWidget* _pExitSteps;
  // Flash
  QComboBox* _pBankCombo;
  QPushButton* _pRenameBank;
  QPushButton* _pAddBank;
  QPushButton* _pDeleteBank;
  FlashBankWidget* _pBank;
  // Production
  QCheckBox* _pDoErase;
  QComboBox* _pEraseType;
  QCheckBox* _pDoProgram;
  QCheckBox* _pDoVerify;
  QCheckBox* _pDoStartApp;
  QComboBox* _pStartAppType;
  QCheckBox* _pDoSecure;
  QCheckBox* _pDoDisconnect;
  QCheckBox* _pProgramSN;
  HexLineEdit* _pSNAddr;
  QSpinBox* _pSNLen;
  QLineEdit* _pSNValue;
  QLineEdit* _pSNInc;
  QLineEdit* _pRecordStore;
  QCheckBox* _pSNFromStore;
  QLineEdit* _pStationName;
  QComboBox* _pPowerSource;
  QSpinBox* _pPowerDelay;
  QCheckBox* _pDischarge;
  QCheckBox* _pMonitorVTref;
  QSpinBox* _pVTrefMin;
  QSpinBox* _pVTrefMax;
  QCheckBox* _pFixedVTrefOn;
  QSpinBox* _pFixedVTref;
  QCheckBox* _pOverrideTimeouts;
  QSpinBox* _apTimeout[3];
  // Performance
  QCheckBox* _pBlankSel;
  QCheckBox* _pBlankChip;
  QCheckBox* _pSkipBlank;
  QComboBox* _pVerifyType;
};
