// Preset (.fxp) and bank (.fxb) files: big-endian records in the VST 2 program and bank
// formats. Loading trusts nothing in the file: counts and sizes are checked against what
// the file really holds and against the plug-in, values are applied only to parameters that
// exist, and anything inconsistent is reported after the usable part has been applied.

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "SafeFiles.h"
#include "TALVSTHost.h"

namespace qx {

using namespace vst2;

namespace {

constexpr size_t kPresetHeader = 56;      // up to the values
constexpr size_t kChunkPresetHeader = 60;  // up to the chunk
constexpr size_t kBankHeader = 156;
constexpr size_t kChunkBankHeader = 160;

void PutBE(std::string& s, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>(v >> shift);
}
uint32_t GetBE(const std::vector<uint8_t>& d, size_t at) {
  return uint32_t{d[at]} << 24 | uint32_t{d[at + 1]} << 16 | uint32_t{d[at + 2]} << 8 | d[at + 3];
}
void PutFloat(std::string& s, float f) {
  uint32_t v;
  std::memcpy(&v, &f, 4);
  PutBE(s, v);
}
float GetFloat(const std::vector<uint8_t>& d, size_t at) {
  const uint32_t v = GetBE(d, at);
  float f;
  std::memcpy(&f, &v, 4);
  return f;
}
void PutName(std::string& s, const std::string& name) {
  char field[28] = {};
  std::memcpy(field, name.data(), std::min<size_t>(name.size(), 26));
  s.append(field, sizeof field);
}
std::string GetName(const std::vector<uint8_t>& d, size_t at) {
  const char* p = reinterpret_cast<const char*>(&d[at]);
  return std::string(p, strnlen(p, 28));
}
// The common head: "CcnK", size, magic, version, ID, plug-in version, count.
void PutHead(std::string& s, uint32_t byteSize, const char* magic, const AEffect* e,
             uint32_t count, uint32_t version = 1) {
  s += "CcnK";
  PutBE(s, byteSize);
  s += magic;
  PutBE(s, version);
  PutBE(s, static_cast<uint32_t>(e->uniqueID));
  PutBE(s, static_cast<uint32_t>(e->version));
  PutBE(s, count);
}
std::vector<uint8_t> ReadAll(std::istream& in) {
  in.seekg(0);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The fields every preset and bank begins with: "CcnK", the byte count of the rest, the kind
// (`values`/`chunk`) and a format version the effect can read.
std::string CheckHead(const std::vector<uint8_t>& d, const char* values, const char* chunk) {
  if (std::memcmp(d.data(), "CcnK", 4) != 0) return "it does not begin with CcnK";
  const std::string kind(d.begin() + 8, d.begin() + 12);
  if (kind != values && kind != chunk) return "its kind is \"" + kind + "\", not " + values + " or " + chunk;
  // The byte count of what follows it; files of some writers (this program's too, before)
  // count the first eight bytes as well, so up to the file's whole size is accepted.
  if (GetBE(d, 4) > d.size()) {
    return "its size field says " + std::to_string(GetBE(d, 4)) + " bytes follow, but " + std::to_string(d.size() - 8) + " do";
  }
  if (const uint32_t version = GetBE(d, 12); version < 1 || version > 2) return "its format version " + std::to_string(version) + " is unknown";
  return {};
}
}  // namespace

// ---- saving ----

// The settings are made in memory first and written beside the file, which is replaced only
// once they are whole: an effect that cannot give its settings leaves an existing file as it was.
void TALVSTHost::SavePreset(const std::string& fileName) {
  std::ostringstream out;
  SavePreset(out);
  WriteSettingsFile(fileName, out.str(), "preset");
}

void TALVSTHost::WriteSettingsFile(const std::string& fileName, const std::string& bytes, const char* what) {
  if (bytes.empty()) return;  // why was reported
  if (const std::string why = ReplaceFile(fileName, bytes); !why.empty()) {
    Error("Can't create " + std::string(what) + " file " + fileName + ". (" + why + ")", static_cast<uint32_t>(-1));
  }
}

// The effect's own chunk, checked before a byte of it is copied: a plug-in that gives none, or
// claims more than a settings file may hold, has nothing saved.
bool TALVSTHost::GetChunk(bool preset, void*& chunk, uint32_t& size) {
  chunk = nullptr;
  const intptr_t claimed = VstDispatch(effGetChunk, preset ? 1 : 0, 0, &chunk);
  if (!chunk || claimed <= 0) {
    Error("The effect gave no settings to save; nothing was saved.", static_cast<uint32_t>(-1));
    return false;
  }
  if (static_cast<uintptr_t>(claimed) > kMaxSettingsBytes) {
    Error("The effect claims settings of " + std::to_string(claimed) + " bytes, more than the " +
              std::to_string(kMaxSettingsBytes) + " a settings file may hold; nothing was saved.",
          static_cast<uint32_t>(-1));
    return false;
  }
  size = static_cast<uint32_t>(claimed);
  return true;
}

void TALVSTHost::SavePreset(std::ostream& out) {
  out.seekp(0);
  if (!Open()) return;
  AEffect* e = FVstEffect.load();
  std::string s;
  if (e->flags & effFlagsProgramChunks) {
    void* chunk = nullptr;
    uint32_t size = 0;
    if (!GetChunk(true, chunk, size)) return;
    PutHead(s, size + 52, "FPCh", e, static_cast<uint32_t>(std::max(e->numPrograms, 0)));
    PutName(s, GetCurrentProgramName());
    PutBE(s, size);
    s.append(static_cast<const char*>(chunk), size);
  } else {
    // The current program's values as they are now, without selecting the program again
    // first: many plug-ins reload a program's stored values when it is selected, and the
    // preset would lose the edits the person is saving it for.
    const auto n = static_cast<uint32_t>(FParameters->Count());
    PutHead(s, 48 + 4 * n, "FxCk", e, n);
    PutName(s, GetCurrentProgramName());
    for (uint32_t i = 0; i < n; ++i) PutFloat(s, (*FParameters)[i].Value());
  }
  out.write(s.data(), static_cast<std::streamsize>(s.size()));
}

void TALVSTHost::SaveBank(const std::string& fileName) {
  std::ostringstream out;
  SaveBank(out);
  WriteSettingsFile(fileName, out.str(), "bank");
}

void TALVSTHost::SaveBank(std::ostream& out) {
  if (!Open()) return;
  out.seekp(0);
  AEffect* e = FVstEffect.load();
  const auto programs = static_cast<uint32_t>(std::max(e->numPrograms, 0));
  // Banks are written in the format's second version, which keeps the current program
  // (in the first bytes of the reserved field), so that loading one back selects it again.
  const int32_t current = GetCurrentProgramNumber();
  const auto reserved = [&](std::string& s) {
    PutBE(s, static_cast<uint32_t>(std::max(current, 0)));
    s.append(124, '\0');
  };
  std::string s;
  if (e->flags & effFlagsProgramChunks) {
    void* chunk = nullptr;
    uint32_t size = 0;
    if (!GetChunk(false, chunk, size)) return;
    PutHead(s, size + 152, "FBCh", e, programs, 2);
    reserved(s);
    PutBE(s, size);
    s.append(static_cast<const char*>(chunk), size);
  } else {
    const auto n = static_cast<uint32_t>(FParameters->Count());
    PutHead(s, programs * (4 * n + 56) + 148, "FxBk", e, programs, 2);
    reserved(s);
    // The current program's values as they are now (selecting it again may reload its
    // stored values and lose the person's edits); the others as selecting them gives them.
    std::vector<float> edited(n);
    for (uint32_t i = 0; i < n; ++i) edited[i] = (*FParameters)[i].Value();
    const std::string editedName = GetCurrentProgramName();
    for (uint32_t j = 0; j < programs; ++j) {
      const bool isCurrent = static_cast<int32_t>(j) == current;
      if (!isCurrent) SetCurrentProgramNumber(static_cast<int32_t>(j));
      PutHead(s, 48 + 4 * n, "FxCk", e, n);
      PutName(s, isCurrent ? editedName : GetCurrentProgramName());
      for (uint32_t i = 0; i < n; ++i) PutFloat(s, isCurrent ? edited[i] : (*FParameters)[i].Value());
    }
    // Saving does not change what the person hears: the current program is selected again
    // with the values it had.
    if (programs > 0 && current >= 0 && GetCurrentProgramNumber() != current) {
      SetCurrentProgramNumber(current);
      for (uint32_t i = 0; i < n; ++i) (*FParameters)[i].SetValue(edited[i]);
    }
  }
  out.write(s.data(), static_cast<std::streamsize>(s.size()));
}

// ---- loading ----

void TALVSTHost::LoadPreset(const std::string& fileName) {
  std::error_code ec;
  if (!std::filesystem::exists(fileName, ec)) {
    Error("Preset file " + fileName + " does not exist.", static_cast<uint32_t>(-1));
    return;
  }
  std::ifstream in(fileName, std::ios::binary);
  LoadPreset(in);
}

void TALVSTHost::LoadBank(const std::string& fileName) {
  std::error_code ec;
  if (!std::filesystem::exists(fileName, ec)) {
    Error("Bank file " + fileName + " does not exist", static_cast<uint32_t>(-1));
    return;
  }
  std::ifstream in(fileName, std::ios::binary);
  LoadBank(in);
}

void TALVSTHost::LoadPresetValues(const std::vector<uint8_t>& d, size_t offset, int32_t count,
                                  std::string& error) {
  const size_t present = offset <= d.size() ? (d.size() - offset) / 4 : 0;
  if (count < 0) {
    error = "its value count is negative";
    return;
  }
  size_t n = static_cast<size_t>(count);
  if (n > present) {
    error = "the file ends before its " + std::to_string(n) + " values";
    n = present;
  }
  if (n > FParameters->Count()) {
    error = "it holds " + std::to_string(n) + " values for " +
            std::to_string(FParameters->Count()) + " parameters";
    n = FParameters->Count();
  }
  // A value a plug-in could never have given (not a number, outside 0..1) means a damaged
  // file: none of them is set.
  for (size_t i = 0; i < n; ++i) {
    const float v = GetFloat(d, offset + 4 * i);
    if (!(v >= 0.0f && v <= 1.0f)) {
      char text[64];
      std::snprintf(text, sizeof text, "%g", static_cast<double>(v));
      error = "value " + std::to_string(i) + " (" + (*FParameters)[i].Name() + ") is " + text + ", not between 0 and 1";
      return;
    }
  }
  for (size_t i = 0; i < n; ++i) (*FParameters)[i].SetValue(GetFloat(d, offset + 4 * i));
}


namespace {

// Why a file's chunk is not handed to the plug-in: a plug-in parses its chunk trusting its size,
// so a cut one is not handed over; an empty one, or one for a plug-in that keeps no chunks,
// would load nothing while seeming to.
std::string ChunkProblem(const AEffect& e, uint32_t size, size_t available) {
  if (size > available) return "its chunk of " + std::to_string(size) + " bytes is cut short";
  if (size == 0) return "its chunk is empty";
  if (!(e.flags & effFlagsProgramChunks)) return "it holds a chunk, but the plug-in keeps its settings as parameter values";
  return {};
}

}  // namespace

void TALVSTHost::LoadPreset(std::istream& in) {
  if (!Open()) return;
  const auto d = ReadAll(in);
  AEffect* e = FVstEffect.load();
  std::string problem;
  const bool values = d.size() > 9 && d[9] == 'x';
  const size_t head = values ? kPresetHeader : kChunkPresetHeader;
  if (d.size() < head) {
    Error("Preset file is damaged: its header is cut short.", static_cast<uint32_t>(-1));
    return;
  }
  if (const std::string why = CheckHead(d, "FxCk", "FPCh"); !why.empty()) {
    Error("Preset file is damaged: " + why + ".", static_cast<uint32_t>(-1));
    return;
  }
  if (static_cast<int32_t>(GetBE(d, 16)) != e->uniqueID) {
    Error("Preset file not for this plugin!", static_cast<uint32_t>(-1));
    return;
  }
  if (values) {
    VstPatchChunkInfo info{1, e->uniqueID, e->version, static_cast<int32_t>(FParameters->Count()), {}};
    VstDispatch(effBeginLoadProgram, 0, 0, &info);
    SetCurrentProgramName(GetName(d, 28));
    LoadPresetValues(d, kPresetHeader, static_cast<int32_t>(GetBE(d, 24)), problem);
  } else {
    const uint32_t chunkSize = GetBE(d, 56);
    if (const std::string why = ChunkProblem(*e, chunkSize, d.size() - kChunkPresetHeader); !why.empty()) {
      problem = why;
    } else {
      SetCurrentProgramName(GetName(d, 28));
      std::vector<uint8_t> chunk(d.begin() + kChunkPresetHeader, d.begin() + kChunkPresetHeader + chunkSize);
      VstDispatch(effSetChunk, 1, static_cast<intptr_t>(chunk.size()), chunk.data());
    }
  }
  SyncTwinState();
  if (!problem.empty()) Error("Preset file is damaged: " + problem + ".", static_cast<uint32_t>(-1));
}

void TALVSTHost::LoadBank(std::istream& in) {
  if (!Open()) return;
  const auto d = ReadAll(in);
  AEffect* e = FVstEffect.load();
  std::string problem;
  const bool values = d.size() > 9 && d[9] == 'x';
  const size_t head = values ? kBankHeader : kChunkBankHeader;
  if (d.size() < head) {
    Error("Bank file is damaged: its header is cut short.", static_cast<uint32_t>(-1));
    return;
  }
  if (const std::string why = CheckHead(d, "FxBk", "FBCh"); !why.empty()) {
    Error("Bank file is damaged: " + why + ".", static_cast<uint32_t>(-1));
    return;
  }
  if (static_cast<int32_t>(GetBE(d, 16)) != e->uniqueID) {
    Error("Bank file not for this plugin!", static_cast<uint32_t>(-1));
    return;
  }
  if (!values) {
    const uint32_t chunkSize = GetBE(d, 156);
    if (const std::string why = ChunkProblem(*e, chunkSize, d.size() - kChunkBankHeader); !why.empty()) {
      problem = why;
    } else {
      std::vector<uint8_t> chunk(d.begin() + kChunkBankHeader, d.begin() + kChunkBankHeader + chunkSize);
      VstDispatch(effSetChunk, 0, static_cast<intptr_t>(chunk.size()), chunk.data());
    }
  } else {
    const auto programs = static_cast<int32_t>(GetBE(d, 24));
    VstPatchChunkInfo info{1, e->uniqueID, e->version, std::max(e->numPrograms, 0), {}};
    VstDispatch(effBeginLoadBank, 0, 0, &info);
    size_t at = kBankHeader;
    for (int32_t j = 0; j < programs; ++j) {
      if (j >= e->numPrograms) {
        problem = "it holds " + std::to_string(programs) + " programs for " +
                  std::to_string(e->numPrograms);
        break;
      }
      if (at + kPresetHeader > d.size()) {
        problem = "it ends in program " + std::to_string(j);
        break;
      }
      SetCurrentProgramNumber(j);
      SetCurrentProgramName(GetName(d, at + 28));
      const auto n = static_cast<int32_t>(GetBE(d, at + 24));
      std::string valuesProblem;
      LoadPresetValues(d, at + kPresetHeader, n, valuesProblem);
      if (!valuesProblem.empty()) {
        problem = "program " + std::to_string(j) + ": " + valuesProblem;
        break;
      }
      at += kPresetHeader + 4 * static_cast<size_t>(std::max(n, 0));
    }
  }
  // A bank of values in the second version names its current program; a first-version bank
  // leaves the plug-in on the program it loaded last, as before. (A chunk is the plug-in's
  // own whole state, current program included.)
  const uint32_t version = GetBE(d, 12);
  const auto current = static_cast<int32_t>(GetBE(d, 28));
  if (values && problem.empty() && version >= 2 && current >= 0 && current < e->numPrograms) {
    SetCurrentProgramNumber(current);
  }
  SyncTwinState();
  if (!problem.empty()) Error("Bank file is damaged: " + problem + ".", static_cast<uint32_t>(-1));
}

bool TALVSTHost::SavePresetFile(const std::string& path, std::string& error) {
  const std::string ext = LowerExtension(path);
  if (ext != ".fxp" && ext != ".fxb") {
    error = "a VST 2 effect saves a .fxp or .fxb file, not " + path;
    return false;
  }
  if (!Opened()) {
    error = "no effect is open";
    return false;
  }
  error = CollectErrors([&] {
    if (ext == ".fxb") {
      SaveBank(path);
    } else {
      SavePreset(path);
    }
  });
  return error.empty();
}

bool TALVSTHost::LoadPresetFile(const std::string& path, std::string& error) {
  if (error = CheckSettingsFile(path); !error.empty()) return false;
  error = CollectErrors([&] {
    if (LowerExtension(path) == ".fxb") {
      LoadBank(path);
    } else {
      LoadPreset(path);
    }
  });
  return error.empty();
}

}  // namespace qx
