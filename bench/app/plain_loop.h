// The plain libllama loop the window is compared with: the model loaded as the
// engine loads it, the engine's sampler chain, one token decoded after another
// on the calling thread, at the thread count that runs fastest right now.
#pragma once

#include <string>

struct PlainLoopPace {
    int n_threads = 0;          // the fastest count found by trying each
    double tokens_per_s = 0;    // over the reply at that count
    int generated = 0;          // tokens the reply reached before its token or time limit
};

// The measuring side, in the process that `MeasurePlainLoop` starts: loads
// `model_path`, tries every thread count from the hardware's down to 1 on a
// short reply, then times a reply of `n_tokens` (at most `limit_ms`) at the
// fastest. Writes the figures as one line to standard output; 0 on success.
int RunPlainLoop(const std::string& model_path, int n_tokens, int limit_ms);

// Runs RunPlainLoop in a fresh process of `self` (this program, which must
// answer `--plain-loop MODEL TOKENS LIMIT_MS` by calling it), with the
// OpenMP runtime's default wait. False when it failed.
bool MeasurePlainLoop(const std::string& self, const std::string& model_path, int n_tokens, int limit_ms,
                      PlainLoopPace* pace);
