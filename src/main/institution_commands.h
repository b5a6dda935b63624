// The three launcher commands that change what the user has: `save` adds an institution or edits one of
// the user's own, `connect` opens one (or brings its open window forward), `remove` deletes one.
//
// All three run on the worker runtime: `save` and `connect` wait on the network there, never while holding
// the store's lock, and every change may wait for another copy's change of the list. Every one of them touches a
// window only after its file write succeeded, except `connect` bringing an open window forward, which
// moves the window first and then records `last`.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "main/commands.h"
#include "main/records.h"
#include "protocol/uuid.h"
#include "protocol/verify.h"
#include "shell/shell.h"
#include "url/url.h"

inline constexpr std::string_view k_cannot_edit = "This profile cannot be edited.";
inline constexpr std::string_view k_not_found = "This institution was not found.";
inline constexpr std::string_view k_managed_by_it = "Your IT department manages this institution.";

// The server verification the commands use: a stand-in in tests. None (the default) is `protocol::verify`,
// given up as soon as the application is ending.
using ServerVerifier =
    std::function<std::expected<protocol::Verified, std::string>(const url::Url& server, const protocol::Uuid& id,
                                                                 bool managed)>;

// Adds the institution at `address` (no `id`), or edits the user's institution `id` to that address.
// An edit that changes the address changes the id too, and with it the window and the browser data. A
// window that fails to open does not undo the save: its message comes back as `open_error`.
[[nodiscard]] std::expected<Saved, std::string> save(shell::App& app, std::string_view window_label,
                                                     const StoreState& state, std::string_view address,
                                                     const std::optional<protocol::Uuid>& id,
                                                     const ServerVerifier& verify = {});

// Brings the institution's open window forward without verifying again, or verifies the server, records
// the fresh profile and opens the window.
[[nodiscard]] std::expected<void, std::string> connect(shell::App& app, std::string_view window_label,
                                                       const StoreState& state, const protocol::Uuid& id,
                                                       const ServerVerifier& verify = {});

// Forgets the user's institution `id` (listed or not), rewrites the file and then closes its window.
// IT-managed institutions cannot be removed.
[[nodiscard]] std::expected<void, std::string> remove(shell::App& app, std::string_view window_label,
                                                      const StoreState& state, const protocol::Uuid& id);
