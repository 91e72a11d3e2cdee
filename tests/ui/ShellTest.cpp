// Start-up, connect, firmware-mode check, removal and the poll, on the emulated unit.
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <fstream>

#include "PanelFixture.h"
#include "core/link/ControlChannel.h"
#include "core/link/DeviceLink.h"
#include "core/state/SettingsStore.h"
#include "dsp/SettingsFile.h"
#include "ui/matrix/Quadrants.h"
#include "ui/widgets/Controls.h"
#include "ui/widgets/Knobs.h"

using namespace k5;
using namespace k5::ui;
using namespace k5test;

namespace {

class ShellTest : public PanelFixture {};

QStringList titles(QMenu* m) {
  QStringList t;
  for (QAction* a : m->actions()) t << a->text();
  return t;
}

QStringList checked(QMenu* m) {
  QStringList t;
  for (QAction* a : m->actions())
    if (a->isChecked()) t << a->text();
  return t;
}

TEST_F(ShellTest, WithoutADeviceTheWindowWaitsWithMenusDisabled) {
  addAudio(2);
  launch(/*plugged=*/false);
  run(3);
  EXPECT_EQ(app->window->size(), QSize(kInitialWidth, kInitialHeight));
  EXPECT_FALSE(menusEnabled());
  EXPECT_EQ(titles(app->sampleMenu), (QStringList{"44100Hz", "48000Hz", "88200Hz", "96000Hz"}));
  EXPECT_TRUE(checked(app->modeMenu).isEmpty());
  EXPECT_EQ(notConnectedLabel(), NotConnectedView::notConnectedText());
  EXPECT_EQ(container(), nullptr);
}

// A unit the user may not open (no udev rule yet) is not "not connected": the window says
// what is wrong and how to put it right, until the unit goes or opens.
TEST_F(ShellTest, AUnitThisUserMayNotOpenIsShownAsPresentButInaccessible) {
  addAudio(2);
  bus = EmulatedBus::create(device);
  bus->failOpen(UsbCandidate::Stage::Device, kAccessDenied);
  startApp(bus, hw);
  app->window->show();
  app->applicationDidFinishLaunching();
  run(3);
  EXPECT_EQ(notConnectedLabel(), NotConnectedView::noAccessText());
  EXPECT_TRUE(notConnectedLabel().contains("70-k5-pro.rules"));
  EXPECT_EQ(container(), nullptr);

  bus->unplug();
  run(0.5);
  EXPECT_EQ(notConnectedLabel(), NotConnectedView::notConnectedText());

  bus->failOpen(UsbCandidate::Stage::Device, 0);
  bus->plug();
  run(2.1);
  ASSERT_NE(container(), nullptr);
  EXPECT_TRUE(container()->isVisible());
}

// What the unit reports about itself is shown as the text it is, whatever it holds; a
// version that could not be read is shown as unknown.
TEST_F(ShellTest, TheUnitsOwnStringsAreShownAsPlainText) {
  auto st = device->state();
  st.productName = "<b>K5</b> <img src=\"/etc/passwd\"> Pro";
  device->setState(st);
  device->failNext(1);  // the descriptor read that gives the firmware version
  ready(2);
  const StatusLine* bottom = container()->statusLine;
  EXPECT_EQ(bottom->namel->text(), QString::fromStdString(st.productName));
  for (const QLabel* l : {bottom->namel, bottom->snl, bottom->softVersionl, bottom->savel})
    EXPECT_EQ(l->textFormat(), Qt::PlainText);
  EXPECT_EQ(bottom->softVersionl->text(), StatusLine::firmwareText(""));
  EXPECT_FALSE(bottom->softVersionl->text().contains("0.0"));
}

// A settings file that cannot be written (a full disk) is said in the status line until a
// later write succeeds.
TEST_F(ShellTest, SettingsThatCannotBeSavedAreShownInTheStatusLine) {
  ready(2);
  StatusLine* bottom = container()->statusLine;
  EXPECT_FALSE(bottom->savel->isVisibleTo(bottom));
  {
    FullDisk full(64);
    SettingsStore::shared().setString("channelName2", std::string(2000, 'n'));
    bottom->checkSettingsSaved();
    EXPECT_TRUE(bottom->savel->isVisibleTo(bottom));
    EXPECT_TRUE(bottom->savel->text().contains(QString::fromStdString(SettingsStore::shared().fileName())));
  }
  bottom->checkSettingsSaved();
  EXPECT_FALSE(bottom->savel->isVisibleTo(bottom));
  EXPECT_EQ(SettingsStore::shared().saveProblem(), "");
}

TEST_F(ShellTest, ADevicePresentAtStartConnectsInitialisesAndBecomesReady) {
  addAudio(2);
  std::vector<std::string> notes;
  recordNotifications({notes::panelReady});
  launch();
  EXPECT_EQ(notConnectedLabel(), NotConnectedView::initialisingText());
  EXPECT_EQ(checked(app->modeMenu), QStringList{"ADAT 1-8(44.1K-48K)"}) << "menus are built with the device's mode";
  run(1.1);
  ASSERT_NE(container(), nullptr);
  EXPECT_TRUE(container()->isVisible());
  EXPECT_FALSE(vc()->notConnectedView->isVisible());
  EXPECT_EQ(app->window->size(), QSize(1245, 820));
  EXPECT_EQ(posted, std::vector<std::string>{"initFinish"});
  EXPECT_EQ(k5test::deviceState().firmwareMode, 2);
  EXPECT_NE(session->router(), nullptr);
  EXPECT_FALSE(menusEnabled()) << "menus wait for the 2 s synchronisation";
  run(1.0);
  EXPECT_TRUE(menusEnabled());
  EXPECT_EQ(titles(app->sampleMenu), (QStringList{"44100Hz", "48000Hz"}));
  EXPECT_EQ(checked(app->sampleMenu), QStringList{"48000Hz"});
}

TEST_F(ShellTest, AChannelCountThatDoesNotMatchTheModeShowsTheWrongModeText) {
  addAudio(3);  // the audio device has 8 channels, the unit says mode 2
  launch();
  run(1.1);
  EXPECT_EQ(notConnectedLabel(), NotConnectedView::wrongModeText());
  EXPECT_EQ(container(), nullptr);
  EXPECT_EQ(session->router(), nullptr);
}

TEST_F(ShellTest, RemovalAndReturnInTheSameModeKeepManagerAndContainer) {
  addAudio(2);
  launch();
  run(2.1);
  auto manager = session->router();
  QPointer<MixerPanel> before = container();
  ASSERT_TRUE(manager && before);

  bus->unplug();
  run(0.1);
  EXPECT_TRUE(vc()->notConnectedView->isVisible());
  EXPECT_FALSE(before->isVisible());
  EXPECT_EQ(notConnectedLabel(), NotConnectedView::notConnectedText());
  EXPECT_FALSE(menusEnabled());
  EXPECT_FALSE(k5test::deviceState().poll.mayRead());
  EXPECT_EQ(session->interfaceDevice(), nullptr);

  bus->plug();
  run(2.1);
  EXPECT_EQ(session->router(), manager);
  EXPECT_EQ(container(), before.data());
  EXPECT_TRUE(before->isVisible());
  EXPECT_TRUE(menusEnabled());
}

// The panel's views read the unit a second after they are built and after each arrival;
// a unit that leaves within that second gets none of those reads while it is away.
TEST_F(ShellTest, AUnitRemovedSoonAfterConnectingIsSentNothingWhileAway) {
  addAudio(2);
  launch();
  run(1.1);  // the panel has just been built
  ASSERT_NE(container(), nullptr);
  bus->unplug();
  run(0.1);
  ASSERT_FALSE(k5test::deviceState().poll.mayRead());
  int before = device->transfers();
  run(2.0);
  EXPECT_EQ(device->transfers(), before) << "requests to the unit that was removed";

  // Back in the same mode, the same panel; gone again within the second.
  bus->plug();
  run(0.5);
  bus->unplug();
  run(0.1);
  before = device->transfers();
  run(2.0);
  EXPECT_EQ(device->transfers(), before) << "requests to the unit that was removed again";

  // Once it stays, the panel reads it again.
  bus->plug();
  run(2.1);
  ASSERT_TRUE(k5test::deviceState().poll.mayRead());
  auto st = device->state();
  st.outputVolume[2] = st.outputVolume[3] = 50 + DeviceLink::kOutputVolumeOffset;
  device->setState(st);
  tick();
  EXPECT_EQ(container()->outputView->lineKnob->value(), 50);
}

TEST_F(ShellTest, ChoosingAFirmwareModeRestartsTheUnitIntoANewPanel) {
  addAudio(2);
  // The simulated interface follows the unit's mode when it comes back, as in demo mode.
  auto follow = observe(notes::rawDeviceAdded, [this](const Notification&) {
    if (device->state().firmwareMode == 3 && hw->channels(interfaceId, Direction::output) != 8u)
      interfaceId = hw->setInterfaceMode(3);
  });
  launch();
  run(2.1);
  QPointer<MixerPanel> before = container();
  ModeMenuItem* dsp = nullptr;
  for (ModeMenuItem* m : app->modeItems)
    if (m->index == 3) dsp = m;
  ASSERT_NE(dsp, nullptr);
  app->clickModeChange(dsp);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(checked(app->modeMenu).size(), 1);
  run(0.1);
  EXPECT_EQ(notConnectedLabel(), NotConnectedView::modeChangeText()) << "the restart is what is awaited";
  run(bus->restartSeconds + 1.2);
  ASSERT_NE(container(), nullptr);
  EXPECT_NE(container(), before.data()) << "a new mode gets a new panel";
  EXPECT_EQ(k5test::deviceState().firmwareMode, 3);
  EXPECT_EQ(app->window->size(), QSize(1000, 820));
  EXPECT_EQ(container()->layout.hardwareInputs.back().label, "DSP In 7-8");
}

// The notice of a mode change is a message box on the main window that waits in no loop
// of its own; when the unit goes away to restart, the box closes and the not-connected
// view carries the notice, so that nothing is drawn over that view.
TEST_F(ShellTest, TheModeChangeNoticeMovesToTheNotConnectedViewWhenTheUnitRestarts) {
  const auto hook = AppDelegate::alert;
  AppDelegate::alert = nullptr;
  addAudio(2);
  launch();
  run(2.1);
  ModeMenuItem* mode1 = nullptr;
  for (ModeMenuItem* m : app->modeItems)
    if (m->index == 1) mode1 = m;
  ASSERT_NE(mode1, nullptr);
  app->clickModeChange(mode1);  // returns at once: no nested loop
  QPointer<QMessageBox> box = app->window->findChild<QMessageBox*>();
  ASSERT_TRUE(box);
  EXPECT_TRUE(box->isVisible());
  EXPECT_EQ(box->windowModality(), Qt::WindowModal);
  EXPECT_EQ(box->text(), NotConnectedView::modeChangeText());
  run(0.1);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(!box || !box->isVisible()) << "closed when the unit left";
  EXPECT_TRUE(vc()->notConnectedView->isVisible());
  EXPECT_EQ(notConnectedLabel(), NotConnectedView::modeChangeText());

  // A later removal without a mode change says not connected again.
  run(bus->restartSeconds + 1.2);
  bus->unplug();
  run(0.1);
  EXPECT_EQ(notConnectedLabel(), NotConnectedView::notConnectedText());
  AppDelegate::alert = hook;
}

TEST_F(ShellTest, ThePollShowsChangesMadeOnTheDevice) {
  addAudio(2);
  launch();
  run(2.1);
  ASSERT_TRUE(k5test::deviceState().poll.mayRead());
  auto st = device->state();
  st.inputVolume[0] = 30;
  st.phantom[1] = 1;
  st.outputMute[2] = 1;
  device->setState(st);
  tick();
  EXPECT_EQ(container()->inputView->micKnob->value(), 30);
  EXPECT_EQ(container()->inputView->micGainLabel->text(), QString("Mic 1: 39 dB"));
  EXPECT_TRUE(container()->inputView->inst48V->isOn());
  EXPECT_TRUE(container()->outputView->lineMute->isOn());
  EXPECT_EQ(k5test::deviceState().micGain, 30);

  // While a knob is being turned the device is not read.
  k5test::deviceState().poll.hold(this);
  st.inputVolume[0] = 5;
  device->setState(st);
  tick();
  EXPECT_EQ(container()->inputView->micKnob->value(), 30);
}

TEST_F(ShellTest, ASerialReadAsZerosIsAskedForAgainOnEveryPoll) {
  auto st = device->state();
  st.serial = {0, 0, 0, 0};
  device->setState(st);
  addAudio(2);
  launch();
  run(2.1);
  EXPECT_EQ(k5test::deviceState().deviceSn, "00000000");
  recordNotifications({notes::serialNumberRead});
  tick();
  EXPECT_EQ(posted.size(), 1u);
  st.serial = {0xAB, 0xCD, 0x01, 0x02};
  device->setState(st);
  tick();
  EXPECT_EQ(k5test::deviceState().deviceSn, "ABCD0102");
  EXPECT_TRUE(container()->statusLine->snl->text().endsWith("ABCD0102"));
  tick();
  EXPECT_EQ(posted.size(), 2u) << "a real serial is not asked for again";
}

TEST_F(ShellTest, ThePanelControlsSendTheirRequests) {
  addAudio(2);
  launch();
  run(2.1);
  auto* in = container()->inputView;
  auto* out = container()->outputView;
  in->instKnob->setValue(20);
  in->instKnob->release();
  in->inst48V->click();
  out->hpKnob->setValue(0);
  out->hpKnob->release();
  out->hpHi->click();
  const auto st = device->state();
  EXPECT_EQ(st.inputVolume[1], 20);
  EXPECT_EQ(st.phantom[1], 1);
  EXPECT_EQ(st.phantom[0], 0) << "the microphone's switch is another one";
  EXPECT_EQ(st.outputVolume[0], 27);
  EXPECT_EQ(st.outputVolume[1], 27);
  EXPECT_EQ(st.hi, 1);
  EXPECT_EQ(in->instGainLabel->text(), QString("Inst 2: 29 dB"));
  EXPECT_EQ(SettingsStore::shared().intValue("micIn2Volume"), 20);
  EXPECT_EQ(SettingsStore::shared().intValue("hoOutVolume"), 27);
}

TEST_F(ShellTest, AnImportPushesTheStateToTheDevice) {
  addAudio(2);
  launch();
  run(2.1);
  auto& s = k5test::deviceState();
  s.micGain = 44;
  s.lineVolume = 90;
  s.mic48VState = 1;
  s.hpMuteState = 1;
  NotificationCenter::defaultCenter().post(notes::settingsImported);
  const auto st = device->state();
  EXPECT_EQ(st.inputVolume[0], 44);
  EXPECT_EQ(st.outputVolume[2], 117);
  EXPECT_EQ(st.outputVolume[3], 117);
  EXPECT_EQ(st.phantom[0], 1);
  EXPECT_EQ(st.outputMute[0], 1);
  EXPECT_EQ(st.outputMute[1], 1);
  EXPECT_TRUE(container()->inputView->mic48V->isOn());
  EXPECT_EQ(container()->outputView->lineKnob->value(), 90);
  EXPECT_TRUE(s.poll.mayRead());
}

// The unit's own controls need no audio server: with none, or with one that does not list
// the interface, the panel starts on the controls alone after a short wait, says why the
// route area is empty, polls, and lets routing join once the interface's audio device is
// there, without a restart.
class StartWithoutAudioDevice : public ShellTest, public ::testing::WithParamInterface<bool> {};

// Parameter: an audio layer runs from the start, only without the interface's device.
TEST_P(StartWithoutAudioDevice, TheControlsStartAloneAndRoutingJoinsLater) {
  const bool audioLayer = GetParam();
  {
    bus = EmulatedBus::create(device, true);
    startApp(bus, audioLayer ? std::shared_ptr<AudioHardware>(hw) : nullptr);
    session->audioLookedFor = "PipeWire: no daemon answers";
    app->window->show();
    app->applicationDidFinishLaunching();
    run(1.5);
    EXPECT_EQ(container(), nullptr) << "the audio layer gets a moment to list the interface";
    run(0.6);
    ASSERT_NE(container(), nullptr);
    EXPECT_TRUE(container()->isVisible());
    ASSERT_FALSE(container()->routingAvailable());
    const QString notice = container()->routeNotice->text();
    EXPECT_EQ(notice, vc()->routingUnavailableText());
    if (!audioLayer) {
      EXPECT_TRUE(notice.contains("PipeWire") && notice.contains("JACK")) << notice.toStdString();
      EXPECT_TRUE(notice.contains("no daemon answers")) << "what was looked for";
    }
    EXPECT_EQ(k5test::deviceState().firmwareMode, 2);
    EXPECT_EQ(session->router(), nullptr);
    run(1.1);
    EXPECT_TRUE(app->modeMenu->menuAction()->isEnabled());
    EXPECT_FALSE(app->sampleMenu->menuAction()->isEnabled()) << "no rate can be known without the audio device";

    auto st = device->state();
    st.inputVolume[0] = 31;
    st.hi = 1;
    device->setState(st);
    tick();
    EXPECT_EQ(container()->inputView->micKnob->value(), 31) << "the poll reads the unit";
    EXPECT_TRUE(container()->outputView->hpHi->isOn());
    container()->inputView->micMute->click();
    EXPECT_EQ(device->state().inputMute[0], 1) << "the controls send their requests";

    QPointer<MixerPanel> alone = container();
    addAudio(2);
    if (!audioLayer) session->attachAudioHardware(hw);
    run(1.1);
    ASSERT_NE(container(), nullptr);
    EXPECT_NE(container(), alone.data()) << "routing joins in a panel with its route area";
    EXPECT_TRUE(container()->routingAvailable());
    EXPECT_NE(session->router(), nullptr);
    run(1.0);
    EXPECT_TRUE(app->sampleMenu->menuAction()->isEnabled());
    EXPECT_EQ(checked(app->sampleMenu), QStringList{"48000Hz"});
  }
}

INSTANTIATE_TEST_SUITE_P(Shell, StartWithoutAudioDevice, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? std::string("InterfaceNotListed") : std::string("NoAudioServer");
                         });

TEST_F(ShellTest, AWedgedDeviceCostsThePollOneRequestAndKeepsTheViews) {
  addAudio(2);
  launch();
  run(2.1);
  auto* in = container()->inputView;
  const int gain = in->micKnob->value();
  const bool phantom = in->mic48V->isOn();
  device->setWedged(true);
  for (int round = 0; round < 3; ++round) {
    const int before = device->transfers();
    tick();
    EXPECT_EQ(device->transfers() - before, 1) << "the rest of the tick waits for the device";
  }
  EXPECT_EQ(in->micKnob->value(), gain) << "a read that never came shows nothing";
  EXPECT_EQ(in->mic48V->isOn(), phantom);

  device->setWedged(false);
  auto st = device->state();
  st.inputVolume[0] = 31;
  device->setState(st);
  tick();
  EXPECT_EQ(in->micKnob->value(), 31);
}

// The alert on the main window: critical, window-modal, one button, gone once dismissed.
void expectFileAlert(QMainWindow* window, const QString& informativeStart) {
  QPointer<QMessageBox> box = window->findChild<QMessageBox*>();
  ASSERT_TRUE(box);
  EXPECT_TRUE(box->isVisible());
  EXPECT_EQ(box->icon(), QMessageBox::Critical);
  EXPECT_EQ(box->windowModality(), Qt::WindowModal);
  EXPECT_EQ(box->parentWidget(), window);
  EXPECT_EQ(box->text().toStdString(), ImportAlert().messageText);
  EXPECT_TRUE(box->informativeText().startsWith(informativeStart)) << box->informativeText().toStdString();
  ASSERT_EQ(box->buttons().size(), 1);
  EXPECT_EQ(box->buttons().front()->text().toStdString(), "确定");
  box->buttons().front()->click();
  QApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(box) << "dismissed, the alert goes";
}

TEST_F(ShellTest, ARefusedImportShowsTheCriticalAlertOnTheMainWindow) {
  addAudio(2);
  launch();
  run(2.1);
  std::ofstream(tmp->file("other.zel")) << "not a settings file at all, far too short";
  {
    auto& s = k5test::deviceState();
    const std::string name = s.deviceName;
    s.deviceName = "K7";
    k5test::StdoutCapture quiet;
    ASSERT_TRUE(SettingsFile(k5test::deviceState()).exportFile(tmp->file("k7.zel")));
    s.deviceName = name;
  }
  const std::pair<const char*, const char*> cases[] = {
      {"other.zel", ImportAlert::kDamagedText},
      {"k7.zel", ImportAlert::kModelMismatchText},
  };
  for (const auto& [file, text] : cases) {
    SCOPED_TRACE(file);
    app->importSettings(QString::fromStdString(tmp->file(file)));
    expectFileAlert(app->window, QString::fromUtf8(text));
  }
}

TEST_F(ShellTest, AFailedExportShowsTheAlertWithTheCause) {
  addAudio(2);
  launch();
  run(2.1);
  const QString path = QString::fromStdString(tmp->file("no/such/folder/mixer.zel"));
  EXPECT_FALSE(app->exportSettings(path));
  QMessageBox* box = app->window->findChild<QMessageBox*>();
  ASSERT_TRUE(box);
  EXPECT_TRUE(box->informativeText().contains(path)) << box->informativeText().toStdString();
  EXPECT_GT(box->informativeText().count('\n'), 0) << "the cause follows on its own line";
  expectFileAlert(app->window, "设置文件");

  EXPECT_TRUE(app->exportSettings(QString::fromStdString(tmp->file("mixer.zel"))));
  EXPECT_EQ(app->window->findChild<QMessageBox*>(), nullptr) << "a written file needs no alert";
}

TEST_F(ShellTest, ALevelSetFromTheCommandLineSurvivesAReplug) {
  addAudio(2);
  launch();
  run(2.1);
  // Levels the user set in the panel, which stores them for the next connect.
  auto* in = container()->inputView;
  in->micKnob->setValue(30);
  in->micKnob->release();
  auto* out = container()->outputView;
  out->hpKnob->setValue(40);
  out->hpKnob->release();
  run(1.1);

  // Then from the command line, on the same settings store. The tool drives an emulated
  // unit of its own here; the real one would now hold what it was told.
  const QString store = QString::fromStdString(SettingsStore::shared().fileName());
  for (const QStringList& set : {QStringList{"mic-gain", "44"}, QStringList{"hp-volume", "10"}}) {
    ASSERT_EQ(QProcess::execute(K5_CTL, QStringList{"--demo", "--state", QString::fromStdString(tmp->file("cli.json")),
                                                    "--settings", store, "set"} + set),
              0);
  }
  auto st = device->state();
  st.inputVolume[0] = 44;
  st.outputVolume[0] = st.outputVolume[1] = 10 + DeviceLink::kOutputVolumeOffset;
  device->setState(st);

  bus->unplug();
  run(0.1);
  bus->plug();
  run(4);
  EXPECT_EQ(device->state().inputVolume[0], 44) << "the panel's restore put the old gain back";
  EXPECT_EQ(device->state().outputVolume[0], 10 + DeviceLink::kOutputVolumeOffset);
  EXPECT_EQ(in->micKnob->value(), 44);
}

}  // namespace
