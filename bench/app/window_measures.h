// The figures one reply in the window gives: its pace as the page saw it, the
// CPU of the program and of its web view while it streamed, the time a long
// message takes to its first token, and the pace around the moment busy loops
// start mid-reply. Each starts a fresh chat first. Bench's main thread.
#pragma once

#include <string>
#include <vector>

#include "app_session.h"

constexpr int kReplyTokens = 200;     // the program stops a greeting at 120 tokens, a user's reply at 2048
constexpr int kReplyLimitMs = 12000;  // a reply that crawls beside busy loops is read up to here
constexpr int kPromptTokens = 500;    // one token per 'x' in the benchmark vocabulary

struct StreamingCpu {
    double web_view_cores = 0;  // its processes' CPU seconds per second of streaming
    double program_cores = 0;   // the program's own process: decoding threads and the UI thread
    std::string web_view_processes;
};

// A reply of kReplyTokens (or what came within kReplyLimitMs) beside
// `busy_loops` loops: tokens per second from its third token on. With `cpu`,
// also the CPU used while it streamed. False with a reason in *error.
bool MeasureReplyPace(AppSession* session, int busy_loops, double* tokens_per_s, StreamingCpu* cpu,
                      std::string* error);

// A message of kPromptTokens beside `busy_loops` loops: tokens per second
// from its send to its first token, as the page saw both.
bool MeasurePromptSpeed(AppSession* session, int busy_loops, double* tokens_per_s, std::string* error);

// A quiet reply; `busy_loops` loops start `before_ms` into it and run
// `after_ms`. Tokens per second in successive windows of `window_ms` over
// that time; the loops start at the beginning of window before_ms / window_ms.
bool MeasureLoadMidReply(AppSession* session, int busy_loops, int before_ms, int after_ms, double window_ms,
                         std::vector<double>* paces, std::string* error);
