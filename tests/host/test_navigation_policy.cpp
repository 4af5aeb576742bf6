// OpensOutside: the page's own host stays in the view, the web goes to the
// default browser, and look-alike hosts are not mistaken for the page's.
#include "navigation_policy.h"

#include <gtest/gtest.h>

namespace {

const std::u16string kHost = u"app.velkin.local";

struct NavigationCase {
    const char* name;
    std::u16string address;
    bool outside;
};

TEST(OpensOutside, KeepsThePagesOwnAddresses) {
    const NavigationCase cases[] = {
        {"host alone", u"https://app.velkin.local", false},
        {"root", u"https://app.velkin.local/", false},
        {"asset", u"https://app.velkin.local/highlight.min.js", false},
        {"query", u"https://app.velkin.local?x=1", false},
        {"fragment", u"https://app.velkin.local#top", false},
        {"port", u"https://app.velkin.local:8443/x", false},
        {"port at the end", u"https://app.velkin.local:8443", false},
        {"page from memory", u"velkin://app.velkin.local/", false},
        {"about", u"about:blank", false},
        {"data", u"data:text/html,hi", false},
        {"mailto", u"mailto:someone@example.com", false},
        {"file", u"file:///etc/passwd", false},
        {"javascript", u"javascript:alert(1)", false},
        {"capital scheme stays", u"HTTP://example.com/", false},
        {"mixed-case scheme stays", u"Https://example.com/", false},
        {"shorter than a scheme", u"http:/", false},
        {"empty", u"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(OpensOutside(c.address, kHost), c.outside) << c.name;
}

TEST(OpensOutside, SendsTheWebToTheBrowser) {
    const NavigationCase cases[] = {
        {"http to the web", u"http://example.com/", true},
        {"https to the web", u"https://example.com/page", true},
        {"http to the own host", u"http://app.velkin.local/", true},
        {"https alone", u"https://", true},
        {"http alone", u"http://", true},
        {"truncated own host", u"https://app.velkin.loca", true},
    };
    for (const auto& c : cases) EXPECT_EQ(OpensOutside(c.address, kHost), c.outside) << c.name;
}

TEST(OpensOutside, SendsLookAlikeHostsToTheBrowser) {
    const NavigationCase cases[] = {
        {"subdomain of an attacker", u"https://app.velkin.local.attacker.example/", true},
        {"longer name", u"https://app.velkin.localhost/", true},
        {"dash continuation", u"https://app.velkin.local-evil.example/", true},
        {"host as user name", u"https://app.velkin.local@attacker.example/", true},
        {"host and fake port as user name", u"https://app.velkin.local:x@attacker.example/", true},
        {"digits then user name", u"https://app.velkin.local:443@attacker.example/", true},
        {"backslash after host", u"https://app.velkin.local\\@attacker.example/", true},
    };
    for (const auto& c : cases) EXPECT_EQ(OpensOutside(c.address, kHost), c.outside) << c.name;
}

}  // namespace
