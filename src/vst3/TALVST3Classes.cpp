// A VST 3 module's classes as the host describes them: the class list, the factory's facts,
// the processor class chosen (and its preset files), and the buses of the open effect.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "CopyText.h"
#include "MainThreadExecute.h"
#include "PluginSampleIO.h"
#include "SafeFiles.h"
#include "TALVST3Editor.h"
#include "TALVST3Host.h"
#include "TALVST3Parameters.h"
#include "TVST3PresetFile.h"
#include "TVST3ProcessData.h"
#include "TVST3Streams.h"
#include "Vst3Call.h"

namespace qx {

using namespace vst3;

// ---- class descriptions ----

TALVST3ClassInfo::TALVST3ClassInfo(const PClassInfo& info)
    : FID(Uid::FromBytes(info.cid)),
      FCardinality(info.cardinality),
      FCategory(CopyText(info.category, sizeof info.category)),
      FName(CopyText(info.name, sizeof info.name)) {}

// The inherited fields are assigned in the body because a constructor's initializer list cannot
// name members of a base class.
TALVST3ProcessorInfo2::TALVST3ProcessorInfo2(const PClassInfo2& info)
    : FFlags(info.classFlags),
      FVendor(CopyText(info.vendor, sizeof info.vendor)),
      FVersion(CopyText(info.version, sizeof info.version)),
      FSdkVersion(CopyText(info.sdkVersion, sizeof info.sdkVersion)) {
  FID = Uid::FromBytes(info.cid);
  FCardinality = info.cardinality;
  FCategory = CopyText(info.category, sizeof info.category);
  FName = CopyText(info.name, sizeof info.name);
  const std::string subs = CopyText(info.subCategories, sizeof info.subCategories);
  size_t start = 0;
  // Splits at each bar: "Fx|Reverb" gives "Fx" and "Reverb", and empty text gives no entries. For
  // the last piece bar is npos, and substr cuts the oversized length at the end of the text.
  while (start <= subs.size() && !subs.empty()) {
    const size_t bar = subs.find('|', start);
    FSubCategories.push_back(subs.substr(start, bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
}

// Asks the factory once and then answers from the list. Without a factory FHasList stays false, so
// a later call tries again.
int32_t TALVST3ClassInfos::Count() {
  if (!FHasList) {
    FOwner->IntOpenNoID();
    if (!FOwner->FPluginFactory) return 0;
    const int32_t n = PlugCall([&] { return FOwner->FPluginFactory->countClasses(); }, 0);
    // Only empty slots are made here; Items fills each one when it is first asked for. A negative
    // count is treated as 0.
    FList.assign(static_cast<size_t>(std::max(n, 0)), nullptr);
    FHasList = true;
  }
  return static_cast<int32_t>(FList.size());
}

// Returns the same shared object for an index until Clear, which SetProcessorClass relies on when
// it compares pointers. The result is null when the plug-in refuses the query; the slot then stays
// empty and the next call asks again.
TALVST3ClassInfoRef TALVST3ClassInfos::Items(int32_t index) {
  FOwner->IntOpenNoID();
  Count();
  if (!FHasList || index < 0 || static_cast<size_t>(index) >= FList.size()) {
    throw std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
  }
  auto& slot = FList[static_cast<size_t>(index)];
  if (slot) return slot;
  // The extended description is used whenever the factory offers that interface. If its query
  // fails, the basic one is not tried.
  if (auto* f2 = FOwner->FPluginFactory2.get()) {
    PClassInfo2 info{};
    if (FOwner->Check(PlugCall([&] { return f2->getClassInfo2(index, &info); }),
                      "Can't get extended class information.")) {
      slot = std::make_shared<TALVST3ProcessorInfo2>(info);
    }
  } else if (auto* f = FOwner->FPluginFactory.get()) {
    PClassInfo info{};
    if (FOwner->Check(PlugCall([&] { return f->getClassInfo(index, &info); }),
                      "Can't get class information.")) {
      slot = std::make_shared<TALVST3ClassInfo>(info);
    }
  }
  return slot;
}

// Descriptions held elsewhere, such as a processor's FInfo, outlive this because ownership is
// shared.
void TALVST3ClassInfos::Clear() {
  FList.clear();
  FHasList = false;
}

// This getter and the three below open the module first, as the stored facts are read after that.
// The result of opening is not examined, so after a failure the current field value is returned.
std::string TALVST3FactoryInfo::Vendor() {
  FOwner->IntOpenID();
  return FVendor;
}
std::string TALVST3FactoryInfo::URL() {
  FOwner->IntOpenID();
  return FURL;
}
std::string TALVST3FactoryInfo::EMail() {
  FOwner->IntOpenID();
  return FEMail;
}
uint32_t TALVST3FactoryInfo::Flags() {
  FOwner->IntOpenID();
  return FFlags;
}

// ---- processor class choice ----

TALVST3Processor::TALVST3Processor(TALVST3Host* owner)
    : FOwner(owner), FInfo(std::make_shared<TALVST3ClassInfo>()) {}

// Hands out a shared reference taken under the read lock, so the description stays alive for the
// caller even if Choose replaces FInfo meanwhile.
TALVST3ClassInfoRef TALVST3Processor::ProcessorClass() const {
  TSLReadSection r(FOwner->FComponentLock);
  return FInfo;
}

bool TALVST3Processor::Available() const {
  // One reference serves both tests, so name and id come from the same class.
  const auto info = ProcessorClass();
  return !info->Name().empty() && !info->ID().IsZero();
}

Uid TALVST3Processor::ID() const { return ProcessorClass()->ID(); }
std::string TALVST3Processor::Name() const { return ProcessorClass()->Name(); }
std::string TALVST3Processor::CID() const { return RegistryText(ID()); }

// Keeps only the hex digits, so braces and dashes in the text do not matter. Anything that does
// not leave exactly 32 digits is ignored and the current class stays.
void TALVST3Processor::SetCID(const std::string& text) {
  std::string digits;
  for (char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  }
  Uid id;
  if (digits.size() == 32 && TVST3PresetFile::ParseClassIDText(digits.c_str(), id)) SetID(id);
}

// Shared by the three setters: it looks for the first class that satisfies match, then closes the
// instance and, if the host was open, opens it again with the new choice. The write lock is held
// throughout, so readers never see a half-made change.
template <class Match>
void TALVST3Processor::Choose(bool sameAsNow, Match&& match, bool enabledChange) {
  TSLWriteSection w(FOwner->FComponentLock);
  if (sameAsNow) return;
  // Read before the open and close calls below, so that it records the state on entry.
  const bool wasOpened = FOwner->Opened();
  FOwner->IntOpenNoID();
  // If no class matches, this fresh description remains and the former choice is gone.
  FInfo = std::make_shared<TALVST3ClassInfo>();
  auto& classes = FOwner->Classes();
  const int32_t n = classes.Count();
  for (int32_t i = 0; i < n; ++i) {
    auto item = classes.Items(i);
    if (item && match(item)) {
      FInfo = item;
      break;
    }
  }
  // FInfo is already replaced at this point, so the reopening that follows works with the new
  // class.
  FOwner->CloseInstance();
  if (wasOpened) FOwner->Open();
  if (enabledChange) FOwner->DoEnabledChange();
}

void TALVST3Processor::SetID(const Uid& id) {
  Choose(ID() == id, [&](const TALVST3ClassInfoRef& c) { return c->ID() == id; }, true);
}

void TALVST3Processor::SetName(const std::string& name) {
  Choose(Name() == name, [&](const TALVST3ClassInfoRef& c) { return c->Name() == name; }, false);
}

void TALVST3Processor::SetProcessorClass(const TALVST3ClassInfoRef& info) {
  // Compares object identity, not contents: info has to be an object obtained from this host's
  // class list.
  Choose(ProcessorClass() == info, [&](const TALVST3ClassInfoRef& c) { return c == info; }, false);
}

void TALVST3Processor::SavePreset() { SavePreset(FOwner->PresetFileName()); }
void TALVST3Processor::LoadPreset() { LoadPreset(FOwner->PresetFileName()); }

// A preset holds the component's state and, when the plug-in has one, its controller's (what
// only the editor keeps); loading hands the component's state to the controller as well, so
// that the editor and the parameter list show what is now heard.
// The preset is written beside its name and renamed once whole, so that a plug-in that fails
// to give its state leaves an existing preset as it was.
void TALVST3Processor::SavePreset(const std::string& fileName) {
  const std::string temp = TempBeside(fileName);
  tresult r = kResultFalse;
  {
    auto stream = TFileBStream::Open(temp, "wb");
    // Without a component or a writable file nothing is saved, and the failure is reported by the
    // Check at the end.
    r = FOwner->Component() && stream
            ? TVST3PresetFile::SavePreset(stream, ID(), FOwner->Component(), FOwner->Controller())
            : kResultFalse;
  }
  if (r != kResultOk) {
    ::unlink(temp.c_str());
  } else if (!RenameIntoPlace(temp, fileName).empty()) {
    r = kResultFalse;
  }
  FOwner->Check(r, "Can't save VST3 preset file.");
}

void TALVST3Processor::LoadPreset(const std::string& fileName) {
  auto stream = TFileBStream::Open(fileName, "rb");
  if (!FOwner->Component()) {
    FOwner->Check(kResultFalse, "Can't load VST3 preset file.");
    return;
  }
  // Holds the reason for an unreadable file; otherwise LoadPreset receives the string to fill in.
  std::string why = stream ? "" : "The file cannot be read.";
  const tresult r = stream ? TVST3PresetFile::LoadPreset(stream, ID(), FOwner->Component(), FOwner->Controller(),
                                                         nullptr, &why)
                           : kResultFalse;
  if (r == kResultOk) {
    // Runs only after a successful load, once the component has its new state.
    FOwner->SyncTwinState();
  } else {
    FOwner->ReportError("Can't load VST3 preset file. - " + why);
  }
}

// ---- buses ----

bool TALVST3Bus::Populate() {
  // When the effect cannot be opened, FBusInfo is left alone. The getters below ignore the result,
  // so they then return what was last stored.
  if (!FOwner->IntOpenID() || !FOwner->FProcessorComp) return false;
  return ReadBus(FOwner->FProcessorComp.get(), FDirection, FIndex, FBusInfo);
}

std::string TALVST3Bus::Name() {
  Populate();
  return ToUtf8(FBusInfo.name, 128);
}
TALVST3BusType TALVST3Bus::BusType() {
  Populate();
  // Whatever is not the main type is reported as auxiliary.
  return FBusInfo.busType == kMain ? TALVST3BusType::btMain : TALVST3BusType::btAuxiliary;
}
int32_t TALVST3Bus::ChannelCount() {
  Populate();
  return FBusInfo.channelCount;
}
TALVST3MediaType TALVST3Bus::MediaType() {
  Populate();
  return FBusInfo.mediaType == kAudio ? TALVST3MediaType::mtAudio : TALVST3MediaType::mtEvent;
}
uint32_t TALVST3Bus::BusFlags() {
  Populate();
  // Only the default-active bit is passed on; other bits are dropped.
  return (FBusInfo.flags & kDefaultActive) ? uint32_t{bfDefaultActive} : 0u;
}

int32_t TALVST3Buses::Count() {
  // Counting may instantiate the plug-in, so it takes the lock for writing.
  TSLWriteSection w(FOwner->FComponentLock);
  if (!FOwner->IntOpenID() || !FOwner->FProcessorComp) return 0;
  IComponent* c = FOwner->FProcessorComp.get();
  // Counts audio buses only, in this object's direction, and turns a negative answer into 0.
  return std::max(PlugCall([&] { return c->getBusCount(kAudio, FDirection); }, 0), 0);
}

// Creates wrappers up to the requested index: Items(2) on an empty list makes 0, 1 and 2. The
// index is not compared with Count. Each bus is allocated separately, so references already
// returned stay valid when the vector grows.
TALVST3Bus& TALVST3Buses::Items(int32_t index) {
  if (index < 0) throw std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
  while (FItems.size() <= static_cast<size_t>(index)) {
    FItems.push_back(
        std::make_unique<TALVST3Bus>(FOwner, static_cast<int32_t>(FItems.size()), FDirection));
  }
  return *FItems[static_cast<size_t>(index)];
}

}  // namespace qx
