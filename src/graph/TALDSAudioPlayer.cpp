/*
 * Plays an audio file by decoding it with FFmpeg on a thread of its own and pushing blocks of
 * equal size out of an output pin. Enabling opens the decoder and starts the thread, which then
 * loops: honour a pending seek, decode a frame, fill the block, submit it when full. Other threads
 * steer the loop through the pause flag, the seek target and the stop flag, and wake it through
 * the condition variable. The mutex guards the decoder pointer and the thread's start and stop.
 * The thread borrows the decoder as a raw pointer, so playback has to stop before the decoder is
 * freed.
 */
#include "TALDSAudioPlayer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <cstring>

#include "MainThreadExecute.h"

namespace qx {

// Everything FFmpeg: touched by the UI thread only while no decode thread runs.
struct TALDSAudioPlayer::Decoder {
  AVFormatContext* fmt = nullptr;
  AVCodecContext* codec = nullptr;
  SwrContext* swr = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  int stream = -1;
  AVSampleFormat outFormat = AV_SAMPLE_FMT_S16;
  TALWaveFormatExtensible format;
  int64_t nextSample = 0;  // of the next frame the decoder hands out
  int64_t skipTo = -1;     // after a seek: drop samples before this one
  bool eof = false;

  // Open can give up at any step, so some of these may still be null; FFmpeg's free functions
  // accept that.
  ~Decoder() {
    av_frame_free(&frame);
    av_packet_free(&packet);
    swr_free(&swr);
    avcodec_free_context(&codec);
    avformat_close_input(&fmt);
  }

  static std::string Text(int err) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, buf, sizeof buf);
    return buf;
  }

  // Opens `path`; on failure returns the reason.
  std::string Open(const std::string& path, int64_t& samples) {
    int err = avformat_open_input(&fmt, path.c_str(), nullptr, nullptr);
    if (err < 0) return Text(err);
    if ((err = avformat_find_stream_info(fmt, nullptr)) < 0) return Text(err);
    stream = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (stream < 0) return "no audio stream";
    AVStream* s = fmt->streams[stream];
    const AVCodec* dec = avcodec_find_decoder(s->codecpar->codec_id);
    if (!dec) return "no decoder for this audio format";
    codec = avcodec_alloc_context3(dec);
    avcodec_parameters_to_context(codec, s->codecpar);
    if ((err = avcodec_open2(codec, dec, nullptr)) < 0) return Text(err);
    const int channels = codec->ch_layout.nb_channels;
    if (codec->sample_rate <= 0 || channels < 1 || channels > 32) return "unsupported channel layout";
    // The file's own width for integer PCM, 16 bits for everything else.
    uint16_t bits = 16;
    // Planar formats are folded into their packed twins first, so planar float lands in the
    // default branch and planar S32 in the S32 one.
    switch (av_get_packed_sample_fmt(codec->sample_fmt)) {
      case AV_SAMPLE_FMT_U8:
        outFormat = AV_SAMPLE_FMT_U8;
        bits = 8;
        break;
      case AV_SAMPLE_FMT_S32:
        outFormat = AV_SAMPLE_FMT_S32;
        bits = codec->bits_per_raw_sample == 24 ? 24 : 32;
        break;
      default:
        outFormat = AV_SAMPLE_FMT_S16;
        bits = 16;
        break;
    }
    // Mono is 1 and stereo 3 whatever the file says. Wider layouts pass on their native mask, or 0
    // when the channel order is not the native one.
    const uint32_t mask = channels == 1 ? 1u : channels == 2 ? 3u
                                                              : static_cast<uint32_t>(codec->ch_layout.order == AV_CHANNEL_ORDER_NATIVE ? codec->ch_layout.u.mask : 0);
    format = TALWaveFormatExtensible(static_cast<uint32_t>(codec->sample_rate),
                                     static_cast<uint16_t>(channels), bits, mask);
    // Layout and rate are the same on both sides, so only the sample format and the interleaving
    // change. Next relies on this when it sizes its output by the input's frame count.
    err = swr_alloc_set_opts2(&swr, &codec->ch_layout, outFormat, codec->sample_rate,
                              &codec->ch_layout, codec->sample_fmt, codec->sample_rate, 0, nullptr);
    if (err < 0 || (err = swr_init(swr)) < 0) return "cannot convert its samples: " + Text(err);
    packet = av_packet_alloc();
    frame = av_frame_alloc();
    // The stream's own duration comes first, in its time base: 2500 at 1/1000 and 44100 Hz gives
    // 110250 samples. The container's duration is the fallback, and 0 means unknown.
    if (s->duration != AV_NOPTS_VALUE && s->duration > 0) {
      samples = av_rescale_q(s->duration, s->time_base, AVRational{1, codec->sample_rate});
    } else if (fmt->duration > 0) {
      samples = av_rescale(fmt->duration, codec->sample_rate, AV_TIME_BASE);
    } else {
      samples = 0;
    }
    return {};
  }

  void Seek(int64_t sample) {
    AVStream* s = fmt->streams[stream];
    const int64_t ts = av_rescale_q(sample, AVRational{1, codec->sample_rate}, s->time_base);
    // The backward flag asks for a point at or before the target, because decoding may have to
    // begin earlier; Next then drops the surplus up to skipTo.
    av_seek_frame(fmt, stream, ts, AVSEEK_FLAG_BACKWARD);
    // Frames still buffered from the old position must go. The flush also ends draining, so a
    // decoder that had reached the end takes packets again.
    avcodec_flush_buffers(codec);
    swr_init(swr);
    skipTo = sample;
    nextSample = sample;
    eof = false;
  }

  // The next decoded frame converted into `out` (interleaved); false at the end.
  bool Next(std::vector<uint8_t>& out, int64_t& firstSample, size_t& frames) {
    for (;;) {
      int err = avcodec_receive_frame(codec, frame);
      if (err == 0) {
        const int64_t pts = frame->best_effort_timestamp;
        int64_t start = nextSample;
        // A timestamp in the file wins over the running count, which serves only frames that have
        // none.
        if (pts != AV_NOPTS_VALUE) {
          start = av_rescale_q(pts, fmt->streams[stream]->time_base, AVRational{1, codec->sample_rate});
        }
        const int n = frame->nb_samples;
        const int bytes = av_get_bytes_per_sample(outFormat) * format.Channels();
        out.resize(static_cast<size_t>(n) * bytes);
        uint8_t* dst = out.data();
        const int got = swr_convert(swr, &dst, n, const_cast<const uint8_t**>(frame->extended_data), n);
        av_frame_unref(frame);
        if (got <= 0) continue;
        size_t from = 0;
        if (skipTo >= 0) {
          // Sample-accurate seeking: drop what lies before the target.
          if (start + got <= skipTo) {
            nextSample = start + got;
            continue;
          }
          // With skipTo at 1000 and a frame of 1024 samples starting at 0, from is 1000: 24
          // samples remain and firstSample is 1000. A frame of 576 starting at 0 would have been
          // dropped whole above.
          if (start < skipTo) from = static_cast<size_t>(skipTo - start);
          skipTo = -1;
        }
        if (from) out.erase(out.begin(), out.begin() + static_cast<ptrdiff_t>(from * bytes));
        frames = static_cast<size_t>(got) - from;
        firstSample = start + static_cast<int64_t>(from);
        nextSample = start + got;
        return true;
      }
      if (err == AVERROR_EOF) return false;
      if (eof) {
        avcodec_send_packet(codec, nullptr);
        continue;
      }
      err = av_read_frame(fmt, packet);
      // Any read error counts as the end of the file. The null packet starts draining, so frames
      // the decoder still holds come out before it reports AVERROR_EOF.
      if (err < 0) {
        eof = true;
        avcodec_send_packet(codec, nullptr);
        continue;
      }
      if (packet->stream_index == stream) avcodec_send_packet(codec, packet);
      av_packet_unref(packet);
    }
  }
};

TALDSAudioPlayer::TALDSAudioPlayer(std::string name)
    : TSLComponent(std::move(name)),
      FOutputPin(this, "Output", TOWPinDataType::Audio, [](TOWPin&, TOWOperation&) {
        return false;  // a push source: pulls from below have nothing to do here
      }) {}

TALDSAudioPlayer::~TALDSAudioPlayer() {
  // The queued main-thread calls capture this and the decode thread can add more until it ends, so
  // they are cancelled only after the join.
  DisconnectPins();
  StopThread();
  MainThreadCancel(this);
}

bool TALDSAudioPlayer::Opened() const {
  std::lock_guard l(m_);
  return FDecoder != nullptr;
}

TALWaveFormatExtensible TALDSAudioPlayer::Format() const {
  std::lock_guard l(m_);
  return FDecoder ? FDecoder->format : TALWaveFormatExtensible();
}

void TALDSAudioPlayer::SetFileName(const std::string& name) {
  SetProperty(FFileName, name, [this] { Close(); });
}

bool TALDSAudioPlayer::Open() {
  if (Opened()) return true;
  const std::string name = FileName();
  if (name.empty()) return false;
  // The decoder is opened as a local and published under the lock only once it is complete, so a
  // failure leaves FDecoder null.
  auto d = std::make_unique<Decoder>();
  int64_t samples = 0;
  const std::string why = d->Open(name, samples);
  if (!why.empty()) {
    Error("Can't open file : " + name + " . (" + why + ")", 0);
    return false;
  }
  FSamplesCount = samples;
  FCurrentSample = 0;
  std::lock_guard l(m_);
  FDecoder = std::move(d);
  return true;
}

void TALDSAudioPlayer::Close() {
  SetEnabled(false);
  std::lock_guard l(m_);
  FDecoder.reset();
  FSamplesCount = 0;
  FCurrentSample = 0;
}

void TALDSAudioPlayer::SetEnabled(bool value) {
  if (value == FEnabled.load()) return;
  if (value) {
    if (!Open()) return;
    // Set before the thread starts, because the thread clears it at the end of the file; the other
    // order could leave it true after a very short file.
    FEnabled = true;
    StartThread();
  } else {
    FEnabled = false;
    StopThread();
  }
}

void TALDSAudioPlayer::Pause() {
  FPaused = true;
}

void TALDSAudioPlayer::Resume() {
  FPaused = false;
  cv_.notify_all();
}

void TALDSAudioPlayer::SetCurrentSample(int64_t frame) {
  // A negative FSeekTarget means that no seek is wanted, so the request is clamped to 0. The
  // position reads as the target at once, before the thread has moved.
  frame = std::max<int64_t>(frame, 0);
  FSeekTarget = frame;
  FCurrentSample = frame;
  cv_.notify_all();
}

// Time is in units of 100 ns: sample 66150 at 44100 Hz gives 15,000,000, which is 1.5 s.
int64_t TALDSAudioPlayer::CurrentTime() const {
  const uint32_t rate = Format().SampleRate();
  return rate ? CurrentSample() * 10'000'000 / rate : 0;
}

void TALDSAudioPlayer::SetCurrentTime(int64_t time) {
  const uint32_t rate = Format().SampleRate();
  if (rate) SetCurrentSample(time * rate / 10'000'000);
}

void TALDSAudioPlayer::StartThread() {
  // A thread that ended by itself is still joinable, and assigning over it would terminate the
  // process. This call also raises the stop flag, hence the reset below.
  StopThread();
  std::lock_guard l(m_);
  stopThread_ = false;
  FThread = std::thread([this] { ThreadMain(); });
}

void TALDSAudioPlayer::StopThread() {
  std::thread t;
  {
    std::lock_guard l(m_);
    stopThread_ = true;
    // Taken out under the lock but joined outside it: ThreadMain locks the same mutex, so joining
    // while holding it could deadlock.
    t = std::move(FThread);
  }
  cv_.notify_all();
  if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
}

void TALDSAudioPlayer::PublishProgress() {
  // At most one progress call is queued at a time. It reads the position when it runs, so skipped
  // calls lose nothing but intermediate values.
  if (!OnProgress || FProgressPending.exchange(true)) return;
  MainThreadExecute(this, true, [this] {
    FProgressPending = false;
    if (OnProgress) OnProgress(this, 0, SamplesCount(), CurrentSample());
  });
}

void TALDSAudioPlayer::ThreadMain() {
  Decoder* d;
  {
    std::lock_guard l(m_);
    d = FDecoder.get();
  }
  if (!d) return;
  const TALWaveFormatExtensible format = d->format;
  TOWStartWaveOperation start(format);
  FOutputPin.Notify(start);
  const size_t block = BufferSize();
  auto buffer = IALAudioBuffer::Create(format, block);
  size_t fill = 0;
  std::vector<uint8_t> decoded;
  bool ended = false;
  int64_t blockStart = 0;
  for (;;) {
    {
      std::unique_lock l(m_);
      // A seek gets through even while paused; the pause check below then sends the loop back to
      // waiting.
      cv_.wait(l, [&] { return stopThread_ || !FPaused.load() || FSeekTarget.load() >= 0; });
      if (stopThread_) break;
    }
    const int64_t target = FSeekTarget.exchange(-1);
    if (target >= 0) {
      d->Seek(target);
      // What was gathered before the seek belongs to the old position and is discarded.
      fill = 0;
      blockStart = target;
    }
    if (FPaused.load()) continue;
    int64_t first = 0;
    size_t frames = 0;
    if (!d->Next(decoded, first, frames)) {
      ended = true;
      break;
    }
    size_t pos = 0;
    const size_t align = format.BlockAlign();
    if (fill == 0) blockStart = first;
    // A decoded frame may span blocks: with a block of 1000 and 1024 frames, 1000 go out and 24
    // start the next block.
    while (pos < frames) {
      const size_t take = std::min(frames - pos, block - fill);
      std::memcpy(buffer->Write() + fill * align, decoded.data() + pos * align, take * align);
      fill += take;
      pos += take;
      if (fill == block) {
        FOutputPin.SubmitBuffer(buffer);  // waits while downstream is full
        blockStart += static_cast<int64_t>(block);
        // While a seek is pending the position stays at its target instead of jumping back to the
        // old place.
        if (FSeekTarget.load() < 0) FCurrentSample = blockStart;
        fill = 0;
        PublishProgress();
        if (stopThread_) break;
      }
    }
  }
  // At the end of the file the partly filled block is sent with its real length; after a stop
  // request it is dropped.
  if (ended) {
    if (fill > 0) {
      buffer->SetFrames(fill);
      FOutputPin.SubmitBuffer(buffer);
      FCurrentSample = blockStart + static_cast<int64_t>(fill);
    }
    FOutputPin.EndStop();
    FEnabled = false;
  } else {
    FOutputPin.Stop();
  }
  PublishProgress();
  MainThreadExecute(this, true, [this] {
    if (OnStop) OnStop(this);
  });
}

}  // namespace qx
