#include "TQxMeasure.h"

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <thread>

#include "JsonText.h"
#include "MainThreadExecute.h"
#include "TALEffectProxy.h"
#include "TEffectHosts.h"
#include "TOWOperation.h"
#include "TOWPin.h"
#include "TPluginFormats.h"
#include "TQxSession.h"

namespace fs = std::filesystem;

namespace qx {

// The signals' way in (a source of ours) and out (a sink that keeps what arrives).
struct TQxMeasurement::TPins {
  TSLComponent owner{"MeasureSource"};
  TOWSourcePin out{&owner, "out", TOWPinDataType::Audio, nullptr};
  struct TSink : TSLComponent {
    TSink()
        : TSLComponent("MeasureSink"), in(this, "in", TOWPinDataType::Audio, [this](TOWPin&, TOWOperation& op) {
            if (auto* b = op.As<TOWSuppliedBufferOperation>()) {
              const std::lock_guard<std::mutex> lock(m);
              if (b->Audio) blocks.push_back(b->Audio->Clone());
            }
            return true;
          }) {}
    ~TSink() override { DisconnectPins(); }
    std::mutex m;
    std::vector<TALAudioBufferRef> blocks;
    TOWSinkPin in;
  } sink;
};

TQxMeasurement::TQxMeasurement() = default;
TQxMeasurement::~TQxMeasurement() { Finish(); }

bool TQxMeasurement::Start(TQxSession& session, const measure::TRequest& request, std::string& error) {
  QX_UI_THREAD();
  Finish();
  FRequest = request;
  TALVSTBasicHost* live = session.CurrentEffect();
  const TPluginRef ref = session.EffectRef();
  const TPluginFormat* format = FormatNamed(ref.format);
  if (!live || !format || ref.path.empty()) {
    error = "no effect is loaded";
    return false;
  }
  if (request.rate < 8000 || request.rate > 384000) {
    error = "the rate " + std::to_string(request.rate) + " Hz is not one a measurement is made at";
    return false;
  }
  // The live effect's settings, for the measuring one.
  std::string folder = (fs::temp_directory_path() / "quillmox-measure-XXXXXX").string();
  if (mkdtemp(folder.data())) {
    FSettingsFile = folder + "/settings" + format->settingsExt;
    std::string why;
    if (!live->SavePresetFile(FSettingsFile, why)) {
      FReport.note = "The effect's settings could not be copied (" + why + "); it was measured at its defaults.";
      FSettingsFile.clear();
    }
  }
  if (session.EffectsInOwnProcess) {
    auto proxy = std::make_unique<TALEffectProxy>("MeasureEffect");
    proxy->SetLoadDeadline(session.LoadTimeout);
    if (format->hostBlock) proxy->SetBufferSize(format->hostBlock);
    FHost = std::move(proxy);
  } else {
    FHost = CreateEffectHost(*format, "MeasureEffect", format->hostBlock);
  }
  FHost->OnError = [](TSLComponent*, const std::string&, uint32_t, bool& handled) { handled = true; };
  FFault.clear();
  FHost->OnFault = [this](TALVSTBasicHost*, const std::string& how) { FFault = how; };
  FHost->SetRealTime(false);
  FHost->SetPluginId(ref.id);
  FHost->SetFileName(ref.path);
  if (!FHost->Open()) {
    error = "the effect could not be loaded for measuring: " + FHost->LoadError();
    FHost.reset();
    return false;
  }
  std::string why;
  if (!FSettingsFile.empty() && !FHost->LoadPresetFile(FSettingsFile, why)) {
    FReport.note = "The effect's settings could not be given to the measured one (" + why + ").";
  }
  TALWaveFormatExtensible prepared(request.rate, 2, 32, 3);
  prepared.SetFloat(true);
  FHost->Prepare(prepared);
  const auto facts = FHost->Facts();
  // What takes no sound in or gives none out has nothing to measure (a perfectly flat 0 dB of
  // the signal passed by would be a lie).
  if (facts.inputs == 0 || facts.outputs == 0) {
    error = std::string("the effect has no audio ") + (facts.inputs == 0 ? "input" : "output") + ": there is nothing to measure";
    FHost.reset();
    return false;
  }
  FRequest.reportedLatency = facts.latency;
  FIdentity = "{\"format\": " + JsonString(ref.format) + ", \"path\": " + JsonString(ref.path) + ", \"id\": " + JsonString(ref.id) +
              ", \"name\": " + JsonString(FHost->EffectName()) + ", \"vendor\": " + JsonString(facts.vendor) +
              ", \"category\": " + JsonString(facts.category) + ", \"version\": " + JsonString(facts.version) +
              ",\n    \"settings\": [";
  const auto params = FHost->ListParameters();
  for (size_t i = 0; i < params.size(); ++i) {
    char normalized[32];
    std::snprintf(normalized, sizeof normalized, "%.6g", params[i].normalized);
    FIdentity += std::string(i ? ", " : "") + "{\"name\": " + JsonString(params[i].name) + ", \"text\": " + JsonString(params[i].text) +
                 ", \"normalized\": " + normalized + "}";
  }
  FIdentity += "]}";
  FPins = std::make_unique<TPins>();
  Connect(FPins->out, FHost->InputPin(0));
  Connect(FHost->OutputPin(0), FPins->sink.in);
  // A moment of silence first: some plug-ins tell their latency only once they have run (an
  // LV2 plug-in on its latency port), and one whose output is no number shows it already.
  std::vector<std::vector<double>> out;
  std::string unused;
  Process(std::vector<double>(4096, 0.0), out, unused);
  if (facts.latency >= 0) FRequest.reportedLatency = FHost->LatencySamples();
  if (FHost->NonFiniteSamples() > 0) {
    error = "the effect's output was not a number (NaN or infinite) already for silence: nothing valid can be measured";
    FHost.reset();
    return false;
  }
  FNonFiniteBefore = FHost->NonFiniteSamples();
  FReport.outputPeak = 0;
  return true;
}

bool TQxMeasurement::Process(const std::vector<double>& in, std::vector<std::vector<double>>& out, std::string& error) {
  const TAudioThreadMark audio;
  // Float both ways: a signal near full scale through an effect that boosts comes back as it
  // is, so the analysis reads the effect, not a clipping of ours.
  TALWaveFormatExtensible format(FRequest.rate, 2, 32, 3);
  format.SetFloat(true);
  {
    const std::lock_guard<std::mutex> lock(FPins->sink.m);
    FPins->sink.blocks.clear();
  }
  TOWStartWaveOperation start(format);
  FPins->out.Notify(start);
  constexpr size_t kBlock = 4096;
  for (size_t pos = 0; pos < in.size() && !FHost->Faulting(); pos += kBlock) {
    const size_t n = std::min(kBlock, in.size() - pos);
    auto b = IALAudioBuffer::Create(format, n);
    for (size_t i = 0; i < n; ++i) {
      b->SetValue(i, 0, in[pos + i]);
      b->SetValue(i, 1, in[pos + i]);
    }
    FPins->out.SubmitBuffer(b);
  }
  FPins->out.Stop();
  if (FHost->Faulting()) {
    error = std::string("the effect stopped: ") + FHost->FaultText();
    return false;
  }
  out.assign(2, std::vector<double>(in.size(), 0.0));
  const std::lock_guard<std::mutex> lock(FPins->sink.m);
  size_t at = 0;
  for (const auto& b : FPins->sink.blocks) {
    for (size_t f = 0; f < b->Frames() && at < in.size(); ++f, ++at) {
      for (unsigned c = 0; c < 2; ++c) {
        out[c][at] = b->GetValue(f, c);
        FReport.outputPeak = std::max(FReport.outputPeak, std::fabs(out[c][at]));
      }
    }
  }
  if (at < in.size() / 2) {
    error = "the effect gave back " + std::to_string(at) + " of " + std::to_string(in.size()) + " frames";
    return false;
  }
  return true;
}

bool TQxMeasurement::Run(const std::function<void(double)>& progress, std::string& error) {
  if (!FHost) {
    error = "the measurement was not started";
    return false;
  }
  const std::string note = FReport.note;
  const bool ok = measure::Run(
      FRequest, [this](const std::vector<double>& in, std::vector<std::vector<double>>& out, std::string& why) {
        return Process(in, out, why);
      },
      FReport, error, progress);
  if (!ok && FHost->Faulting()) {
    // How it stopped reaches the UI thread: heard here when this is it (the command).
    for (int n = 0; n < 200 && FFault.empty() && IsMainThread(); ++n) {
      if (MainThreadProcessQueue() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!FFault.empty()) error = "the effect stopped: " + FFault;
  }
  if (!note.empty()) FReport.note = note + (FReport.note.empty() ? "" : " " + FReport.note);
  // The host put silence where the effect gave no number: what came out of that is no curve.
  if (ok && FHost->NonFiniteSamples() > FNonFiniteBefore) {
    error = "the effect's output was not a number (NaN or infinite) during the measurement: nothing valid was measured";
    return false;
  }
  if (ok) {
    // An output that is the same whatever goes in (a generator, an effect set to mute) tells
    // nothing of what the effect does to a signal: asked after the measurement, so that the
    // probe's sound does not ring into it.
    std::vector<std::vector<double>> quiet, tone;
    std::vector<double> sine(8192);
    for (size_t i = 0; i < sine.size(); ++i) sine[i] = 0.5 * std::sin(2 * M_PI * 997.0 * double(i) / FRequest.rate);
    std::string unused;
    if (Process(sine, tone, unused) && Process(std::vector<double>(8192, 0.0), quiet, unused) && quiet == tone) {
      error = "the effect's output does not depend on its input (the same for silence and a tone): there is nothing "
              "to measure";
      return false;
    }
  }
  if (ok && FReport.outputPeak > 1.0) {
    char said[160];
    std::snprintf(said, sizeof said,
                  "The effect's output went above full scale (peak %+.2f dBFS); nothing was clipped in measuring it.",
                  20 * std::log10(FReport.outputPeak));
    FReport.note += (FReport.note.empty() ? "" : " ") + std::string(said);
  }
  if (ok && FReport.latencyMismatch) {
    const std::string said = "The effect says it delays by " + std::to_string(FRequest.reportedLatency) +
                             " frames; measured: " + std::to_string(FReport.channels[0].latency) + ".";
    FReport.note += (FReport.note.empty() ? "" : " ") + said;
  }
  return ok;
}

void TQxMeasurement::Finish() {
  FPins.reset();
  if (FHost) {
    FHost->DisconnectPins();
    FHost->Close();
    FHost.reset();
  }
  if (!FSettingsFile.empty()) {
    std::error_code ec;
    fs::remove_all(fs::path(FSettingsFile).parent_path(), ec);
    FSettingsFile.clear();
  }
}

}  // namespace qx
