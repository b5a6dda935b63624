// Base64 as the logo data URLs carry it: the standard alphabet with "+" and "/", "=" fill, no line breaks.
#pragma once

#include <string>
#include <string_view>

namespace protocol {

// Encodes any bytes; the text has four characters for every three bytes, the last group filled with "=".
[[nodiscard]] std::string base64_encode(std::string_view bytes);

}  // namespace protocol
