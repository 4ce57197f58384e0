/*
 * Plays Ogg files through the chain of player, Vorbis decoder and collecting sink, and compares
 * the samples with those of oggdec or of a plain libvorbis loop. The player sends packets and the
 * decoder turns them into 16-bit blocks, driven either by a puller (render mode) or by the
 * decoder's own clock. The input files are made once with sox and oggenc before the first test and
 * shared by the tests, which look them up by name. Stops and progress are checked after the main
 * loop has run, and failures arrive through the error callbacks.
 */
#include <ogg/ogg.h>

#include "TestHelpers.h"
#include "TALOggPlayer.h"
#include "TALRenderPuller.h"
#include "TALVorbisDecompressor.h"
#include "TALVorbisRunDecoder.h"
#include "TSLMainLoop.h"

using namespace qx;
using namespace qx::testing;
using namespace std::chrono_literals;

namespace {

// Ogg files made by the independent tools, once per test program.
class Files : public ::testing::Environment {
 public:
  // Set only between SetUp and TearDown, so Path may be called from test bodies but not from
  // static initialisers.
  static inline TempDir* dir = nullptr;
  static std::string Path(const std::string& name) { return (*dir) / name; }
  void SetUp() override {
    dir = new TempDir;
    // An ASSERT leaves only the function it stands in, here the lambda, so the remaining files are
    // still attempted after a failure.
    auto make = [](const std::string& name, const std::string& format, const std::string& synth) {
      ASSERT_EQ(Shell("sox -n " + format + " '" + Path(name + ".wav") + "' " + synth), 0);
      ASSERT_EQ(Shell("oggenc -Q -q 1 -o '" + Path(name + ".ogg") + "' '" + Path(name + ".wav") + "'"), 0);
    };
    make("s44", "-r 44100 -c 2 -b 16", "synth 2 sine 440 sine 660 vol 0.5");
    make("short44", "-r 44100 -c 2 -b 16", "synth 1 sine 1000 vol 0.5");
    make("m22", "-r 22050 -c 1 -b 16", "synth 1 sine 440 vol 0.5");
    make("long44", "-r 44100 -c 2 -b 16", "synth 10 sine 440 sine 660 vol 0.5");
    // Noise with bursts: short and long Vorbis blocks mixed, pages of varying packet counts.
    make("noise44", "-r 44100 -c 2 -b 16", "synth 12 pinknoise pinknoise tremolo 3 90");
  }
  void TearDown() override { delete dir; }
};
// Runs as a static initialiser, so the environment is registered before the tests start.
// GoogleTest takes ownership of the object and deletes it.
const auto* const kFiles = ::testing::AddGlobalTestEnvironment(new Files);

// libogg hands out packets that point into its own buffers, so the bytes are kept beside the
// packet. Moving the struct keeps the pointer good because the vector's storage moves along; a
// copy would still point into the source's data.
struct OwnedPacket {
  std::vector<uint8_t> data;
  ogg_packet packet;
};

// Every packet of a file's first stream, read with libogg.
std::vector<OwnedPacket> ReadPackets(const std::string& path) {
  const auto bytes = ReadFile(path);
  ogg_sync_state sync;
  ogg_stream_state stream;
  ogg_sync_init(&sync);
  ogg_stream_init(&stream, 0);
  // The whole file goes into one buffer, so the page loop below needs no refill and can end at the
  // first result other than 1.
  char* buf = ogg_sync_buffer(&sync, static_cast<long>(bytes.size()));
  std::copy(bytes.begin(), bytes.end(), buf);
  ogg_sync_wrote(&sync, static_cast<long>(bytes.size()));
  std::vector<OwnedPacket> out;
  ogg_page page;
  ogg_packet packet;
  bool first = true;
  while (ogg_sync_pageout(&sync, &page) == 1) {
    // The stream was set up with serial number 0, and libogg rejects pages with another number.
    // Taking over the first page's number makes its stream the one that is read.
    if (first) ogg_stream_reset_serialno(&stream, ogg_page_serialno(&page));
    first = false;
    ogg_stream_pagein(&stream, &page);
    while (ogg_stream_packetout(&stream, &packet) == 1) {
      out.push_back({std::vector<uint8_t>(packet.packet, packet.packet + packet.bytes), packet});
    }
  }
  // Up to here the packets still point into libogg's memory, which the two clear calls below free.
  for (auto& p : out) p.packet.packet = p.data.data();
  ogg_stream_clear(&stream);
  ogg_sync_clear(&sync);
  return out;
}

// The three Vorbis header packets are counted too, which matches how the player's length is
// compared.
int64_t CountPackets(const std::string& path) { return static_cast<int64_t>(ReadPackets(path).size()); }

// Counts what arrives on a binary pin.
class PacketSink : public TSLComponent {
 public:
  // An operation without data counts neither as a packet nor as empty. The pin is declared last,
  // so the counters its callback writes exist before it does.
  PacketSink()
      : in(this, "in", TOWPinDataType::Binary, [this](TOWPin&, TOWOperation& op) {
          if (auto* b = op.As<TOWSuppliedBufferOperation>()) {
            if (b->Data && b->Data->Size() > 0) ++packets;
            if (b->Data && b->Data->Size() == 0) ++empty;
          }
          if (auto* s = op.As<TOWStopOperation>()) stops.push_back(s->EndStop);
          return true;
        }) {}
  // Disconnects while the members are still alive, since the callback writes to them.
  ~PacketSink() override { DisconnectPins(); }
  int packets = 0, empty = 0;
  std::vector<bool> stops;
  TOWSinkPin in;
};

// Members are destroyed in reverse order, so the loop outlives the components and the callbacks
// that write to errors and stops.
struct PlaybackRig {
  TSLMainLoop loop;
  TALOggPlayer player;
  TALVorbisDecompressor decoder;
  Collector sink;
  TALRenderPuller puller;
  std::vector<std::string> errors;
  int stops = 0;
  explicit PlaybackRig(bool renderMode, unsigned decodeThreads = 0) {
    decoder.SetDecodeThreads(decodeThreads);
    player.SetEnabled(false);
    player.SetBufferSize(2048);
    decoder.AudioFormat().SetSampleRate(44100);
    decoder.AudioFormat().SetBufferSize(4096);
    Connect(player.OutputPin(), decoder.InputPin());
    Connect(decoder.OutputPin(), sink.in);
    // Here the decoder does not pump itself; the puller hangs on the same output pin as the sink
    // and asks for the blocks. Otherwise the decoder's clock sets the pace and the main loop has
    // to run.
    if (renderMode) {
      decoder.SetMasterPumping({false, 10});
      Connect(decoder.OutputPin(), puller.InputPin());
    }
    auto onError = [this](TSLComponent*, const std::string& t, uint32_t, bool& handled) {
      errors.push_back(t);
      handled = true;
    };
    player.OnError = onError;
    decoder.OnError = onError;
    // Counts the player's own stop events, apart from sink.stops, which counts what has passed
    // through the decoder.
    player.OnStop = [this](TSLComponent*) { ++stops; };
  }
  void Play(const std::string& path) {
    player.SetFileName(path);
    player.Start();
  }
  // Render mode: pull everything, then let the UI thread deliver the player's end stop.
  void Render() {
    puller.PullAll();
    loop.RunUntil([&] { return sink.stops > 0; }, 5s);
  }
};

// The frame counts are asserted equal first, so the sample loop cannot read past the end of the
// reference. A difference of one 16-bit step is allowed for rounding.
void ExpectSameAsOggdec(Collector& sink, const std::string& wavOfOgg) {
  const auto ref = ParseWav(wavOfOgg);
  ASSERT_TRUE(ref.ok);
  for (unsigned ch = 0; ch < ref.channels(); ++ch) {
    const auto got = sink.Samples(ch);
    ASSERT_EQ(got.size(), ref.frames()) << "missing or repeated audio";
    int worst = 0;
    for (size_t f = 0; f < got.size(); ++f) {
      worst = std::max(worst, std::abs(got[f] - ref.s16(f, ch)));
    }
    EXPECT_LE(worst, 1) << "channel " << ch;
  }
}

// The suffix is added to the full name, so s44.ogg gives s44.ogg.ref.wav and the source s44.wav is
// kept. EXPECT is used because ASSERT cannot stand in a function that returns a value.
std::string OggDecOf(const std::string& ogg) {
  const std::string wav = ogg + ".ref.wav";
  EXPECT_EQ(Shell("oggdec -Q -o '" + wav + "' '" + ogg + "'"), 0);
  return wav;
}

}  // namespace

TEST(OggPlayer, CountsPacketsAndReportsProgress) {
  TSLMainLoop loop;
  TALOggPlayer player;
  player.SetEnabled(false);  // as the main window keeps it until Play
  PacketSink sink;
  Connect(player.OutputPin(), sink.in);
  std::vector<std::array<int64_t, 3>> progress;
  player.OnProgress = [&](TSLComponent*, int64_t s, int64_t e, int64_t c) {
    progress.push_back({s, e, c});
  };
  const int64_t packets = CountPackets(Files::Path("s44.ogg"));
  ASSERT_GT(packets, 10);

  player.SetFileName(Files::Path("s44.ogg"));
  ASSERT_TRUE(player.Open());
  EXPECT_EQ(player.Length(), packets);
  // The stop position is the index of the last packet, not a count.
  EXPECT_EQ(player.StopSample(), packets - 1);
  // The delay is a thousand times the buffer size: the default gives 1'024'000, and 2048 below
  // gives 2'048'000.
  EXPECT_EQ(player.FrameDelay(), 1'024'000);
  player.Close();

  player.SetBufferSize(2048);
  TALAudioPlayerSegment seg;
  seg.Enabled = true;
  seg.SetStartSample(10);
  // Far beyond the end of the file, so Open must bring it back to the last packet, while the start
  // of 10 stays as set.
  seg.SetStopSample(1'000'000);
  player.SetPlaySegment(seg);
  ASSERT_TRUE(player.Open());
  EXPECT_EQ(player.FrameDelay(), 2'048'000);
  EXPECT_EQ(player.StartSample(), 10);
  EXPECT_EQ(player.StopSample(), packets - 1);
  player.Close();

  player.SetPlaySegment({});
  // With an external clock only the Pump calls below move the player, which makes the number of
  // progress events exact.
  player.SetClockSource(TSLClockSource::csExternal);
  sink.stops.clear();
  player.Start();
  player.Pump();
  loop.ProcessEvents();
  ASSERT_EQ(progress.size(), 1u);
  // Start, stop and current position: after a single pump the current value is 1.
  EXPECT_EQ(progress[0], (std::array<int64_t, 3>{0, packets - 1, 1}));

  // Pumped to the end: the packet-count stop ends it once, with an end-of-stream stop.
  int stops = 0;
  player.OnStop = [&](TSLComponent*) { ++stops; };
  // One packet has already been pumped, so this goes 21 pumps past the end. The surplus must add
  // neither packets nor a second stop.
  for (int i = 0; i < packets + 20; ++i) player.Pump();
  loop.ProcessEvents(100ms);
  EXPECT_EQ(sink.packets, packets);
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(sink.stops, std::vector<bool>{true});
  EXPECT_FALSE(player.Opened());
  EXPECT_FALSE(player.Enabled());
}

TEST(OggPlayer, StreamingHasNoPacketCountStop) {
  TALOggPlayer player;
  player.SetStreaming(true);
  player.SetFileName(Files::Path("s44.ogg"));
  ASSERT_TRUE(player.Open());
  // -1 stands for no stop position; the same file opened without streaming gives its packet count
  // minus one.
  EXPECT_EQ(player.StopSample(), -1);
}

TEST(OggPlayer, BadFilesGiveTheirErrorAndNeverHang) {
  TempDir dir;
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    std::string error;
  };
  const auto wav = ReadFile(Files::Path("short44.wav"));
  // The second file's pages carry a different serial number, which libogg refuses for the stream
  // being read; the expected error is that refusal.
  auto chained = ReadFile(Files::Path("short44.ogg"));
  const auto second = ReadFile(Files::Path("m22.ogg"));
  chained.insert(chained.end(), second.begin(), second.end());
  const std::vector<Case> cases = {
      {"wav.ogg", wav, "Not an Ogg file : " + (dir / "wav.ogg") + " ."},
      {"two.ogg", chained, "ogg_stream_pagein failed."},
      {"empty.ogg", {}, "Not an Ogg file : " + (dir / "empty.ogg") + " ."},
      {"gone.ogg", {}, "Can't open file : " + (dir / "gone.ogg") + " ."},
  };
  for (const auto& c : cases) {
    // This file must not exist, so that opening it fails. The empty one is written with zero
    // bytes, opens, and is then rejected as not Ogg.
    if (c.name != "gone.ogg") {
      std::ofstream(dir / c.name, std::ios::binary)
          .write(reinterpret_cast<const char*>(c.bytes.data()), std::streamsize(c.bytes.size()));
    }
    TALOggPlayer player;
    player.SetEnabled(false);
    std::vector<std::string> errors;
    player.OnError = [&](TSLComponent*, const std::string& t, uint32_t, bool& handled) {
      errors.push_back(t);
      handled = true;
    };
    player.SetFileName(dir / c.name);
    EXPECT_FALSE(player.Open()) << c.name;
    EXPECT_FALSE(player.Opened());
    // Compares the whole list, so a second error for the same file fails as well.
    EXPECT_EQ(errors, std::vector<std::string>{c.error});
  }
}

TEST(OggPlayback, RenderModeMatchesOggdecWithExactBlocksAndTime) {
  PlaybackRig rig(true);
  rig.Play(Files::Path("s44.ogg"));
  EXPECT_FALSE(rig.decoder.IsPump());
  for (int i = 0; i < 10; ++i) rig.puller.PullOne();
  EXPECT_EQ(rig.puller.Blocks(), 10u);
  // The time is in units of 100 ns and is cut off per block: 4096 / 44100 s gives 928'798, and ten
  // of those make 9'287'980. Cutting once at the end would give 9'287'981.
  EXPECT_EQ(rig.decoder.CurrentTime(), 9'287'980);
  EXPECT_EQ(rig.decoder.SampleRate(), 44100u);
  EXPECT_EQ(rig.decoder.ChannelCount(), 2);
  EXPECT_FALSE(rig.decoder.Vendor().empty());
  rig.Render();
  EXPECT_TRUE(rig.errors.empty());
  EXPECT_EQ(rig.stops, 1);
  ASSERT_EQ(rig.sink.formats.size(), 1u);
  EXPECT_EQ(rig.sink.formats[0], TALWaveFormatExtensible(44100, 2, 16, 3));
  ASSERT_GT(rig.sink.blocks.size(), 2u);
  // The last block is left out because it holds the remainder: two seconds are 88200 frames, which
  // is 21 full blocks and one of 2184.
  for (size_t i = 0; i + 1 < rig.sink.blocks.size(); ++i) {
    ASSERT_EQ(rig.sink.blocks[i]->Frames(), 4096u) << "block " << i;
  }
  EXPECT_LE(rig.sink.blocks.back()->Frames(), 4096u);
  ExpectSameAsOggdec(rig.sink, OggDecOf(Files::Path("s44.ogg")));
}

TEST(OggPlayback, DecodingOnWorkerThreadsGivesExactlyTheSamplesOfOneDecoder) {
  // Runs of pages decoded apart must join without a seam: same samples, same length (the
  // last packet trimmed to the stream's end), also for a stream played a second time.
  for (const char* name : {"noise44.ogg", "long44.ogg", "m22.ogg", "short44.ogg"}) {
    SCOPED_TRACE(name);
    // No worker threads here, so this rig supplies the reference samples.
    PlaybackRig one(true);
    one.Play(Files::Path(name));
    one.Render();
    PlaybackRig workers(true, 3);
    for (int round = 0; round < 2; ++round) {
      workers.sink.Clear();
      // Render waits until stops is above zero, so a stop left from the first round would end the
      // second wait at once.
      workers.sink.stops = 0;
      workers.Play(Files::Path(name));
      workers.Render();
      EXPECT_TRUE(workers.errors.empty());
      // Two channels hold for the mono file as well, since the decoder puts out stereo.
      for (unsigned ch = 0; ch < 2; ++ch) {
        const auto expect = one.sink.Samples(ch), got = workers.sink.Samples(ch);
        ASSERT_EQ(got.size(), expect.size()) << "round " << round;
        EXPECT_TRUE(got == expect) << "round " << round << ", channel " << ch;
      }
    }
  }
}

TEST(VorbisRunDecoder, RunsOfAnyLengthJoinWithoutASeam) {
  // The shorter the runs the more seams; each must vanish, and the stream's last packet must
  // still be trimmed to the stream's end.
  for (const char* name : {"noise44.ogg", "m22.ogg"}) {
    auto packets = ReadPackets(Files::Path(name));
    ASSERT_GT(packets.size(), 3u);
    vorbis_info info;
    vorbis_comment comment;
    vorbis_info_init(&info);
    vorbis_comment_init(&comment);
    // A Vorbis stream begins with three header packets that must be read in this order; the audio
    // starts at index 3, where the loops below begin.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(vorbis_synthesis_headerin(&info, &comment, &packets[i].packet), 0);
    const auto channels = static_cast<unsigned>(info.channels);
    // One state decoding everything: the reference (and the state that builds the books).
    std::vector<int16_t> expect;
    vorbis_dsp_state dsp;
    vorbis_block block;
    vorbis_synthesis_init(&dsp, &info);
    vorbis_block_init(&dsp, &block);
    for (size_t i = 3; i < packets.size(); ++i) {
      // A packet that libvorbis refuses is not added to the state, but the output is still
      // drained.
      if (vorbis_synthesis(&block, &packets[i].packet) == 0) vorbis_synthesis_blockin(&dsp, &block);
      float** pcm;
      int got;
      while ((got = vorbis_synthesis_pcmout(&dsp, &pcm)) > 0) {
        const size_t at = expect.size();
        expect.resize(at + static_cast<size_t>(got) * channels);
        VorbisStoreInt16(pcm, static_cast<size_t>(got), channels, expect.data() + at);
        // Tells libvorbis how many frames were used; without it pcmout would return the same ones
        // again and the loop would not end.
        vorbis_synthesis_read(&dsp, got);
      }
    }
    // Runs of 1 put a seam at every packet, while 96 leaves only a few.
    for (size_t runPackets : {1, 2, 7, 96}) {
      SCOPED_TRACE(::testing::Message() << name << ", runs of " << runPackets);
      TALVorbisRunDecoder runs(3, runPackets);
      runs.Start(&info);
      // Output is appended in the order Take returns it, so the comparison also fails if runs come
      // back out of stream order.
      std::vector<int16_t> got, pcm;
      for (size_t i = 3; i < packets.size(); ++i) {
        runs.Add(packets[i].packet);
        while (runs.Take(pcm, runs.Full())) got.insert(got.end(), pcm.begin(), pcm.end());
      }
      // The packets rarely divide evenly into runs, so the last run is usually a short one; it has
      // to be flushed before the final Take loop for the tail to be compared.
      runs.Flush();
      while (runs.Take(pcm, true)) got.insert(got.end(), pcm.begin(), pcm.end());
      ASSERT_EQ(got.size(), expect.size());
      EXPECT_TRUE(got == expect);
      runs.Stop();
    }
    // The block and the decoding state refer to info, so info is cleared last. The run decoder was
    // also started with it and is stopped before this point.
    vorbis_block_clear(&block);
    vorbis_dsp_clear(&dsp);
    vorbis_comment_clear(&comment);
    vorbis_info_clear(&info);
  }
}

TEST(OggPlayback, PacedByTheDecodersClockMatchesOggdec) {
  PlaybackRig rig(false);
  const auto t0 = std::chrono::steady_clock::now();
  rig.Play(Files::Path("short44.ogg"));
  EXPECT_TRUE(rig.decoder.IsPump());
  ASSERT_TRUE(rig.loop.RunUntil([&] { return rig.sink.stops > 0; }, 10s));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // One block of 4096 frames at 44100 Hz lasts 92.9 ms, rounded to 93.
  EXPECT_EQ(rig.decoder.FrameDelay(), 93);
  // Paced at real time (1 s of audio) a little ahead, not as fast as possible.
  EXPECT_GT(seconds, 1.0 - std::chrono::duration<double>(TALVorbisDecompressor::kPacingLead).count() - 0.1);
  ExpectSameAsOggdec(rig.sink, OggDecOf(Files::Path("short44.ogg")));
}

TEST(OggPlayback, MonoAtHalfRateBecomesStereoAtTheOutputRate) {
  PlaybackRig rig(true);
  rig.Play(Files::Path("m22.ogg"));
  // After one block the decoder knows the file's own format, 22050 Hz mono, which it reports
  // although its output is 44100 Hz stereo.
  rig.puller.PullOne();
  EXPECT_EQ(rig.decoder.SampleRate(), 22050u);
  EXPECT_EQ(rig.decoder.ChannelCount(), 1);
  rig.Render();
  const auto ref = ParseWav(OggDecOf(Files::Path("m22.ogg")));
  ASSERT_TRUE(ref.ok);
  const auto left = rig.sink.Samples(0), right = rig.sink.Samples(1);
  EXPECT_EQ(left, right);
  // The resampler's delay leads the stream as silence; after it comes the whole stream, its
  // end included.
  const auto lead = static_cast<size_t>(
      std::find_if(left.begin(), left.end(), [](int32_t v) { return v != 0; }) - left.begin());
  EXPECT_LT(lead, 128u);
  // Doubling the rate doubles the frames: one second at 22050 Hz should give about 44100 after the
  // leading silence.
  EXPECT_NEAR(double(left.size() - lead), 2.0 * ref.frames(), 4);
  // Dropping 1000 samples at both ends keeps the silence and the edges out of the measurement.
  // Scaled to a range of one, the tone should show the 0.5 it was made with.
  std::vector<double> x(left.begin() + 1000, left.end() - 1000);
  for (auto& v : x) v /= 32768.0;
  EXPECT_NEAR(ToneAmplitude(x, 440, 44100), 0.5, 0.03);
}

TEST(OggPlayback, AStreamThatIsNotVorbisIsReportedAndNotDecoded) {
  TempDir dir;
  const std::string path = dir / "text.ogg";
  {
    // A well-formed Ogg stream whose packets are not Vorbis.
    ogg_stream_state os;
    ogg_stream_init(&os, 7);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    for (int i = 0; i < 20; ++i) {
      std::string text = "not vorbis " + std::to_string(i);
      ogg_packet p{};
      p.packet = reinterpret_cast<unsigned char*>(text.data());
      p.bytes = static_cast<long>(text.size());
      p.b_o_s = i == 0;
      p.e_o_s = i == 19;
      p.packetno = i;
      p.granulepos = i;
      // libogg copies the packet's bytes, so text may go out of scope after each round.
      ogg_stream_packetin(&os, &p);
      ogg_page page;
      // Flushing forces out a page for each packet; the ordinary pageout would hold such small
      // packets back until a page had filled.
      while (ogg_stream_flush(&os, &page)) {
        std::fwrite(page.header, 1, size_t(page.header_len), f);
        std::fwrite(page.body, 1, size_t(page.body_len), f);
      }
    }
    std::fclose(f);
    ogg_stream_clear(&os);
  }
  PlaybackRig rig(true);
  rig.Play(path);
  rig.Render();
  EXPECT_EQ(rig.sink.Frames(), 0u);
  // Must be an ASSERT, because the next line reads the first element.
  ASSERT_FALSE(rig.errors.empty());
  EXPECT_EQ(rig.errors[0], "The Ogg file does not hold a playable Vorbis stream.");
}

TEST(OggPlayback, ATruncatedFilePlaysWhatItHasAndStops) {
  TempDir dir;
  auto bytes = ReadFile(Files::Path("long44.ogg"));
  // Keeps the first 60 percent, multiplying before dividing so that the integer arithmetic does
  // not round to zero. The page that marks the end of the stream is lost, so the stop has to come
  // from the end of the file.
  bytes.resize(bytes.size() * 6 / 10);
  const std::string path = dir / "cut.ogg";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  PlaybackRig rig(true);
  rig.Play(path);
  rig.Render();
  EXPECT_EQ(rig.sink.stops, 1);
  EXPECT_TRUE(rig.errors.empty());
  // About six of the ten seconds should remain; three is a loose lower limit, as the bytes are not
  // spread evenly over time.
  EXPECT_GT(rig.sink.Frames(), 44100u * 3);
  // oggdec reads the same cut file, so the reference ends where the remaining data ends.
  ExpectSameAsOggdec(rig.sink, OggDecOf(path));
}
