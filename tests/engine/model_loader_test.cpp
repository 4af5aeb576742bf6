// Loading model.gguf: the three failure sentences, the missing-model path that
// touches nothing, velkin.log, and the derived context size and thread count.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <sstream>
#include <thread>

#include "engine_test_support.h"
#include "executable_child.h"
#include "header_completion.h"
#include "gguf.h"
#include "llama.h"
#include "model_header.h"

namespace {

const char kMissing[] = "Could not find model.gguf. Place a GGUF model file next to Velkin.exe and restart.";
const char kUnusable[] = "The model could not be loaded. This file may not be a supported GGUF model.";
const char kLoading[] = "Loading model\xE2\x80\xA6";

// Loads from `folder` on a loader thread; returns what the window received.
std::vector<Received> LoadFrom(const TempFolder& folder, Engine* engine) {
    struct Job {
        LoadRequest* request;
        std::basic_string<WCHAR> folder;
    };
    MessageLog log;
    Job job{new LoadRequest{log.hwnd, engine}, folder.Wide()};
    RunOnThread([](LPVOID parameter) -> DWORD {
        auto* job = static_cast<Job*>(parameter);
        return LoadModelFromFolder(job->request, job->folder);
    }, &job);
    log.Drain();
    return log.received;
}

std::vector<std::string> FolderEntries(const TempFolder& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ModelLoader, WithoutModelPostsOneErrorAndTouchesNothing) {
    TempFolder folder;
    WriteBytes(folder.File("velkin.log"), "old log\nkept\n");
    Engine* engine = new Engine;
    const auto received = LoadFrom(folder, engine);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].message, WM_APP_ERROR);
    EXPECT_EQ(received[0].text, kMissing);
    EXPECT_EQ(ReadBytes(folder.File("velkin.log")), "old log\nkept\n");
    EXPECT_EQ(FolderEntries(folder), std::vector<std::string>{"velkin.log"});
    EXPECT_FALSE(engine->ready);
    EXPECT_EQ(engine->model, nullptr);
    ShutdownEngine(engine);
}

TEST(ModelLoader, WithoutModelCreatesNoLogFile) {
    TempFolder folder;
    EnginePtr engine(new Engine);
    const auto received = LoadFrom(folder, engine.get());
    EXPECT_EQ(MessagesOf(received), std::vector<UINT>{WM_APP_ERROR});
    EXPECT_TRUE(FolderEntries(folder).empty());
}

TEST(ModelLoader, UnusableFilesAreReportedAfterTheStatus) {
    const std::string gguf_head("GGUF\x03\x00\x00\x00", 8);
    struct Case {
        const char* name;
        std::string bytes;  // written as model.gguf; "" with is_folder makes a folder of that name
        bool is_folder;
    };
    TinyModel tiny = ScriptedReply("ok");
    TempFolder source;
    PlaceModel(source, tiny);
    const std::string whole = ReadBytes(source.File("model.gguf"));
    const Case cases[] = {
        {"empty file", "", false},
        {"text file", "this is not a model\n", false},
        {"gguf header only", gguf_head, false},
        {"truncated model", whole.substr(0, whole.size() / 2), false},
        {"folder named model.gguf", "", true},
    };
    for (const Case& c : cases) {
        TempFolder folder;
        if (c.is_folder) {
            std::filesystem::create_directory(folder.File("model.gguf"));
        } else {
            WriteBytes(folder.File("model.gguf"), c.bytes);
        }
        EnginePtr engine(new Engine);
        const auto received = LoadFrom(folder, engine.get());
        ASSERT_EQ(MessagesOf(received), (std::vector<UINT>{WM_APP_STATUS, WM_APP_ERROR})) << c.name;
        EXPECT_EQ(received[0].text, kLoading) << c.name;
        EXPECT_EQ(received[1].text, kUnusable) << c.name;
        EXPECT_FALSE(engine->ready) << c.name;
        EXPECT_EQ(engine->model, nullptr) << c.name;
        EXPECT_EQ(engine->n_ctx, 0) << c.name;
        EXPECT_FALSE(ReadBytes(folder.File("velkin.log")).empty()) << c.name << ": the library's lines";
        // A new chat on a failed engine still works and reports, rather than crashes.
        ResetEngine(engine.get());
        EXPECT_NE(engine->sampler, nullptr) << c.name;
    }
}

// The lines of velkin.log that the engine wrote itself.
std::vector<std::string> OwnLogLines(const TempFolder& folder) {
    std::vector<std::string> lines;
    std::istringstream log(ReadBytes(folder.File("velkin.log")));
    for (std::string line; std::getline(log, line);) {
        if (line.rfind("velkin:", 0) == 0) lines.push_back(line);
    }
    return lines;
}

// The line of velkin.log that says why a load failed: a failed check of the
// library, its own error, or the program's refusal.
std::string Complaint(const TempFolder& folder) {
    std::istringstream log(ReadBytes(folder.File("velkin.log")));
    for (std::string line; std::getline(log, line);) {
        for (const char* mark : {"GGML_ASSERT", "velkin: model.gguf refused", "error loading model:", "failed to"}) {
            if (line.find(mark) != std::string::npos) return line;
        }
    }
    return "";
}

// A hostile file: the load fails with the sentence, the log says why, and the
// process goes on.
void ExpectRefusedFile(const TempFolder& folder, const std::vector<Received>& received, const Engine& engine,
                       const std::string& in_log) {
    ASSERT_EQ(MessagesOf(received), (std::vector<UINT>{WM_APP_STATUS, WM_APP_ERROR}));
    EXPECT_EQ(received[1].text, kUnusable);
    EXPECT_FALSE(engine.ready);
    EXPECT_EQ(engine.model, nullptr);
    EXPECT_EQ(engine.ctx, nullptr);
    EXPECT_NE(ReadBytes(folder.File("velkin.log")).find(in_log), std::string::npos) << Complaint(folder);
}

TEST(ModelLoader, HeaderValuesTheLibraryAssertsOnAreRefusedAndLogged) {
    struct Case {
        std::vector<std::pair<std::string, uint32_t>> u32;
        std::vector<std::pair<std::string, std::string>> str;
        const char* in_log;  // null: the file loads; else why it does not, as velkin.log says
        const char* architecture = "llama";
        std::vector<std::pair<std::string, std::vector<int8_t>>> bool_array = {};
    };
    const std::string kHunyuan = "hunyuan-dense";
    const Case cases[] = {
        // valid
        {{}, {{"llama.rope.scaling.type", "none"}}, nullptr},
        {{}, {{"llama.rope.scaling.type", "linear"}}, nullptr},
        {{}, {{"llama.rope.scaling.type", "yarn"}}, nullptr},
        {{}, {{"llama.rope.scaling.type", "longrope"}}, nullptr},
        {{{"llama.expert_count", 0}, {"llama.expert_used_count", 0}}, {}, nullptr},
        // hunyuan: the library reads an expert count of 1 or less as none, and uses none
        {{{kHunyuan + ".expert_count", 1}}, {}, nullptr, "hunyuan-dense"},
        {{{kHunyuan + ".expert_count", 0}, {kHunyuan + ".expert_used_count", 3}}, {}, nullptr, "hunyuan-dense"},
        // hostile: values that make the library abort the process
        {{{"llama.block_count", 0xFFFFFFFFu}}, {},
         "GGML_ASSERT(hparams.n_layer_all > 0 && hparams.n_layer_all <= "},
        {{{"llama.block_count", 0}}, {}, "GGML_ASSERT(hparams.n_layer_all > 0 && hparams.n_layer_all <= "},
        {{{"llama.block_count", 513}}, {}, "GGML_ASSERT(hparams.n_layer_all > 0 && hparams.n_layer_all <= "},
        {{{"llama.nextn_predict_layers", 2}}, {},
         "GGML_ASSERT(hparams.n_layer_nextn <= hparams.n_layer_all) fail"},
        {{{"llama.expert_count", 5000}, {"llama.expert_used_count", 2}}, {},
         "GGML_ASSERT(hparams.n_expert <= LLAMA_MAX_EXPERTS) failed"},
        {{{"llama.expert_used_count", 2}}, {},
         "GGML_ASSERT(n_expert_used_max <= hparams.n_expert) failed"},
        {{{"llama.expert_count", 4}}, {},
         "GGML_ASSERT(n_expert_used_max > 0) failed"},
        {{{"llama.expert_count", 4}, {"llama.expert_used_count", 1}, {"llama.expert_group_count", 4}}, {},
         "GGML_ASSERT(hparams.n_expert_groups < hparams.n_expert) failed"},
        {{{"llama.expert_count", 6}, {"llama.expert_used_count", 1}, {"llama.expert_group_count", 4}}, {},
         "GGML_ASSERT(hparams.n_expert % hparams.n_expert_groups == 0) f"},
        {{{"llama.expert_count", 8}, {"llama.expert_used_count", 1}, {"llama.expert_group_count", 4},
          {"llama.expert_group_used_count", 4}}, {},
         "GGML_ASSERT(hparams.n_group_used < hparams.n_expert_groups) fa"},
        {{{"llama.expert_group_count", 2}}, {},
         "GGML_ASSERT(hparams.n_expert_groups == 0) failed"},
        {{}, {{"llama.rope.scaling.type", "sideways"}},
         "GGML_ASSERT(hparams.rope_scaling_type_train != LLAMA_ROPE_SCAL"},
        {{}, {}, "GGML_ASSERT(n_expert_used_max <= hparams.n_expert) failed", "llama",
         {{"llama.expert_used_count", {1}}}},
        {{{kHunyuan + ".expert_count", 1}, {kHunyuan + ".expert_group_count", 1}}, {},
         "GGML_ASSERT(hparams.n_expert_groups == 0) failed",
         "hunyuan-dense"},
        {{{"llama.expert_count", 1}}, {},
         "GGML_ASSERT(n_expert_used_max > 0) failed"},
        {{{"wavtokenizer-dec.context_length", 64}, {"wavtokenizer-dec.embedding_length", 64},
          {"wavtokenizer-dec.block_count", 1}, {"wavtokenizer-dec.features_length", 64},
          {"wavtokenizer-dec.posnet.embedding_length", 64}, {"wavtokenizer-dec.posnet.block_count", 2},
          {"wavtokenizer-dec.convnext.embedding_length", 64}, {"wavtokenizer-dec.convnext.block_count", 1}},
         {{"general.architecture", "wavtokenizer-dec"}},
         "GGML_ASSERT(hparams.posnet.n_layer <= hparams.n_layer_all) fai"},
    };
    for (const Case& c : cases) {
        const std::string name = c.in_log ? c.in_log : std::string("valid ") + c.architecture;
        TinyModel model = ScriptedReply("ok");
        model.architecture = c.architecture;
        model.header_u32 = c.u32;
        model.header_str = c.str;
        model.header_bool_array = c.bool_array;
        TempFolder folder;
        PlaceModel(folder, model);
        EnginePtr engine(new Engine);
        const auto received = LoadFrom(folder, engine.get());
        if (!c.in_log) {
            EXPECT_EQ(MessagesOf(received), (std::vector<UINT>{WM_APP_STATUS, WM_APP_LOAD_DONE})) << name;
            EXPECT_TRUE(OwnLogLines(folder).empty()) << name;
            continue;
        }
        SCOPED_TRACE(name);
        ExpectRefusedFile(folder, received, *engine, c.in_log);
    }
}

// Header values written under one architecture's keys, without its prefix.
struct ArchitectureHeader {
    std::vector<std::pair<std::string, uint32_t>> u32;
    std::vector<std::pair<std::string, float>> f32 = {};
    std::vector<std::pair<std::string, bool>> bools = {};
    std::vector<std::pair<std::string, std::vector<uint32_t>>> u32_arrays = {};
    std::vector<std::pair<std::string, std::vector<std::string>>> str_arrays = {};
};

// Adds `header` to the model's header under its architecture's keys.
void AddToHeader(TinyModel& model, const ArchitectureHeader& header) {
    const std::string prefix = model.architecture + ".";
    for (const auto& [suffix, value] : header.u32) model.header_u32.push_back({prefix + suffix, value});
    for (const auto& [suffix, value] : header.f32) model.header_f32.push_back({prefix + suffix, value});
    for (const auto& [suffix, value] : header.bools) model.header_bool.push_back({prefix + suffix, value});
    for (const auto& [suffix, value] : header.u32_arrays) model.header_u32_array.push_back({prefix + suffix, value});
    for (const auto& [suffix, value] : header.str_arrays) model.header_str_array.push_back({prefix + suffix, value});
}

// The keys an architecture requires before the values of the rows below, so
// that the library's reading reaches those.
ArchitectureHeader RequiredKeys(const std::string& architecture) {
    const ArchitectureHeader hyper_connections = {
        {{"attention.q_lora_rank", 64}, {"attention.sliding_window", 128}, {"expert_feed_forward_length", 64},
         {"expert_shared_count", 1}, {"attention.indexer.head_count", 1}, {"attention.indexer.key_length", 64},
         {"attention.indexer.top_k", 4}, {"attention.output_group_count", 1}, {"attention.output_lora_rank", 64},
         {"hyper_connection.count", 4}, {"hyper_connection.sinkhorn_iterations", 20}, {"hash_layer_count", 0},
         {"expert_gating_func", 4}},  // sqrt-softplus, the only scoring these read
        {{"expert_weights_scale", 1.5f}, {"swiglu_clamp_exp", 10.0f}, {"attention.compress_rope_freq_base", 160000.0f},
         {"hyper_connection.epsilon", 1e-6f}},
        {{"expert_weights_norm", true}}};
    const ArchitectureHeader state_space = {{{"ssm.conv_kernel", 4}, {"ssm.inner_size", 64}, {"ssm.state_size", 16},
                                             {"ssm.time_step_rank", 4}, {"ssm.group_count", 1}},
                                            {}, {}, {{"rope.dimension_sections", {16, 16, 0, 0}}}};
    if (architecture == "gemma-embedding") return {{{"attention.sliding_window", 512}}};
    if (architecture == "bailingmoe3") {
        return {{{"attention.key_length_mla", 64}, {"attention.value_length_mla", 64}, {"attention.kv_lora_rank", 64},
                 {"ssm.conv_kernel", 4}, {"kda.head_dim", 64}, {"expert_feed_forward_length", 64},
                 {"expert_shared_count", 1}, {"leading_dense_block_count", 0}, {"expert_gating_func", 2}},
                {{"kda.gate_lower_bound", -5.0f}}};
    }
    if (architecture == "deepseek4") {
        ArchitectureHeader keys = hyper_connections;
        keys.u32_arrays = {{"attention.compress_ratios", {4}}};
        return keys;
    }
    if (architecture == "dflash") {
        ArchitectureHeader keys = hyper_connections;
        keys.u32_arrays = {{"target_layers", {0}}};
        return keys;
    }
    if (architecture == "minimax-m3") {
        return {{{"expert_feed_forward_length", 64}, {"expert_shared_count", 1}, {"expert_gating_func", 2},
                 {"attention.indexer.head_count", 1}, {"attention.indexer.key_length", 64},
                 {"attention.indexer.top_k", 4}, {"attention.indexer.block_size", 64},
                 {"attention.indexer.local_blocks", 1}}};
    }
    if (architecture == "qwen35" || architecture == "qwen35moe" || architecture == "qwen3next") return state_space;
    if (architecture == "minimax-01") return {{}, {{"residual_scale", 1.0f}}};
    if (architecture == "bailingmoe2" || architecture == "glm4moe" || architecture == "deepseek2") {
        return {{{"expert_feed_forward_length", 64}, {"expert_shared_count", 1}, {"expert_gating_func", 2},
                 {"attention.q_lora_rank", 64}, {"attention.kv_lora_rank", 64}}};
    }
    if (architecture == "grovemoe") {
        return {{{"expert_feed_forward_length", 64}, {"experts_per_group", 2}}, {{"expert_group_scale", 1.0f}}};
    }
    if (architecture == "lfm2moe") {
        return {{{"shortconv.l_cache", 3}, {"expert_feed_forward_length", 64}, {"expert_gating_func", 2}}};
    }
    if (architecture == "jamba" || architecture == "granitehybrid") {
        ArchitectureHeader keys = state_space;
        keys.u32 = {{"ssm.conv_kernel", 4}, {"ssm.inner_size", 128}, {"ssm.state_size", 16}, {"ssm.time_step_rank", 4},
                    {"ssm.group_count", 1}};
        return keys;
    }
    if (architecture == "falcon" || architecture == "gpt2") return {{}, {{"attention.layer_norm_epsilon", 1e-5f}}};
    if (architecture == "rwkv6qwen2") return {{{"time_mix_extra_dim", 64}, {"time_decay_extra_dim", 64}}};
    if (architecture == "wavtokenizer-dec") {
        return {{{"features_length", 64}, {"posnet.embedding_length", 64}, {"posnet.block_count", 6},
                 {"convnext.embedding_length", 64}, {"convnext.block_count", 1}, {"attention.group_norm_groups", 32}},
                {{"attention.group_norm_epsilon", 1e-5f}, {"attention.layer_norm_epsilon", 1e-5f}}};
    }
    return {{}};
}

// Loads, from `folder`, a model of `architecture` with `n_layer` layers whose
// header holds the keys the architecture requires, then `values`. Its tensors
// are llama's, or, given `asked_with`, those the library asks for when the
// header also holds those values (none: the header as it is).
std::vector<Received> LoadArchitecture(const TempFolder& folder, const char* architecture,
                                       const ArchitectureHeader& values, int32_t n_layer,
                                       const std::optional<ArchitectureHeader>& asked_with = std::nullopt,
                                       Engine* engine = nullptr) {
    TinyModel model = ScriptedReply("ok");
    model.architecture = architecture;
    model.n_layer = n_layer;
    AddToHeader(model, RequiredKeys(architecture));
    if (asked_with) {
        TinyModel asking = model;
        AddToHeader(asking, values);
        AddToHeader(asking, *asked_with);
        model.tensors = TensorsAskedFor(asking);
        EXPECT_FALSE(model.tensors.empty()) << "the library refused the header it was asked about";
    }
    AddToHeader(model, values);
    PlaceModel(folder, model);
    EnginePtr own_engine(engine ? nullptr : new Engine);
    return LoadFrom(folder, engine ? engine : own_engine.get());
}

// A model of one architecture whose header holds `values`.
struct ArchitectureCase {
    const char* architecture;
    const char* outcome;  // valid: the library's own error, null when it loads; hostile: the refusal logged
    ArchitectureHeader values;
    int32_t n_layer = 1;
    std::optional<ArchitectureHeader> asked_with = std::nullopt;  // as LoadArchitecture takes it
};

// A valid case loads, or the library reports its own error; the check says nothing.
void ExpectNotRefused(const ArchitectureCase& c) {
    SCOPED_TRACE(std::string(c.architecture) + ": " + (c.outcome ? c.outcome : "loads"));
    TempFolder folder;
    const auto received = LoadArchitecture(folder, c.architecture, c.values, c.n_layer, c.asked_with);
    EXPECT_TRUE(OwnLogLines(folder).empty());
    EXPECT_EQ(MessagesOf(received), (std::vector<UINT>{WM_APP_STATUS, c.outcome ? WM_APP_ERROR : WM_APP_LOAD_DONE}));
    if (c.outcome) {
        EXPECT_NE(ReadBytes(folder.File("velkin.log")).find(c.outcome), std::string::npos);
    }
}

// A hostile case fails to load, and velkin.log holds the outcome.
void ExpectRefused(const ArchitectureCase& c) {
    SCOPED_TRACE(std::string(c.architecture) + ": " + c.outcome);
    TempFolder folder;
    EnginePtr engine(new Engine);
    const auto received = LoadArchitecture(folder, c.architecture, c.values, c.n_layer, c.asked_with, engine.get());
    ExpectRefusedFile(folder, received, *engine, c.outcome);
}

TEST(ModelLoader, ArchitectureValuesTheLibraryAssertsOnOrDividesByAreRefused) {
    // Each architecture reads values of its own; the library asserts on some of
    // them or divides by them, and either ends the process.
    using Case = ArchitectureCase;
    const char kTensors[] = "check_tensor_dims";  // the header was read; llama's tensors are not this model's
    std::vector<uint32_t> heads_but_the_first(62, 8);
    heads_but_the_first[0] = 0;
    const Case valid[] = {
        {"nanbeige", nullptr, {{}}},
        {"nanbeige", nullptr, {{{"num_loops", 256}}}, 2},
        {"nanbeige", "wrong number of tensors", {{{"num_loops", 256}, {"nextn_predict_layers", 1}}}, 3},
        {"gemma-embedding", kTensors,
         {{{"embedding_length", 768}, {"dense_2_feat_in", 768}, {"dense_3_feat_out", 768}}}},
        {"gemma-embedding", kTensors, {{{"dense_2_feat_in", 0}, {"dense_3_feat_out", 0}}}},
        {"bailingmoe3", kTensors, {{}}},
        {"bailingmoe3", kTensors, {{}, {{"kda.gate_lower_bound", -INFINITY}}, {{"kda.safe_gate", true}}}},
        {"deepseek4", kTensors, {{}, {}, {}, {{"attention.compress_ratios", std::vector<uint32_t>(512, 4)}}}},
        {"dflash", kTensors, {{}}},
        {"dflash", kTensors,
         {{{"hyper_connection.count", 0}, {"attention.output_group_count", 0}, {"attention.sliding_window", 0}}}},
        {"minimax-m3", kTensors, {{}}},
        {"qwen35", kTensors, {{{"full_attention_interval", 4}}}},
        {"qwen35", kTensors, {{{"full_attention_interval", 0}}, {}, {}, {{"attention.recurrent_layers", {1}}}}},
        {"qwen35", kTensors, {{{"full_attention_interval", 0}, {"nextn_predict_layers", 1}}}},
        {"qwen3next", "cannot have zero experts", {{}}},  // said once the tensors are read
        {"minimax-01", kTensors, {{{"full_attention_interval", 8}}}},
        {"gemma2", kTensors, {{{"attention.head_count", 0}}}, 45},
        {"gemma3", kTensors, {{{"attention.head_count", 32}}}, 62},
        // a per-layer value as a string array: the library refuses it, the check must not fail on it
        {"llama", "expert_used_count has wrong array element type str",
         {{{"expert_count", 4}}, {}, {}, {}, {{"expert_used_count", {"2"}}}}},
    };
    for (const Case& c : valid) ExpectNotRefused(c);

    const Case hostile[] = {
        {"nanbeige", "GGML_ASSERT(n_loops_u >= 1) failed", {{{"num_loops", 0}}}},
        {"nanbeige", "GGML_ASSERT((size_t) n_layer_phys * (size_t) n_loops_u <= (siz",
         {{{"num_loops", 257}}}, 2},
        {"nanbeige", "GGML_ASSERT((size_t) n_layer_phys * (size_t) n_loops_u <= (siz",
         {{{"num_loops", 257}, {"nextn_predict_layers", 1}}}, 3},
        {"gemma-embedding", "GGML_ASSERT((hparams.dense_2_feat_in == 0 || hparams.dense_2_f",
         {{{"embedding_length", 768}, {"dense_2_feat_in", 100}}}},
        {"gemma-embedding", "GGML_ASSERT((hparams.dense_3_feat_out == 0 || hparams.dense_3_",
         {{{"embedding_length", 768}, {"dense_2_feat_in", 768}, {"dense_3_feat_out", 769}}}},
        {"bailingmoe3", "GGML_ASSERT(hparams.kda_safe_gate) failed",
         {{}, {}, {{"kda.safe_gate", false}}}},
        {"bailingmoe3", "GGML_ASSERT(hparams.kda_gate_lower_bound < 0.0f) failed",
         {{}, {{"kda.gate_lower_bound", 0.0f}}}},
        {"bailingmoe3", "GGML_ASSERT(hparams.kda_gate_lower_bound < 0.0f) failed",
         {{}, {{"kda.gate_lower_bound", -0.0f}}}},
        {"bailingmoe3", "GGML_ASSERT(hparams.kda_gate_lower_bound < 0.0f) failed",
         {{}, {{"kda.gate_lower_bound", NAN}}}},
        {"deepseek4", "GGML_ASSERT(n_compress_ratios <= LLAMA_MAX_LAYERS) failed",
         {{}, {}, {}, {{"attention.compress_ratios", std::vector<uint32_t>(513, 4)}}}},
        {"dflash", "GGML_ASSERT(hparams.dsv4_o_group_count > 0) failed",
         {{{"attention.output_group_count", 0}}}},
        {"dflash", "GGML_ASSERT(hparams.n_swa > 0) failed",
         {{{"attention.sliding_window", 0}}}},
        {"minimax-m3", "GGML_ASSERT(hparams.indexer_block_size > 0) failed",
         {{{"attention.indexer.block_size", 0}}}},
        {"qwen35", "qwen35.full_attention_interval is 0", {{{"full_attention_interval", 0}}}},
        {"qwen35moe", "qwen35moe.full_attention_interval is 0",
         {{{"full_attention_interval", 0}}}},
        {"qwen3next", "qwen3next.full_attention_interval is 0",
         {{{"full_attention_interval", 0}}}},
        {"minimax-01", "minimax-01.full_attention_interval is 0",
         {{{"full_attention_interval", 0}}}},
        {"gemma2", "gemma2.attention.head_count is 0",
         {{{"attention.head_count", 0}}}, 46},
        {"gemma3", "gemma3.attention.head_count is 0",
         {{}, {}, {}, {{"attention.head_count", heads_but_the_first}}}, 62},
    };
    for (const Case& c : hostile) ExpectRefused(c);
}

TEST(ModelLoader, ValuesTheLibraryAssertsOnOrDividesByWhileBuildingTheModelAreRefused) {
    // Building an architecture's tensors, or its graph when the context is made,
    // asserts on some header values or divides by them. The files hold llama's
    // tensors, or the tensors the library asks for, so that loading reaches that far.
    using Case = ArchitectureCase;
    const ArchitectureHeader kAsIs = {{}};
    const ArchitectureHeader kExperts = {{{"expert_count", 4}, {"expert_used_count", 2}}};
    const char kTensors[] = "check_tensor_dims";  // the tensors the header asks for are not llama's
    const Case valid[] = {
        {"llama", nullptr, {{{"attention.head_count", 2}, {"attention.key_length", 32}, {"attention.value_length", 32}}},
         1, kAsIs},
        {"llama", nullptr, {{{"attention.head_count", 4}, {"attention.head_count_kv", 2}}}, 1, kAsIs},
        {"qwen2", nullptr, {{{"rope.dimension_count", 64}}}, 1, kAsIs},
        // layers of no attention heads at all
        {"lfm2", nullptr,
         {{{"shortconv.l_cache", 3}, {"attention.head_count", 2}}, {}, {}, {{"attention.head_count_kv", {0, 2}}}}, 2,
         kAsIs},
        {"bailingmoe2", kTensors, kExperts},
        {"deepseek2", kTensors, {{{"rope.dimension_count", 63}}}},
        {"wavtokenizer-dec", nullptr, {{}}, 6, kAsIs},
        // heads that fill the embedding exactly, with a head length given or derived
        {"qwen2", nullptr, {{{"attention.head_count", 2}, {"attention.head_count_kv", 2}, {"attention.key_length", 32},
                             {"attention.value_length", 32}, {"rope.dimension_count", 32}}}, 1, kAsIs},
        {"falcon", nullptr, {{{"attention.head_count", 4}, {"attention.head_count_kv", 2}}}, 1, kAsIs},
        // only the first layer's heads must fill it
        {"olmo2", nullptr,
         {{{"attention.key_length", 32}, {"attention.value_length", 32}, {"rope.dimension_count", 32}},
          {}, {}, {{"attention.head_count", {2, 1}}}}, 2, kAsIs},
        // heads longer than the embedding where the library takes them (qwen3's and gemma's own models have such)
        {"qwen3", nullptr, {{{"attention.key_length", 128}, {"attention.value_length", 128},
                             {"rope.dimension_count", 128}}}, 1, kAsIs},
        {"gemma", nullptr, {{{"attention.key_length", 256}, {"attention.value_length", 256},
                             {"rope.dimension_count", 256}}}, 1, kAsIs},
        {"cogvlm", nullptr, {{{"attention.key_length", 128}, {"attention.value_length", 128},
                              {"rope.dimension_count", 128}}}, 1, kAsIs},
    };
    for (const Case& c : valid) ExpectNotRefused(c);

    const Case hostile[] = {
        // Hybrids of one layer: their recurrent cache holds no layer, and the first decode,
        // made while loading, fails a check on its missing input.
        {"lfm2moe", "GGML_ASSERT(buffer) failed", {{{"leading_dense_block_count", 1}}}, 1, kAsIs},
        {"jamba", "GGML_ASSERT(buffer) failed", {{{"ssm.inner_size", 128}}}},
        {"bailingmoe2", "GGML_ASSERT(n_expert > 0 && \"n_expert must be > 0 for bailingm", {{}}},
        {"bailingmoe2", "GGML_ASSERT(n_expert_used > 0 && \"n_expert_used must be > 0 fo",
         {{{"expert_count", 4}}, {}, {}, {{"expert_used_count", {0, 2}}}}, 2},
        {"glm4moe", "GGML_ASSERT(hparams.n_expert > 0 && \"n_expert must be > 0 for ", {{}}},
        {"grovemoe", "GGML_ASSERT(n_expert > 0 && \"n_expert must be > 0 for GROVEMOE", {{}}},
        {"grovemoe", "GGML_ASSERT(hparams.n_group_experts > 0 && \"n_group_experts mu",
         {{{"expert_count", 4}, {"expert_used_count", 2}, {"experts_per_group", 0}}}},
        {"llada-moe", "GGML_ASSERT(n_expert > 0 && \"n_expert must be > 0 for llada-mo", {{}}},
        {"smallthinker", "GGML_ASSERT(n_expert > 0 && \"n_expert must be > 0 for SMALLTHI", {{}}},
        {"qwen35moe", "qwen35moe.expert_used_count is 0", {{}}},  // divides by the experts used
        {"lfm2moe", "GGML_ASSERT(n_expert && n_expert_used) failed", {{}}, 1, kExperts},
        {"deepseek2", "GGML_ASSERT(n_embd_head_qk_nope >= 1) failed", {{}}},
        {"deepseek2", "GGML_ASSERT(n_embd_head_qk_nope >= 1) failed",
         {{{"attention.key_length_mla", 96}, {"attention.value_length_mla", 64}, {"rope.dimension_count", 96}}}},
        {"llama", "GGML_ASSERT(n_embd_head == hparams.n_embd_head_k()) failed",
         {{{"attention.value_length", 32}}}, 1, kAsIs},
        {"qwen2", "GGML_ASSERT(n_embd_head == n_rot) failed", {{{"rope.dimension_count", 32}}},
         1, kAsIs},
        {"llama", "GGML_ASSERT(ggml_can_mul_mat(k, q)) failed",
         {{{"attention.head_count", 4}, {"attention.head_count_kv", 3}}}, 1, kAsIs},
        {"olmo2", "olmo2.attention.head_count is 0", {{{"attention.head_count", 0}}}},
        {"qwen2", "GGML_ASSERT(ggml_nelements(a) == ne0*ne1*ne2) failed",
         {{{"attention.key_length", 32}, {"attention.value_length", 32}, {"rope.dimension_count", 32}}}, 1, kAsIs},
        {"falcon", "GGML_ASSERT(view_src == NULL || data_size == 0 || data_size + ",
         {{{"attention.key_length", 128}, {"attention.value_length", 128}, {"rope.dimension_count", 128}}}, 1, kAsIs},
        {"lfm2", "GGML_ASSERT(ggml_nelements(a) == ne0*ne1*ne2) failed",
         {{{"shortconv.l_cache", 3}, {"attention.key_length", 32}, {"attention.value_length", 32},
           {"rope.dimension_count", 32}}}, 1, kAsIs},
        {"qwen2moe", "GGML_ASSERT(ggml_nelements(a) == ne0*ne1*ne2) failed",
         {{{"expert_count", 4}, {"expert_used_count", 2}, {"expert_feed_forward_length", 64},
           {"expert_shared_feed_forward_length", 64}, {"attention.key_length", 32}, {"attention.value_length", 32},
           {"rope.dimension_count", 32}}}, 1, kAsIs},
        {"olmo2", "GGML_ASSERT(ggml_can_repeat(b, a)) failed",
         {{{"attention.key_length", 32}, {"attention.value_length", 32}, {"rope.dimension_count", 32}},
          {}, {}, {{"attention.head_count", {1, 2}}}}, 2, kAsIs},
        // a head length derived from heads that do not divide the embedding
        {"gpt2", "GGML_ASSERT(ggml_can_mul_mat(a, b)) failed",
         {{{"attention.head_count", 3}, {"attention.head_count_kv", 3}}}, 1, kAsIs},
        {"chatglm", "GGML_ASSERT(ggml_can_mul_mat(a, b)) failed",
         {{{"attention.head_count", 5}, {"attention.head_count_kv", 5}}}, 1, kAsIs},
        {"jamba", "GGML_ASSERT(2 * n_embd == d_inner) failed", {{{"ssm.inner_size", 64}}}},
        {"granitehybrid", "GGML_ASSERT(2 * n_embd == d_inner) failed",
         {{{"ssm.inner_size", 64}}}},
        {"rwkv6qwen2", "rwkv6qwen2.wkv.head_size is 0", {{{"wkv.head_size", 0}}}},
        {"wavtokenizer-dec", "unknown posnet layer",
         {{{"posnet.block_count", 7}}}, 7, ArchitectureHeader{{{"posnet.block_count", 6}}}},
        {"wavtokenizer-dec", "GGML_ASSERT(hparams.posnet.n_embd == hparams.convnext.n_embd) ",
         {{{"convnext.embedding_length", 128}}}, 6, ArchitectureHeader{{{"convnext.embedding_length", 64}}}},
    };
    for (const Case& c : hostile) ExpectRefused(c);
}

// A two-layer model of one architecture: its header holds what the architecture
// requires, as the library names it, then `values` and `per_layer`.
struct CompletedHeader {
    const char* architecture;
    std::vector<std::pair<std::string, uint32_t>> values;
    std::vector<std::pair<std::string, std::vector<uint32_t>>> per_layer = {};
};

// Loads such a model from `folder` into `engine`, with the tensors the library
// asks for its header, or for the completed header without the values when it
// asks for none.
std::vector<Received> LoadCompleted(const TempFolder& folder, const CompletedHeader& header, Engine* engine) {
    TinyModel model = ScriptedReply("ok");
    model.architecture = header.architecture;
    model.n_layer = 2;
    const std::vector<TinyTensor> completed = CompleteHeader(model);
    EXPECT_FALSE(completed.empty()) << "the header could not be completed";
    for (const auto& [suffix, value] : header.values) SetHeaderValue(model, suffix, value);
    for (const auto& [suffix, values] : header.per_layer) SetHeaderValue(model, suffix, values);
    model.tensors = TensorsAskedFor(model);
    if (model.tensors.empty()) model.tensors = completed;
    PlaceModel(folder, model);
    return LoadFrom(folder, engine);
}

TEST(ModelLoader, ChecksTheLibraryFailsOnAnyArchitectureFailTheLoad) {
    // Values of the kinds that ended the process in many architectures (value
    // and key lengths, head groups, per-layer heads, experts, head sizes): the
    // library's checks, while it reads, builds or first decodes the model, now
    // fail the load. Each header holds what its architecture requires, as the
    // library names it, and the tensors it asks for: those of the completed
    // header, with these values when it asks for any.
    using Values = std::vector<std::pair<std::string, uint32_t>>;
    const Values kShortValues = {{"attention.value_length", 32}};
    const Values kUnevenGroups = {{"attention.head_count", 4}, {"attention.head_count_kv", 3}};
    const Values kShortHeads = {{"attention.key_length", 32}, {"attention.value_length", 32}};
    const std::vector<std::pair<std::string, std::vector<uint32_t>>> kSecondLayerHeads = {
        {"attention.head_count", {1, 2}}, {"attention.head_count_kv", {1, 2}}};
    const char kHeadLengths[] = "GGML_ASSERT(n_embd_head == hparams.n_embd_head_k()) failed";
    const char kReshape[] = "GGML_ASSERT(ggml_nelements(a) == ne0*ne1*ne2) failed";
    const char kRepeat[] = "GGML_ASSERT(ggml_can_repeat(b, a)) failed";
    const struct {
        CompletedHeader header;
        const char* in_log;
    } cases[] = {
        {{"llama", {{"attention.head_count", 3}, {"attention.head_count_kv", 3}}}, "GGML_ASSERT(n_dims % 2 == 0) failed"},
        {{"llama4", kShortValues}, kHeadLengths},
        {{"qwen2moe", kShortValues}, kHeadLengths},
        {{"qwen3moe", kShortValues}, kHeadLengths},
        {{"gemma", kShortValues}, kReshape},
        {{"gemma2", kShortValues}, kReshape},
        {{"olmoe", kUnevenGroups}, kRepeat},
        {{"minicpm3", kUnevenGroups}, "GGML_ASSERT(a->ne[0] == b->ne[0]) failed"},
        {{"t5", kUnevenGroups}, kReshape},
        {{"jais2", kUnevenGroups}, kRepeat},
        {{"minicpm", {}, kSecondLayerHeads}, kReshape},
        {{"granite", {}, kSecondLayerHeads}, kReshape},
        {{"granitemoe", {}, kSecondLayerHeads}, kReshape},
        {{"rwkv6", {{"wkv.head_size", 32}}}, "GGML_ASSERT(ggml_nelements(a) == ne0*ne1*ne2*ne3) failed"},
        {{"glm4moe", {{"expert_count", 0}, {"expert_used_count", 0}}}, "GGML_ASSERT(hparams.n_expert > 0"},
        {{"cogvlm", kShortHeads}, "GGML_ASSERT(view_src == NULL || data_size == 0"},
        {{"jais2", kShortHeads}, kRepeat},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.header.architecture) + ": " + c.in_log);
        TempFolder folder;
        EnginePtr engine(new Engine);
        const auto received = LoadCompleted(folder, c.header, engine.get());
        ExpectRefusedFile(folder, received, *engine, c.in_log);
    }
}

TEST(ModelLoader, ValuesThatEndTheProcessPastTheLibrarysChecksAreRefused) {
    // A rotation over no dimensions never ends in the library's CPU kernel, and
    // afmoe's graph reads a sliding-window cache only a window makes (SIGSEGV):
    // neither is a failed check, so the program refuses them itself.
    const struct {
        CompletedHeader header;
        const char* in_log;  // null: the model loads and answers
    } cases[] = {
        // valid
        {{"phi3", {{"rope.dimension_count", 32}}}, nullptr},
        {{"stablelm", {{"rope.dimension_count", 16}}}, nullptr},
        {{"afmoe", {{"attention.sliding_window", 64}}}, nullptr},
        // a rotation over no dimensions of rows no wider: nothing to step past
        {{"minicpm3", {{"rope.dimension_count", 0}}}, nullptr},
        // hostile
        {{"phi3", {{"rope.dimension_count", 0}}}, "rotates over no dimensions (rope.dimension_count 0)"},
        {{"stablelm", {{"rope.dimension_count", 0}}}, "rotates over no dimensions (rope.dimension_count 0)"},
        {{"gemma2", {{"rope.dimension_count", 0}}}, "rotates over no dimensions (rope.dimension_count 0)"},
        {{"command-r", {{"rope.dimension_count", 0}}}, "rotates over no dimensions (rope.dimension_count 0)"},
        {{"afmoe", {}}, "afmoe.attention.sliding_window is 0"},
        {{"afmoe", {{"attention.sliding_window", 0}}}, "afmoe.attention.sliding_window is 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.header.architecture) + ": " + (c.in_log ? c.in_log : "loads"));
        TempFolder folder;
        EnginePtr engine(new Engine);
        const auto received = LoadCompleted(folder, c.header, engine.get());
        if (!c.in_log) {
            EXPECT_EQ(MessagesOf(received), (std::vector<UINT>{WM_APP_STATUS, WM_APP_LOAD_DONE}));
            EXPECT_EQ(CountOf(Reply(engine.get(), GreetingPrompt(), 2), WM_APP_GEN_DONE), 1);
            continue;
        }
        ExpectRefusedFile(folder, received, *engine, c.in_log);
    }
}

// The token texts of the tiny model `model`, as written.
std::vector<std::string> TokenTexts(const TinyModel& model) {
    TempFolder folder;
    PlaceModel(folder, model);
    gguf_init_params params = {true, nullptr};
    gguf_context* gguf = gguf_init_from_file(folder.File("model.gguf").c_str(), params);
    std::vector<std::string> texts;
    const int64_t id = gguf ? gguf_find_key(gguf, "tokenizer.ggml.tokens") : -1;
    for (size_t i = 0; id >= 0 && i < gguf_get_arr_n(gguf, id); ++i) texts.push_back(gguf_get_arr_str(gguf, id, i));
    if (gguf) gguf_free(gguf);
    return texts;
}

// A model whose vocabulary holds one token's text a second time, in place of the last token's.
TinyModel RepeatedTokenText(TinyVocabulary vocabulary) {
    TinyModel model = ScriptedReply("ok");
    model.vocabulary = vocabulary;
    std::vector<std::string> texts = TokenTexts(model);
    texts.back() = texts[texts.size() - 2];
    model.header_str_array = {{"tokenizer.ggml.tokens", texts}};
    return model;
}

// A model the library loads without a vocabulary: it only knows how many tokens there are.
TinyModel WithoutVocabulary() {
    TinyModel model = ScriptedReply("ok");
    model.header_str = {{"tokenizer.ggml.model", "no_vocab"}};
    model.header_u32 = {{"llama.vocab_size", static_cast<uint32_t>(TokenTexts(model).size())}};
    return model;
}

// A model whose heads' values are half as long as their keys, with the tensors
// that asks for: the library reads it, then fails a check building its graph.
TinyModel ShortValueHeads() {
    TinyModel model = ScriptedReply("ok");
    model.header_u32 = {{"llama.attention.value_length", 32}};
    model.tensors = TensorsAskedFor(model);
    return model;
}

// Three heads over a 64-wide embedding: heads of 21, which the library rotates
// over an odd number of dimensions, a check it makes only while decoding.
TinyModel OddHeads() {
    TinyModel model = ScriptedReply("ok");
    model.header_u32 = {{"llama.attention.head_count", 3}, {"llama.attention.head_count_kv", 3}};
    model.tensors = TensorsAskedFor(model);
    return model;
}

TEST(ModelLoader, VocabulariesAChatCannotUseAreRefused) {
    TinyModel byte_level = ScriptedReply("ok");
    byte_level.vocabulary = TinyVocabulary::ByteLevelBpe;
    const struct {
        const char* name;
        TinyModel model;
        const char* in_log;  // null: it loads
    } cases[] = {
        {"SentencePiece", ScriptedReply("ok"), nullptr},
        {"byte-level BPE", byte_level, nullptr},
        {"a text twice, SentencePiece", RepeatedTokenText(TinyVocabulary::SentencePiece),
         "GGML_ASSERT(id_to_token.size() == token_to_id.size()) failed"},
        {"a text twice, byte-level BPE", RepeatedTokenText(TinyVocabulary::ByteLevelBpe),
         "GGML_ASSERT(id_to_token.size() == token_to_id.size()) failed"},
        {"no vocabulary", WithoutVocabulary(), "velkin: model.gguf refused: it has no vocabulary"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        PlaceModel(folder, c.model);
        EnginePtr engine(new Engine);
        const auto received = LoadFrom(folder, engine.get());
        if (!c.in_log) {
            EXPECT_EQ(MessagesOf(received), (std::vector<UINT>{WM_APP_STATUS, WM_APP_LOAD_DONE}));
            EXPECT_EQ(JoinPieces(Reply(engine.get(), GreetingPrompt())), "ok");
            continue;
        }
        ExpectRefusedFile(folder, received, *engine, c.in_log);
    }
}

TEST(ModelLoader, AfterARefusedFileTheProgramEndsNormally) {
    // A failed check of the library while it reads the file, while it makes the
    // context, while it decodes the first token, and the program's own refusal:
    // each load ends in the sentence, and the process frees the engine and exits
    // 0, holding no lock.
    const struct {
        const char* name;
        TinyModel model;
        const char* n_ctx;
    } cases[] = {
        {"while reading", RepeatedTokenText(TinyVocabulary::SentencePiece), "0"},
        {"while making the context", ShortValueHeads(), "4096"},
        {"while decoding the first token", OddHeads(), "4096"},
        {"after making the context", WithoutVocabulary(), "4096"},
    };
    for (const auto& c : cases) {
        TempFolder folder;
        const std::string program = CopyTestProgram(folder.path);
        PlaceModel(folder, c.model);
        const ChildResult child = RunChild(program, {kChildLoad});
        EXPECT_EQ(child.exit_code, 0) << c.name << ": signal " << child.signal;
        const std::string expected = std::string("STATUS ") + kLoading + "\nERROR " + kUnusable + "\nn_ctx " + c.n_ctx;
        EXPECT_EQ(child.output, expected + "\n") << c.name;
    }
}

TEST(ModelLoader, TheLibrarysOwnVocabularyFilesPassTheHeaderCheck) {
    size_t n_files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(VELKIN_VOCABULARY_FOLDER)) {
        if (entry.path().extension() != ".gguf") continue;
        ++n_files;
        EXPECT_EQ(FindBadHeaderValue(entry.path().string()), "") << entry.path().filename();
    }
    EXPECT_GE(n_files, 19u);
}

TEST(ModelLoader, ReadyEngineHoldsTheModelAndTheProgramsSettings) {
    TempFolder folder;
    PlaceModel(folder, ScriptedReply("hi"));
    EnginePtr engine(new Engine);
    // Values written before loading never take effect.
    engine->n_ctx = 99;
    engine->n_threads = 3;
    engine->max_tokens = 5;
    engine->temperature = 2.0f;
    engine->top_p = 0.1f;
    engine->repeat_penalty = 3.0f;
    engine->repeat_last_n = 1;
    const auto received = LoadFrom(folder, engine.get());
    ASSERT_EQ(MessagesOf(received), (std::vector<UINT>{WM_APP_STATUS, WM_APP_LOAD_DONE}));
    EXPECT_EQ(received[0].text, kLoading);
    EXPECT_FALSE(received[1].has_text);
    EXPECT_TRUE(engine->ready);
    EXPECT_NE(engine->model, nullptr);
    EXPECT_NE(engine->vocab, nullptr);
    EXPECT_NE(engine->ctx, nullptr);
    EXPECT_NE(engine->sampler, nullptr);
    EXPECT_EQ(engine->n_ctx, 4096);
    EXPECT_EQ(engine->n_threads, -1);
    EXPECT_EQ(engine->max_tokens, 2048);
    EXPECT_EQ(engine->temperature, 0.7f);
    EXPECT_EQ(engine->top_p, 0.9f);
    EXPECT_EQ(engine->repeat_penalty, 1.1f);
    EXPECT_EQ(engine->repeat_last_n, 64);
    EXPECT_EQ(engine->n_past, 0);
    EXPECT_TRUE(engine->cached_tokens.empty());
    const int32_t expected_threads = ResolveThreadCount(-1, std::thread::hardware_concurrency(), CountPhysicalCores());
    EXPECT_EQ(llama_n_threads(engine->ctx), expected_threads);
    EXPECT_EQ(llama_n_threads_batch(engine->ctx), expected_threads);
}

TEST(ModelLoader, LogFileIsEmptiedAndGetsTheLibrarysLinesWithCrLf) {
    TempFolder folder;
    PlaceModel(folder, ScriptedReply("hi"));
    WriteBytes(folder.File("velkin.log"), "OLD CONTENT THAT MUST GO\n");
    EnginePtr engine(new Engine);
    LoadFrom(folder, engine.get());
    ASSERT_TRUE(engine->ready);
    const std::string log = ReadBytes(folder.File("velkin.log"));
    EXPECT_EQ(log.find("OLD CONTENT"), std::string::npos);
    EXPECT_NE(log.find("llama_model_loader"), std::string::npos) << "the library's own lines";
    size_t line_feeds = 0;
    for (size_t i = 0; i < log.size(); ++i) {
        if (log[i] != '\n') continue;
        ++line_feeds;
        ASSERT_TRUE(i > 0 && log[i - 1] == '\r') << "bare line feed at byte " << i;
        ASSERT_FALSE(i > 1 && log[i - 2] == '\r') << "carriage return doubled at byte " << i;
    }
    EXPECT_GT(line_feeds, 10u);
}

TEST(ModelLoader, ContextSizeComesFromTheTrainingContext) {
    const struct {
        int32_t trained;
        int32_t expected;
    } cases[] = {{0, 4096}, {2048, 2048}, {32768, 32768}, {131072, 32768}};
    for (const auto& c : cases) {
        TinyModel model = ScriptedReply("x");
        model.n_ctx_train = c.trained;
        EnginePtr engine = LoadEngine(model);
        ASSERT_TRUE(engine->ready) << c.trained;
        EXPECT_EQ(engine->n_ctx, c.expected) << c.trained;
        EXPECT_EQ(static_cast<int32_t>(llama_n_ctx(engine->ctx)), c.expected) << c.trained;
    }
}

TEST(ModelLoader, ContextSizeRule) {
    EXPECT_EQ(ResolveContextSize(0, 0), 4096);
    EXPECT_EQ(ResolveContextSize(0, -7), 4096);
    EXPECT_EQ(ResolveContextSize(-1, 2048), 2048);
    EXPECT_EQ(ResolveContextSize(0, 32768), 32768);
    EXPECT_EQ(ResolveContextSize(0, 32769), 32768);
    EXPECT_EQ(ResolveContextSize(0, 131072), 32768);
    EXPECT_EQ(ResolveContextSize(512, 131072), 512);
}

TEST(ModelLoader, ThreadCountRule) {
    const struct {
        int32_t setting;
        unsigned hardware;
        unsigned physical_cores;  // 0: the system does not say
        int32_t expected;
    } cases[] = {
        // valid: one thread less than the hardware's, capped at the physical cores
        {-1, 8, 8, 7}, {-1, 8, 0, 7}, {-1, 16, 8, 8}, {-1, 8, 4, 4}, {-1, 16, 0, 15}, {-1, 3, 2, 2},
        {-1, 2, 1, 1}, {0, 16, 8, 8},
        // a count set by hand stands
        {4, 16, 8, 4}, {12, 16, 8, 12}, {4, 0, 0, 4},
        // hostile: no hardware, one processor, absurd reports must not wrap to a negative count
        {-1, 0, 0, 1}, {-1, 1, 1, 1}, {-1, 0, 8, 1}, {-1, 0xFFFFFFFFu, 0, INT32_MAX},
        {-1, 0xFFFFFFFFu, 0xFFFFFFFFu, INT32_MAX}, {-1, 64, 0xFFFFFFFFu, 63},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ResolveThreadCount(c.setting, c.hardware, c.physical_cores), c.expected)
            << c.setting << " / " << c.hardware << " / " << c.physical_cores;
    }
}

TEST(EngineLifetime, FreeFunctionsAcceptNullAndAnUnloadedEngine) {
    BuildSampler(nullptr);
    ResetEngine(nullptr);
    ShutdownEngine(nullptr);
    Engine* engine = new Engine;
    ResetEngine(engine);
    EXPECT_NE(engine->sampler, nullptr);
    BuildSampler(engine);
    EXPECT_NE(engine->sampler, nullptr);
    EXPECT_EQ(engine->n_past, 0);
    ShutdownEngine(engine);
}

}  // namespace
