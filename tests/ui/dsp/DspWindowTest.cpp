// The DSP window on the emulated unit: initial read, meters, presets applied with the meters
// stopped, closing before the read, the "D" button and device removal.
#include <QApplication>
#include <QDir>
#include <QPointer>
#include <map>
#include <optional>
#include <vector>

#include "DspFixture.h"
#include "core/state/NotificationNames.h"
#include "session/Session.h"
#include "ui/dsp/DRCView.h"
#include "ui/dsp/EQView.h"
#include "ui/dsp/MainView.h"
#include "ui/dsp/ReverbView.h"
#include "ui/dsp/DspWindow.h"
#include "ui/matrix/RoutingViews.h"
#include "ui/matrix/Strips.h"

namespace {

using namespace k5;
using namespace k5::ui;
using k5test::ParamWrite;

// A setting whose every controlled value has at most two decimals and lies in range, unlike
// the emulated unit's factory image, so what the editors show can be compared exactly.
DSPSetting distinctSetting() {
  // Each field gets a value picked by its position i modulo 70, so neighbouring fields differ and
  // the editors' values can be told apart; flags are all set to 1.
  DSPSetting s{};
  int i = 0;
  for (const auto& f : dspFields()) {
    const float span = f.max - f.min;
    // The factor runs from 0.1 to 0.1 + 0.011 × 69 = 0.859 of the span, so the value stays inside
    // the range and is rounded to a whole number; e.g. min 20, max 20000, i = 0 gives 20 +
    // round(1998) = 2018.
    float v = f.min + std::round(span * (0.1f + 0.011f * static_cast<float>(i++ % 70)));
    // Narrow ranges would round to few distinct integers, so they take 37 % of the span rounded to
    // two decimals instead; e.g. min -12, max 12 gives -12 + 8.88 = -3.12.
    if (f.max <= 20) v = std::round((f.min + span * 0.37f) * 100.0f) / 100.0f;
    setFieldValue(s, f, f.isFlag ? 1.0f : v);
  }
  // MainOut is set after the loop, so this value replaces whatever the loop gave it.
  s.others.MainOut = -6.0f;
  return s;
}

class DspWindowTest : public k5test::DspFixture {
 protected:
  void TearDown() override {
    // openDspWindow is a static hook on SourceStrip, so clearing it here keeps a hook set by one
    // test from reaching the next.
    SourceStrip::openDspWindow = nullptr;
    DspFixture::TearDown();
  }
};

// The built window against the parameter table: every writable parameter has exactly one
// control, at the parameter's address, over its field's range; no control edits a field the
// device has no address for.
TEST_F(DspWindowTest, EveryWritableParameterHasOneControlAtItsAddressOverItsFieldsRange) {
  // Built directly rather than through open(): this test looks only at the controls' structure,
  // not at any read.
  DspWindow w(state);
  struct Range {
    float min, max;
  };
  // A control's range in its field's units, as each kind of control holds it.
  const auto rangeOf = [](const DspParameterView* c) -> std::optional<Range> {
    // Knobs, sliders and checkboxes hold the range in field units and are compared as they are.
    if (const auto* k = qobject_cast<const TitledKnob*>(c))
      return Range{static_cast<float>(k->circleView->controlMinimum()),
                   static_cast<float>(k->circleView->controlMaximum())};
    if (const auto* s = qobject_cast<const TitledSlider*>(c))
      return Range{static_cast<float>(s->sliderMinimum()), static_cast<float>(s->sliderMaximum())};
    if (qobject_cast<const TitledCheckbox*>(c)) return Range{0, 1};
    // The main level knob holds knob positions, so both ends go through mainKnobToDb before they
    // are compared with the field's dB range.
    if (const auto* m = qobject_cast<const MainLevelKnob*>(c))
      return Range{dsp::mainKnobToDb(m->controlMinimum()), dsp::mainKnobToDb(m->controlMaximum())};
    // An unknown kind of control gives no range, which the ASSERT below turns into a failure for
    // that parameter.
    return std::nullopt;
  };
  std::map<const DspField*, std::vector<const DspParameterView*>> byField;
  // Controls without a field are left out; those with one are grouped by field, so duplicates show
  // up as a group larger than one.
  for (const DspParameterView* c : w.findChildren<DspParameterView*>())
    if (c->field()) byField[c->field()].push_back(c);

  for (const DspParam& p : dspParams()) {
    SCOPED_TRACE(p.field->qualifiedName());
    // If two parameters shared a field, the first erases the group and the second reports "no
    // control".
    const auto found = byField.find(p.field);
    if (found == byField.end()) {
      ADD_FAILURE() << "no control";
      continue;
    }
    EXPECT_EQ(found->second.size(), 1u) << "controls of the same field";
    for (const DspParameterView* c : found->second) {
      EXPECT_EQ(c->address(), p.address);
      const auto range = rangeOf(c);
      ASSERT_TRUE(range) << "a control of a kind this test does not know";
      // Exact float comparison is intended: the control's range should be copied from the field,
      // not recomputed.
      EXPECT_EQ(range->min, p.field->min);
      EXPECT_EQ(range->max, p.field->max);
    }
    // Checked fields are erased, so whatever is left in the map at the end belongs to controls
    // without a parameter.
    byField.erase(found);
  }
  for (const auto& [field, controls] : byField) ADD_FAILURE() << field->qualifiedName() << " has no parameter address";
}

TEST_F(DspWindowTest, WindowIsFixedSizeAndTitled) {
  auto* w = open();
  // The trailing space is part of the expected title.
  EXPECT_EQ(w->windowTitle(), "DSP Audio Effects ");
  EXPECT_EQ(w->size(), QSize(1300, 820));
  EXPECT_EQ(w->minimumSize(), w->maximumSize());
}

TEST_F(DspWindowTest, InitialReadAfterTwoSecondsShowsTheDeviceImageEverywhere) {
  const DSPSetting s = distinctSetting();
  setImage(s);
  auto* w = open();
  // queue.advance moves the test clock; 1.9 s here and 0.1 s below reach exactly the 2.0 s mark of
  // the initial read.
  queue.advance(1.9);
  EXPECT_TRUE(channel->log.empty()) << "nothing is read before 2.0 s";
  EXPECT_FALSE(w->collectSetting()) << "nothing to export before the read";
  queue.advance(0.1);
  // One editing-on state sent at the read and nothing else.
  EXPECT_EQ(editingStates(), std::vector<int>{1});
  EXPECT_TRUE(w->meterTimerActive());
  ASSERT_TRUE(k5test::deviceState().dspSetting);
  // The read is stored in the shared device state as well as shown.
  EXPECT_EQ(*k5test::deviceState().dspSetting, s);

  // Spot checks in each editor, then everything through collect.
  EXPECT_EQ(w->eqView->topView->freq4->titleValue(), dspw::twoDecimals(s.eq0s.c1Freq3));
  EXPECT_EQ(w->eqView->botView->eqoutGain->titleValue(), dspw::twoDecimals(s.eq2s.c2GainOut));
  EXPECT_EQ(w->drcView->botView->decay->circleView->currentValue, s.drcs.c2DecayTime);
  EXPECT_EQ(w->reverbView->High_cut->titleValue(), dspw::twoDecimals(s.rbs.Highcut));
  EXPECT_TRUE(w->reverbView->mono->isOn());
  EXPECT_EQ(w->mainView->titleLabel->text(), "-6.0dB");
  EXPECT_EQ(w->mainView->circle->currentValue, 54);
  const auto collected = w->collectSetting();
  ASSERT_TRUE(collected);
  // Every field must come back exactly, which holds because distinctSetting keeps all values in
  // range.
  for (const auto& f : dspFields())
    EXPECT_EQ(fieldValue(*collected, f), fieldValue(s, f)) << f.qualifiedName();
  EXPECT_TRUE(writes().empty()) << "showing sends nothing";
}

TEST_F(DspWindowTest, WithoutADeviceTheReadShowsZerosAndMetersStayEmpty) {
  // With no interface the read yields zeros and the meters fall back to their floor of -60.00 with
  // an empty bar.
  DeviceLink::setInterface(nullptr);
  auto* w = open();
  queue.advance(2.0);
  EXPECT_EQ(w->eqView->topView->freq2->titleValue(), "0.00");
  w->refreshMeters();
  EXPECT_EQ(w->eqView->topView->Chan1->text(), "-60.00");
  EXPECT_EQ(w->eqView->topView->Chan1->fraction(), 0.0);
}

TEST_F(DspWindowTest, MeterTickMovesMetersAndAFailedReadKeepsThem) {
  auto* w = open();
  queue.advance(2.0);
  w->refreshMeters();
  const QString text = w->eqView->topView->Chan1->text();
  EXPECT_NE(text, "-60.00") << "the emulated unit reports moving levels";
  EXPECT_GT(w->reverbView->reverb_out->leftFraction(), 0.0);
  EXPECT_GT(w->mainView->main_out->rightFraction(), 0.0);
  // The next reply comes back one short; refreshMeters must drop that reply and leave every meter
  // as it was.
  device->shortNext(1);
  const double before = w->drcView->topView->eq_drc->fraction();
  w->refreshMeters();
  EXPECT_EQ(w->drcView->topView->eq_drc->fraction(), before) << "a short reply is skipped";
  EXPECT_EQ(w->eqView->topView->Chan1->text(), text);
}

TEST_F(DspWindowTest, ApplyingAPresetStopsTheMetersDuringTheWrites) {
  auto* w = open();
  queue.advance(2.0);
  ASSERT_TRUE(w->meterTimerActive());
  const auto before = *k5test::deviceState().dspSetting;
  int writesWithTimer = 0, total = 0;
  // before runs ahead of each transfer, so it sees whether the meter timer was running at the
  // moment of every parameter write.
  channel->before = [&](const k5test::Transfer& t) {
    if (!k5test::isParamWrite(t)) return;
    ++total;
    if (w->meterTimerActive()) ++writesWithTimer;
  };
  const DSPSetting preset = distinctSetting();
  w->applySetting(preset);
  channel->before = nullptr;
  EXPECT_EQ(total, 63);
  EXPECT_EQ(writesWithTimer, 0);
  EXPECT_TRUE(w->meterTimerActive()) << "the meters run again afterwards";
  // The device image is compared with the sanitised preset and only on fields that have an
  // address, since only those are written.
  const DSPSetting written = image(), want = preset.sanitised();
  for (const auto& p : dspParams())
    EXPECT_EQ(fieldValue(written, *p.field), fieldValue(want, *p.field)) << p.field->qualifiedName();
  EXPECT_EQ(w->eqView->topView->freq4->titleValue(), dspw::twoDecimals(preset.eq0s.c1Freq3));
  // applySetting writes to the device but does not replace the setting stored by the initial read.
  EXPECT_EQ(*k5test::deviceState().dspSetting, before) << "applying leaves the last read alone";
}

TEST_F(DspWindowTest, CloseBeforeTheInitialReadStartsNothingAfterwards) {
  // Set beforehand so the test can see that closing clears it.
  k5test::deviceState().hasPopUpWindow = true;
  auto* w = open();
  queue.advance(1.0);
  w->close();  // deletes itself later
  EXPECT_FALSE(k5test::deviceState().hasPopUpWindow);
  // Closing before the read sends a single editing-off.
  EXPECT_EQ(editingStates(), std::vector<int>{0});
  queue.advance(2.0);
  EXPECT_EQ(editingStates(), std::vector<int>{0}) << "no editing-on after the editing-off";
  EXPECT_EQ(writes().size(), 0u);
  // The window may already be gone, so its timer is checked only while the pointer still holds it.
  if (window) EXPECT_FALSE(window->meterTimerActive());
  // Output is captured around the deferred delete because destroying the window prints its class
  // name.
  k5test::StdoutCapture out;
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(window.isNull());
  EXPECT_EQ(out.take(), "ZELDSPViewController\n");
}

TEST_F(DspWindowTest, CloseWhileLiveEndsEditingAndStopsTheMeters) {
  auto* w = open();
  queue.advance(2.0);
  ASSERT_TRUE(w->meterTimerActive());
  w->close();
  EXPECT_FALSE(w->meterTimerActive());
  EXPECT_EQ(editingStates(), (std::vector<int>{1, 0}));
  // A preset applied after close must not reach the device.
  w->applySetting(DSPSetting{});
  EXPECT_TRUE(writes().empty()) << "a closed window sends no preset";
}

TEST_F(DspWindowTest, DeviceRemovedWhileAPresetIsWrittenFinishesQuietly) {
  auto* w = open();
  queue.advance(2.0);
  int n = 0;
  channel->before = [&](const k5test::Transfer& t) {
    // The unit is marked removed at the tenth parameter write, partway through the preset.
    if (k5test::isParamWrite(t) && ++n == 10) device->setRemoved(true);
  };
  k5test::StdoutCapture out;
  w->applySetting(distinctSetting());
  channel->before = nullptr;
  const std::string text = out.take();
  // The write loop still runs through all 63 parameters; the failures are printed, not thrown.
  EXPECT_EQ(n, 63) << "the sequence runs to its end";
  EXPECT_NE(text.find("SetDspParam"), std::string::npos) << text;
  // After removal refreshMeters is expected to return without crashing.
  w->refreshMeters();  // fails quietly
}

TEST_F(DspWindowTest, TheDButtonOpensOneWindowAndRemovalClosesIt) {
  // Installs the hook that the strip's button calls to open the window on this device state.
  installDspWindow(k5test::deviceState());
  StripSpec spec;
  spec.label = "DSP In 7-8";
  spec.first = 7;
  spec.number = 7;
  spec.dspButton = true;
  QWidget host;
  k5::Session session(k5test::deviceState(), nullptr, nullptr);
  MatrixRegistry registry(session.routes());
  auto* strip = new SourceStrip(session, registry, spec, layoutType::TL, &host);
  strip->BTMute->setEnabled(true);  // skip the eight flashes
  strip->BTMute->click();
  EXPECT_TRUE(k5test::deviceState().hasPopUpWindow);
  auto windows = host.findChildren<DspWindow*>();
  ASSERT_EQ(windows.size(), 1);
  // Stored in the fixture's pointer so later steps and teardown see this window.
  window = windows[0];
  EXPECT_TRUE(window->isVisible());
  // A second click while the window is open must not create another.
  strip->BTMute->click();
  EXPECT_EQ(host.findChildren<DspWindow*>().size(), 1) << "at most one DSP window";

  queue.advance(2.0);
  ASSERT_TRUE(window->meterTimerActive());
  // Device removal is announced through the notification centre; the window closes in response and
  // clears hasPopUpWindow.
  NotificationCenter::defaultCenter().post(notes::rawDeviceRemoved);
  EXPECT_FALSE(k5test::deviceState().hasPopUpWindow);
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(window.isNull()) << "the closed window is gone";
  strip->BTMute->click();
  EXPECT_EQ(host.findChildren<DspWindow*>().size(), 1) << "and can be opened again";
  // The new window replaces the old pointer so teardown deals with the live one.
  window = host.findChildren<DspWindow*>()[0];
}

}  // namespace
