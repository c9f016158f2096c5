// The data recovery controller: the family table, the context, the command object of a run or
// an auto-detect, the run with its ticker, the stop and the result messages.
#include <windows.h>

#include <cwchar>
#include <string>
#include <utility>

#include "app/main_window.h"
#include "app/recovery_context.h"
#include "app/system_actions.h"
#include "drivelib/text_format.h"
#include "drives/private_cmd.h"
#include "drives/private_cmd_3481.h"
#include "drives/private_cmd_7716.h"
#include "drives/private_cmd_8390.h"
#include "drives/private_cmd_8394.h"
#include "drives/program_paths.h"
#include "drives/run_log.h"
#include "drives/text_helpers.h"
#include "platform/device_io.h"
#include "uikit/control.h"
#include "uikit/ui_thread.h"

namespace {

constexpr WORD kEnglish = 1033;
constexpr uint32_t kStoppedText = 166;
constexpr uint32_t kTickMs = 1000;
constexpr int kAbsentDriveNumber = 65535;
// Slots are shared by everything posted through the window's UiWork, so this number must differ
// from those of the progress display, which uses 0 to 4.
constexpr int kSlotRecoveryTime = 23;  // coalesced hand-over of the elapsed time

constexpr wchar_t kDetectFailText[] = L"Auto detect Fail!";
constexpr wchar_t kStopQuestion[] = L"Do you want to stop datarecovery?";
constexpr wchar_t kFinishText[] = L"Data Recovery Finish!";
constexpr wchar_t kStopText[] = L"Data Recovery Stop!";

using MakeForRun = CPrivateCmd* (*)(uint32_t readBack);
using MakeForDetect = CPrivateCmd* (*)();

// Two makers are kept because a run passes its read-back value on and an auto-detect has none: for
// T47 the detect maker puts 0 in its place.
struct FamilyRow {
  RecoveryFamily family;
  const wchar_t* code;
  MakeForRun forRun;
  MakeForDetect forDetect;  // null: the family has no auto-detect
};

// In the order a text is tested against the codes.
constexpr FamilyRow kFamilies[] = {
    {RecoveryFamily::kW310, L"W310", [](uint32_t) -> CPrivateCmd* { return new CPrivateCMD8390(); },
     []() -> CPrivateCmd* { return new CPrivateCMD8390(); }},
    {RecoveryFamily::kT47, L"T47",
     [](uint32_t readBack) -> CPrivateCmd* { return new CPrivateCMD7716(readBack); },
     []() -> CPrivateCmd* { return new CPrivateCMD7716(0u); }},
    {RecoveryFamily::kW64, L"W64", [](uint32_t) -> CPrivateCmd* { return new CPrivateCMD3481(6); },
     nullptr},
    {RecoveryFamily::kT8, L"T8", [](uint32_t) -> CPrivateCmd* { return new CPrivateCMD3481(1); },
     nullptr},
    {RecoveryFamily::kW905, L"W905", [](uint32_t) -> CPrivateCmd* { return new CPrivateCMD8394(); },
     nullptr},
};

const FamilyRow* RowOf(const std::wstring& text) {
  const std::optional<RecoveryFamily> family = RecoveryFamilyOf(text);
  if (!family) return nullptr;
  for (const FamilyRow& row : kFamilies) {
    if (row.family == *family) return &row;
  }
  return nullptr;
}

void ShowBox(const wchar_t* text, const wchar_t* caption, UINT flags) {
  Actions().ShowMessage(nullptr, text, caption, flags, kEnglish);
}

std::wstring TimeText(uint32_t seconds) {
  wchar_t text[32];
  // 3725 seconds give "01:02:05". The hours are not wrapped at 24, so 90000 seconds give
  // "25:00:00".
  FormatWide(text, std::size(text), L"%02d:%02d:%02d", static_cast<int>(seconds / 3600),
             static_cast<int>(seconds % 3600 / 60), static_cast<int>(seconds % 60));
  return text;
}

}  // namespace

const wchar_t kDiskInRecoveryText[] =
    L"This disk is in use by the data recovery. Please wait until the recovery has ended.";

RecoveryDisk::RecoveryDisk(const DiskRecord& disk) { Adopt(disk); }

RecoveryDisk::RecoveryDisk(const RecoveryDisk& other) { Adopt(other.record_); }

RecoveryDisk& RecoveryDisk::operator=(const RecoveryDisk& other) {
  if (this != &other) Adopt(other.record_);
  return *this;
}

void RecoveryDisk::Adopt(const DiskRecord& disk) {
  // Through a copy: disk may be this object's own record.
  const DiskRecord from = disk;
  // Collected in a local array first, because the pointers in from may lead into volumes_ itself,
  // which is overwritten below.
  std::array<VolumeRecord, kMaxVolumes> volumes{};
  for (int i = 0; i < kMaxVolumes; ++i) {
    if (from.volumes[i] != nullptr) volumes[i] = *from.volumes[i];
  }
  record_ = from;
  volumes_ = volumes;
  record_.command = nullptr;
  for (int i = 0; i < kMaxVolumes; ++i) {
    // The pointers copied with the record still lead to the volumes of the other one. They are
    // turned to this object's own copies, and a null stays null; otherwise they would dangle once
    // the other record is freed.
    record_.volumes[i] = from.volumes[i] != nullptr ? &volumes_[i] : nullptr;
  }
}

std::optional<RecoveryFamily> RecoveryFamilyOf(const std::wstring& text) {
  for (const FamilyRow& row : kFamilies) {
    // A search limited to position 0 is a prefix test: "T47-A" gives kT47, while "xT47" matches
    // nothing.
    if (text.rfind(row.code, 0) == 0) return row.family;
  }
  return std::nullopt;
}

const wchar_t* RecoveryFamilyCode(RecoveryFamily family) {
  for (const FamilyRow& row : kFamilies) {
    if (row.family == family) return row.code;
  }
  return L"";
}

// The idle event starts set, as no worker runs yet, and the ticker event starts unset. Both stay
// set until they are reset by hand. Creating them can fail and leave null, which is why the
// methods test the handles before use.
RecoveryContext::RecoveryContext()
    : idle_(CreateEventW(nullptr, TRUE, TRUE, nullptr)),
      ticker_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

RecoveryContext::~RecoveryContext() {
  if (idle_ != nullptr) CloseHandle(idle_);
  if (ticker_ != nullptr) CloseHandle(ticker_);
}

void RecoveryContext::MarkWorkerStarting() {
  workerActive_.store(1);
  if (idle_ != nullptr) ResetEvent(idle_);
}

void RecoveryContext::MarkWorkerEnded() {
  workerActive_.store(0);
  if (idle_ != nullptr) SetEvent(idle_);
}

// The flag decides, not the result of the wait: after a timeout and after the event alike, started
// is read again. Without an event the wait is a plain sleep, so the end is noticed only when the
// sleep is over.
bool RecoveryContext::WaitTick(uint32_t ms) {
  if (started.load() == 0) return true;
  if (ticker_ == nullptr) {
    Sleep(ms);
  } else {
    WaitForSingleObject(ticker_, ms);
  }
  return started.load() == 0;
}

void RecoveryContext::StartTicker() {
  // EndTicker left the event set after the last run. Were it not reset, each WaitTick would return
  // at once and the ticker would spin instead of waiting a second.
  if (ticker_ != nullptr) ResetEvent(ticker_);
  started.store(1);
}

void RecoveryContext::EndTicker() {
  // The flag goes down before the event is set, so that a ticker woken by the event finds started
  // at 0 and leaves its loop.
  started.store(0);
  if (ticker_ != nullptr) SetEvent(ticker_);
}

void RecoveryContext::SetSource(RecoveryDisk disk) {
  std::lock_guard<std::mutex> hold(lock_);
  // RecoveryDisk declares copies and no moves, so this ends in a copy through Adopt, which points
  // the volumes at the new place.
  source = std::move(disk);
}

void RecoveryContext::SetDisks(RecoveryDisk sourceDisk, RecoveryDisk targetDisk) {
  std::lock_guard<std::mutex> hold(lock_);
  source = std::move(sourceDisk);
  target = std::move(targetDisk);
}

// The chosen disks stay in the context after a run, so the worker flag is asked first: a disk that
// is merely selected does not count as in use.
bool RecoveryContext::UsesDisk(int32_t driveNumber) const {
  if (workerActive_.load() == 0) return false;
  std::lock_guard<std::mutex> hold(lock_);
  return (source && source->Record().driveNumber == driveNumber) ||
         (target && target->Record().driveNumber == driveNumber);
}

void RecoveryContext::SetStatusText(std::wstring text) {
  std::lock_guard<std::mutex> hold(lock_);
  statusText_ = std::move(text);
}

std::wstring RecoveryContext::StatusText() const {
  std::lock_guard<std::mutex> hold(lock_);
  return statusText_;
}

CPrivateCmd* RecoveryContext::Command() const {
  std::lock_guard<std::mutex> hold(lock_);
  return command_.get();
}

std::optional<RecoveryFamily> RecoveryContext::CommandFamily() const {
  std::lock_guard<std::mutex> hold(lock_);
  return commandFamily_;
}

void RecoveryContext::ReplaceCommand(std::unique_ptr<CPrivateCmd> command,
                                     std::optional<RecoveryFamily> family) {
  // Takes the old object out of the locked block, so that its destructor runs after the lock is
  // released.
  std::unique_ptr<CPrivateCmd> previous;
  {
    std::lock_guard<std::mutex> hold(lock_);
    previous = std::exchange(command_, std::move(command));
    // Without an object there is no family either, whatever the caller passed.
    commandFamily_ = command_ ? family : std::nullopt;
  }
}

void RecoveryContext::StopCommand() {
  // The lock is held across the call, so the object cannot be replaced and freed while it is being
  // stopped.
  std::lock_guard<std::mutex> hold(lock_);
  if (command_) command_->Stop();
}

bool RecoveryContext::CommandIsRunning() const {
  std::lock_guard<std::mutex> hold(lock_);
  return command_ && command_->IsRunning() != 0;
}

std::wstring GetBinFilesDir() { return GetExeDir() + L"BinFiles\\"; }

int32_t AutoDetectRecoverySource(RecoveryContext& context, const std::wstring& familyCode,
                                 const std::wstring& familyFolder, std::wstring& name,
                                 CTesparinWnd* window) {
  // While a recovery worker runs, its object is not to be asked or replaced, nor the code it
  // runs for.
  if (context.Busy()) return 1;
  context.familyCode = familyCode;
  if (familyCode.empty()) return 0;
  const FamilyRow* row = RowOf(familyCode);
  if (context.Command() != nullptr) {
    if (context.CommandIsRunning()) return 1;
    // Set ahead of the outcome: the plain returns of 0 below leave this text standing, while a
    // failed PrepareSource replaces it with the object's own error.
    context.SetStatusText(kDetectFailText);
  }
  // A kept object serves only an auto-detect of the family it was made for: another family's
  // object would be asked about a drive it does not know.
  const bool reusable =
      context.Command() != nullptr && row != nullptr && context.CommandFamily() == row->family;
  if (!reusable) {
    // W64, T8 and W905 have no maker for an auto-detect, so they get past this point only with an
    // object kept from a recovery of the same family.
    if (row == nullptr || row->forDetect == nullptr) return 0;
    context.ReplaceCommand(std::unique_ptr<CPrivateCmd>(row->forDetect()), row->family);
  }
  // Not null here: either the kept object is reusable, which requires one, or a new one was just
  // made.
  CPrivateCmd* command = context.Command();
  if (!context.source) return 0;
  const int32_t result =
      command->PrepareSource(familyFolder.c_str(), context.source->Record(), name, window);
  command->Stop();
  if (result == 0) context.SetStatusText(command->GetErrorText());
  return result;
}

void SelectRecoveryCommand(RecoveryContext& context, const std::wstring& familyCode,
                           const std::wstring& entryPath, const std::wstring& entryName,
                           uint32_t readBack) {
  // The running flag is already set: the UI thread set it when the start was confirmed.
  context.running.store(1);
  // Must come before the ticker thread is started in RunRecovery, since WaitTick reports the end
  // at once while started is 0.
  context.StartTicker();
  context.entryPath = entryPath;
  context.entryName = entryName;
  context.familyCode = familyCode;
  context.readBack.store(readBack);
  // The old object goes before the new one is made. If the code matches no family, the context
  // stays without an object and RunRecovery returns 0.
  context.ReplaceCommand(nullptr, std::nullopt);
  const FamilyRow* row = RowOf(familyCode);
  if (row != nullptr) {
    context.ReplaceCommand(std::unique_ptr<CPrivateCmd>(row->forRun(readBack)), row->family);
  }
}

// Carries one run from the log line to the closing message. SelectRecoveryCommand must have been
// called before, as the object, the entry and the flags come from there.
int32_t DoRecovery(CTesparinWnd* window) {
  RecoveryContext& context = window->recovery;
  LogMessage(LOG_INFO, "Data Recovery start...\n");
  // Stands in for a disk that was not chosen, so that the log line can still be written; its
  // number then appears as 65535.
  const DiskRecord none{};
  const DiskRecord& source = context.source ? context.source->Record() : none;
  const DiskRecord& target = context.target ? context.target->Record() : none;
  LogMessage(LOG_DETAIL, "Data recovery: src disk(%s:PHY%d)-->tgt disk(%s:PHY%d)\n", source.model,
             context.source ? source.driveNumber : kAbsentDriveNumber, target.model,
             context.target ? target.driveNumber : kAbsentDriveNumber);
  const int32_t result = RunRecovery(window, context);
  // Before the message box, or the elapsed time would go on counting while the box is open.
  context.EndTicker();
  if (result != 0) {
    // RunRecovery gives nonzero for a finished and for a stopped run; the flag tells them apart,
    // because StopRecovery clears it. FinishRecovery clears it too, so it is read first.
    if (context.running.load() != 0) {
      ShowBox(kFinishText, L"Info", MB_OK | MB_ICONINFORMATION);
    } else {
      ShowBox(kStopText, L"warning", MB_OK | MB_ICONWARNING);
    }
  } else {
    ShowBox(GetRecoveryStatus(context).c_str(), L"Error", MB_OK | MB_ICONERROR);
  }
  // Comes after the boxes, because it overwrites the status text that the error box shows.
  FinishRecovery(context);
  return result;
}

int32_t RunRecovery(CTesparinWnd* window, RecoveryContext& context) {
  context.window.store(window);
  // Window and start time are stored before the ticker starts, as the ticker reads both.
  context.startTime.store(static_cast<uint32_t>(platform::TickMilliseconds()));
  CPrivateCmd* command = context.Command();
  if (command == nullptr || !context.source || !context.target) return 0;
  // A ticker that does not start costs only the time display; the recovery goes on without it.
  if (!window->Workers().Start([&context] { RecoveryTickerThread(context); })) {
    LogMessage(LOG_ERROR, "Data recovery: the elapsed-time ticker did not start(%d)\n",
               static_cast<int>(GetLastError()));
  }
  const DiskRecord& source = context.source->Record();
  const DiskRecord& target = context.target->Record();
  const int32_t result = command->DataRecover(context.entryPath.c_str(), context.entryName.c_str(),
                                              source, target, context.readBack.load(), window);
  if (result != 0) return result;
  // The engine's 0 after a stop is no failure: 1 is returned, and the text set by StopRecovery is
  // not replaced by an error.
  if (context.running.load() == 0) return 1;  // stopped by the user
  context.SetStatusText(command->GetErrorText());
  return 0;
}

uint32_t RecoveryTickerThread(RecoveryContext& context) {
  while (!context.WaitTick(kTickMs)) {
    // Unsigned subtraction stays right when the 32-bit count wraps: a start of 0xFFFFFF00 and a
    // present value of 0x100 give 512 ms.
    const uint32_t elapsed =
        static_cast<uint32_t>(platform::TickMilliseconds()) - context.startTime.load();
    ShowRecoveryTime(elapsed / 1000, context);
  }
  return 0;
}

void ShowRecoveryTime(uint32_t seconds, RecoveryContext& context) {
  CTesparinWnd* window = context.window.load();
  if (window == nullptr) return;
  // The text is made here and captured by value, so the posted function needs only the window.
  auto show = [window, text = TimeText(seconds)] {
    if (uikit::Control* label = window->PaintManager().FindControl(L"LabelRcUsedTime")) {
      label->SetText(text);
    }
  };
  if (uikit::IsUiThread()) {
    show();
  } else {
    PostLatestUi(window->UiWork(), kSlotRecoveryTime, show);
  }
}

std::wstring GetRecoveryStatus(const RecoveryContext& context) { return context.StatusText(); }

void StopRecovery(RecoveryContext& context) {
  if (context.running.load() == 0 || !context.CommandIsRunning()) return;
  if (Actions().ShowMessage(nullptr, kStopQuestion, L"Warning", MB_OKCANCEL | MB_ICONWARNING,
                            kEnglish) == IDCANCEL) {
    return;
  }
  context.SetStatusText(LoadResString(kStoppedText));
  // Cleared before the engine is stopped, so that when DataRecover returns because of the stop,
  // RunRecovery and DoRecovery already see a stopped run and not an error.
  context.running.store(0);
  context.readBack.store(0);
  context.StopCommand();
}

// Also usable when nothing runs, since StopCommand passes over an absent object. The object itself
// is kept, and a later auto-detect of its family can use it again.
void FinishRecovery(RecoveryContext& context) {
  context.SetStatusText(LoadResString(kStoppedText));
  context.running.store(0);
  context.readBack.store(0);
  context.StopCommand();
}
