/*
 * Does what every effect host needs whatever its plug-in format: checks settings files, times
 * processing calls, carries faults to the UI thread and turns typed text into a parameter value.
 * ProcessRefused writes a fault into a fixed buffer and raises an atomic flag; DeliverFault later
 * passes it to OnFault on the UI thread. TProcessCall and InPluginFor share one atomic start time,
 * where 0 means no call is running.
 */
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
    : TALMultiInputComponent(std::move(name), 1, 1) {}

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
  auto lower = [](std::string t) {
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
    return t;
  };
  size_t index = list.size();
  char* end = nullptr;
  const unsigned long asNumber = std::strtoul(which.c_str(), &end, 10);
  // Text that is a number throughout is an index, never a name. "-1" wraps to a huge value, which
  // the range check below refuses.
  if (!which.empty() && end && *end == '\0') {
    index = asNumber;
  } else {
    // Stops at the first match, so of two parameters with one name the earlier is set.
    for (size_t i = 0; i < list.size() && index == list.size(); ++i) {
      if (lower(list[i].name) == lower(which)) index = i;
    }
  }
  if (index >= list.size()) {
    error = "the effect has no parameter \"" + which + "\" (--list-params shows them)";
    return false;
  }
  // A number from 0 to 1 is the normalised value; any other text goes to the plug-in to read,
  // except what no plug-in shows as a value (nothing, or a word without a digit such as "nan"
  // or "abc", unless it is the text the parameter shows now, such as "Off").
  const std::string now = list[index].text;
  const std::string example = "(now \"" + now + "\"; a number from 0 to 1, or a text like \"" + now + "\")";
  if (value.empty()) {
    error = "\"" + list[index].name + "\" needs a value " + example;
    return false;
  }
  const double number = std::strtod(value.c_str(), &end);
  const bool numeric = end && *end == '\0';
  // "0.5" is set as normalised, while "1.5" or "-18" goes on as text.
  if (numeric && std::isfinite(number) && number >= 0.0 && number <= 1.0) return SetParameterAt(index, number, {}, error);
  const bool digit = std::any_of(value.begin(), value.end(), [](unsigned char c) { return std::isdigit(c); });
  // "-18 dB" passes because it holds a digit; "1e999" overflows to infinity and is refused despite
  // its digits.
  if ((numeric && !std::isfinite(number)) || (!digit && lower(value) != lower(now) && !NamesValue(index, value))) {
    error = "\"" + value + "\" is not a value of \"" + list[index].name + "\" " + example;
    return false;
  }
  return SetParameterAt(index, 0.0, value, error);
}

}  // namespace qx
