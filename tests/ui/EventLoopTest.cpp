// The panel on the program's own event loop, as `--demo` runs it: the Qt main queue, the
// container's 0.1 s QTimer, the emulated unit and real-time simulated audio. Nothing is
// driven by hand; the test only waits, with generous limits for a loaded machine.
#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <chrono>
#include <cstdio>
#include <thread>

#include "core/state/SettingsStore.h"
#include "core/state/DeviceState.h"
#include "core/util/Diagnostics.h"
#include "core/util/QtMainQueue.h"
#include "engine/AudioHardware.h"
#include "engine/backends/sim/SimAudioHardware.h"
#include "support/TestSupport.h"
#include "ui/matrix/Quadrants.h"
#include "ui/matrix/Strips.h"
#include "ui/matrix/MixerPanel.h"
#include "ui/shell/DemoWorld.h"
#include "ui/shell/MainWindow.h"
#include "ui/widgets/Controls.h"
#include "ui/widgets/Knobs.h"

using namespace k5;
using namespace k5::ui;

namespace {

class EventLoopTest : public k5test::CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    MainQueue::setMain(&qtQueue);
    AppDelegate::alert = [](const QString&, const QString&) {};
  }
  void TearDown() override {
    app.reset();
    session.reset();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    auto& s = k5test::deviceState();
    s.setInputUnits(nullptr);
    s.setOutputUnits(nullptr);
    world.reset();
    AudioHardware::setCurrent(nullptr);
    QApplication::processEvents();
    CoreFixture::TearDown();
  }
  // Runs the event loop until `done` holds or `seconds` pass.
  template <class F>
  bool spin(F done, double seconds) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
      if (t.elapsed() > seconds * 1000) return false;
      QApplication::processEvents();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  void spinFor(double seconds) {
    spin([] { return false; }, seconds);
  }
  void startApp() {
    session = std::make_unique<Session>(k5test::deviceState(), world->bus, world->audio);
    app = std::make_unique<AppDelegate>(*session);
    app->window->show();
    app->applicationDidFinishLaunching();
  }
  MixerPanel* container() const { return app->viewController->mixerPanel; }
  bool polling() const { return container() && k5test::deviceState().poll.mayRead(); }

  QtMainQueue qtQueue;
  std::unique_ptr<DemoWorld> world;
  std::unique_ptr<Session> session;
  std::unique_ptr<AppDelegate> app;
};

TEST_F(EventLoopTest, ThePollTimerShowsDeviceChangesAndFallsQuietWhileTheUnitIsAway) {
  setDiagnosticStream(nullptr);  // the transfers' and the units' lines
  QElapsedTimer clock;
  clock.start();
  world = std::make_unique<DemoWorld>(2);
  startApp();
  // Building the engine and the panel takes seconds in a sanitizer build on a loaded machine.
  ASSERT_TRUE(spin([&] { return polling(); }, 60.0)) << "the panel never connected";
  std::printf("connected after %.1f s\n", clock.elapsed() / 1000.0);

  // A change made on the device itself shows within a few ticks of the 0.1 s poll.
  auto st = world->device->state();
  st.inputVolume[0] = 30;
  st.phantom[1] = 1;
  world->device->setState(st);
  // (A few ticks; a loaded machine delays them, but not for seconds.)
  EXPECT_TRUE(spin([&] { return container()->inputView->micKnob->value() == 30; }, 5.0));
  EXPECT_TRUE(container()->inputView->inst48V->isOn());

  // In the demo the unit's input mute and gain act on what its inputs carry: the meters
  // of Mic/Inst 1-2 fall silent when muted and rise with the gain.
  LevelMeter* mic = container()->inputView->strips[0]->topView;
  LevelMeter* inst = container()->inputView->strips[0]->botView;
  ASSERT_TRUE(spin([&] { return mic->level() > 0 && inst->level() > 0; }, 5.0));
  st = world->device->state();
  st.inputMute[0] = 1;
  world->device->setState(st);
  EXPECT_TRUE(spin([&] { return mic->level() == 0; }, 5.0)) << "a muted input is silent";
  const double instBefore = inst->level();
  st.inputMute[0] = 0;
  st.inputVolume[1] = 40;  // 20 dB more than the demo's reference gain
  world->device->setState(st);
  EXPECT_TRUE(spin([&] { return mic->level() > 0 && inst->level() > instBefore * 2; }, 5.0))
      << "unmuted it sounds again, and more gain reads higher";

  // Unplugged: the poll sends nothing while the unit is away.
  world->bus->unplug();
  ASSERT_TRUE(spin([] { return !k5test::deviceState().poll.mayRead(); }, 5.0));
  const int transfers = world->device->transfers();
  spinFor(0.6);
  EXPECT_EQ(world->device->transfers(), transfers) << "requests while the unit is away";

  // Plugged in again in the same mode: the same panel polls again.
  QPointer<MixerPanel> panel = container();
  world->bus->plug();
  ASSERT_TRUE(spin([&] { return polling(); }, 60.0)) << "the panel never reconnected";
  std::printf("reconnected after %.1f s\n", clock.elapsed() / 1000.0);
  EXPECT_EQ(container(), panel.data());
  st = world->device->state();
  st.inputVolume[0] = 12;
  world->device->setState(st);
  EXPECT_TRUE(spin([&] { return container()->inputView->micKnob->value() == 12; }, 5.0));
}

// The demo panel's unit is the one `k5ctl --demo` works on: what the command line sets
// shows in the running panel, what the panel sets is what the command line reads, and a
// firmware mode chosen on the command line restarts the panel's unit into it.
TEST_F(EventLoopTest, TheDemoPanelAndK5ctlDemoShareOneUnit) {
  setDiagnosticStream(nullptr);
  const QString state = QString::fromStdString(tmp->file("demo-device.json"));
  const QString store = QString::fromStdString(SettingsStore::shared().fileName());
  auto k5ctl = [&](const QStringList& args) {
    QProcess p;
    p.start(K5_CTL, QStringList{"--demo", "--state", state, "--settings", store} + args);
    EXPECT_TRUE(p.waitForFinished(60000));
    EXPECT_EQ(p.exitCode(), 0) << args.join(' ').toStdString() << ": " << p.readAllStandardError().toStdString();
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
  };
  world = std::make_unique<DemoWorld>(2, state.toStdString());
  startApp();
  ASSERT_TRUE(spin([&] { return polling(); }, 60.0)) << "the panel never connected";

  k5ctl({"set", "hp-volume", "20"});
  EXPECT_TRUE(spin([&] { return container()->outputView->hpKnob->value() == 20; }, 10.0))
      << "the running panel shows what k5ctl --demo set";

  container()->inputView->micKnob->setControlValue(33);  // as from the keyboard: sent at once
  spinFor(0.5);
  EXPECT_EQ(k5ctl({"get", "mic-gain"}), "33") << "k5ctl --demo reads what the panel set";
  EXPECT_EQ(k5ctl({"get", "hp-volume"}), "20");

  k5ctl({"set", "firmware-mode", "3"});
  EXPECT_TRUE(spin([&] { return k5test::deviceState().firmwareMode == 3 && polling(); }, 60.0))
      << "the panel's unit restarted into the mode k5ctl chose";
  EXPECT_EQ(k5ctl({"get", "firmware-mode"}), "3");
}

}  // namespace
