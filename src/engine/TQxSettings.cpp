/*
 * Converts between the settings fields and the text lines of the settings file, where each field
 * has a fixed line index. Loading replaces an out-of-range number by its field's default; saving
 * rebuilds the whole list from the fields alone, so both directions must use the same index and
 * encoding for a field.
 */
#include "TQxSettings.h"

#include <vector>

#include "TQxPropFile.h"

namespace qx {

namespace {

// A value from a valid line, or `fallback` when it lies outside [low, high].
int InRange(const std::string& line, int low, int high, int fallback) {
  // Compared as long before narrowing, so a large number cannot wrap into the range.
  const long v = std::stol(line);  // the file's lines are checked decimal integers
  return v >= low && v <= high ? static_cast<int>(v) : fallback;
}

}  // namespace

// RecordOgg is not compared either: settings differing only in record format count as the same.
bool TQxSettings::SameAudio(const TQxSettings& o) const {
  return PlayDevice == o.PlayDevice && RecDevice == o.RecDevice &&
         SampleRateIndex == o.SampleRateIndex && BitsIndex == o.BitsIndex &&
         BufferIndex == o.BufferIndex;
}

std::string TQxSettings::Path() { return TQxPropFile::Path(); }

TQxSettings TQxSettings::Load(const std::string& path, bool& valid) {
  std::vector<std::string> lines;
  // The lines are indexed below even when `valid` is false, so the loader must always leave a full
  // list.
  valid = TQxPropFile::Load(path, lines);
  TQxSettings s;
  const TQxSettings d;
  using L = TQxPropFile;
  // With five rates, a stored 5 exceeds 4 and becomes index 1, 44100 Hz.
  s.SampleRateIndex = InRange(lines[L::kSampleRate], 0, kSampleRates.size() - 1, d.SampleRateIndex);
  s.BitsIndex = InRange(lines[L::kBits], 0, kBits.size() - 1, d.BitsIndex);
  s.BufferIndex = InRange(lines[L::kBuffer], 0, kBufferSizes.size() - 1, d.BufferIndex);
  // Device lists change between runs: an index past the end is dealt with when applied.
  s.PlayDevice = InRange(lines[L::kPlayDevice], -1, 1 << 20, d.PlayDevice);
  s.RecDevice = InRange(lines[L::kRecDevice], -1, 1 << 20, d.RecDevice);
  s.RecordOgg = lines[L::kRecFormat] != "0";
  s.Style = InRange(lines[L::kStyle], 0, kStyles - 1, d.Style);
  s.Maximized = lines[L::kWindowState] == "2";
  s.PlayVolume = InRange(lines[L::kPlayVolume], 0, kVolumeMax, d.PlayVolume);
  s.RecVolume = InRange(lines[L::kRecVolume], 0, kVolumeMax, d.RecVolume);
  return s;
}

bool TQxSettings::Save(const std::string& path) const {
  using L = TQxPropFile;
  std::vector<std::string> lines = L::Defaults();
  // Lines without a field here are written as "0"; nothing is carried over from the previous file.
  for (auto& l : lines) l = l == L::kHeader ? l : "0";
  lines[L::kSampleRate] = std::to_string(SampleRateIndex);
  lines[L::kBits] = std::to_string(BitsIndex);
  lines[L::kBuffer] = std::to_string(BufferIndex);
  lines[L::kPlayDevice] = std::to_string(PlayDevice);
  lines[L::kRecDevice] = std::to_string(RecDevice);
  lines[L::kRecFormat] = RecordOgg ? "1" : "0";
  lines[L::kStyle] = std::to_string(Style);
  lines[L::kWindowState] = Maximized ? "2" : "0";
  lines[L::kPlayVolume] = std::to_string(PlayVolume);
  lines[L::kRecVolume] = std::to_string(RecVolume);
  return L::Save(path, lines);
}

}  // namespace qx
