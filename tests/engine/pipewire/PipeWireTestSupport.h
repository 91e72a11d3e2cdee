#pragma once
// Pieces shared by the PipeWire backend's tests and its benchmark: child processes that
// die with their parent, command output, 32-bit float WAV files, a tap on a device's
// channels inside the program and the figures of a recorded tone.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/AudioHardware.h"
#include "engine/backends/sim/TimeCode.h"

namespace k5pwtest {

// The interface's stand-in nodes in the private daemon's configuration (k5-test-pipewire.conf).
inline constexpr const char* kInterfaceSink = "alsa_output.usb-ZEL_K5_Pro-00.pro-output-0";
inline constexpr const char* kInterfaceSource = "alsa_input.usb-ZEL_K5_Pro-00.pro-input-0";

// A child process that dies with the test, whatever happens to the test.
class Child {
 public:
  explicit Child(std::vector<std::string> argv, const std::string& stdoutFile = "") {
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (!stdoutFile.empty()) freopen(stdoutFile.c_str(), "w", stdout);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // SIGINT (clients finish their files), then the exit status.
  int interrupt() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGINT);
    return wait();
  }
  int wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
};

inline std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// --- WAV files (32-bit float) -------------------------------------------------------------
inline void writeWav(const std::string& path, std::uint32_t channels, std::uint32_t rate,
                     const std::vector<float>& interleaved) {
  std::ofstream f(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  const std::uint32_t bytes = static_cast<std::uint32_t>(interleaved.size() * 4);
  f.write("RIFF", 4);
  u32(36 + bytes);
  f.write("WAVEfmt ", 8);
  u32(16);
  u16(3);
  u16(static_cast<std::uint16_t>(channels));
  u32(rate);
  u32(rate * channels * 4);
  u16(static_cast<std::uint16_t>(channels * 4));
  u16(32);
  f.write("data", 4);
  u32(bytes);
  f.write(reinterpret_cast<const char*>(interleaved.data()), bytes);
}

struct Wav {
  std::uint32_t channels = 0, rate = 0;
  std::vector<float> data;  // interleaved
  std::vector<float> channel(std::uint32_t c) const {
    std::vector<float> out;
    for (std::size_t i = c; i < data.size(); i += channels) out.push_back(data[i]);
    return out;
  }
};

// Reads a float WAV (plain or extensible); a data chunk whose size was never written
// runs to the end of the file.
inline std::optional<Wav> readWav(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) || std::memcmp(b.data() + 8, "WAVE", 4)) return std::nullopt;
  Wav w;
  std::uint16_t bits = 0;
  for (std::size_t pos = 12; pos + 8 <= b.size();) {
    std::uint32_t size;
    std::memcpy(&size, b.data() + pos + 4, 4);
    const std::size_t body = pos + 8;
    if (!std::memcmp(b.data() + pos, "fmt ", 4) && body + 16 <= b.size()) {
      std::uint16_t ch;
      std::memcpy(&ch, b.data() + body + 2, 2);
      std::memcpy(&w.rate, b.data() + body + 4, 4);
      std::memcpy(&bits, b.data() + body + 14, 2);
      w.channels = ch;
    } else if (!std::memcmp(b.data() + pos, "data", 4)) {
      std::size_t n = std::min<std::size_t>(size, b.size() - body);
      if (size == 0 || size == 0xFFFFFFFF) n = b.size() - body;
      if (bits != 32 || w.channels == 0) return std::nullopt;
      w.data.resize(n / 4);
      std::memcpy(w.data.data(), b.data() + body, w.data.size() * 4);
      return w;
    }
    pos = body + size + (size & 1);
  }
  return std::nullopt;
}

// --- cycles a driver stumbled on ------------------------------------------------------------
// A driver's cycles as its profiler reports them, one record a cycle (a record may come
// more than once; a cycle counts once): whether the cycle began more than `slack` seconds
// later than due, or its position skipped ahead of where the cycle before ended (the driver
// went on without running the graph for a while, whatever the timing of its signals said).
// A timer-driven driver arms its timer before the graph takes a new quantum: the wait before
// a cycle is the period of the cycle two before, so that the first two cycles of a new
// quantum each come one old period after the cycle before. After 8192 frames, two cycles of
// 256 come 170 ms apart on time; after 256 frames, a cycle of 1024 that came 10 ms late is
// late although it came before a period of 1024.
class DriverCycles {
 public:
  explicit DriverCycles(double slack = 0.5e-3) : slack_(slack) {}
  // A record of `driver`'s cycle at `position`, `duration` frames of `secondsPerFrame`,
  // signalled at `signal` ns, the cycle before at `previousSignal` ns.
  bool stumbled(std::int32_t driver, std::int64_t position, std::int64_t duration, double secondsPerFrame,
                std::int64_t previousSignal, std::int64_t signal) {
    Driver& d = drivers_[driver];
    if (!d.seen || position != d.position) {
      d.counted = false;
      const bool jumped = d.seen && position > d.position + d.duration;
      d.twoBefore = d.seen ? d.before : duration;
      d.before = d.seen ? d.duration : duration;
      d.seen = true;
      d.position = position;
      d.duration = duration;
      if (jumped) return d.counted = true;
    }
    if (d.counted || !(secondsPerFrame > 0) || duration <= 0 || previousSignal <= 0 || signal <= previousSignal)
      return false;
    const double period = static_cast<double>(d.twoBefore) * secondsPerFrame;
    d.counted = static_cast<double>(signal - previousSignal) * 1e-9 > period + slack_;
    return d.counted;
  }

 private:
  struct Driver {
    bool seen = false, counted = false;
    std::int64_t position = 0, duration = 0;  // the newest cycle
    std::int64_t before = 0, twoBefore = 0;   // the sizes of the two cycles before it
  };
  double slack_;
  std::map<std::int32_t, Driver> drivers_;
};

// --- a tap inside the program --------------------------------------------------------------
// An I/O client of a device, started after the engine's units, so that it sees one input
// channel as the device's filter received it and one output channel as the units left it:
// what came in from the graph and what the engine sent back. Both are laid out on the
// device's clock from the tap's first cycle on: a cycle the graph ran without calling the
// device (its clock moved on) stays a gap of zeros in both, at its time. Real-time
// thread: copies into buffers sized beforehand, nothing else.
class DeviceTap : public k5::IoClient {
 public:
  DeviceTap(std::uint32_t inChannel, std::uint32_t outChannel, double seconds, double rate = 48000)
      : inChannel_(inChannel),
        outChannel_(outChannel),
        in_(static_cast<std::size_t>(seconds * rate)),
        out_(in_.size()),
        quanta_(in_.size() / 32) {}
  void ioCycle(double sampleTime, std::uint32_t frames, const float* const* in, std::uint32_t inCount,
               float* const* out, std::uint32_t outCount) noexcept override {
    if (origin_ < 0) origin_ = sampleTime;
    if (expected_ >= 0 && sampleTime != expected_) {
      const long k = positionJumps_.load(std::memory_order_relaxed);
      if (k < static_cast<long>(holes_.size()))
        holes_[static_cast<std::size_t>(k)] = {expected_ - origin_, sampleTime - origin_};
      positionJumps_.store(k + 1, std::memory_order_release);
    }
    expected_ = sampleTime + frames;
    const double offset = sampleTime - origin_;
    if (offset >= 0 && offset < static_cast<double>(in_.size())) {
      const auto at = static_cast<std::size_t>(offset);
      const std::size_t n = std::min<std::size_t>(frames, in_.size() - at);
      if (inChannel_ < inCount) std::copy_n(in[inChannel_], n, in_.data() + at);
      if (outChannel_ < outCount) std::copy_n(out[outChannel_], n, out_.data() + at);
      size_.store(std::max(size_.load(std::memory_order_relaxed), at + n), std::memory_order_release);
    }
    const std::size_t cycle = cycles_.load(std::memory_order_relaxed);
    if (cycle < quanta_.size()) quanta_[cycle] = frames;
    if (frames != lastFrames_ && lastFrames_ != 0) {
      const long k = changes_.load(std::memory_order_relaxed);
      if (k < static_cast<long>(changedAt_.size())) changedAt_[static_cast<std::size_t>(k)] = sampleTime - origin_;
      changes_.store(k + 1, std::memory_order_release);
    }
    lastFrames_ = frames;
    cycles_.store(cycle + 1, std::memory_order_release);
  }
  // Read once the tap no longer runs (after stopIo).
  std::vector<float> input() const { return {in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(size_.load())}; }
  std::vector<float> output() const { return {out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(size_.load())}; }
  // Cycle sizes in the order the cycles ran.
  std::vector<std::uint32_t> quanta() const {
    const std::size_t n = std::min(cycles_.load(), quanta_.size());
    return {quanta_.begin(), quanta_.begin() + static_cast<std::ptrdiff_t>(n)};
  }
  // Frames laid out so far.
  std::size_t frames() const { return size_.load(std::memory_order_acquire); }
  // The device position of the first frame laid out (read once the tap no longer runs).
  double origin() const { return origin_; }
  // Where the cycle size changed.
  std::vector<double> quantumChanges() const {
    const auto n = std::min<std::size_t>(static_cast<std::size_t>(changes_.load()), changedAt_.size());
    return {changedAt_.begin(), changedAt_.begin() + static_cast<std::ptrdiff_t>(n)};
  }
  // Where the gaps the graph left begin and end.
  std::vector<std::pair<double, double>> holes() const {
    const auto n = std::min<std::size_t>(static_cast<std::size_t>(positionJumps_.load()), holes_.size());
    return {holes_.begin(), holes_.begin() + static_cast<std::ptrdiff_t>(n)};
  }
  // Cycles whose clock position was not where the one before ended: the graph ran
  // cycles without this device, or its clock jumped.
  long positionJumps() const { return positionJumps_.load(); }
  // Breaks in `output` (positions from breaksOf) that are the engine's own: neither a
  // break of the input at most one of `leads` earlier (the margin and what the
  // variable-speed stage holds; around a stumble of the graph a break of the input may
  // show up sooner) nor the edges of a gap the graph left explain them.
  std::vector<std::size_t> ownBreaks(const std::vector<std::size_t>& outBreaks,
                                     const std::vector<std::size_t>& inBreaks, const std::vector<double>& leads) const {
    auto near = [](double a, double b) { return std::abs(a - b) < 600; };
    const double longest = leads.empty() ? 0.0 : *std::max_element(leads.begin(), leads.end());
    const std::size_t holes = std::min<std::size_t>(static_cast<std::size_t>(positionJumps_.load()), holes_.size());
    std::vector<std::size_t> own;
    for (std::size_t at : outBreaks) {
      const double p = static_cast<double>(at);
      bool explained = false;
      for (std::size_t h = 0; h < holes && !explained; ++h) {
        for (double lead : leads)
          explained = explained || near(p, holes_[h].first) || near(p, holes_[h].second) ||
                      near(p - lead, holes_[h].first) || near(p - lead, holes_[h].second);
      }
      for (std::size_t b : inBreaks) {
        const double d = p - static_cast<double>(b);
        explained = explained || (d > -600 && d < longest + 600);
      }
      if (!explained) own.push_back(at);
    }
    return own;
  }

 private:
  std::uint32_t inChannel_, outChannel_;
  std::vector<float> in_, out_;
  std::vector<std::uint32_t> quanta_;
  std::atomic<std::size_t> size_{0}, cycles_{0};
  std::atomic<long> positionJumps_{0};
  std::array<std::pair<double, double>, 256> holes_{};  // where each gap begins and ends
  std::atomic<long> changes_{0};
  std::array<double, 256> changedAt_{};
  std::uint32_t lastFrames_ = 0;
  double origin_ = -1, expected_ = -1;
};

// --- the figures of a recorded tone -----------------------------------------------------
// A least-squares fit of a·cos + b·sin + c to n samples; with `slope`, also t·cos and t·sin
// (t from −½ to ½ over the window), whose share gives the frequency error. Sines come from
// a rotation, so a window costs a few multiplications per sample.
struct SineFit {
  double a = 0, b = 0, c = 0, p = 0, q = 0;
  double residual = 0, tone = 0;
};
inline SineFit fitSine(const float* x, std::size_t n, double w, bool slope) {
  const int k = slope ? 5 : 3;
  double m[5][6] = {};
  const double mid = (static_cast<double>(n) - 1) / 2;
  auto basis = [&](std::size_t i, double cw, double sw, double* f) {
    const double t = (static_cast<double>(i) - mid) / static_cast<double>(n);
    f[0] = cw, f[1] = sw, f[2] = 1, f[3] = t * cw, f[4] = t * sw;
  };
  auto rotate = [&](auto&& visit) {
    const double c0 = std::cos(w), s0 = std::sin(w);
    double cw = std::cos(-w * mid), sw = std::sin(-w * mid);
    for (std::size_t i = 0; i < n; ++i) {
      visit(i, cw, sw);
      const double nc = cw * c0 - sw * s0;
      sw = sw * c0 + cw * s0;
      cw = nc;
    }
  };
  rotate([&](std::size_t i, double cw, double sw) {
    double f[5];
    basis(i, cw, sw, f);
    for (int r = 0; r < k; ++r) {
      for (int col = 0; col < k; ++col) m[r][col] += f[r] * f[col];
      m[r][5] += f[r] * x[i];
    }
  });
  // Gauss-Jordan with partial pivoting on the normal equations.
  for (int col = 0; col < k; ++col) {
    int pivot = col;
    for (int r = col + 1; r < k; ++r)
      if (std::abs(m[r][col]) > std::abs(m[pivot][col])) pivot = r;
    std::swap(m[col], m[pivot]);
    if (m[col][col] == 0) return {};
    for (int r = 0; r < k; ++r) {
      if (r == col) continue;
      const double f = m[r][col] / m[col][col];
      for (int j = col; j < 6; ++j) m[r][j] -= f * m[col][j];
    }
  }
  SineFit s;
  double* sol[5] = {&s.a, &s.b, &s.c, &s.p, &s.q};
  for (int r = 0; r < k; ++r) *sol[r] = m[r][5] / m[r][r];
  rotate([&](std::size_t i, double cw, double sw) {
    double f[5];
    basis(i, cw, sw, f);
    const double tone = s.a * f[0] + s.b * f[1];
    double e = x[i] - tone - s.c;
    if (slope) e -= s.p * f[3] + s.q * f[4];
    s.residual += e * e;
    s.tone += tone * tone;
  });
  return s;
}

// The frequency (radians per sample) of the tone in a window, from `w` within a few
// hundred ppm, and its noise and distortion against the fitted sine, in dB.
struct WindowFigures {
  double w = 0, thdnDb = 0;
};
inline WindowFigures fitWindow(const float* x, std::size_t n, double w) {
  for (int pass = 0; pass < 3; ++pass) {
    // a·cos(w·t) + b·sin(w·t) at w + δ gains δ·t·(b·cos − a·sin) over the window.
    const SineFit s = fitSine(x, n, w, true);
    const double power = s.a * s.a + s.b * s.b;
    if (!(power > 0)) return {w, 0.0};
    const double delta = (s.p * s.b - s.q * s.a) / (power * static_cast<double>(n));
    if (!std::isfinite(delta) || std::abs(delta) > 0.01 * w) return {w, 0.0};
    w += delta;
  }
  const SineFit s = fitSine(x, n, w, false);
  return {w, s.tone > 0 ? 10 * std::log10(std::max(s.residual, 1e-30) / s.tone) : 0.0};
}

struct ToneFigures {
  std::size_t start = 0;                     // first sample of the tone
  std::size_t frames = 0;                    // analysed
  double medianThdnDb = 0, worstThdnDb = 0;  // over 100 ms windows
  double frequencyPpm = 0;                   // mean of the clean windows' frequencies, against the nominal
  double worstWindowPpm = 0;                 // the clean window furthest from the nominal
  int windows = 0, cleanWindows = 0;
  int dropouts = 0;  // 10 ms blocks without the tone
  int glitches = 0;  // places where the signal leaves its sine (gaps, jumps, lost frames)
  bool complete() const { return windows > 0; }
  std::string text() const {
    char t[300];
    std::snprintf(t, sizeof t,
                  "%.3f ppm (clean windows %d of %d, furthest %.3f ppm), THD+N median %.1f dB worst %.1f dB, %d "
                  "dropouts, %d glitches",
                  frequencyPpm, cleanWindows, windows, worstWindowPpm, medianThdnDb, worstThdnDb, dropouts, glitches);
    return t;
  }
};

// First index whose magnitude reaches `threshold`; size() when none.
inline std::size_t firstAbove(const std::vector<float>& x, float threshold, std::size_t from = 0) {
  for (std::size_t i = from; i < x.size(); ++i)
    if (std::abs(x[i]) >= threshold) return i;
  return x.size();
}

// Where a tone of `frequency` Hz breaks within [from, to): gaps, jumps, lost frames. A sine
// obeys x[i+1] = 2·cos(w)·x[i] − x[i−1]; a break leaves a residual of about the amplitude,
// a pitch off by the whole ±0.2 % band less than 1e-4. Breaks within 10 ms are one. A tone
// that resumes after silence is a break too, even where it resumes at a zero crossing
// (there the recurrence cannot see it, while the same step after a filter can).
inline std::vector<std::size_t> breaksOf(const std::vector<float>& x, double frequency, std::size_t from,
                                         std::size_t to, double rate = 48000) {
  std::vector<std::size_t> at;
  const double c = 2 * std::cos(2 * M_PI * frequency / rate);
  const auto merge = static_cast<std::size_t>(rate / 100);
  std::size_t last = 0;
  for (std::size_t i = std::max<std::size_t>(from, 1); i + 1 < std::min(to, x.size()); ++i) {
    const bool resumes = x[i - 1] == 0.0f && x[i] == 0.0f && x[i + 1] != 0.0f;
    if (!resumes && std::abs(x[i + 1] - c * x[i] + x[i - 1]) <= 1e-3) continue;
    if (at.empty() || i > last + merge) at.push_back(i);
    last = i;
  }
  return at;
}

// Figures of a tone of `frequency` Hz (amplitude about 0.5) over `seconds`, from `skip`
// seconds after it begins: what a listener hears as distortion (the THD+N of each 100 ms
// window: the median and the worst), its pitch, blocks where it is missing and places
// where it breaks. Incomplete when the recording is shorter.
inline ToneFigures toneFigures(const std::vector<float>& x, double frequency, double seconds, double rate = 48000,
                               double skip = 0.5) {
  ToneFigures f;
  f.start = firstAbove(x, 0.05f);
  const std::size_t from = f.start + static_cast<std::size_t>(skip * rate);
  const std::size_t window = static_cast<std::size_t>(rate / 10), n = static_cast<std::size_t>(seconds * rate);
  if (f.start == x.size() || from + n > x.size()) return f;
  f.frames = n;
  const double w0 = 2 * M_PI * frequency / rate;
  std::vector<double> thdn;
  double sum = 0;
  for (std::size_t at = from; at + window <= from + n; at += window) {
    const WindowFigures wf = fitWindow(x.data() + at, window, w0);
    thdn.push_back(wf.thdnDb);
    // A window with a gap or a jump in it says nothing about the pitch.
    if (wf.thdnDb < -60) {
      const double ppm = (wf.w / w0 - 1) * 1e6;
      sum += ppm;
      if (std::abs(ppm) > std::abs(f.worstWindowPpm)) f.worstWindowPpm = ppm;
      ++f.cleanWindows;
    }
  }
  f.windows = static_cast<int>(thdn.size());
  std::sort(thdn.begin(), thdn.end());
  f.medianThdnDb = thdn[thdn.size() / 2];
  f.worstThdnDb = thdn.back();
  f.frequencyPpm = f.cleanWindows ? sum / f.cleanWindows : 0.0;
  const std::size_t block = static_cast<std::size_t>(rate / 100);
  for (std::size_t at = from; at + block <= from + n; at += block) {
    double e = 0;
    for (std::size_t i = at; i < at + block; ++i) e += double(x[i]) * x[i];
    if (std::sqrt(e / static_cast<double>(block)) < 0.1) ++f.dropouts;
  }
  f.glitches = static_cast<int>(breaksOf(x, frequency, from + 1, from + n, rate).size());
  return f;
}

// --- the ground truth of a route through the graph ---------------------------------------
// A file of the time code (frame k carries k::timeCodeSample(k / 48000)) as a device
// received it (`input`, one sample per device position from `inputOrigin`) and as a route
// played it (`output`, from `outputOrigin`, positions of a clock that counts alike: the same
// device, or two devices one driver runs). Every played frame decodes to the file frame it
// carries and that to the position at which the device received it: the route's true
// latency in frames and every stretch played twice, skipped or broken, whatever the
// applications around it did (a stalling player leaves silence at the same latency).
inline k5::RouteTruth playedThroughGraph(const std::vector<float>& input, double inputOrigin,
                                         const std::vector<float>& output, double outputOrigin, std::size_t from = 0,
                                         std::size_t to = 0) {
  std::vector<double> receivedAt(static_cast<std::size_t>(k5::kTimeCodeSteps), std::nan(""));
  for (std::size_t p = 1; p + 1 < input.size(); ++p) {
    const double code = k5::decodeTimeCode(input, p, 1.0, 1.0);
    if (std::isnan(code)) continue;
    const auto k = static_cast<std::size_t>(std::llround(code));
    if (k < receivedAt.size()) receivedAt[k] = inputOrigin + static_cast<double>(p);
  }
  std::vector<double> played(output.size()), source(output.size(), std::nan(""));
  for (std::size_t q = 0; q < output.size(); ++q) {
    played[q] = outputOrigin + static_cast<double>(q);
    const double code = k5::decodeTimeCode(output, q, 1.0, 1.0);
    if (std::isnan(code) || code < 0) continue;
    const auto k = static_cast<std::size_t>(code);
    if (k + 1 >= receivedAt.size() || std::isnan(receivedAt[k]) || std::isnan(receivedAt[k + 1])) continue;
    source[q] = receivedAt[k] + (code - static_cast<double>(k)) * (receivedAt[k + 1] - receivedAt[k]);
  }
  return k5::analysePlayed(played, source, from, to);
}

// The time code on channel 1 of an 8-channel float WAV.
inline void writeTimeCode(const std::string& path, double seconds) {
  const std::uint32_t rate = 48000;
  std::vector<float> code(static_cast<std::size_t>(seconds * rate) * 8, 0.0f);
  for (std::size_t i = 0; i < code.size() / 8; ++i) code[i * 8] = k5::timeCodeSample(static_cast<double>(i) / rate);
  writeWav(path, 8, rate, code);
}

}  // namespace k5pwtest
