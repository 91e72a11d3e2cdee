#pragma once
// The DSP window: the equaliser, compressor, reverb and main sections; the initial read of
// the processor's parameters 2.0 s after the window first shows; the 5 ms meter refresh; the
// presets (apply, export, import) and the end of editing when the window closes.
//
// Lifecycle: created → waiting (2 s) → live (meter timer running) → applying (timer stopped
// while a preset is sent) → live … → closed. The window deletes itself once closed. A close
// during the waiting time cancels the initial read: no meter timer and no "editing on"
// reaches the device after the "editing off" of the close.
//
// Main thread only: set-up, the delayed read, every meter tick and every write.
#include <QTimer>
#include <QWidget>
#include <optional>

#include "core/state/DeviceState.h"
#include "dsp/DSPSetting.h"

namespace k5::ui {

class EqView;
class CompressorView;
class ReverbView;
class OutputStageView;

class DspWindow : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kWidth = 1300, kHeight = 820;
  static constexpr double kInitialReadDelay = 2.0;
  static constexpr int kMeterIntervalMs = 5;

  // A top-level window on `state` (the link switch, the poll pause, the last read);
  // `owner` (the strip that opened it) keeps it alive.
  explicit DspWindow(DeviceState& state, QWidget* owner = nullptr);
  ~DspWindow() override;

  EqView* eqView;
  CompressorView* drcView;
  ReverbView* reverbView;
  OutputStageView* mainView;

  // Shows `setting` in every section and sends all of it, with the meters stopped meanwhile.
  void applySetting(const DSPSetting& setting);
  // What the editors show, on top of the last device read; nothing before that read.
  std::optional<DSPSetting> collectSetting() const;
  // Shows `setting` in every section without sending.
  void showSetting(const DSPSetting& setting);
  // One meter refresh (the timer's tick).
  void refreshMeters();
  // The initial read: read the device, show it, start the meters.
  void initialRead();

  // Preset operations behind the main section's buttons.
  void exportPreset();
  void importPreset();

  bool meterTimerActive() const { return timer_ && timer_->isActive(); }
  bool isClosed() const { return closed_; }
  int meterTicks() const { return ticks_; }

 protected:
  void showEvent(QShowEvent* e) override;
  void closeEvent(QCloseEvent* e) override;

 private:
  void startTimer();
  void stopTimer();
  void endEditing();

  DeviceState& state_;
  QTimer* timer_ = nullptr;
  bool scheduled_ = false;
  bool closed_ = false;
  int ticks_ = 0;
};

// Makes the "D" button of the DSP input strip open the DSP window on `state`. Call once at
// start.
void installDspWindow(DeviceState& state);

}  // namespace k5::ui
