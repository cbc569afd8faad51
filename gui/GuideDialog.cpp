/*
 * GuideDialog - the user guide in a window of its own.
 */
#include "gui/GuideDialog.h"

#include <QDialogButtonBox>
#include <QScreen>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>

GuideDialog::GuideDialog(const QString& sPath, QWidget* pParent) : QDialog(pParent) {
  setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
  setObjectName("GuideDialog");
  auto* pLayout = new QVBoxLayout(this);
  _pBrowser = new QTextBrowser(this);
  // Relative links (the sections, the style sheet) resolve beside the page; a link out of the
  // guide goes to whatever the desktop has for it.
  _pBrowser->setOpenLinks(true);
  _pBrowser->setOpenExternalLinks(true);
  _pBrowser->setSource(QUrl::fromLocalFile(sPath));
  pLayout->addWidget(_pBrowser);
  auto* pButtons = new QDialogButtonBox(QDialogButtonBox::Close, this);
  connect(pButtons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  pLayout->addWidget(pButtons);
  setWindowTitle(_pBrowser->documentTitle().isEmpty() ? QString("User guide") : _pBrowser->documentTitle());
  // Room for a page of text, never more than the screen.
  QSize Want(fontMetrics().averageCharWidth() * 100, fontMetrics().height() * 40);
  if (QScreen* s = screen()) Want = Want.boundedTo(s->availableGeometry().size() * 9 / 10);
  resize(Want);
}
