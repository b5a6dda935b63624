/*
 * Converts the institution records between JSON text and the structs of records.h. Reading is
 * table-driven: each record type has a RecordShape listing Field entries, each a key, the words
 * its error message expects, and either a scalar reader or an open hook that starts a nested
 * frame. protocol::json::read_record walks the text against kProfilesShape or kManagedShape, and
 * each institutions array is read through a RecordListFrame over the element's shape. Writing is
 * done by hand with append_key and append_string in a fixed key order, for Profiles and Saved
 * only.
 */
#include "main/records.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "protocol/json_reader.h"

namespace {

using protocol::Profile;
using protocol::Uuid;
using protocol::json::ArrayForm;
using protocol::json::Container;
using protocol::json::Field;
using protocol::json::Frame;
using protocol::json::RecordListFrame;
using protocol::json::RecordShape;
using protocol::json::Scalar;
using protocol::json::ScalarKind;
using protocol::json::UnknownKeys;

using Taken = std::expected<void, std::string>;
using Opened = std::expected<std::unique_ptr<Frame>, std::string>;

constexpr std::string_view kUuidExpected = "a UUID string";
constexpr std::string_view kListExpected = "a sequence";

// Checks the kind before parsing, so a number or boolean gives an invalid_type message quoting
// `expected`, while a string that is not a UUID gives an invalid_value message. `into` is written
// only when both checks pass.
Taken read_uuid(Uuid& into, const Scalar& value, std::string_view expected = kUuidExpected) {
  if (value.kind != ScalarKind::string) return std::unexpected(protocol::json::invalid_type(value, expected));
  const auto id = Uuid::parse(*value.text);
  if (!id) return std::unexpected(protocol::json::invalid_value(value, "a UUID"));
  into = *id;
  return {};
}

// JSON null clears the field. Any other value gets a fresh Uuid from emplace for read_uuid to
// fill, and the type message names null as well, so 42 reports "a UUID string or null".
Taken read_optional_uuid(std::optional<Uuid>& into, const Scalar& value) {
  if (value.kind == ScalarKind::null) {
    into.reset();
    return {};
  }
  return read_uuid(into.emplace(), value, "a UUID string or null");
}

// The type check and its message come from take_string; on success the text is moved into the
// field.
Taken read_text(std::string& into, Scalar& value) {
  auto text = protocol::json::take_string(value);
  if (!text) return std::unexpected(std::move(text.error()));
  into = std::move(*text);
  return {};
}

// A stored server only has to be an absolute URL; the address rules apply to new input, not here.
Taken read_url(url::Url& into, const Scalar& value) {
  if (value.kind != ScalarKind::string) {
    return std::unexpected(protocol::json::invalid_type(value, "an absolute URL string"));
  }
  auto parsed = url::Url::parse(*value.text);
  // The parser's own reason goes into the message in parentheses, so the failure says why the
  // stored address was refused.
  if (!parsed) {
    return std::unexpected(protocol::json::invalid_value(value, "an absolute URL (" + parsed.error() + ")"));
  }
  into = std::move(*parsed);
  return {};
}

// Only logo sets .required = false; each reader gets the Profile under construction and the scalar
// found at its key.
const Field<Profile> kProfileFields[] = {
    {.key = "id",
     .expected = kUuidExpected,
     .scalar = [](Profile& p, Scalar& v) { return read_uuid(p.id, v); }},
    {.key = "server",
     .expected = "an absolute URL string",
     .scalar = [](Profile& p, Scalar& v) { return read_url(p.server, v); }},
    {.key = "name",
     .expected = "a string",
     .scalar = [](Profile& p, Scalar& v) { return read_text(p.name, v); }},
    {.key = "accent",
     .expected = "a string",
     .scalar = [](Profile& p, Scalar& v) { return read_text(p.accent, v); }},
    {.key = "logo",
     .required = false,
     .expected = "a string or null",
     .scalar = [](Profile& p, Scalar& v) -> Taken {
       // Null means no logo, which is also what to_json writes for a missing one, so a written
       // list reads back the same.
       if (v.kind == ScalarKind::null) {
         p.logo.reset();
         return {};
       }
       auto text = protocol::json::take_string(v, "a string or null");
       if (!text) return std::unexpected(std::move(text.error()));
       p.logo = std::move(*text);
       return {};
     }},
    {.key = "managed",
     .expected = "a boolean",
     .scalar = [](Profile& p, Scalar& v) -> Taken {
       // Only a JSON boolean is accepted; the string "true" or the number 1 fails with
       // invalid_type.
       if (v.kind != ScalarKind::boolean)
         return std::unexpected(protocol::json::invalid_type(v, "a boolean"));
       p.managed = v.boolean;
       return {};
     }},
};

const RecordShape<Profile> kProfileShape{.name = "struct Profile",
                                         .fields = kProfileFields,
                                         .array_form = ArrayForm::accepted,
                                         .unknown_keys = UnknownKeys::unique};

// open gets the container kind found at the key, refuses an object, and for an array returns a
// frame that reads each element with kProfileShape into p.institutions.
const Field<Profiles> kProfilesFields[] = {
    {.key = "institutions",
     .expected = kListExpected,
     .open = [](Profiles& p, Container kind) -> Opened {
       if (kind != Container::array)
         return std::unexpected(protocol::json::invalid_type(kind, kListExpected));
       return std::make_unique<RecordListFrame<Profile>>(p.institutions, kProfileShape);
     }},
    {.key = "last",
     .required = false,
     .expected = "a UUID string or null",
     .scalar = [](Profiles& p, Scalar& v) { return read_optional_uuid(p.last, v); }},
};

const RecordShape<Profiles> kProfilesShape{.name = "struct Profiles",
                                           .fields = kProfilesFields,
                                           .array_form = ArrayForm::accepted,
                                           .unknown_keys = UnknownKeys::unique};

// Unlike Profile.server, the managed server is kept as plain text with no URL parsing.
const Field<ManagedInstitution> kManagedInstitutionFields[] = {
    {.key = "id",
     .expected = kUuidExpected,
     .scalar = [](ManagedInstitution& m, Scalar& v) { return read_uuid(m.id, v); }},
    {.key = "name",
     .expected = "a string",
     .scalar = [](ManagedInstitution& m, Scalar& v) { return read_text(m.name, v); }},
    {.key = "server",
     .expected = "a string",
     .scalar = [](ManagedInstitution& m, Scalar& v) { return read_text(m.server, v); }},
};

const RecordShape<ManagedInstitution> kManagedInstitutionShape{.name = "struct ManagedInstitution",
                                                               .fields = kManagedInstitutionFields,
                                                               .array_form = ArrayForm::accepted,
                                                               .unknown_keys = UnknownKeys::unique};

const Field<Managed> kManagedFields[] = {
    {.key = "institutions",
     .expected = kListExpected,
     .open = [](Managed& m, Container kind) -> Opened {
       if (kind != Container::array)
         return std::unexpected(protocol::json::invalid_type(kind, kListExpected));
       return std::make_unique<RecordListFrame<ManagedInstitution>>(m.institutions, kManagedInstitutionShape);
     }},
};

const RecordShape<Managed> kManagedShape{.name = "struct Managed",
                                         .fields = kManagedFields,
                                         .array_form = ArrayForm::accepted,
                                         .unknown_keys = UnknownKeys::unique};

// Appends a JSON string with the standard escapes. Texts read from JSON are valid UTF-8 already; a
// text built elsewhere with invalid bytes gets replacement characters instead of failing the write.
void append_string(std::string& out, std::string_view text) {
  // Ids, addresses and Base64 logos are printable ASCII with nothing to escape: they go straight into
  // the output, which keeps a list of large logos from being copied twice more on every write. Any
  // other text takes the JSON library's escaping, which also replaces invalid UTF-8.
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    // The cast keeps bytes from 0x80 up from turning negative. Plain means 0x20 to 0x7F apart from
    // the quotation mark and reverse solidus: "ab-1" is plain, while a tab, a quote or the UTF-8
    // bytes of "é" are not.
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte < 0x80 && c != '"' && c != '\\';
  });
  if (plain) {
    out.push_back('"');
    out.append(text);
    out.push_back('"');
    return;
  }
  // Indent -1 writes compactly, ensure_ascii false keeps non-ASCII as UTF-8 bytes, and
  // error_handler_t::replace puts U+FFFD for invalid bytes instead of throwing.
  out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void append_key(std::string& out, std::string_view key) {
  append_string(out, key);
  out.push_back(':');
}

// Keys follow kProfileFields. The server goes out as href(), which read_url parses back; logo is
// null when absent and managed a bare true or false.
void append_profile(std::string& out, const Profile& profile) {
  out.push_back('{');
  append_key(out, "id");
  append_string(out, profile.id.to_string());
  out.push_back(',');
  append_key(out, "server");
  append_string(out, profile.server.href());
  out.push_back(',');
  append_key(out, "name");
  append_string(out, profile.name);
  out.push_back(',');
  append_key(out, "accent");
  append_string(out, profile.accent);
  out.push_back(',');
  append_key(out, "logo");
  if (profile.logo) {
    append_string(out, *profile.logo);
  } else {
    out += "null";
  }
  out.push_back(',');
  append_key(out, "managed");
  out += profile.managed ? "true" : "false";
  out.push_back('}');
}

}  // namespace

std::expected<Profiles, std::string> read_profiles(std::string_view json) {
  return protocol::json::read_record(json, kProfilesShape);
}

std::expected<Managed, std::string> read_managed(std::string_view json) {
  return protocol::json::read_record(json, kManagedShape);
}

// An empty list with no last id gives {"institutions":[],"last":null}; commas go only between
// profiles, never after the last.
std::string to_json(const Profiles& profiles) {
  std::string out = "{";
  append_key(out, "institutions");
  out.push_back('[');
  for (std::size_t i = 0; i < profiles.institutions.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_profile(out, profiles.institutions[i]);
  }
  out += "],";
  append_key(out, "last");
  if (profiles.last) {
    append_string(out, profiles.last->to_string());
  } else {
    out += "null";
  }
  out.push_back('}');
  return out;
}

// With no open error this gives the id string followed by "open_error":null; an error text goes
// through append_string and may be escaped.
std::string to_json(const Saved& saved) {
  std::string out = "{";
  append_key(out, "id");
  append_string(out, saved.id.to_string());
  out.push_back(',');
  append_key(out, "open_error");
  if (saved.open_error) {
    append_string(out, *saved.open_error);
  } else {
    out += "null";
  }
  out.push_back('}');
  return out;
}
