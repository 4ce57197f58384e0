#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "TOWPin.h"
#include "TSLByteRing.h"
#include "TSLComponent.h"

struct pa_stream;

namespace qx {

class TPulseContext;

// Records from a sound-server capture device (chosen by name; empty is the server's default)
// in SampleRate, Bits and Channels. The server's callback only copies into a ring; a capture
// thread of this component takes blocks of BufferSize frames from it and drives the
// recording graph (start, buffers, and the stop when disabled or when FrameLimit frames were
// delivered). What is lost is counted in frames: what the ring could not take and the holes
// the server reports; overflows the server reports are counted as events.
//
// Sources need not deliver steadily: a source without latency control (a sine source, the
// monitor of an idle sink) hands over two seconds at once. The ring holds eight seconds, so
// such bursts fit whole.
class TALAudioIn : public TSLComponent {
 public:
  explicit TALAudioIn(std::string name = "AudioIn");
  ~TALAudioIn() override;

  TOWSourcePin& OutputPin() { return FOutputPin; }
  std::string DeviceName() const { return GetProperty(FDeviceName); }
  void SetDeviceName(const std::string& name) { SetProperty(FDeviceName, name); }
  uint32_t SampleRate() const { return FSampleRate.load(); }
  void SetSampleRate(uint32_t rate) { FSampleRate = std::max<uint32_t>(rate, 1000); }
  uint16_t Bits() const { return FBits.load(); }
  void SetBits(uint16_t bits) { FBits = bits <= 8 ? 8 : bits <= 16 ? 16 : bits <= 24 ? 24 : 32; }
  uint16_t Channels() const { return FChannels.load(); }
  void SetChannels(uint16_t c) { FChannels = std::clamp<uint16_t>(c, 1, 32); }
  uint32_t BufferSize() const { return FBufferSize.load(); }
  void SetBufferSize(uint32_t frames) { FBufferSize = std::max<uint32_t>(frames, 32); }

  bool Enabled() const { return FEnabled.load(); }
  // [ui-thread] true opens the device and starts the stream; false ends it (the stop reaches
  // the recording graph before this returns).
  void SetEnabled(bool value);
  // Overflow events the server reported, and frames lost since the stream was opened.
  uint64_t Overflows() const { return FOverflows.load(); }
  uint64_t LostFrames() const { return FLostFrames.load(); }
  // Frames delivered downstream since the stream was opened.
  uint64_t DeliveredFrames() const { return FDelivered.load(); }
  // [ui-thread] With a limit above 0 the stream ends on its own after exactly that many
  // frames (or at once when more were delivered already); Finished() then turns true.
  void SetFrameLimit(uint64_t frames) { FFrameLimit = frames; }
  uint64_t FrameLimit() const { return FFrameLimit.load(); }
  // True once the stream has ended by itself (the limit, or the device going away; the
  // latter is also reported through OnError on the UI thread).
  bool Finished() const { return FFinished.load(); }

 private:
  bool OpenStream();
  void CloseStream();
  void ThreadMain();
  static void ReadCallback(pa_stream* s, size_t bytes, void* self);
  static void OverflowCallback(pa_stream* s, void* self);

  TOWSourcePin FOutputPin;
  std::string FDeviceName;
  std::atomic<uint32_t> FSampleRate{44100};
  std::atomic<uint16_t> FBits{16};
  std::atomic<uint16_t> FChannels{2};
  std::atomic<uint32_t> FBufferSize{1024};
  std::atomic<bool> FEnabled{false};
  std::atomic<bool> FStopThread{false};
  std::atomic<pa_stream*> FStream{nullptr};
  TPulseContext* FContext = nullptr;
  TSLByteRing FRing;
  std::atomic<uint64_t> FOverflows{0};
  std::atomic<uint64_t> FLostBytes{0};
  std::atomic<uint64_t> FLostFrames{0};
  std::atomic<uint64_t> FDelivered{0};
  std::atomic<uint64_t> FFrameLimit{0};
  std::atomic<bool> FFinished{false};
  std::atomic<bool> FDeviceLost{false};
  uint32_t FBlockAlign = 4;
  std::thread FThread;
};

}  // namespace qx
