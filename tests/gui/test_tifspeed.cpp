// The speed box: its list, the custom speed and what may be typed.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QToolTip>

#include "gui/TIFSpeedComboBox.h"

namespace {

QStringList Items(const TIFSpeedComboBox& Box) {
  QStringList l;
  for (int i = 0; i < Box.count(); ++i) l << Box.itemText(i);
  return l;
}

TEST(TIFSpeedComboBox, ListsTheSpeedsInKHz) {
  TIFSpeedComboBox Box(nullptr);
  const QStringList l = Items(Box);
  ASSERT_EQ(l.size(), 33);
  EXPECT_EQ(l.front(), "1");
  EXPECT_EQ(l[15], "1334");  // 1 334 000 Hz rounded
  EXPECT_EQ(l[18], "2667");
  EXPECT_EQ(l.back(), "50000");
  EXPECT_EQ(Box.currentIndex(), 0);
  EXPECT_EQ(Box.GetCurSpeedHz(), 1000);
  EXPECT_EQ(Box.GetCustSpeedKHz(), 0);
}

// Each row selects a speed one way and tells what the box then shows.
TEST(TIFSpeedComboBox, SelectsListedAndCustomSpeeds) {
  struct Case {
    bool InHz;
    int Value;
    int CurHz, CurKHz, Cust;
    const char* sFirst;
  } aCase[] = {
      {false, 4000, 4000000, 4000, 0, "1"},
      {true, 4000000, 4000000, 4000, 0, "1"},
      {true, 1334000, 1334000, 1334, 0, "1"},
      {false, 1334, 1334000, 1334, 0, "1"},
      {false, 12345, 12345000, 12345, 12345, "12345"},
      {true, 123456, 123000, 123, 123, "123"},  // not listed: kept in kHz
      {false, -1, 1000, 1, 0, "1"},             // nothing chosen: stays
      {true, -1, 1000, 1, 0, "1"},
  };
  for (const Case& c : aCase) {
    TIFSpeedComboBox Box(nullptr);
    if (c.InHz) {
      Box.SelectSpeedHz(c.Value);
    } else {
      Box.SetSpeedKHz(c.Value);
    }
    SCOPED_TRACE(c.Value);
    EXPECT_EQ(Box.GetCurSpeedHz(), c.CurHz);
    EXPECT_EQ(Box.GetCurSpeedKHz(), c.CurKHz);
    EXPECT_EQ(Box.GetCustSpeedKHz(), c.Cust);
    EXPECT_EQ(Box.itemText(0), c.sFirst);
    EXPECT_EQ(Box.count(), c.Cust != 0 ? 34 : 33);
  }
}

TEST(TIFSpeedComboBox, ListedSpeedsAreFoundBehindTheCustomOne) {
  TIFSpeedComboBox Box(nullptr);
  Box.SetSpeedKHz(777);
  Box.SetSpeedKHz(4000);
  EXPECT_EQ(Box.GetCurSpeedHz(), 4000000);
  EXPECT_EQ(Box.itemText(Box.currentIndex()), "4000");
  Box.SetSpeedKHz(777);  // the custom speed again: item 0 is chosen, not left aside
  EXPECT_EQ(Box.currentIndex(), 0);
  EXPECT_EQ(Box.GetCurSpeedHz(), 777000);
  Box.SelectSpeedHz(888000);  // a second custom speed replaces the first
  EXPECT_EQ(Box.GetCustSpeedKHz(), 888);
  EXPECT_EQ(Box.count(), 34);
  EXPECT_EQ(Box.itemText(0), "888");
}

// What is typed is taken when typing ends; letters and overlong numbers cannot be typed at all.
TEST(TIFSpeedComboBox, TypedSpeeds) {
  struct Case {
    const char* sTyped;
    int CurKHz;
    int Cust;
  } aCase[] = {
      {"12345", 12345, 12345},
      {"4000", 4000, 0},
      {"abc", 1, 0},        // refused: nothing typed, the first speed
      {"", 1, 0},           // empty: the first speed
      {"1234567", 12345, 12345},  // only five digits fit
      {"0", 1, 0},
  };
  for (const Case& c : aCase) {
    SCOPED_TRACE(c.sTyped);
    TIFSpeedComboBox Box(nullptr);
    Box.SetSpeedKHz(200);
    QSignalSpy Spy(&Box, &TIFSpeedComboBox::SignalSpeedChanged);
    Box.lineEdit()->clear();
    QTest::keyClicks(Box.lineEdit(), c.sTyped);
    if (c.sTyped == QString("abc")) {
      EXPECT_EQ(Box.lineEdit()->text(), "");
      EXPECT_EQ(QToolTip::text(), "The speed is given in kHz: digits only, at most 5 of them.");
    }
    QTest::keyClick(Box.lineEdit(), Qt::Key_Return);
    EXPECT_EQ(Box.GetCurSpeedKHz(), c.CurKHz);
    EXPECT_EQ(Box.GetCustSpeedKHz(), c.Cust);
    EXPECT_EQ(Box.currentText(), QString::number(c.CurKHz));
    EXPECT_FALSE(Spy.isEmpty());
  }
}

}  // namespace
