// Parameter addressing and the transfers between host and device, against the emulated unit.
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <set>
#include <tuple>

#include "core/link/DeviceLink.h"
#include "core/state/DeviceState.h"
#include "dsp/DspSync.h"
#include "support/TestSupport.h"

namespace {

using namespace k5;
using k5test::Transfer;

using Addr = std::tuple<int, int, int, int>;

// The parameter writes a transfer log holds: address and value, in order.
std::vector<std::pair<Addr, float>> paramWrites(const std::vector<Transfer>& log) {
  // Collects only parameter writes. Reads and requests on other indices are skipped, so block
  // reads and state changes in the same log do not disturb the count or order.
  std::vector<std::pair<Addr, float>> out;
  for (const auto& t : log) {
    if (t.setup.bmRequestType != DeviceLink::kVendorWrite || t.setup.wIndex != 0x000C) continue;
    float v;
    // The first four payload bytes are the address (feature, channel, function, no), and the next
    // four are the value's float bits in host order.
    std::memcpy(&v, &t.sent[4], 4);
    out.push_back({{t.sent[0], t.sent[1], t.sent[2], t.sent[3]}, v});
  }
  return out;
}

// Forwards to the emulated unit but cuts one block's reply short.
class ShortBlockChannel : public ControlChannel {
 public:
  // Passes each request to the emulated unit unchanged. Afterwards, for device-to-host requests
  // (bit 0x80 of bmRequestType) on index 0x000C with the chosen wValue, it overwrites the reported
  // byte count. The data bytes stay as the device returned them.
  ShortBlockChannel(std::shared_ptr<EmulatedK5Pro> dev, std::uint16_t wValue, std::uint32_t moved)
      : dev_(std::move(dev)), wValue_(wValue), moved_(moved) {}
  int controlTransfer(const ControlSetup& s, std::uint8_t* data, std::uint32_t& moved) override {
    const int r = dev_->handle(s, data, moved);
    // For example, built with wValue 0x8300 and 40, that one block reports 40 bytes moved while
    // every other transfer reports its true length.
    if ((s.bmRequestType & 0x80) && s.wIndex == 0x000C && s.wValue == wValue_) moved = moved_;
    return r;
  }

 private:
  std::shared_ptr<EmulatedK5Pro> dev_;
  std::uint16_t wValue_;
  std::uint32_t moved_;
};

// Routes DeviceLink through a TapChannel that records every transfer in `log` before reaching the
// emulated unit. setImage and image() write and read the unit's parameter image directly, without
// any transfer.
class DspSync : public k5test::CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    device = std::make_shared<EmulatedK5Pro>();
    tap = std::make_shared<k5test::TapChannel>(device);
    DeviceLink::setInterface(tap);
  }
  void setImage(const DSPSetting& s) {
    // The state is fetched as a whole, changed and set back as a whole, so other state fields keep
    // their values.
    auto st = device->state();
    st.dspImage = s.encode();
    device->setState(st);
  }
  DSPSetting image() const { return DSPSetting::decode(device->state().dspImage); }

  std::shared_ptr<EmulatedK5Pro> device;
  std::shared_ptr<k5test::TapChannel> tap;
};

// The write order as the device expects it, spelled out independently of the table.
std::vector<Addr> expectedOrder() {
  // Per channel, the EQ sends 7 frequencies (no 0–6), Q and gain for no 1–5 only, and one
  // function-4 value: 18 per channel, 36 in all. DRC adds 2×6 = 12, reverb 11 and the feature-4
  // group 4, for a total of 63.
  std::vector<Addr> v;
  for (int c = 1; c <= 2; ++c) {
    for (int b = 0; b <= 6; ++b) v.push_back({1, c, 1, b});
    for (int b = 1; b <= 5; ++b) v.push_back({1, c, 2, b});
    for (int b = 1; b <= 5; ++b) v.push_back({1, c, 3, b});
    v.push_back({1, c, 4, 0});
  }
  for (int c = 1; c <= 2; ++c)
    for (int f = 1; f <= 6; ++f) v.push_back({2, c, f, 0});
  for (Addr a : {Addr{3, 0, 1, 0}, Addr{3, 0, 2, 0}, Addr{3, 0, 3, 0}, Addr{3, 0, 4, 0}, Addr{3, 0, 5, 0},
                 Addr{3, 0, 6, 0}, Addr{3, 0, 6, 1}, Addr{3, 0, 7, 0}, Addr{3, 0, 7, 1}, Addr{3, 0, 8, 0},
                 Addr{3, 0, 9, 0}})
    v.push_back(a);
  for (int f = 1; f <= 4; ++f) v.push_back({4, 0, f, 0});
  return v;
}

TEST_F(DspSync, WriteAllOfAZeroSettingSends63SanitisedValuesInOrder) {
  k5test::StdoutCapture out;
  // The return value counts transfers that succeeded: all 63 for a sound device.
  EXPECT_EQ(dsp::writeAll(DSPSetting{}), 63);
  EXPECT_EQ(out.take(), "") << "the whole-setting write prints nothing of its own";

  const auto writes = paramWrites(tap->log);
  ASSERT_EQ(writes.size(), 63u);
  const auto order = expectedOrder();
  for (std::size_t i = 0; i < 63; ++i) EXPECT_EQ(writes[i].first, order[i]) << "write " << i;

  // A zero setting is sanitised before sending, so fields whose minimum is above zero travel at
  // that minimum and the rest as 0.
  for (const auto& [a, v] : writes) {
    const auto [feature, channel, function, no] = a;
    float want = 0.0f;
    if (feature == 1 && function == 1) want = 5.0f;                          // EQ frequencies
    if (feature == 1 && function == 2) want = 0.01f;                         // Q
    if (feature == 2 && (function == 3 || function == 6)) want = 1.0f;       // ratio, decay
    if (feature == 3 && (function == 4 || (function == 6 && no == 0))) want = 5.0f;   // low cut, low shelf
    if (feature == 3 && (function == 5 || (function == 6 && no == 1))) want = 200.0f;  // high cut, high shelf
    EXPECT_EQ(v, want) << feature << "," << channel << "," << function << "," << no;
    // The cut filters' Q and gain have no address and are never written.
    if (feature == 1 && (function == 2 || function == 3)) {
      EXPECT_NE(no, 0);
      EXPECT_NE(no, 6);
    }
  }
}

// Only fields with an address reach the device. c1Q0 and c2Gain6 belong to the cut filters and
// have none, so the device keeps its own values for them.
TEST_F(DspSync, WriteAllLandsInTheDeviceImageAndSkipsUnaddressedFields) {
  DSPSetting before = image();
  DSPSetting s = before;
  s.drcs.c1Ratio = s.drcs.c2Ratio = 4.0f;
  s.eq0s.c1Freq3 = 30000.0f;  // sanitised to 22000
  s.eq1s.c1Q0 = 9.0f;         // has no address
  s.eq2s.c2Gain6 = 9.0f;      // has no address
  // A TrackMono of 7 is sanitised to 1 and sent as the float 1.0; the device image then holds the
  // integer 1.
  s.others.TrackMono = 7;
  s.others.MainOut = -6.0f;
  dsp::writeAll(s);

  int ratios = 0;
  for (const auto& [a, v] : paramWrites(tap->log)) {
    if (a == Addr{2, 1, 3, 0} || a == Addr{2, 2, 3, 0}) {
      EXPECT_EQ(v, 4.0f);
      ++ratios;
    }
    if (a == Addr{4, 0, 1, 0}) EXPECT_EQ(v, 1.0f) << "TrackMono 7 travels as 1.0";
  }
  EXPECT_EQ(ratios, 2);
  const DSPSetting after = image();
  EXPECT_EQ(after.eq0s.c1Freq3, 22000.0f);
  EXPECT_EQ(after.drcs.c2Ratio, 4.0f);
  EXPECT_EQ(after.others.TrackMono, 1u);
  EXPECT_EQ(after.others.MainOut, -6.0f);
  EXPECT_EQ(after.eq1s.c1Q0, before.eq1s.c1Q0);
  EXPECT_EQ(after.eq2s.c2Gain6, before.eq2s.c2Gain6);
}

// Every addressed field carries a value of its own: the whole-setting write puts each one
// into the field the unit keeps at that address, and the read brings the same setting back.
// The unaddressed fields keep what the unit had.
TEST_F(DspSync, WriteAllThenReadAllGivesBackEveryAddressedField) {
  const DSPSetting before = image();
  DSPSetting s = before;
  const auto fields = dspFields();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const DspField& f = fields[i];
    // Share runs from 1/72 to 71/72 for the 71 fields, so each value lies strictly inside its
    // range and sanitising leaves it alone. Flags get 1. Each field gets a different fraction of
    // its range, so a value landing in the wrong field would show.
    const float share = static_cast<float>(i + 1) / static_cast<float>(fields.size() + 1);
    setFieldValue(s, f, f.isFlag ? 1.0f : f.min + (f.max - f.min) * share);
  }
  EXPECT_EQ(dsp::writeAll(s), 63);
  const DSPSetting written = image();
  for (const auto& f : fields) {
    // Fields without an address must still hold the device's earlier value.
    const float want = fieldValue(findDspParam(f) ? s : before, f);
    EXPECT_EQ(fieldValue(written, f), want) << f.qualifiedName();
  }
  // Reading back must give exactly the image the writes produced, for every field.
  EXPECT_EQ(dsp::readAll(), written);
}

TEST_F(DspSync, WriteAllRunsToTheEndThroughFailedTransfers) {
  // Five failed transfers lower the success count to 58, yet all 63 writes are still attempted and
  // logged.
  device->failNext(5);
  EXPECT_EQ(dsp::writeAll(DSPSetting{}), 58);
  EXPECT_EQ(paramWrites(tap->log).size(), 63u);
}

TEST_F(DspSync, ReadAllAssemblesTheSixBlocks) {
  DSPSetting s = image();
  s.rbs.Lowcut = 123.0f;
  s.others.TrackMono = 1;
  s.eq1s.c2Q6 = 3.5f;
  setImage(s);
  const DSPSetting r = dsp::readAll();
  EXPECT_EQ(r, s);
  EXPECT_EQ(device->state().dspEditing, 1) << "editing begins with the read";
  // SetDSP1State comes first, then at least six block reads, one per sub-record.
  ASSERT_GE(tap->log.size(), 7u);
  EXPECT_EQ(tap->log[0].setup.wIndex, 0x000D) << "SetDSP1State comes first";
}

TEST_F(DspSync, AShortOrLongBlockZeroesOnlyItsSubRecord) {
  DSPSetting s = image();
  // A block reported as 40 (short), 48 (long) or 0 bytes all count as not whole.
  for (std::uint32_t moved : {40u, 48u, 0u}) {
    // Installed afresh for each length. The assertions show wValue 0x8300 is the block carrying
    // rbs: only rbs fields come back zero, while other sub-records match the device.
    DeviceLink::setInterface(std::make_shared<ShortBlockChannel>(device, 0x8300, moved));
    bool whole = true;
    const DSPSetting r = dsp::readAll(&whole);
    EXPECT_FALSE(whole) << moved;
    EXPECT_EQ(r.rbs.Lowcut, 0.0f) << moved;
    EXPECT_EQ(r.rbs.Diffusion, 0.0f) << moved;
    EXPECT_EQ(r.eq0s.c1Freq0, s.eq0s.c1Freq0);
    EXPECT_EQ(r.drcs.c2DecayTime, s.drcs.c2DecayTime);
    EXPECT_EQ(r.others.Wet, s.others.Wet);
  }
}

// Whether the read is what the device runs: every block whole, every value a number.
TEST_F(DspSync, ReadAllSaysWhetherEveryBlockCameBackWhole) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    std::function<void()> fault;
    bool whole;
  };
  // The first two failed transfers are SetDSP1State and the first block read. Non-finite values
  // placed in the image must also make the read not whole.
  const Case cases[] = {
      {"a sound device", [] {}, true},
      {"the first block fails", [&] { device->failNext(2); }, false},  // SetDSP1State, then block 0x81/0
      {"the first block comes back short", [&] { device->shortNext(2); }, false},
      {"a value that is not a number", [&] {
         DSPSetting s = image();
         s.drcs.c1Ratio = nan;
         setImage(s);
       }, false},
      {"an infinite value", [&] {
         DSPSetting s = image();
         s.others.MainOut = std::numeric_limits<float>::infinity();
         setImage(s);
       }, false},
      {"no device", [] { DeviceLink::setInterface(nullptr); }, false},
  };
  const DSPSetting factory = image();
  for (const auto& c : cases) {
    // Each case starts from the unit's factory image with the tap reinstalled, since earlier cases
    // replace the image or remove the interface.
    setImage(factory);
    DeviceLink::setInterface(tap);
    c.fault();
    k5test::StdoutCapture out;
    // `whole` starts as the opposite of the expected answer, so the check passes only if readAll
    // assigns it.
    bool whole = !c.whole;
    const DSPSetting r = dsp::readAll(&whole);
    EXPECT_EQ(whole, c.whole) << c.what;
    // Whatever went wrong, the setting handed back has no NaN or infinity in any field.
    for (const auto& f : dspFields()) EXPECT_TRUE(std::isfinite(fieldValue(r, f))) << c.what << " " << f.name;
  }
}

TEST_F(DspSync, ReadAllWithoutDeviceGivesZeros) {
  DeviceLink::setInterface(nullptr);
  // With no interface, every field reads as zero, the same as decoding an all-zero image.
  EXPECT_EQ(dsp::readAll(), DSPSetting::decode(DSPSetting::Image{}));
}

TEST_F(DspSync, MetersNeedTheFullBlock) {
  const auto m = dsp::readMeters();
  ASSERT_TRUE(m.has_value());
  // A full block decodes, and every meter value the emulated unit reports lies in 0 to 2.
  for (float v : m->values()) EXPECT_TRUE(v >= 0.0f && v <= 2.0f) << v;
  // A short block or a failed transfer each gives no meters at all, rather than a partly filled
  // set.
  device->shortNext(1);
  EXPECT_FALSE(dsp::readMeters().has_value());
  device->failNext(1);
  EXPECT_FALSE(dsp::readMeters().has_value());
}

TEST_F(DspSync, MetersWaitForAWedgedDeviceToAnswerAgain) {
  device->setWedged(true);
  k5test::StdoutCapture out;
  EXPECT_FALSE(dsp::readMeters().has_value());  // this read meets the timeout
  // After the timeout, further meter reads send no transfer; the log length stays where it was.
  const auto sent = tap->log.size();
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(dsp::readMeters().has_value());
  EXPECT_EQ(tap->log.size(), sent) << "no meter read while the device does not answer";

  // The poll's next request finds it answering; the meters follow.
  device->setWedged(false);
  std::uint8_t v = 0;
  // Any other request that gets an answer makes meter reads go to the device again.
  EXPECT_TRUE(DeviceLink::GetVolume(1, 1, v));
  EXPECT_TRUE(dsp::readMeters().has_value());
}

// Sending or reading a whole setting costs a wedged device one timeout, not one per
// request (63 writes would hold the panel for over a minute); once it answers, both run
// whole again.
TEST_F(DspSync, AWholeSettingCostsAWedgedDeviceOneTimeout) {
  device->setWedged(true);
  k5test::StdoutCapture out;
  // The first write times out and returns 0 successes. The remaining 62 are not attempted, so only
  // one transfer is logged.
  EXPECT_EQ(dsp::writeAll(DSPSetting::decode(DSPSetting::Image{})), 0);
  EXPECT_EQ(tap->log.size(), 1u);
  dsp::readAll();
  // readAll then adds a single transfer and stops.
  EXPECT_EQ(tap->log.size(), 2u);

  device->setWedged(false);
  // Once the device answers again, all 63 writes go out and succeed.
  EXPECT_EQ(dsp::writeAll(DSPSetting::decode(DSPSetting::Image{})), 63);
  EXPECT_EQ(tap->log.size(), 2u + 63u);
}

TEST_F(DspSync, WriteParamRefusesWhatIsNotAFiniteNumber) {
  for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity()}) {
    k5test::StdoutCapture out;
    const DSPSetting before = image();
    // The address {4, 0, 4, 0} is MainOut. The value is rejected before any transfer, with a
    // message on stdout and the device image unchanged.
    EXPECT_FALSE(dsp::writeParam({4, 0, 4, 0}, bad)) << bad;
    EXPECT_NE(out.take().find("not a finite number"), std::string::npos) << bad;
    EXPECT_TRUE(paramWrites(tap->log).empty()) << "nothing reached the device";
    EXPECT_EQ(image(), before);
  }
}

TEST_F(DspSync, WriteParamPrintsItsLineAndUpdatesTheField) {
  struct Case {
    DspParamAddress a;
    float value;
    const char* line;
    const char* field;
  } cases[] = {
      {{1, 1, 1, 3}, 1000.0f, "feature = 1,channel = 1,function = 1,no = 3, value = 1000.0", "eq0s.c1Freq3"},
      {{2, 2, 1, 0}, -12.0f, "feature = 2,channel = 2,function = 1,no = 0, value = -12.0", "drcs.c2Treshold"},
      {{1, 2, 2, 4}, 0.71f, "feature = 1,channel = 2,function = 2,no = 4, value = 0.71", "eq1s.c2Q4"},
      {{3, 0, 8, 0}, 2.0f, "feature = 3,channel = 0,function = 8,no = 0, value = 2.0", "rbs.DecayTime"},
      {{3, 0, 9, 0}, 4.0f, "feature = 3,channel = 0,function = 9,no = 0, value = 4.0", "rbs.Diffusion"},
      {{3, 0, 7, 1}, -3.0f, "feature = 3,channel = 0,function = 7,no = 1, value = -3.0", "rbs.HighShelfgain"},
      {{4, 0, 1, 0}, 1.0f, "feature = 4,channel = 0,function = 1,no = 0, value = 1", "others.TrackMono"},
      {{4, 0, 4, 0}, dsp::mainKnobToDb(54), "feature = 4,channel = 0,function = 4,no = 0, value = -6.00",
       "others.MainOut"},
  };
  // Each case expects one printed line naming the address and the value. TrackMono's value is
  // printed as the integer "1" and MainOut's with two decimals ("-6.00"); the others use
  // floatText.
  for (const auto& c : cases) {
    k5test::StdoutCapture out;
    EXPECT_TRUE(dsp::writeParam(c.a, c.value));
    EXPECT_EQ(out.take(), std::string(c.line) + "\n");
    // The value also lands in the device image, in the field the address maps to.
    EXPECT_EQ(fieldValue(image(), *findDspField(c.field)), c.value) << c.field;
  }
  // Knob 54 converts to exactly -6.0, and knob 72.345 to 12.35.
  EXPECT_EQ(dsp::mainKnobToDb(54), -6.0f);
  EXPECT_EQ(dsp::mainKnobToDb(72.345), 12.35f);
}

TEST_F(DspSync, AddressTableIsOneToOne) {
  std::set<Addr> addrs;
  std::set<const DspField*> fields;
  for (const auto& p : dspParams()) {
    ASSERT_NE(p.field, nullptr);
    addrs.insert({p.address.feature, p.address.channel, p.address.function, p.address.no});
    fields.insert(p.field);
  }
  // 63 distinct addresses and 63 distinct fields mean no address or field appears twice. The 8 of
  // the 71 fields left over are the cut filters' Q and gain, 2 channels × 2 functions × no 0 and
  // 6.
  EXPECT_EQ(addrs.size(), 63u);
  EXPECT_EQ(fields.size(), 63u);
  EXPECT_EQ(findDspParam(*findDspField("c1Q0")), nullptr);
  // Gain no 6 is a cut filter and has no address.
  EXPECT_EQ(findDspParam(DspParamAddress{1, 1, 3, 6}), nullptr);
}

TEST(DspMirror, OtherChannelOrOtherReverbSend) {
  using A = DspParamAddress;
  const std::pair<A, std::optional<A>> cases[] = {
      {{1, 2, 3, 4}, A{1, 1, 3, 4}}, {{1, 1, 1, 0}, A{1, 2, 1, 0}}, {{2, 1, 5, 0}, A{2, 2, 5, 0}},
      {{3, 0, 1, 0}, A{3, 0, 2, 0}}, {{3, 0, 2, 0}, A{3, 0, 1, 0}}, {{3, 0, 7, 1}, std::nullopt},
      {{3, 0, 3, 0}, std::nullopt},  {{4, 0, 2, 0}, std::nullopt},  {{4, 0, 4, 0}, std::nullopt},
  };
  // EQ and DRC addresses mirror to the other channel, and reverb functions 1 and 2 to each other.
  // Other reverb functions and the feature-4 group have no mirror.
  for (const auto& [in, out] : cases) EXPECT_EQ(dsp::mirrorAddress(in), out) << in.feature << in.function;
}

TEST_F(DspSync, EditingAndSaveReachTheDevice) {
  EXPECT_TRUE(dsp::setEditing(true));
  EXPECT_EQ(device->state().dspEditing, 1);
  dsp::writeParam({4, 0, 2, 0}, -30.0f);
  EXPECT_TRUE(dsp::saveToDevice());
  // The write to {4, 0, 2, 0} lands in Wet, and saving copies the edited image into the unit's
  // stored image.
  EXPECT_EQ(DSPSetting::decode(device->state().dspStored).others.Wet, -30.0f);
  EXPECT_TRUE(dsp::setEditing(false));
  EXPECT_EQ(device->state().dspEditing, 0);
}

}  // namespace
