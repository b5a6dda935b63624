// One institution as the program keeps it.
#pragma once

#include <optional>
#include <string>

#include "protocol/uuid.h"
#include "url/url.h"

namespace protocol {

struct Profile {
  Uuid id;
  url::Url server;                  // absolute URL; the normalised HTTPS origin in every built profile
  std::string name;
  std::string accent;               // "#" and six hex digits in every built profile
  std::optional<std::string> logo;  // PNG or JPEG data URL
  bool managed = false;
};

}  // namespace protocol
