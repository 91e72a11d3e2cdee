// Wire encoding of every request, failure diagnostics and the no-device rule.
#include <cstring>
#include <functional>

#include "core/link/Controls.h"
#include "core/link/DeviceLink.h"
#include "core/state/SettingsStore.h"
#include "support/TestSupport.h"

using namespace k5;
using namespace k5test;
namespace DL = k5::DeviceLink;

namespace {

// One row of the wire table: `call` issues the request, and the tap must log exactly one transfer
// whose setup fields equal `setup` and whose data bytes equal `sent`.
struct WireCase {
  const char* name;
  std::function<void()> call;
  ControlSetup setup;
  std::vector<std::uint8_t> sent;  // data stage of a write; empty for reads
};

// Each test gets a fresh emulated device behind a TapChannel that logs every transfer, with
// DeviceLink pointed at the tap, so a test sees both what was sent and how the emulator answered.
class DeviceLinkTest : public CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    device = std::make_shared<EmulatedK5Pro>();
    tap = std::make_shared<TapChannel>(device);
    DL::setInterface(tap);
  }
  std::shared_ptr<EmulatedK5Pro> device;
  std::shared_ptr<TapChannel> tap;
};

TEST_F(DeviceLinkTest, EveryRequestPutsItsExactSetupAndDataOnTheWire) {
  std::uint8_t b = 0;
  std::uint16_t w = 0;
  std::uint8_t sn[4];
  std::uint8_t buf[64];
  std::uint32_t count = 0;
  // Writes go out with request type 0x40 and request 0x03, reads with 0xC0 and 0x00. The first two
  // arguments of the channel calls land in wValue, e.g. (1,2) as 0x0102, and wIndex differs per
  // setting. Volume bytes are sent complemented: 27 (0x1B) goes out as 0xE4 and 127 (0x7F) as
  // 0x80. A DSP float follows four address bytes in little-endian order; 1.0f is 0x3F800000, so it
  // is sent as 00 00 80 3F.
  const std::vector<WireCase> cases = {
      {"SetVolume input 0 → ~0", [] { DL::SetVolume(1, 1, 0); }, {0x40, 0x03, 0x0101, 0x0000, 1}, {0xFF}},
      {"SetVolume output value 0 → byte 27", [] { DL::SetVolume(0, 1, 0 + 27); }, {0x40, 0x03, 0x0001, 0x0000, 1},
       {0xE4}},
      {"SetVolume output value 100 → byte 127", [] { DL::SetVolume(0, 3, 100 + 27); }, {0x40, 0x03, 0x0003, 0, 1},
       {0x80}},
      {"GetVolume", [&] { DL::GetVolume(1, 2, b); }, {0xC0, 0x00, 0x0102, 0x0000, 1}, {}},
      {"SetMute", [] { DL::SetMute(0, 4, 1); }, {0x40, 0x03, 0x0004, 0x0001, 1}, {0x01}},
      {"GetMute", [&] { DL::GetMute(1, 1, b); }, {0xC0, 0x00, 0x0101, 0x0001, 1}, {}},
      {"Set48V", [] { DL::Set48V(2, 1); }, {0x40, 0x03, 0x0002, 0x0002, 1}, {0x01}},
      {"Get48V", [&] { DL::Get48V(1, b); }, {0xC0, 0x00, 0x0001, 0x0002, 1}, {}},
      {"Set4DBu", [] { DL::Set4DBu(1, 0); }, {0x40, 0x03, 0x0001, 0x0004, 1}, {0x00}},
      {"Get4DBu", [&] { DL::Get4DBu(1, b); }, {0xC0, 0x00, 0x0001, 0x0004, 1}, {}},
      {"GetOTG", [&] { DL::GetOTG(1, b); }, {0xC0, 0x00, 0x0001, 0x0067, 1}, {}},
      {"GetSN", [&] { DL::GetSN(sn); }, {0xC0, 0x00, 0x0000, 0x0003, 4}, {}},
      {"SetDspParam 1.0 at (1,1,1,0)", [] { DL::SetDspParam(1, 1, 1, 0, 1.0f); }, {0x40, 0x03, 0x0000, 0x000C, 8},
       {0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0x80, 0x3F}},
      {"SetDspParam -6.0 at (4,0,4,0)", [] { DL::SetDspParam(4, 0, 4, 0, -6.0f); }, {0x40, 0x03, 0, 0x000C, 8},
       {0x04, 0x00, 0x04, 0x00, 0x00, 0x00, 0xC0, 0xC0}},
      {"GetDspBlock 0x81/2", [&] { DL::GetDspBlock(0x81, 2, buf, count, 64); }, {0xC0, 0x00, 0x8102, 0x000C, 64}, {}},
      {"GetDspBlock meters", [&] { DL::GetDspBlock(0x85, 0, buf, count, 48); }, {0xC0, 0x00, 0x8500, 0x000C, 48}, {}},
      {"SetDSP1State", [] { DL::SetDSP1State(1); }, {0x40, 0x03, 0x0001, 0x000D, 1}, {0x01}},
      {"SaveDSP1Params", [] { DL::SaveDSP1Params(); }, {0x40, 0x03, 0x0000, 0x000D, 1}, {0x01}},
      {"SetFirmwareMode", [] { DL::SetFirmwareMode(3); }, {0x40, 0x03, 0x0000, 0x0083, 1}, {0x03}},
      {"GetFirmwareMode", [&] { DL::GetFirmwareMode(b); }, {0xC0, 0x00, 0x0000, 0x0083, 1}, {}},
      {"GetFirmwareVersion", [] { DL::GetFirmwareVersion(); }, {0x80, 0x06, 0x0100, 0x0000, 18}, {}},
      {"SetBTEnable", [] { DL::SetBTEnable(1); }, {0x40, 0x03, 0x0001, 0x0017, 1}, {0x01}},
      {"GetBTEnable", [&] { DL::GetBTEnable(b); }, {0xC0, 0x00, 0x0001, 0x0017, 1}, {}},
      {"GetBTA2DPStatus", [&] { DL::GetBTA2DPStatus(b); }, {0xC0, 0x00, 0x0001, 0x0014, 1}, {}},
      {"GetBTMac", [&] { DL::GetBTMac(w); }, {0xC0, 0x00, 0x0001, 0x0016, 2}, {}},
      {"SetBackupState (wValue 1)", [] { DL::SetBackupState(7); }, {0x40, 0x03, 0x0001, 0x0066, 1}, {0x07}},
      {"GetBackupState (wValue 0)", [&] { DL::GetBackupState(b); }, {0xC0, 0x00, 0x0000, 0x0066, 1}, {}},
      {"GetDSP two-byte selector", [&] { DL::GetDSP(0x8400, buf, count, 16); }, {0xC0, 0x00, 0x8400, 0x000C, 16}, {}},
  };
  // The log is cleared per row so each call is held to exactly one transfer; the capture swallows
  // diagnostic lines, which other tests check.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tap->log.clear();
    StdoutCapture quiet;
    c.call();
    // ASSERT rather than EXPECT, because with an empty log the next line would index past the end.
    ASSERT_EQ(tap->log.size(), 1u);
    const auto& t = tap->log[0];
    EXPECT_EQ(t.setup.bmRequestType, c.setup.bmRequestType);
    EXPECT_EQ(t.setup.bRequest, c.setup.bRequest);
    EXPECT_EQ(t.setup.wValue, c.setup.wValue);
    EXPECT_EQ(t.setup.wIndex, c.setup.wIndex);
    EXPECT_EQ(t.setup.wLength, c.setup.wLength);
    EXPECT_EQ(t.sent, c.sent);
  }
}

TEST_F(DeviceLinkTest, ReadsDecodeTheDeviceValues) {
  auto st = device->state();
  st.outputVolume[2] = 127;
  st.serial = {0x1A, 0x2B, 0x00, 0xFF};
  // bcdDevice 0x0102 reads back as "102" and 0x0012 as "12": the version is its hex digits without
  // leading zeros.
  st.bcdDevice = 0x0102;
  st.firmwareMode = 3;
  device->setState(st);

  std::uint8_t v = 0;
  ASSERT_TRUE(DL::GetVolume(0, 3, v));
  EXPECT_EQ(v, 127);
  std::uint8_t sn[4] = {};
  ASSERT_TRUE(DL::GetSN(sn));
  // memcmp over four bytes also checks the embedded zero byte, where a string comparison would
  // stop.
  EXPECT_EQ(0, std::memcmp(sn, "\x1A\x2B\x00\xFF", 4));
  EXPECT_EQ(DL::GetFirmwareVersion(), "102");
  st.bcdDevice = 0x0012;
  device->setState(st);
  EXPECT_EQ(DL::GetFirmwareVersion(), "12");
  std::uint8_t mode = 0;
  ASSERT_TRUE(DL::GetFirmwareMode(mode));
  EXPECT_EQ(mode, 3);
}

TEST_F(DeviceLinkTest, AVolumeReplyIsComplemented) {
  // The device answers the complement: a reply of 0x00 reads as 255.
  auto st = device->state();
  st.inputVolume[0] = 255;  // the emulator sends ~255 = 0x00
  device->setState(st);
  std::uint8_t v = 0;
  ASSERT_TRUE(DL::GetVolume(1, 1, v));
  EXPECT_EQ(v, 255);
}

// Each setter's change is visible to the getter called right after it, with no wait or poll in
// between.
TEST_F(DeviceLinkTest, WritesTakeEffectBeforeTheCallReturns) {
  DL::SetVolume(1, 2, 33);
  DL::Set48V(1, 1);
  DL::SetMute(0, 3, 1);
  std::uint8_t v = 0, on = 0, m = 0;
  DL::GetVolume(1, 2, v);
  DL::Get48V(1, on);
  DL::GetMute(0, 3, m);
  EXPECT_EQ(v, 33);
  EXPECT_EQ(on, 1);
  EXPECT_EQ(m, 1);
}

TEST_F(DeviceLinkTest, FailedTransfersPrintTheirLineAndLeaveOutputsUntouched) {
  struct FailCase {
    std::function<bool()> call;
    const char* line;
  };
  // Sentinel outputs shared by all rows: every failing read must leave them as they are, so the
  // checks after the loop cover every row at once.
  std::uint8_t b = 0x5A;
  std::uint16_t w = 0x5A5A;
  std::uint8_t sn[4] = {9, 9, 9, 9};
  const std::vector<FailCase> cases = {
      {[&] { return DL::SetVolume(1, 1, 3); }, "ZELNovaUSBAudioSetVolume do request error\n"},
      {[&] { return DL::GetVolume(1, 1, b); }, "ZELNovaUSBAudioGetVolume do request error\n"},
      {[&] { return DL::SetMute(1, 1, 1); }, "ZELNovaUSBAudioSetMute do request error\n"},
      {[&] { return DL::GetMute(1, 1, b); }, "ZELNovaUSBAudioGetMute do request error\n"},
      {[&] { return DL::Set48V(1, 1); }, "ZELNovaUSBAudioSet48V do request error\n"},
      {[&] { return DL::Get48V(1, b); }, "ZELNovaUSBAudioGet48V do request error\n"},
      {[&] { return DL::Set4DBu(1, 1); }, "ZELNovaUSBAudioSet4DBu do request error\n"},
      {[&] { return DL::Get4DBu(1, b); }, "ZELNovaUSBAudioGet4DBu do request error\n"},
      {[&] { return DL::GetOTG(1, b); }, "ZELNovaUSBAudioGetOTG do request error\n"},
      {[&] { return DL::GetSN(sn); }, "ZELNovaUSBAudioGetSN do request error\n"},
      {[&] { return DL::SetBTEnable(1); }, "ZELNovaUSBAudioSetBTEnable do request error\n"},
      {[&] { return DL::GetBTEnable(b); }, "ZELNovaUSBAudioGetBTEnable do request error\n"},
      {[&] { return DL::GetBTA2DPStatus(b); }, "ZELNovaUSBAudioGetBTA2DPStatus do request error\n"},
      {[&] { return DL::GetBTMac(w); }, "ZELNovaUSBAudioGetBTMac do request error\n"},
      {[&] { return DL::SetBackupState(1); }, "ZELNovaUSBAudioSetBackupState do request error\n"},
      {[&] { return DL::GetBackupState(b); }, "ZELNovaUSBAudioGetBackupState do request error\n"},
      {[&] { return DL::SetDSP1State(1); }, "ZELNovaUSBAudioSetDSP1State do request error\n"},
      {[&] { return DL::SaveDSP1Params(); }, "ZELNovaUSBAudioSaveDSP1Params do request error\n"},
      {[&] { return DL::SetDspParam(1, 1, 1, 0, 1.f); }, "ZELNovaUSBAudioSetDspParam do request error\n"},
      {[&] { return DL::SetFirmwareMode(2); }, "ZELNovaUSBAudioSetFirmwareMode do request error\n"},
      {[&] { return DL::GetFirmwareMode(b); }, "ZELNovaUSBAudioGetFirmwareMode do request error\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // failNext(1) makes only the next transfer fail, so each row sees exactly one failure and
    // prints exactly its own line.
    device->failNext(1);
    StdoutCapture out;
    EXPECT_FALSE(c.call());
    EXPECT_EQ(out.take(), c.line);
  }
  EXPECT_EQ(b, 0x5A);
  EXPECT_EQ(w, 0x5A5A);
  EXPECT_EQ(sn[0], 9);
}

// These two commands also print a success line, one per call, in call order.
TEST_F(DeviceLinkTest, DspStateCommandsReportSuccessToo) {
  StdoutCapture out;
  DL::SetDSP1State(0);
  DL::SaveDSP1Params();
  EXPECT_EQ(out.take(),
            "ZELNovaUSBAudioSetDSP1State do request success!!\n"
            "ZELNovaUSBAudioSaveDSP1Params do request success!!\n");
}

TEST_F(DeviceLinkTest, AShortReplyIsAFailureForFixedSizeReads) {
  std::uint8_t sn[4] = {7, 7, 7, 7};
  // shortNext(1) truncates only the next reply; a four-byte serial read that comes back shorter
  // counts as failed and leaves sn unchanged.
  device->shortNext(1);
  StdoutCapture out;
  EXPECT_FALSE(DL::GetSN(sn));
  EXPECT_EQ(out.take(), "ZELNovaUSBAudioGetSN do request error\n");
  EXPECT_EQ(sn[0], 7);
}

TEST_F(DeviceLinkTest, ABlockReadHandsBackTheCountEvenWhenShort) {
  std::uint8_t buf[64] = {};
  std::uint32_t count = 999;
  device->shortNext(1);
  // A block read accepts a reply one byte short (63 of 64) and reports that length, while a failed
  // one zeroes the count and prints its line.
  EXPECT_TRUE(DL::GetDspBlock(0x81, 2, buf, count, 64));
  EXPECT_EQ(count, 63u);
  device->failNext(1);
  count = 999;
  StdoutCapture out;
  EXPECT_FALSE(DL::GetDspBlock(0x81, 2, buf, count, 64));
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(out.take(), "ZELNovaUSBAudioGetDspBlock do request error\n");
}

TEST_F(DeviceLinkTest, ARemovedDeviceFailsEveryRequestWithItsDiagnostic) {
  // A removed device fails every request: each call prints its own line, and the read leaves b at
  // 42.
  device->setRemoved(true);
  std::uint8_t b = 42;
  StdoutCapture out;
  EXPECT_FALSE(DL::GetMute(0, 1, b));
  EXPECT_FALSE(DL::SetVolume(0, 1, 50));
  EXPECT_EQ(out.take(), "ZELNovaUSBAudioGetMute do request error\nZELNovaUSBAudioSetVolume do request error\n");
  EXPECT_EQ(b, 42);
}

TEST_F(DeviceLinkTest, AWedgedDeviceCostsOneTimeoutPerPollRound) {
  // A wedged device never answers. Inside a PollRound the first unanswered request gives up the
  // round. The later requests of that round fail at once without reaching the wire or printing,
  // and the block read still zeroes its count.
  device->setWedged(true);
  std::uint8_t b = 42;
  for (int round = 0; round < 2; ++round) {
    StdoutCapture out;
    // The round is scoped to one loop pass, so the second pass opens a fresh round that again
    // sends its first request.
    const DL::PollRound poll;
    EXPECT_FALSE(DL::GetVolume(1, 1, b));
    EXPECT_TRUE(poll.gaveUp());
    EXPECT_FALSE(DL::GetMute(1, 1, b));
    EXPECT_FALSE(DL::SetVolume(0, 1, 50));
    std::uint32_t count = 7;
    std::uint8_t buf[8];
    EXPECT_FALSE(DL::GetDspBlock(0x85, 0, buf, count, 8));
    EXPECT_EQ(count, 0u);
    // The tap log is never cleared here, so it counts across rounds: one transfer after the first
    // round, two after the second.
    EXPECT_EQ(tap->log.size(), std::size_t(round + 1)) << "only the first request of a round is sent";
    EXPECT_EQ(out.take(), "ZELNovaUSBAudioGetVolume do request error\n");
    EXPECT_EQ(b, 42);
    EXPECT_TRUE(DL::deviceUnanswered());
  }

  // Outside a round every request is sent (the user's own actions probe the device).
  EXPECT_FALSE(DL::GetMute(1, 1, b));
  // Both requests reach the wire, taking the log from 2 to 4 transfers.
  EXPECT_FALSE(DL::GetMute(1, 2, b));
  EXPECT_EQ(tap->log.size(), 4u);

  // Once the device answers again, rounds run whole.
  device->setWedged(false);
  {
    // With the device answering, both requests of this round are sent, the log goes from 4 to 6,
    // and the unanswered flag clears.
    const DL::PollRound poll;
    EXPECT_TRUE(DL::GetVolume(1, 1, b));
    EXPECT_TRUE(DL::GetMute(1, 1, b));
    EXPECT_FALSE(poll.gaveUp());
  }
  EXPECT_EQ(tap->log.size(), 6u);
  EXPECT_FALSE(DL::deviceUnanswered());

  // Other failures are answers: they neither end a round nor count as unanswered.
  device->failNext(1);
  // One failed answer inside a round does not give the round up: the next request is still sent
  // and succeeds.
  const DL::PollRound poll;
  EXPECT_FALSE(DL::GetVolume(1, 1, b));
  EXPECT_TRUE(DL::GetVolume(1, 1, b));
  EXPECT_FALSE(poll.gaveUp());
  EXPECT_FALSE(DL::deviceUnanswered());
}

// Output controls store the device byte, their value plus 27, so 50 becomes 77 and 100 becomes
// 127; gain controls store the value as written.
TEST_F(DeviceLinkTest, LevelsSetThroughTheControlsAreStoredForTheNextConnect) {
  const struct {
    const char* control;
    int value;
    const char* key;
    std::int64_t stored;
  } cases[] = {
      {"mic-gain", 33, "micIn1Volume", 33},
      {"inst-gain", 0, "micIn2Volume", 0},
      {"hp-volume", 50, "hoOutVolume", 77},  // the device's byte, as the panel stores it
      {"line-volume", 100, "LineOutVolume", 127},
  };
  auto& store = SettingsStore::shared();
  for (const auto& c : cases) {
    // Each key is preset to 99 so a matching stored value can only come from the write.
    store.setInt(c.key, 99);
    ASSERT_TRUE(findControl(c.control)->write(c.value)) << c.control;
    EXPECT_EQ(store.intValue(c.key), c.stored) << c.control;
  }
  // A write the device refused stores nothing.
  device->setRemoved(true);
  StdoutCapture out;
  EXPECT_FALSE(findControl("mic-gain")->write(12));
  // 33 is what the first row stored; the refused write of 12 left it as it was.
  EXPECT_EQ(store.intValue("micIn1Volume"), 33);
  // Switches have no stored value.
  device->setRemoved(false);
  const auto keys = store.keys();
  ASSERT_TRUE(findControl("mic-mute")->write(1));
  // Comparing the whole key list shows the switch write added or removed no key.
  EXPECT_EQ(store.keys(), keys);
}

TEST_F(DeviceLinkTest, WithoutAHandleNothingIsSentPrintedOrWritten) {
  // With no interface every call returns false without printing, touching its outputs or logging a
  // transfer; only the version call still returns a string, "4".
  DL::setInterface(nullptr);
  std::uint8_t b = 17;
  std::uint16_t w = 17;
  std::uint8_t sn[4] = {1, 2, 3, 4};
  std::uint8_t buf[8] = {};
  std::uint32_t count = 5;
  StdoutCapture out;
  EXPECT_FALSE(DL::SetVolume(1, 1, 0));
  EXPECT_FALSE(DL::GetVolume(1, 1, b));
  EXPECT_FALSE(DL::GetMute(1, 1, b));
  EXPECT_FALSE(DL::Get48V(1, b));
  EXPECT_FALSE(DL::Get4DBu(1, b));
  EXPECT_FALSE(DL::GetOTG(1, b));
  EXPECT_FALSE(DL::GetSN(sn));
  EXPECT_FALSE(DL::GetBTMac(w));
  EXPECT_FALSE(DL::GetDspBlock(0x84, 0, buf, count, 8));
  EXPECT_FALSE(DL::SetDSP1State(1));
  EXPECT_FALSE(DL::SaveDSP1Params());
  EXPECT_FALSE(DL::GetFirmwareMode(b));
  EXPECT_EQ(DL::GetFirmwareVersion(), "4");
  EXPECT_EQ(out.take(), "");
  EXPECT_EQ(b, 17);
  EXPECT_EQ(w, 17);
  EXPECT_EQ(sn[3], 4);
  EXPECT_EQ(count, 5u);
  EXPECT_TRUE(tap->log.empty());
}

// A version that could not be read is unknown, never the "00" of an all-zero descriptor.
TEST_F(DeviceLinkTest, AFailedOrShortDescriptorReadGivesNoVersion) {
  // failNext and shortNext each spoil one transfer only, so the third call reads the descriptor
  // normally again.
  device->failNext(1);
  EXPECT_EQ(DL::GetFirmwareVersion(), "");
  device->shortNext(1);
  EXPECT_EQ(DL::GetFirmwareVersion(), "") << "a short descriptor is a failed read";
  EXPECT_EQ(DL::GetFirmwareVersion(), "102");
}

}  // namespace
