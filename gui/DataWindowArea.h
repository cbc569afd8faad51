/*
 * DataWindowArea - the central area of the main window that holds the data windows.
 *
 * It keeps one frameless, maximised sub-window whose content is an inner main window; every
 * data window lives in a dock there. The area knows the active dock (the current data
 * window) and draws "Drag & Drop data file here" while no dock is docked.
 */
#pragma once

#include <QDockWidget>
#include <QLabel>
#include <QMainWindow>
#include <QMdiArea>
#include <QPicture>
#include <QToolBar>

class CHexEditor;
class DataWindowArea;
class QToolButton;

// The inner window: it covers the area, so the area's background and placeholder are drawn here.
class SubMainWindow : public QMainWindow {
  Q_OBJECT
public:
  explicit SubMainWindow(DataWindowArea* pArea);
  bool _AllowClose = false;

protected:
  void closeEvent(QCloseEvent* pEvent) override;
  void paintEvent(QPaintEvent* pEvent) override;

private:
  DataWindowArea* _pArea;
};

// A label that shows as much of its text as fits, cut at the right end; it never asks for more
// room than a few characters.
class ElidedLabel : public QLabel {
  Q_OBJECT
public:
  explicit ElidedLabel(QWidget* pParent) : QLabel(pParent) {}
  void SetFullText(const QString& s);
  QString GetFullText() const { return _sFull; }
  QSize minimumSizeHint() const override;
  QSize sizeHint() const override;

protected:
  void resizeEvent(QResizeEvent* pEvent) override;

private:
  void _Elide();
  QString _sFull;
};

// The title bar of every dock: the title, a float button (hidden while the dock floats) and a
// close button.
class CustDockWidgetTitleBar : public QToolBar {
  Q_OBJECT
public:
  explicit CustDockWidgetTitleBar(QDockWidget* pDock);
  void SetTitle(const QString& sTitle);
  QString GetTitle() const { return _pLabel->GetFullText(); }
  void SetActive(bool On); // bold while the dock is the active one
  QToolButton* GetFloatButton() const { return _pFloat; }
  QToolButton* GetCloseButton() const { return _pClose; }

protected:
  void showEvent(QShowEvent* pEvent) override;

private Q_SLOTS:
  void _SlotOnBtnFloat();
  void _SlotOnBtnClose();
  void _SlotOnFloatChange(bool Floating);

private:
  QDockWidget* _pDock;
  ElidedLabel* _pLabel;
  QAction* _pFloatAction; // a widget in a tool bar shows and hides through its action
  QToolButton* _pFloat;
  QToolButton* _pClose;
};

class CustDockWidget : public QDockWidget {
  Q_OBJECT
public:
  CustDockWidget(DataWindowArea* pArea, CHexEditor* pWin, int Number);
  CHexEditor* GetDataWindow() const { return _pWin; }
  int GetNumber() const { return _Number; }
  void SetActive(bool On);
  CustDockWidgetTitleBar* GetTitleBar() const { return _pTitleBar; }

private Q_SLOTS:
  void _SlotOnHexEditorFocusIn();
  void _SlotOnHexEditorClosed();
  void _SlotOnHexEditorTitleUpdate(QString sTitle);
  void _SlotOnDockWidgetVisibilityChanged(bool Visible);

protected:
  void closeEvent(QCloseEvent* pEvent) override;
  void focusInEvent(QFocusEvent* pEvent) override;

private:
  DataWindowArea* _pArea;
  CHexEditor* _pWin;
  CustDockWidgetTitleBar* _pTitleBar;
  int _Number;
  bool _Closing = false;
};

class DataWindowArea : public QMdiArea {
  Q_OBJECT
public:
  explicit DataWindowArea(QWidget* pParent);
  ~DataWindowArea() override;
  void AddDataWindow(CHexEditor* pWin);
  CHexEditor* GetCurDataWindow() const;
  void Activate(CustDockWidget* pDock);
  void OnDockClosing(CustDockWidget* pDock);
  QList<CustDockWidget*> GetDocks() const { return _apDock; }
  // The background and, while no dock is docked, the placeholder, on the area or its inner window.
  void PaintBackground(QWidget* pOn);
  void RepaintBackground() {
    viewport()->update();
    _pInner->update();
  }

Q_SIGNALS:
  void SignalDataWinInFocus(CHexEditor* pWin);

protected:
  void paintEvent(QPaintEvent* pEvent) override;

private:
  SubMainWindow* _pInner;
  CustDockWidget* _pActive = nullptr;
  int _DockCounter = 0;
  QList<CustDockWidget*> _apDock;
  QColor _WindowColor;
  QColor _BackgroundColor;
  QPicture _Placeholder;
  QSize _PlaceholderSize;
  void _ShareHeight(); // the docks stacked in the bottom area get the same height
};
