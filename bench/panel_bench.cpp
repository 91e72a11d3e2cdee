// The panel's main-thread costs: one 0.1 s poll tick against an idle emulated unit with
// every meter fed, and the time from start to the first shown window in demo mode.
//
//   panel_bench [ticks]      (offscreen platform unless QT_QPA_PLATFORM says otherwise)
#include <QApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "core/emu/EmulatedBus.h"
#include "core/state/SettingsStore.h"
#include "core/state/DeviceState.h"
#include "core/util/MainQueue.h"
#include "engine/backends/sim/SimAudioHardware.h"
#include "ui/matrix/MixerPanel.h"
#include "ui/shell/MainWindow.h"

using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const auto t0 = Clock::now();
  if (qgetenv("QT_QPA_PLATFORM").isEmpty()) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const int ticks = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  k5::SettingsStore::useFile("/tmp/k5-panel-bench.conf");

  k5::ManualQueue queue;
  k5::MainQueue::setMain(&queue);
  auto hw = std::make_shared<k5::SimAudioHardware>(k5::SimAudioHardware::Clocking::virtualTime);
  hw->attachMainQueue(&queue);
  k5::AudioHardware::setCurrent(hw);
  hw->addDevice(k5::SimAudioHardware::interfaceConfig(2));
  hw->addDevice(k5::SimAudioHardware::loopbackConfig());
  auto device = std::make_shared<k5::EmulatedK5Pro>();
  auto bus = k5::EmulatedBus::create(device);

  k5::DeviceState state;
  k5::Session session(state, bus, hw);
  k5::ui::AppDelegate delegate(session);
  delegate.window->show();
  delegate.applicationDidFinishLaunching();
  QApplication::processEvents();
  const double startMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();

  hw->runFor(2.5);  // connect, mode check, units built
  QApplication::processEvents();
  auto* container = delegate.viewController->mixerPanel.data();
  if (!container || !state.poll.mayRead()) {
    std::fprintf(stderr, "the panel did not become ready\n");
    return 1;
  }
  container->stopTimer();
  hw->runFor(0.5);  // the units have levels to show

  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(ticks));
  for (int i = 0; i < ticks; ++i) {
    const auto a = Clock::now();
    container->timerFired();
    QApplication::processEvents();  // the repaints the tick caused
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
  }
  std::sort(us.begin(), us.end());
  double sum = 0;
  for (double v : us) sum += v;
  std::printf("panel start to first shown window (demo world, virtual audio): %.1f ms\n", startMs);
  std::printf("poll tick (13 device reads, 22 strips of meters), %d ticks: mean %.1f us, median %.1f us, "
              "p99 %.1f us, max %.1f us\n",
              ticks, sum / ticks, us[us.size() / 2], us[us.size() * 99 / 100], us.back());
  std::printf("main-thread share of the 0.1 s poll: %.3f %%\n", sum / ticks / 1e5 * 100);
  k5::AudioHardware::setCurrent(nullptr);
  k5::MainQueue::setMain(nullptr);
  return 0;
}
