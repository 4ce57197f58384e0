#include "TALVSTBasicHost.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "LowerCase.h"
#include "MainThreadExecute.h"

namespace qx {

std::string TALVSTBasicHost::CheckSettingsFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "cannot read " + path + ": " + std::strerror(errno);
  // stat follows symbolic links, so a link to a regular file passes.
  if (!S_ISREG(st.st_mode)) return path + " is not a regular file";
  if (static_cast<unsigned long long>(st.st_size) > kMaxSettingsBytes) {
    return path + " is larger than the " + std::to_string(kMaxSettingsBytes) + " bytes a settings file may hold";
  }
  return {};
}

TALVSTBasicHost::TALVSTBasicHost(std::string name)
    : TALMultiInputComponent(std::move(name), 1, 1) {
  SetFloatStream(true);
}

void TALVSTBasicHost::SendProcessed(const TALAudioBufferRef& buffer, size_t latencyFrom, uint32_t latencyBefore) {
  if (!FRenderEnd.active) {
    for (size_t i = 0; i < OutputPinCount(); ++i) SendOutput(i, buffer);
    return;
  }
  if (!FAfterEnd) FInFrames += static_cast<int64_t>(std::min(StepFrames(), buffer->Frames()));
  const auto latency = [&](uint32_t said) {
    return FRenderEnd.keepLatency || !Enabled() ? int64_t{0} : static_cast<int64_t>(said);
  };
  const size_t frames = buffer->Frames();
  const size_t split = std::min(latencyFrom, frames);
  if (split > 0) SendAligned(buffer, 0, split, latency(latencyBefore));
  SendAligned(buffer, split, frames, latency(LatencySamples()));
}

void TALVSTBasicHost::SilenceNonFinite(IALAudioBuffer& block, uint64_t at) {
  if (!block.Format().IsFloat()) return;  // integer samples are always numbers
  const size_t n = block.Frames() * block.Channels();
  uint8_t* p = block.Write();
  // The exponent's bits all set: NaN or infinite. Checked as bits, so the scan vectorises.
  const auto notNumber = [p](size_t i) {
    uint32_t u;
    std::memcpy(&u, p + 4 * i, 4);
    return (u & 0x7F800000u) == 0x7F800000u;
  };
  size_t bad = 0;
  for (size_t i = 0; i < n; ++i) bad += notNumber(i);
  if (bad == 0) return;
  size_t first = n;
  for (size_t i = 0; i < n; ++i) {
    if (!notNumber(i)) continue;
    if (first == n) first = i;
    std::memset(p + 4 * i, 0, 4);
  }
  if (FNonFinite.fetch_add(bad) == 0) FFirstNonFiniteFrame = static_cast<int64_t>(at + first / block.Channels());
}

// Frames [begin, end) of a processed block, which the plug-in gave out `latency` frames late: a
// rise drops as many more frames, a fall puts silence in, so every output frame stays where its
// input frame was; then cut at the input's length and the tail.
void TALVSTBasicHost::SendAligned(const TALAudioBufferRef& buffer, size_t begin, size_t end, int64_t latency) {
  if (FTailDone || begin >= end) return;
  const auto send = [&](const TALAudioBufferRef& b) {
    if (b->Frames() == 0) return;
    SilenceNonFinite(*b, static_cast<uint64_t>(FOutFrames));
    FOutFrames += static_cast<int64_t>(b->Frames());
    for (size_t i = 0; i < OutputPinCount(); ++i) SubmitOutput(i, b);
  };
  const auto fresh = [&](TALAudioBufferRef& b, size_t frames) -> IALAudioBuffer& {
    if (!b || !(b->Format() == buffer->Format())) b = IALAudioBuffer::Create(buffer->Format(), 0);
    b->SetFrames(frames);
    return *b;
  };
  size_t from = begin, frames = end - begin;
  if (latency > FShift) {
    const size_t drop = static_cast<size_t>(std::min<int64_t>(latency - FShift, static_cast<int64_t>(frames)));
    from += drop;
    frames -= drop;
    FShift += static_cast<int64_t>(drop);
  } else if (latency < FShift) {
    fresh(FPiece, static_cast<size_t>(FShift - latency)).Zero();
    FShift = latency;
    send(FPiece);
  }
  // Never past the input's length and the longest tail.
  const int64_t room = TailLimit() - FOutFrames - static_cast<int64_t>(FHeld ? FHeld->Frames() : 0);
  frames = static_cast<size_t>(std::clamp<int64_t>(room, 0, static_cast<int64_t>(frames)));
  // What lies within the input's length goes out as it is.
  const int64_t inside = std::clamp<int64_t>(FInFrames - FOutFrames, 0, static_cast<int64_t>(frames));
  if (inside > 0) {
    if (from == 0 && static_cast<size_t>(inside) == buffer->Frames()) {
      send(buffer);
    } else {
      buffer->CopyFramesTo(from, static_cast<size_t>(inside), fresh(FPiece, static_cast<size_t>(inside)), 0);
      send(FPiece);
    }
    from += static_cast<size_t>(inside);
    frames -= static_cast<size_t>(inside);
  }
  if (frames == 0) return;
  // The tail: its quiet stretches are held back, given out when the effect sounds again, and
  // dropped once the output has stayed quiet for 200 ms past the least the tail must last.
  const int64_t least = TailLeast(), quietFrames = static_cast<int64_t>(0.2 * buffer->SampleRate());
  IALAudioBuffer& out = fresh(FPiece, 0);
  if (!FHeld || !(FHeld->Format() == buffer->Format())) {
    FHeld = IALAudioBuffer::Create(buffer->Format(), 0);
  }
  const unsigned channels = buffer->Channels();
  const auto append = [](IALAudioBuffer& to, const IALAudioBuffer& src, size_t at, size_t n) {
    const size_t end = to.Frames();
    to.SetFrames(end + n);
    src.CopyFramesTo(at, n, to, end);
  };
  for (size_t f = from; f < from + frames; ++f) {
    const int64_t pos = FOutFrames + static_cast<int64_t>(out.Frames() + FHeld->Frames());
    bool loud = pos < least;
    for (unsigned c = 0; c < channels && !loud; ++c) loud = std::fabs(buffer->GetValue(f, c)) >= FRenderEnd.quietLevel;
    if (loud) {
      append(out, *FHeld, 0, FHeld->Frames());
      FHeld->SetFrames(0);
      append(out, *buffer, f, 1);
    } else {
      append(*FHeld, *buffer, f, 1);
      if (static_cast<int64_t>(FHeld->Frames()) >= quietFrames) {
        FTailDone = true;
        break;
      }
    }
  }
  send(FPiece);
}

int64_t TALVSTBasicHost::TailLimit() const {
  if (FRenderEnd.tailSeconds <= 0) return FInFrames;
  const uint32_t rate = std::max<uint32_t>(RunningFormat().SampleRate(), 1);
  const int64_t raw = FRenderEnd.keepLatency ? static_cast<int64_t>(LatencySamples()) : 0;
  return FInFrames + static_cast<int64_t>(FRenderEnd.tailSeconds * rate) + raw;
}

int64_t TALVSTBasicHost::TailLeast() const {
  if (FRenderEnd.tailSeconds <= 0) return FInFrames;
  const int64_t tail = TailSamples();
  const int64_t reported = tail > 0 && tail != kInfiniteTail ? tail : 0;
  const int64_t raw = FRenderEnd.keepLatency ? static_cast<int64_t>(LatencySamples()) : 0;
  return std::min(TailLimit(), FInFrames + raw + reported);
}

bool TALVSTBasicHost::ContinuesAfterEnd() {
  if (!FRenderEnd.active || Faulting() || FTailDone) return false;
  const auto block = static_cast<int64_t>(GetOutputBufferSize());
  if (FAfterEnd) FAfterProcessed += block;
  FAfterEnd = true;
  // Every input frame out (the latency still inside the plug-in), then the tail. A plug-in
  // that gives out nothing more (or keeps raising its latency) does not hold the render here
  // for ever.
  const int64_t most = TailLimit() - FInFrames + 2 * static_cast<int64_t>(LatencySamples()) + 2 * block;
  const int64_t held = FHeld ? static_cast<int64_t>(FHeld->Frames()) : 0;
  if (FAfterProcessed <= most && FOutFrames + held < TailLimit()) return true;
  // Cut at the cap, not died away: the quiet frames held back belong to the output.
  if (held > 0) {
    FOutFrames += held;
    for (size_t i = 0; i < OutputPinCount(); ++i) SubmitOutput(i, FHeld);
    FHeld->SetFrames(0);
  }
  return false;
}

void TALVSTBasicHost::IntStop() {
  if (FRenderEnd.active) {
    FLastShift = FShift;
    FLastAfter = FOutFrames - FInFrames;
  }
  FInFrames = FOutFrames = FShift = FAfterProcessed = 0;
  FAfterEnd = FTailDone = false;
  if (FHeld) FHeld->SetFrames(0);
  TALMultiInputComponent::IntStop();
}

void TALVSTBasicHost::SetEnabled(bool value) {
  SetProperty(FEnabled, value, [this, value] {
    // Stored before DoEnabledChange, so an override that asks Enabled() already gets the new
    // value.
    FEnabledFlag = value;
    DoEnabledChange();
  });
}

// Swaps in a handler that keeps the first non-empty text and marks each error handled, then puts
// the caller's handler back. An exception's text counts only when no error text came before it.
std::string TALVSTBasicHost::CollectErrors(const std::function<void()>& step) {
  std::string first;
  TSLErrorEvent saved = std::move(OnError);
  OnError = [&first](TSLComponent*, const std::string& text, uint32_t, bool& handled) {
    if (first.empty()) first = text;
    handled = true;
  };
  try {
    step();
  } catch (const std::exception& e) {
    if (first.empty()) first = e.what();
  }
  OnError = std::move(saved);
  return first;
}

}  // namespace qx

namespace qx {

namespace {
int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
}  // namespace

TALVSTBasicHost::TProcessCall::TProcessCall(TALVSTBasicHost& host) : FHost(host) {
  FHost.FInPluginSince.store(SteadyNs(), std::memory_order_relaxed);
}

TALVSTBasicHost::TProcessCall::~TProcessCall() { FHost.FInPluginSince.store(0, std::memory_order_relaxed); }

std::chrono::milliseconds TALVSTBasicHost::InPluginFor() const {
  // Read once, so a call that ends meanwhile cannot put 0 into the subtraction.
  const int64_t since = FInPluginSince.load(std::memory_order_relaxed);
  if (since == 0) return std::chrono::milliseconds(0);
  // At least 1, since 0 means idle: 0.4 ms into a call gives 1, 2.7 ms gives 2.
  return std::chrono::milliseconds(std::max<int64_t>(1, (SteadyNs() - since) / 1'000'000));
}

void TALVSTBasicHost::GiveUp(const std::string& how) {
  QX_UI_THREAD();
  ProcessRefused(how.c_str());
  DeliverFault();
}

void TALVSTBasicHost::ProcessRefused(const char* how) {
  // The first fault wins: its text stays as it is once the flag is up, because FaultText() hands
  // out the buffer itself.
  if (FFaulting.load(std::memory_order_acquire)) return;
  std::snprintf(FFaultText, sizeof FFaultText, "%s", how);
  FFaulting.store(true, std::memory_order_release);
}

void TALVSTBasicHost::DeliverFault() {
  QX_UI_THREAD();
  if (!Faulting() || FFaultDelivered) return;
  // Set before the call, so a handler that leads back here does not hear the fault twice.
  FFaultDelivered = true;
  if (OnFault) OnFault(this, FFaultText);
}

bool TALVSTBasicHost::SetParameter(const std::string& which, const std::string& value, std::string& error) {
  const auto list = ListParameters();
  size_t index = list.size();
  char* end = nullptr;
  const unsigned long asNumber = std::strtoul(which.c_str(), &end, 10);
  if (!which.empty() && end && *end == '\0') {
    index = asNumber;
  } else {
    for (size_t i = 0; i < list.size() && index == list.size(); ++i) {
      if (Lower(list[i].name) == Lower(which)) index = i;
    }
  }
  if (index >= list.size()) {
    error = "the effect has no parameter \"" + which + "\" (--list-params shows them)";
    return false;
  }
  // One meaning for every format and number: VALUE is the parameter's own value as its text
  // shows it (with or without its unit, or a named entry), read by the plug-in or its
  // description and checked against the range; a normalised value carries the marker "n".
  const std::string now = list[index].text;
  const std::string name = list[index].name;
  const std::string example = "(now \"" + now + "\"; give a value as it shows, such as --set '" + name + "=" + now +
                              "', or a normalised one from 0 to 1 with an n, such as --set '" + name + "=0.5n')";
  if (value.empty()) {
    error = "\"" + name + "\" needs a value " + example;
    return false;
  }
  if (value.size() > 1 && (value.back() == 'n' || value.back() == 'N')) {
    const std::string digits = value.substr(0, value.size() - 1);
    const double number = std::strtod(digits.c_str(), &end);
    if (end && *end == '\0' && end != digits.c_str()) {
      if (!(number >= 0.0 && number <= 1.0)) {
        error = "the normalised value " + value + " of \"" + name + "\" is not from 0 to 1 " + example;
        return false;
      }
      return SetParameterAt(index, number, {}, error);
    }
  }
  if (!SetParameterText(index, value, error)) {
    error += " " + example;
    return false;
  }
  return true;
}

bool TALVSTBasicHost::SetParameterText(size_t index, const std::string& text, std::string& error) {
  const auto list = ListParameters();
  if (index >= list.size()) {
    error = "no such parameter";
    return false;
  }
  char* end = nullptr;
  const double number = std::strtod(text.c_str(), &end);
  const bool digit = std::any_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
  if ((end && *end == '\0' && !std::isfinite(number)) ||
      (!digit && Lower(text) != Lower(list[index].text) && !NamesValue(index, text))) {
    error = "\"" + text + "\" is not a value of \"" + list[index].name + "\"";
    return false;
  }
  return SetParameterAt(index, 0.0, text, error);
}

}  // namespace qx
