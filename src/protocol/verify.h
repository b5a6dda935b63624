// Server verification: the discovery document and logo of an institution server, over HTTPS.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "protocol/profile.h"
#include "protocol/uuid.h"
#include "url/url.h"

namespace protocol {

struct Verified {
  Profile fresh_profile;
  url::Url login_url;
  std::vector<url::Url> sso_urls;
};

// Blocks the calling (worker) thread for the network waits; takes no lock and shares nothing.
[[nodiscard]] std::expected<Verified, std::string> verify(const url::Url& server, const Uuid& id,
                                                          bool managed);

}  // namespace protocol
