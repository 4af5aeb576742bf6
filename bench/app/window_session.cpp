// The program in its window, driven through its page. Bench's main thread.
#include "window_session.h"

#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "test_hook_client.h"
#include "test_limits.h"

namespace {

// Notes each token's arrival in the page, presses Stop at the `stopAt`-th and
// wakes the bench's waits; installed once per page.
const char kInstallClock[] = R"(
if (!window.benchClock) {
  const clock = { tokens: [], stopAt: 1, sentAt: 0, waiters: [] };
  window.benchClock = clock;
  window.chrome.webview.addEventListener('message', function (event) {
    if (!event.data || event.data.type !== 'token') return;
    clock.tokens.push(performance.timeOrigin + performance.now());
    if (clock.tokens.length === clock.stopAt) document.getElementById('stop-btn').click();
    clock.waiters = clock.waiters.filter(function (waiter) { return !waiter.check(); });
  });
}
return true;)";

// The page counts as idle when the input, Send and New Chat are all enabled and Stop is hidden. It
// is an expression rather than a statement, so other waits can splice it in, as StartFreshChat
// does after a token count.
const char kIdle[] =
    "(!document.getElementById('input').disabled && !document.getElementById('send-btn').disabled && "
    "!document.getElementById('new-chat-btn').disabled && document.getElementById('stop-btn').hidden)";
// An object literal with the status text and the first 200 characters of each message row.
// WaitInPage evaluates it to report what the page showed when a wait runs out, and WaitUntilIdle
// evaluates it when the program shows an error.
const char kReport[] =
    "{status: document.getElementById('status-text').textContent, rows: [...document.querySelectorAll("
    "'#messages-inner .msg-row')].map(r => r.className + ': ' + r.textContent.slice(0, 200))}";

bool Eval(AppSession* session, const std::string& script, std::string* value, std::string* error) {
    // When the script fails, *value holds the page's reason rather than a result, and that reason
    // becomes the error.
    if (EvalInPage(session, script, value)) return true;
    *error = "the page did not run a script: " + *value;
    return false;
}

// Waits for the page to be idle (no reply, no pending send); an error row
// the program showed meanwhile is a failure.
bool WaitUntilIdle(AppSession* session, const std::string& what, std::string* error) {
    std::string shown;
    if (!WaitInPage(session, kIdle, EventLimitMs(), kReport, &shown)) {
        *error = "the page was not idle " + what + " within " + std::to_string(EventLimitMs()) + " ms: " + shown;
        return false;
    }
    std::string status;
    if (!Eval(session, "return document.getElementById('status-text').textContent;", &status, error)) return false;
    // Values come back JSON-encoded, so the status text Error arrives with its quotes as
    // "\"Error\"".
    if (status != "\"Error\"") return true;
    Eval(session, std::string("return ") + kReport + ";", &shown, error);
    *error = "the program reported an error " + what + ": " + shown;
    return false;
}

}  // namespace

// CLOCK_REALTIME matches the page's performance.timeOrigin + performance.now(), so bench times and
// page times can be compared. For example, 5 s and 250000 ns gives 5000.25 ms.
double WallClockMs() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

bool OpenWindow(const std::string& name, const std::string& program, const std::string& asset_folder,
                const std::string& model_path, AppSession* session, std::string* error) {
    if (!PrepareAppFolder(name, program, session, error)) return false;
    std::error_code failed;
    // Overwriting lets a folder left by an earlier run be reused, and the error_code overload
    // reports a failure here instead of throwing.
    for (const char* asset : {"highlight.min.js", "hljs-theme.min.css"}) {
        std::filesystem::copy_file(std::filesystem::path(asset_folder) / asset, session->folder + asset,
                                   std::filesystem::copy_options::overwrite_existing, failed);
        if (failed) {
            *error = "cannot copy " + asset_folder + "/" + asset + ": " + failed.message();
            return false;
        }
    }
    // The model is linked rather than copied. The absolute target keeps the link valid whatever
    // the bench's working directory is.
    std::filesystem::create_symlink(std::filesystem::absolute(model_path), session->folder + "model.gguf", failed);
    if (failed) {
        *error = "cannot link " + model_path + " beside the program: " + failed.message();
        return false;
    }
    // As a desktop starts it: the program chooses its own OpenMP wait.
    session->environment = {{"OMP_WAIT_POLICY", ""}, {"GOMP_SPINCOUNT", ""}};
    if (!StartApp(session, EventLimitMs(), error)) return false;
    std::string shown;
    // The clock script touches window.chrome.webview, so it waits until the page has built its
    // message list.
    if (!WaitInPage(session, "document.getElementById('messages-inner') !== null", EventLimitMs(), kReport, &shown)) {
        *error = "the page did not load: " + shown;
        return false;
    }
    std::string value;
    // The clock starts with stopAt 1, so the greeting is stopped at the first token that reaches
    // the page after the install. The later idle wait also checks that the status is not Error.
    return Eval(session, kInstallClock, &value, error) && WaitUntilIdle(session, "after the greeting", error);
}

bool StartFreshChat(AppSession* session, std::string* error) {
    std::string value;
    // Resetting tokens and stopAt before the click makes the new greeting stop at its first token,
    // just as the one in OpenWindow did.
    if (!Eval(session,
              "const clock = window.benchClock; clock.tokens = []; clock.stopAt = 1; "
              "document.getElementById('new-chat-btn').click(); return true;",
              &value, error)) {
        return false;
    }
    // Idle alone may already hold before the greeting has begun. Requiring a token as well means
    // the greeting both started and was stopped.
    if (!WaitInPage(session, std::string("window.benchClock.tokens.length >= 1 && ") + kIdle, EventLimitMs(),
                    kReport, &value)) {
        *error = "a new chat's greeting did not start and stop within " + std::to_string(EventLimitMs()) +
                 " ms: " + value;
        return false;
    }
    // The earlier wait only saw the page idle; this one also fails on an Error status.
    return WaitUntilIdle(session, "after a new chat's greeting", error);
}

bool SendMessage(AppSession* session, const std::string& text, int stop_at, std::string* error) {
    std::string value;
    // sentAt is read on the page's clock just before the click, so FinishReply gets send and token
    // times from one clock. With stop_at 0 the listener's length check never matches, because the
    // length is at least 1 after a push.
    return Eval(session,
                "const clock = window.benchClock; clock.tokens = []; clock.waiters = []; clock.stopAt = " +
                    std::to_string(stop_at) + "; document.getElementById('input').value = " + TestHookQuote(text) +
                    "; clock.sentAt = performance.timeOrigin + performance.now(); "
                    "document.getElementById('send-btn').click(); return true;",
                &value, error);
}

int WaitForTokens(AppSession* session, int count, int limit_ms) {
    // The waiter is checked once now and then after each token by the message listener, which
    // drops waiters whose check returns true. The timer removes it and resolves with the count so
    // far. For example, count 3 and limit 500 with only 2 tokens arriving resolves 2 after 500 ms.
    const std::string script = "const clock = window.benchClock; return await new Promise(function (resolve) {"
                               "  const waiter = { check: function () {"
                               "    if (clock.tokens.length < " + std::to_string(count) + ") return false;"
                               "    clearTimeout(waiter.timer); resolve(clock.tokens.length); return true; } };"
                               "  waiter.timer = setTimeout(function () {"
                               "    clock.waiters = clock.waiters.filter(function (w) { return w !== waiter; });"
                               "    resolve(clock.tokens.length); }, " + std::to_string(limit_ms) + ");"
                               "  if (!waiter.check()) clock.waiters.push(waiter); });";
    std::string value;
    // atoi reads the JSON number the Promise resolved with.
    return EvalInPage(session, script, &value) ? atoi(value.c_str()) : -1;
}

bool FinishReply(AppSession* session, PageReply* reply, std::string* error) {
    std::string value;
    // Stop is clicked only if the page has not pressed it itself. For example, stopAt 200 with 150
    // tokens received leads to a click, while stopAt 0 always clicks.
    if (!Eval(session,
              "const clock = window.benchClock; "
              "if (clock.stopAt === 0 || clock.tokens.length < clock.stopAt) "
              "document.getElementById('stop-btn').click(); return true;",
              &value, error) ||
        !WaitUntilIdle(session, "after a reply", error) ||
        !Eval(session,
              "return [window.benchClock.sentAt].concat(window.benchClock.tokens)"
              ".map(function (t) { return t.toFixed(3); }).join(' ');",
              &value, error)) {
        return false;
    }
    // A closing quote ends the number loop, and an empty value leaves token_at_ms empty.
    std::istringstream times(value.substr(value.empty() ? 0 : 1));  // the JSON string's opening quote
    reply->token_at_ms.clear();
    times >> reply->sent_at_ms;
    double at = 0;
    while (times >> at) reply->token_at_ms.push_back(at);
    return true;
}

void CloseWindow(AppSession* session) {
    // The wait runs only when the close request went through. The session is ended and the folder
    // removed in either case.
    if (CloseApp(session)) WaitForExit(session, EventLimitMs());
    EndSession(session);
    RemoveAppFolder(session);
}
