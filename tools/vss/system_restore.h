// System Restore points over WMI, for the restore provider (listing) and its
// GUI program (restoring one after the user confirms, then the restart).
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vss {

// What restore mode shows; the GUI program implements it with its boxes.
class RestoreDialogs {
 public:
  virtual ~RestoreDialogs() = default;
  // Yes, No or Cancel with the information icon: true for Yes.
  virtual bool Confirm(const std::u16string& caption, const std::u16string& text) = 0;
  // OK with the error icon.
  virtual void Error(const std::u16string& caption, const std::u16string& text) = 0;
  // The long date and the time without seconds of a UTC moment, in local
  // time and the language's locale.
  virtual std::pair<std::u16string, std::u16string> DateTime(int year, int month, int day, int hour,
                                                             int minute, int second,
                                                             uint32_t language) = 0;
};

// sequence -1 (0xFFFFFFFF): lists every restore point's sequence number
// into *list, in WMI's order; the result is not negative unless WMI failed.
// Any other sequence: restore mode (dialogs must be given): the method's
// ReturnValue (0 or more: the restore started, the machine restarts), 1223
// when the user declined, 87 when no point has the number, a negative COM
// result or negative ReturnValue on failure.
int32_t runSystemRestore(uint32_t sequence, std::vector<uint32_t>* list, uint32_t language,
                         RestoreDialogs* dialogs = nullptr);

// The confirmation's text for a point (CreationTime shorter than 14
// characters: no date or time).
std::u16string ConfirmationText(const std::u16string& creation_time,
                                const std::u16string& description, uint32_t language,
                                RestoreDialogs& dialogs);

}  // namespace vss
