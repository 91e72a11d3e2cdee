/*
 * One vendor control request per public function, each built from write1, readN or readBlock, all
 * of which send through carry and the interface handle shared by the whole process. carry is also
 * where the state of a PollRound lives: a depth counter and a timed-out flag that a PollRound sets
 * up and later transfers check. A separate unanswered flag records whether the latest transfer
 * timed out. Shared state is plain globals with no locking, so every call must come from the main
 * thread.
 */
#include "core/link/DeviceLink.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "core/util/Diagnostics.h"

namespace k5::DeviceLink {

namespace {

// Commands (wIndex).
constexpr std::uint16_t kCmdVolume = 0x0000;
constexpr std::uint16_t kCmdMute = 0x0001;
constexpr std::uint16_t kCmd48V = 0x0002;
constexpr std::uint16_t kCmdSerial = 0x0003;
constexpr std::uint16_t kCmd4DBu = 0x0004;
constexpr std::uint16_t kCmdDsp = 0x000C;
constexpr std::uint16_t kCmdDspState = 0x000D;
constexpr std::uint16_t kCmdBTA2DP = 0x0014;
constexpr std::uint16_t kCmdBTMac = 0x0016;
constexpr std::uint16_t kCmdBTEnable = 0x0017;
constexpr std::uint16_t kCmdBackup = 0x0066;
constexpr std::uint16_t kCmdOTG = 0x0067;
constexpr std::uint16_t kCmdFirmwareMode = 0x0083;

// Replaced only by setInterface. Each request copies it into a local first, so the channel stays
// alive for that call even if it is replaced meanwhile.
std::shared_ptr<ControlChannel> g_interface;

void requestError(const char* name) {
  char line[96];
  std::snprintf(line, sizeof line, "ZELNovaUSBAudio%s do request error", name);
  diagLine(line);
}

// Main thread only, like every request.
int g_roundDepth = 0;
bool g_roundTimedOut = false;
bool g_unanswered = false;

// skipped stays apart from failed so that callers print no diagnostic for a transfer that was
// never sent.
enum class Outcome { done, failed, skipped };

// Every transfer goes through here: a poll round that met a timeout sends nothing more.
Outcome carry(ControlChannel& ch, const ControlSetup& setup, std::uint8_t* data, std::uint32_t& moved) {
  moved = 0;
  // Example: a round of 12 requests whose first one times out sends nothing for the other 11, and
  // each of them returns skipped.
  if (g_roundDepth > 0 && g_roundTimedOut) return Outcome::skipped;
  const int status = ch.controlTransfer(setup, data, moved);
  // Any answered status, an error included, clears the flag; a skipped request never reaches this
  // line and leaves it unchanged.
  g_unanswered = status == kTransferTimedOut;
  if (g_unanswered && g_roundDepth > 0) g_roundTimedOut = true;
  return status == 0 ? Outcome::done : Outcome::failed;
}

// One transfer; a fixed-size read that moves fewer bytes than asked is a failure.
Outcome transfer(ControlChannel& ch, std::uint8_t type, std::uint8_t req, std::uint16_t wValue, std::uint16_t wIndex,
                 std::uint8_t* data, std::uint16_t length, bool exactLength) {
  std::uint32_t moved = 0;
  const Outcome o = carry(ch, {type, req, wValue, wIndex, length}, data, moved);
  // A short reply is failed, not done, so readN callers never see a partly filled value.
  if (o == Outcome::done && exactLength && moved != length) return Outcome::failed;
  return o;
}

bool write1(const char* name, std::uint16_t wValue, std::uint16_t wIndex, std::uint8_t byte) {
  auto ch = g_interface;
  if (!ch) return false;
  std::uint8_t data = byte;
  // Writes pass exactLength false: the bytes moved on a write are not checked.
  if (const Outcome o = transfer(*ch, kVendorWrite, kVendorWriteRequest, wValue, wIndex, &data, 1, false);
      o != Outcome::done) {
    if (o == Outcome::failed) requestError(name);
    return false;
  }
  return true;
}

template <std::size_t N>
bool readN(const char* name, std::uint16_t wValue, std::uint16_t wIndex, std::uint8_t (&out)[N]) {
  auto ch = g_interface;
  if (!ch) return false;
  // The reply lands in a zeroed local and is copied out only on success, so `out` keeps the
  // caller's value after a failure or skip.
  std::uint8_t data[N] = {};
  if (const Outcome o = transfer(*ch, kVendorRead, kVendorReadRequest, wValue, wIndex, data, N, true);
      o != Outcome::done) {
    if (o == Outcome::failed) requestError(name);
    return false;
  }
  std::memcpy(out, data, N);
  return true;
}

bool read1(const char* name, std::uint16_t wValue, std::uint16_t wIndex, std::uint8_t& out) {
  std::uint8_t b[1];
  if (!readN(name, wValue, wIndex, b)) return false;
  out = b[0];
  return true;
}

// Direction in the high byte, channel in the low byte: input (1), channel 2 gives 0x0102.
std::uint16_t dirCh(std::uint8_t dir, std::uint8_t ch) { return static_cast<std::uint16_t>(dir << 8 | ch); }

// Unlike readN, a short reply is not a failure here; `count` reports what moved, even after a
// failed transfer, and the caller checks it. The command is always kCmdDsp; only wValue varies.
bool readBlock(const char* name, std::uint16_t wValue, std::uint8_t* buffer, std::uint32_t& count,
               std::uint16_t length) {
  auto ch = g_interface;
  if (!ch) return false;
  std::uint32_t moved = 0;
  const Outcome o = carry(*ch, {kVendorRead, kVendorReadRequest, wValue, kCmdDsp, length}, buffer, moved);
  count = moved;
  if (o != Outcome::done) {
    if (o == Outcome::failed) requestError(name);
    return false;
  }
  return true;
}

}  // namespace

PollRound::PollRound() {
  // Only the outermost round clears the timed-out flag; the destructor never clears it.
  if (g_roundDepth++ == 0) g_roundTimedOut = false;
}

PollRound::~PollRound() { --g_roundDepth; }

bool PollRound::gaveUp() const { return g_roundTimedOut; }

bool deviceUnanswered() { return g_unanswered; }

void setInterface(std::shared_ptr<ControlChannel> channel) {
  g_interface = std::move(channel);
  g_unanswered = false;
}
std::shared_ptr<ControlChannel> interface() { return g_interface; }

bool SetVolume(std::uint8_t dir, std::uint8_t ch, std::uint8_t volume) {
  // The byte is complemented on the wire: a volume of 0x40 is sent as 0xBF, and GetVolume undoes
  // this.
  return write1("SetVolume", dirCh(dir, ch), kCmdVolume, static_cast<std::uint8_t>(~volume));
}

bool GetVolume(std::uint8_t dir, std::uint8_t ch, std::uint8_t& volume) {
  std::uint8_t r = 0;
  if (!read1("GetVolume", dirCh(dir, ch), kCmdVolume, r)) return false;
  volume = static_cast<std::uint8_t>(~r);
  return true;
}

bool SetMute(std::uint8_t dir, std::uint8_t ch, std::uint8_t muted) {
  return write1("SetMute", dirCh(dir, ch), kCmdMute, muted);
}
bool GetMute(std::uint8_t dir, std::uint8_t ch, std::uint8_t& muted) {
  return read1("GetMute", dirCh(dir, ch), kCmdMute, muted);
}
bool Set48V(std::uint16_t input, std::uint8_t on) { return write1("Set48V", input, kCmd48V, on); }
bool Get48V(std::uint16_t input, std::uint8_t& on) { return read1("Get48V", input, kCmd48V, on); }
bool Set4DBu(std::uint16_t output, std::uint8_t on) { return write1("Set4DBu", output, kCmd4DBu, on); }
bool Get4DBu(std::uint16_t output, std::uint8_t& on) { return read1("Get4DBu", output, kCmd4DBu, on); }
bool GetOTG(std::uint16_t port, std::uint8_t& connected) { return read1("GetOTG", port, kCmdOTG, connected); }
bool GetSN(std::uint8_t (&serial)[4]) { return readN("GetSN", 0x0000, kCmdSerial, serial); }

bool SetDspParam(std::uint8_t feature, std::uint8_t channel, std::uint8_t function, std::uint8_t no, float value) {
  auto ch = g_interface;
  if (!ch) return false;
  std::uint32_t bits;
  std::memcpy(&bits, &value, 4);
  // The float's bits follow the four header bytes, lowest byte first on any host: 1.0f
  // (0x3F800000) goes as 00 00 80 3F.
  std::uint8_t data[8] = {feature,
                          channel,
                          function,
                          no,
                          static_cast<std::uint8_t>(bits),
                          static_cast<std::uint8_t>(bits >> 8),
                          static_cast<std::uint8_t>(bits >> 16),
                          static_cast<std::uint8_t>(bits >> 24)};
  if (const Outcome o = transfer(*ch, kVendorWrite, kVendorWriteRequest, 0x0000, kCmdDsp, data, 8, false);
      o != Outcome::done) {
    if (o == Outcome::failed) requestError("SetDspParam");
    return false;
  }
  return true;
}

bool GetDspBlock(std::uint8_t block, std::uint8_t sub, std::uint8_t* buffer, std::uint32_t& count,
                 std::uint16_t length) {
  return readBlock("GetDspBlock", static_cast<std::uint16_t>(block << 8 | sub), buffer, count, length);
}

bool GetDSP(std::uint16_t selector, std::uint8_t* buffer, std::uint32_t& count, std::uint16_t length) {
  return readBlock("GetDSP", selector, buffer, count, length);
}

bool SetDSP1State(std::uint8_t state) {
  if (!g_interface) return false;
  const bool ok = write1("SetDSP1State", 0x0001, kCmdDspState, state);
  if (ok) diagLine("ZELNovaUSBAudioSetDSP1State do request success!!");
  return ok;
}

bool SaveDSP1Params() {
  if (!g_interface) return false;
  const bool ok = write1("SaveDSP1Params", 0x0000, kCmdDspState, 1);
  if (ok) diagLine("ZELNovaUSBAudioSaveDSP1Params do request success!!");
  return ok;
}

bool SetFirmwareMode(std::uint8_t mode) { return write1("SetFirmwareMode", 0x0000, kCmdFirmwareMode, mode); }
bool GetFirmwareMode(std::uint8_t& mode) { return read1("GetFirmwareMode", 0x0000, kCmdFirmwareMode, mode); }

std::string GetFirmwareVersion() {
  auto ch = g_interface;
  if (!ch) return "4";
  std::uint8_t descriptor[18] = {};
  std::uint32_t moved = 0;
  // A standard GET_DESCRIPTOR request for the device descriptor, sent through carry directly, so a
  // failure prints no diagnostic line.
  if (carry(*ch, {kStandardRead, kGetDescriptor, 0x0100, 0x0000, 18}, descriptor, moved) != Outcome::done ||
      moved != sizeof descriptor)
    return {};
  // bcdDevice sits at offsets 12 and 13, low byte first.
  const unsigned bcd = static_cast<unsigned>(descriptor[12]) | static_cast<unsigned>(descriptor[13]) << 8;
  char text[8];
  std::snprintf(text, sizeof text, "%02x", bcd);
  return text;
}

bool SetBTEnable(std::uint8_t on) { return write1("SetBTEnable", 0x0001, kCmdBTEnable, on); }
bool GetBTEnable(std::uint8_t& on) { return read1("GetBTEnable", 0x0001, kCmdBTEnable, on); }
bool GetBTA2DPStatus(std::uint8_t& status) { return read1("GetBTA2DPStatus", 0x0001, kCmdBTA2DP, status); }

bool GetBTMac(std::uint16_t& mac) {
  std::uint8_t b[2];
  if (!readN("GetBTMac", 0x0001, kCmdBTMac, b)) return false;
  std::memcpy(&mac, b, 2);  // host order, as the two bytes lie in memory
  return true;
}

bool SetBackupState(std::uint8_t state) { return write1("SetBackupState", 0x0001, kCmdBackup, state); }
bool GetBackupState(std::uint8_t& state) { return read1("GetBackupState", 0x0000, kCmdBackup, state); }

}  // namespace k5::DeviceLink
