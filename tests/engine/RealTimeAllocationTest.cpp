// Counts heap allocations made on the real-time paths: ring store/fetch, the capture
// unit's cycle and the playback units' cycles on a shared bank of stages, with resampling
// stages, a stage copied from the ring (and its hand-overs to the stage and back), idle
// stages and the failure path. The global operator new is replaced for this program only.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "EngineFixture.h"
#include "engine/PlaybackUnit.h"

namespace {
thread_local bool t_counting = false;
std::atomic<long> g_allocations{0};
}  // namespace

void* operator new(std::size_t n) {
  if (t_counting) g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  if (t_counting) g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void* operator new(std::size_t n, std::align_val_t a) {
  if (t_counting) g_allocations.fetch_add(1, std::memory_order_relaxed);
  std::size_t al = static_cast<std::size_t>(a);
  if (void* p = std::aligned_alloc(al, (n + al - 1) / al * al)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

struct Counting {
  Counting() { t_counting = true; }
  ~Counting() { t_counting = false; }
};

class RealTimeAllocationTest : public k5test::EngineFixture {};

TEST_F(RealTimeAllocationTest, RenderPathsDoNotAllocate) {
  makeWorld(2);
  k5::CaptureUnitList list;
  for (std::uint32_t i = 0; i < 14; ++i) list.push_back(std::make_shared<k5::CaptureUnit>(hardware, i));
  for (std::uint32_t i = 0; i < 8; ++i) list.push_back(std::make_shared<k5::CaptureUnit>(null, i));
  auto engines = std::make_shared<const k5::CaptureUnitList>(list);
  // Two outputs of one device on one bank of stages: the first to run a cycle renders the
  // stages, the other mixes what they rendered.
  auto bank = k5::PlaybackUnit::makeStageBank();
  auto out = k5::PlaybackUnit::create(null, engines, 0, unitLayout(), bank);
  auto other = k5::PlaybackUnit::create(null, engines, 1, unitLayout(), bank);
  out->setEnabledSources({true, true, false, true});
  other->setEnabledSources({false, true, false, false, true});
  for (auto* o : {out.get(), other.get()}) {
    o->setIsStart(true);
    o->startPlayout();
  }

  std::vector<std::vector<float>> in(14, std::vector<float>(512, 0.25f));
  std::vector<const float*> inPtr;
  for (auto& v : in) inPtr.push_back(v.data());
  std::vector<std::vector<float>> outBuf(8, std::vector<float>(512, 0.0f));
  std::vector<float*> outPtr;
  for (auto& v : outBuf) outPtr.push_back(v.data());

  k5::CircularBuffer ring(2, 4096);
  std::vector<float> a(256, 1.0f), b(256, 2.0f);
  k5::FixedBufferList<2> blk;
  blk.add(a.data(), 256);
  blk.add(b.data(), 256);

  // The counter is the allocator in use, for this program's code and the libraries' alike
  // (a sanitizer's or another library's operator new would leave it at zero whatever ran).
  g_allocations = 0;
  {
    Counting c;
    k5::CircularBuffer probe(2, 64);     // the engine's own allocation
    std::string text(100, 'x');          // one inside the C++ library
    text.reserve(1000);
  }
  ASSERT_GE(g_allocations.load(), 2) << "the counting operator new is not the one in use";

  std::vector<bool> copying;
  copying.reserve(3);
  g_allocations = 0;
  for (int n = 0; n < 2000; ++n) {
    {
      Counting c;
      for (std::size_t u = 0; u < list.size(); ++u)
        list[u]->ioCycle(n * 256.0, 256, inPtr.data(), u < 14 ? 14 : 8, nullptr, 0);
      if (n % 2 == 0) {
        out->ioCycle(n * 128.0, 512, nullptr, 0, outPtr.data(), 8);
        other->ioCycle(n * 128.0, 512, nullptr, 0, outPtr.data(), 8);
      }
      ring.store(blk.get(), n * 256, n * 256 + 256);
      ring.fetch(blk.get(), n * 256 - 1000, n * 256 - 744);
    }
    if (n % 40 == 0) {
      out->controllerTick();
      other->controllerTick();
    }
    if (n == 1000) out->setEnabledSources({false, true, true});  // a chain switched on mid-run
    // A source on the unit's own device: copied from the ring at a rate of 1, through the
    // stage while its rate is off 1, and copied again.
    if (n == 1200) {
      std::vector<bool> flags(15, false);
      flags[1] = flags[14] = true;
      out->setEnabledSources(flags);
    }
    if (n == 1400) out->setRate(14, 1.001);
    if (n == 1600) out->setRate(14, 1.0);
    if (n == 1300 || n == 1500 || n == 1700) copying.push_back(out->isCopying(14));
  }
  EXPECT_EQ(g_allocations.load(), 0);
  EXPECT_EQ(copying, (std::vector<bool>{true, false, true}));
}

}  // namespace
