/*
 * MainWindow - the program's only top-level window, and the GUI end of the worker's requests.
 *
 * Construction builds the docks, the log view and the status bar, registers the job table and
 * posts "Initialize application". Every request of the worker is a queued signal connected
 * to one slot here; a synchronous request waits on an event that the slot sets once it has
 * done the work (a modal dialog included). Closing the window runs the close handling, the
 * only way the program ends.
 */
#pragma once

#include <QMainWindow>
#include <QString>
#include <QStringList>
#include <mutex>
#include <vector>

#include "core/APP.h"
#include "core/APP_GUI.h"
#include "gui/ResultPanel.h"
#include "sys/SYS.h"
#include "ops/TARGET_Info.h"

class CustTextView;
class CHexEditor;
class DataWindowArea;
class GuideDialog;
class QAction;
class QDockWidget;
class QLabel;
class QMenu;
class ProjInfoTree;
class QUrl;

class MainWindow : public QMainWindow, public APP_GUI_REQUESTS {
  Q_OBJECT
public:
  MainWindow(int argc, char** argv, int ShowCmd);
  ~MainWindow() override;

  CustTextView* GetLogView() const { return _pLogView; }
  DataWindowArea* GetDataWindowArea() const { return _pDataArea; }
  QString GetStatusText(int Index) const;
  const uint8_t* GetMenuState() const { return _abMenuState; }
  // The command or sub-menu with this text ("&Target/&Manual Programming/&Program"), or null.
  QAction* FindAction(const QString& sPath) const;
  QMenu* FindMenu(const QString& sPath) const;
  // Help hands the guide's address to the desktop through this routine (null: the desktop
  // services), and looks for the guide in this folder (empty: the executable's own).
  static void SetOpenUrlHook(bool (*pfOpen)(const QUrl& Url));
  static void SetProgramDir(const QString& sDir);
  static QString GetUserGuidePath();
  ResultPanel* GetResultPanel() const { return _pResultPanel; }
  // The end of a flash operation (from the worker): a board run's result goes to the panel.
  void ReportOperationEnd(const APP_OPERATION_RESULT* pResult);

  // APP_GUI_REQUESTS
  void SetStartMode(int Mode) override;
  void SetStatusField(int Index, const char* sText) override;
  void SetTitleText(const char* sText) override;
  void ReloadRecentMenus() override;
  void UpdateMenuBar(const uint8_t abState[12]) override;
  void UpdateProjectInfo(const ProjectInfoRecord* pInfo); // any thread; the window keeps a copy
  void EnableGUI(bool On) override;
  void EnableDataWindowCheck(bool On) override;
  void CloseDataWindow(APP_DATA_WINDOW* pWin) override;
  void CloseMainWindow() override;
  void StartupFinished() override;
  void AppendLog(const char* sLine) override;
  void SetLogWriter(void (*pfWrite)(const char* sLine, int Len)) override;
  APP_DATA_WINDOW* CreateDataWindow(DataImage* pImage, const char* sTitle) override;
  void UpdateDataWindow(APP_DATA_WINDOW* pWin, DataImage* pImage) override;
  APP_DATA_WINDOW* GetCurDataWindow() override;
  ProgressDialogState* CreateProgressDlg(const char* sTitle, const char* sText, int Flags) override;
  void DeleteProgressDlg(ProgressDialogState** pp) override;
  int ShowEditValueDialog(const char* sTitle, EditValueField* paField, int NumFields) override;
  int ShowFileDialogOpen(char* sPath, int PathSize, const char* sTitle, const char* sFilter,
                         const char* sSelectedFilter) override;
  int ShowFileDialogSave(char* sPath, int PathSize, const char* sTitle, const char* sFilter,
                         const char* sSelectedFilter) override;
  void ShowMsgBox(MsgBoxRequest* pReq) override;

Q_SIGNALS:
  void _SignalUpdateVisibility();
  void _SignalCreateDataWindow();
  void _SignalCloseDataWindow(CHexEditor* pWin);
  void _SignalCreateProgressDlg();
  void _SignalDeleteProgressDlg();
  void _SignalGetCurDataWindow();
  void _SignalShowEditValDialog();
  void _SignalShowFileDialogOpen();
  void _SignalShowFileDialogSave();
  void _SignalShowCustMsgBox();
  void _SignalUpdateGUI();
  void _SignalUpdateProjectInfo();
  void _SignalUpdateMenuBar();
  void _SignalUpdateDataWindow();
  void _SignalEnableGUI(bool On);
  void _SignalEnableDataWindowCheck(bool On);
  void _SignalClose();
  void _SignalFinAsyncAppInit();
  void _SignalOperationEnded();

public Q_SLOTS:
  void _SlotOnVisibilityUpdate();
  void _SlotOnCreateDataWindow();
  void _SlotOnCloseDataWindow(CHexEditor* pWin);
  void _SlotOnCreateProgressDlg();
  void _SlotOnDeleteProgressDlg();
  void _SlotOnGetCurDataWindow();
  void _SlotOnShowEditValDialog();
  void _SlotOnShowFileDialogOpen();
  void _SlotOnShowFileDialogSave();
  void _SlotOnShowCustMsgBox();
  void _SlotOnGUIUpdate();
  void _SlotOnUpdateProjectInfo();
  void _SlotOnMenuBarUpdate();
  void _SlotOnUpdateDataWindow();
  void _SlotOnEnableGUI(bool On);
  void _SlotOnEnableDataWindowCheck(bool On);
  void _SlotOnClose();
  void _SlotOnFinAsyncAppInit();
  void _SlotOnOperationEnded();
  void _SlotOnDataWindowInFocus(CHexEditor* pWin);
  void _SlotOnDataWindowClose(CHexEditor* pWin);
  void _SlotOnDataWindowUpdate();
  void _SlotOnMenuHide();
  void _SlotOnSettingClick(int Page); // the project settings at a page
  void _SlotOnActMRUDataFile(QString sPath);
  void _SlotOnActMRUProjFile(QString sPath);
  // The commands with more to do than posting one job.
  void _SlotOnActSaveDataFile();
  void _SlotOnActSaveDataFileAs();
  void _SlotOnActShowFilesOnStamper();
  void _SlotOnActNewProj();
  void _SlotOnActProdProg();
  void _SlotOnActProgram();
  void _SlotOnActProgramNVerify();
  void _SlotOnActVerify();
  void _SlotOnActProjSettings();
  void _SlotOnActGlobalSettings();
  void _SlotOnActUserGuide();
  void _SlotOnActAbout();
  void _SlotOnActExit();
  void _SlotOnActShowProjInfo();
  void _SlotOnActShowLog();
  void _SlotOnActShowResult();
  void _SlotOnActExportRecords();

protected:
  void closeEvent(QCloseEvent* pEvent) override;
  void changeEvent(QEvent* pEvent) override;
  void showEvent(QShowEvent* pEvent) override;
  bool event(QEvent* pEvent) override;
  void dragEnterEvent(QDragEnterEvent* pEvent) override;
  void dragMoveEvent(QDragMoveEvent* pEvent) override;
  void dropEvent(QDropEvent* pEvent) override;

private:
  struct SyncRequest;
  // Runs a synchronous request: directly on the GUI thread, else through the signal and a wait.
  void _RunSync(SyncRequest* pReq, void (MainWindow::*pfSignal)(), void (MainWindow::*pfSlot)());
  SyncRequest* _TakeRequest();
  void _Finish(SyncRequest* pReq);
  static void _StartupCallback(void* pRequester);
  void _PostJob(uint32_t JobId, const char* sTag, const void* pParams = nullptr, uint32_t NumBytes = 0);
  void _PostCommand(uint32_t JobId, const char* sTag, const void* pParams = nullptr, uint32_t NumBytes = 0);
  int _ShowFileDialog(SyncRequest* r, bool Save);
  void _RunNewProjectDialog();
  int _RequestFileDialog(bool Save, char* sPath, int PathSize, const char* sTitle, const char* sFilter,
                         const char* sSelectedFilter);
  void _AnswerFileDialog(bool Save);
  void _BuildMenus();
  void _RebuildRecentMenu(int List);
  void _PostImageJob(uint32_t JobId, const char* sTag, int Verify);
  void _ShowBox(const char* sTitle, const char* sText);
  void _ApplyReadOnly(CHexEditor* pWin) const; // simplified mode: the data windows are read-only
  void _FitOnScreen(bool Centre);

  uint64_t _GUIThreadId;
  SYS_MUTEX* _pRequestLock;
  std::mutex _SyncSerial;           // one synchronous request at a time from the other threads
  SyncRequest* _pRequest = nullptr; // stored by the worker
  SyncRequest* _pDirect = nullptr;  // asked on the GUI thread itself
  char _acTitle[640];
  char _aacStatus[4][2048];
  uint8_t _abMenuState[12] = {0};
  QStringList _aRecent[2];    // data files, projects: as the worker last read them
  bool _RecentChanged = true; // the recent menus are to be built from _aRecent
  bool _HoverTip = false;     // status field 0 shows a command's tip
  struct RuledAction {
    QAction* pAction;
    int Rule; // MENUSTATE_RULE
  };
  std::vector<RuledAction> _aRuled;
  std::vector<std::pair<QString, QMenu*>> _aMenu; // by path
  QMenu* _apRecentMenu[2] = {nullptr, nullptr};
  ProjectInfoRecord _ProjInfo{}; // the copy behind the project tree
  bool _ProjTreeStale = false;   // the tree waits for a hidden window to be shown
  int _StartMode = 1;
  bool _Placed = false;           // shown once: the window keeps the place it was given since
  GuideDialog* _pGuide = nullptr; // the user guide when no browser could show it
  QMargins _LastFrame;            // the frame the window manager drew last
  int _NumRefits = 0;             // checks of a guessed frame since the window was placed
  bool _DataWindowCheck = true;
  APP_STARTUP _Startup;
  CustTextView* _pLogView;
  DataWindowArea* _pDataArea = nullptr;
  ProjInfoTree* _pProjTree;
  QDockWidget* _pProjDock;
  QDockWidget* _pLogDock;
  QLabel* _apStatus[4];
  ResultPanel* _pResultPanel;
  QDockWidget* _pResultDock;
  QLabel* _pLastResult;             // the status bar's last board result
  std::vector<CycleResult> _aEnded; // board runs ended, not yet shown (guarded by the request lock)
};
