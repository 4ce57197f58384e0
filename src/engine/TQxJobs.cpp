// The session's jobs without a window: a file rendered or played to a device, a recording of a
// set length. The command line runs them; they use the session's graph, handlers and messages.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <thread>

#include <unistd.h>

#include "MainThreadExecute.h"
#include "SampleCodec.h"
#include "LowerCase.h"
#include "TALLoudnessMeter.h"
#include "TALOggPlayer.h"
#include "TQxFileWriters.h"
#include "TQxSession.h"

namespace qx {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void IQxSessionView::RunEvents(std::chrono::milliseconds wait) {
  if (wait.count() > 0 && MainThreadPendingCount() == 0) std::this_thread::sleep_for(std::min(wait, 5ms));
  MainThreadProcessQueue();
}

bool TQxSession::RunEventsUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    FView.RunEvents(10ms);
  }
  return true;
}

namespace {

// Runs its step however the scope is left.
struct TOnExit {
  std::function<void()> run;
  ~TOnExit() { run(); }
};

TQxSession::TJobOutcome Failed(std::string why) {
  TQxSession::TJobOutcome o;
  o.end = TQxSession::TJobOutcome::TEnd::Failed;
  o.text = std::move(why);
  return o;
}

}  // namespace

bool TQxSession::OpenForRender(const std::string& input, uint32_t rate, bool toDevice, std::string& why,
                               uint16_t& sourceChannels) {
  QX_UI_THREAD();
  FJobError.clear();
  FJobInput = input;
  FJob = TJob::Render;  // failures while opening are the answer, not messages
  TOnExit mark{[this] { FJob = TJob::None; }};
  uint32_t fileRate = 0;
  uint16_t bits = 16;
  bool isFloat = false;
  sourceChannels = 0;
  FJobOgg = LowerExtension(input) == ".ogg";
  if (FJobOgg) {
    // The Vorbis player takes stereo and mono at the file's rate; anything else (more channels,
    // another rate asked for) goes through FFmpeg, which mixes down and resamples as one stream.
    if (const std::string bad = ReadVorbisHeader(input, fileRate, sourceChannels); !bad.empty()) {
      why = "cannot open " + input + ": " + bad;
      return false;
    }
    FJobOgg = sourceChannels <= 2 && (rate == 0 || rate == fileRate);
  }
  const auto opened = [&](bool ok) {
    FView.RunEvents(0ms);  // a failure the player reported is in FJobError now
    if (!ok) why = FJobError.empty() ? "cannot open " + input : FJobError;
    return ok;
  };
  if (FJobOgg) {
    Engine.ALOggPlayer.SetFileName(input);
    if (!opened(Engine.ALOggPlayer.Open())) return false;
    FJobTotal = Engine.ALOggPlayer.Length();
    if (!toDevice) Engine.ALVorbisDecompressor.AudioFormat().SetSampleRate(fileRate);
  } else {
    Engine.ALDSAudioPlayer.SetFileName(input);
    if (!toDevice) Engine.ALDSAudioPlayer.SetOutputRate(rate);
    if (!opened(Engine.ALDSAudioPlayer.Open())) return false;
    FJobTotal = Engine.ALDSAudioPlayer.SamplesCount();
    const TALWaveFormatExtensible f = Engine.ALDSAudioPlayer.Format();
    fileRate = f.SampleRate();
    bits = f.ValidBitsPerSample();
    isFloat = f.IsFloat();
    sourceChannels = Engine.ALDSAudioPlayer.SourceChannels();
  }
  FJobSource = TALWaveFormatExtensible(fileRate, 2, bits >= 8 ? bits : uint16_t{16}, 3);
  FJobSource.SetFloat(isFloat);
  // A file render keeps the input's rate (or the one asked for); the stream's samples are
  // chosen when it starts, knowing whether an effect is in.
  if (!toDevice) Engine.ALAudioMixer.AudioFormat().SetSampleRate(fileRate);
  return true;
}

TQxSession::TJobOutcome TQxSession::Render(const std::string& output, const std::string& device, bool loudness,
                                           const TJobHooks& hooks) {
  return Render(output, device, loudness, hooks, TRenderOptions());
}

TQxSession::TJobOutcome TQxSession::Render(const std::string& output, const std::string& device, bool loudness,
                                           const TJobHooks& hooks, const TRenderOptions& options) {
  QX_UI_THREAD();
  using TEnd = TJobOutcome::TEnd;
  const bool toDevice = output.empty();
  // The stream is float, so nothing clips before the output stores or plays it; only a
  // 32-bit integer file without an effect keeps its integers, which float would round.
  if (!toDevice && !FJobSource.IsFloat() && FJobSource.ValidBitsPerSample() == 32 && !CurrentEffect()) {
    Engine.ALAudioMixer.AudioFormat().SetValidBits(32);
  } else {
    Engine.ALAudioMixer.AudioFormat().SetFloat(true);
  }
  const unsigned stored = options.storedLayout != 0 ? options.storedLayout : FJobSource.SampleLayout();
  if (TALVSTBasicHost* host = CurrentEffect()) {
    TALVSTBasicHost::TRenderEnd end;
    end.active = !toDevice;
    end.keepLatency = options.keepLatency;
    end.tailSeconds = options.tailSeconds;
    // Quiet: below -120 dBFS, or below the output's smallest step where that is higher.
    if (LowerExtension(output) == ".wav" && stored != sample::kFloat32) {
      end.quietLevel = std::max(end.quietLevel, std::ldexp(1.0, -(8 * static_cast<int>(sample::LayoutBytes(stored)) - 1)));
    }
    host->SetRenderEnd(end);
  }
  FJobError.clear();
  FJobEnded = false;
  FJob = TJob::Render;
  // Before the effect (the mixed file) and after it (what is written or played).
  TALLoudnessMeter loudIn("Input loudness"), loudOut("Output loudness");
  TQxFileWriters writers;
  std::string writeError;  // the first failure of a writer (UI thread)
  // The output is in place, or goes with the writers, when the job ends.
  TOnExit mark{[&] {
    FJob = TJob::None;
    if (TALVSTBasicHost* host = CurrentEffect()) host->SetRenderEnd({});
    loudIn.InputPin().DisconnectAll();
    loudOut.InputPin().DisconnectAll();
    MainThreadCancel(&writeError);
    if (hooks.partialOutput) hooks.partialOutput("");
  }};
  if (loudness) {
    Connect(Engine.ALAudioMixer.OutputPin(), loudIn.InputPin());
    Connect(Engine.ALGraphicEQ.OutputPin(), loudOut.InputPin());
  }
  if (toDevice) {
    Engine.ALAudioOut.SetDeviceName(device);
  } else {
    if (const std::string why = CheckRecordFile(output); !why.empty()) return Failed("cannot create " + output + ": " + why);
    const auto onWriteError = [&writeError](TSLComponent*, const std::string& text, uint32_t, bool& handled) {
      handled = true;
      MainThreadExecute(&writeError, false, [&writeError, text] {
        if (writeError.empty()) writeError = text;
      });
    };
    std::string why;
    if (!writers.Attach(Engine.ALGraphicEQ.OutputPin(), output, onWriteError, why, stored)) return Failed(why);
    if (hooks.partialOutput) hooks.partialOutput(writers.Partial());
  }
  if (FJobOgg) {
    Engine.ALOggPlayer.Start();
  } else {
    Engine.ALDSAudioPlayer.Start();
  }
  bool stopped = false;
  for (;;) {
    // Short waits: the end of a render is seen at once, not at the next progress tick.
    FView.RunEvents(std::chrono::milliseconds(toDevice ? (FJobEnded ? 10 : 100) : 5));
    const int64_t at = FJobOgg ? Engine.ALOggPlayer.CurrentSample() : Engine.ALDSAudioPlayer.CurrentSample();
    if (hooks.progress) hooks.progress(FJobTotal > 0 ? double(at) / double(FJobTotal) : 0.0, "");
    if (hooks.stopAsked && hooks.stopAsked()) {
      stopped = true;
      break;
    }
    if (!FJobError.empty() || !writeError.empty() || EffectFaults() > 0) break;
    // Played, the file's last frames still wait in the mixer's queue: they are mixed and handed
    // to the device before it is told to drain, so the end of the file is heard.
    if (FJobEnded && toDevice && Engine.ALAudioMixer.InputsPlayed()) break;
    // Rendering, the player's last block is mixed and written once the mixer's stream ends:
    // waited for here, not found at the next turn of the loop.
    if (FJobEnded && Engine.ALAudioMixer.WaitStopped(5ms)) {
      FView.RunEvents(0ms);
      break;
    }
  }
  // A fault found in the last blocks is reported to the loop a moment later.
  if (TALVSTBasicHost* host = CurrentEffect(); host && host->Faulting()) {
    RunEventsUntil([&] { return EffectFaults() > 0; }, 5s);
  }
  const bool effectFault = EffectFaults() > 0;
  if (stopped || effectFault || !FJobError.empty() || !writeError.empty()) {
    // Stopped: the players end their streams, which completes the output file.
    Engine.ALDSAudioPlayer.Stop();
    Engine.ALOggPlayer.Stop();
    Engine.ALAudioMixer.Stop();
  } else if (toDevice) {
    // What is queued for the device still plays; then the stream closes.
    Engine.ALAudioMixer.Stop();
  }
  // The decode thread ended with its file (or just now): joined before the job ends.
  Engine.ALDSAudioPlayer.Stop();
  TJobOutcome outcome;
  // The output completed (its writers' threads have written everything), with its figures.
  const auto finish = [&](bool whole) {
    std::string why = writers.Finish(whole);
    if (TALVSTBasicHost* host = CurrentEffect()) {
      outcome.latencyCompensated = host->CompensatedLatency();
      outcome.tailFrames = host->FramesAfterInput();
    }
    outcome.storedLayout = writers.StoredLayout();
    outcome.clipped = writers.ClippedSamples();
    outcome.peak = writers.Peak();
    return why;
  };
  if (TALVSTBasicHost* host = CurrentEffect(); host && host->NonFiniteSamples() > 0) {
    outcome.nonFinite = host->NonFiniteSamples();
    outcome.firstNonFiniteAt =
        double(host->FirstNonFiniteFrame()) / std::max<uint32_t>(Engine.ALAudioMixer.AudioFormat().SampleRate(), 1);
  }
  if (stopped) {
    // Called off: nothing half-done takes the output's name, and a file there stays as it was.
    outcome.end = TEnd::Stopped;
    if (!toDevice) {
      writers.Discard();
      outcome.text = TQxFileWriters::NothingWritten(output);
    }
    return outcome;
  }
  if (effectFault) {
    outcome.end = TEnd::EffectFault;
    if (!toDevice) {
      Engine.ALAudioMixer.WaitStopped(5s);
      FView.RunEvents(0ms);
      const bool existed = ::access(output.c_str(), F_OK) == 0;
      const std::string why = finish(false);
      outcome.text = why.empty()      ? "what was rendered up to then is saved in " + output
                     : existed ? "the part rendered up to then did not replace " + output + ", which was left as it was"
                               : why;
    }
    return outcome;
  }
  if (!FJobError.empty()) return Failed(FJobError);
  if (!writeError.empty()) return Failed(writers.Named(writeError) + "; no output was written");
  if (!toDevice) {
    // A file that decodes to nothing (a damaged or cut-off file) is not a finished render.
    if (Engine.ALAudioMixer.FramesSent() == 0) return Failed("nothing could be decoded from " + FJobInput + "; no output was written");
    if (const std::string why = finish(true); !why.empty()) return Failed(why);
  }
  if (loudness) {
    if (toDevice) Engine.ALAudioMixer.WaitStopped(5s);
    outcome.loudnessIn = loudIn.IntegratedLoudness();
    outcome.truePeakIn = loudIn.TruePeak();
    outcome.loudnessOut = loudOut.IntegratedLoudness();
    outcome.truePeakOut = loudOut.TruePeak();
  }
  return outcome;
}

TQxSession::TJobOutcome TQxSession::Record(uint64_t frames, const std::string& output, const std::string& device,
                                           const TJobHooks& hooks) {
  QX_UI_THREAD();
  using TEnd = TJobOutcome::TEnd;
  if (const std::string why = CheckRecordFile(output); !why.empty()) return Failed("cannot create " + output + ": " + why);
  const std::string ext = LowerExtension(output);
  if (ext != ".wav" && ext != ".ogg") return Failed("the output must be a .wav or .ogg file: " + output);
  FJob = TJob::Record;
  TOnExit mark{[this] { FJob = TJob::None; }};
  TALAudioIn& in = Engine.ALAudioIn;
  Settings.RecordOgg = ext == ".ogg";
  FRecordFile = output;
  in.SetDeviceName(device);
  // The length is counted in frames of audio, not in time since the start: sources may hand
  // over seconds at once.
  const double rate = in.SampleRate();
  in.SetFrameLimit(frames);
  FRecording = TRecording::Writing;
  StartWriters();
  const auto started = std::chrono::steady_clock::now();
  // A device that sends nothing for this long has stopped.
  constexpr auto kSilentDevice = 5s;
  uint64_t seen = 0;
  auto lastData = std::chrono::steady_clock::now();
  bool stopped = false;
  const auto timeText = [&](uint64_t delivered) {
    const auto tenths = static_cast<long>(static_cast<double>(delivered) / rate * 10);
    char text[32];
    std::snprintf(text, sizeof text, "%02ld:%02ld:%02ld.%ld", tenths / 36000, tenths / 600 % 60, tenths / 10 % 60,
                  tenths % 10);
    return std::string(text);
  };
  while (FRecording == TRecording::Writing && !in.Finished()) {
    if (hooks.stopAsked && hooks.stopAsked()) {
      stopped = true;
      break;
    }
    const uint64_t delivered = in.DeliveredFrames();
    FTimeText = timeText(delivered);
    if (delivered != seen) {
      seen = delivered;
      lastData = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - lastData > kSilentDevice) {
      EndRecording("the capture device sent no audio for 5 seconds");
      break;
    }
    const double t = static_cast<double>(delivered) / rate;
    if (hooks.progress) hooks.progress(frames ? t * rate / double(frames) : 0.0, std::to_string(static_cast<int>(t)) + " s");
    FView.RunEvents(100ms);
  }
  TJobOutcome outcome;
  // Ended by a failure: completed and told by EndRecording (also when the failure is handled
  // while the end below is waited for).
  const auto failed = [&] {
    if (FRecording == TRecording::Writing) return false;
    outcome.end = TEnd::Failed;
    in.SetFrameLimit(0);
    return true;
  };
  if (failed()) return outcome;
  if (stopped && !in.Finished()) {
    // Stopped by a signal: what the device heard up to now is still on its way (sources may
    // send seconds at once); it is waited for, a few seconds at most.
    const double heard = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    in.SetFrameLimit(std::min(in.FrameLimit(), static_cast<uint64_t>(heard * rate)));
    RunEventsUntil([&] { return in.Finished(); }, 3s);
  }
  // The capture's end reaches the writers through the mixer before the files are closed.
  in.SetEnabled(false);
  RunEventsUntil([&] { return !Engine.ALAudioRecMixer.Running(); }, 5s);
  FView.RunEvents(0ms);
  if (failed()) return outcome;
  outcome.recorded = static_cast<double>(in.DeliveredFrames()) / rate;
  FTimeText = timeText(in.DeliveredFrames());
  outcome.audioLost = !LostAudioText().empty();
  CloseRec();  // completes the file and says what was lost
  in.SetFrameLimit(0);
  if (stopped) outcome.end = TEnd::Stopped;
  return outcome;
}

}  // namespace qx
