// Texts at the KX boundary: narrow texts in the ANSI code page of the calling thread, converted
// to and from the service's wide strings; the unit marker of log texts for the KX system.
#pragma once

#include <string>
#include <string_view>

#include "win32/types.h"

// A null text gives an empty string.
std::u16string AnsiToWide(LPCSTR sz);
std::string WideToAnsi(std::u16string_view str);

// Puts the unit name in place of the "%ls" of the first "KX = %ls" of a log text and cuts the
// result to 255 characters; a text without the marker is returned unchanged. Nothing else in
// the text is interpreted.
std::string FillUnitMarker(std::string_view strText, std::string_view strUnitName);
