#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qx {

// What the file player needs from a decoder of compressed or container files. The FFmpeg
// one lives in a module of its own (libqx_ffdecoder.so, next to the program's libraries),
// loaded the first time a file is opened: FFmpeg's codec and container libraries pull in
// about a hundred shared libraries, which would otherwise slow every start of every program
// of ours, also those that never open such a file (recording, listing devices, Ogg playback).
// Only plain types cross the module boundary.
class IALFileDecoder {
 public:
  // What comes out (rate, mask, channels, bits: integer PCM, or 32-bit float when `isFloat`)
  // and what the file holds.
  struct Format {
    uint32_t rate = 0, mask = 0;
    uint16_t channels = 0, bits = 0;
    uint32_t sourceRate = 0;
    uint16_t sourceChannels = 0;
    bool isFloat = false;
  };
  // What the caller wants: `rate` 0 keeps the file's rate, else the stream is resampled to it
  // as one piece (sample-aligned, round(frames x ratio) frames in all); more channels than
  // `maxChannels` are mixed down to stereo by FFmpeg's standard coefficients.
  struct Request {
    uint32_t rate = 0;
    uint16_t maxChannels = 2;
  };
  virtual ~IALFileDecoder() = default;
  // Opens `path`; on failure returns the reason. `samples` is 0 when the length is unknown.
  virtual std::string Open(const std::string& path, const Request& request, int64_t& samples,
                           Format& format) = 0;
  // The next frame handed out is `sample`, as exactly as the format allows.
  virtual void Seek(int64_t sample) = 0;
  // The next decoded frames, interleaved in the opened format, into `out`; false at the end.
  virtual bool Next(std::vector<uint8_t>& out, int64_t& firstSample, size_t& frames) = 0;
};

// A new FFmpeg decoder, loading its module on first use; nullptr, with the reason in `why`,
// when the module cannot be loaded.
std::unique_ptr<IALFileDecoder> CreateFileDecoder(std::string& why);

}  // namespace qx

// The module's one entry point.
extern "C" qx::IALFileDecoder* QxCreateFileDecoder();
