#include <gtest/gtest.h>

#include "TALAudioFormat.h"
#include "TALWaveFormatExtensible.h"

using namespace qx;

TEST(WaveFormat, DerivedFieldsFollowEveryChange) {
  TALWaveFormatExtensible f;  // defaults: 11025 Hz, 2 ch, 16 bit, mask 3
  EXPECT_EQ(f.FormatTag(), 0xFFFE);
  EXPECT_EQ(f.ExtensionSize(), 22);
  EXPECT_EQ(f.BlockAlign(), 4);
  EXPECT_EQ(f.AvgBytesPerSec(), 44100u);

  f.SetValidBitsPerSample(20);  // container rounds up to whole bytes
  EXPECT_EQ(f.BitsPerSample(), 24);
  EXPECT_EQ(f.ValidBitsPerSample(), 20);
  EXPECT_EQ(f.BlockAlign(), 6);
  f.SetChannels(6);
  EXPECT_EQ(f.BlockAlign(), 18);
  f.SetSampleRate(48000);
  EXPECT_EQ(f.AvgBytesPerSec(), 48000u * 18);
}

TEST(WaveFormat, RecordBytesAndPlainPcmForm) {
  const TALWaveFormatExtensible f(44100, 2, 16, 3);
  const auto b = f.ToBytes();
  const std::array<uint8_t, 40> expected = {
      0xFE, 0xFF, 0x02, 0x00, 0x44, 0xAC, 0x00, 0x00, 0x10, 0xB1, 0x02, 0x00, 0x04, 0x00,
      0x10, 0x00, 0x16, 0x00, 0x10, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  EXPECT_EQ(b, expected);
  const auto pcm = f.ToPlainPcmBytes();
  EXPECT_EQ(pcm[0], 1);
  EXPECT_EQ(pcm[1], 0);
  EXPECT_EQ(pcm[16], 0);
  EXPECT_EQ(pcm[17], 0);
  EXPECT_TRUE(std::equal(pcm.begin() + 2, pcm.begin() + 16, b.begin() + 2));
}

TEST(WaveFormat, StandardFormatRule) {
  struct Case {
    uint32_t rate;
    uint16_t channels, bits;
    uint32_t mask;
    bool standard;
  };
  const Case cases[] = {
      {44100, 2, 16, 3, true},  {22050, 2, 8, 3, true},   {11025, 1, 16, 1, true},
      {8000, 1, 8, 3, true},    {48000, 2, 16, 3, false}, {44100, 2, 24, 3, false},
      {44100, 6, 16, 63, false}, {44100, 1, 16, 4, false}, {44100, 2, 16, 4, false},
      {44100, 2, 12, 3, true},  // 12 valid bits live in a 16-bit container
  };
  for (const auto& c : cases) {
    const TALWaveFormatExtensible f(c.rate, c.channels, c.bits, c.mask);
    EXPECT_EQ(f.IsStandardFormat(), c.standard)
        << c.rate << " Hz " << c.channels << " ch " << c.bits << " bit mask " << c.mask;
  }
}

TEST(WaveFormat, ParsesWhatItWritesAndRejectsTheRest) {
  const TALWaveFormatExtensible ext(96000, 6, 24, 0x3F);
  const auto bytes = ext.ToBytes();
  auto back = TALWaveFormatExtensible::FromBytes(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, ext);

  const TALWaveFormatExtensible std16(44100, 2, 16, 3);
  const auto pcm = std16.ToPlainPcmBytes();
  back = TALWaveFormatExtensible::FromBytes(pcm);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, std16);

  auto bad = bytes;
  bad[0] = 0x55;  // a compressed format tag
  EXPECT_FALSE(TALWaveFormatExtensible::FromBytes(bad));
  bad = bytes;
  bad[12] = 7;  // block align that disagrees with the fields
  EXPECT_FALSE(TALWaveFormatExtensible::FromBytes(bad));
  bad = bytes;
  bad[2] = bad[3] = 0;  // no channels
  EXPECT_FALSE(TALWaveFormatExtensible::FromBytes(bad));
  EXPECT_FALSE(TALWaveFormatExtensible::FromBytes(std::span(bytes.data(), 12)));
  EXPECT_FALSE(TALWaveFormatExtensible::FromBytes(std::span(bytes.data(), 30)));
}

TEST(AudioFormatProperty, DefaultsRangesAndChangeEvent) {
  TALAudioFormat p;
  EXPECT_EQ(p.Channels(), 2);
  EXPECT_EQ(p.ValidBits(), 16);
  EXPECT_EQ(p.SampleRate(), 11025u);
  EXPECT_EQ(p.ChannelMask(), 3u);
  int changes = 0;
  p.OnChange = [&] { ++changes; };
  p.SetChannels(2);  // equal value: nothing happens
  EXPECT_EQ(changes, 0);
  p.SetChannels(40);
  EXPECT_EQ(p.Channels(), 32);
  p.SetChannels(0);
  EXPECT_EQ(p.Channels(), 1);
  p.SetValidBits(33);
  EXPECT_EQ(p.ValidBits(), 32);
  p.SetSampleRate(44100);
  EXPECT_EQ(p.Format().AvgBytesPerSec(), 44100u * 4);
  EXPECT_EQ(changes, 4);
}
