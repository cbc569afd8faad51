/*
 * ResultPanel - what became of the last board, readable from a metre away, and the boards of this
 * session: the main window's "Result" dock.
 *
 * A board run (program, verify, production: an operation that names itself with the "operation"
 * fact) ends in a CycleResult; the panel shows it in large type and colour (PASS, FAIL, CANCELLED)
 * with the board's serial number and, for a failed board, the failing step and its error text,
 * until the next run starts (BUSY). ProductionTally counts the session's passed, failed and
 * cancelled boards and computes the yield; it has no widget and is tested alone. The operator
 * resets the counters with the panel's button.
 */
#pragma once

#include <QColor>
#include <QFrame>
#include <QString>

struct APP_OPERATION_RESULT;
class QLabel;
class QPushButton;

struct CycleResult {
  enum Verdict { NONE, BUSY, PASSED, FAILED, CANCELLED };
  Verdict Result = NONE;
  QString sOperation; // "production", "program" ...
  QString sSerial;    // the board's serial number, empty without one
  QString sStep;      // the failing step, for a failed board
  QString sError;     // the error text, for a failed board
  // The board run's result; NONE for an operation that is no board run. Any thread.
  static CycleResult FromOperation(const APP_OPERATION_RESULT* p);
  QString Headline() const;   // "PASS", "FAIL", "CANCELLED", "BUSY" or ""
  QColor Colour() const;      // the panel's background for the verdict
  QString Details() const;    // serial number, failing step and error text, one a line
  QString StatusText() const; // the status bar's short form ("Last board: FAIL, SN 1234, step erase")
};

class ProductionTally {
public:
  void Add(CycleResult::Verdict Result); // PASSED, FAILED and CANCELLED count, the others not
  void Reset() { *this = ProductionTally(); }
  int GetNumPassed() const { return _NumPassed; }
  int GetNumFailed() const { return _NumFailed; }
  int GetNumCancelled() const { return _NumCancelled; }
  // Passed among the boards that were judged (a cancelled board is not), in percent; -1 without any.
  double GetYield() const;
  QString Text() const; // "Passed 3   Failed 1   Cancelled 0   Yield 75.0 %"

private:
  int _NumPassed = 0;
  int _NumFailed = 0;
  int _NumCancelled = 0;
};

class ResultPanel : public QFrame {
  Q_OBJECT
public:
  explicit ResultPanel(QWidget* pParent = nullptr);
  void Show(const CycleResult& r); // a board's end: shown and counted
  void SetBusy();                  // a board run starts: the last result goes
  const CycleResult& GetResult() const { return _Result; }
  const ProductionTally& GetTally() const { return _Tally; }
  QString GetHeadline() const;
  QString GetDetails() const;
  QString GetCounters() const;
  QColor GetColour() const; // the background shown
  QPushButton* GetResetButton() const { return _pReset; }

private:
  void _Update();

  CycleResult _Result;
  ProductionTally _Tally;
  QLabel* _pHeadline;
  QLabel* _pDetails;
  QLabel* _pCounters;
  QPushButton* _pReset;
};
