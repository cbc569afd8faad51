// The result panel alone: what a board run's end tells the operator (verdict, colour, serial
// number, failing step and error), and the session's counters and yield.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <string>
#include <vector>

#include "core/APP_Log.h"
#include "gui/ResultPanel.h"

namespace {

// An operation's end as the log reports it.
struct Ended {
  const char* sResult;
  const char* sError;
  std::vector<APP_RESULT_FACT> aFact;
  APP_OPERATION_RESULT Get() const {
    APP_OPERATION_RESULT r{};
    r.sOperation = "Programming target (130 bytes, 1 range)";
    r.sResult = sResult;
    r.sError = sError;
    r.paFact = aFact.data();
    r.NumFacts = (int)aFact.size();
    return r;
  }
};

APP_RESULT_FACT Text(const char* sKey, const char* sText) {
  return {sKey, sText, 0, false};
}
APP_RESULT_FACT Number(const char* sKey, int64_t n) {
  return {sKey, "", n, true};
}

// One of each verdict: the panel's headline, colour and details, and the status bar's text.
TEST(ResultPanel, EachVerdictShowsItsTextAndColour) {
  const struct Case {
    const char* sName;
    Ended In;
    CycleResult::Verdict Want;
    QString Headline;
    QColor Colour;
    QString Details;
    QString Status;
  } aCase[] = {
      {"passed board with its serial number",
       {"passed",
        "",
        {Text("operation", "production"), Number("serialNumber", 1234), Text("failingStep", "done")}},
       CycleResult::PASSED,
       "PASS",
       QColor(0x1B, 0x7F, 0x32),
       "Serial number 1234",
       "Last board: PASS, SN 1234"},
      {"failed board: step and error, the text's trailing line break gone",
       {"failed",
        "Failed to erase sector 3\n",
        {Text("operation", "production"), Number("serialNumber", 77), Text("failingStep", "erase")}},
       CycleResult::FAILED,
       "FAIL",
       QColor(0xC6, 0x28, 0x28),
       "Serial number 77\nFailed at: erase\nFailed to erase sector 3",
       "Last board: FAIL, SN 77, step erase"},
      {"failed board without a serial number",
       {"failed",
        "Could not connect to target.",
        {Text("operation", "program"), Text("failingStep", "connect")}},
       CycleResult::FAILED,
       "FAIL",
       QColor(0xC6, 0x28, 0x28),
       "No serial number\nFailed at: connect\nCould not connect to target.",
       "Last board: FAIL, step connect"},
      {"cancelled board: no step, no error",
       {"cancelled",
        "",
        {Text("operation", "production"), Number("serialNumber", 5), Text("failingStep", "program")}},
       CycleResult::CANCELLED,
       "CANCELLED",
       QColor(0xF9, 0xA8, 0x25),
       "Serial number 5",
       "Last board: CANCELLED, SN 5"},
  };
  for (const Case& c : aCase) {
    SCOPED_TRACE(c.sName);
    APP_OPERATION_RESULT In = c.In.Get();
    CycleResult r = CycleResult::FromOperation(&In);
    EXPECT_EQ(r.Result, c.Want);
    EXPECT_EQ(r.StatusText(), c.Status);
    ResultPanel Panel;
    Panel.SetBusy();
    EXPECT_EQ(Panel.GetHeadline(), "BUSY");
    Panel.Show(r);
    EXPECT_EQ(Panel.GetHeadline(), c.Headline);
    EXPECT_EQ(Panel.GetColour(), c.Colour);
    EXPECT_EQ(Panel.GetDetails(), c.Details);
    // The next run takes the result away until it ends.
    Panel.SetBusy();
    EXPECT_EQ(Panel.GetHeadline(), "BUSY");
    EXPECT_NE(Panel.GetColour(), c.Colour);
  }
}

// An erase or a read-back is no board: it neither shows nor counts.
TEST(ResultPanel, OperationsWithoutABoardAreLeftOut) {
  Ended Erase{"passed", "", {}};
  APP_OPERATION_RESULT In = Erase.Get();
  CycleResult r = CycleResult::FromOperation(&In);
  EXPECT_EQ(r.Result, CycleResult::NONE);
  ResultPanel Panel;
  Panel.Show(r);
  EXPECT_EQ(Panel.GetHeadline(), "");
  EXPECT_EQ(Panel.GetCounters(), "Passed 0   Failed 0   Cancelled 0   Yield -");
}

// A mixed run: the yield counts passed among passed and failed, a cancelled board is neither;
// the operator's reset starts the next batch at zero.
TEST(ResultPanel, CountersAndYieldAfterAMixedRun) {
  const struct Case {
    std::vector<const char*> aResult;
    QString Counters;
  } aCase[] = {
      {{}, "Passed 0   Failed 0   Cancelled 0   Yield -"},
      {{"cancelled"}, "Passed 0   Failed 0   Cancelled 1   Yield -"},
      {{"failed"}, "Passed 0   Failed 1   Cancelled 0   Yield 0.0 %"},
      {{"passed", "passed", "failed", "cancelled", "passed"},
       "Passed 3   Failed 1   Cancelled 1   Yield 75.0 %"},
      {{"passed", "failed", "failed"}, "Passed 1   Failed 2   Cancelled 0   Yield 33.3 %"},
  };
  for (const Case& c : aCase) {
    ResultPanel Panel;
    for (const char* s : c.aResult) {
      Ended e{s, "", {Text("operation", "production")}};
      APP_OPERATION_RESULT In = e.Get();
      Panel.Show(CycleResult::FromOperation(&In));
    }
    EXPECT_EQ(Panel.GetCounters(), c.Counters) << c.aResult.size() << " boards";
    QString Headline = Panel.GetHeadline();
    Panel.GetResetButton()->click();
    EXPECT_EQ(Panel.GetCounters(), "Passed 0   Failed 0   Cancelled 0   Yield -");
    EXPECT_EQ(Panel.GetHeadline(), Headline); // the last board's result stays
  }
}

} // namespace
