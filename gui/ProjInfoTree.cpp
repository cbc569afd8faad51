/*
 * ProjInfoTree - the rows of the open project and the settings page behind each of them.
 */
#include "gui/ProjInfoTree.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>

#include "core/APP_Log.h"

namespace {

// Column 0 of every group and row keeps, under this role, the settings page it opens; rows copy it
// from their group.
const int kPageRole = Qt::UserRole;

// A speed of the target interface as the project sets it.
QString _SpeedText(bool Adaptive, bool Auto, uint32_t kHz) {
  // Adaptive wins over auto recognition; the kHz value shows only when neither is set.
  if (Adaptive) return "Adaptive clocking";
  if (Auto) return "Auto recognition";
  return QString("%1 kHz").arg(kHz);
}

// The selected modules of a gang programmer, ten to a line.
QString _ModulesText(const uint8_t* paSel) {
  // Module i shows as i + 1 in a two-character field. The separator before the 11th and 21st
  // selected module ends the line, so twelve selected modules give ten on the first line and two
  // on the next; none selected gives <None>.
  QString s;
  int n = 0;
  for (int i = 0; i < 24; i++) {
    if (!paSel[i]) continue;
    if (n > 0) s += (n == 10 || n == 20) ? ",\n" : ", ";
    s += QString::asprintf("%2d", i + 1);
    n++;
  }
  return n ? s : QString("<None>");
}

QString _OrgText(const ProjectInfoBank& b) {
  // e.g. 16 bits and 2 chips give "16 bits x 2 chips"; one chip drops the s.
  return QString::asprintf("%d bits x %d chip%s", b.OrgNumBits, b.OrgNumChips, b.OrgNumChips > 1 ? "s" : "");
}

} // namespace

CustItemWidget::CustItemWidget(const QString& sText, QWidget* pParent) : QWidget(pParent) {
  // The label takes all the stretch, so the button sits at the right edge; it stays hidden until
  // _ShowButton shows it for the selected row.
  _pLabel = new QLabel(sText, this);
  _pLabel->setContentsMargins(4, 0, 4, 0);
  _pButton = new QPushButton("...", this);
  _pButton->setStyleSheet(QString::asprintf("padding: %dpx;", 2));
  _pButton->setFixedHeight(fontMetrics().height() + 4);
  _pButton->hide();
  auto* pLayout = new QHBoxLayout(this);
  pLayout->setContentsMargins(0, 0, 0, 0);
  pLayout->setSpacing(0);
  pLayout->addWidget(_pLabel, 1);
  pLayout->addWidget(_pButton);
}

ProjInfoTree::ProjInfoTree(QWidget* pParent) : QTreeWidget(pParent) {
  setObjectName("ProjInfoTree");
  setHeaderLabels({"Setting", "Value"});
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  // The columns are as wide as their contents: a stretched last column would feed its own
  // width back into the width of the tree.
  header()->setStretchLastSection(false);
  setStyleSheet("QTreeWidget::item { border: 1px solid #d9d9d9; }"
                "QTreeWidget::item:selected:active { background: #3297FD; }"
                "QTreeWidget::item:selected:!active { background: #C2C2C2; }");
  // The indent is exactly the width of the "[+]" that drawBranches centres in that space.
  setIndentation(fontMetrics().horizontalAdvance("[+]"));
  // Disabled until Show gets a record with an open project.
  setEnabled(false);
  connect(this, &QTreeWidget::itemSelectionChanged, this, &ProjInfoTree::_SlotOnSelectionChanged);
  connect(this, &QTreeWidget::itemDoubleClicked, this, &ProjInfoTree::_SlotOnItemDblClick);
  connect(this, &QTreeWidget::itemExpanded, this, &ProjInfoTree::_SlotOnItemExpansionCollapse);
  connect(this, &QTreeWidget::itemCollapsed, this, &ProjInfoTree::_SlotOnItemExpansionCollapse);
}

QString ProjInfoTree::GetPageName(int Page) {
  // Indexed by page number, in the order in which ProjSettingsDialog adds its pages under the same
  // names, so the page number a row carries names the page ShowPage opens; out of range gives an
  // empty string.
  static const char* const asPage[] = {"General",     "Target Interface", "MCU",
                                       "Init. steps", "Exit steps",       "Flash",
                                       "Production",  "Performance"};
  return (Page >= 0 && Page < 8) ? QString(asPage[Page]) : QString();
}

QTreeWidgetItem* ProjInfoTree::_AddGroup(const QString& sTitle, int Page) {
  QTreeWidgetItem* p = new QTreeWidgetItem(this, {sTitle});
  QFont f = p->font(0);
  f.setBold(true);
  p->setFont(0, f);
  p->setData(0, kPageRole, Page);
  return p;
}

QTreeWidgetItem* ProjInfoTree::_AddRow(QTreeWidgetItem* pGroup, const char* sSetting, const QString& sValue) {
  QTreeWidgetItem* p = new QTreeWidgetItem(pGroup, {QString(sSetting)});
  p->setData(0, kPageRole, pGroup->data(0, kPageRole));
  auto* pCell = new CustItemWidget(sValue, this);
  const int Page = pGroup->data(0, kPageRole).toInt();
  // Page is read once here; the button's lambda emits that group's page, the same one a double
  // click on the row gives.
  connect(pCell->GetButton(), &QPushButton::clicked, this, [this, Page] { Q_EMIT SignalOpenSettings(Page); });
  setItemWidget(p, 1, pCell);
  return p;
}

/*
 * The rows of the open project: general settings, the target interface, the device with its
 * core, and one group per flash bank (collapsed).
 */
void ProjInfoTree::Show(const ProjectInfoRecord& r) {
  // Cleared before clear() deletes the items, so no later selection change hides a button on a
  // deleted row.
  _pButtonRow = nullptr;
  clear();
  setEnabled(r.ProjectOpen);
  if (!r.ProjectOpen) {
    // Without a project the tree is left empty and disabled, but still refit so its width matches
    // its contents.
    _FitWidth();
    return;
  }
  char ac[128];
  QTreeWidgetItem* pGeneral = _AddGroup("General", PAGE_GENERAL);
  _AddRow(pGeneral, "Project name",
          r.acProjectName[0] ? QString::fromLocal8Bit(r.acProjectName) : QString("---"));
  QString Host = "???";
  if (r.ConnectMode == 0) Host = QString::asprintf("USB [Device %u]", r.USBPort);
  if (r.ConnectMode == 1) Host = QString::asprintf("USB [SN %u]", r.USBSerialNo);
  if (r.ConnectMode == 2) Host = QString("TCP/IP [Host '%1']").arg(QString::fromLocal8Bit(r.acHostName));
  _AddRow(pGeneral, "Host connection", Host);
  if (r.UseATEModuleSelection) _AddRow(pGeneral, "Stamper modules", _ModulesText(r.aATEModuleSel));

  // Indexed by interface id; an id of 8 or more shows Unknown.
  static const char* const aIF[] = {"JTAG", "SWD", "BDM3", "FINE", "2-wire-JTAG-PIC32", "SPI", "C2", "cJTAG"};
  QTreeWidgetItem* pTIF = _AddGroup("TIF", PAGE_TIF);
  _AddRow(pTIF, "Type", r.TargetIF < 8 ? aIF[r.TargetIF] : "Unknown");
  _AddRow(pTIF, "Init. speed", _SpeedText(r.UseAdaptive0, r.UseMaxSpeed0, r.Speed0));
  _AddRow(pTIF, "Speed", _SpeedText(r.UseAdaptive1, r.UseMaxSpeed1, r.Speed1));
  // Scan chain rows only for ids 0 and 7, JTAG and cJTAG in aIF.
  if (r.TargetIF == 0 || r.TargetIF == 7) {
    if (r.MultipleTargets) {
      _AddRow(pTIF, "TAP number", QString::number(r.TAP_Number));
      _AddRow(pTIF, "IRPre", QString::number(r.IRLen));
    } else {
      _AddRow(pTIF, "JTAG scan chain", "Auto detection");
    }
  }

  QTreeWidgetItem* pTarget = _AddGroup("Target", PAGE_MCU);
  // With a device name the core has its own row; without one the core name alone stands under CPU.
  if (r.acDevice[0]) {
    _AddRow(pTarget, "MCU", QString::fromLocal8Bit(r.acDevice));
    _AddRow(pTarget, "Core", QString::fromLocal8Bit(r.acCoreName));
  } else {
    _AddRow(pTarget, "CPU", QString::fromLocal8Bit(r.acCoreName));
  }
  _AddRow(pTarget, "Endian", r.EndianMode ? "Big" : "Little");
  if (r.HasClockSpeed) {
    _AddRow(pTarget, "Clock speed",
            r.UseAutoSpeed ? QString("Auto recognition") : QString("%1 Hz").arg(r.ClockSpeed));
  }
  _AddRow(pTarget, "Check core ID",
          r.CheckCoreID ? QString::asprintf("Yes (0x%X)", r.CoreID) : QString("No"));
  APP_FormatSize(ac, sizeof(ac), r.RAMSize);
  _AddRow(pTarget, "Use target RAM", QString::asprintf("%s @ 0x%X", ac, r.RAMAddr));

  // The record's count is capped at its array's size.
  const int NumBanks = std::min<int>(r.NumBanks, TARGET_INFO_MAX_BANKS);
  for (int i = 0; i < NumBanks; i++) {
    const ProjectInfoBank& b = r.aBank[i];
    QTreeWidgetItem* pBank = _AddGroup(
        b.acBankName[0] ? QString::fromLocal8Bit(b.acBankName) : QString("Flash bank %1").arg(i), PAGE_FLASH);
    QString Base = QString::asprintf("0x%X", b.BaseAddr);
    APP_FormatSize(ac, sizeof(ac), (uint32_t)b.Size);
    // Without a layout the size is shown as a maximum, with "max. " before the formatted size.
    QString Size = QString(b.HasLayout ? "" : "max. ") + ac;
    // Internal banks show their loader, auto-detected ones their organisation, and any other bank
    // its flash device, organisation and ID check.
    if (b.IsInternal) {
      _AddRow(pBank, "Type", QString("Internal bank %1").arg(i));
      _AddRow(pBank, "Base address", Base);
      if (b.Size) _AddRow(pBank, "Flash size", Size);
      _AddRow(pBank, "Loader", QString::fromLocal8Bit(b.acLoaderName));
    } else if (b.AutoDetect) {
      _AddRow(pBank, "Type", "Auto detection");
      _AddRow(pBank, "Base address", Base);
      _AddRow(pBank, "Organization", _OrgText(b));
    } else {
      _AddRow(pBank, "Type", QString::fromLocal8Bit(b.acDeviceName));
      _AddRow(pBank, "Base address", Base);
      if (b.Size) _AddRow(pBank, "Flash size", Size);
      _AddRow(pBank, "Organization", _OrgText(b));
      _AddRow(pBank, "Check flash ID",
              b.CheckId ? QString::asprintf("Yes (0x%X)", b.FlashId) : QString("No"));
    }
    if (b.NumSectors > 0) {
      _AddRow(pBank, "Selected sectors", QString("%1 of %2").arg(b.NumSelected).arg(b.NumSectors));
    }
    if (b.Disabled) {
      pBank->setText(1, "(disabled)");
      pBank->setDisabled(true); // its rows with it: no selection, no "..." button
    }
  }
  // The settings groups open, the banks closed until the user opens one.
  for (QTreeWidgetItem* p : {pGeneral, pTIF, pTarget})
    p->setExpanded(true);
  // The width is computed with the three settings groups already open.
  _FitWidth();
}

void ProjInfoTree::drawBranches(QPainter* pPainter, const QRect& Rect, const QModelIndex& Index) const {
  // The base class is not called, so Qt's own branch lines and arrows never show; the whole strip
  // is painted in the base colour.
  pPainter->fillRect(Rect, palette().base());
  if (!model()->hasChildren(Index)) return;
  QRect Marker = Rect;
  // The marker fills the last indentation-wide strip of the branch area, the one next to the
  // item's text.
  Marker.setLeft(Rect.right() + 1 - indentation());
  pPainter->setPen(palette().color(QPalette::Text));
  pPainter->drawText(Marker, Qt::AlignCenter, isExpanded(Index) ? "[-]" : "[+]");
}

// The "..." button of the selected row shows, the one shown before hides.
void ProjInfoTree::_SlotOnSelectionChanged() {
  QList<QTreeWidgetItem*> a = selectedItems();
  QTreeWidgetItem* pNew = a.isEmpty() ? nullptr : a.first();
  // Only the first selected item counts, and a disabled one counts as none.
  if (pNew && pNew->isDisabled()) pNew = nullptr;
  // Same row as before: nothing to hide or show.
  if (pNew == _pButtonRow) return;
  if (_pButtonRow) _ShowButton(_pButtonRow, false);
  _pButtonRow = pNew;
  if (_pButtonRow) _ShowButton(_pButtonRow, true);
}

void ProjInfoTree::_ShowButton(QTreeWidgetItem* pItem, bool On) {
  // Group items have no cell widget, so the cast gives null and nothing changes.
  if (auto* pCell = qobject_cast<CustItemWidget*>(itemWidget(pItem, 1))) pCell->GetButton()->setVisible(On);
}

void ProjInfoTree::_SlotOnItemDblClick(QTreeWidgetItem* pItem, int) {
  // Groups and rows both carry a page, so either opens it; a disabled bank and its rows do not.
  if (pItem == nullptr || pItem->isDisabled()) return;
  Q_EMIT SignalOpenSettings(pItem->data(0, kPageRole).toInt());
}

void ProjInfoTree::_SlotOnItemExpansionCollapse(QTreeWidgetItem*) {
  // Opening or closing a group adds or removes visible rows, which can change both column widths
  // and whether the scroll bar shows.
  _FitWidth();
}

// The sum of the two columns, each as wide as its contents and one pixel, and the scroll bar
// while it shows: the same rows always give the same width.
void ProjInfoTree::_FitWidth() {
  doItemsLayout(); // the scroll bar's range follows the rows now, not at the next paint
  int Width = 2 * frameWidth();
  for (int c = 0; c < 2; c++) {
    // Each column takes the larger of its contents and its header's hint.
    int w = std::max(sizeHintForColumn(c), header()->sectionSizeHint(c)) + 1;
    setColumnWidth(c, w);
    Width += w;
  }
  // The scroll bar's width counts only while its range is not empty, i.e. the rows overflow.
  if (verticalScrollBar()->maximum() > verticalScrollBar()->minimum())
    Width += verticalScrollBar()->sizeHint().width();
  // A fixed width, so the surrounding layout cannot stretch or squeeze the tree.
  setFixedWidth(Width);
}
