/*
 * Declares the memory layouts and numbers shared with plug-in binaries. Calls pass through
 * function pointers in both directions: the host hands a HostCallback to the plug-in's entry
 * function, receives an AEffect, and then reaches the plug-in through the pointers stored in it.
 * An opcode selects the operation, and the meaning of index, value, ptr and opt depends on that
 * opcode. Because the other side is compiled separately, field order, field widths and numeric
 * values must not change; the assertions at the end check part of this at compile time.
 */
#pragma once
// The VST 2 binary interface as this host uses it: record layouts, opcode numbers and flag
// bits of the published plug-in interface, declared here in our own words.

#include <cstddef>
#include <cstdint>

namespace qx::vst2 {

// Declared ahead because the function types take a pointer to the very structure that stores them.
struct AEffect;

using HostCallback = intptr_t (*)(AEffect* effect, int32_t opcode, int32_t index, intptr_t value,
                                  void* ptr, float opt);
using DispatcherProc = intptr_t (*)(AEffect* effect, int32_t opcode, int32_t index,
                                    intptr_t value, void* ptr, float opt);
using ProcessProc = void (*)(AEffect* effect, float** inputs, float** outputs, int32_t frames);
using ProcessDoubleProc = void (*)(AEffect* effect, double** inputs, double** outputs,
                                   int32_t frames);
using SetParameterProc = void (*)(AEffect* effect, int32_t index, float value);
using GetParameterProc = float (*)(AEffect* effect, int32_t index);
using EntryProc = AEffect* (*)(HostCallback host);

// 'V' is the highest byte (0x56) and 'P' the lowest (0x50), so on a little-endian machine the
// bytes lie in memory as P, t, s, V. Compare it as an integer, not as text.
constexpr int32_t kEffectMagic = 0x56737450;  // "VstP"

// The plug-in creates this record and the host reads it in place, so a field may not be moved,
// resized or removed. On a 64-bit build four bytes of padding follow magic, which puts dispatcher
// at offset 8.
struct AEffect {
  int32_t magic;
  DispatcherProc dispatcher;
  ProcessProc process;  // accumulating; deprecated
  SetParameterProc setParameter;
  GetParameterProc getParameter;
  int32_t numPrograms;
  int32_t numParams;
  int32_t numInputs;
  int32_t numOutputs;
  int32_t flags;
  intptr_t reserved1;
  intptr_t reserved2;
  int32_t initialDelay;
  int32_t realQualities;
  int32_t offQualities;
  float ioRatio;
  void* object;
  void* user;
  int32_t uniqueID;
  int32_t version;
  // Overwrites the output buffers, where the older process adds to them.
  ProcessProc processReplacing;
  ProcessDoubleProc processDoubleReplacing;
  // Keeps the record at its full size: this field starts at 136, and 136 + 56 = 192.
  char future[56];
};

// AEffect.flags
enum : int32_t {
  // Each value is one bit, so test with & and not with ==. Bits 6 and 7 are unused here, which is
  // why the shifts jump from 5 to 8.
  effFlagsHasEditor = 1 << 0,
  effFlagsHasClip = 1 << 1,
  effFlagsHasVu = 1 << 2,
  effFlagsCanMono = 1 << 3,
  effFlagsCanReplacing = 1 << 4,
  effFlagsProgramChunks = 1 << 5,
  effFlagsIsSynth = 1 << 8,
  effFlagsNoSoundInStop = 1 << 9,
  effFlagsExtIsAsync = 1 << 10,
  effFlagsExtHasBuffer = 1 << 11,
  effFlagsCanDoubleReplacing = 1 << 12,
};

// Host -> plug-in opcodes.
enum : int32_t {
  // The numbers are written out because the sequence has gaps, such as 15 to 19 after
  // effEditClose; relying on automatic numbering would shift the later opcodes.
  effOpen = 0,
  effClose = 1,
  effSetProgram = 2,
  effGetProgram = 3,
  effSetProgramName = 4,
  effGetProgramName = 5,
  effGetParamLabel = 6,
  effGetParamDisplay = 7,
  effGetParamName = 8,
  effGetVu = 9,
  effSetSampleRate = 10,
  effSetBlockSize = 11,
  effMainsChanged = 12,
  effEditGetRect = 13,
  effEditOpen = 14,
  effEditClose = 15,
  effEditIdle = 19,
  effEditTop = 20,
  effEditSleep = 21,
  effIdentify = 22,
  effGetChunk = 23,
  effSetChunk = 24,
  effProcessEvents = 25,
  effCanBeAutomated = 26,
  effString2Parameter = 27,
  effGetProgramNameIndexed = 29,
  effGetInputProperties = 33,
  effGetOutputProperties = 34,
  effGetPlugCategory = 35,
  effSetBlockSizeAndSampleRate = 43,
  effSetBypass = 44,
  effGetEffectName = 45,
  effGetVendorString = 47,
  effGetProductString = 48,
  effGetVendorVersion = 49,
  effCanDo = 51,
  effGetTailSize = 52,
  effIdle = 53,
  effSetViewPosition = 55,
  effGetParameterProperties = 56,
  effGetVstVersion = 58,
  effSetPanLaw = 74,
  effBeginLoadBank = 75,
  effBeginLoadProgram = 76,
  effSetProcessPrecision = 77,
};

// Plug-in -> host opcodes.
enum : int32_t {
  // This numbering is separate from the one above and overlaps it. The direction of the call
  // decides the meaning: 10 is effSetSampleRate towards the plug-in and audioMasterTempoAt towards
  // the host.
  audioMasterAutomate = 0,
  audioMasterVersion = 1,
  audioMasterCurrentId = 2,
  audioMasterIdle = 3,
  audioMasterPinConnected = 4,
  audioMasterWantMidi = 6,
  audioMasterGetTime = 7,
  audioMasterProcessEvents = 8,
  audioMasterSetTime = 9,
  audioMasterTempoAt = 10,
  audioMasterGetNumAutomatableParameters = 11,
  audioMasterGetParameterQuantization = 12,
  audioMasterIOChanged = 13,
  audioMasterNeedIdle = 14,
  audioMasterSizeWindow = 15,
  audioMasterGetSampleRate = 16,
  audioMasterGetBlockSize = 17,
  audioMasterGetInputLatency = 18,
  audioMasterGetOutputLatency = 19,
  audioMasterGetPreviousPlug = 20,
  audioMasterGetNextPlug = 21,
  audioMasterWillReplaceOrAccumulate = 22,
  audioMasterGetCurrentProcessLevel = 23,
  audioMasterGetAutomationState = 24,
  audioMasterSetOutputSampleRate = 30,
  audioMasterGetOutputSpeakerArrangement = 31,
  audioMasterGetVendorString = 32,
  audioMasterGetProductString = 33,
  audioMasterGetVendorVersion = 34,
  audioMasterCanDo = 37,
  audioMasterGetLanguage = 38,
  audioMasterOpenWindow = 39,
  audioMasterCloseWindow = 40,
  audioMasterGetDirectory = 41,
  audioMasterUpdateDisplay = 42,
  audioMasterBeginEdit = 43,
  audioMasterEndEdit = 44,
  audioMasterOpenFileSelector = 45,
  audioMasterCloseFileSelector = 46,
};

// The eight doubles come first so that no padding arises. The flags tell which optional fields
// hold usable values, so check the matching bit before reading, for instance, tempo or ppqPos.
struct VstTimeInfo {
  double samplePos;
  double sampleRate;
  double nanoSeconds;
  double ppqPos;
  double tempo;
  double barStartPos;
  double cycleStartPos;
  double cycleEndPos;
  int32_t timeSigNumerator;
  int32_t timeSigDenominator;
  int32_t smpteOffset;
  int32_t smpteFrameRate;
  int32_t samplesToNextClock;
  int32_t flags;
};

// VstTimeInfo.flags
enum : int32_t {
  // The low bits describe the transport state, while those from bit 8 up mark fields as valid.
  kVstTransportChanged = 1 << 0,
  kVstTransportPlaying = 1 << 1,
  kVstNanosValid = 1 << 8,
  kVstPpqPosValid = 1 << 9,
  kVstTempoValid = 1 << 10,
  kVstBarsValid = 1 << 11,
  kVstCyclePosValid = 1 << 12,
  kVstTimeSigValid = 1 << 13,
  kVstSmpteValid = 1 << 14,
  kVstClockValid = 1 << 15,
};

// Edges rather than a size, with top before left: {0, 0, 300, 400} is 400 wide and 300 high.
struct ERect {
  int16_t top, left, bottom, right;
};

struct VstPinProperties {
  char label[64];
  int32_t flags;  // bit 0 active, 1 stereo, 2 use speaker
  int32_t arrangementType;
  char shortLabel[8];
  char future[48];
};

// The bits in flags tell which groups of fields are filled in, such as the float steps or the
// integer range.
struct VstParameterProperties {
  float stepFloat;
  float smallStepFloat;
  float largeStepFloat;
  char label[64];
  int32_t flags;
  int32_t minInteger;
  int32_t maxInteger;
  int32_t stepInteger;
  int32_t largeStepInteger;
  char shortLabel[8];
  int16_t displayIndex;
  int16_t category;
  int16_t numParametersInCategory;
  int16_t reserved;
  char categoryLabel[24];
  char future[16];
};

// VstParameterProperties.flags
enum : int32_t {
  kVstParameterIsSwitch = 1 << 0,
  kVstParameterUsesIntegerMinMax = 1 << 1,
  kVstParameterUsesFloatStep = 1 << 2,
  kVstParameterUsesIntStep = 1 << 3,
  kVstParameterSupportsDisplayIndex = 1 << 4,
  kVstParameterSupportsDisplayCategory = 1 << 5,
  kVstParameterCanRamp = 1 << 6,
};

struct VstPatchChunkInfo {
  int32_t version;
  int32_t pluginUniqueID;
  int32_t pluginVersion;
  int32_t numElements;
  char future[48];
};

// On a 64-bit build four bytes of padding follow style, because parent must start on a multiple of
// eight (144, not 140).
struct VstWindow {
  char title[128];
  int16_t xPos, yPos, width, height;
  int32_t style;  // 0 sizeable tool window, 1 no border
  void* parent;
  void* userHandle;
  void* winHandle;
  char future[104];
};

struct VstFileType {
  char name[128];
  char macType[8];
  char dosType[8];
  char unixType[8];
  char mimeType1[128];
  char mimeType2[128];
};

// A file dialog request in which command selects the kind of dialog. fileTypes points to
// nbFileTypes entries, and sizeReturnPath gives the capacity of returnPath.
struct VstFileSelect {
  int32_t command;  // kVstFileLoad 0, kVstFileSave 1, kVstMultipleFilesLoad 2, kVstDirectorySelect 3
  int32_t type;
  int32_t macCreator;
  int32_t nbFileTypes;
  VstFileType* fileTypes;
  char title[1024];
  char* initialPath;
  char* returnPath;
  int32_t sizeReturnPath;
  char** returnMultiplePaths;
  int32_t nbReturnPath;
  intptr_t reserved;
  char future[116];
};

enum : int32_t { kVstFileLoad = 0, kVstFileSave = 1, kVstMultipleFilesLoad = 2, kVstDirectorySelect = 3 };

// Eight doubles and six 32-bit integers: 64 + 24 = 88.
static_assert(sizeof(VstTimeInfo) == 88);
static_assert(sizeof(ERect) == 8);
static_assert(sizeof(VstPinProperties) == 128);
static_assert(sizeof(VstParameterProperties) == 152);
static_assert(sizeof(VstPatchChunkInfo) == 64);
// Five pointers and four integers precede flags: 8 for magic with its padding, 32 for four
// pointers, 16 for the counts, together 56 = 0x38. This holds only with 8-byte pointers, so a
// 32-bit build stops here.
static_assert(offsetof(AEffect, flags) == 0x38);
static_assert(sizeof(AEffect) == 192);
static_assert(offsetof(AEffect, user) == 0x68);
static_assert(offsetof(AEffect, processReplacing) == 0x78);

}  // namespace qx::vst2
