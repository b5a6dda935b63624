// Desktop links: which URLs name an institution, what an accepted link does to the slot, the launcher
// and the page, and how a delivery from the desktop-link service is read.
#include "main/link.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_shell.h"

namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// k_id is the lowercase, hyphenated form that every accepted spelling must print back as.
// k_other_id is a distinct id, so a test can tell which delivery was kept.
constexpr std::string_view k_id = "0b1c2d3e-4f50-4617-8899-aabbccddeeff";
constexpr std::string_view k_other_id = "11111111-2222-4333-8444-555555555555";
// The event is logged with a null payload, so the id does not travel with it. It waits in the slot
// until take_link is called.
const std::string k_event_entry = "emit:launcher:desktop-link:null";

// Accepted spellings include hex digits in either case, the id with or without hyphens, a urn:uuid
// prefix in either case, extra slashes before the id, and an uppercase scheme. Each one must give
// k_id.
TEST(DesktopLinkUrl, AcceptedForms) {
  const char* accepted[] = {
      "halvix://open/0b1c2d3e-4f50-4617-8899-aabbccddeeff",
      "halvix://open/0B1C2D3E-4F50-4617-8899-AABBCCDDEEFF",
      "halvix://open/0b1c2d3e4f5046178899aabbccddeeff",
      "halvix://open/urn:uuid:0b1c2d3e-4f50-4617-8899-aabbccddeeff",
      "halvix://open/URN:UUID:0b1c2d3e-4f50-4617-8899-aabbccddeeff",
      "halvix://open//0b1c2d3e-4f50-4617-8899-aabbccddeeff",
      "halvix://open///0b1c2d3e-4f50-4617-8899-aabbccddeeff",
      "HALVIX://open/0b1c2d3e-4f50-4617-8899-aabbccddeeff",
  };
  for (const char* text : accepted) {
    auto url = url::Url::parse(text);
    ASSERT_TRUE(url) << text;
    auto id = desktop_link_id(*url);
    ASSERT_TRUE(id) << text;
    EXPECT_EQ(id->to_string(), k_id) << text;
  }
}

// Refused: anything after the id, even a lone slash or an empty query or fragment; a port or
// credentials; a host that is not exactly lowercase "open"; no host; another scheme; an id one
// digit short or with a non-hex digit. A path made only of slashes is refused too.
TEST(DesktopLinkUrl, RefusedForms) {
  const char* refused[] = {
      "halvix://open",
      "halvix://open/",
      "halvix://open///",
      "halvix://open/0b1c2d3e-4f50-4617-8899-aabbccddeeff/",
      "halvix://open/0b1c2d3e-4f50-4617-8899-aabbccddeeff/x",
      "halvix://open/0b1c2d3e-4f50-4617-8899-aabbccddeeffx",
      "halvix://open/0b1c2d3e-4f50-4617-8899-aabbccddeeff?",
      "halvix://open/0b1c2d3e-4f50-4617-8899-aabbccddeeff?x=1",
      "halvix://open/0b1c2d3e-4f50-4617-8899-aabbccddeeff#",
      "halvix://open/0b1c2d3e-4f50-4617-8899-aabbccddeeff#top",
      "halvix://open:443/0b1c2d3e-4f50-4617-8899-aabbccddeeff",
      "halvix://open:0/0b1c2d3e-4f50-4617-8899-aabbccddeeff",
      "halvix://user@open/0b1c2d3e-4f50-4617-8899-aabbccddeeff",
      "halvix://:secret@open/0b1c2d3e-4f50-4617-8899-aabbccddeeff",
      "halvix://OPEN/0b1c2d3e-4f50-4617-8899-aabbccddeeff",
      "halvix://close/0b1c2d3e-4f50-4617-8899-aabbccddeeff",
      "halvix:///0b1c2d3e-4f50-4617-8899-aabbccddeeff",
      "halvix:open/0b1c2d3e-4f50-4617-8899-aabbccddeeff",
      "https://open/0b1c2d3e-4f50-4617-8899-aabbccddeeff",
      "halvix-app://open/0b1c2d3e-4f50-4617-8899-aabbccddeeff",
      "halvix://open/0b1c2d3e-4f50-4617-8899-aabbccddeef",
      "halvix://open/0b1c2d3e-4f50-4617-8899-aabbccddeefg",
      // Braces are percent-encoded in a path, so the braced form never reaches the UUID reader intact.
      "halvix://open/{0b1c2d3e-4f50-4617-8899-aabbccddeeff}",
  };
  for (const char* text : refused) {
    auto url = url::Url::parse(text);
    // Each text must parse as a URL, so a refusal here comes from desktop_link_id and not from the
    // URL parser.
    ASSERT_TRUE(url) << text;
    EXPECT_FALSE(desktop_link_id(*url)) << text;
  }
}

class Links : public testing::Test {
 protected:
  // Registers the shared slot as application state so that handle_opened_urls can find it. The
  // fixture keeps its own pointer to look at the slot afterwards.
  Links() { m_app.manage(m_slot); }

  void deliver(std::vector<std::string> urls) { handle_opened_urls(m_app, std::move(urls)); }
  // take empties the slot, so a second call checks that an id can be taken only once; "none" means
  // the slot was empty.
  std::string pending() {
    auto id = m_slot->take();
    return id ? id->to_string() : "none";
  }

  fake::App m_app;
  std::shared_ptr<Link> m_slot = std::make_shared<Link>();
};

// With no launcher window, the launcher is built first and the event follows. The uppercase id
// without hyphens is stored in its normal form.
TEST_F(Links, AcceptedLinkStoresTheIdRaisesTheLauncherAndTellsThePage) {
  deliver({"halvix://open/0B1C2D3E4F5046178899AABBCCDDEEFF"});
  EXPECT_THAT(m_app.log->entries, ElementsAre("build:launcher", k_event_entry));
  EXPECT_EQ(pending(), k_id);
  EXPECT_EQ(pending(), "none");
}

// A launcher that already exists is unminimized, shown and focused, in that order, before the
// event is sent.
TEST_F(Links, ExistingLauncherIsBroughtBackBeforeTheEvent) {
  m_app.add_window("launcher");
  deliver({"halvix://open/0b1c2d3e-4f50-4617-8899-aabbccddeeff"});
  EXPECT_THAT(m_app.log->entries,
              ElementsAre("launcher:unminimize", "launcher:show", "launcher:set_focus", k_event_entry));
}

// The refused URL with an empty query is skipped without a trace. Only the accepted one raises the
// launcher, sends an event and fills the slot.
TEST_F(Links, OneRefusedAndOneAcceptedSendOneEvent) {
  deliver({"halvix://open/0b1c2d3e-4f50-4617-8899-aabbccddeeff?", "halvix://open/" + std::string(k_other_id)});
  EXPECT_THAT(m_app.log->entries, ElementsAre("build:launcher", k_event_entry));
  EXPECT_EQ(pending(), k_other_id);
}

// Each accepted URL is handled in full, one after the other. The second finds the launcher the
// first one built, so it is brought back instead of built. The slot keeps only the last id.
TEST_F(Links, TwoAcceptedSendTwoEventsAndTheLastIdWins) {
  deliver({"halvix://open/" + std::string(k_id), "halvix://open/" + std::string(k_other_id)});
  EXPECT_THAT(m_app.log->entries, ElementsAre("build:launcher", k_event_entry, "launcher:unminimize",
                                              "launcher:show", "launcher:set_focus", k_event_entry));
  EXPECT_EQ(pending(), k_other_id);
  EXPECT_EQ(pending(), "none");
}

// The slot holds a single id and is not a queue, so a later delivery overwrites an earlier one
// that was never taken.
TEST_F(Links, ANewerLinkReplacesOneNotYetTaken) {
  deliver({"halvix://open/" + std::string(k_id)});
  deliver({"halvix://open/" + std::string(k_other_id)});
  EXPECT_EQ(pending(), k_other_id);
}

// An uppercase host and a foreign scheme are both refused: no window call, no event, nothing
// stored.
TEST_F(Links, RefusedLinksDoNothing) {
  deliver({"halvix://OPEN/" + std::string(k_id), "https://example.org/"});
  EXPECT_THAT(m_app.log->entries, IsEmpty());
  EXPECT_EQ(pending(), "none");
}

// One text that is not a URL drops the whole batch, including the valid link before it. An empty
// batch does nothing either.
TEST_F(Links, ABatchWithATextThatIsNoUrlIsDroppedWhole) {
  deliver({"halvix://open/" + std::string(k_id), "not a url"});
  EXPECT_THAT(m_app.log->entries, IsEmpty());
  EXPECT_EQ(pending(), "none");
  deliver({});
  EXPECT_THAT(m_app.log->entries, IsEmpty());
}

// Both steps are still tried, and failures in them do not clear the slot. The id stays for the
// page to take later.
TEST_F(Links, TheIdWaitsWhenTheLauncherOrTheEventFails) {
  m_app.fail("build:launcher", "no display");
  m_app.fail("emit:launcher:desktop-link", "no page");
  deliver({"halvix://open/" + std::string(k_id)});
  EXPECT_THAT(m_app.log->entries, ElementsAre("build:launcher", k_event_entry));
  EXPECT_EQ(pending(), k_id);
}

// take_link checks the caller's label first: only "launcher" may take the id, and a refusal leaves
// the slot as it was. The result is an expected holding an optional, and the optional is empty
// when nothing is waiting.
TEST(TakeLink, OnlyTheLauncherTakesTheId) {
  Link slot;
  slot.put(*protocol::Uuid::parse(k_id));
  auto refused = take_link("institution-" + std::string(k_id), slot);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "This action is only available in the institution launcher.");
  auto taken = take_link("launcher", slot);
  ASSERT_TRUE(taken);
  ASSERT_TRUE(*taken);
  EXPECT_EQ((*taken)->to_string(), k_id);
  auto empty = take_link("launcher", slot);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);
}

}  // namespace
