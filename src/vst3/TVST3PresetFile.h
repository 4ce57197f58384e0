#pragma once

#include <array>
#include <string>
#include <vector>

#include "Vst3Interface.h"

namespace qx::vst3 {

// The standard folders of a plug-in's `.vstpreset` files, the person's own first (where new
// ones are saved): ~/.vst3/presets/<maker>/<name>/, then the shared ones under /usr/share
// and /usr/local/share. Characters a file name cannot hold become '_'.
std::vector<std::string> PresetFolders(const std::string& vendor, const std::string& name);
// The `.vstpreset` files in `folders` (and their subfolders), each folder's sorted by name.
std::vector<std::string> FindPresetFiles(const std::vector<std::string>& folders);

enum class TChunkType { kHeader, kComponentState, kControllerState, kProgramData, kMetaInfo, kChunkList };

// One `.vstpreset` file being read or written: a 48-byte header ("VST3", version, the
// processor class as 32 hexadecimal digits, the chunk list's offset), the chunks, then the
// chunk list. Reading trusts nothing in the file: every entry must lie inside it.
class TVST3PresetFile {
 public:
  static constexpr int32_t kFormatVersion = 1;
  static constexpr int32_t kClassIDSize = 32;
  static constexpr int64_t kHeaderSize = 48;
  static constexpr int64_t kListOffsetPos = 40;
  static constexpr size_t kMaxEntries = 128;

  struct TEntry {
    std::array<char, 4> ID;
    int64_t Offset;
    int64_t Size;
  };

  explicit TVST3PresetFile(TComPtr<IBStream> stream) : FStream(std::move(stream)) {}

  static tresult SavePreset(const TComPtr<IBStream>& stream, const Uid& classID,
                            IComponent* component, IEditController* controller = nullptr,
                            const char* metaInfo = nullptr, int32_t metaInfoSize = -1);
  // Not kResultOk: `why` (when given) says what was wrong with the file or who refused it.
  static tresult LoadPreset(const TComPtr<IBStream>& stream, const Uid& classID,
                            IComponent* component, IEditController* controller = nullptr,
                            const std::vector<Uid>* otherClassIDs = nullptr, std::string* why = nullptr);

  IBStream* GetStream() const { return FStream.get(); }
  const Uid& GetClassID() const { return FClassID; }
  void SetClassID(const Uid& id) { FClassID = id; }
  size_t GetEntryCount() const { return FEntries.size(); }
  const TEntry& At(size_t index) const { return FEntries.at(index); }
  const TEntry* GetLastEntry() const { return FEntries.empty() ? nullptr : &FEntries.back(); }
  const TEntry* GetEntry(TChunkType kind) const;
  bool Contains(TChunkType kind) const { return GetEntry(kind) != nullptr; }

  // False: Problem() says what is wrong with the file.
  bool ReadChunkList();
  const std::string& Problem() const { return FProblem; }
  bool WriteHeader();
  bool WriteChunkList();
  bool WriteChunk(const void* data, int32_t size, TChunkType kind);
  bool SeekToComponentState();
  bool SeekToControllerState();
  bool StoreComponentState(IComponent* component);
  bool StoreControllerState(IEditController* controller);
  bool RestoreComponentState(IComponent* component);
  bool RestoreComponentState(IEditController* controller);
  bool RestoreControllerState(IEditController* controller);

  bool StoreProgramData(IBStream* source, ProgramListID listID);
  bool StoreProgramData(IProgramListData* data, ProgramListID listID, int32_t programIndex);
  bool StoreProgramData(IUnitData* data, UnitID unitID);
  bool RestoreProgramData(IProgramListData* data, ProgramListID listID, int32_t programIndex);
  bool RestoreProgramData(IUnitData* data, UnitID unitID);
  bool RestoreProgramData(IUnitInfo* info, int32_t unitProgramListID, int32_t programIndex);
  bool GetUnitProgramListID(ProgramListID& id);

  bool WriteMetaInfo(const char* text, int32_t size = -1, bool force = false);
  bool ReadMetaInfo(char* buffer, int32_t& size);

  // The class identifier as the file stores it, and back.
  static std::string ClassIDText(const Uid& id);
  static bool ParseClassIDText(const char* text, Uid& id);

 private:
  bool BeginChunk(TChunkType kind, TEntry& entry);
  bool EndChunk(TEntry& entry);
  bool SeekTo(int64_t pos);
  bool ReadBytes(void* data, int32_t size);
  bool WriteBytes(const void* data, int32_t size);
  bool ReadInt32(int32_t& v);
  bool WriteInt32(int32_t v);
  bool ReadInt64(int64_t& v);
  bool WriteInt64(int64_t v);
  bool ReadID(std::array<char, 4>& id);
  bool WriteID(TChunkType kind);
  bool SeekToProgramData(int32_t& savedID, const TEntry*& entry);
  TComPtr<IBStream> Section(int64_t offset, int64_t size);

  TComPtr<IBStream> FStream;
  Uid FClassID{0, 0, 0, 0};
  std::vector<TEntry> FEntries;
  int64_t FFileSize = 0;
  std::string FProblem;
};

}  // namespace qx::vst3
