#include "engine/CircularBuffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <thread>
#include <vector>

namespace {

using k5::CircularBuffer;
using k5::CircularBufferError;
using k5::FixedBufferList;

// Planar test data: channel c, frame i holds value (c + 1) * 1000 + i + 1 (never 0).
struct Block {
  std::vector<std::vector<float>> ch;
  FixedBufferList<4> list;
  Block(int channels, int frames, float base = 0) {
    ch.resize(channels);
    for (int c = 0; c < channels; ++c) {
      ch[c].resize(frames);
      for (int i = 0; i < frames; ++i) ch[c][i] = base + (c + 1) * 1000 + i + 1;
    }
    for (auto& v : ch) list.add(v.data(), static_cast<std::uint32_t>(v.size()));
  }
  const k5::AudioBufferList* get() { return list.get(); }
};

struct Out {
  std::vector<std::vector<float>> ch;
  FixedBufferList<4> list;
  Out(int channels, int frames, float fill = -7.0f) {
    ch.assign(channels, std::vector<float>(frames, fill));
    for (auto& v : ch) list.add(v.data(), static_cast<std::uint32_t>(v.size()));
  }
  k5::AudioBufferList* get() { return list.get(); }
};

std::pair<std::int64_t, std::int64_t> bounds(const CircularBuffer& b) { return *b.getTimeBounds(); }

TEST(CircularBuffer, NewBufferIsEmptyAtZeroAndReadsSilence) {
  CircularBuffer b(2, 64);
  EXPECT_EQ(bounds(b), std::make_pair(std::int64_t{0}, std::int64_t{0}));
  Out out(2, 16);
  EXPECT_EQ(b.fetch(out.get(), 10, 26), CircularBufferError::noError);
  for (auto& c : out.ch)
    for (float v : c) EXPECT_EQ(v, 0.0f);
}

// The first store into a new buffer, below and beyond the capacity.
TEST(CircularBuffer, FirstStoreSetsRangeAndSilencesWhatLiesBefore) {
  struct Case { std::int64_t t, n; std::int64_t wantStart; };
  for (auto c : {Case{100, 10, 110 - 64}, Case{20, 10, 0}, Case{54, 10, 0}}) {
    CircularBuffer b(2, 64);
    // Dirty the ring first through a backwards store, so silence is really written.
    Block junk(2, 64, 50000);
    b.store(junk.get(), 1000, 1064);
    b.setTimeBounds(0, 0);
    Block blk(2, static_cast<int>(c.n));
    ASSERT_EQ(b.store(blk.get(), c.t, c.t + c.n), CircularBufferError::noError);
    EXPECT_EQ(bounds(b), std::make_pair(c.wantStart, c.t + c.n)) << c.t;
    Out out(2, static_cast<int>(c.t + c.n - c.wantStart));
    ASSERT_EQ(b.fetch(out.get(), c.wantStart, c.t + c.n), CircularBufferError::noError);
    const std::int64_t gap = c.t - c.wantStart;
    for (int ch = 0; ch < 2; ++ch) {
      for (std::int64_t i = 0; i < gap; ++i) EXPECT_EQ(out.ch[ch][i], 0.0f) << "t=" << c.t << " i=" << i;
      for (std::int64_t i = 0; i < c.n; ++i) EXPECT_EQ(out.ch[ch][gap + i], blk.ch[ch][i]);
    }
  }
}

TEST(CircularBuffer, StoreSizes) {
  CircularBuffer b(2, 64);
  Block zero(2, 1);
  EXPECT_EQ(b.store(zero.get(), 5, 5), CircularBufferError::noError);
  EXPECT_EQ(b.timeBounds().counter(), 0) << "a zero-frame store publishes nothing";
  Block big(2, 65);
  EXPECT_EQ(b.store(big.get(), 0, 65), CircularBufferError::tooMuch);
  EXPECT_EQ(bounds(b), std::make_pair(std::int64_t{0}, std::int64_t{0}));

  // Exactly the capacity, starting mid-ring: wraps and fills everything.
  Block full(2, 64);
  ASSERT_EQ(b.store(full.get(), 70, 134), CircularBufferError::noError);
  EXPECT_EQ(bounds(b), std::make_pair(std::int64_t{70}, std::int64_t{134}));
  Out out(2, 64);
  ASSERT_EQ(b.fetch(out.get(), 70, 134), CircularBufferError::noError);
  EXPECT_EQ(out.ch, full.ch);
}

TEST(CircularBuffer, BackwardsStoreDiscardsTheHeldRange) {
  CircularBuffer b(2, 64);
  Block a(2, 16), c(2, 8, 100);
  b.store(a.get(), 100, 116);
  ASSERT_EQ(b.store(c.get(), 110, 118), CircularBufferError::noError);
  EXPECT_EQ(bounds(b), std::make_pair(std::int64_t{110}, std::int64_t{118}));
}

TEST(CircularBuffer, GapIsFilledWithSilenceIncludingAcrossTheWrap) {
  CircularBuffer b(1, 64);
  Block first(1, 40, 0), second(1, 10, 500);
  b.store(first.get(), 0, 40);
  // The gap 40..70 crosses the end of the ring (positions 40..63 and 0..5).
  Block a(1, 20, 900);
  b.store(a.get(), 20, 40);  // backwards: range becomes (20, 40)
  ASSERT_EQ(b.store(second.get(), 70, 80), CircularBufferError::noError);
  EXPECT_EQ(bounds(b), std::make_pair(std::int64_t{20}, std::int64_t{80}));
  Out out(1, 60);
  b.fetch(out.get(), 20, 80);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(out.ch[0][i], a.ch[0][i]);
  for (int i = 20; i < 50; ++i) EXPECT_EQ(out.ch[0][i], 0.0f) << i;
  for (int i = 50; i < 60; ++i) EXPECT_EQ(out.ch[0][i], second.ch[0][i - 50]);
}

TEST(CircularBuffer, FetchEdgesGiveSilenceOutsideTheRange) {
  CircularBuffer b(2, 64);
  Block blk(2, 20);
  b.store(blk.get(), 100, 120);  // range (56, 120): positions before 100 are silence
  struct Case { std::int64_t s, e; int dataFrom, dataTo; };  // list frames holding data
  const Case cases[] = {
      {90, 110, 10, 20},   // overlaps the start of the data
      {110, 130, 0, 10},   // overlaps the end: trailing silence
      {130, 140, 0, 0},    // wholly after
      {0, 10, 0, 0},       // wholly before the range
      {-5, 15, 0, 0},      // negative start reads 0..19, before the range
  };
  for (const auto& c : cases) {
    Out out(2, static_cast<int>(c.e - c.s));
    ASSERT_EQ(b.fetch(out.get(), c.s, c.e), CircularBufferError::noError);
    for (int ch = 0; ch < 2; ++ch)
      for (int i = 0; i < static_cast<int>(c.e - c.s); ++i) {
        bool data = i >= c.dataFrom && i < c.dataTo;
        float want = data ? blk.ch[ch][c.s + i - 100] : 0.0f;
        EXPECT_EQ(out.ch[ch][i], want) << "case " << c.s << ".." << c.e << " frame " << i;
      }
  }
}

TEST(CircularBuffer, NegativeStartReadsTheWindowFromZero) {
  CircularBuffer b(1, 64);
  Block blk(1, 30);
  b.store(blk.get(), 0, 30);
  Out out(1, 10);
  b.fetch(out.get(), -20, -10);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(out.ch[0][i], blk.ch[0][i]);
}

TEST(CircularBuffer, ExtraAndMissingBuffers) {
  CircularBuffer b(2, 64);
  Block one(1, 8);  // fewer buffers than channels: channel 1 gets silence
  b.store(one.get(), 0, 8);
  Out out(3, 8);  // more buffers than channels: the third gets silence
  b.fetch(out.get(), 0, 8);
  EXPECT_EQ(out.ch[0], one.ch[0]);
  EXPECT_EQ(out.ch[1], std::vector<float>(8, 0.0f));
  EXPECT_EQ(out.ch[2], std::vector<float>(8, 0.0f));
}

TEST(CircularBuffer, NullPointersAreSkippedOnBothSides) {
  CircularBuffer b(2, 64);
  Block blk(2, 8);
  b.store(blk.get(), 0, 8);
  // Store with channel 0 null: channel 0 keeps the previous content.
  FixedBufferList<2> partial;
  std::vector<float> ones(8, 1.0f);
  partial.add(nullptr, 8);
  partial.add(ones.data(), 8);
  b.store(partial.get(), 8, 16);
  Out out(2, 16);
  b.fetch(out.get(), 0, 16);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(out.ch[0][8 + i], 0.0f) << "never written, zero from construction";
  EXPECT_EQ(std::vector<float>(out.ch[1].begin() + 8, out.ch[1].end()), ones);
  // Fetch into a null buffer: nothing written, no crash; null list and null buffers too.
  FixedBufferList<2> withNull;
  std::vector<float> dst(8, -1.0f);
  withNull.add(nullptr, 8);
  withNull.add(dst.data(), 8);
  EXPECT_EQ(b.fetch(withNull.get(), 8, 16), CircularBufferError::noError);
  EXPECT_EQ(dst, ones);
  EXPECT_EQ(b.fetch(nullptr, 0, 8), CircularBufferError::noError);
  EXPECT_EQ(b.store(nullptr, 16, 24), CircularBufferError::noError);  // missing list: silence stored
}

TEST(CircularBuffer, ShortSourceBufferLeavesTheRestOfTheRing) {
  CircularBuffer b(1, 64);
  Block blk(1, 8);
  b.store(blk.get(), 0, 8);
  FixedBufferList<1> shortList;
  std::vector<float> three(3, 5.0f);
  shortList.add(three.data(), 3);
  b.store(shortList.get(), 0, 8);  // backwards to 0: range (0, 8), only 3 frames copied
  Out out(1, 8);
  b.fetch(out.get(), 0, 8);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(out.ch[0][i], 5.0f);
  for (int i = 3; i < 8; ++i) EXPECT_EQ(out.ch[0][i], blk.ch[0][i]);
}

TEST(CircularBuffer, UnusableSizeHoldsNothing) {
  for (std::int64_t cap : {std::int64_t{0}, std::int64_t{-5}, std::int64_t{1} << 62}) {
    CircularBuffer b(2, cap);
    Block blk(2, 4);
    EXPECT_EQ(b.store(blk.get(), 0, 4), CircularBufferError::tooMuch) << cap;
    Out out(2, 4);
    EXPECT_EQ(b.fetch(out.get(), 0, 4), CircularBufferError::noError);
    EXPECT_EQ(out.ch[0], std::vector<float>(4, 0.0f));
  }
}

// One writer and several readers on real threads. Each block carries its own time in
// every sample, so a reader can check that whatever it got for a time is that time's
// data or silence, never a torn mix. Meant to run clean under ThreadSanitizer.
TEST(CircularBufferStress, OneWriterSeveralReaders) {
  constexpr std::int64_t kCap = 4096, kBlock = 64, kBlocks = 20000;
  CircularBuffer b(2, kCap);
  std::atomic<bool> done{false};
  std::atomic<std::int64_t> bad{0}, reads{0}, overloads{0}, lapped{0};
  auto reader = [&] {
    std::vector<float> l(kBlock), r(kBlock);
    FixedBufferList<2> list;
    list.add(l.data(), kBlock);
    list.add(r.data(), kBlock);
    while (!done.load(std::memory_order_relaxed)) {
      auto tb = b.getTimeBounds();
      if (!tb) { overloads++; continue; }
      if (tb->second - tb->first < kCap) continue;  // not yet full: reads would hit silence
      // Read half a ring behind the writer, so that it rarely overtakes the copy.
      std::int64_t start = tb->second - kCap / 2;
      if (b.fetch(list.get(), start, start + kBlock) != CircularBufferError::noError) { overloads++; continue; }
      // Frames the writer overwrote during the copy (it lapped this reader) are not
      // checked: sample data is unguarded by design. Everything else must be exact.
      auto after = b.getTimeBounds();
      if (!after || after->first > start) { lapped++; continue; }
      for (std::int64_t i = 0; i < kBlock; ++i) {
        float want = static_cast<float>((start + i) % 1000000);
        if (l[i] != want) bad++;
        if (r[i] != -want) bad++;
      }
      reads++;
    }
  };
  std::vector<std::thread> readers;
  for (int k = 0; k < 3; ++k) readers.emplace_back(reader);
  std::vector<float> l(kBlock), r(kBlock);
  FixedBufferList<2> list;
  list.add(l.data(), kBlock);
  list.add(r.data(), kBlock);
  // At least kBlocks, and on until the readers have checked some blocks (a loaded machine
  // may not schedule them at first), within a bound.
  std::int64_t n = 0;
  for (; n < kBlocks || (reads.load() < 100 && n < 50 * kBlocks); ++n) {
    std::int64_t t = n * kBlock;
    for (std::int64_t i = 0; i < kBlock; ++i) {
      l[i] = static_cast<float>((t + i) % 1000000);
      r[i] = -l[i];
    }
    ASSERT_EQ(b.store(list.get(), t, t + kBlock), CircularBufferError::noError);
    if (n % 64 == 0) std::this_thread::yield();
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(bounds(b).second, n * kBlock);
}

}  // namespace
