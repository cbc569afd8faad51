/*
 * StamperFileDialog - the programmer's files; see the header.
 */
#include "gui/StamperFileDialog.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDialogButtonBox>
#include <QDragEnterEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QRegularExpression>
#include <QShortcut>
#include <QStyle>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <cstring>

#include "core/APP.h"
#include "core/APP_Job.h"
#include "core/APP_Log.h"
#include "gui/DIALOG.h"
#include "stamper/STAMPER_Files.h"
#include "sys/UTIL.h"

namespace {

// The MIME format Qt's item views put on rows dragged out of them; it tells a drag of table rows
// apart from a drag of files from the PC.
const char kInternalRows[] = "application/x-qabstractitemmodeldatalist";

bool _IsFolder(const XRELAYARM_FOLDER_ENTRY& e) {
  return (e.Attributes & XRELAYARM_FILE_ATTR_FOLDER) != 0;
}
// The "." and ".." entries of a listing, which never reach the table.
bool _IsDots(const char* s) {
  return std::strcmp(s, ".") == 0 || std::strcmp(s, "..") == 0;
}

// The extension of a file name (after its last dot), or "".
QString _Extension(const char* sName) {
  // Only the last dot counts, so "a.tar.gz" gives "gz"; a name without a dot, or one ending in a
  // dot, gives "".
  const char* p = std::strrchr(sName, '.');
  return p ? QString::fromLocal8Bit(p + 1) : QString();
}

// Case-insensitive, so "abc" and "ABC" compare equal and stable_sort keeps their listing order.
int _CompareNames(const XRELAYARM_FOLDER_ENTRY& a, const XRELAYARM_FOLDER_ENTRY& b) {
  return QString::compare(QString::fromLocal8Bit(a.acName), QString::fromLocal8Bit(b.acName),
                          Qt::CaseInsensitive);
}

// <0, 0, >0 in ascending order of the column.
int _Compare(const XRELAYARM_FOLDER_ENTRY& a, const XRELAYARM_FOLDER_ENTRY& b, int Column) {
  // Every column falls back to the name, so only names equal apart from case tie.
  switch (Column) {
  case STAMPERFILE_COL_DATE: {
    const uint16_t aa[] = {a.Year, a.Month, a.Day, a.Hour, a.Minute, a.Second};
    const uint16_t ab[] = {b.Year, b.Month, b.Day, b.Hour, b.Minute, b.Second};
    // Compares field by field from year to second, which orders the timestamps; seconds count here
    // even though the table shows only minutes.
    for (int i = 0; i < 6; i++)
      if (aa[i] != ab[i]) return aa[i] < ab[i] ? -1 : 1;
    return _CompareNames(a, b);
  }
  case STAMPERFILE_COL_TYPE: {
    // Folders come before files in ascending order and sort among themselves by name, since they
    // have no type text.
    if (_IsFolder(a) != _IsFolder(b)) return _IsFolder(a) ? -1 : 1;
    if (_IsFolder(a)) return _CompareNames(a, b);
    // Files sort by extension and then by name, so "b.cfg" comes before "a.txt".
    int r = QString::compare(_Extension(a.acName), _Extension(b.acName), Qt::CaseInsensitive);
    return r ? r : _CompareNames(a, b);
  }
  case STAMPERFILE_COL_SIZE:
    if (a.Size != b.Size) return a.Size < b.Size ? -1 : 1;
    return _CompareNames(a, b);
  default:
    return _CompareNames(a, b);
  }
}

// The name dialog: a fixed 400 x 100 dialog with the label, the name and OK / Cancel.
QString _DefaultAskName(QWidget* pParent, const QString& sTitle, const QString& sLabel,
                        const QString& sDefault) {
  // A modal dialog on the stack; cancelling and accepting an empty field both return an empty
  // string, which callers treat the same way.
  QDialog Dlg(pParent);
  Dlg.setWindowTitle(sTitle);
  Dlg.setFixedSize(400, 100);
  QVBoxLayout* pLayout = new QVBoxLayout(&Dlg);
  pLayout->addWidget(new QLabel(sLabel, &Dlg));
  QLineEdit* pEdit = new QLineEdit(sDefault, &Dlg);
  // The default text starts selected, so typing replaces it.
  pEdit->selectAll();
  pLayout->addWidget(pEdit);
  QDialogButtonBox* pButtons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &Dlg);
  pButtons->button(QDialogButtonBox::Ok)->setText("OK");
  pButtons->button(QDialogButtonBox::Cancel)->setText("Cancel");
  QObject::connect(pButtons, &QDialogButtonBox::accepted, &Dlg, &QDialog::accept);
  QObject::connect(pButtons, &QDialogButtonBox::rejected, &Dlg, &QDialog::reject);
  pLayout->addWidget(pButtons);
  pEdit->setFocus();
  return Dlg.exec() == QDialog::Accepted ? pEdit->text() : QString();
}

QString _DefaultChooseFolder(QWidget* pParent, const QString& sTitle, const QString& sStart) {
  return QFileDialog::getExistingDirectory(pParent, sTitle, sStart);
}

// File-scope pointers, so every instance of the dialog shares them; the setters below replace
// them.
StamperFileDialog::CHOOSE_FOLDER_FUNC* _pfChooseFolder = _DefaultChooseFolder;
StamperFileDialog::ASK_NAME_FUNC* _pfAskName = _DefaultAskName;

} // namespace

/*********************************************************************
 * Texts and order of the entries
 */
QString STAMPERFILE_SizeText(uint32_t n) {
  // Units are tried from largest to smallest. An exact multiple prints as a whole number and an
  // exact half prints with ".5", so 3 MB gives "3 MB" and 1536 gives "1.5 KB"; anything else falls
  // through to bytes, so 1500 gives "1500 Bytes" and 512 gives "512 Bytes".
  static const struct {
    uint32_t Unit;
    const char* sUnit;
  } aUnit[] = {{1u << 30, "GB"}, {1u << 20, "MB"}, {1u << 10, "KB"}};
  // Needed because 0 is a multiple of every unit and would otherwise print "0 GB".
  if (n == 0) return "0 Bytes";
  for (const auto& u : aUnit) {
    if (n % u.Unit == 0) return QString("%1 %2").arg(n / u.Unit).arg(u.sUnit);
    if (n >= u.Unit && n % (u.Unit / 2) == 0) return QString("%1.5 %2").arg(n / u.Unit).arg(u.sUnit);
  }
  // Singular only for exactly one byte.
  return QString("%1 Byte%2").arg(n).arg(n == 1 ? "" : "s");
}

QString STAMPERFILE_TypeText(const char* sName, bool IsFolder) {
  static const struct {
    const char* sExt;
    const char* sText;
  } aType[] = {{"txt", "Plain text"},     {"log", "Log"},
               {"dat", "Data"},           {"cfg", "Configuration"},
               {"uni", "Initialization"}, {"pex", "Flash programming algorithm"}};
  // Folders have no type text; an unknown extension shows upper-cased ("bin" as "BIN"), and a name
  // without an extension shows nothing.
  if (IsFolder) return QString();
  QString Ext = _Extension(sName);
  for (const auto& t : aType)
    if (Ext.compare(t.sExt, Qt::CaseInsensitive) == 0) return t.sText;
  return Ext.toUpper();
}

// A stable sort keeps entries that tie in the column in listing order. Descending flips the
// comparison rather than reversing the result, so ties keep the same order in both directions.
void STAMPERFILE_Sort(std::vector<XRELAYARM_FOLDER_ENTRY>* pa, int Column, bool Ascending) {
  std::stable_sort(pa->begin(), pa->end(),
                   [&](const XRELAYARM_FOLDER_ENTRY& a, const XRELAYARM_FOLDER_ENTRY& b) {
                     int r = _Compare(a, b, Column);
                     return Ascending ? r < 0 : r > 0;
                   });
}

// Refuses any character of the list; an empty string passes here, but callers treat an empty name
// as cancelled.
bool STAMPERFILE_IsValidName(const QString& s) {
  static const QString Invalid = "<>:/\\|?*\"";
  for (QChar c : s)
    if (Invalid.contains(c)) return false;
  return true;
}

/*********************************************************************
 * The table
 */
StamperFileTbl::StamperFileTbl(QWidget* pParent) : QTableWidget(pParent) {
  setAcceptDrops(true);
  setDragEnabled(true);
  setDragDropMode(QAbstractItemView::DragDrop);
  setDefaultDropAction(Qt::MoveAction);
  // The target folder is marked by its open-folder icon (_SetDropRow) instead of Qt's indicator.
  setDropIndicatorShown(false);
}

// Only a row whose name item carries the folder flag (UserRole, set when the table is filled) is a
// drop target; -1 for a file row or empty space.
int StamperFileTbl::_FolderRowAt(const QPoint& Pos) const {
  QTableWidgetItem* p = itemAt(Pos);
  if (p == nullptr) return -1;
  QTableWidgetItem* pName = item(p->row(), STAMPERFILE_COL_NAME);
  return pName && pName->data(Qt::UserRole).toBool() ? p->row() : -1;
}

// Gives the old row its closed-folder icon back and opens the new one; for row -1, item() finds no
// item and nothing changes.
void StamperFileTbl::_SetDropRow(int Row) {
  if (Row == _DropRow) return;
  QStyle* s = style();
  if (QTableWidgetItem* p = item(_DropRow, STAMPERFILE_COL_NAME))
    p->setIcon(s->standardIcon(QStyle::SP_DirIcon));
  _DropRow = Row;
  if (QTableWidgetItem* p = item(_DropRow, STAMPERFILE_COL_NAME))
    p->setIcon(s->standardIcon(QStyle::SP_DirOpenIcon));
}

// Dropped files are copied, never moved away from the PC; rows dragged inside the table are
// moved by the programmer, not by the view, which would remove them.
static void _AcceptAsCopy(QDropEvent* e) {
  // Reporting a copy keeps the view from deleting the source rows after an internal drag.
  e->setDropAction(Qt::CopyAction);
  e->accept();
}

void StamperFileTbl::dragEnterEvent(QDragEnterEvent* e) {
  const QMimeData* m = e->mimeData();
  // Accepts files from outside, or rows from this same table; rows dragged from any other widget
  // are ignored.
  if (m->hasUrls() || (m->hasFormat(kInternalRows) && e->source() == this)) {
    _AcceptAsCopy(e);
  } else {
    e->ignore();
  }
}

void StamperFileTbl::dragMoveEvent(QDragMoveEvent* e) {
  int Row = _FolderRowAt(e->position().toPoint());
  bool Internal = e->source() == this;
  // Rows dragged onto one of themselves stay where they are.
  if (Internal && Row >= 0 && item(Row, STAMPERFILE_COL_NAME)->isSelected()) Row = -1;
  _SetDropRow(Row);
  // An internal drag is allowed only over an unselected folder row. Files from outside are
  // accepted anywhere, and land in the current folder when no folder row is under the cursor.
  if (Internal && Row < 0) {
    e->ignore();
    return;
  }
  _AcceptAsCopy(e);
}

void StamperFileTbl::dragLeaveEvent(QDragLeaveEvent* e) {
  _SetDropRow(-1);
  QTableWidget::dragLeaveEvent(e);
}

void StamperFileTbl::dropEvent(QDropEvent* e) {
  // The row is taken before the highlight is cleared; an empty folder name means the current
  // folder.
  int Row = _FolderRowAt(e->position().toPoint());
  _SetDropRow(-1);
  QString sFolder = Row >= 0 ? item(Row, STAMPERFILE_COL_NAME)->text() : QString();
  const QMimeData* m = e->mimeData();
  if (m->hasUrls()) {
    QStringList a;
    // Only local files are passed on. The drop is accepted even when none remain, so the source
    // never treats it as a move.
    for (const QUrl& u : m->urls())
      if (u.isLocalFile()) a.append(u.toLocalFile());
    _AcceptAsCopy(e);
    if (!a.isEmpty()) Q_EMIT _SignalDropFiles(a, sFolder);
    return;
  }
  // Checks again whether the row is a selected one, since the drop position can differ from the
  // last move event.
  if (m->hasFormat(kInternalRows) && e->source() == this && Row >= 0 &&
      !item(Row, STAMPERFILE_COL_NAME)->isSelected()) {
    _AcceptAsCopy(e); // the programmer moves the files, a listing follows
    Q_EMIT _SignalMoveFiles(sFolder);
    return;
  }
  e->ignore();
}

/*********************************************************************
 * Requests
 */
struct StamperFileDialog::Request {
  // R is the request the job runs; pUser points back to this Request, which owns what R points
  // into and lives until _OnCompletion deletes it.
  STAMPER_FILE_REQUEST R{};
  StamperFileDialog* pDlg = nullptr;
  std::vector<std::string> aName;
  // C pointers into the strings of aName, built in _Post, so aName must not change once posting
  // starts.
  std::vector<const char*> apName;
  // The listing buffer, non-empty only for a listing (_List sizes it).
  std::vector<XRELAYARM_FOLDER_ENTRY> aEntry;
};

StamperFileDialog::Request* StamperFileDialog::_NewRequest(int Action) {
  Request* p = new Request;
  p->pDlg = this;
  p->R.Action = Action;
  // The path is taken now, so a folder change afterwards does not affect a request already made.
  UTIL_strcpy(p->R.acPath, GetPath().toLocal8Bit().constData(), sizeof(p->R.acPath));
  p->R.pfCompletion = _OnCompletion;
  p->R.pUser = p;
  return p;
}

// Takes ownership of p in every case: on success _OnCompletion deletes it, on failure this method
// does, so callers must not touch p afterwards.
bool StamperFileDialog::_Post(Request* p) {
  // A failed request ends with the target disconnected: the next one connects first.
  bool Reconnect = false;
  // Identify and end requests never trigger a reconnect. The flag is read and cleared under the
  // lock, so only one request posts the extra identification.
  if (p->R.Action != STAMPER_ACTION_IDENTIFY && p->R.Action != STAMPER_ACTION_END) {
    QMutexLocker g(&_Mutex);
    Reconnect = _Reconnect;
    _Reconnect = false;
  }
  // The identification is posted before p; the recursion is one level deep, because an identify
  // request skips the check above.
  if (Reconnect) _Post(_NewRequest(STAMPER_ACTION_IDENTIFY));
  for (const std::string& s : p->aName)
    p->apName.push_back(s.c_str());
  p->R.pasNames = p->apName.data();
  p->R.NumNames = (int)p->apName.size();
  // Only a listing supplies an entry buffer; MaxEntries tells the job how many entries fit.
  if (!p->aEntry.empty()) {
    p->R.paEntries = p->aEntry.data();
    p->R.MaxEntries = (int)p->aEntry.size();
  }
  {
    QMutexLocker g(&_Mutex);
    // Counted before posting, so the completion's decrement can never come first.
    _NumPending++;
  }
  STAMPER_FILE_REQUEST* pR = &p->R;
  // NOLINTNEXTLINE(bugprone-sizeof-expression): the pointer's own bytes are the job's parameter
  if (APP_CreateJob(JOB_STAMPER_FILE_ACTION, "StamperFileAction", &pR, sizeof(pR), this, nullptr) == 0)
    return true;
  // Posting failed: the count is undone and the request freed, since no completion will run.
  QMutexLocker g(&_Mutex);
  _NumPending--;
  delete p;
  return false;
}

// On the worker, when the job has run the request.
void StamperFileDialog::_OnCompletion(STAMPER_FILE_REQUEST* pR) {
  Request* p = static_cast<Request*>(pR->pUser);
  StamperFileDialog* d = p->pDlg;
  int r = pR->Result;
  {
    QMutexLocker g(&d->_Mutex);
    d->_NumPending--;
    switch (pR->Action) {
    case STAMPER_ACTION_IDENTIFY:
      // The display name is kept only on success; a failed identification asks for another before
      // the next request.
      if (r >= 0) UTIL_strcpy(d->_acDisplayName, pR->acDisplayName, sizeof(d->_acDisplayName));
      d->_Reconnect = r < 0;
      break;
    case STAMPER_ACTION_LIST:
      // The table has room for the folder's own entries and the two dot entries.
      d->_Grow = r > pR->MaxEntries && d->_Capacity < STAMPERFILE_MAX_ENTRIES;
      if (d->_Grow) {
        d->_Capacity = std::min(2 * d->_Capacity, (int)STAMPERFILE_MAX_ENTRIES);
        break;
      }
      d->_aEntry.clear();
      // r may exceed the buffer, so only min(r, MaxEntries) entries are read; the dot entries are
      // skipped and at most _Capacity entries are kept.
      for (int i = 0; i < std::min(r, pR->MaxEntries) && (int)d->_aEntry.size() < d->_Capacity; i++)
        if (!_IsDots(p->aEntry[i].acName)) d->_aEntry.push_back(p->aEntry[i]);
      break;
    case STAMPER_ACTION_NEW_FOLDER:
      // The refresh that follows selects the new folder.
      if (r >= 0) d->_aSelectAgain = QStringList{QString::fromLocal8Bit(pR->acName)};
      break;
    default:
      break;
    }
    // A failed request may have lost the connection: the next listing connects first.
    if (r < 0 && pR->Action != STAMPER_ACTION_END) d->_Reconnect = true;
  }
  switch (pR->Action) {
  case STAMPER_ACTION_IDENTIFY:
    // Only the first identification decides whether the browser stays open.
    if (r >= 0) {
      Q_EMIT d->_SignalReqTitleUpdate();
    } else if (!d->_Identified) {
      Q_EMIT d->_SignalReqClose();
    }
    break;
  case STAMPER_ACTION_LIST:
    Q_EMIT d->_SignalReqTblUpdate();
    break;
  // An upload changes files on the PC, not the folder, so no refresh follows.
  case STAMPER_ACTION_UPLOAD:
    break;
  case STAMPER_ACTION_END:
    // Queued, so the dialog is deleted only after this function has returned; d is not used after
    // this.
    QMetaObject::invokeMethod(d, "deleteLater", Qt::QueuedConnection);
    break;
  default:
    // New folder, rename, delete, download and move all change the folder, so a new listing
    // follows.
    Q_EMIT d->_SignalReqRefresh();
    break;
  }
  delete p;
}

void StamperFileDialog::_List() {
  // Once closing, nothing new is listed.
  if (_Closing) return;
  Request* p = _NewRequest(STAMPER_ACTION_LIST);
  {
    QMutexLocker g(&_Mutex);
    // Two extra slots for the dot entries; _Capacity is read under the lock because the completion
    // changes it.
    p->aEntry.resize(_Capacity + 2);
  }
  _Post(p);
}

// Requests posted whose completion has not yet run.
int StamperFileDialog::GetNumPending() const {
  QMutexLocker g(&_Mutex);
  return _NumPending;
}

/*********************************************************************
 * The dialog
 */
StamperFileDialog::StamperFileDialog(QWidget* pParent) : QDialog(pParent) {
  setWindowTitle("Stamper files");
  setSizeGripEnabled(true);
  QStyle* s = style();
  QVBoxLayout* pLayout = new QVBoxLayout(this);
  QHBoxLayout* pPathRow = new QHBoxLayout;
  _pBtnUp = new QToolButton(this);
  _pBtnUp->setIcon(s->standardIcon(QStyle::SP_FileDialogToParent));
  _pBtnUp->setToolTip("Move up");
  _pBtnUp->setFocusPolicy(Qt::StrongFocus);
  // Starts at "/", matching the empty folder stack.
  _pPathEdit = new QLineEdit("/", this);
  _pBtnRefresh = new QToolButton(this);
  _pBtnRefresh->setIcon(s->standardIcon(QStyle::SP_BrowserReload));
  _pBtnRefresh->setToolTip("Refresh");
  _pBtnRefresh->setFocusPolicy(Qt::StrongFocus);
  pPathRow->addWidget(_pBtnUp);
  pPathRow->addWidget(_pPathEdit, 1);
  pPathRow->addWidget(_pBtnRefresh);
  pLayout->addLayout(pPathRow);

  _pTbl = new StamperFileTbl(this);
  _pTbl->setObjectName("StamperFileTbl");
  _pTbl->setColumnCount(4);
  _pTbl->setHorizontalHeaderLabels({"Name", "Date modified", "Type", "Size"});
  _pTbl->setSelectionBehavior(QAbstractItemView::SelectRows);
  _pTbl->setSelectionMode(QAbstractItemView::ExtendedSelection);
  _pTbl->setEditTriggers(QAbstractItemView::NoEditTriggers);
  _pTbl->setShowGrid(false);
  _pTbl->setWordWrap(false);
  _pTbl->setTabKeyNavigation(false); // Tab leaves the table for the next control
  _pTbl->verticalHeader()->hide();
  _pTbl->verticalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
  _pTbl->horizontalHeader()->setHighlightSections(false);
  _pTbl->horizontalHeader()->setSectionsClickable(true);
  _pTbl->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  _pTbl->horizontalHeader()->setStretchLastSection(true);
  _pTbl->setContextMenuPolicy(Qt::CustomContextMenu);
  // Column widths for sample texts: an 8.3 name of wide letters, a date, the longest type
  // text (so that no type is cut off) and a ten-letter word.
  const QFontMetrics& fm = _pTbl->fontMetrics();
  const int Pad = 2 * fm.height();
  const char* const asSample[] = {"WWWWWWWW.WWW", "0000/00/00 00:00", "Flash programming algorithm",
                                  "Wwwwwwwwww"};
  int Width = 0;
  for (int i = 0; i < 4; i++) {
    // The name column also gets room for the icon and one line height of spacing; the table's
    // minimum width is the sum of the columns plus 4.
    int w = fm.horizontalAdvance(asSample[i]) + Pad + (i == 0 ? _pTbl->iconSize().width() + fm.height() : 0);
    _pTbl->setColumnWidth(i, w);
    Width += w;
  }
  _pTbl->setMinimumWidth(Width + 4);
  pLayout->addWidget(_pTbl, 1);

  _pBtnUpload = new QPushButton("Select file(s) to transfer to PC", this);
  _pBtnUpload->setAutoDefault(false);
  _pBtnUpload->setEnabled(false);
  // As wide as its longest text, so that it does not jump with the selection.
  _pBtnUpload->setMinimumWidth(_pBtnUpload->sizeHint().width());
  QHBoxLayout* pBottom = new QHBoxLayout;
  pBottom->addStretch(1);
  pBottom->addWidget(_pBtnUpload);
  pLayout->addLayout(pBottom);
  setTabOrder(_pBtnUp, _pPathEdit);
  setTabOrder(_pPathEdit, _pBtnRefresh);
  setTabOrder(_pBtnRefresh, _pTbl);
  setTabOrder(_pTbl, _pBtnUpload);

  // The context menu; its shortcuts work wherever the focus is in the dialog.
  _pMenu = new QMenu(this);
  QMenu* pSort = _pMenu->addMenu("Sort by");
  const char* const asColumn[] = {"Name", "Date modified", "Type", "Size"};
  for (int i = 0; i < 4; i++) {
    _apSortBy[i] = pSort->addAction(asColumn[i], this, [this, i] { _SlotOnActSortBy(i); });
    _apSortBy[i]->setCheckable(true);
  }
  pSort->addSeparator();
  const char* const asDir[] = {"Descending", "Ascending"};
  // Runs from 1 down to 0, so the menu lists Ascending first while each index matches the flag it
  // sets (1 ascending, 0 descending).
  for (int i = 1; i >= 0; i--) {
    _apSortDir[i] = pSort->addAction(asDir[i], this, [this, i] { _SlotOnActSortAscending(i); });
    _apSortDir[i]->setCheckable(true);
  }
  // An action with a shortcut is also added to the dialog itself, so the shortcut fires wherever
  // the focus is in the dialog; "New folder" has none and is reached only through the menu.
  auto AddAction = [this](const char* sText, QKeySequence Key, void (StamperFileDialog::*pfSlot)()) {
    QAction* p = _pMenu->addAction(sText, this, pfSlot);
    if (!Key.isEmpty()) {
      p->setShortcut(Key);
      p->setShortcutContext(Qt::WidgetWithChildrenShortcut);
      addAction(p);
    }
    return p;
  };
  // Alt+Up is the "Move up" button's, from wherever the focus is.
  QAction* pUp = new QAction("Move up", this);
  pUp->setShortcut(QKeySequence(Qt::ALT | Qt::Key_Up));
  pUp->setShortcutContext(Qt::WidgetWithChildrenShortcut);
  connect(pUp, &QAction::triggered, this, &StamperFileDialog::_SlotOnMoveDirUp);
  addAction(pUp);
  _pMenu->addSeparator();
  AddAction("Refresh", QKeySequence(Qt::Key_F5), &StamperFileDialog::_SlotOnActRefresh);
  AddAction("New folder", QKeySequence(), &StamperFileDialog::_SlotOnActNewFolder);
  AddAction("Delete", QKeySequence(Qt::Key_Delete), &StamperFileDialog::_SlotOnActDelete);
  AddAction("Rename", QKeySequence(Qt::Key_F2), &StamperFileDialog::_SlotOnActRename);
  // The menu key and Shift+F10 open the context menu at the current row.
  for (QKeySequence Key : {QKeySequence(Qt::Key_Menu), QKeySequence(Qt::SHIFT | Qt::Key_F10)}) {
    // A widget shortcut fires only while the table has the focus; without a current row, the menu
    // opens at the top left of the viewport.
    QShortcut* p = new QShortcut(Key, _pTbl, nullptr, nullptr, Qt::WidgetShortcut);
    connect(p, &QShortcut::activated, this, [this] {
      QRect r = _pTbl->visualRect(_pTbl->currentIndex());
      _SlotOnContextMenuRequest(r.isValid() ? r.center() : QPoint(0, 0));
    });
  }
  // Return on the table enters the selected folder.
  QShortcut* pEnter =
      new QShortcut(QKeySequence(Qt::Key_Return), _pTbl, nullptr, nullptr, Qt::WidgetShortcut);
  connect(pEnter, &QShortcut::activated, this, &StamperFileDialog::_SlotOnActEnterDir);
  // The keypad's Enter does the same as Return.
  QShortcut* pEnter2 =
      new QShortcut(QKeySequence(Qt::Key_Enter), _pTbl, nullptr, nullptr, Qt::WidgetShortcut);
  connect(pEnter2, &QShortcut::activated, this, &StamperFileDialog::_SlotOnActEnterDir);

  connect(_pBtnUp, &QToolButton::clicked, this, &StamperFileDialog::_SlotOnMoveDirUp);
  connect(_pBtnRefresh, &QToolButton::clicked, this, &StamperFileDialog::_SlotOnBtnRefresh);
  connect(_pBtnUpload, &QPushButton::clicked, this, &StamperFileDialog::_SlotOnBtnUpload);
  connect(_pPathEdit, &QLineEdit::returnPressed, this, &StamperFileDialog::_SlotOnLEditReturnPressed);
  connect(_pTbl, &QTableWidget::cellDoubleClicked, this, &StamperFileDialog::_SlotOnTblCellDblClick);
  connect(_pTbl, &QTableWidget::itemSelectionChanged, this, &StamperFileDialog::_SlotOnTblSelectionChanged);
  connect(_pTbl->horizontalHeader(), &QHeaderView::sectionClicked, this,
          &StamperFileDialog::_SlotOnTblColClicked);
  connect(_pTbl, &QWidget::customContextMenuRequested, this, &StamperFileDialog::_SlotOnContextMenuRequest);
  connect(_pTbl, &StamperFileTbl::_SignalDropFiles, this, &StamperFileDialog::_SlotOnDropFiles);
  connect(_pTbl, &StamperFileTbl::_SignalMoveFiles, this, &StamperFileDialog::_SlotOnMoveFiles);
  // These four signals are emitted on the worker by _OnCompletion; the queued connections run
  // their slots on the dialog's thread.
  connect(this, &StamperFileDialog::_SignalReqTblUpdate, this, &StamperFileDialog::_SlotOnTblUpdateReq,
          Qt::QueuedConnection);
  connect(this, &StamperFileDialog::_SignalReqTitleUpdate, this, &StamperFileDialog::_SlotOnTitleUpdateReq,
          Qt::QueuedConnection);
  connect(this, &StamperFileDialog::_SignalReqClose, this, &StamperFileDialog::reject, Qt::QueuedConnection);
  connect(this, &StamperFileDialog::_SignalReqRefresh, this, &StamperFileDialog::_SlotOnActRefresh,
          Qt::QueuedConnection);
  // About 28 text lines high, as wide as the layout asks.
  resize(sizeHint().width(), fm.height() * 28);

  // The first listing waits for the first successful identification (_SlotOnTitleUpdateReq). If
  // the identification cannot be posted, the dialog is rejected once the event loop runs, not
  // inside the constructor.
  if (!_Post(_NewRequest(STAMPER_ACTION_IDENTIFY)))
    QMetaObject::invokeMethod(this, "reject", Qt::QueuedConnection);
}

StamperFileDialog::~StamperFileDialog() = default;

// Null restores the default; the choice holds for every dialog.
void StamperFileDialog::SetFolderChooser(CHOOSE_FOLDER_FUNC* pf) {
  _pfChooseFolder = pf ? pf : _DefaultChooseFolder;
}
void StamperFileDialog::SetNameAsker(ASK_NAME_FUNC* pf) {
  _pfAskName = pf ? pf : _DefaultAskName;
}

// Joins the folder stack: {"a", "b"} gives "/a/b", an empty stack gives "/". Locked, because
// _NewRequest calls this too.
QString StamperFileDialog::GetPath() const {
  QMutexLocker g(&_Mutex);
  QString s;
  for (const std::string& n : _aStack)
    s += "/" + QString::fromLocal8Bit(n.c_str());
  return s.isEmpty() ? "/" : s;
}

void StamperFileDialog::_SetStack(const std::vector<std::string>& aName) {
  {
    QMutexLocker g(&_Mutex);
    _aStack = aName;
  }
  // Outside the block on purpose: GetPath locks the same mutex again.
  _pPathEdit->setText(GetPath());
}

void StamperFileDialog::closeEvent(QCloseEvent* e) {
  // Only the first close posts the end request; later closes are just accepted.
  if (!_Closing) {
    _Closing = true;
    // Deleted once the end request has run; at once when it cannot be posted and nothing
    // is left to complete (else the main window takes it along at the end).
    if (!_Post(_NewRequest(STAMPER_ACTION_END)) && GetNumPending() == 0) deleteLater();
  }
  e->accept();
}

void StamperFileDialog::reject() {
  // Escape and _SignalReqClose end up in closeEvent, so every way out posts the end request.
  close();
}

void StamperFileDialog::keyPressEvent(QKeyEvent* e) {
  // Return belongs to the path line and the table, never to a default button.
  if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) return;
  QDialog::keyPressEvent(e);
}

/*********************************************************************
 * Slots
 */
void StamperFileDialog::_SlotOnTitleUpdateReq() {
  QMutexLocker g(&_Mutex);
  // The name is copied under the lock and the title set without it.
  QString sName = QString::fromLocal8Bit(_acDisplayName);
  g.unlock();
  setWindowTitle(sName.isEmpty() ? QString("Stamper files") : "Stamper files - " + sName);
  // Only the first successful identification starts a listing; later ones, after a reconnect, only
  // change the title.
  if (!_Identified) {
    _Identified = true;
    _List();
  }
}

void StamperFileDialog::_SlotOnTblUpdateReq() {
  QMutexLocker g(&_Mutex);
  // The listing did not fit: instead of showing part of it, the folder is listed again with the
  // larger buffer.
  if (_Grow) {
    g.unlock();
    _List();
    return;
  }
  // Works on copies, so the mutex is not held while the table is rebuilt.
  std::vector<XRELAYARM_FOLDER_ENTRY> a = _aEntry;
  QStringList aSelect = _aSelectAgain;
  _aSelectAgain.clear();
  g.unlock();
  // Without a name to select again, the rows selected before are selected again by name, if they
  // are still listed.
  if (aSelect.isEmpty()) aSelect = _SelectedNames();
  STAMPERFILE_Sort(&a, _SortColumn, _Ascending);
  QStyle* s = style();
  // Cleared first, so no selection carries over to rows whose contents change.
  _pTbl->clearSelection();
  _pTbl->setRowCount((int)a.size());
  for (int r = 0; r < (int)a.size(); r++) {
    const XRELAYARM_FOLDER_ENTRY& e = a[r];
    bool Folder = _IsFolder(e);
    QTableWidgetItem* pName = new QTableWidgetItem(
        s->standardIcon(Folder ? QStyle::SP_DirIcon : QStyle::SP_FileIcon), QString::fromLocal8Bit(e.acName));
    // The folder flag that _FolderRowAt, _SelectedIsFolder and the double click read.
    pName->setData(Qt::UserRole, Folder);
    char acDate[32];
    // Shows the date down to the minute; seconds still count when sorting.
    UTIL_sprintf(acDate, sizeof(acDate), "%.4d/%.2d/%.2d %.2d:%.2d", e.Year, e.Month, e.Day, e.Hour,
                 e.Minute);
    _pTbl->setItem(r, STAMPERFILE_COL_NAME, pName);
    _pTbl->setItem(r, STAMPERFILE_COL_DATE, new QTableWidgetItem(acDate));
    _pTbl->setItem(r, STAMPERFILE_COL_TYPE, new QTableWidgetItem(STAMPERFILE_TypeText(e.acName, Folder)));
    _pTbl->setItem(r, STAMPERFILE_COL_SIZE,
                   new QTableWidgetItem(Folder ? QString() : STAMPERFILE_SizeText(e.Size)));
  }
  for (int r = 0; r < _pTbl->rowCount(); r++) {
    if (!aSelect.contains(_pTbl->item(r, STAMPERFILE_COL_NAME)->text())) continue;
    _pTbl->selectRow(r);
    // Every matching row is selected; the current cell ends up on the last of them.
    _pTbl->setCurrentCell(r, STAMPERFILE_COL_NAME, QItemSelectionModel::Select | QItemSelectionModel::Rows);
  }
  _SlotOnTblSelectionChanged();
}

void StamperFileDialog::_SlotOnTblSelectionChanged() {
  int n = (int)_SelectedNames().size();
  _pBtnUpload->setEnabled(n > 0);
  // One selected row gives "Transfer file to PC", three give "Transfer files to PC"; folders count
  // too.
  _pBtnUpload->setText(n == 0 ? QString("Select file(s) to transfer to PC")
                              : QString("Transfer file%1 to PC").arg(n == 1 ? "" : "s"));
}

// Names in row order, taken from the name column.
QStringList StamperFileDialog::_SelectedNames() const {
  QStringList a;
  for (int r = 0; r < _pTbl->rowCount(); r++) {
    QTableWidgetItem* p = _pTbl->item(r, STAMPERFILE_COL_NAME);
    if (p && p->isSelected()) a.append(p->text());
  }
  return a;
}

// Looks at the first row with that name; false when there is none.
bool StamperFileDialog::_SelectedIsFolder(const QString& sName) const {
  for (int r = 0; r < _pTbl->rowCount(); r++) {
    QTableWidgetItem* p = _pTbl->item(r, STAMPERFILE_COL_NAME);
    if (p && p->text() == sName) return p->data(Qt::UserRole).toBool();
  }
  return false;
}

// Sorting only redraws the last listing; no request goes to the programmer.
void StamperFileDialog::_SlotOnActSortBy(int Column) {
  _SortColumn = Column;
  _SlotOnTblUpdateReq();
}

void StamperFileDialog::_SlotOnActSortAscending(int Ascending) {
  _Ascending = Ascending != 0;
  _SlotOnTblUpdateReq();
}

// Clicking the sorted column flips the direction; another column starts ascending.
void StamperFileDialog::_SlotOnTblColClicked(int Column) {
  if (Column == _SortColumn) {
    _Ascending = !_Ascending;
  } else {
    _SortColumn = Column;
    _Ascending = true;
  }
  _SlotOnTblUpdateReq(); // keeps the selection
}

void StamperFileDialog::_SlotOnActRefresh() {
  _List();
}
void StamperFileDialog::_SlotOnBtnRefresh() {
  _List();
}

void StamperFileDialog::_EnterFolder(const QString& sName) {
  std::vector<std::string> a;
  {
    QMutexLocker g(&_Mutex);
    // At STAMPERFILE_MAX_ENTER_LEVELS levels deep, entering another folder is ignored.
    if ((int)_aStack.size() >= STAMPERFILE_MAX_ENTER_LEVELS) return;
    a = _aStack;
  }
  // The name is cut to the bytes the request's name field holds, including its terminator.
  a.push_back(sName.toLocal8Bit().left(STAMPERFILE_NAME_SIZE - 1).toStdString());
  _SetStack(a);
  _List();
}

void StamperFileDialog::_SlotOnTblCellDblClick(int Row, int) {
  QTableWidgetItem* p = _pTbl->item(Row, STAMPERFILE_COL_NAME);
  // A double click on a file does nothing.
  if (p && p->data(Qt::UserRole).toBool()) _EnterFolder(p->text());
}

void StamperFileDialog::_SlotOnActEnterDir() {
  QStringList a = _SelectedNames();
  // Return enters a folder only when exactly that one folder is selected.
  if (a.size() == 1 && _SelectedIsFolder(a[0])) _EnterFolder(a[0]);
}

void StamperFileDialog::_SlotOnMoveDirUp() {
  std::vector<std::string> a;
  {
    QMutexLocker g(&_Mutex);
    // At the root there is nothing to move up to; otherwise the folder just left is selected again
    // after the listing.
    if (_aStack.empty()) return;
    a = _aStack;
    _aSelectAgain = QStringList{QString::fromLocal8Bit(a.back().c_str())};
  }
  a.pop_back();
  _SetStack(a);
  _List();
}

void StamperFileDialog::_SlotOnLEditReturnPressed() {
  std::vector<std::string> a;
  for (const QString& s : _pPathEdit->text().split(QRegularExpression("[/\\\\]"), Qt::SkipEmptyParts)) {
    if ((int)a.size() >= STAMPERFILE_MAX_LEVELS) break;
    a.push_back(s.toLocal8Bit().left(STAMPERFILE_NAME_SIZE - 1).toStdString());
  }
  _SetStack(a);
  _List();
}

void StamperFileDialog::_SlotOnContextMenuRequest(const QPoint& Pos) {
  // The check marks are set from the current sort each time the menu opens; Pos is in viewport
  // coordinates.
  for (int i = 0; i < 4; i++)
    _apSortBy[i]->setChecked(i == _SortColumn);
  _apSortDir[1]->setChecked(_Ascending);
  _apSortDir[0]->setChecked(!_Ascending);
  _pMenu->popup(_pTbl->viewport()->mapToGlobal(Pos));
}

// Shows the message box of Req with the title and the text over pParent.
static void _ShowMsgBox(MsgBoxRequest& Req, const QString& sTitle, const QString& sText, QWidget* pParent) {
  // Req holds only pointers into these byte arrays, so its title and text are valid only during
  // this call.
  QByteArray Title = sTitle.toLocal8Bit(), Text = sText.toLocal8Bit();
  Req.sTitle = Title.constData();
  Req.sText = Text.constData();
  DIALOG_CustMsgBox(&Req, pParent);
}

void StamperFileDialog::_Warn(const QString& sTitle, const QString& sText) {
  MsgBoxRequest Req{};
  Req.sButton0 = "OK";
  Req.Icon = APP_ICON_WARNING;
  _ShowMsgBox(Req, sTitle, sText, this);
}

bool StamperFileDialog::_Ask(const QString& sTitle, const QString& sText) {
  MsgBoxRequest Req{};
  Req.sButton0 = "Yes";
  Req.sButton1 = "No";
  // Yes is button 0 and No the default; a rejected box counts as No.
  Req.DefaultResult = 1;
  Req.Icon = APP_ICON_QUESTION;
  _ShowMsgBox(Req, sTitle, sText, this);
  return !Req.Rejected && Req.Result == 0;
}

// Empty when cancelled, left empty or refused.
QString StamperFileDialog::_AskName(const QString& sTitle, const char* sKind, const QString& sDefault) {
  // Only the characters are checked; an empty answer means cancelled.
  QString s = _pfAskName(this, sTitle, QString("Enter new %1 name:").arg(sKind), sDefault);
  if (s.isEmpty()) return s;
  if (!STAMPERFILE_IsValidName(s)) {
    _Warn("Warning: Invalid name",
          QString("The entered %1 name contains one or more invalid characters.").arg(sKind));
    return QString();
  }
  return s;
}

void StamperFileDialog::_SlotOnActNewFolder() {
  if (_Closing) return;
  // The folder is created in the current folder; the refresh after it selects the new folder.
  QString s = _AskName("New folder", "folder", "New folder");
  if (s.isEmpty()) return;
  Request* p = _NewRequest(STAMPER_ACTION_NEW_FOLDER);
  UTIL_strcpy(p->R.acName, s.toLocal8Bit().constData(), sizeof(p->R.acName));
  _Post(p);
}

void StamperFileDialog::_SlotOnActRename() {
  QStringList a = _SelectedNames();
  // Renaming needs exactly one selected row; an unchanged name posts nothing.
  if (_Closing || a.size() != 1) return;
  const char* sKind = _SelectedIsFolder(a[0]) ? "folder" : "file";
  QString s = _AskName(QString("Rename '%1'").arg(a[0]), sKind, a[0]);
  if (s.isEmpty() || s == a[0]) return;
  Request* p = _NewRequest(STAMPER_ACTION_RENAME);
  UTIL_strcpy(p->R.acName, a[0].toLocal8Bit().constData(), sizeof(p->R.acName));
  UTIL_strcpy(p->R.acNewName, s.toLocal8Bit().constData(), sizeof(p->R.acNewName));
  {
    QMutexLocker g(&_Mutex);
    // Set before posting, so the refresh after the rename selects the row under its new name.
    _aSelectAgain = QStringList{s};
  }
  _Post(p);
}

void StamperFileDialog::_SlotOnActDelete() {
  QStringList a = _SelectedNames();
  if (_Closing || a.isEmpty()) return;
  bool Ok;
  // A single folder's question mentions its contents; several items are only counted.
  if (a.size() == 1) {
    bool Folder = _SelectedIsFolder(a[0]);
    const char* sKind = Folder ? "folder" : "file";
    Ok = _Ask(
        QString("Delete %1").arg(sKind),
        QString("Permanently delete %1 '%2'%3?").arg(sKind, a[0], Folder ? " and all of its contents" : ""));
  } else {
    Ok = _Ask("Delete multiple items", QString("Permanently delete %1 items?").arg(a.size()));
  }
  if (!Ok) return;
  Request* p = _NewRequest(STAMPER_ACTION_DELETE);
  for (const QString& s : a)
    p->aName.push_back(s.toLocal8Bit().toStdString());
  _Post(p);
}

void StamperFileDialog::_SlotOnBtnUpload() {
  QStringList a = _SelectedNames();
  if (_Closing || a.isEmpty()) return;
  // The folder chosen last is the starting point of the next choice for as long as this dialog
  // lives.
  QString Dir = _pfChooseFolder(this, "Select a destination directory", _sLastPCFolder);
  if (Dir.isEmpty()) return;
  _sLastPCFolder = Dir;
  Request* p = _NewRequest(STAMPER_ACTION_UPLOAD);
  UTIL_strcpy(p->R.acPCFolder, Dir.toLocal8Bit().constData(), sizeof(p->R.acPCFolder));
  for (const QString& s : a)
    p->aName.push_back(s.toLocal8Bit().toStdString());
  _Post(p);
}

void StamperFileDialog::_SlotOnDropFiles(const QStringList& aPath, const QString& sFolder) {
  if (_Closing) return;
  Request* p = _NewRequest(STAMPER_ACTION_DOWNLOAD);
  // Files dropped on a folder row go into that folder: "/" and "x" give "/x", "/a" and "x" give
  // "/a/x".
  if (!sFolder.isEmpty()) {
    QString s = GetPath();
    s += (s.endsWith('/') ? "" : "/") + sFolder;
    UTIL_strcpy(p->R.acPath, s.toLocal8Bit().constData(), sizeof(p->R.acPath));
  }
  for (const QString& s : aPath)
    p->aName.push_back(s.toLocal8Bit().toStdString());
  _Post(p);
}

void StamperFileDialog::_SlotOnMoveFiles(const QString& sFolder) {
  QStringList a = _SelectedNames();
  // The selected rows go into sFolder, a folder of the current path; acName carries the target
  // folder and aName the names moved.
  if (_Closing || a.isEmpty() || sFolder.isEmpty()) return;
  Request* p = _NewRequest(STAMPER_ACTION_MOVE);
  UTIL_strcpy(p->R.acName, sFolder.toLocal8Bit().constData(), sizeof(p->R.acName));
  for (const QString& s : a)
    p->aName.push_back(s.toLocal8Bit().toStdString());
  _Post(p);
}
