// ChooseNavigation: the page's own schemes stay in the view, the web goes to
// the default browser, the page's virtual host is refused, and look-alike
// hosts are not mistaken for the page's.
#include "navigation_policy.h"

#include <gtest/gtest.h>

namespace {

const std::u16string kHost = u"app.velkin.local";

const NavigationChoice kStay = NavigationChoice::kStayInView;
const NavigationChoice kBrowser = NavigationChoice::kOpenInBrowser;
const NavigationChoice kRefuse = NavigationChoice::kRefuse;

struct NavigationCase {
    const char* name;
    std::u16string address;
    NavigationChoice choice;
};

void ExpectChoices(const NavigationCase* begin, const NavigationCase* end) {
    for (const NavigationCase* c = begin; c != end; ++c) {
        EXPECT_EQ(static_cast<int>(ChooseNavigation(c->address, kHost)), static_cast<int>(c->choice)) << c->name;
    }
}

TEST(ChooseNavigation, RefusesThePagesVirtualHost) {
    const NavigationCase cases[] = {
        {"host alone", u"https://app.velkin.local", kRefuse},
        {"root", u"https://app.velkin.local/", kRefuse},
        {"asset", u"https://app.velkin.local/highlight.min.js", kRefuse},
        {"query", u"https://app.velkin.local?x=1", kRefuse},
        {"fragment", u"https://app.velkin.local#top", kRefuse},
        {"port", u"https://app.velkin.local:8443/x", kRefuse},
        {"port at the end", u"https://app.velkin.local:8443", kRefuse},
    };
    ExpectChoices(std::begin(cases), std::end(cases));
}

TEST(ChooseNavigation, KeepsEveryOtherSchemeInTheView) {
    const NavigationCase cases[] = {
        {"page from memory", u"velkin://app.velkin.local/", kStay},
        {"about", u"about:blank", kStay},
        {"data", u"data:text/html,hi", kStay},
        {"mailto", u"mailto:someone@example.com", kStay},
        {"file", u"file:///etc/passwd", kStay},
        {"javascript", u"javascript:alert(1)", kStay},
        {"capital scheme stays", u"HTTP://example.com/", kStay},
        {"mixed-case scheme stays", u"Https://example.com/", kStay},
        {"shorter than a scheme", u"http:/", kStay},
        {"empty", u"", kStay},
    };
    ExpectChoices(std::begin(cases), std::end(cases));
}

TEST(ChooseNavigation, SendsTheWebToTheBrowser) {
    const NavigationCase cases[] = {
        {"http to the web", u"http://example.com/", kBrowser},
        {"https to the web", u"https://example.com/page", kBrowser},
        {"http to the own host", u"http://app.velkin.local/", kBrowser},
        {"https alone", u"https://", kBrowser},
        {"http alone", u"http://", kBrowser},
        {"truncated own host", u"https://app.velkin.loca", kBrowser},
    };
    ExpectChoices(std::begin(cases), std::end(cases));
}

TEST(ChooseNavigation, SendsLookAlikeHostsToTheBrowser) {
    const NavigationCase cases[] = {
        {"subdomain of an attacker", u"https://app.velkin.local.attacker.example/", kBrowser},
        {"longer name", u"https://app.velkin.localhost/", kBrowser},
        {"dash continuation", u"https://app.velkin.local-evil.example/", kBrowser},
        {"host as user name", u"https://app.velkin.local@attacker.example/", kBrowser},
        {"host and fake port as user name", u"https://app.velkin.local:x@attacker.example/", kBrowser},
        {"digits then user name", u"https://app.velkin.local:443@attacker.example/", kBrowser},
        {"backslash after host", u"https://app.velkin.local\\@attacker.example/", kBrowser},
    };
    ExpectChoices(std::begin(cases), std::end(cases));
}

}  // namespace
