/*
 * Turns text of a Windows code page into UTF-8 by way of UTF-16: ToUtf8 sizes and fills a wide
 * buffer, which WideToUtf8 then encodes. GbkToUtf8 refuses malformed bytes, whereas
 * CommandLineTextToUtf8 lets them be replaced.
 */
#include "platform/text_encoding.h"

#include <windows.h>

#include "platform/win32/helpers.h"

namespace varnholt::platform {

namespace {

constexpr UINT kGbkCodePage = 936;

// flags: MB_ERR_INVALID_CHARS to refuse bad input, 0 to replace it.
std::optional<std::string> ToUtf8(UINT code_page, DWORD flags, std::string_view text) {
  // MultiByteToWideChar takes a length of 0 as an error, so empty text is answered here and does
  // not end as nullopt.
  if (text.empty()) return std::string();
  int wide_size = ::MultiByteToWideChar(code_page, flags, text.data(),
                                        static_cast<int>(text.size()), nullptr, 0);
  if (wide_size <= 0) return std::nullopt;
  std::wstring wide(static_cast<std::size_t>(wide_size), L'\0');
  ::MultiByteToWideChar(code_page, flags, text.data(), static_cast<int>(text.size()), wide.data(),
                        wide_size);
  return WideToUtf8(wide.data(), wide_size);
}

}  // namespace

std::optional<std::string> GbkToUtf8(std::string_view gbk) {
  return ToUtf8(kGbkCodePage, MB_ERR_INVALID_CHARS, gbk);
}

std::string CommandLineTextToUtf8(std::string_view text) {
  std::optional<std::string> utf8 = ToUtf8(CP_ACP, 0, text);
  return utf8 ? *utf8 : std::string();
}

}  // namespace varnholt::platform
