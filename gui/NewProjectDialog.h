/*
 * NewProjectDialog - creates a project for a chosen MCU device, interface and speed.
 *
 * The dialog holds the new project's settings and reaches the device database only through
 * jobs: "Update project settings" completes the settings for the chosen device, "Get flash bank
 * loader information" lists the loaders of each bank, "Get MCU device list" feeds the device
 * selection; OK posts "Create project" and "Initialize project settings" with a copy of the
 * settings. Each job's completion continues on the GUI thread through a queued signal.
 *
 * The jobs write into the dialog, so it must outlive them: its close button is refused while
 * loader jobs are outstanding, and Release() (instead of delete) frees it only once every job it
 * posted has reported.
 */
#pragma once

#include <QDialog>

#include "gui/NewProjectJobs.h"
#include "mcudb/MCUDB_Jobs.h"

class QComboBox;
class QDialogButtonBox;
class QLineEdit;
class QPushButton;
class QTableWidget;
class TIFSpeedComboBox;

class NewProjectDialog : public QDialog {
  Q_OBJECT
public:
  explicit NewProjectDialog(QWidget* pParent);
  ~NewProjectDialog() override;
  // Deletes the dialog now, or once the last job it posted has reported.
  void Release();

  // Chooses a device from the list: its position, or -1 when the user cancelled. The default
  // runs the device selection dialog; tests install their own.
  typedef int DEVICE_CHOOSER(QWidget* pParent, const MCU_LIST_ENTRY* paList, int NumEntries, int CurPos);
  static void SetDeviceChooser(DEVICE_CHOOSER* pfChoose);

  const NewProjectSettings& GetSettings() const { return _Settings; }
  int GetNumPendingJobs() const { return _NumPending; }

Q_SIGNALS:
  void _SignalFinAsyncGetMCUDeviceList();
  void _SignalFinAsyncUpdateProjSettings();
  void _SignalFinAsyncGetFlashLoaderList();

protected:
  void closeEvent(QCloseEvent* pEvent) override;

private Q_SLOTS:
  void _SlotOnFinAsyncGetMCUDeviceList();
  void _SlotOnFinAsyncUpdateProjSettings();
  void _SlotOnFinAsyncGetFlashLoaderList();
  void _SlotOnBtnSelDev();
  void _SlotOnComBoxTIF(int Index);
  void _SlotOnComBoxTIFSpeed();
  void _SlotOnBtnOK();

private:
  struct LoaderList {
    MCUDB_LOADER_ENTRY* paInfo; // tag "NewProjectDialog: pLoaders->paInfo"
    int Room;
    int NumReported; // loaders the last job enumerated
    int NumFilled;
  };
  static void _CbUpdateDone(void* pRequester);
  static void _CbDeviceListDone(void* pRequester, void* pParams);
  static void _LoaderJobDone(struct JobContext* pContext);
  void _PostUpdate();
  bool _PostLoaderJob(int Bank);
  bool _JobReported(); // counts one reported job; true when the dialog was released meanwhile
  void _FreeLoaderLists();
  void _FillTable();
  void _SizeTable();
  void _KeepMinimumSize();

  NewProjectSettings _Settings;
  NEWPROJ_TIF_ENTRY _aTIF[NEWPROJ_MAX_TIFS];
  int _NumBanks = 0;
  LoaderList* _paLoaderLists = nullptr; // tag "NewProjectDialog: this->mPriv.FlashLoader.paLoaderLists"
  int _NumLoaderLists = 0;
  int _NumLoaderJobs = 0; // outstanding "Get flash bank loader information"
  int _NumPending = 0;    // every outstanding job
  bool _Released = false;
  MCUDB_DEVICE_LIST_PARAMS _DevList{};

  QWidget* _pContent;
  QLineEdit* _pDevice;
  QPushButton* _pBtnSelDev;
  QComboBox* _pEndian;
  QComboBox* _pTIF;
  TIFSpeedComboBox* _pSpeed;
  QTableWidget* _pTable;
  QDialogButtonBox* _pButtons;
};
