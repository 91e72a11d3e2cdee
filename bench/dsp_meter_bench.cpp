// The DSP window's meter refresh against the emulated unit: main-thread time per 5 ms tick
// (one 48-byte block read and every meter of the four sections updated), and, with the real
// event loop and the window on screen, the ticks per second achieved and the process's CPU
// share while the window just shows its meters.
//
//   dsp_meter_bench [ticks] [seconds]   (offscreen platform unless QT_QPA_PLATFORM says otherwise)
#include <QApplication>
#include <QEventLoop>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <vector>

#include "core/emu/EmulatedK5Pro.h"
#include "core/link/DeviceLink.h"
#include "core/util/QtMainQueue.h"
#include "dsp/DspSync.h"
#include "ui/dsp/DspWindow.h"

using Clock = std::chrono::steady_clock;

namespace {
double cpuSeconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }
}  // namespace

int main(int argc, char** argv) {
  if (qgetenv("QT_QPA_PLATFORM").isEmpty()) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const int ticks = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  const double seconds = argc > 2 ? std::max(0.5, std::atof(argv[2])) : 3.0;

  k5::QtMainQueue queue;
  k5::MainQueue::setMain(&queue);
  auto device = std::make_shared<k5::EmulatedK5Pro>();
  k5::DeviceLink::setInterface(std::make_shared<k5::EmulatedChannel>(device));
  k5::DeviceState state;

  {
    // On the heap: the window deletes itself once closed.
    QPointer<k5::ui::DspWindow> owner = new k5::ui::DspWindow(state);
    auto& window = *owner;
    window.show();
    app.processEvents();
    window.initialRead();  // no need to wait the 2 s
    window.grab();         // first paint out of the way

    // 1. The tick alone, as the timer calls it.
    std::vector<double> us;
    us.reserve(static_cast<std::size_t>(ticks));
    const double cpu0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    for (int i = 0; i < ticks; ++i) {
      const auto t = Clock::now();
      window.refreshMeters();
      us.push_back(since(t) * 1e6);
    }
    const double cpuPerTick = (cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpu0) / ticks * 1e6;
    std::sort(us.begin(), us.end());
    auto pct = [&us](double p) { return us[static_cast<std::size_t>(p * (us.size() - 1))]; };
    std::printf("meter tick (read + update, no paint): median %.1f us, p95 %.1f us, max %.1f us, cpu %.1f us/tick (%d ticks)\n",
                pct(0.5), pct(0.95), us.back(), cpuPerTick, ticks);

    // 2. The live window: the 5 ms timer, repaints and all, on the real event loop.
    const int before = window.meterTicks();
    const double proc0 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    const auto t0 = Clock::now();
    // A local loop: quitting the application would close the window first.
    QEventLoop loop;
    QTimer::singleShot(static_cast<int>(seconds * 1000), &loop, &QEventLoop::quit);
    loop.exec();
    const double wall = since(t0);
    const double cpu = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - proc0;
    if (!owner) {
      std::printf("the window closed early\n");
      return 1;
    }
    const int live = window.meterTicks() - before;
    std::printf("live window for %.2f s: %d ticks = %.1f ticks/s (goal 200), CPU %.1f %% of one core\n", wall, live,
                live / wall, cpu / wall * 100.0);
    window.close();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  k5::DeviceLink::setInterface(nullptr);
  k5::MainQueue::setMain(nullptr);
  return 0;
}
