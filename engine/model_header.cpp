// What a model file does to the library that its own checks cannot turn into
// a failed load: header values it divides by or follows into memory it never
// made (read with gguf's own reader before loading), and models it makes that
// a chat cannot use (found on the context once it is made). Every failed check
// of the library is a failed load already (library_checks.h). Loader thread.

#include "model_header.h"

#include <cstdint>
#include <optional>

#include "gguf.h"
#include "llama-ext.h"  // llama_graph_reserve: the graph a decode of so many tokens builds

namespace {

struct Header {
    const gguf_context* gguf = nullptr;
    std::string arch;

    std::string Key(const char* suffix) const { return arch + "." + suffix; }
    int64_t Find(const char* suffix) const { return gguf_find_key(gguf, Key(suffix).c_str()); }

    // A 32-bit unsigned value, or the first of an array of them (a value per
    // layer); `missing` when the key is absent, none when the library would
    // refuse its type itself.
    std::optional<uint32_t> FirstLayer(const char* suffix, uint32_t missing) const {
        const int64_t id = Find(suffix);
        if (id < 0) return missing;
        const gguf_type type = gguf_get_kv_type(gguf, id);
        if (type == GGUF_TYPE_UINT32) return gguf_get_val_u32(gguf, id);
        // The element type is checked before the data is asked for: a string array has none to give.
        if (type != GGUF_TYPE_ARRAY || gguf_get_arr_n(gguf, id) == 0) return std::nullopt;
        const gguf_type element = gguf_get_arr_type(gguf, id);
        if (element != GGUF_TYPE_UINT32 && element != GGUF_TYPE_INT32) return std::nullopt;
        return static_cast<const uint32_t*>(gguf_get_arr_data(gguf, id))[0];
    }
};

std::string IsZero(const Header& header, const char* suffix, const std::string& reason) {
    return header.Key(suffix) + " is 0; " + reason;
}

// Each rule: a value found by loading it, and what the library then does.
std::string CheckHeader(const Header& header) {
    const std::string& arch = header.arch;
    const std::optional<uint32_t> n_layer = header.FirstLayer("block_count", 0);
    const std::optional<uint32_t> n_nextn = header.FirstLayer("nextn_predict_layers", 0);
    // The layers before the prediction layers, which come last.
    const uint32_t n_layer_main = n_layer && n_nextn && *n_layer > *n_nextn ? *n_layer - *n_nextn : 0;

    // Hybrids without a list of their recurrent layers take every layer the interval does not divide.
    if ((arch == "qwen35" || arch == "qwen35moe" || arch == "qwen3next" || arch == "minimax-01") && n_layer_main > 0 &&
        header.Find("attention.recurrent_layers") < 0 && header.FirstLayer("full_attention_interval", 1) == 0u) {
        return IsZero(header, "full_attention_interval", "the library divides by it (SIGFPE)");
    }
    // Their largest models scale attention by the embedding over the first layer's heads.
    const uint32_t n_layer_largest = arch == "gemma2" ? 46 : arch == "gemma3" ? 62 : 0;
    if (n_layer_largest != 0 && n_layer_main == n_layer_largest &&
        header.FirstLayer("attention.head_count", 1) == 0u) {
        return IsZero(header, "attention.head_count", "a model of that size divides by it (SIGFPE)");
    }
    // Their graphs cut the embedding into as many heads as the first layer has.
    if ((arch == "olmo2" || arch == "phimoe") && header.FirstLayer("attention.head_count", 1) == 0u) {
        return IsZero(header, "attention.head_count", "the library divides by it building the graph (SIGFPE)");
    }
    // The recurrent (RWKV) ones cut the embedding into heads of this size.
    if (arch.find("rwkv") != std::string::npos && header.FirstLayer("wkv.head_size", 1) == 0u) {
        return IsZero(header, "wkv.head_size", "the library divides by it (SIGFPE)");
    }
    // Without a length of its own, an expert's feed-forward is shared out among the experts used.
    if (arch == "qwen35moe" && header.FirstLayer("expert_feed_forward_length", 0) == 0u &&
        header.FirstLayer("expert_used_count", 0) == 0u) {
        return IsZero(header, "expert_used_count",
                      "without expert_feed_forward_length the library divides by it (SIGFPE)");
    }
    // Its graph always asks for a sliding-window cache, which only a window makes.
    if (arch == "afmoe" && header.FirstLayer("attention.sliding_window", 0) == 0u) {
        return IsZero(header, "attention.sliding_window", "the library reads a cache it never made (SIGSEGV)");
    }
    return "";
}

// The first reply's first step: one token decoded and forgotten. One decoding
// thread, so that the library's checks while it computes run on this thread
// too (never on its thread team); the thread counts, the cache and the
// decoding counts are as before afterwards. A decode that fails in words
// leaves the reply to fail the same way.
void DecodeFirstToken(llama_context* ctx) {
    const int32_t n_threads = llama_n_threads(ctx);
    const int32_t n_threads_batch = llama_n_threads_batch(ctx);
    llama_set_n_threads(ctx, 1, 1);
    llama_token token = 0;  // every vocabulary has a token 0
    llama_decode(ctx, llama_batch_get_one(&token, 1));
    llama_memory_clear(llama_get_memory(ctx), true);
    llama_perf_context_reset(ctx);
    llama_set_n_threads(ctx, n_threads, n_threads_batch);
}

}  // namespace

std::string FindBadHeaderValue(const std::string& path) {
    gguf_init_params params = {true, nullptr};  // metadata only: no tensor data is read
    gguf_context* gguf = gguf_init_from_file(path.c_str(), params);
    if (!gguf) return "";
    std::string bad;
    const int64_t arch_id = gguf_find_key(gguf, "general.architecture");
    if (arch_id >= 0 && gguf_get_kv_type(gguf, arch_id) == GGUF_TYPE_STRING) {
        bad = CheckHeader(Header{gguf, gguf_get_val_str(gguf, arch_id)});
    }
    gguf_free(gguf);
    return bad;
}

std::string FindUnusableModel(llama_context* ctx) {
    // Every reply starts by tokenising its prompt, which needs a vocabulary.
    const llama_model* model = llama_get_model(ctx);
    if (llama_vocab_type(llama_model_get_vocab(model)) == LLAMA_VOCAB_TYPE_NONE) return "it has no vocabulary";
    // The CPU rotation steps past its rotated dimensions, where it reaches them
    // in a row, in a loop that a width of 0 never leaves; so the graph is read
    // before anything is decoded (ggml_rope's parameters: [1] dimensions, [2]
    // mode, [15] where the rotated dimensions start).
    ggml_cgraph* graph = llama_graph_reserve(ctx, 1, 1, 1);
    if (!graph) return "";  // out of memory: a reply fails in words
    for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) {
        ggml_tensor* node = ggml_graph_node(graph, i);
        if (node->op == GGML_OP_ROPE && node->op_params[1] == 0 && node->op_params[2] != GGML_ROPE_TYPE_VISION &&
            node->op_params[15] < node->ne[0] && ggml_nelements(node) > 0) {
            return std::string(ggml_get_name(node)) + " rotates over no dimensions (rope.dimension_count 0), "
                   "which the library's rotation never finishes";
        }
    }
    DecodeFirstToken(ctx);
    return "";
}
