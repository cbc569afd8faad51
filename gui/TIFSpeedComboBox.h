/*
 * TIFSpeedComboBox - the editable box of target-interface speeds.
 *
 * It lists the fixed speeds in kHz and keeps at most one speed the user typed (the custom speed),
 * shown as the first item while it is set. Only digits can be typed, and no more of them than the
 * largest listed speed has in kHz. SignalSpeedChanged is sent whenever the chosen item changes and
 * after a typed speed has been taken.
 */
#pragma once

#include <QComboBox>

class TIFSpeedComboBox : public QComboBox {
  Q_OBJECT
public:
  // sParentSlot is the parent's slot (as given by SLOT()) that SignalSpeedChanged is connected to;
  // nullptr connects nothing.
  TIFSpeedComboBox(QWidget* pParent, const char* sParentSlot = nullptr);

  // The fixed speeds in Hz, in list order.
  static int GetListSpeedHz(int Index);

  // The chosen speed in Hz: -1 when nothing (or nothing known) is selected.
  int GetCurSpeedHz() const;
  // The chosen speed rounded to kHz; -1 stays -1.
  int GetCurSpeedKHz() const;
  // Selects a speed given in Hz; one that is not listed becomes the custom speed.
  void SelectSpeedHz(int SpeedHz);
  // Selects a speed given in kHz; one that is not listed becomes the custom speed.
  void SetSpeedKHz(int SpeedKHz);
  // What a refused key is told.
  static QString GetRefusalText();
  // The custom speed in kHz, 0 when there is none.
  int GetCustSpeedKHz() const { return _CustSpeedKHz; }

Q_SIGNALS:
  void SignalSpeedChanged();

private Q_SLOTS:
  void _SlotOnCustSpeedEntered();

private:
  void _Rebuild();
  int _CustSpeedKHz = 0;
};
