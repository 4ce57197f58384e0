// The session's recording: the record file chosen, armed, written and completed, and what a
// recording lost.
#include "TQxSession.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "LowerCase.h"
#include "MainThreadExecute.h"
#include "SafeFiles.h"
#include "IALFileDecoder.h"
#include "TQxAudioKinds.h"

namespace qx {

namespace fs = std::filesystem;

void TQxSession::EndRecording(const std::string& why) {
  if (FRecording != TRecording::Writing) {
    FView.Message(why);
    return;
  }
  const std::string file = FRecordFile, at = FTimeText;
  CloseRec();
  // What the file holds is said, not only when it stopped: a full disk keeps less.
  const std::string saved = SavedLength(file);
  FView.Message(why + "\nThe recording was stopped at " + at +
                (saved.empty() ? "; nothing of it could be saved in " + file + "."
                               : "; the first " + saved + " are saved in " + file + "."));
}

void TQxSession::ClearRecordChoice() {
  FRecordFile.clear();
  FRecording = TRecording::Idle;
  Engine.ALWaveLogger.SetFileName("");
  Engine.ALOggLogger.SetFileName("");
}

void TQxSession::KeepOrClearRecordChoice() {
  if (FRecording == TRecording::Idle) ClearRecordChoice();
  FView.Changed();
}

bool TQxSession::CanChooseRecordFile() {
  QX_UI_THREAD();
  if (Settings.RecDevice < 0) {
    FView.Message(kNoRecordDeviceRec);
    WarnRecordDevice = false;
    ClearRecordChoice();
    FView.Changed();
    return false;
  }
  if (FBusy) {
    FView.Message(kBusyMessage);
    KeepOrClearRecordChoice();
    return false;
  }
  if (WriterHoldsFile()) {
    FView.Message(kRecordingInProgress);
    KeepOrClearRecordChoice();
    return false;
  }
  return true;
}

void TQxSession::GiveUpRecord() {
  DialogOpen = false;
  CloseRec();
  SetBusy(false);
  FView.Changed();
  throw TQxAbandon{};
}

std::string TQxSession::CheckRecordFile(const std::string& path) {
  // A FIFO or a device would block the open below, or take what is not a file.
  if (const std::string why = CheckOutputPath(path); !why.empty()) return why;
  const bool existed = ::access(path.c_str(), F_OK) == 0;
  // Opened for writing without truncating: an existing file (the person agreed to replace
  // it) stays as it is until the recording starts; a file made here goes again.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::strerror(errno);
  ::close(fd);
  if (!existed) ::unlink(path.c_str());
  return {};
}

std::string TQxSession::SavedLength(const std::string& path) {
  std::string why;
  auto decoder = CreateFileDecoder(why);
  int64_t samples = 0;
  IALFileDecoder::Format format;
  if (!decoder || !decoder->Open(path, {}, samples, format).empty() || samples <= 0 || format.rate == 0) return {};
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", double(samples) / format.rate);
  return text;
}

void TQxSession::ArmRecording(const std::string& chosen) {
  QX_UI_THREAD();
  const std::string file = fs::path(chosen).extension().empty() ? chosen + RecordExt() : chosen;
  // Nothing is captured into nowhere: a missing folder or permission is told now.
  if (const std::string why = CheckRecordFile(file); !why.empty()) {
    FView.Message("Can't create the record file " + file + ": " + why);
    GiveUpRecord();
  }
  FRecordFile = file;
  FRecording = TRecording::Armed;
  DialogOpen = false;
  FView.Changed();
  ApplySampleRate();
  ApplyBits();
  if (!Playing()) return;
  if (IsPlayedFile(FRecordFile)) {
    FView.Message(kRecordIsPlayed);
    // The choice is dropped by CloseRec's own step, which also gives the capture its WAV
    // rate and bits back.
    GiveUpRecord();
  }
  StartWriters();
  FRecording = TRecording::Writing;
  FView.Changed();
}

std::string TQxSession::LostAudioText() const {
  const uint64_t frames = Engine.ALAudioIn.LostFrames(), overflows = Engine.ALAudioIn.Overflows();
  if (frames == 0 && overflows == 0) return {};
  char text[200];
  std::snprintf(text, sizeof text, "%.3f", static_cast<double>(frames) / Engine.ALAudioIn.SampleRate());
  return std::string("The recording lost audio: ") + text + " s that Quillmox could not take, and " +
         std::to_string(overflows) + " overflows the sound server reported.";
}

// The writers take their file and state under their input lock, so each step is done when it
// returns: the capture starts right after.
void TQxSession::StartWriters() {
  if (Settings.RecordOgg) {
    Engine.ALWaveLogger.SetFileName("");
    Engine.ALWaveLogger.SetEnabled(false);
    Engine.ALOggLogger.SetFileName(FRecordFile);
    Engine.ALVorbisCompressor.SetEnabled(true);
    Engine.ALOggLogger.SetEnabled(true);
  } else {
    Engine.ALOggLogger.SetFileName("");
    Engine.ALOggLogger.SetEnabled(false);
    Engine.ALWaveLogger.SetFileName(FRecordFile);
    Engine.ALVorbisCompressor.SetEnabled(false);
    Engine.ALWaveLogger.SetEnabled(true);
  }
  Engine.ALAudioIn.SetEnabled(true);
}

void TQxSession::CloseRec() {
  QX_UI_THREAD();
  if (FBusy) {
    FView.Message(kBusyMessage);
    KeepOrClearRecordChoice();
    return;
  }
  if (FRecording == TRecording::Idle) {
    ClearRecordChoice();
    FView.Changed();
    return;
  }
  if (!WriterHoldsFile()) {
    // Chosen but never started: the choice goes and the capture gets its WAV format back.
    ClearRecordChoice();
    FView.Changed();
    ApplySampleRate();
    ApplyBits();
    return;
  }
  FRecording = TRecording::Closing;
  SetBusy(true);
  FView.Changed();
  Engine.ALAudioIn.SetEnabled(false);
  Engine.ALAudioRecMixer.Stop();
  // The stop has reached the writers once the mixer's thread is done; closing completes the
  // file before it returns (under the writer's input lock).
  Engine.ALAudioRecMixer.WaitStopped(std::chrono::milliseconds(200));
  if (!Engine.ALOggLogger.FileName().empty()) Engine.ALOggLogger.Close();
  if (!Engine.ALWaveLogger.FileName().empty()) Engine.ALWaveLogger.Close();
  Engine.ALOggLogger.SetEnabled(false);
  Engine.ALWaveLogger.SetEnabled(false);
  ClearRecordChoice();
  ApplySampleRate();
  ApplyBits();
  if (OnRecMeter) OnRecMeter(-1, 0, 0);
  SetBusy(false);
  FView.Changed();
  if (OnRecordingClosed) OnRecordingClosed();
  if (const std::string lost = LostAudioText(); !lost.empty()) FView.Message(lost);
  if (FClosingApp) Stop();
  if (!FWaitingFile.empty()) CloseAudio();
}

}  // namespace qx
