#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "SampleCodec.h"

#include "IALAudioBuffer.h"
#include "ISLDataBuffer.h"

using namespace qx;

TEST(AudioBuffer, LayoutAndSignForEachWidth) {
  struct Case {
    uint16_t bits;
    int32_t value;
    std::vector<uint8_t> bytes;  // of frame 1, channel 1
  };
  const Case cases[] = {
      {8, 0x00, {0x00}},  // unsigned: 0 is the most negative sample
      {8, 0xFF, {0xFF}},
      {16, -2, {0xFE, 0xFF}},
      {24, -0x123456, {0xAA, 0xCB, 0xED}},
      {32, 0x12345678, {0x78, 0x56, 0x34, 0x12}},
  };
  for (const auto& c : cases) {
    auto b = IALAudioBuffer::Create(44100, 3, 3, 2, c.bits);
    ASSERT_EQ(b->ByteSize(), 3u * 2 * c.bits / 8);
    ASSERT_EQ(b->Frames(), 3u);
    b->SetSample(1, 1, c.value);
    EXPECT_EQ(b->GetSample(1, 1), c.value) << c.bits;
    const size_t at = 1 * b->Format().BlockAlign() + 1 * c.bits / 8;
    EXPECT_EQ(std::vector<uint8_t>(b->Read() + at, b->Read() + at + c.bits / 8), c.bytes)
        << c.bits;
  }
  auto silent8 = IALAudioBuffer::Create(8000, 1, 4, 1, 8);
  EXPECT_EQ(silent8->GetSample(2, 0), 128);  // 8-bit silence is the midpoint
}

TEST(AudioBuffer, SetSampleKeepsOnlyTheLowBits) {
  auto b = IALAudioBuffer::Create(44100, 3, 1, 1, 16);
  b->SetSample(0, 0, 0x18000);
  EXPECT_EQ(b->GetSample(0, 0), -32768);
}

TEST(AudioBuffer, WidthConversionRoundsAndSaturates) {
  struct Case {
    uint16_t from, to;
    int32_t in, out;
  };
  const Case cases[] = {
      {16, 24, -32768, -8388608},  {16, 32, 1, 65536},      {24, 16, 0x7FFFFF, 32767},
      {24, 16, 0x00017F, 1},       {24, 16, 0x000180, 2},   {24, 16, -0x800000, -32768},
      {16, 8, 32767, 255},         {16, 8, -32768, 0},      {8, 16, 0, -32768},
      {8, 16, 128, 0},             {32, 16, 0x7FFFFFFF, 32767},
  };
  for (const auto& c : cases) {
    auto src = IALAudioBuffer::Create(44100, 1, 1, 1, c.from);
    auto dst = IALAudioBuffer::Create(44100, 1, 1, 1, c.to);
    src->SetSample(0, 0, c.in);
    ASSERT_EQ(src->CopyFramesTo(0, 1, *dst, 0), 1u);
    EXPECT_EQ(dst->GetSample(0, 0), c.out) << c.from << "->" << c.to << " " << c.in;
  }
}

TEST(AudioBuffer, ChannelConversion) {
  auto stereo = IALAudioBuffer::Create(44100, 3, 2, 2, 16);
  stereo->SetSample(0, 0, 1000);
  stereo->SetSample(0, 1, 3000);
  stereo->SetSample(1, 0, -1000);
  stereo->SetSample(1, 1, -2000);

  auto mono = IALAudioBuffer::Create(44100, 1, 2, 1, 16);
  stereo->CopyFramesTo(0, 2, *mono, 0);
  EXPECT_EQ(mono->GetSample(0, 0), 2000);  // averaged
  EXPECT_EQ(mono->GetSample(1, 0), -1500);

  auto quad = IALAudioBuffer::Create(44100, 0x33, 2, 4, 24);
  quad->SetSample(0, 3, 77);
  stereo->CopyFramesTo(0, 2, *quad, 0);
  EXPECT_EQ(quad->GetSample(0, 0), 1000 << 8);
  EXPECT_EQ(quad->GetSample(0, 1), 3000 << 8);
  EXPECT_EQ(quad->GetSample(0, 2), 0);  // channels the source lacks are silent
  EXPECT_EQ(quad->GetSample(0, 3), 0);

  auto wide = IALAudioBuffer::Create(44100, 3, 2, 2, 16);
  mono->CopyFramesTo(0, 2, *wide, 0);  // mono spreads to every channel
  EXPECT_EQ(wide->GetSample(1, 0), -1500);
  EXPECT_EQ(wide->GetSample(1, 1), -1500);
}

TEST(AudioBuffer, CopyRangeIsClippedToBothBuffers) {
  auto src = IALAudioBuffer::Create(44100, 1, 10, 1, 16);
  for (int f = 0; f < 10; ++f) src->SetSample(f, 0, f + 1);
  auto dst = IALAudioBuffer::Create(44100, 1, 4, 1, 16);
  EXPECT_EQ(src->CopyFramesTo(7, 100, *dst, 1), 3u);
  EXPECT_EQ(dst->GetSample(0, 0), 0);
  EXPECT_EQ(dst->GetSample(1, 0), 8);
  EXPECT_EQ(dst->GetSample(3, 0), 10);
  EXPECT_EQ(src->CopyFramesTo(10, 1, *dst, 0), 0u);
  EXPECT_EQ(src->CopyFramesTo(0, 1, *dst, 4), 0u);
}

TEST(AudioBuffer, CloneIsIndependentAndInvalidFormatsAreRefused) {
  auto a = IALAudioBuffer::Create(44100, 3, 2, 2, 16);
  a->SetSample(1, 1, 5);
  auto b = a->Clone();
  a->SetSample(1, 1, 6);
  EXPECT_EQ(b->GetSample(1, 1), 5);
  EXPECT_EQ(b->Format(), a->Format());
  EXPECT_THROW(IALAudioBuffer::Create(44100, 3, 1, 33, 16), std::invalid_argument);
  EXPECT_THROW(IALAudioBuffer::Create(44100, 3, 1, 0, 16), std::invalid_argument);

  auto d = ISLDataBuffer::Create(reinterpret_cast<const uint8_t*>("abc"), 3);
  auto e = d->Clone();
  d->Write()[0] = 'x';
  EXPECT_EQ(e->Read()[0], 'a');
  EXPECT_EQ(e->Size(), 3u);
}

TEST(AudioBuffer, BlockConversionsGiveWhatTheSampleCodecGives) {
  // The straight loops of a render (float into 16/24-bit files, 16/24-bit files into float)
  // against the per-sample codec: half-way points, values a hair either side of them, tiny
  // and subnormal values, full scale and beyond, infinities, NaN, and random values.
  std::vector<float> values = {0.0f, -0.0f, 1.0f, -1.0f, 1.5f, -3.0f, 1e-45f, -1e-45f, 1e-30f,
                               std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                               std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::max()};
  for (const double scale : {32768.0, 8388608.0}) {
    for (int k = -300; k <= 300; ++k) {
      const auto half = static_cast<float>((k + 0.5) / scale);
      values.insert(values.end(), {half, std::nextafter(half, 2.0f), std::nextafter(half, -2.0f)});
      const auto full = static_cast<float>((scale - 1 - k * 97) / scale);
      values.insert(values.end(), {full, -full, std::nextafter(full, 2.0f), std::nextafter(-full, -2.0f)});
    }
  }
  uint32_t seed = 12345;
  for (int i = 0; i < 200000; ++i) {
    seed = seed * 1664525u + 1013904223u;
    values.push_back(static_cast<float>(static_cast<int32_t>(seed)) / 1.5e9f);
  }
  const size_t n = values.size();
  for (const unsigned width : {2u, 3u}) {
    std::vector<uint8_t> block(n * width), expect(n * width);
    uint64_t clipped = 0, expectClipped = 0;
    double peak = 0, expectPeak = 0;
    sample::ConvertSamples(sample::kFloat32, width, reinterpret_cast<const uint8_t*>(values.data()), block.data(), n,
                           clipped, peak);
    for (size_t i = 0; i < n; ++i) {
      const double v = values[i];
      if (std::isfinite(v)) expectPeak = std::max(expectPeak, std::fabs(v));
      expectClipped += sample::EncodeUnit(expect.data() + i * width, width, v);
    }
    for (size_t i = 0; i < n; ++i) {
      ASSERT_EQ(0, std::memcmp(block.data() + i * width, expect.data() + i * width, width))
          << "width " << width << ", value " << values[i];
    }
    EXPECT_EQ(clipped, expectClipped);
    EXPECT_EQ(peak, expectPeak);

    // And back: a file of that width copied into a float buffer of as many channels.
    const TALWaveFormatExtensible intFormat(44100, 2, static_cast<uint16_t>(8 * width), 3);
    TALWaveFormatExtensible floatFormat(44100, 2, 32, 3);
    floatFormat.SetFloat(true);
    auto src = IALAudioBuffer::Create(intFormat, n / 2);
    std::memcpy(src->Write(), block.data(), (n / 2) * 2 * width);
    auto dst = IALAudioBuffer::Create(floatFormat, n / 2);
    ASSERT_EQ(src->CopyFramesTo(0, n / 2, *dst, 0), n / 2);
    for (size_t i = 0; i < (n / 2) * 2; ++i) {
      float got;
      std::memcpy(&got, dst->Read() + 4 * i, 4);
      ASSERT_EQ(got, static_cast<float>(sample::DecodeUnit(block.data() + i * width, width))) << "sample " << i;
    }
  }
}
