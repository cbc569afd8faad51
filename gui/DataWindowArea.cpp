/*
 * DataWindowArea - docks of the data windows and the active one among them.
 */
#include "gui/DataWindowArea.h"

#include <QCloseEvent>
#include <QMdiSubWindow>
#include <QPainter>
#include <QStyle>
#include <QToolButton>

#include "gui/CHexEditor.h"

// Nesting lets docks in one dock area be split side by side as well as stacked, so a data window
// can be dropped beside another and not only above or below it.
SubMainWindow::SubMainWindow(DataWindowArea* pArea) : QMainWindow(pArea), _pArea(pArea) {
  setDockNestingEnabled(true);
}

void SubMainWindow::paintEvent(QPaintEvent* pEvent) {
  QMainWindow::paintEvent(pEvent);
  // Called after the main window's own painting, so the area's background colour and placeholder
  // are drawn over it on the inner window's surface.
  _pArea->PaintBackground(this);
}

/*********************************************************************
 * Title bars
 */
void ElidedLabel::SetFullText(const QString& s) {
  _sFull = s;
  // The tool tip keeps the whole title readable when the label shows only part of it.
  setToolTip(s);
  _Elide();
}

QSize ElidedLabel::minimumSizeHint() const {
  // The width asked for is only "..." plus the indent on both sides, so a long title never widens
  // the title bar; the height stays QLabel's own.
  return QSize(fontMetrics().horizontalAdvance("...") + 2 * indent(), QLabel::minimumSizeHint().height());
}

QSize ElidedLabel::sizeHint() const {
  return minimumSizeHint();
}

void ElidedLabel::resizeEvent(QResizeEvent* pEvent) {
  QLabel::resizeEvent(pEvent);
  // Every resize cuts again from _sFull, never from the already shortened text on show.
  _Elide();
}

void ElidedLabel::_Elide() {
  // Room is the content width less the indent on both sides, and never below 0; a negative indent
  // counts as 0. Example: content width 200, indent 5, leaves 190 pixels for the text.
  int Room = std::max(0, contentsRect().width() - 2 * std::max(0, indent()));
  setText(fontMetrics().elidedText(_sFull, Qt::ElideRight, Room));
}

CustDockWidgetTitleBar::CustDockWidgetTitleBar(QDockWidget* pDock) : QToolBar(pDock), _pDock(pDock) {
  setMovable(false);
  setFloatable(false);
  if (pDock->features() & QDockWidget::DockWidgetVerticalTitleBar) setOrientation(Qt::Vertical);
  _pLabel = new ElidedLabel(this);
  _pLabel->setIndent(5);
  _pLabel->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  addWidget(_pLabel);
  // Buttons are square and as tall as a text line plus 4 pixels; their icons are 6 pixels smaller,
  // so a font of height 14 gives 18-pixel buttons with 12-pixel icons.
  const int Side = _pLabel->fontMetrics().height() + 4;
  auto Button = [this, Side](QStyle::StandardPixmap Icon, const char* sTip) {
    auto* b = new QToolButton(this);
    b->setIcon(style()->standardIcon(Icon));
    b->setFixedSize(Side, Side);
    b->setIconSize(QSize(Side - 6, Side - 6));
    b->setAutoRaise(true);
    b->setToolTip(sTip);
    // addWidget returns the QAction that shows or hides the widget in the tool bar; the float
    // button keeps it.
    return std::make_pair(b, addWidget(b));
  };
  std::tie(_pFloat, _pFloatAction) = Button(QStyle::SP_TitleBarNormalButton, "Float");
  _pClose = Button(QStyle::SP_TitleBarCloseButton, "Close").first;
  connect(_pFloat, &QToolButton::clicked, this, &CustDockWidgetTitleBar::_SlotOnBtnFloat);
  connect(_pClose, &QToolButton::clicked, this, &CustDockWidgetTitleBar::_SlotOnBtnClose);
  connect(pDock, &QDockWidget::topLevelChanged, this, &CustDockWidgetTitleBar::_SlotOnFloatChange);
  connect(pDock, &QDockWidget::windowTitleChanged, this, &CustDockWidgetTitleBar::SetTitle);
  // Title and float state are applied once here, because the connected signals fire only on later
  // changes.
  SetTitle(pDock->windowTitle());
  _SlotOnFloatChange(pDock->isFloating());
}

void CustDockWidgetTitleBar::SetTitle(const QString& sTitle) {
  // Titles are cut to 640 characters before eliding.
  _pLabel->SetFullText(sTitle.left(640));
}

void CustDockWidgetTitleBar::SetActive(bool On) {
  QFont f = _pLabel->font();
  f.setWeight(On ? QFont::Bold : QFont::Normal);
  _pLabel->setFont(f);
  // The font weight changes the text width, so the text is set again to be elided with the new
  // metrics.
  _pLabel->SetFullText(_pLabel->GetFullText());
}

// A dock made before it is docked counts as floating until then, without telling it changed.
void CustDockWidgetTitleBar::showEvent(QShowEvent* pEvent) {
  QToolBar::showEvent(pEvent);
  _SlotOnFloatChange(_pDock->isFloating());
}

void CustDockWidgetTitleBar::_SlotOnBtnFloat() {
  // The float button is hidden while the dock floats, so from this title bar the click only makes
  // a docked dock float.
  _pDock->setFloating(!_pDock->isFloating());
}

void CustDockWidgetTitleBar::_SlotOnBtnClose() {
  _pDock->close();
}

void CustDockWidgetTitleBar::_SlotOnFloatChange(bool Floating) {
  _pFloatAction->setVisible(!Floating);
  // An empty style sheet gives a floating dock the default tool bar look; the grey borderless
  // style applies only while docked.
  setStyleSheet(Floating ? QString() : QString("QToolBar { border: none; background: rgb(200, 200, 200); }"));
}

/*********************************************************************
 * Docks of the data windows
 */
void SubMainWindow::closeEvent(QCloseEvent* pEvent) {
  // Only the area itself, when it is destroyed, may close its inner window.
  if (_AllowClose) {
    pEvent->accept();
  } else {
    // Ignoring the event leaves the inner window, and every dock in it, in place.
    pEvent->ignore();
  }
}

CustDockWidget::CustDockWidget(DataWindowArea* pArea, CHexEditor* pWin, int Number)
    : QDockWidget("Memory window"), _pArea(pArea), _pWin(pWin), _Number(Number) {
  _pTitleBar = new CustDockWidgetTitleBar(this);
  setTitleBarWidget(_pTitleBar);
  setWidget(pWin);
  // The dock deletes itself once closed; closeEvent first lets the area drop it from its list and
  // from _pActive.
  setAttribute(Qt::WA_DeleteOnClose);
  // Focus comes by click, and focusInEvent then makes this the active dock.
  setFocusPolicy(Qt::ClickFocus);
  setAllowedAreas(Qt::AllDockWidgetAreas);
  connect(pWin, &CHexEditor::SignalFocusIn, this, &CustDockWidget::_SlotOnHexEditorFocusIn);
  connect(pWin, &CHexEditor::SignalClosed, this, &CustDockWidget::_SlotOnHexEditorClosed);
  connect(pWin, &CHexEditor::SignalTitleUpdate, this, &CustDockWidget::_SlotOnHexEditorTitleUpdate);
  connect(this, &QDockWidget::visibilityChanged, this, &CustDockWidget::_SlotOnDockWidgetVisibilityChanged);
  // Floating or docked again: the placeholder shows or goes.
  connect(this, &QDockWidget::topLevelChanged, pArea, [pArea] { pArea->RepaintBackground(); });
}

void CustDockWidget::SetActive(bool On) {
  _pTitleBar->SetActive(On);
}

void CustDockWidget::_SlotOnHexEditorFocusIn() {
  // The data window gaining focus makes its dock the active one, so GetCurDataWindow follows the
  // keyboard focus.
  _pArea->Activate(this);
}

void CustDockWidget::_SlotOnHexEditorClosed() {
  // While closeEvent closes the data window, the data window's closed signal arrives here;
  // _Closing is already set then, so the dock is not closed a second time.
  if (!_Closing) close();
}

void CustDockWidget::_SlotOnHexEditorTitleUpdate(QString sTitle) {
  // Same 640-character cut as the title bar.
  setWindowTitle(sTitle.left(640));
}

void CustDockWidget::_SlotOnDockWidgetVisibilityChanged(bool Visible) {
  // The list check skips signals that arrive while the area holds no docks.
  if (Visible && !_pArea->GetDocks().isEmpty()) {
    // A dock that shows up while tabbed with others becomes the current one.
    QMainWindow* pInner = qobject_cast<QMainWindow*>(parentWidget());
    if (pInner && !pInner->tabifiedDockWidgets(this).isEmpty()) _pArea->Activate(this);
  }
}

void CustDockWidget::closeEvent(QCloseEvent* pEvent) {
  if (!_Closing) {
    // Set before the data window is closed, so its closed signal returns through
    // _SlotOnHexEditorClosed without closing again.
    _Closing = true;
    if (_pWin) _pWin->close(); // the data window first: it reports its closing
    // The area removes the dock from its list and, if it was active, activates the newest one
    // left.
    _pArea->OnDockClosing(this);
  }
  // The base handler lets the close go on, and with WA_DeleteOnClose the dock is then deleted.
  QDockWidget::closeEvent(pEvent);
}

void CustDockWidget::focusInEvent(QFocusEvent* pEvent) {
  QDockWidget::focusInEvent(pEvent);
  _pArea->Activate(this);
}

DataWindowArea::DataWindowArea(QWidget* pParent) : QMdiArea(pParent) {
  // The area's window colour, taken before any change; every dock gets it as its own window
  // colour.
  _WindowColor = palette().color(QPalette::Window);
  // The background colour is the Midlight colour of a temporary dock's palette.
  _BackgroundColor = QDockWidget().palette().color(QPalette::Midlight);
  // Transparent, so the MDI area draws nothing of its own under the background painted in
  // paintEvent.
  setBackground(Qt::transparent);
  _pInner = new SubMainWindow(this);
  QMdiSubWindow* pSub = addSubWindow(_pInner, Qt::FramelessWindowHint);
  pSub->setFocusPolicy(Qt::NoFocus);
  // Frameless, never focused and maximised, the sub-window shows only the inner window, which
  // fills the whole area.
  pSub->showMaximized();
  // The placeholder: the text at 20 points on a transparent picture exactly as large as the text.
  QFont f = font();
  f.setPointSize(20);
  QFontMetrics fm(f);
  const QString sText = "Drag & Drop data file here";
  // The placeholder is the text's advance plus one pixel wide and one line high.
  _PlaceholderSize = QSize(fm.horizontalAdvance(sText) + 1, fm.height());
  // Painting on a QPicture records the drawing; it is replayed centred in PaintBackground.
  QPainter p(&_Placeholder);
  p.setFont(f);
  p.setPen(Qt::black);
  p.drawText(QRect(QPoint(0, 0), _PlaceholderSize), Qt::AlignCenter, sText);
  // Ends the recording before the picture is used.
  p.end();
  setMinimumSize(_PlaceholderSize);
}

DataWindowArea::~DataWindowArea() {
  // From here on SubMainWindow::closeEvent accepts a close while the base destructors take down
  // the sub-window and the inner window.
  _pInner->_AllowClose = true;
}

void DataWindowArea::AddDataWindow(CHexEditor* pWin) {
  // Each dock gets the next number, never reused; OnDockClosing picks the highest remaining number
  // as the newest dock.
  CustDockWidget* pDock = new CustDockWidget(this, pWin, _DockCounter++);
  QPalette pal = pDock->palette();
  pal.setColor(QPalette::Window, _WindowColor);
  pDock->setPalette(pal);
  // Auto-fill paints the dock with the window colour over the area's background.
  pDock->setAutoFillBackground(true);
  // Listed before it is docked, so signals raised while docking already find it in GetDocks.
  _apDock.append(pDock);
  _pInner->addDockWidget(Qt::BottomDockWidgetArea, pDock, Qt::Vertical);
  // Stacked windows share the height evenly, once the inner window has laid the new one out.
  QMetaObject::invokeMethod(this, &DataWindowArea::_ShareHeight, Qt::QueuedConnection);
  pDock->setFocus();
  Activate(pDock);
  viewport()->update();
  _pInner->update();
}

void DataWindowArea::_ShareHeight() {
  QList<QDockWidget*> aStack;
  for (CustDockWidget* d : _apDock) {
    if (!d->isFloating() && _pInner->dockWidgetArea(d) == Qt::BottomDockWidgetArea) aStack.append(d);
  }
  if (aStack.size() < 2) return;
  // Each stacked dock gets the inner height divided by the count, at least 1. Example: 600 pixels
  // and 3 docks give 200 each.
  QList<int> aHeight(aStack.size(), std::max(1, _pInner->height() / (int)aStack.size()));
  _pInner->resizeDocks(aStack, aHeight, Qt::Vertical);
}

CHexEditor* DataWindowArea::GetCurDataWindow() const {
  return _pActive ? _pActive->GetDataWindow() : nullptr;
}

void DataWindowArea::Activate(CustDockWidget* pDock) {
  if (pDock == nullptr) return;
  // Only on a change of dock are the others unmarked; the given dock is marked bold and the signal
  // is emitted on every call, also when it already was active.
  if (pDock != _pActive) {
    for (CustDockWidget* d : _apDock) {
      if (d != pDock) d->SetActive(false);
    }
    _pActive = pDock;
  }
  pDock->SetActive(true);
  Q_EMIT SignalDataWinInFocus(pDock->GetDataWindow());
}

void DataWindowArea::OnDockClosing(CustDockWidget* pDock) {
  // Removed first, so the closing dock cannot be chosen as the next active one.
  _apDock.removeAll(pDock);
  if (_pActive == pDock) {
    _pActive = nullptr;
    CustDockWidget* pNewest = nullptr;
    for (CustDockWidget* d : _apDock) {
      // The highest number wins: with docks 0, 2 and 5 left, dock 5 becomes active; with none left
      // no dock is active.
      if (pNewest == nullptr || d->GetNumber() > pNewest->GetNumber()) pNewest = d;
    }
    if (pNewest) Activate(pNewest);
  }
  // Repainted so the placeholder shows again once no dock is docked.
  viewport()->update();
  _pInner->update();
}

void DataWindowArea::paintEvent(QPaintEvent* pEvent) {
  QMdiArea::paintEvent(pEvent);
  // QMdiArea paints on its viewport, so the background goes there, after the base painting.
  PaintBackground(viewport());
}

void DataWindowArea::PaintBackground(QWidget* pOn) {
  QPainter p(pOn);
  p.fillRect(pOn->rect(), _BackgroundColor);
  bool AnyDocked = false;
  for (CustDockWidget* d : _apDock) {
    // Floating docks do not count, so the placeholder shows while every dock floats or there is
    // none.
    if (!d->isFloating()) AnyDocked = true;
  }
  if (!AnyDocked) {
    // Centred: an area of 400 by 300 and a placeholder of 280 by 40 place it at (60, 130).
    QPoint at((pOn->width() - _PlaceholderSize.width()) / 2, (pOn->height() - _PlaceholderSize.height()) / 2);
    p.drawPicture(at, _Placeholder);
  }
}
