/*
 * Finds, writes and reads preset files through a seekable stream, with the table FEntries tying
 * both directions together. Writing runs from WriteHeader through the chunks to WriteChunkList:
 * BeginChunk notes where a chunk starts, EndChunk measures how far the stream has moved and adds
 * the entry, and the table goes out last. Reading starts with ReadChunkList, which fills and
 * checks the table; the restoring methods then look chunks up in it and hand the plug-in a stream
 * over that stretch. SavePreset and LoadPreset run these steps in order on an object of their own.
 */
#include "TVST3PresetFile.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "TVST3Streams.h"
#include "Vst3Call.h"

namespace qx::vst3 {

// Each name becomes one path component: "A/B" turns into "A_B", and an empty name, "." or ".."
// into "_", so a name cannot add a level or climb out of the presets folder. With HOME unset or
// empty the list begins with the shared folders.
std::vector<std::string> PresetFolders(const std::string& vendor, const std::string& name) {
  auto safe = [](std::string text) {
    for (char& c : text) {
      if (std::strchr("\\*?/:<>|", c) || static_cast<unsigned char>(c) < 32) c = '_';
    }
    return text.empty() || text == "." || text == ".." ? std::string("_") : text;
  };
  const std::string tail = "/" + safe(vendor) + "/" + safe(name) + "/";
  std::vector<std::string> folders;
  if (const char* home = std::getenv("HOME"); home && *home) folders.push_back(home + std::string("/.vst3/presets") + tail);
  folders.push_back("/usr/share/vst3/presets" + tail);
  folders.push_back("/usr/local/share/vst3/presets" + tail);
  return folders;
}

// A folder that does not exist sets ec, so its loop is skipped and the others are still searched.
// Sorting is done per folder, so files from an earlier folder stay ahead whatever their names.
std::vector<std::string> FindPresetFiles(const std::vector<std::string>& folders) {
  namespace fs = std::filesystem;
  std::vector<std::string> files;
  for (const auto& folder : folders) {
    std::vector<std::string> here;
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
    // A folder of thousands of presets is still listed at once; beyond that nobody scrolls.
    for (; !ec && it != end && here.size() < 4096; it.increment(ec)) {
      std::string ext = it->path().extension().string();
      std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
      // The extension is in lower case by now, so .VSTPRESET counts too. An error from
      // is_regular_file does not end the walk, because increment sets ec afresh before the loop
      // tests it.
      if (ext == ".vstpreset" && it->is_regular_file(ec)) here.push_back(it->path().string());
    }
    std::sort(here.begin(), here.end());
    files.insert(files.end(), here.begin(), here.end());
  }
  return files;
}

namespace {

// Indexed by TChunkType, so the order must follow that enum.
constexpr char kChunkIDs[6][5] = {"VST3", "Comp", "Cont", "Prog", "Info", "List"};

const char* ChunkID(TChunkType kind) { return kChunkIDs[static_cast<int>(kind)]; }

// A plug-in may answer kNotImplemented to a state call; that counts as success, so it can still be
// saved and loaded.
bool Succeeded(tresult r) { return r == kResultOk || r == kNotImplemented; }

}  // namespace

std::string TVST3PresetFile::ClassIDText(const Uid& id) {
  std::string text;
  char digits[3];
  for (uint8_t b : id.b) {
    std::snprintf(digits, sizeof digits, "%02X", b);
    text += digits;
  }
  return text;
}

// Needs 32 readable characters but no terminator, as ReadChunkList passes them straight from the
// file. At a bad digit the bytes before it are already stored, so id has meaning only after true.
bool TVST3PresetFile::ParseClassIDText(const char* text, Uid& id) {
  for (int i = 0; i < 16; ++i) {
    unsigned v = 0;
    for (int k = 0; k < 2; ++k) {
      const char c = text[2 * i + k];
      unsigned d;
      if (c >= '0' && c <= '9') {
        d = static_cast<unsigned>(c - '0');
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<unsigned>(c - 'A' + 10);
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<unsigned>(c - 'a' + 10);
      } else {
        return false;
      }
      v = v * 16 + d;
    }
    id.b[i] = static_cast<uint8_t>(v);
  }
  return true;
}

// ---- primitive reads and writes: each succeeds only when every byte moved ----

bool TVST3PresetFile::SeekTo(int64_t pos) {
  return FStream && FStream->seek(pos, kIBSeekSet, nullptr) == kResultOk;
}

bool TVST3PresetFile::ReadBytes(void* data, int32_t size) {
  int32_t got = 0;
  return FStream && FStream->read(data, size, &got) == kResultOk && got == size;
}

bool TVST3PresetFile::WriteBytes(const void* data, int32_t size) {
  int32_t put = 0;
  return FStream && FStream->write(const_cast<void*>(data), size, &put) == kResultOk &&
         put == size;
}

bool TVST3PresetFile::ReadInt32(int32_t& v) { return ReadBytes(&v, 4); }
bool TVST3PresetFile::WriteInt32(int32_t v) { return WriteBytes(&v, 4); }
bool TVST3PresetFile::ReadInt64(int64_t& v) { return ReadBytes(&v, 8); }
bool TVST3PresetFile::WriteInt64(int64_t v) { return WriteBytes(&v, 8); }
bool TVST3PresetFile::ReadID(std::array<char, 4>& id) { return ReadBytes(id.data(), 4); }
bool TVST3PresetFile::WriteID(TChunkType kind) { return WriteBytes(ChunkID(kind), 4); }

// With several entries of one kind the last wins. The pointer aims into FEntries, so it holds only
// until an entry is added or removed.
const TVST3PresetFile::TEntry* TVST3PresetFile::GetEntry(TChunkType kind) const {
  const TEntry* found = nullptr;
  for (const auto& e : FEntries) {
    if (std::memcmp(e.ID.data(), ChunkID(kind), 4) == 0) found = &e;
  }
  return found;
}

// ---- chunks ----

bool TVST3PresetFile::BeginChunk(TChunkType kind, TEntry& entry) {
  // Starts the chunk wherever the stream stands, so the caller must have placed it. The entry
  // stays out of FEntries until EndChunk, so a store that fails halfway lists nothing.
  if (FEntries.size() >= kMaxEntries) return false;
  std::memcpy(entry.ID.data(), ChunkID(kind), 4);
  entry.Size = 0;
  return FStream->tell(&entry.Offset) == kResultOk;
}

// The size is the distance moved since BeginChunk: from 48 to 148 makes 100. Whoever wrote the
// data, plug-ins included, must therefore leave the stream at its end.
bool TVST3PresetFile::EndChunk(TEntry& entry) {
  int64_t pos = 0;
  if (FStream->tell(&pos) != kResultOk) return false;
  entry.Size = pos - entry.Offset;
  FEntries.push_back(entry);
  return true;
}

// 4 + 4 + 32 + 8 bytes make the 48 of kHeaderSize and leave the stream where the first chunk goes.
// The closing 0, at position 40, holds the place of the list offset until WriteChunkList knows it.
bool TVST3PresetFile::WriteHeader() {
  const std::string cid = ClassIDText(FClassID);
  return SeekTo(0) && WriteID(TChunkType::kHeader) && WriteInt32(kFormatVersion) &&
         WriteBytes(cid.data(), kClassIDSize) && WriteInt64(0);
}

// The stream must stand behind the last chunk, for the list is written at the current position.
// That position is first stored in the header, then the stream returns to it. An entry takes 4 + 8
// + 8 = 20 bytes, so two chunks make a list of 8 + 40 = 48.
bool TVST3PresetFile::WriteChunkList() {
  int64_t pos = 0;
  if (FStream->tell(&pos) != kResultOk) return false;
  if (!SeekTo(kListOffsetPos) || !WriteInt64(pos) || !SeekTo(pos)) return false;
  if (!WriteID(TChunkType::kChunkList) || !WriteInt32(static_cast<int32_t>(FEntries.size()))) {
    return false;
  }
  for (const auto& e : FEntries) {
    if (!WriteBytes(e.ID.data(), 4) || !WriteInt64(e.Offset) || !WriteInt64(e.Size)) return false;
  }
  return true;
}

bool TVST3PresetFile::ReadChunkList() {
  FEntries.clear();
  auto problem = [&](const char* text) {
    FEntries.clear();
    FProblem = text;
    return false;
  };
  // The file's length bounds every offset and size the list may name.
  if (!FStream || FStream->seek(0, kIBSeekEnd, &FFileSize) != kResultOk || !SeekTo(0)) {
    return problem("The file cannot be read.");
  }
  std::array<char, 4> id{};
  int32_t version = 0;
  char cid[kClassIDSize];
  int64_t listOffset = 0;
  if (!ReadID(id) || std::memcmp(id.data(), ChunkID(TChunkType::kHeader), 4) != 0) {
    return problem("The file is not a VST 3 preset.");
  }
  int32_t got = 0;
  if (!ReadInt32(version) || !Succeeded(FStream->read(cid, kClassIDSize, &got)) || got != kClassIDSize ||
      !ReadInt64(listOffset)) {
    return problem("The preset is cut short in its header.");
  }
  if (!ParseClassIDText(cid, FClassID)) return problem("The preset's class ID is damaged.");
  constexpr const char* kDamagedList = "The preset's chunk list is damaged or cut short.";
  // The list needs at least 8 bytes, its ID and its count, so in a file of 100 bytes it starts at
  // 92 at the latest. Offset 0 is WriteHeader's placeholder: no list was written.
  if (listOffset <= 0 || listOffset > FFileSize - 8 || !SeekTo(listOffset) || !ReadID(id) ||
      std::memcmp(id.data(), ChunkID(TChunkType::kChunkList), 4) != 0) {
    return problem(kDamagedList);
  }
  int32_t count = 0;
  if (!ReadInt32(count) || count <= 0 || static_cast<size_t>(count) > kMaxEntries) return problem(kDamagedList);
  for (int32_t i = 0; i < count; ++i) {
    TEntry e{};
    if (!ReadID(e.ID) || !ReadInt64(e.Offset) || !ReadInt64(e.Size)) return problem(kDamagedList);
    // The size is compared with a difference because Offset + Size could overflow with values from
    // a damaged file. In a file of 1000 bytes, offset 900 with size 100 passes and with size 101
    // does not.
    if (e.Offset < 0 || e.Size < 0 || e.Offset > FFileSize || e.Size > FFileSize - e.Offset) {
      return problem(kDamagedList);
    }
    // Kinds this format does not have mean a file of some other making: nothing is guessed.
    bool known = false;
    for (const char* kind : kChunkIDs) known = known || std::memcmp(e.ID.data(), kind, 4) == 0;
    if (!known) {
      std::string name;
      for (char c : e.ID) name += c >= 0x20 && c < 0x7f ? c : '?';
      FProblem = "The preset holds a chunk of an unknown kind (\"" + name + "\").";
      FEntries.clear();
      return false;
    }
    FEntries.push_back(e);
  }
  return true;
}

bool TVST3PresetFile::WriteChunk(const void* data, int32_t size, TChunkType kind) {
  if (Contains(kind)) return false;
  TEntry e{};
  if (!BeginChunk(kind, e)) return false;
  int32_t put = 0;
  const tresult r = FStream->write(const_cast<void*>(data), size, &put);
  return Succeeded(r) && EndChunk(e);
}

// Adopt takes over the reference the new object starts with; adding another instead would keep the
// object alive for good.
TComPtr<IBStream> TVST3PresetFile::Section(int64_t offset, int64_t size) {
  return TComPtr<IBStream>::Adopt(new TReadOnlyBStream(FStream, offset, size));
}

bool TVST3PresetFile::SeekToComponentState() {
  const TEntry* e = GetEntry(TChunkType::kComponentState);
  return e && SeekTo(e->Offset);
}

bool TVST3PresetFile::SeekToControllerState() {
  const TEntry* e = GetEntry(TChunkType::kControllerState);
  return e && SeekTo(e->Offset);
}

// The plug-in writes straight into the file's stream. If it writes nothing, an entry of size 0 is
// still added, because LoadPreset refuses a file with no component chunk at all.
bool TVST3PresetFile::StoreComponentState(IComponent* component) {
  if (!component || Contains(TChunkType::kComponentState)) return false;
  TEntry e{};
  if (!BeginChunk(TChunkType::kComponentState, e)) return false;
  IBStream* s = FStream.get();
  return Succeeded(PlugCall([&] { return component->getState(s); })) && EndChunk(e);
}

bool TVST3PresetFile::StoreControllerState(IEditController* controller) {
  if (!controller || Contains(TChunkType::kControllerState)) return false;
  TEntry e{};
  if (!BeginChunk(TChunkType::kControllerState, e)) return false;
  IBStream* s = FStream.get();
  if (!Succeeded(PlugCall([&] { return controller->getState(s); }))) return false;
  // A controller with nothing of its own to keep leaves no (empty) chunk behind.
  int64_t pos = 0;
  // Skipping EndChunk drops the entry. The stream has not moved, so the next chunk starts at the
  // same offset, and LoadPreset accepts a file without this chunk.
  if (FStream->tell(&pos) == kResultOk && pos == e.Offset) return true;
  return EndChunk(e);
}

bool TVST3PresetFile::RestoreComponentState(IComponent* component) {
  const TEntry* e = GetEntry(TChunkType::kComponentState);
  if (!e || !component) return false;
  if (e->Size == 0) return true;  // nothing to restore: plug-ins are not handed empty states
  auto section = Section(e->Offset, e->Size);
  return Succeeded(PlugCall([&] { return component->setState(section.get()); }));
}

// Gives the controller the component's chunk, not its own, through a new section, so it does not
// matter how far the component read in another.
bool TVST3PresetFile::RestoreComponentState(IEditController* controller) {
  const TEntry* e = GetEntry(TChunkType::kComponentState);
  if (!e || !controller) return false;
  if (e->Size == 0) return true;  // nothing to restore: plug-ins are not handed empty states
  auto section = Section(e->Offset, e->Size);
  return Succeeded(PlugCall([&] { return controller->setComponentState(section.get()); }));
}

bool TVST3PresetFile::RestoreControllerState(IEditController* controller) {
  const TEntry* e = GetEntry(TChunkType::kControllerState);
  if (!e || !controller) return false;
  if (e->Size == 0) return true;  // nothing to restore: plug-ins are not handed empty states
  auto section = Section(e->Offset, e->Size);
  return Succeeded(PlugCall([&] { return controller->setState(section.get()); }));
}

// ---- program data ----

bool TVST3PresetFile::StoreProgramData(IBStream* source, ProgramListID listID) {
  // WriteHeader goes back to 0 and leaves the stream at 48, so program data has to be the first
  // chunk stored, here and in the two overloads below. The ID written in front counts in the size:
  // 100 bytes of data make a chunk of 104.
  if (!source || Contains(TChunkType::kProgramData) || !WriteHeader()) return false;
  TEntry e{};
  if (!BeginChunk(TChunkType::kProgramData, e) || !WriteInt32(listID)) return false;
  char buffer[8192];
  for (;;) {
    int32_t got = 0;
    if (source->read(buffer, sizeof buffer, &got) != kResultOk || got <= 0) break;
    int32_t put = 0;
    if (FStream->write(buffer, got, &put) != kResultOk) return false;
  }
  return EndChunk(e);
}

bool TVST3PresetFile::StoreProgramData(IProgramListData* data, ProgramListID listID,
                                       int32_t programIndex) {
  if (!data || Contains(TChunkType::kProgramData) || !WriteHeader()) return false;
  TEntry e{};
  if (!BeginChunk(TChunkType::kProgramData, e) || !WriteInt32(listID)) return false;
  IBStream* s = FStream.get();
  return Succeeded(PlugCall([&] { return data->getProgramData(listID, programIndex, s); })) &&
         EndChunk(e);
}

bool TVST3PresetFile::StoreProgramData(IUnitData* data, UnitID unitID) {
  if (!data || Contains(TChunkType::kProgramData) || !WriteHeader()) return false;
  TEntry e{};
  if (!BeginChunk(TChunkType::kProgramData, e) || !WriteInt32(unitID)) return false;
  IBStream* s = FStream.get();
  return Succeeded(PlugCall([&] { return data->getUnitData(unitID, s); })) && EndChunk(e);
}

// The size must cover the 4-byte ID, which also keeps Size - 4 in the callers from going below 0.
bool TVST3PresetFile::SeekToProgramData(int32_t& savedID, const TEntry*& entry) {
  entry = GetEntry(TChunkType::kProgramData);
  return entry && entry->Size >= 4 && SeekTo(entry->Offset) && ReadInt32(savedID);
}

bool TVST3PresetFile::RestoreProgramData(IProgramListData* data, ProgramListID listID,
                                         int32_t programIndex) {
  int32_t saved = 0;
  const TEntry* e = nullptr;
  if (!data || !SeekToProgramData(saved, e)) return false;
  // An ID of 0 accepts whatever list the file names; another value must match it.
  if (listID != 0 && listID != saved) return false;
  // Leaves out the ID: a chunk at 48 of size 104 gives a section from 52 with 100 bytes.
  auto section = Section(e->Offset + 4, e->Size - 4);
  return Succeeded(
      PlugCall([&] { return data->setProgramData(saved, programIndex, section.get()); }));
}

bool TVST3PresetFile::RestoreProgramData(IUnitData* data, UnitID unitID) {
  int32_t saved = 0;
  const TEntry* e = nullptr;
  if (!data || !SeekToProgramData(saved, e)) return false;
  if (unitID != 0 && unitID != saved) return false;
  auto section = Section(e->Offset + 4, e->Size - 4);
  return Succeeded(PlugCall([&] { return data->setUnitData(saved, section.get()); }));
}

bool TVST3PresetFile::RestoreProgramData(IUnitInfo* info, int32_t unitProgramListID,
                                         int32_t programIndex) {
  int32_t saved = 0;
  const TEntry* e = nullptr;
  // Here 0 is no wildcard: the saved ID must equal the one asked for.
  if (!info || !SeekToProgramData(saved, e) || saved != unitProgramListID) return false;
  auto section = Section(e->Offset + 4, e->Size - 4);
  return Succeeded(PlugCall(
      [&] { return info->setUnitProgramData(unitProgramListID, programIndex, section.get()); }));
}

bool TVST3PresetFile::GetUnitProgramListID(ProgramListID& id) {
  const TEntry* e = nullptr;
  return SeekToProgramData(id, e);
}

// ---- meta information ----

bool TVST3PresetFile::WriteMetaInfo(const char* text, int32_t size, bool force) {
  // The text goes over an existing last info chunk when forced, else right behind the last chunk,
  // or at 48 when there is none. The chunk list has to be written again afterwards, since the text
  // may lie where the old list stood.
  if (!text) return false;
  if (Contains(TChunkType::kMetaInfo)) {
    if (!force) return false;
    // Only a last chunk can be rewritten in place.
    if (std::memcmp(FEntries.back().ID.data(), ChunkID(TChunkType::kMetaInfo), 4) != 0) {
      return false;
    }
    // Copied out first, because pop_back ends the life of the entry it is read from.
    const int64_t offset = FEntries.back().Offset;
    FEntries.pop_back();
    if (!SeekTo(offset)) return false;
  } else if (const TEntry* last = GetLastEntry()) {
    if (!SeekTo(last->Offset + last->Size)) return false;
  } else if (!SeekTo(kHeaderSize)) {
    return false;
  }
  if (size == -1) size = static_cast<int32_t>(std::strlen(text));
  TEntry e{};
  if (!BeginChunk(TChunkType::kMetaInfo, e)) return false;
  int32_t put = 0;
  return Succeeded(FStream->write(const_cast<char*>(text), size, &put)) && EndChunk(e);
}

// Meant to be called twice: a null buffer sets size to the chunk's length, then a real buffer
// receives size bytes. Asking for more than the chunk holds is refused, and no terminator is
// added.
bool TVST3PresetFile::ReadMetaInfo(char* buffer, int32_t& size) {
  const TEntry* e = GetEntry(TChunkType::kMetaInfo);
  if (!e) return false;
  if (!buffer) {
    size = static_cast<int32_t>(e->Size);
    return size > 0;
  }
  if (size < 0 || size > e->Size || !SeekTo(e->Offset)) return false;
  int32_t got = 0;
  return Succeeded(FStream->read(buffer, size, &got));
}

// ---- whole files ----

tresult TVST3PresetFile::SavePreset(const TComPtr<IBStream>& stream, const Uid& classID,
                                    IComponent* component, IEditController* controller,
                                    const char* metaInfo, int32_t metaInfoSize) {
  // Until WriteChunkList the header's list offset is 0, which ReadChunkList refuses, so a save
  // that stops at an earlier step leaves nothing loadable. A null component fails the save; a null
  // controller or metaInfo just leaves that part out.
  TVST3PresetFile file(stream);
  file.SetClassID(classID);
  if (!file.WriteHeader()) return kResultFalse;
  if (!file.Contains(TChunkType::kComponentState) && !file.StoreComponentState(component)) {
    return kResultFalse;
  }
  if (controller && !file.Contains(TChunkType::kControllerState) &&
      !file.StoreControllerState(controller)) {
    return kResultFalse;
  }
  if (metaInfo && !file.WriteMetaInfo(metaInfo, metaInfoSize)) return kResultFalse;
  return file.WriteChunkList() ? kResultOk : kResultFalse;
}

tresult TVST3PresetFile::LoadPreset(const TComPtr<IBStream>& stream, const Uid& classID,
                                    IComponent* component, IEditController* controller,
                                    const std::vector<Uid>* otherClassIDs, std::string* why) {
  auto refused = [&](const std::string& text) {
    if (why) *why = text;
    return kResultFalse;
  };
  TVST3PresetFile file(stream);
  if (!file.ReadChunkList()) return refused(file.Problem());
  if (std::memcmp(file.GetClassID().b, classID.b, 16) != 0) {
    bool accepted = false;
    for (const Uid& other : otherClassIDs ? *otherClassIDs : std::vector<Uid>{}) {
      if (std::memcmp(file.GetClassID().b, other.b, 16) == 0) accepted = true;
    }
    if (!accepted) return refused("The preset is for another plug-in (class " + ClassIDText(file.GetClassID()) + ").");
  }
  // A preset that would change nothing is no preset of this plug-in's.
  const TEntry* comp = file.GetEntry(TChunkType::kComponentState);
  const TEntry* cont = file.GetEntry(TChunkType::kControllerState);
  if (!comp) return refused("The preset holds no state of the plug-in.");
  // An empty component chunk passes without further question when a controller was given and its
  // own chunk holds data.
  if (comp->Size == 0 && !(controller && cont && cont->Size > 0)) {
    // Empty is the whole state of a plug-in that keeps none; of any other it is no preset.
    auto now = TComPtr<IBStream>::Adopt(new TMemoryBStream());
    IBStream* s = now.get();
    // The component writes its present state to a scratch stream; success with 0 bytes shows that
    // it keeps none.
    const bool keepsNone = Succeeded(PlugCall([&] { return component->getState(s); })) &&
                           static_cast<TMemoryBStream*>(s)->Size() == 0;
    if (!keepsNone) return refused("The preset's state is empty.");
  }
  // The component comes first, then the controller gets the same chunk and after it its own state.
  // Nothing is rolled back: when the controller refuses, the component already has the new state.
  if (!file.RestoreComponentState(component)) return refused("The plug-in refused the preset's state.");
  if (controller) {
    if (!file.RestoreComponentState(controller) ||
        (cont && !file.RestoreControllerState(controller))) {
      return refused("The plug-in's controller refused the preset's state.");
    }
  }
  return kResultOk;
}

}  // namespace qx::vst3
