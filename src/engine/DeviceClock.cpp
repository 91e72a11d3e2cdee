#include "engine/DeviceClock.h"

#include <algorithm>

namespace k5 {

namespace {
constexpr double kTwoPi = 6.283185307179586476925286766559;
}

void DeviceClock::reset() noexcept { resetRequested_.store(true, std::memory_order_release); }

void DeviceClock::update(double hostTime, double position, double nominalRate) noexcept {
  if (!std::isfinite(hostTime) || !std::isfinite(position)) return;
  if (resetRequested_.exchange(false, std::memory_order_acq_rel)) started_ = false;
  const double dp = position - pRef_;
  double predicted = 0, error = 0;
  if (started_ && dp > 0) {
    predicted = tRef_ + dp * spf_;
    error = hostTime - predicted;
  }
  bool restart = !started_ || !(dp > 0) || std::abs(error) > kRestartError;
  // Half this cycle's own length: the reference stays behind while cycles are left out.
  const double cycle = (position - lastPosition_) * spf_;
  lastPosition_ = position;
  if (!restart && std::abs(error) > std::max(0.5 * cycle, kSmallestSuspectError)) {
    const int sign = error > 0 ? 1 : -1;
    if (sign != suspectSign_) {
      suspectSameWay_ = 0;
      suspectSum_ = 0;
    }
    ++suspectSameWay_;
    suspectSum_ += error;
    suspectSign_ = sign;
    ++suspectRun_;
    if (suspectRun_ >= kLongestSuspectRun) {
      restart = true;
    } else if (suspectSameWay_ >= kSuspectCyclesToRestart) {
      // The position moved against the time: the phase moves by the mean offset of the
      // cycles that showed it (their jitter averaged), the measured rate and the loop's
      // bandwidth stay, and this cycle is taken as usual.
      tRef_ += suspectSum_ / suspectSameWay_;
      predicted = tRef_ + dp * spf_;
      error = hostTime - predicted;
    } else {
      return;
    }
  }
  suspectRun_ = suspectSameWay_ = suspectSign_ = 0;
  suspectSum_ = 0;
  if (restart) {
    // Seed (or start over): a period already measured is kept, since a restarted clock
    // runs at the rate it ran at before.
    if (!(spf_ > 0)) {
      if (!(nominalRate > 0) || !std::isfinite(nominalRate)) return;
      spf_ = 1.0 / nominalRate;
    }
    tRef_ = hostTime;
    pRef_ = position;
    elapsed_ = 0;
    started_ = true;
    updates_.store(0, std::memory_order_relaxed);
    published_.store({tRef_, pRef_, spf_});
    return;
  }
  // Second-order loop: the filtered time of this position moves a fraction b of the way
  // to the measured one, the period by c of the error per frame (critically damped at
  // ζ = 0.707 for the bandwidth of this step).
  const double span = dp * spf_;
  elapsed_ += span;
  const double bandwidth = std::clamp(0.5 / elapsed_, kBandwidth, kStartBandwidth);
  // Long cycles (large quanta) at the start bandwidth would make the loop ring.
  const double omega = std::min(kTwoPi * bandwidth * span, 0.5);
  const double b = std::sqrt(2.0) * omega, c = omega * omega;
  tRef_ = predicted + b * error;
  pRef_ = position;
  const double next = spf_ + c * error / dp;
  if (next > 0.5 * spf_ && next < 2.0 * spf_) spf_ = next;
  updates_.fetch_add(1, std::memory_order_relaxed);
  published_.store({tRef_, pRef_, spf_});
}

std::optional<DeviceClock::Estimate> DeviceClock::estimate() const noexcept {
  auto v = published_.load();
  if (!v || !((*v)[2] > 0)) return std::nullopt;
  return Estimate{(*v)[0], (*v)[1], (*v)[2]};
}

}  // namespace k5
