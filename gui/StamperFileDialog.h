/*
 * StamperFileDialog - the file system of the connected Stamper, one folder at a time, like a
 * small file manager: a path line, folder navigation, sorting, new folder, rename, delete,
 * transfer of the selected files and folders to the PC, files dropped from the PC sent to the
 * programmer, and rows dragged onto a folder moved into it.
 *
 * The dialog never touches the probe: every operation is a request that runs as the job
 * "Execute Stamper file action" on the worker. The request's completion function runs on the
 * worker, changes the dialog's state under its mutex and reaches the GUI thread only through
 * queued signals. Closing sends the "end" request; the dialog deletes itself once that has run,
 * so no request outlives it.
 */
#pragma once

#include <QDialog>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QTableWidget>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "xrelayarm.h"

class QLineEdit;
class QPushButton;
class QToolButton;
class QMenu;
class QAction;
struct STAMPER_FILE_REQUEST;

enum {
  STAMPERFILE_MAX_LEVELS = 129,     // names on the folder stack
  STAMPERFILE_MAX_ENTER_LEVELS = 8, // levels reached by entering folders
  STAMPERFILE_MIN_ENTRIES = 16,     // first capacity of the entry table
  STAMPERFILE_MAX_ENTRIES = 128,    // largest capacity of the entry table
  STAMPERFILE_NAME_SIZE = 64,       // one folder name on the stack
};
enum { STAMPERFILE_COL_NAME, STAMPERFILE_COL_DATE, STAMPERFILE_COL_TYPE, STAMPERFILE_COL_SIZE };

// "1.5 KB", "1537 Bytes", ... as the Size column shows a file size.
QString STAMPERFILE_SizeText(uint32_t NumBytes);
// The Type column of a file ("" for folders and files without an extension).
QString STAMPERFILE_TypeText(const char* sName, bool IsFolder);
// Sorts the entries by a column; descending reverses the ascending order.
void STAMPERFILE_Sort(std::vector<XRELAYARM_FOLDER_ENTRY>* paEntry, int Column, bool Ascending);
// Whether a typed name may name a file or folder on the programmer.
bool STAMPERFILE_IsValidName(const QString& sName);

// The table: rows dropped from the PC or dragged onto a folder row.
class StamperFileTbl : public QTableWidget {
  Q_OBJECT
public:
  explicit StamperFileTbl(QWidget* pParent);
  int GetDropRow() const { return _DropRow; }

Q_SIGNALS:
  // PC paths dropped onto folder sFolder of the current folder ("" the current folder itself).
  void _SignalDropFiles(const QStringList& aPath, const QString& sFolder);
  // The selected rows dragged onto folder sFolder.
  void _SignalMoveFiles(const QString& sFolder);

protected:
  void dragEnterEvent(QDragEnterEvent* pEvent) override;
  void dragMoveEvent(QDragMoveEvent* pEvent) override;
  void dragLeaveEvent(QDragLeaveEvent* pEvent) override;
  void dropEvent(QDropEvent* pEvent) override;

private:
  int _FolderRowAt(const QPoint& Pos) const; // -1: no folder there
  void _SetDropRow(int Row);
  int _DropRow = -1;
};

class StamperFileDialog : public QDialog {
  Q_OBJECT
public:
  explicit StamperFileDialog(QWidget* pParent);
  ~StamperFileDialog() override;

  // Where the transfer to the PC goes; replaces the folder dialog (tests). Empty: cancelled.
  typedef QString CHOOSE_FOLDER_FUNC(QWidget* pParent, const QString& sTitle, const QString& sStart);
  static void SetFolderChooser(CHOOSE_FOLDER_FUNC* pf);
  // Asks for a name as the name dialog does; replaces it (tests). Empty: cancelled.
  typedef QString ASK_NAME_FUNC(QWidget* pParent, const QString& sTitle, const QString& sLabel,
                                const QString& sDefault);
  static void SetNameAsker(ASK_NAME_FUNC* pf);

  StamperFileTbl* GetTable() const { return _pTbl; }
  QLineEdit* GetPathEdit() const { return _pPathEdit; }
  QPushButton* GetUploadButton() const { return _pBtnUpload; }
  QString GetPath() const;
  int GetNumPending() const; // requests posted and not yet completed

protected:
  void closeEvent(QCloseEvent* pEvent) override;
  void keyPressEvent(QKeyEvent* pEvent) override;

public Q_SLOTS:
  void reject() override; // Escape closes as the title bar does

Q_SIGNALS:
  void _SignalReqTblUpdate();
  void _SignalReqTitleUpdate();
  void _SignalReqClose();
  void _SignalReqRefresh();

private Q_SLOTS:
  void _SlotOnActSortBy(int Column);
  void _SlotOnActSortAscending(int Ascending);
  void _SlotOnActRefresh();
  void _SlotOnActNewFolder();
  void _SlotOnActDelete();
  void _SlotOnActRename();
  void _SlotOnMoveDirUp();
  void _SlotOnActEnterDir();
  void _SlotOnLEditReturnPressed();
  void _SlotOnBtnRefresh();
  void _SlotOnBtnUpload();
  void _SlotOnTblCellDblClick(int Row, int Column);
  void _SlotOnTblSelectionChanged();
  void _SlotOnTblColClicked(int Column);
  void _SlotOnContextMenuRequest(const QPoint& Pos);
  void _SlotOnTblUpdateReq();
  void _SlotOnTitleUpdateReq();
  void _SlotOnDropFiles(const QStringList& aPath, const QString& sFolder);
  void _SlotOnMoveFiles(const QString& sFolder);

private:
  struct Request;
  static void _OnCompletion(STAMPER_FILE_REQUEST* pReq);
  Request* _NewRequest(int Action);
  bool _Post(Request* pReq); // false: not posted (and freed)
  void _List();
  void _EnterFolder(const QString& sName);
  void _SetStack(const std::vector<std::string>& aName);
  QStringList _SelectedNames() const;
  bool _SelectedIsFolder(const QString& sName) const;
  QString _AskName(const QString& sTitle, const char* sKind, const QString& sDefault);
  void _Warn(const QString& sTitle, const QString& sText);
  bool _Ask(const QString& sTitle, const QString& sText);

  // Guarded by _Mutex (the worker's completion writes them).
  mutable QMutex _Mutex;
  char _acDisplayName[64] = "";
  std::vector<std::string> _aStack; // folder names below the root
  std::vector<XRELAYARM_FOLDER_ENTRY> _aEntry;
  int _Capacity = STAMPERFILE_MIN_ENTRIES;
  bool _Grow = false;        // the last listing found more than fits: list again
  QStringList _aSelectAgain; // names to select after the next table update
  int _NumPending = 0;
  bool _Reconnect = false;              // identify (connect) again before the next listing
  std::atomic<bool> _Identified{false}; // the first identification succeeded

  // GUI thread only.
  int _SortColumn = STAMPERFILE_COL_NAME;
  bool _Ascending = true;
  QString _sLastPCFolder;
  bool _Closing = false;

  QToolButton* _pBtnUp;
  QLineEdit* _pPathEdit;
  QToolButton* _pBtnRefresh;
  StamperFileTbl* _pTbl;
  QPushButton* _pBtnUpload;
  QMenu* _pMenu;
  QAction* _apSortBy[4];
  QAction* _apSortDir[2];
};
