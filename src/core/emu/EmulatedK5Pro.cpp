/*
 * Emulates the unit's control-transfer protocol on a mutex-guarded EmulatedState. handle() counts
 * each transfer and applies the injected faults, then routes vendor writes to vendorWrite, vendor
 * reads to vendorRead and the device-descriptor request to an inline reply; anything else stalls.
 * DSP parameters live in a 284-byte image that SetDspParam addresses through dspImageOffset and
 * GetDspBlock reads through the kBlocks slices. A SetFirmwareMode write only records a pending
 * mode and calls the restart hook once the lock is released; completeRestart applies it later.
 * save() and load() carry the state through a JSON file, with byte arrays stored as hex strings.
 */
#include "core/emu/EmulatedK5Pro.h"

#include "core/link/UsbIds.h"
#include "core/util/WholeFile.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace k5 {

namespace {

// Status codes as libusb reports them, so both channels fail alike.
constexpr int kErrIo = -1;
constexpr int kErrNoDevice = -4;
constexpr int kErrPipe = -9;  // the device stalls a request it does not know

// Copies the float's native bytes into the image at `offset`; the caller must keep offset + 4
// within 284.
void putF32(std::array<std::uint8_t, 284>& img, int offset, float v) { std::memcpy(&img[offset], &v, 4); }

struct Block {
  std::uint8_t block, sub;
  int offset, length;
};
// The six slices of the image that GetDspBlock returns, keyed by wValue's high byte (block) and
// low byte (sub). They tile the image without gaps: 0+56, 56+56, 112+64, 176+48, 224+44 and 268+16
// end at 284.
constexpr Block kBlocks[] = {{0x81, 0, 0, 56},   {0x81, 1, 56, 56},  {0x81, 2, 112, 64},
                             {0x82, 0, 176, 48}, {0x83, 0, 224, 44}, {0x84, 0, 268, 16}};

// Where a SetDspParam address lands in the 284-byte image, as the unit's firmware places
// it: written from the image's layout (six runs of four-byte values), not from the host's
// parameter table, so a host that sends a value to the wrong address reads it back from
// the wrong field. Addresses the unit has no parameter for give -1.
int dspImageOffset(int feature, int channel, int function, int no) {
  // Region starts in the image; they match the kBlocks offsets and the layout that factoryDspImage
  // writes.
  constexpr int kFreq = 0, kQ = 56, kGain = 112, kDrc = 176, kReverb = 224, kOutput = 268;
  const bool band = no >= 1 && no <= 5;  // the adjustable EQ bands; 0 and 6 are the cut filters
  switch (feature) {
    case 1: {  // equaliser: per channel seven frequencies, seven Q, seven gains and the output gain
      if (channel != 1 && channel != 2) return -1;
      const int c = channel - 1;
      // Frequencies take seven slots per channel, 28 bytes apart, so channel 2's cut filter no 6
      // lands at 0 + 28 + 24 = 52.
      if (function == 1 && no >= 0 && no <= 6) return kFreq + c * 28 + no * 4;
      if (function == 2 && band) return kQ + c * 28 + no * 4;
      // Gains use a 32-byte stride, not 28, because each channel's seven gains are followed by its
      // output gain; channel 2, band 2 gives 112 + 32 + 8 = 152.
      if (function == 3 && band) return kGain + c * 32 + no * 4;
      if (function == 4 && no == 0) return kGain + c * 32 + 28;
      return -1;
    }
    case 2:  // compressor: threshold, gain, ratio, knee, attack, decay per channel
      if ((channel != 1 && channel != 2) || function < 1 || function > 6 || no != 0) return -1;
      // Six four-byte values per channel: channel 2, function 6 gives 176 + 24 + 20 = 220, the
      // last value before the reverb region at 224.
      return kDrc + (channel - 1) * 24 + (function - 1) * 4;
    case 3:  // reverb: two sends, pre-delay, cuts, then the shelf pairs (no = low/high), decay, diffusion
      if (channel != 0) return -1;
      if (function >= 1 && function <= 5 && no == 0) return kReverb + (function - 1) * 4;
      // Functions 6 and 7 each take two slots chosen by `no`, which is why 8 and 9 sit at the
      // fixed offsets 36 and 40; function 7 with no 1 gives 224 + 28 + 4 = 256.
      if (function == 6 && (no == 0 || no == 1)) return kReverb + 20 + no * 4;
      if (function == 7 && (no == 0 || no == 1)) return kReverb + 28 + no * 4;
      if (function == 8 && no == 0) return kReverb + 36;
      if (function == 9 && no == 0) return kReverb + 40;
      return -1;
    case 4:  // output stage: mono flag, wet, dry, main out
      if (channel != 0 || function < 1 || function > 4 || no != 0) return -1;
      // Function 1 maps to 268, the integer flag that vendorWrite stores specially; function 4
      // gives 268 + 12 = 280, the last value in the image.
      return kOutput + (function - 1) * 4;
    default: return -1;
  }
}

// Writes two lowercase hex digits per byte, high nibble first, so 0x1A becomes "1a"; fromHex reads
// this back.
std::string toHex(const std::uint8_t* p, std::size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// Decodes exactly n bytes. A string of any other length, or one with a non-hex character, returns
// false, possibly after writing the bytes before the bad pair. Both letter cases are accepted.
bool fromHex(const std::string& s, std::uint8_t* p, std::size_t n) {
  if (s.size() != 2 * n) return false;
  auto v = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < n; ++i) {
    const int hi = v(s[2 * i]), lo = v(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    p[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

}  // namespace

// Builds the default image in the dspImageOffset layout: per channel, seven frequencies, Q 0.71 in
// all seven slots, zero gains and the compressor defaults, then eleven reverb values from offset
// 224. Bytes that are not written stay zero from value-initialisation, among them each channel's
// output gain (offset 28 of its gain run) and the TrackMono flag at 268.
std::array<std::uint8_t, 284> EmulatedK5Pro::factoryDspImage() {
  std::array<std::uint8_t, 284> img{};
  const float freqs[7] = {20, 100, 400, 1000, 3000, 8000, 20000};
  for (int c = 0; c < 2; ++c)
    for (int b = 0; b < 7; ++b) {
      putF32(img, c * 28 + b * 4, freqs[b]);
      putF32(img, 56 + c * 28 + b * 4, 0.71f);
      putF32(img, 112 + c * 32 + b * 4, 0.0f);
    }
  const float drc[6] = {-20, 0, 2, 6, 10, 200};
  for (int c = 0; c < 2; ++c)
    for (int i = 0; i < 6; ++i) putF32(img, 176 + c * 24 + i * 4, drc[i]);
  const float rb[11] = {-60, -60, 20, 100, 8000, 200, 6000, 0, 0, 1, 3};
  for (int i = 0; i < 11; ++i) putF32(img, 224 + i * 4, rb[i]);
  // TrackMono (u32) 0, Wet -20 dB, Dry 0 dB, MainOut 0 dB.
  putF32(img, 272, -20);
  putF32(img, 276, 0);
  putF32(img, 280, 0);
  return img;
}

// The stored copy starts equal to the live image, so a restart before any save restores the
// factory values.
EmulatedK5Pro::EmulatedK5Pro() {
  s_.dspImage = factoryDspImage();
  s_.dspStored = s_.dspImage;
}

int EmulatedK5Pro::channelCount(int mode) {
  switch (mode) {
    case 1: return 10;
    case 2: return 14;
    case 3: return 8;
    case 4: return 8;
    default: return 0;
  }
}

int EmulatedK5Pro::channelCount() const {
  std::lock_guard lock(mutex_);
  return channelCount(s_.firmwareMode);
}

EmulatedState EmulatedK5Pro::state() const {
  std::lock_guard lock(mutex_);
  return s_;
}

void EmulatedK5Pro::setState(const EmulatedState& s) {
  std::lock_guard lock(mutex_);
  s_ = s;
}

void EmulatedK5Pro::failNext(int count) {
  std::lock_guard lock(mutex_);
  failNext_ = count;
}

void EmulatedK5Pro::shortNext(int count) {
  std::lock_guard lock(mutex_);
  shortNext_ = count;
}

void EmulatedK5Pro::setRemoved(bool removed) {
  std::lock_guard lock(mutex_);
  removed_ = removed;
}

void EmulatedK5Pro::setWedged(bool wedged) {
  std::lock_guard lock(mutex_);
  wedged_ = wedged;
}

bool EmulatedK5Pro::removed() const {
  std::lock_guard lock(mutex_);
  return removed_;
}

int EmulatedK5Pro::transfers() const {
  std::lock_guard lock(mutex_);
  return transfers_;
}

void EmulatedK5Pro::setRestartHook(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  restartHook_ = std::move(hook);
}

// The hook is copied under the lock and called after the lock is released, because a hook that
// calls back into this device would otherwise block on the non-recursive mutex. An out-of-range
// mode returns before touching pendingMode or calling the hook.
void EmulatedK5Pro::requestFirmwareMode(std::uint8_t mode) {
  std::function<void()> restart;
  {
    std::lock_guard lock(mutex_);
    if (mode < 1 || mode > 4) return;
    s_.pendingMode = mode;
    restart = restartHook_;
  }
  if (restart) restart();
}

// An empty $K5_DEMO_STATE or $XDG_STATE_HOME counts as unset; without $HOME the base becomes
// "./.local/state", relative to the working directory.
std::string EmulatedK5Pro::defaultStatePath() {
  if (const char* env = std::getenv("K5_DEMO_STATE"); env && *env) return env;
  std::string base;
  if (const char* x = std::getenv("XDG_STATE_HOME"); x && *x)
    base = x;
  else
    base = std::string(std::getenv("HOME") ? std::getenv("HOME") : ".") + "/.local/state";
  return base + "/k5-pro-controller/demo-device.json";
}

// A pendingMode outside 1..4, including the 0 that means no pending change, leaves firmwareMode as
// it is; the pending mode, the editing flag and the live DSP image are reset either way.
void EmulatedK5Pro::completeRestart() {
  std::lock_guard lock(mutex_);
  if (s_.pendingMode >= 1 && s_.pendingMode <= 4) s_.firmwareMode = s_.pendingMode;
  s_.pendingMode = 0;
  s_.dspEditing = 0;
  s_.dspImage = s_.dspStored;  // unsaved DSP edits do not survive a restart
}

// Under the lock, counts the transfer, then checks the faults in a fixed order: removed, then
// wedged, then failNext, so a removed unit never uses up a failNext count. moved is zeroed first,
// so each early failure reports no bytes.
int EmulatedK5Pro::handle(const ControlSetup& s, std::uint8_t* data, std::uint32_t& moved) {
  std::function<void()> restart;
  int status;
  {
    std::lock_guard lock(mutex_);
    ++transfers_;
    moved = 0;
    if (removed_) return kErrNoDevice;
    if (wedged_) return kTransferTimedOut;
    if (failNext_ > 0) {
      --failNext_;
      return kErrIo;
    }
    const bool isIn = s.bmRequestType & 0x80;
    if (s.bmRequestType == 0x40 && s.bRequest == 0x03) {
      status = vendorWrite(s, data);
      if (status == 0) moved = s.wLength;
      // Only a successful write to wIndex 0x0083 starts the restart, and only after the lock is
      // released; a rejected mode byte restarts nothing.
      if (status == 0 && s.wIndex == 0x0083) restart = restartHook_;
    } else if (s.bmRequestType == 0xC0 && s.bRequest == 0x00) {
      status = vendorRead(s, data, moved);
    } else if (s.bmRequestType == 0x80 && s.bRequest == 0x06 && s.wValue == 0x0100) {
      std::uint8_t desc[18] = {18, 1, 0x00, 0x02, 0xEF, 0x02, 0x01, 64, 0, 0, 0, 0, 0, 0, 1, 2, 3, 1};
      // Fills the vendor, product and release fields from the constants and the state; the other
      // descriptor bytes are fixed.
      desc[8] = static_cast<std::uint8_t>(kVendorId);  // idVendor/idProduct/bcdDevice little-endian
      desc[9] = static_cast<std::uint8_t>(kVendorId >> 8);
      desc[10] = static_cast<std::uint8_t>(kProductId);
      desc[11] = static_cast<std::uint8_t>(kProductId >> 8);
      desc[12] = static_cast<std::uint8_t>(s_.bcdDevice);
      desc[13] = static_cast<std::uint8_t>(s_.bcdDevice >> 8);
      // A request for fewer than 18 bytes gets only the first wLength bytes of the descriptor.
      const std::uint32_t n = s.wLength < 18 ? s.wLength : 18;
      std::memcpy(data, desc, n);
      moved = n;
      status = 0;
    } else {
      status = kErrPipe;
    }
    // The short-read fault applies only to successful IN transfers that moved data: a 1-byte read
    // becomes 0 bytes and a 48-byte meter read becomes 47. Writes and empty reads leave the count
    // untouched.
    if (status == 0 && isIn && shortNext_ > 0 && moved > 0) {
      --shortNext_;
      --moved;
    }
  }
  // Runs after the transfer's status is settled; the bus's hook only posts the removal, so this
  // transfer still returns its own status.
  if (restart) restart();
  return status;
}

int EmulatedK5Pro::vendorWrite(const ControlSetup& s, const std::uint8_t* data) {
  // wValue's high byte selects input (1) or output (0) and its low byte the 1-based channel:
  // 0x0102 is input 2 and 0x0004 is output 4.
  const std::uint8_t hiB = s.wValue >> 8, lo = s.wValue & 0xFF;
  // A write without a data stage stalls before data[0] is read.
  if (s.wLength < 1) return kErrPipe;
  const std::uint8_t b = data[0];
  switch (s.wIndex) {
    case 0x0000:  // volume, complemented on the wire
      if (hiB == 1 && lo >= 1 && lo <= 2) {
        // Stored as the complement of the wire byte: a wire 0xB2 is stored as 0x4D (77), and
        // vendorRead complements it back.
        s_.inputVolume[lo - 1] = static_cast<std::uint8_t>(~b);
        return 0;
      }
      if (hiB == 0 && lo >= 1 && lo <= 4) {
        s_.outputVolume[lo - 1] = static_cast<std::uint8_t>(~b);
        return 0;
      }
      return kErrPipe;
    case 0x0001:
      if (hiB == 1 && lo >= 1 && lo <= 2) {
        // Mute, phantom and hi are normalised: any nonzero byte is stored as 1.
        s_.inputMute[lo - 1] = b ? 1 : 0;
        return 0;
      }
      if (hiB == 0 && lo >= 1 && lo <= 4) {
        s_.outputMute[lo - 1] = b ? 1 : 0;
        return 0;
      }
      return kErrPipe;
    case 0x0002:
      // This case uses the whole wValue as the 1-based input, so 0x0101 stalls here although the
      // volume and mute cases accept it.
      if (s.wValue < 1 || s.wValue > 2) return kErrPipe;
      s_.phantom[s.wValue - 1] = b ? 1 : 0;
      return 0;
    case 0x0004:
      if (s.wValue != 1) return kErrPipe;
      s_.hi = b ? 1 : 0;
      return 0;
    case 0x000C: {
      // SetDspParam carries four address bytes (feature, channel, function, no) followed by a
      // native-order float; any other length stalls.
      if (s.wLength != 8) return kErrPipe;
      float v;
      std::memcpy(&v, data + 4, 4);
      const int off = dspImageOffset(data[0], data[1], data[2], data[3]);
      if (off < 0) return kErrPipe;
      // Offset 268 is the only u32 field: the float is reduced to 0 or 1, so 0.5 is stored as 1.
      if (off == 268) {  // TrackMono is an integer flag
        const std::uint32_t flag = v != 0.0f ? 1 : 0;
        std::memcpy(&s_.dspImage[off], &flag, 4);
      } else {
        std::memcpy(&s_.dspImage[off], &v, 4);
      }
      return 0;
    }
    case 0x000D:
      if (s.wValue == 1) {
        s_.dspEditing = b;
        return 0;
      }
      if (s.wValue == 0) {
        // wValue 0 copies the live image into the stored one, which completeRestart restores and
        // save persists; wValue 1 only records the editing byte.
        s_.dspStored = s_.dspImage;
        return 0;
      }
      return kErrPipe;
    // btEnable and backupState take the raw byte with no check of wValue.
    case 0x0017: s_.btEnable = b; return 0;
    case 0x0066: s_.backupState = b; return 0;
    case 0x0083:
      // Only modes 1..4 are accepted; the new mode waits in pendingMode, and reads keep returning
      // firmwareMode until completeRestart.
      if (b < 1 || b > 4) return kErrPipe;
      s_.pendingMode = b;
      return 0;
    default: return kErrPipe;
  }
}

int EmulatedK5Pro::vendorRead(const ControlSetup& s, std::uint8_t* data, std::uint32_t& moved) {
  const std::uint8_t hiB = s.wValue >> 8, lo = s.wValue & 0xFF;
  // Answers a one-byte read; a zero-length request stalls instead of reporting success with
  // nothing moved.
  auto one = [&](std::uint8_t v) {
    if (s.wLength < 1) return kErrPipe;
    data[0] = v;
    moved = 1;
    return 0;
  };
  switch (s.wIndex) {
    case 0x0000:
      if (hiB == 1 && lo >= 1 && lo <= 2) return one(static_cast<std::uint8_t>(~s_.inputVolume[lo - 1]));
      if (hiB == 0 && lo >= 1 && lo <= 4) return one(static_cast<std::uint8_t>(~s_.outputVolume[lo - 1]));
      return kErrPipe;
    case 0x0001:
      if (hiB == 1 && lo >= 1 && lo <= 2) return one(s_.inputMute[lo - 1]);
      if (hiB == 0 && lo >= 1 && lo <= 4) return one(s_.outputMute[lo - 1]);
      return kErrPipe;
    case 0x0002:
      if (s.wValue < 1 || s.wValue > 2) return kErrPipe;
      return one(s_.phantom[s.wValue - 1]);
    case 0x0003: {
      // Returns the four serial bytes, truncated to wLength; a zero-length read here succeeds with
      // nothing moved, unlike one().
      const std::uint32_t n = s.wLength < 4 ? s.wLength : 4;
      std::memcpy(data, s_.serial.data(), n);
      moved = n;
      return 0;
    }
    case 0x0004: return s.wValue == 1 ? one(s_.hi) : kErrPipe;
    case 0x000C: {
      // Block 0x85 sub 0 is generated on each read and is not stored in the image.
      if (hiB == 0x85 && lo == 0) {
        std::uint8_t meters[48];
        meterBlock(meters);
        const std::uint32_t n = s.wLength < 48 ? s.wLength : 48;
        std::memcpy(data, meters, n);
        moved = n;
        return 0;
      }
      for (const Block& b : kBlocks) {
        if (b.block == hiB && b.sub == lo) {
          // Each slice is truncated to wLength, and a longer request still moves only the slice's
          // length.
          const std::uint32_t n = s.wLength < b.length ? s.wLength : static_cast<std::uint32_t>(b.length);
          std::memcpy(data, &s_.dspImage[b.offset], n);
          moved = n;
          return 0;
        }
      }
      return kErrPipe;
    }
    // wIndex 0x0014 reports btEnable as 0 or 1, while 0x0017 returns the raw stored byte.
    case 0x0014: return one(s_.btEnable ? 1 : 0);
    case 0x0016:
      if (s.wLength < 2) return kErrPipe;
      data[0] = 0x12;
      data[1] = 0x34;
      moved = 2;
      return 0;
    case 0x0017: return one(s_.btEnable);
    case 0x0066: return one(s_.backupState);
    case 0x0067: return s.wValue == 1 ? one(s_.otg) : kErrPipe;
    case 0x0083: return one(s_.firmwareMode);
    default: return kErrPipe;
  }
}

void EmulatedK5Pro::meterBlock(std::uint8_t* out) const {
  // Slowly moving levels, different per meter, so a live display visibly moves.
  using namespace std::chrono;
  // Uses seconds from the steady clock, so reads in quick succession give continuous levels.
  const double t = duration<double>(steady_clock::now().time_since_epoch()).count();
  for (int i = 0; i < 12; ++i) {
    // Each meter i gets its own rate and phase; the sum stays within 0..0.5, and the clamp holds
    // any value below 0 at 0.
    const double level = 0.25 + 0.2 * std::sin(t * (1.3 + 0.37 * i) + i) + 0.05 * std::sin(t * 11.0 + 3 * i);
    const float v = static_cast<float>(level < 0 ? 0 : level);
    std::memcpy(out + 4 * i, &v, 4);
  }
}

bool EmulatedK5Pro::save(const std::string& path, std::string& error) const {
  // Works on a locked copy, so building the JSON and writing the file happen without holding the
  // mutex. dspEditing is not written, so a later load starts it at 0.
  EmulatedState s = state();
  nlohmann::json j;
  j["inputVolume"] = s.inputVolume;
  j["outputVolume"] = s.outputVolume;
  j["inputMute"] = s.inputMute;
  j["outputMute"] = s.outputMute;
  j["phantom"] = s.phantom;
  j["hi"] = s.hi;
  j["otg"] = s.otg;
  j["serial"] = toHex(s.serial.data(), 4);
  j["bcdDevice"] = s.bcdDevice;
  j["productName"] = s.productName;
  j["firmwareMode"] = s.firmwareMode;
  j["pendingMode"] = s.pendingMode;
  j["btEnable"] = s.btEnable;
  j["backupState"] = s.backupState;
  j["dspImage"] = toHex(s.dspImage.data(), 284);
  j["dspStored"] = toHex(s.dspStored.data(), 284);
  std::error_code ec;
  const std::filesystem::path p(path);
  // The directory error is not checked; only replaceFileWhole's result decides the return value.
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
  // Whole or not at all, through a temporary of its own: two demo runs at once or a full
  // disk keep the old state readable. Text that is not UTF-8 is stored replaced.
  const std::string text = j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::string reason;
  if (!replaceFileWhole(path, text, reason)) {
    error = "cannot write " + path + ": " + reason;
    return false;
  }
  return true;
}

bool EmulatedK5Pro::load(const std::string& path, std::string& error) {
  std::ifstream in(path);
  // Any file that cannot be opened returns true without touching the current state.
  if (!in) return true;  // no state yet: factory state
  EmulatedState s;
  // Keys absent from the file keep EmulatedState's defaults and the factory image.
  s.dspImage = factoryDspImage();
  s.dspStored = s.dspImage;
  try {
    const auto j = nlohmann::json::parse(in);
    if (!j.is_object()) throw std::runtime_error("not a JSON object");
    // Each array must have exactly the state's length, with every entry in 0..max. Otherwise it
    // throws, and so does get<int> on a non-number; both are caught below.
    auto byteArray = [&](const char* key, auto& arr, int max) {
      if (!j.contains(key)) return;
      const auto& a = j.at(key);
      if (!a.is_array() || a.size() != arr.size()) throw std::runtime_error(std::string("bad ") + key);
      for (std::size_t i = 0; i < arr.size(); ++i) {
        const int v = a[i].get<int>();
        if (v < 0 || v > max) throw std::runtime_error(std::string("bad ") + key);
        arr[i] = static_cast<std::uint8_t>(v);
      }
    };
    auto byte = [&](const char* key, std::uint8_t& b, int min, int max) {
      if (!j.contains(key)) return;
      const int v = j.at(key).get<int>();
      if (v < min || v > max) throw std::runtime_error(std::string("bad ") + key);
      b = static_cast<std::uint8_t>(v);
    };
    byteArray("inputVolume", s.inputVolume, 255);
    byteArray("outputVolume", s.outputVolume, 255);
    byteArray("inputMute", s.inputMute, 1);
    byteArray("outputMute", s.outputMute, 1);
    byteArray("phantom", s.phantom, 1);
    byte("hi", s.hi, 0, 1);
    byte("otg", s.otg, 0, 1);
    byte("firmwareMode", s.firmwareMode, 1, 4);
    byte("pendingMode", s.pendingMode, 0, 4);
    byte("btEnable", s.btEnable, 0, 255);
    byte("backupState", s.backupState, 0, 255);
    // Hex fields must decode to exactly their byte count: 8 digits for the serial and 568 for each
    // DSP image.
    if (j.contains("serial") && !fromHex(j.at("serial").get<std::string>(), s.serial.data(), 4))
      throw std::runtime_error("bad serial");
    if (j.contains("bcdDevice")) s.bcdDevice = j.at("bcdDevice").get<std::uint16_t>();
    if (j.contains("productName")) s.productName = j.at("productName").get<std::string>();
    if (j.contains("dspImage") && !fromHex(j.at("dspImage").get<std::string>(), s.dspImage.data(), 284))
      throw std::runtime_error("bad dspImage");
    if (j.contains("dspStored") && !fromHex(j.at("dspStored").get<std::string>(), s.dspStored.data(), 284))
      throw std::runtime_error("bad dspStored");
  } catch (const std::exception& e) {
    error = "demo device state " + path + " is unreadable (" + e.what() + "); reset it with 'k5ctl --demo reset'";
    return false;
  }
  // The state is replaced only after every field has passed validation, so an unreadable file
  // leaves the device unchanged. A pending mode is then applied by completeRestart, which also
  // replaces the loaded dspImage with dspStored.
  setState(s);
  // A mode change written in an earlier run: the unit has restarted since.
  if (s.pendingMode != 0) completeRestart();
  return true;
}

}  // namespace k5
