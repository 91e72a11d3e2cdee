#pragma once
// The whole panel on an emulated K5 Pro and the virtual-time simulated audio devices: the
// application delegate and its main window, driven by advancing virtual time.
#include <QApplication>
#include <QMenuBar>

#include "core/state/NotificationNames.h"
#include "core/state/DeviceState.h"
#include "engine/AudioRouter.h"
#include "session/Session.h"
#include "engine/EngineFixture.h"
#include "ui/matrix/MixerPanel.h"
#include "ui/shell/MainWindow.h"
#include "ui/shell/StatusViews.h"

namespace k5test {

class PanelFixture : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    device = std::make_shared<k5::EmulatedK5Pro>();
    k5::ui::AppDelegate::alert = [this](const QString&, const QString& text) { alerts.push_back(text); };
  }
  void TearDown() override {
    app.reset();
    session.reset();
    EngineFixture::TearDown();
  }

  // The audio devices the system would show: the interface's in `mode` and the loopback.
  void addAudio(int mode) {
    interfaceId = hw->addDevice(k5::SimAudioHardware::interfaceConfig(mode));
    loopbackId = hw->addDevice(k5::SimAudioHardware::loopbackConfig());
    queue.runPending();
  }
  void launch(bool plugged = true) {
    bus = k5::EmulatedBus::create(device, plugged);
    startApp(bus, hw);
    app->window->show();
    app->applicationDidFinishLaunching();
    QApplication::processEvents();
  }
  // The unit in firmware mode `mode`, its audio devices present, the panel connected.
  void ready(int mode) {
    auto st = device->state();
    st.firmwareMode = static_cast<std::uint8_t>(mode);
    device->setState(st);
    addAudio(mode);
    launch();
    run(2.1);
    ASSERT_NE(container(), nullptr);
  }
  // The session of `bus` and `audio` and its window, not yet started.
  void startApp(std::shared_ptr<k5::UsbBus> usb, std::shared_ptr<k5::AudioHardware> audio) {
    session = std::make_unique<k5::Session>(k5test::deviceState(), std::move(usb), std::move(audio));
    app = std::make_unique<k5::ui::AppDelegate>(*session);
  }
  // One tick of the panel: the session's poll round and the meters.
  void tick() {
    session->pollOnce();
    if (container()) container()->timerFired();
  }
  void run(double seconds) {
    EngineFixture::run(seconds);
    QApplication::processEvents();
  }
  k5::ui::ViewController* vc() const { return app->viewController; }
  k5::ui::MixerPanel* container() const { return vc()->mixerPanel; }
  QString notConnectedLabel() const { return vc()->notConnectedView->label->text(); }
  bool menusEnabled() const {
    for (QAction* a : app->window->menuBar()->actions())
      if (!a->isEnabled()) return false;
    return true;
  }

  std::shared_ptr<k5::EmulatedK5Pro> device;
  std::shared_ptr<k5::EmulatedBus> bus;
  std::unique_ptr<k5::Session> session;
  std::unique_ptr<k5::ui::AppDelegate> app;
  k5::AudioObjectID interfaceId = 0, loopbackId = 0;
  std::vector<QString> alerts;
};

}  // namespace k5test
