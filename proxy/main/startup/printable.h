// Which code points a quoted text shows as they are: letters, marks, numbers, punctuation,
// symbols and the ASCII blank. Everything else (controls, other spaces, format characters,
// private use, unassigned code points) is shown as an escape.
#pragma once

namespace vesk {

bool isPrintable(char32_t codePoint);

}  // namespace vesk
