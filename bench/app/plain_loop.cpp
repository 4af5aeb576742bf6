// The plain libllama loop, measured in a process of its own. Main thread.
#include "plain_loop.h"

#include <cstdio>
#include <thread>
#include <vector>

#include "bench_support.h"

namespace {

constexpr int kTryTokens = 32;     // a count's try: enough tokens to see its pace
constexpr double kTryMs = 1500;    // ...or this long, when it crawls
constexpr int kWarmUpTokens = 2;   // the first decodes of a count start its thread team

// The chat prompt of a short first message, decoded from an empty cache.
bool DecodeGreetingPrompt(Engine* engine) {
    llama_memory_clear(llama_get_memory(engine->ctx), true);
    ChatHistory history;
    AddUserMessage(history, "Hello!");
    const std::string prompt = BuildPrompt(history);
    const int32_t length = static_cast<int32_t>(prompt.size());
    const int32_t n = -llama_tokenize(engine->vocab, prompt.data(), length, nullptr, 0, true, true);
    if (n <= 0) return false;
    std::vector<llama_token> tokens(static_cast<size_t>(n));
    if (llama_tokenize(engine->vocab, prompt.data(), length, tokens.data(), n, true, true) != n) return false;
    engine->n_past = n;
    return llama_decode(engine->ctx, llama_batch_get_one(tokens.data(), n)) == 0;
}

// A reply of up to `n_tokens` after the prompt, stopped after `limit_ms`;
// tokens per second from the first sampled token on, past the warm-up.
double ReplyPace(Engine* engine, int n_tokens, double limit_ms, int* generated) {
    *generated = 0;
    if (!DecodeGreetingPrompt(engine)) return 0;
    llama_sampler_reset(engine->sampler);
    Clock::time_point start;
    for (int i = 0; i < n_tokens; ++i) {
        if (i == kWarmUpTokens) start = Clock::now();
        if (i > kWarmUpTokens && Milliseconds(start, Clock::now()) > limit_ms) break;
        llama_token token = llama_sampler_sample(engine->sampler, engine->ctx, -1);
        if (llama_decode(engine->ctx, llama_batch_get_one(&token, 1)) != 0) break;
        ++*generated;
    }
    const int timed = *generated - kWarmUpTokens;
    return timed > 0 ? timed / (Milliseconds(start, Clock::now()) / 1000.0) : 0;
}

}  // namespace

int RunPlainLoop(const std::string& model_path, int n_tokens, int limit_ms) {
    llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    llama_backend_init();
    Engine engine;
    llama_model_params model_params = llama_model_default_params();
    model_params.n_gpu_layers = 0;
    model_params.load_mode = LLAMA_LOAD_MODE_NONE;  // read into memory, as the engine loads
    engine.model = llama_model_load_from_file(model_path.c_str(), model_params);
    if (!engine.model) return 1;
    engine.vocab = llama_model_get_vocab(engine.model);
    const int n_hardware = static_cast<int>(std::thread::hardware_concurrency());
    llama_context_params context_params = llama_context_default_params();
    context_params.n_ctx = static_cast<uint32_t>(ResolveContextSize(0, llama_model_n_ctx_train(engine.model)));
    context_params.n_threads = n_hardware;
    context_params.n_threads_batch = n_hardware;
    engine.ctx = llama_init_from_model(engine.model, context_params);
    if (!engine.ctx) return 1;
    BuildSampler(&engine);  // the engine's chain: penalties, temperature, top-p, draw

    PlainLoopPace pace;
    double fastest = 0;
    for (int n_threads = n_hardware; n_threads >= 1; --n_threads) {
        llama_set_n_threads(engine.ctx, n_threads, n_threads);
        int generated = 0;
        const double tokens_per_s = ReplyPace(&engine, kTryTokens, kTryMs, &generated);
        if (tokens_per_s <= fastest) continue;
        fastest = tokens_per_s;
        pace.n_threads = n_threads;
    }
    if (pace.n_threads == 0) return 1;
    llama_set_n_threads(engine.ctx, pace.n_threads, pace.n_threads);
    pace.tokens_per_s = ReplyPace(&engine, n_tokens, limit_ms, &pace.generated);
    FreeEngineHandles(&engine);
    llama_backend_free();
    printf("%d %.3f %d\n", pace.n_threads, pace.tokens_per_s, pace.generated);
    return pace.generated > 0 ? 0 : 1;
}

bool MeasurePlainLoop(const std::string& self, const std::string& model_path, int n_tokens, int limit_ms,
                      PlainLoopPace* pace) {
    std::string output;
    return RunWithDesktopWait({self, "--plain-loop", model_path, std::to_string(n_tokens), std::to_string(limit_ms)},
                              &output) &&
           sscanf(output.c_str(), "%d %lf %d", &pace->n_threads, &pace->tokens_per_s, &pace->generated) == 3;
}
