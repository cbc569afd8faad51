/*
 * AboutDialog - the About box.
 */
#include "gui/AboutDialog.h"

#include <QGridLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <string>

#include "core/APP.h"
#include "gui/AboutPicture.h"
#include "gui/DIALOG.h"

namespace {
const char _acWebAddress[] = "https://www.korven.example";
// Joined at compile time with APP_COMPANY_NAME into one notice.
const char _acNotice[] = "Copyright (c) " APP_COMPANY_NAME ". All rights reserved.\n"
                         "This program uses the Qt toolkit under the terms of the\n"
                         "GNU Lesser General Public License version 3.";

// Turns plain text into rich text through DIALOG_ToRichText; links open in the external browser
// and the text stays selectable.
QLabel* _RichLabel(const std::string& Text, QWidget* pParent) {
  auto* p = new QLabel(QString::fromStdString(DIALOG_ToRichText(Text.c_str())), pParent);
  p->setTextFormat(Qt::RichText);
  p->setOpenExternalLinks(true);
  p->setTextInteractionFlags(Qt::TextBrowserInteraction);
  return p;
}
} // namespace

AboutDialog::AboutDialog(QWidget* pParent, const char* sText) : QDialog(pParent) {
  setWindowTitle("About");
  // Frameless and kept above other windows; it closes through OK or through _Sig_CloseDlg.
  setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  auto* pGrid = new QGridLayout(this);
  auto* pPicture = new QLabel(this);
  QPixmap Picture;
  Picture.loadFromData(_abAboutPicture, sizeof(_abAboutPicture), "PNG");
  pPicture->setPixmap(Picture);
  pPicture->setAlignment(Qt::AlignTop);
  // The picture spans both text rows in column 0.
  pGrid->addWidget(pPicture, 0, 0, 2, 1);
  // A null sText counts as empty; the build time comes from the compiler's __TIME__ and __DATE__.
  std::string Info =
      std::string(sText ? sText : "") + "\nCompiled: " __TIME__ " " __DATE__ "\n" + _acWebAddress;
  pGrid->addWidget(_RichLabel(Info, this), 0, 1);
  pGrid->addWidget(_RichLabel(_acNotice, this), 1, 1);
  auto* pOK = new QPushButton("&OK", this);
  pOK->setDefault(true);
  pGrid->addWidget(pOK, 2, 1, Qt::AlignRight);
  connect(pOK, &QPushButton::clicked, this, &AboutDialog::_Slot_OnBtnOK);
  // Queued, so a close asked for by the signal runs only after the emitting code returns to the
  // event loop.
  connect(this, &AboutDialog::_Sig_CloseDlg, this, &AboutDialog::_Slot_OnBtnOK, Qt::QueuedConnection);
  pOK->setFocus();
  // Fixed at its minimum size hint, so the box cannot be resized.
  setFixedSize(minimumSizeHint());
}

void AboutDialog::_Slot_OnBtnOK() {
  accept();
}
