#include <thread>

#include "TestHelpers.h"
#include "TALOggLogger.h"
#include "TALOggPacketReassembler.h"
#include "TALVorbisCompressor.h"
#include "TSLMainLoop.h"

using namespace qx;
using namespace qx::testing;
using namespace std::chrono_literals;

namespace {

const TALWaveFormatExtensible kCd(44100, 2, 16, 3);

struct OggPage {
  uint8_t flags;
  std::vector<uint8_t> lacing;
};

std::vector<OggPage> Pages(const std::string& path) {
  const auto b = ReadFile(path);
  std::vector<OggPage> pages;
  size_t pos = 0;
  while (pos + 27 <= b.size() && std::string(b.begin() + pos, b.begin() + pos + 4) == "OggS") {
    OggPage p;
    p.flags = b[pos + 5];
    const size_t n = b[pos + 26];
    p.lacing.assign(b.begin() + pos + 27, b.begin() + pos + 27 + n);
    size_t body = 0;
    for (auto l : p.lacing) body += l;
    pages.push_back(p);
    pos += 27 + n + body;
  }
  EXPECT_EQ(pos, b.size()) << "trailing bytes after the last page";
  return pages;
}

struct Rig {
  TSLMainLoop loop;
  TestSource src;
  TALVorbisCompressor encoder;
  TALOggLogger writer;
  std::vector<std::string> errors;
  size_t phase = 0;
  Rig() {
    Connect(src.out, encoder.InputPin());
    Connect(encoder.OutputPin(), writer.InputPin());
    auto onError = [this](TSLComponent*, const std::string& text, uint32_t, bool& handled) {
      errors.push_back(text);
      handled = true;
    };
    encoder.OnError = onError;
    writer.OnError = onError;
  }
  void Record(const std::string& path, const TALWaveFormatExtensible& f, size_t frames,
              double amp = 0.5) {
    writer.SetFileName(path);
    writer.SetEnabled(true);
    src.Start(f);
    for (size_t done = 0; done < frames; done += 441) {
      src.Send(SineBlock(f, std::min<size_t>(441, frames - done), phase, 1000, amp));
    }
    src.Stop();
  }
};

// Decodes with the independent command-line decoder.
WavFile OggDec(const std::string& ogg) {
  const std::string wav = ogg + ".dec.wav";
  EXPECT_EQ(Shell("oggdec -Q -o '" + wav + "' '" + ogg + "'"), 0) << ogg;
  return ParseWav(wav);
}

std::vector<double> Channel(const WavFile& w, unsigned ch) {
  std::vector<double> x;
  for (size_t f = 0; f < w.frames(); ++f) x.push_back(w.s16(f, ch) / 32768.0);
  return x;
}

ogg_packet Packet(std::vector<uint8_t>& data, int64_t granule, int64_t no, bool bos, bool eos) {
  ogg_packet p{};
  p.packet = data.data();
  p.bytes = static_cast<long>(data.size());
  p.granulepos = granule;
  p.packetno = no;
  p.b_o_s = bos;
  p.e_o_s = eos;
  return p;
}

}  // namespace

TEST(OggPacketRecord, ReassemblesRecordsHoweverTheBlocksCutThem) {
  std::vector<uint8_t> d1 = {1, 2, 3, 4, 5}, d2, d3(300, 7);
  auto r1 = MakeOggPacketRecord(Packet(d1, -1, 0, true, false));
  std::vector<uint8_t> stream(r1->Read(), r1->Read() + r1->Size());
  auto r2 = MakeOggPacketRecord(Packet(d2, 5, 1, false, false));
  auto r3 = MakeOggPacketRecord(Packet(d3, 1234567890123, 2, false, true));
  stream.insert(stream.end(), r2->Read(), r2->Read() + r2->Size());
  stream.insert(stream.end(), r3->Read(), r3->Read() + r3->Size());
  EXPECT_EQ(stream.size(), 3 * 28 + 5 + 0 + 300u);

  for (size_t cut : {size_t{1}, size_t{3}, size_t{28}, size_t{29}, size_t{100}, stream.size()}) {
    SCOPED_TRACE(cut);
    TALOggPacketReassembler r;
    std::vector<ogg_packet> got;
    std::vector<std::vector<uint8_t>> data;
    for (size_t pos = 0; pos < stream.size(); pos += cut) {
      const size_t n = std::min(cut, stream.size() - pos);
      ASSERT_TRUE(r.Feed(stream.data() + pos, n, [&](ogg_packet& p) {
        got.push_back(p);
        data.emplace_back(p.packet, p.packet + p.bytes);
      }));
    }
    ASSERT_EQ(got.size(), 3u);
    EXPECT_TRUE(got[0].b_o_s);
    EXPECT_EQ(data[0], d1);
    EXPECT_EQ(got[1].bytes, 0);
    EXPECT_EQ(got[1].granulepos, 5);
    EXPECT_EQ(got[2].granulepos, 1234567890123);
    EXPECT_EQ(got[2].packetno, 2);
    EXPECT_TRUE(got[2].e_o_s);
    EXPECT_EQ(data[2], d3);
    EXPECT_FALSE(r.Pending());
  }

  TALOggPacketReassembler r;
  std::vector<uint8_t> bad(28, 0xFF);  // length -1
  EXPECT_FALSE(r.Feed(bad.data(), bad.size(), [](ogg_packet&) { FAIL(); }));
  EXPECT_TRUE(r.Feed(stream.data(), stream.size(), [](ogg_packet&) {}));
}

TEST(OggRecording, OneSecondDecodesCompletelyWithAnEndOfStreamPage) {
  TempDir dir;
  Rig rig;
  const std::string path = dir / "rec.ogg";
  rig.Record(path, kCd, 44100);
  EXPECT_TRUE(rig.errors.empty());
  EXPECT_FALSE(rig.writer.Started());

  const auto pages = Pages(path);
  ASSERT_GE(pages.size(), 3u);
  EXPECT_EQ(pages.front().flags & 0x02, 0x02);            // beginning of stream
  EXPECT_EQ(pages.front().lacing, std::vector<uint8_t>{30});  // the identification header only
  EXPECT_EQ(pages.back().flags & 0x04, 0x04);             // end of stream

  const auto w = OggDec(path);
  ASSERT_TRUE(w.ok);
  EXPECT_EQ(w.rate(), 44100u);
  EXPECT_EQ(w.channels(), 2);
  EXPECT_EQ(w.frames(), 44100u);  // every sample recorded, none added
  for (unsigned ch = 0; ch < 2; ++ch) {
    const double a = ToneAmplitude(Channel(w, ch), 1000, 44100);
    EXPECT_NEAR(20 * std::log10(a / 0.5), 0.0, 0.5) << "channel " << ch;
    EXPECT_LT(ToneAmplitude(Channel(w, ch), 1500, 44100), 0.005);
  }
}

TEST(OggRecording, SampleWidthsScaleAlike) {
  struct Case {
    TALWaveFormatExtensible format;
    double amp;
  };
  const Case cases[] = {
      {TALWaveFormatExtensible(44100, 2, 8, 3), 0.0},  // 8-bit silence (128) is 0.0
      {TALWaveFormatExtensible(44100, 2, 24, 3), 0.5},
      {TALWaveFormatExtensible(44100, 1, 32, 1), 0.5},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format.ValidBitsPerSample());
    Rig rig;
    const std::string path = dir / "w.ogg";
    rig.Record(path, c.format, 22050, c.amp);
    const auto w = OggDec(path);
    ASSERT_TRUE(w.ok);
    ASSERT_EQ(w.frames(), 22050u);
    ASSERT_EQ(w.channels(), c.format.Channels());
    const auto x = Channel(w, 0);
    if (c.amp == 0) {
      for (double v : x) ASSERT_EQ(v, 0.0);
    } else {
      EXPECT_NEAR(20 * std::log10(ToneAmplitude(x, 1000, 44100) / c.amp), 0.0, 0.5);
    }
  }
}

TEST(OggRecording, CommentPlaceholders) {
  const TALWaveFormatExtensible f(44100, 2, 16, 3);
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"%R %c %Q %%", "44100 2 0.1 %"}, {"bits %b", "bits 16"}, {"end %", "end "},
      {"%x%Y", ""},                     {"plain", "plain"},     {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TALVorbisCompressor::PopulateComment(c.text, f, 0.1), c.expected) << c.text;
  }
  TempDir dir;
  Rig rig;
  rig.encoder.SetComments({{"ENCODING", "%R Hz %C ch q%Q"}});
  rig.Record(dir / "c.ogg", kCd, 4410);
  const auto listing = Capture("vorbiscomment -l '" + (dir / "c.ogg") + "'");
  EXPECT_NE(listing.find("ENCODING=44100 Hz 2 ch q0.1"), std::string::npos) << listing;
}

TEST(OggRecording, FileSwitchGivesTwoCompleteFiles) {
  TempDir dir;
  Rig rig;
  rig.writer.SetFileName(dir / "a.ogg");
  rig.writer.SetEnabled(true);
  std::atomic<int> sent{0};
  std::atomic<bool> go{false};
  std::thread capture([&] {
    rig.src.Start(kCd);
    for (int i = 0; i < 200; ++i) {
      while (i == 100 && !go) std::this_thread::sleep_for(1ms);
      rig.src.Send(SineBlock(kCd, 441, rig.phase, 1000, 0.5));
      ++sent;
    }
  });
  while (sent < 100) std::this_thread::sleep_for(1ms);
  rig.writer.SetFileName(dir / "b.ogg");
  go = true;
  while (sent < 200) rig.loop.ProcessEvents(1ms);
  capture.join();
  ASSERT_TRUE(rig.loop.RunUntil([&] { return MainThreadPendingCount() == 0; }, 5s));
  rig.src.Stop();
  EXPECT_TRUE(rig.errors.empty());

  const auto a = OggDec(dir / "a.ogg"), b = OggDec(dir / "b.ogg");
  ASSERT_TRUE(a.ok);
  ASSERT_TRUE(b.ok);
  EXPECT_EQ(a.frames() + b.frames(), 200u * 441);
  EXPECT_GE(a.frames(), 100u * 441);
  for (const char* f : {"a.ogg", "b.ogg"}) {
    const auto pages = Pages(dir / f);
    ASSERT_FALSE(pages.empty());
    EXPECT_EQ(pages.front().flags & 0x02, 0x02) << f;
    EXPECT_EQ(pages.back().flags & 0x04, 0x04) << f;
  }
}

TEST(OggRecording, FailuresAreReportedAndNothingIsUsedAfterThem) {
  TempDir dir;
  {
    Rig rig;
    const std::string path = dir / "missing/dir/x.ogg";
    rig.Record(path, kCd, 4410);
    ASSERT_FALSE(rig.errors.empty());
    EXPECT_EQ(rig.errors[0], "Cannot create " + path + ".");
  }
  {
    Rig rig;
    rig.encoder.SetQuality(-2.0);  // outside what the library takes
    rig.Record(dir / "q.ogg", kCd, 4410);
    ASSERT_EQ(rig.errors.size(), 1u);
    EXPECT_NE(rig.errors[0].find("refuses 44100 Hz, 2 channels"), std::string::npos);
    EXPECT_FALSE(rig.encoder.SetUp());
  }
}
