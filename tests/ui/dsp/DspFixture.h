#pragma once
// The DSP window's world: the emulated unit behind a recording channel, with the DSP address
// map installed so writes land in its parameter image, and a preset library in a temporary
// folder.
#include <QApplication>
#include <QPointer>
#include <cstring>
#include <functional>
#include <tuple>

#include "core/link/DeviceLink.h"
#include "core/state/DeviceState.h"
#include "dsp/DspSync.h"
#include "dsp/PresetLibrary.h"
#include "support/TestSupport.h"
#include "ui/dsp/DspWindow.h"

namespace k5test {

using Addr = std::tuple<int, int, int, int>;
struct ParamWrite {
  Addr address;
  float value;
  friend bool operator==(const ParamWrite&, const ParamWrite&) = default;
};

// Records transfers like TapChannel and lets a test look at each one before it goes out.
class WatchChannel : public k5::ControlChannel {
 public:
  explicit WatchChannel(std::shared_ptr<k5::EmulatedK5Pro> device) : device_(std::move(device)) {}
  int controlTransfer(const k5::ControlSetup& s, std::uint8_t* data, std::uint32_t& moved) override {
    Transfer t{s, {}};
    if (!(s.bmRequestType & 0x80)) t.sent.assign(data, data + s.wLength);
    log.push_back(t);
    if (before) before(t);
    return device_->handle(s, data, moved);
  }
  std::vector<Transfer> log;
  std::function<void(const Transfer&)> before;

 private:
  std::shared_ptr<k5::EmulatedK5Pro> device_;
};

inline bool isParamWrite(const Transfer& t) {
  return t.setup.bmRequestType == k5::DeviceLink::kVendorWrite && t.setup.wIndex == 0x000C && t.sent.size() >= 8;
}

inline std::vector<ParamWrite> paramWrites(const std::vector<Transfer>& log) {
  std::vector<ParamWrite> out;
  for (const auto& t : log) {
    if (!isParamWrite(t)) continue;
    float v;
    std::memcpy(&v, &t.sent[4], 4);
    out.push_back({{t.sent[0], t.sent[1], t.sent[2], t.sent[3]}, v});
  }
  return out;
}

class DspFixture : public CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    device = std::make_shared<k5::EmulatedK5Pro>();
    channel = std::make_shared<WatchChannel>(device);
    k5::DeviceLink::setInterface(channel);
    k5::PresetLibrary::setFolderOverride(tmp->file("ZELNova"));
  }
  void TearDown() override {
    delete window.data();
    k5::PresetLibrary::setFolderOverride("");
    CoreFixture::TearDown();
  }
  // Opens the whole DSP window (closed again at tear-down).
  k5::ui::DspWindow* open() {
    window = new k5::ui::DspWindow(state);
    window->show();
    QApplication::processEvents();
    return window;
  }
  std::vector<ParamWrite> writes() const { return paramWrites(channel->log); }
  // SetDSP1State values sent so far, in order.
  std::vector<int> editingStates() const { return dspStateWrites(1); }
  // SaveDSP1Params requests sent so far.
  std::size_t saves() const { return dspStateWrites(0).size(); }
  std::vector<int> dspStateWrites(std::uint16_t wValue) const {
    std::vector<int> v;
    for (const auto& t : channel->log)
      if (t.setup.bmRequestType == k5::DeviceLink::kVendorWrite && t.setup.wIndex == 0x000D &&
          t.setup.wValue == wValue && !t.sent.empty())
        v.push_back(t.sent[0]);
    return v;
  }
  void setImage(const k5::DSPSetting& s) {
    auto st = device->state();
    st.dspImage = s.encode();
    device->setState(st);
  }
  k5::DSPSetting image() const { return k5::DSPSetting::decode(device->state().dspImage); }

  // The state the DSP window and its controls are given: the program's own, which the
  // device link and the DSP reads also use.
  k5::DeviceState& state = k5test::deviceState();
  std::shared_ptr<k5::EmulatedK5Pro> device;
  std::shared_ptr<WatchChannel> channel;
  QPointer<k5::ui::DspWindow> window;
};

}  // namespace k5test
