/*
 * Converts text between the thread's ANSI code page and UTF-16, and puts a unit's name into a
 * message template. Null, empty or unconvertible input gives an empty string.
 */
#include "kxlink/text.h"

#include "win32/codepage.h"

std::u16string AnsiToWide(LPCSTR sz) {
  std::u16string out;
  if (!sz || !*sz) return out;
  // Length -1 makes the count include the terminator, so 1 means empty text; the terminator is
  // written, then cut off below.
  int cch = MultiByteToWideChar(CP_THREAD_ACP, 0, sz, -1, nullptr, 0);
  if (cch <= 1) return out;
  out.resize(static_cast<size_t>(cch));
  MultiByteToWideChar(CP_THREAD_ACP, 0, sz, -1, out.data(), cch);
  out.resize(static_cast<size_t>(cch - 1));
  return out;
}

std::string WideToAnsi(std::u16string_view str) {
  std::string out;
  if (str.empty()) return out;
  int cb = WideCharToMultiByte(CP_THREAD_ACP, 0, str.data(), static_cast<int>(str.size()), nullptr, 0, nullptr,
                               nullptr);
  if (cb <= 0) return out;
  out.resize(static_cast<size_t>(cb));
  WideCharToMultiByte(CP_THREAD_ACP, 0, str.data(), static_cast<int>(str.size()), out.data(), cb, nullptr, nullptr);
  return out;
}

std::string FillUnitMarker(std::string_view strText, std::string_view strUnitName) {
  constexpr std::string_view kMarker = "KX = %ls";
  constexpr size_t kMaxText = 255;
  size_t pos = strText.find(kMarker);
  if (pos == std::string_view::npos) return std::string(strText);
  // For "KX = %ls down" the marker starts at 0 and is 8 long, so the placeholder is at 5. Only the
  // first marker is filled.
  const size_t placeholder = pos + kMarker.size() - 3;  // the "%ls"
  std::string out;
  out.reserve(strText.size() + strUnitName.size());
  out.append(strText.substr(0, placeholder));
  out.append(strUnitName);
  out.append(strText.substr(placeholder + 3));
  if (out.size() > kMaxText) out.resize(kMaxText);
  return out;
}
