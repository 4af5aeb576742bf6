// Completing a tiny model's header with the keys its architecture requires,
// as the library itself names them when it refuses the header.

#include "header_completion.h"

#include <algorithm>
#include <cstring>

#include "engine_test_support.h"

namespace {

// The library's error lines, caught while it reads a header.
std::string last_error;

void KeepErrors(ggml_log_level level, const char* text, void*) {
    if (level == GGML_LOG_LEVEL_ERROR && text) last_error += text;
}

// The text after `marker` in the last error, up to a space or the line's end.
std::string After(const std::string& marker) {
    const size_t at = last_error.find(marker);
    if (at == std::string::npos) return "";
    const size_t start = at + marker.size();
    const size_t end = last_error.find_first_of(" \n", start);
    return last_error.substr(start, end - start);
}

bool Holds(const TinyModel& model, const std::string& key) {
    for (const auto& [known, value] : model.header_u32) {
        if (known == key) return true;
    }
    return false;
}

// A value for a required key the header lacks: most are sizes, a few choices.
uint32_t UsualValue(const std::string& key) {
    const std::pair<const char*, uint32_t> kChoices[] = {
        {"expert_gating_func", 2},  {"ssm.conv_kernel", 4},     {"ssm.state_size", 16},
        {"ssm.time_step_rank", 4},  {"ssm.group_count", 1},     {"hash_layer_count", 0},
        {"shortconv.l_cache", 3},   {"leading_dense_block_count", 0}, {"num_loops", 1},
        {"ssm.inner_size", 128},    // twice the embedding, the only expansion some support
        {"rope.dimension_sections", 8},  // four sections that together rotate half of a 64-wide head
    };
    for (const auto& [suffix, value] : kChoices) {
        if (key.size() >= strlen(suffix) && key.compare(key.size() - strlen(suffix), std::string::npos, suffix) == 0) {
            return value;
        }
    }
    return 64;
}

}  // namespace

void ForgetHeaderKey(TinyModel& model, const std::string& key) {
    auto drop = [&key](auto& list) {
        list.erase(std::remove_if(list.begin(), list.end(), [&key](const auto& kv) { return kv.first == key; }),
                   list.end());
    };
    drop(model.header_u32);
    drop(model.header_f32);
    drop(model.header_bool);
    drop(model.header_str);
    drop(model.header_u32_array);
    drop(model.header_str_array);
}

std::vector<TinyTensor> CompleteHeader(TinyModel& model, const std::string& path) {
    const std::string prefix = model.architecture + ".";
    llama_log_set(KeepErrors, nullptr);
    std::string previous_error;
    for (int attempt = 0; attempt < 60; ++attempt) {
        std::string ignored;
        if (!path.empty()) WriteTinyModel(model, path, &ignored);  // what is known so far outlives a crash below
        last_error.clear();
        std::vector<TinyTensor> asked = TensorsAskedFor(model);
        if (!asked.empty()) return asked;
        if (last_error == previous_error) return {};  // the same complaint again: the header cannot be completed
        previous_error = last_error;
        const std::string missing = After("key not found in model: ");
        const std::string missing_array = After("array key not found in model: ");
        const std::string mistyped = After("key ");
        if (!missing_array.empty()) {
            const std::vector<uint32_t> per_layer(model.n_layer, UsualValue(missing_array));
            model.header_u32_array.push_back({missing_array, per_layer});
        } else if (!missing.empty()) {
            model.header_u32.push_back({missing, UsualValue(missing)});
        } else if (last_error.find("has wrong array length; expected ") != std::string::npos) {
            const uint32_t n = static_cast<uint32_t>(atoi(After("expected ").c_str()));
            ForgetHeaderKey(model, mistyped);
            model.header_u32_array.push_back({mistyped, std::vector<uint32_t>(n, UsualValue(mistyped))});
        } else if (last_error.find("but expected type ") != std::string::npos) {
            const std::string type = After("but expected type ");
            ForgetHeaderKey(model, mistyped);
            const bool epsilon = mistyped.find("epsilon") != std::string::npos;
            if (type == "f32") model.header_f32.push_back({mistyped, epsilon ? 1e-5f : 1.0f});
            else if (type == "bool") model.header_bool.push_back({mistyped, true});
            else if (type == "str") model.header_str.push_back({mistyped, "none"});
            else if (type == "i32") model.header_u32_array.push_back({mistyped, {UsualValue(mistyped)}});  // an array's
            else model.header_u32.push_back({mistyped, UsualValue(mistyped)});
        } else if ((last_error.find("GGML_ASSERT(t_meta.ne[dim] >= 1)") != std::string::npos ||
                    last_error.find("expert") != std::string::npos) &&
                   !Holds(model, prefix + "expert_count")) {
            // Experts asked for, or a tensor of no rows: most often one per expert, of a model that names none.
            model.header_u32.push_back({prefix + "expert_count", 4});
            model.header_u32.push_back({prefix + "expert_used_count", 2});
        } else if (!After("expected scalar, found array for key: ").empty()) {
            const std::string key = After("expected scalar, found array for key: ");
            ForgetHeaderKey(model, key);
            model.header_u32.push_back({key, UsualValue(key)});
        } else {
            return {};
        }
    }
    return {};
}

void SetHeaderValue(TinyModel& model, const std::string& suffix, uint32_t value) {
    ForgetHeaderKey(model, model.architecture + "." + suffix);
    model.header_u32.push_back({model.architecture + "." + suffix, value});
}

void SetHeaderValue(TinyModel& model, const std::string& suffix, const std::vector<uint32_t>& values) {
    ForgetHeaderKey(model, model.architecture + "." + suffix);
    model.header_u32_array.push_back({model.architecture + "." + suffix, values});
}
