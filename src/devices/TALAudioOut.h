#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "TOWPin.h"
#include "TSLByteRing.h"
#include "TSLComponent.h"

struct pa_stream;

namespace qx {

class TPulseContext;

// Plays the stream arriving at its input on a sound-server device (chosen by name; empty is
// the server's default). The arriving thread (the mixer's) writes into a ring and waits while
// it is full, so the device paces playback; the server's callback only copies from the
// ring. Playback starts once PrefillMs of audio are queued. Underflows reported by the server
// while a stream plays are counted.
class TALAudioOut : public TSLComponent {
 public:
  explicit TALAudioOut(std::string name = "AudioOut");
  ~TALAudioOut() override;

  TOWSinkPin& InputPin() { return FInputPin; }
  std::string DeviceName() const { return GetProperty(FDeviceName); }
  // Takes effect at the next stream start.
  void SetDeviceName(const std::string& name) { SetProperty(FDeviceName, name); }
  bool Enabled() const { return FEnabled.load(); }
  void SetEnabled(bool value) { FEnabled = value; }
  uint32_t PrefillMs() const { return FPrefillMs.load(); }
  void SetPrefillMs(uint32_t ms) { FPrefillMs = std::max<uint32_t>(ms, 10); }

  // [any-thread] Drops what is queued for the device.
  void Flush();
  bool IsOpen() const { return FStream.load() != nullptr; }
  uint64_t Underflows() const { return FUnderflows.load(); }
  // Float streams reach the device as 32-bit integers, clipped here, at the very end of the
  // chain: the samples that went over full scale since the last stream started.
  uint64_t ClippedSamples() const { return FClipped.load(); }

 private:
  bool Dispatch(TOWOperation& op);
  bool OpenStream(const TALWaveFormatExtensible& format);
  void CloseStream(bool drain);
  void Write(const IALAudioBuffer& buffer);
  static void WriteCallback(pa_stream* s, size_t bytes, void* self);
  static void UnderflowCallback(pa_stream* s, void* self);
  void ReportLost(const std::string& why);

  TOWSinkPin FInputPin;
  std::string FDeviceName;
  std::atomic<bool> FEnabled{true};
  std::atomic<uint32_t> FPrefillMs{200};
  std::atomic<pa_stream*> FStream{nullptr};
  TPulseContext* FContext = nullptr;
  TSLByteRing FRing;
  size_t FBytesPerSecond = 0;
  std::atomic<bool> FFlush{false};
  std::atomic<bool> FBroken{false};
  std::atomic<bool> FDraining{false};
  std::atomic<uint64_t> FUnderflows{0};
  std::atomic<uint64_t> FClipped{0};
  bool FFromFloat = false;        // the stream is float, the device takes S32
  std::vector<uint8_t> FScratch;  // a block converted for the device (grows, never shrinks)
  // The writer sleeps here while the ring is full; the server's callback wakes it once it has
  // taken something, so a waiting writer wakes when there is room, not on a clock.
  std::mutex FRoomLock;
  std::condition_variable FRoom;
  std::atomic<bool> FWaiting{false};
};

}  // namespace qx
