/*
 * JTAGWidget - the JTAG chain of the project settings: how the target's position in the chain
 * is given (MultipleTargets), the simple values TAP_Number and IRLen, the detailed device table,
 * and "Detect" / "Verify", which run the chain jobs on the worker thread.
 */
#pragma once

#include <QGroupBox>
#include <functional>

#include "project/PROJECT.h"

class QButtonGroup;
class QLabel;
class QPushButton;
class QSpinBox;
class QTableWidget;

class JTAGWidget : public QGroupBox {
  Q_OBJECT
public:
  explicit JTAGWidget(QWidget* pParent = nullptr);
  void SetChain(const PROJECT_TIF& Tif);  // the chain fields of the record
  void GetChain(PROJECT_TIF* pTif) const; // writes the chain fields only
  // The dialog's current interface, speed and device, for the chain jobs.
  std::function<void(PROJECT_TIF* pTif, int* pDevice)> pfGetContext;
  QTableWidget* GetTable() const { return _pTable; }
  QPushButton* GetDetect() const { return _pDetect; }
  QPushButton* GetVerify() const { return _pVerify; }
  int GetMode() const;
  void SetMode(int Mode);
  // The first configured device with an IR length of 0 (detailed mode), else -1.
  int FindDeviceWithoutIRLen() const;
  void SelectDevice(int Row);

Q_SIGNALS:
  void _SignalFinAsyncDetectJTAGChain(int Result);
  void _SignalFinAsyncVerifyJTAGChain(int Result);

private Q_SLOTS:
  void _SlotOnDetect();
  void _SlotOnVerify();
  void _SlotOnFinAsyncDetectJTAGChain(int Result);
  void _SlotOnFinAsyncVerifyJTAGChain(int Result);
  void _SlotOnModeChanged();
  void _SlotOnAddDevice();
  void _SlotOnRemoveDevice();

private:
  void _FillTable(const PROJECT_TIF& Tif);
  void _NumberRows();
  void _PostChainJob(uint32_t JobId, bool Detect);
  QButtonGroup* _pMode;
  QSpinBox* _pTapNumber;
  QSpinBox* _pIRLen;
  QTableWidget* _pTable;
  QPushButton* _pAdd;
  QPushButton* _pRemove;
  QPushButton* _pDetect;
  QPushButton* _pVerify;
  std::shared_ptr<PROJECT_TIF> _pDetected;
};
