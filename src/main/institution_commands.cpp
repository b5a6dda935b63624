#include "main/institution_commands.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "main/institution_window.h"
#include "main/store.h"
#include "protocol/address.h"

namespace {

// The caller and store checks every command starts with: the caller first, so a page of another window
// learns nothing about the store.
std::expected<std::shared_ptr<Store>, std::string> checked_store(std::string_view window_label,
                                                                 const StoreState& state) {
  if (auto allowed = check_caller(window_label); !allowed) return std::unexpected(allowed.error());
  return check_store(state);
}

bool same_server(const protocol::Profile& entry, const url::Url& server) { return entry.server.href() == server.href(); }

// The save rules on a snapshot, before any network request: who may be edited, which servers are
// taken, and the id the institution will have. They are a first filter only; `record_saved_profile`
// checks again under the lock.
std::expected<protocol::Uuid, std::string> saved_id(const Profiles& snapshot, const url::Url& server,
                                                    const std::optional<protocol::Uuid>& edited_id) {
  const auto& entries = snapshot.institutions;
  if (!edited_id) {
    // IT-managed institutions count: the user cannot add a second copy of one.
    if (std::ranges::any_of(entries, [&](const protocol::Profile& entry) { return same_server(entry, server); })) {
      return std::unexpected(std::string(kAlreadyListed));
    }
    return protocol::Uuid::random_v4();
  }

  // Only a visible entry of the user's own can be edited; an id that an IT-managed institution has, or
  // that such an institution hides, is not in the snapshot as one.
  auto edited = std::ranges::find_if(
      entries, [&](const protocol::Profile& entry) { return entry.id == *edited_id && !entry.managed; });
  if (edited == entries.end()) return std::unexpected(std::string(k_cannot_edit));
  if (std::ranges::any_of(entries, [&](const protocol::Profile& entry) {
        return entry.id != *edited_id && same_server(entry, server);
      })) {
    return std::unexpected(std::string(kAlreadyListed));
  }
  // A new address is a new institution as far as the browser is concerned: a new id gives it a new
  // window label and an empty data store, so nothing signed in at the old server follows it.
  return same_server(*edited, server) ? *edited_id : protocol::Uuid::random_v4();
}

}  // namespace

std::expected<Saved, std::string> save(shell::App& app, std::string_view window_label, const StoreState& state,
                                       std::string_view address, const std::optional<protocol::Uuid>& id,
                                       const ServerVerifier& verify) {
  auto store = checked_store(window_label, state);
  if (!store) return std::unexpected(store.error());
  auto server = protocol::server(address);
  if (!server) return std::unexpected(server.error());

  protocol::Uuid new_id;
  {
    auto snapshot = (*store)->snapshot();
    if (!snapshot) return std::unexpected(snapshot.error());
    auto chosen = saved_id(*snapshot, *server, id);
    if (!chosen) return std::unexpected(chosen.error());
    new_id = *chosen;
  }

  // No lock is held while the server answers.
  auto verified = verify ? verify(*server, new_id, false) : protocol::verify(*server, new_id, false, app.ending());
  if (!verified) return std::unexpected(verified.error());

  auto written = (*store)->change([&](Profiles& profiles) {
    return record_saved_profile(profiles, id, verified->fresh_profile, new_id);
  });
  if (!written) return std::unexpected(written.error());

  // The old window goes only once the new list is on disk, so a failed write leaves it as it was. The old
  // id is over for this run, and with it what the shell keeps open for its browser data.
  if (id && *id != new_id) {
    close_institution(app, *id);
    app.release_data_store(id->bytes);
  }

  Saved saved{new_id, std::nullopt};
  if (auto opened = open_window(app, std::move(*verified)); !opened) saved.open_error = opened.error();
  return saved;
}

std::expected<void, std::string> connect(shell::App& app, std::string_view window_label, const StoreState& state,
                                         const protocol::Uuid& id, const ServerVerifier& verify) {
  auto store = checked_store(window_label, state);
  if (!store) return std::unexpected(store.error());

  std::optional<protocol::Profile> entry;
  {
    auto snapshot = (*store)->snapshot();
    if (!snapshot) return std::unexpected(snapshot.error());
    entry = find_profile_by_id(snapshot->institutions, id);
  }
  if (!entry) return std::unexpected(std::string(k_not_found));

  if (shell::WindowPtr open = app.get_window(institution_label(id))) {
    // An open window already holds a verified session: it is only brought forward, with no request to
    // the server. Each step needs the one before it, so the first failure ends the command.
    if (auto done = open->unminimize(); !done) return std::unexpected(done.error());
    if (auto done = open->show(); !done) return std::unexpected(done.error());
    if (auto done = open->set_focus(); !done) return std::unexpected(done.error());
    return (*store)->change([&](Profiles& profiles) -> std::expected<void, std::string> {
      mark_last_used(profiles, id);
      return {};
    });
  }

  auto verified = verify ? verify(entry->server, id, entry->managed)
                         : protocol::verify(entry->server, id, entry->managed, app.ending());
  if (!verified) return std::unexpected(verified.error());
  auto written = (*store)->change([&](Profiles& profiles) {
    return refresh_profile(profiles, entry->managed, id, verified->fresh_profile);
  });
  if (!written) return std::unexpected(written.error());
  return open_window(app, std::move(*verified));
}

std::expected<void, std::string> remove(shell::App& app, std::string_view window_label, const StoreState& state,
                                        const protocol::Uuid& id) {
  auto store = checked_store(window_label, state);
  if (!store) return std::unexpected(store.error());
  // The store's own list of IT-managed institutions decides, not a snapshot: a managed id is refused even
  // where the user's file also has it.
  const auto& managed = (*store)->managed_profiles();
  if (std::ranges::any_of(managed, [&](const protocol::Profile& entry) { return entry.id == id; })) {
    return std::unexpected(std::string(k_managed_by_it));
  }
  if (auto written = (*store)->remove(id); !written) return std::unexpected(written.error());
  close_institution(app, id);
  // The browser data stays on disk; what the shell keeps open for it goes with the window.
  app.release_data_store(id.bytes);
  return {};
}
