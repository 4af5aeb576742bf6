// The program in its window, driven and read through its page as a user's
// replies would be: a session of the whole-app test harness (a folder of its
// own, the layer's test hook), started with a desktop's OpenMP wait, and a
// clock in the page that notes when each token of a reply reaches it.
// Bench's main thread.
#pragma once

#include <string>
#include <vector>

#include "app_session.h"

// A reply as the page saw it: wall-clock milliseconds (the system's real-time
// clock, as CLOCK_REALTIME gives it) of the send and of each token's arrival.
struct PageReply {
    double sent_at_ms = 0;
    std::vector<double> token_at_ms;
};

// Starts `program` in a fresh folder named after `name` with the asset files
// of `asset_folder` and `model_path` linked beside it as model.gguf, waits
// until its greeting is over (stopped at its first token) and the page is
// idle. False with a reason in *error; the session is then to be ended.
bool OpenWindow(const std::string& name, const std::string& program, const std::string& asset_folder,
                const std::string& model_path, AppSession* session, std::string* error);

// New Chat, its greeting stopped at its first token; true once the page is idle.
bool StartFreshChat(AppSession* session, std::string* error);

// Sends `text` as the user would; the page presses Stop itself when the
// `stop_at`-th token arrives (0: never). The page must be idle.
bool SendMessage(AppSession* session, const std::string& text, int stop_at, std::string* error);

// Waits until `count` tokens of the reply have reached the page, at most
// `limit_ms`; the count reached, or -1 when the page did not answer.
int WaitForTokens(AppSession* session, int count, int limit_ms);

// Presses Stop unless the page already did, waits until the page is idle and
// reads the reply's clock. False with a reason in *error.
bool FinishReply(AppSession* session, PageReply* reply, std::string* error);

// Closes the window as the user would, waits for the program's end and removes its folder.
void CloseWindow(AppSession* session);

// Milliseconds of the system's real-time clock, the page's clock.
double WallClockMs();
