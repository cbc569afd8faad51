// Message box text conversion and behaviour, the value dialog and the progress dialog.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>

#include "gui/DIALOG.h"
#include "sys/SYS.h"

namespace {

// Each case expects http and https URLs wrapped in an anchor whose target and text are the same
// URL, with the trailing comma or closing parenthesis left outside the link. The characters < > &
// " ' become entities, each of \r\n, \r and \n becomes <br>, and an ftp URL stays plain text.
TEST(MsgBoxText, LinksEntitiesAndBreaks) {
  struct Case {
    const char* sIn;
    const char* sOut;
  } aCase[] = {
      {"See https://example.org/a?b=1, then retry",
       "See <a href=\"https://example.org/a?b=1\">https://example.org/a?b=1</a>, then retry"},
      {"(http://x.y/z)", "(<a href=\"http://x.y/z\">http://x.y/z</a>)"},
      {"a<b>&\"c'", "a&lt;b&gt;&amp;&quot;c&apos;"},
      {"one\r\ntwo\rthree\nfour", "one<br>two<br>three<br>four"},
      {"ftp://not.a.link", "ftp://not.a.link"},
  };
  // The input is streamed into the failure message, so a mismatch names the case that produced it.
  for (const Case& c : aCase)
    EXPECT_EQ(DIALOG_ToRichText(c.sIn), c.sOut) << c.sIn;
}

// A probe lost in the middle of a run: its cause leads the box, the routines that reported it go
// (the log keeps them); texts without such a cause stay as they are.
TEST(MsgBoxText, CauseFirst) {
  // In the first two cases, the lines that prefix the same cause with different routine names are
  // dropped. The cause then leads, capitalised, with a full stop and a blank line. The remaining
  // lines keep their order.
  struct Case {
    const char* sIn;
    const char* sOut;
  } aCase[] = {
      {"IsHalted: communication with the probe failed (USB connection lost)\n"
       "Halt: communication with the probe failed (USB connection lost)\n"
       "Failed to check whether the core has stopped while restoring target.\n"
       "RAMCode-sided Restore() failed\n"
       "Erase failed\n"
       "INDICATORS_SetState: communication with the probe failed (USB connection lost)\n"
       "Failed to auto program target",
       "Communication with the probe failed (USB connection lost).\n\n"
       "Failed to check whether the core has stopped while restoring target.\n"
       "RAMCode-sided Restore() failed\nErase failed\nFailed to auto program target"},
      {"WriteU32: communication with the probe failed (USB connection lost)\r\n"
       "Failed to download RAMCode.\r\n"
       "INDICATORS_SetState: communication with the probe failed (USB connection lost)",
       "Communication with the probe failed (USB connection lost).\n\nFailed to download RAMCode."},
      // One routine alone names no common cause; "Expected:" is no routine's report.
      {"Error in line 2: Checksum error !\nExpected: 0xB7, found: 0xC3",
       "Error in line 2: Checksum error !\nExpected: 0xB7, found: 0xC3"},
      {"Halt: communication with the probe failed\nFailed to halt",
       "Halt: communication with the probe failed\nFailed to halt"},
      // The same routine twice is one report, not a cause shared by several.
      {"Halt: timeout\nHalt: timeout", "Halt: timeout\nHalt: timeout"},
      {"", ""},
  };
  for (const Case& c : aCase)
    EXPECT_EQ(DIALOG_CauseFirst(c.sIn), c.sOut) << c.sIn;
}

TEST(MsgBoxText, ClipboardCopy) {
  // The title, the text and the button row are each framed by dash rulers with CRLF endings. Each
  // button name is followed by three spaces, so the row ends in spaces before its CRLF.
  EXPECT_EQ(DIALOG_MsgBoxClipboardText("T-Forge V7.92e", "Overwrite?", "Yes", "No"),
            "---------------------------\r\nT-Forge V7.92e\r\n---------------------------\r\nOverwrite?\r\n"
            "---------------------------\r\nYes   No   \r\n---------------------------\r\n");
  EXPECT_EQ(DIALOG_MsgBoxClipboardText("T", "Save?", "Yes", "No", "Cancel"),
            "---------------------------\r\nT\r\n---------------------------\r\nSave?\r\n"
            "---------------------------\r\nYes   No   Cancel   \r\n---------------------------\r\n");
  // With both buttons null, the button row and its closing ruler are left out, so the text ends at
  // the ruler below the message.
  EXPECT_EQ(DIALOG_MsgBoxClipboardText("T", "x", nullptr, nullptr),
            "---------------------------\r\nT\r\n---------------------------\r\nx\r\n------------------------"
            "---\r\n");
}

// The request offers two buttons and a checkbox, with both the check state and the default answer
// set to 1. Only the timeout differs between callers.
MsgBoxRequest MakeRequest(int TimeoutMs) {
  MsgBoxRequest r{};
  r.sTitle = "Box";
  r.sText = "Text";
  r.sButton0 = "Yes";
  r.sButton1 = "No";
  r.sCheckBoxText = "Remember";
  r.CheckState = 1;
  r.DefaultResult = 1;
  r.Icon = 512;
  r.TimeoutMs = TimeoutMs;
  return r;
}

TEST(MsgBox, TimeoutCountsDownInTheTitleAndClosesWithTheDefault) {
  MsgBoxRequest r = MakeRequest(3000);
  CustMsgBox Box(&r, nullptr);
  // Invoking the timer slot by name updates the title once without waiting for a real tick. 3000
  // ms shows as 3 seconds.
  QMetaObject::invokeMethod(&Box, "_SlotOnTimer");
  EXPECT_EQ(Box.windowTitle(), "Box (closing in 3 seconds)");
  // The box is at least wide enough for the longer title plus 150 pixels.
  EXPECT_GE(Box.minimumWidth(), Box.fontMetrics().horizontalAdvance(Box.windowTitle()) + 150);
  MsgBoxRequest Short = MakeRequest(30);
  CustMsgBox Quick(&Short, nullptr);
  // With 30 ms, the timer ends exec with no input. The result is then DefaultResult 1, not a
  // rejection, and the check state 1 is copied to CheckResult.
  Quick.exec(); // ends by itself
  EXPECT_EQ(Quick.windowTitle(), "Box (closing now)");
  EXPECT_EQ(Short.Result, 1);
  EXPECT_FALSE(Short.Rejected);
  EXPECT_EQ(Short.CheckResult, 1);
}

// Each button answers with its own number, the third as well (the Cancel of a question that a
// command asks before it goes on); Escape gives no answer.
TEST(MsgBox, EscapeRejectsAndButtonsAnswer) {
  // Escape leaves Result at the default 1 and sets Rejected, while each button reports its own
  // index.
  struct Case {
    const char* sPress; // null: Escape
    int Result;
    bool Rejected;
  } aCase[] = {{"Yes", 0, false}, {"No", 1, false}, {"Cancel", 2, false}, {nullptr, 1, true}};
  for (const Case& c : aCase) {
    MsgBoxRequest r = MakeRequest(0);
    r.sButton2 = "Cancel";
    CustMsgBox Box(&r, nullptr);
    // The press is queued with a zero-delay timer, so it runs inside exec's event loop once the
    // box is up.
    QTimer::singleShot(0, &Box, [&] {
      if (c.sPress == nullptr) {
        QKeyEvent Esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QApplication::sendEvent(&Box, &Esc);
        return;
      }
      // Buttons are matched by their text, so the labels set in MakeRequest and sButton2 must
      // equal sPress.
      for (QPushButton* b : Box.findChildren<QPushButton*>()) {
        if (b->text() == c.sPress) b->click();
      }
    });
    Box.exec();
    const char* sName = c.sPress ? c.sPress : "Escape";
    EXPECT_EQ(r.Result, c.Result) << sName;
    EXPECT_EQ(r.Rejected, c.Rejected) << sName;
  }
}

TEST(EditValue, OkStoresEveryFieldAndCancelKeepsThem) {
  int64_t Addr = 0x8000000, Size = 64;
  // The field whose last member is 1 gets a line edit read as hexadecimal, so "20000100" becomes
  // 0x20000100. The field with 0 gets a spin box bounded by 1 and 1024.
  EditValueField aField[2] = {{0, 0xFFFFFFFF, &Addr, "Address", 1}, {1, 1024, &Size, "Size (KB)", 0}};
  {
    EditValueDialog Dlg("Test up/download speed", aField, 2, nullptr);
    static_cast<QLineEdit*>(Dlg.GetEditor(0))->setText("20000100");
    static_cast<QSpinBox*>(Dlg.GetEditor(1))->setValue(128);
    // The OK slot runs from inside exec's loop, writes each editor's value through its field
    // pointer and accepts.
    QTimer::singleShot(0, &Dlg, [&] { QMetaObject::invokeMethod(&Dlg, "_SlotOnBtnOK"); });
    EXPECT_EQ(Dlg.exec(), QDialog::Accepted);
  }
  EXPECT_EQ(Addr, 0x20000100);
  EXPECT_EQ(Size, 128);
  {
    EditValueDialog Dlg("x", aField, 2, nullptr);
    static_cast<QLineEdit*>(Dlg.GetEditor(0))->setText("1");
    // Rejecting stores nothing, so Addr keeps the value from the first dialog even though the
    // editor held "1".
    QTimer::singleShot(0, &Dlg, [&] { Dlg.reject(); });
    EXPECT_EQ(Dlg.exec(), QDialog::Rejected);
  }
  EXPECT_EQ(Addr, 0x20000100);
  // A hexadecimal field with a negative minimum takes a sign; the value keeps its low 32 bits.
  int64_t Offset = 0;
  EditValueField Neg = {-0x7FFFFFFF, 0x7FFFFFFF, &Offset, "Offset", 1};
  EditValueDialog Dlg("Relocate", &Neg, 1, nullptr);
  QLineEdit* e = static_cast<QLineEdit*>(Dlg.GetEditor(0));
  e->setText("");
  e->insert("-10");
  EXPECT_EQ(e->text(), "-10");
  QTimer::singleShot(0, &Dlg, [&] { QMetaObject::invokeMethod(&Dlg, "_SlotOnBtnOK"); });
  Dlg.exec();
  // "-10" read as hexadecimal is -16, and its low 32 bits are 0x100000000 - 0x10 = 0xFFFFFFF0.
  EXPECT_EQ(Offset, 0xFFFFFFF0);
}

TEST(Progress, CancelAndClampingAndGrowth) {
  ProgressDialog Dlg("KORVEN T-Forge V7.92e", "Erasing ...", 0x20, nullptr);
  ProgressDialogState* s = Dlg.GetState();
  EXPECT_FALSE(Dlg.isVisible()); // 0x20 keeps it hidden
  // The state is shared with the side that reports progress, so its fields are changed only while
  // pLock is held.
  SYS_MUTEX_Lock(s->pLock, -1);
  s->Min = 50;
  s->Max = 10; // below the minimum: raised to it
  s->Value = 70;
  SYS_MUTEX_Unlock(s->pLock);
  // Calling the update slot directly copies the state into the widgets. Max 10 is raised to Min
  // 50, and Value 70 is then clamped to that maximum of 50.
  Dlg._SlotOnUpdateGUI();
  EXPECT_EQ(Dlg.GetBar()->maximum(), 50);
  EXPECT_EQ(Dlg.GetBar()->value(), 50);
  EXPECT_FALSE(Dlg.GetText2()->isVisibleTo(&Dlg)); // an empty line is hidden
  QSize Before = Dlg.size();
  SYS_MUTEX_Lock(s->pLock, -1);
  // A 200-character second line must not leave the dialog narrower than before.
  snprintf(s->acText2, sizeof(s->acText2), "%s", std::string(200, 'w').c_str());
  SYS_MUTEX_Unlock(s->pLock);
  Dlg._SlotOnUpdateGUI();
  EXPECT_GE(Dlg.width(), Before.width());
  SYS_MUTEX_Lock(s->pLock, -1);
  s->acText2[0] = 0;
  SYS_MUTEX_Unlock(s->pLock);
  QSize Wide = Dlg.size();
  // Clearing the line again and updating keeps the widened size.
  Dlg._SlotOnUpdateGUI();
  EXPECT_EQ(Dlg.size(), Wide); // only grows
  // Rejecting sets Cancelled in the shared state, where the reporting side can see it.
  Dlg.reject();
  EXPECT_TRUE(s->Cancelled);
}

} // namespace
