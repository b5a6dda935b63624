// The sign-in overlay: the initialization script of an institution window that shows the server's
// sign-in page as one desktop card, with the product mark, the institution's name and host beside the
// server's own sign-in controls. The script changes nothing on any other page, nor on a sign-in page
// whose form does not have the layout it knows.
#pragma once

#include <string>
#include <string_view>

#include "protocol/verify.h"
#include "url/url.h"

// The style sheet of the overlay. Every rule is scoped to the card's id except the two rules on the body,
// which lay the page out around the card and hide everything else.
[[nodiscard]] std::string_view sign_in_overlay_css();

// The settings the script reads, as compact JSON with the keys in ascending order: "css", "mark",
// "name", "origin" (the origin of `login_url`, the default port left out, no trailing slash) and "path"
// (the path of `login_url`, percent-encoded, without query or fragment). Strings escape only the
// quotation mark, the reverse solidus and control characters; everything else is written as it is.
[[nodiscard]] std::string sign_in_settings(const url::Url& login_url, std::string_view name,
                                           std::string_view css, std::string_view mark);

// The complete initialization script for a window: an arrow function, called at once, that holds the
// settings as a constant and leaves nothing in the page's global scope. Institution-provided values
// reach the script only as JSON string literals, so no name can end the literal or the script.
[[nodiscard]] std::string sign_in_overlay_script(const url::Url& login_url, std::string_view name,
                                                 std::string_view css, std::string_view mark);

// The script for a window opened with `verified`: its sign-in URL and institution name, the overlay's
// own style sheet and the embedded product mark.
[[nodiscard]] std::string sign_in_overlay_script(const protocol::Verified& verified);
