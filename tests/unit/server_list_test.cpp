/*
 * Covers the list of servers: adding, opening, removing, remembering a page, each entry's start
 * URL and titles, conversion to and from the stored JSON, the reply JSON and the shared AppState.
 * Entries are built with `server`, and kA, kB and kC are three distinct origins. Removal cases are
 * parameterized through the `Removal` struct, whose `PrintTo` names each case in failures. Store
 * tests check both directions and a round trip, while reply tests pin exact output bytes.
 */
#include "servers/server_list.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "servers/app_state.hpp"

namespace varnel::servers {
namespace {

using nlohmann::json;

// An empty optional standing for "no current server", named so that the case tables read like the
// list.
const std::optional<std::string> kNoCurrent;

// By default an entry has an empty title and no last page.
Server server(std::string origin, std::string title = "",
              std::optional<std::string> last_url = std::nullopt) {
  return Server{std::move(origin), std::move(title), std::move(last_url)};
}

// Reduces a list to its origins in order, so removal results can be compared without titles.
std::vector<std::string> origins(const ServerList& list) {
  std::vector<std::string> result;
  for (const Server& entry : list.servers) {
    result.push_back(entry.origin);
  }
  return result;
}

// An unparsable text fails the test, and a default Url is still returned so the caller can carry
// on.
url::Url parse(std::string_view text) {
  auto url = url::parse(text);
  EXPECT_TRUE(url) << text;
  return url.value_or(url::Url{});
}

const std::string kA = "https://a.example";
const std::string kB = "https://b.example";
const std::string kC = "https://c.example";

// A new origin goes to the end and becomes current even when nothing was current before.
TEST(ServerListAdd, AppendsANewServerAndMakesItCurrent) {
  ServerList list{{server(kA)}, kNoCurrent};
  list.add(server(kB, "B"));
  EXPECT_EQ(list.servers, (std::vector{server(kA), server(kB, "B")}));
  EXPECT_EQ(list.current, kB);
}

// For an origin already listed, the stored entry keeps its title and last page and no duplicate is
// added; only current moves.
TEST(ServerListAdd, KeepsAListedEntryAsItIsAndMakesItCurrent) {
  ServerList list{{server(kA, "A", kA + "/page"), server(kB, "B")}, kB};
  list.add(server(kA, "New title"));
  EXPECT_EQ(list.servers, (std::vector{server(kA, "A", kA + "/page"), server(kB, "B")}));
  EXPECT_EQ(list.current, kA);
}

// Origins are compared as exact strings: a change of case, a trailing slash, a leading space or an
// empty string returns false and leaves current as it was.
TEST(ServerListOpen, MakesOnlyAnExactlyListedOriginCurrent) {
  ServerList list{{server(kA), server(kB)}, kA};
  EXPECT_TRUE(list.open(kB));
  EXPECT_EQ(list.current, kB);

  for (const std::string& unlisted : {std::string("https://A.example"), std::string(kA + "/"),
                                      std::string(" " + kA), std::string("")}) {
    EXPECT_FALSE(list.open(unlisted)) << unlisted;
    EXPECT_EQ(list.current, kB);
  }
}

// One case: the origins listed, current before, the origin removed, and the expected origins and
// current afterwards.
struct Removal {
  std::vector<std::string> listed;
  std::optional<std::string> current;
  std::string removed;
  std::vector<std::string> left;
  std::optional<std::string> current_after;
};

// Lets googletest name a failing parameter by its contents instead of printing raw bytes.
void PrintTo(const Removal& removal, std::ostream* os) {
  *os << "remove " << removal.removed << " from " << testing::PrintToString(removal.listed)
      << " current " << removal.current.value_or("(none)");
}

class ServerListRemove : public testing::TestWithParam<Removal> {};

// Entries get empty titles, so only the origins and current are compared.
TEST_P(ServerListRemove, DropsTheFirstMatchAndPassesCurrentOn) {
  const Removal& c = GetParam();
  ServerList list;
  for (const std::string& origin : c.listed) {
    list.servers.push_back(server(origin));
  }
  list.current = c.current;
  list.remove(c.removed);
  EXPECT_EQ(origins(list), c.left);
  EXPECT_EQ(list.current, c.current_after);
}

// When the current entry at index i is removed, current passes to the entry now at i, or to the
// new last entry if there is none. For example, {A,B,C} with current B, removing B, leaves {A,C}
// with current C. Only an emptied list ends with no current. With {A,B,A}, removing A drops the
// first A and current becomes B.
INSTANTIATE_TEST_SUITE_P(Cases, ServerListRemove,
                         testing::Values(
                             // The current one in the middle: the next one follows it.
                             Removal{{kA, kB, kC}, kB, kB, {kA, kC}, kC},
                             // The current last one: the new last one.
                             Removal{{kA, kB, kC}, kC, kC, {kA, kB}, kB},
                             Removal{{kA, kB, kC}, kA, kA, {kB, kC}, kB},
                             Removal{{kA}, kA, kA, {}, kNoCurrent},
                             // Not current: current stays.
                             Removal{{kA, kB, kC}, kA, kC, {kA, kB}, kA},
                             Removal{{kA, kB}, kNoCurrent, kA, {kB}, kNoCurrent},
                             // Not listed: nothing changes.
                             Removal{{kA, kB}, kB, kC, {kA, kB}, kB},
                             Removal{{kA, kB}, kB, "https://B.example", {kA, kB}, kB},
                             // A repeated origin: only the first entry goes; current passes to
                             // the entry behind it, which is the repeat.
                             Removal{{kA, kB, kA}, kA, kA, {kB, kA}, kB},
                             Removal{{kB, kA, kA}, kA, kA, {kB, kA}, kA}));

// The argument refers to the very origin string inside the entry being erased, and the result must
// match passing a separate copy.
TEST(ServerListRemove, AcceptsTheOriginOfTheEntryItRemoves) {
  ServerList list{{server(kA), server(kB)}, kA};
  list.remove(list.servers[0].origin);
  EXPECT_EQ(origins(list), std::vector{kB});
  EXPECT_EQ(list.current, kB);
}

// The URL is stored as the parser writes it: host in lower case and default port 443 dropped, with
// path, query and fragment kept. It goes on the first entry with that origin, replacing an older
// value, while a later duplicate stays untouched and current does not move.
TEST(ServerListRememberPage, StoresTheWholeUrlOnTheFirstMatchingServer) {
  ServerList list{{server(kA), server(kB, "", kB + "/old"), server(kB)}, kA};
  list.remember_page(parse("https://B.example:443/path/?q=1&r=%20#frag"));
  EXPECT_EQ(list.servers[1].last_url, "https://b.example/path/?q=1&r=%20#frag");
  EXPECT_EQ(list.servers[2].last_url, std::nullopt);
  EXPECT_EQ(list.servers[0].last_url, std::nullopt);
  EXPECT_EQ(list.current, kA);
}

// A different scheme or port counts as a different origin and is ignored. about:blank and blob
// URLs are never stored, even when the blob names a listed origin.
TEST(ServerListRememberPage, IgnoresPagesOfUnlistedOriginsAndDocumentsThatAreNotWebPages) {
  const ServerList before{{server(kA, "A", kA + "/x"), server("http://b.example:8080")}, kA};
  for (const char* page : {"https://c.example/", "http://a.example/", "https://a.example:8443/",
                           "http://b.example/", "about:blank",
                           // Same origin, but a document that dies with the run.
                           "blob:https://a.example/6f1c2d3e-0000-4000-8000-000000000000"}) {
    // A fresh copy for each page, so every page is compared against the same starting list.
    ServerList list = before;
    list.remember_page(parse(page));
    EXPECT_EQ(list, before) << page;
  }
}

// The last URL is used as stored only when it is a web page on the entry's own origin. Anything
// else, including empty, relative or unparsable text, gives the origin plus "/". An origin that is
// no URL is still used as given, plus "/".
TEST(ServerStartUrl, IsTheLastUrlOnlyWhenItIsAWebPageOnTheServersOrigin) {
  struct Case {
    std::optional<std::string> last_url;
    std::string start;
  };
  const Case cases[] = {
      {std::nullopt, kA + "/"},
      {kA + "/deep/page?x=1#y", kA + "/deep/page?x=1#y"},
      // Kept as stored even where the parser would write it otherwise.
      {"HTTPS://A.example:443/a/../b", "HTTPS://A.example:443/a/../b"},
      {"https://elsewhere.example/page", kA + "/"},
      {"http://a.example/page", kA + "/"},
      {"https://a.example:8443/page", kA + "/"},
      {"not a url", kA + "/"},
      {"/relative/page", kA + "/"},
      {"", kA + "/"},
      {"blob:https://a.example/6f1c2d3e-0000-4000-8000-000000000000", kA + "/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(server(kA, "A", c.last_url).start_url(), c.start) << c.last_url.value_or("(none)");
  }
  EXPECT_EQ(server("not an origin", "", "https://x.example/").start_url(), "not an origin/");
}

// The title and host are joined with " · ". Only an empty title shows the host alone, so a single
// space is kept. The host keeps a non-default port and IPv6 brackets, and an origin that is not a
// URL is shown whole.
TEST(ServerWindowTitle, JoinsTitleAndHostOrShowsTheHostAlone) {
  EXPECT_EQ(server(kA, "Alpha").window_title(), "Alpha \u00B7 a.example");
  EXPECT_EQ(server(kA, "").window_title(), "a.example");
  EXPECT_EQ(server(kA, " ").window_title(), "  \u00B7 a.example");
  EXPECT_EQ(server("http://a.example:8080", "A").window_title(), "A \u00B7 a.example:8080");
  EXPECT_EQ(server("https://[::1]:3000", "").window_title(), "[::1]:3000");
  EXPECT_EQ(server("odd", "T").window_title(), "T \u00B7 odd");
}

// A title kept in the store may be megabytes long: the window shows at most
// 80 characters of it, as the switcher does, and the host whole.
TEST(ServerWindowTitle, ALongTitleIsCutToEightyCharacters) {
  // shown_title and window_title both cut the title, while the stored title field stays whole.
  struct Case {
    std::string title;
    std::string shown;
  };
  // 79 letters plus "b" is exactly 80 characters and is kept. One more character gives the first
  // 79 plus an ellipsis, so 80 characters are still shown.
  const std::string a79(79, 'a');
  const std::string ellipsis = "\u2026";
  std::string smiles79;
  for (int i = 0; i < 79; ++i) {
    smiles79 += "\U0001F600";
  }
  const Case cases[] = {
      {a79 + "b", a79 + "b"},
      {a79 + "bc", a79 + ellipsis},
      {std::string(16'000'000, 'x'), std::string(79, 'x') + ellipsis},
      // Counted in characters: a four-byte one counts once.
      {smiles79 + "\U0001F600", smiles79 + "\U0001F600"},
      {smiles79 + "\U0001F600\U0001F600", smiles79 + ellipsis},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title.substr(0, 40));
    const Server entry = server("https://a.example:8443", c.title);
    EXPECT_EQ(entry.shown_title(), c.shown);
    EXPECT_EQ(entry.window_title(), c.shown + " \u00B7 a.example:8443");
    EXPECT_EQ(entry.title, c.title);
  }
}

// The dump lists keys alphabetically, as nlohmann::json's default object type sorts them. last_url
// appears only when it is set, and an empty list gives [].
TEST(ServersToStore, WritesObjectsWithLastUrlOnlyWhenSet) {
  const json stored = servers_to_store({server(kA, "A"), server(kB, "B \"b\"", kB + "/p")});
  EXPECT_EQ(
      stored.dump(),
      R"([{"origin":"https://a.example","title":"A"},)"
      R"({"last_url":"https://b.example/p","origin":"https://b.example","title":"B \"b\""}])");
  EXPECT_EQ(servers_to_store({}).dump(), "[]");
}

// Objects may have keys in any order, extra keys are ignored and a null last_url means none.
// Arrays hold [origin, title] with an optional third member that is a string or null. A repeated
// origin is kept as a separate entry.
TEST(ServersFromStore, ReadsTheObjectAndTheArrayForm) {
  const json stored = json::parse(R"([
    {"origin": "https://a.example", "title": "A"},
    {"origin": "https://b.example", "title": "", "last_url": null, "extra": [1, {"x": 2}]},
    {"last_url": "https://c.example/p", "title": "C", "origin": "https://c.example"},
    ["https://d.example", "D"],
    ["https://e.example", "E", null],
    ["https://f.example", "F", "https://f.example/q"],
    {"origin": "https://a.example", "title": "again"}
  ])");
  EXPECT_EQ(servers_from_store(stored), (std::vector{
                                            server(kA, "A"),
                                            server(kB, ""),
                                            server(kC, "C", kC + "/p"),
                                            server("https://d.example", "D"),
                                            server("https://e.example", "E"),
                                            server("https://f.example", "F", "https://f.example/q"),
                                            server(kA, "again"),
                                        }));
  EXPECT_EQ(servers_from_store(json::array()), std::vector<Server>{});
}

TEST(ServersFromStore, RoundTripsWhatItWrites) {
  const std::vector<Server> servers{server(kA, "A \u00B7 \"x\"\n", kA + "/p?q#f"), server(kB)};
  EXPECT_EQ(servers_from_store(json::parse(servers_to_store(servers).dump())), servers);
}

// A single unreadable element makes the whole result nullopt. Keys are case-sensitive, the title
// must be a string, an array needs two or three members of the right types, and a top-level value
// that is not an array also fails.
TEST(ServersFromStore, FailsWholeOnAnyElementThatDoesNotRead) {
  const char* const bad_elements[] = {
      R"({"title": "A"})",
      R"({"origin": "https://a.example"})",
      R"({"origin": "https://a.example", "title": 7})",
      R"({"origin": "https://a.example", "title": null})",
      R"({"origin": 1, "title": "A"})",
      R"({"Origin": "https://a.example", "title": "A"})",
      R"({"origin": "https://a.example", "title": "A", "last_url": 3})",
      R"({"origin": "https://a.example", "title": "A", "last_url": {}})",
      R"(["https://a.example"])",
      R"(["https://a.example", "A", null, null])",
      R"(["https://a.example", 1])",
      R"([1, "A"])",
      R"(["https://a.example", "A", 5])",
      R"([])",
      R"("https://a.example")",
      R"(null)",
      R"(3)",
      R"(true)",
  };
  for (const char* bad : bad_elements) {
    // Each bad element follows a valid entry, so the failure cannot come from the list having no
    // good entries.
    const json stored =
        json::parse(std::string(R"([{"origin": "https://z.example", "title": "Z"},)") + bad + "]");
    EXPECT_EQ(servers_from_store(stored), std::nullopt) << bad;
  }
  for (const char* not_array :
       {R"({"origin": "https://a.example", "title": "A"})", "null", R"("servers")", "0"}) {
    EXPECT_EQ(servers_from_store(json::parse(not_array)), std::nullopt) << not_array;
  }
}

// Unlike the stored form, members keep a fixed order: servers then current, and origin, title,
// then last_url only when set. current is null when there is none.
TEST(ReplyJson, IsCompactWithFixedMemberOrder) {
  EXPECT_EQ(reply_json(ServerList{}), R"({"servers":[],"current":null})");
  const ServerList list{{server(kB, "B", kB + "/p"), server(kA, "A")}, kA};
  EXPECT_EQ(
      reply_json(list),
      R"({"servers":[{"origin":"https://b.example","title":"B","last_url":"https://b.example/p"},)"
      R"({"origin":"https://a.example","title":"A"}],"current":"https://a.example"})");
}

TEST(ReplyJson, EscapesWhatJsonRequiresAndKeepsOtherTextAsUtf8) {
  const ServerList list{{server("o", "\"q\" \\ / \n\t\x01\x1F\x7F \u00B7 \U0001F600")}, "o"};
  EXPECT_EQ(reply_json(list),
            "{\"servers\":[{\"origin\":\"o\",\"title\":"
            "\"\\\"q\\\" \\\\ / \\n\\t\\u0001\\u001f\x7F \u00B7 \U0001F600\"}],"
            "\"current\":\"o\"}");
}

// Each malformed sequence becomes one U+FFFD, and the reply still parses as JSON.
TEST(ReplyJson, NeverFailsOnMalformedUtf8) {
  const ServerList list{{server("o",
                                "a\xFF"
                                "b\xC3")},
                        std::nullopt};
  const std::string reply = reply_json(list);
  EXPECT_EQ(reply,
            "{\"servers\":[{\"origin\":\"o\",\"title\":\"a\uFFFDb\uFFFD\"}],"
            "\"current\":null}");
  EXPECT_TRUE(json::accept(reply));
}

// with_list runs the callback on the held list and returns its result, so returning the list by
// value hands out a copy. Clearing the copy leaves the state, which the add made current on B, as
// it was.
TEST(AppState, HandsOutCopiesNotTheListItself) {
  AppState state(ServerList{{server(kA)}, kA});
  ServerList copy = state.with_list([](ServerList& list) {
    list.add(server(kB));
    return list;
  });
  copy.servers.clear();
  EXPECT_EQ(state.snapshot(), (ServerList{{server(kA), server(kB)}, kB}));
  EXPECT_EQ(state.with_list([](const ServerList& list) { return list.servers.size(); }), 2u);
}

}  // namespace
}  // namespace varnel::servers
