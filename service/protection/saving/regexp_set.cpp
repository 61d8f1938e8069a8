#include "service/protection/saving/regexp_set.h"

#include "platform/base/casefold.h"

void LowerCaseInPlace(std::u16string& text) {
  for (char16_t& c : text) c = vyk::u16_foldcase(c);
}
