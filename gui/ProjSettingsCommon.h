/*
 * ProjSettingsCommon - what the pages of the project settings dialog share: posting a job
 * whose result comes back on the GUI thread, and the hexadecimal input field.
 */
#pragma once

#include <QApplication>
#include <QLineEdit>
#include <QPointer>
#include <functional>
#include <memory>

#include "core/APP.h"

// Posts job JobId with a copy of Params; when the job has run, Done gets the job's result and
// its parameter block (as the handler left it) on the GUI thread, unless pOwner is gone by then.
// Keep holds what the parameter block points to until then. 0, or -1 (nothing posted).
template <typename P>
int PROJSETTINGS_PostJob(uint32_t JobId, const char* sTag, const P& Params, QObject* pOwner,
                         std::function<void(int Result, const P& Out)> Done,
                         std::shared_ptr<void> Keep = nullptr) {
  struct Ticket {
    QPointer<QObject> pOwner;
    std::function<void(int, const P&)> Done;
    std::shared_ptr<void> Keep;
    std::unique_ptr<P> pOut;
    int Result = -1;
  };
  auto* t = new Ticket{pOwner, std::move(Done), std::move(Keep), nullptr, -1};
  auto Completion = [](JobContext* pContext) {
    auto* pT = static_cast<Ticket*>(pContext->pRequester);
    pT->Result = pContext->Result;
    if (pContext->pParams) pT->pOut = std::make_unique<P>(*static_cast<const P*>(pContext->pParams));
    APP_StdCompletion(pContext);
    QMetaObject::invokeMethod(
        qApp,
        [pT] {
          if (pT->pOwner && pT->pOut) pT->Done(pT->Result, *pT->pOut);
          delete pT;
        },
        Qt::QueuedConnection);
  };
  if (APP_CreateJob(JobId, sTag, &Params, sizeof(P), t, Completion) != 0) {
    delete t;
    return -1;
  }
  return 0;
}

// A field for a 32-bit hexadecimal value ("0x" optional): any other character typed is refused,
// and the reason shows beside the field as a tool tip.
class HexLineEdit : public QLineEdit {
  Q_OBJECT
public:
  explicit HexLineEdit(QWidget* pParent = nullptr);
  uint32_t Value() const;
  void SetValue(uint32_t v);
  static const char* RefusedText();

Q_SIGNALS:
  void _SignalRefused(const QString& sReason);

protected:
  void keyPressEvent(QKeyEvent* pEvent) override;
};
