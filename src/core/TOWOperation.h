#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "IALAudioBuffer.h"
#include "ISLDataBuffer.h"
#include "TALWaveFormatExtensible.h"

namespace qx {

class TSLComponent;

// Everything that crosses a pin is one of these. Senders build them on their stack and
// hand them to a pin; receivers switch on Kind() (or use As<T>()) and may change the
// operation in place (the pump negotiation relies on that). A receiver that must keep an
// operation beyond the call queues a Clone(), which owns copies of any samples it carries.
enum class TOWOperationKind : uint8_t {
  StartWave,        // start of an audio stream with its format
  StartSampleRate,  // start of a stream that has a rate but no audio format (packets)
  SuppliedBuffer,   // one audio buffer or byte block
  Stop,             // end of stream
  PumpRequest,      // who pumps a pull-style source (sent downstream, claimed on the way)
  StartPump,        // the pump may start pulling
  MasterPump,       // the request for one more buffer, sent upstream
  QueryStream,      // does an input expect a stream? (sent upstream)
  IgnoreStream,     // answer: this source sends nothing for now
  Pause,
  Resume,
  ClockTick,
  ClockNeeded,
  // Internal to the recording writers: they travel only through a writer's own queue.
  InternalStop,       // end the current file
  InternalStartWave,  // begin a file with this name and format
  OggRestart,         // the Ogg writer starts a new file
  VorbisRestart,      // the encoder starts a new stream with its stored format
};

class TOWOperation {
 public:
  explicit TOWOperation(TOWOperationKind kind) : kind_(kind) {}
  virtual ~TOWOperation() = default;

  TOWOperationKind Kind() const { return kind_; }
  virtual std::unique_ptr<TOWOperation> Clone() const = 0;

  template <class T>
  T* As() {
    return kind_ == T::kKind ? static_cast<T*>(this) : nullptr;
  }
  template <class T>
  const T* As() const {
    return kind_ == T::kKind ? static_cast<const T*>(this) : nullptr;
  }

 protected:
  TOWOperation(const TOWOperation&) = default;
  TOWOperation& operator=(const TOWOperation&) = default;

 private:
  TOWOperationKind kind_;
};

template <class Derived, TOWOperationKind K>
class TOWOperationOf : public TOWOperation {
 public:
  static constexpr TOWOperationKind kKind = K;
  TOWOperationOf() : TOWOperation(K) {}
  std::unique_ptr<TOWOperation> Clone() const override {
    return std::make_unique<Derived>(static_cast<const Derived&>(*this));
  }
};

class TOWStartWaveOperation : public TOWOperationOf<TOWStartWaveOperation, TOWOperationKind::StartWave> {
 public:
  TOWStartWaveOperation() = default;
  explicit TOWStartWaveOperation(const TALWaveFormatExtensible& format) : Format(format) {}
  TALWaveFormatExtensible Format;
};

class TOWStartSampleRateOperation
    : public TOWOperationOf<TOWStartSampleRateOperation, TOWOperationKind::StartSampleRate> {
 public:
  explicit TOWStartSampleRateOperation(uint32_t rate = 0) : SampleRate(rate) {}
  uint32_t SampleRate;
};

// Carries an audio buffer (audio pins) or a byte block (binary pins); the other is null.
class TOWSuppliedBufferOperation
    : public TOWOperationOf<TOWSuppliedBufferOperation, TOWOperationKind::SuppliedBuffer> {
 public:
  TOWSuppliedBufferOperation() = default;
  explicit TOWSuppliedBufferOperation(TALAudioBufferRef audio) : Audio(std::move(audio)) {}
  explicit TOWSuppliedBufferOperation(TSLDataBufferRef data) : Data(std::move(data)) {}
  // Deep copy: the sender may refill its buffer as soon as the call returns.
  std::unique_ptr<TOWOperation> Clone() const override;

  TALAudioBufferRef Audio;
  TSLDataBufferRef Data;
};

class TOWStopOperation : public TOWOperationOf<TOWStopOperation, TOWOperationKind::Stop> {
 public:
  explicit TOWStopOperation(bool endStop = false) : EndStop(endStop) {}
  bool EndStop;  // the source reached the end of its material (not a user stop)
};

enum class TOWPumpType : uint8_t { ptNone, ptSlave, ptMaster, ptHardware };

class TOWPumpRequestOperation
    : public TOWOperationOf<TOWPumpRequestOperation, TOWOperationKind::PumpRequest> {
 public:
  TOWPumpRequestOperation(TSLComponent* pump, uint32_t priority, TOWPumpType type)
      : Pump(pump), Priority(priority), PumpType(type) {}
  TSLComponent* Pump;
  uint32_t Priority;
  TOWPumpType PumpType;
};

class TOWStartPumpOperation
    : public TOWOperationOf<TOWStartPumpOperation, TOWOperationKind::StartPump> {
 public:
  explicit TOWStartPumpOperation(TSLComponent* pump) : Pump(pump) {}
  TSLComponent* Pump;
};

// One request for one more buffer. The identifier lets a source that is reached by the same
// request along several paths answer it once.
class TOWMasterPumpOperation
    : public TOWOperationOf<TOWMasterPumpOperation, TOWOperationKind::MasterPump> {
 public:
  explicit TOWMasterPumpOperation(TSLComponent* pump) : Pump(pump), ID(NewID()) {}
  TOWMasterPumpOperation(TSLComponent* pump, uint64_t id) : Pump(pump), ID(id) {}
  static uint64_t NewID();
  TSLComponent* Pump;
  uint64_t ID;
};

class TOWQueryStreamOperation
    : public TOWOperationOf<TOWQueryStreamOperation, TOWOperationKind::QueryStream> {};
class TOWIgnoreStreamOperation
    : public TOWOperationOf<TOWIgnoreStreamOperation, TOWOperationKind::IgnoreStream> {};
class TOWSLPauseOperation : public TOWOperationOf<TOWSLPauseOperation, TOWOperationKind::Pause> {};
class TOWSLResumeOperation
    : public TOWOperationOf<TOWSLResumeOperation, TOWOperationKind::Resume> {};

class TOWClockOperation : public TOWOperationOf<TOWClockOperation, TOWOperationKind::ClockTick> {
 public:
  explicit TOWClockOperation(int64_t time = 0) : Time(time) {}
  int64_t Time;  // 100-ns units since the clock started
};

class TOWClockNeededOperation
    : public TOWOperationOf<TOWClockNeededOperation, TOWOperationKind::ClockNeeded> {
 public:
  explicit TOWClockNeededOperation(bool needed = false) : Needed(needed) {}
  bool Needed;
};

class TSLInternalStopOperation
    : public TOWOperationOf<TSLInternalStopOperation, TOWOperationKind::InternalStop> {};

class TALInternalStartWaveOperation
    : public TOWOperationOf<TALInternalStartWaveOperation, TOWOperationKind::InternalStartWave> {
 public:
  TALInternalStartWaveOperation(std::string fileName, const TALWaveFormatExtensible& format)
      : FileName(std::move(fileName)), Format(format) {}
  std::string FileName;
  TALWaveFormatExtensible Format;
};

class TALOggRestartOperation
    : public TOWOperationOf<TALOggRestartOperation, TOWOperationKind::OggRestart> {};
class TALVorbisRestartOperation
    : public TOWOperationOf<TALVorbisRestartOperation, TOWOperationKind::VorbisRestart> {};

}  // namespace qx
