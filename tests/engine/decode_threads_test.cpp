// The decoding thread count: the rule that follows the cores other work
// leaves free, as a table of looks at a machine, and the whole engine choosing
// its count before each decode from what the layer reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <thread>

#include "engine_test_support.h"
#include "machine_load_stand_in.h"
#include "test_limits.h"

namespace {

constexpr double kUnitsPerSecond = 1e7;  // FILETIME's 100 ns

// A look `seconds` after `from`, in which the processors were idle for
// `idle` cores' worth, this process used `own` and other processes `others`.
MachineTimes Later(const MachineTimes& from, double seconds, double idle, double own, double others) {
    auto units = [seconds](double cores) { return static_cast<uint64_t>(cores * seconds * kUnitsPerSecond); };
    MachineTimes after = from;
    after.system_idle += units(idle);
    after.system_kernel += units(idle);  // kernel time includes the idle time
    after.system_user += units(own + others);
    after.process_user += units(own);
    return after;
}

const MachineTimes kBoot = {123456789, 223456789, 323456789, 1000000, 2000000};

struct RuleCase {
    const char* name;
    int32_t n_processors;
    int32_t most;
    int32_t used;
    double idle, own, others;  // cores, over a quarter second
    int32_t expected;
};

TEST(DecodeThreads, FollowTheCoresOtherWorkLeavesFree) {
    const RuleCase cases[] = {
        // valid, 8 processors, at most 7: a quiet machine, and a page beside the decode
        {"quiet", 8, 7, 7, 1, 7, 0, 7},
        {"quiet after other work stopped", 8, 7, 3, 5, 3, 0, 7},
        {"a page's core beside seven threads", 8, 7, 7, 0, 7, 1, 7},
        {"a page's core and a little more", 8, 7, 7, 0, 6.9, 1.1, 7},
        {"one and a half cores of other work", 8, 7, 7, 0.5, 6, 1.5, 6},
        {"almost a whole core more is free: keep", 8, 7, 6, 0.1, 6, 1.9, 6},
        {"a whole core more is free: rise", 8, 7, 6, 1, 6, 1, 7},
        {"threads that sleep at times, machine not full", 8, 7, 4, 3, 3, 2, 6},
        // the feedback trap: beside spinning threads, busy programs get only a share
        {"3 busy programs start beside 7 threads", 8, 7, 7, 0, 7 * 0.8, 3 * 0.8, 5},
        {"6 busy programs start beside 7 threads", 8, 7, 7, 0, 7 * 8 / 13.0, 6 * 8 / 13.0, 2},
        {"3 busy programs beside 5 threads: settled", 8, 7, 5, 0, 5, 3, 5},
        {"6 busy programs beside 2 threads: settled", 8, 7, 2, 0, 2, 6, 2},
        {"the 3 busy programs stop", 8, 7, 5, 3, 5, 0, 7},
        {"all cores taken by others, nothing decoding", 8, 7, 7, 0, 0, 8, 1},
        // two hardware threads per core: at most the physical cores
        {"16 processors, 8 cores, 3 busy programs", 16, 8, 8, 5, 8, 3, 8},
        {"16 processors, 8 cores, 12 busy programs", 16, 8, 8, 0, 16 * 8 / 20.0, 16 * 12 / 20.0, 4},
        // hostile: more busy cores than exist, nonsense settings
        {"idle beyond every processor", 8, 7, 3, 12, 0, 0, 7},
        {"this process beyond every processor", 8, 7, 3, 0, 11, 0, 7},
        {"others beyond every processor", 8, 7, 7, 0, 0, 20, 1},
        {"no processors known: one", 0, 7, 4, 0.5, 0.5, 0, 1},
        {"no most", 8, 0, 5, 8, 0, 0, 1},
        {"used above most", 8, 4, 9, 8, 0, 0, 4},
        {"used below one", 8, 7, 0, 0, 0, 8, 1},
    };
    for (const RuleCase& c : cases) {
        const MachineTimes after = Later(kBoot, 0.25, c.idle, c.own, c.others);
        EXPECT_EQ(ChooseDecodeThreads(&kBoot, after, c.n_processors, c.most, c.used), c.expected) << c.name;
    }
}

TEST(DecodeThreads, LooksThatCannotBeComparedKeepTheCount) {
    const MachineTimes busy_later = Later(kBoot, 0.25, 0, 0, 8);
    MachineTimes idle_went_back = busy_later;
    idle_went_back.system_idle = kBoot.system_idle - 1;
    MachineTimes process_went_back = busy_later;
    process_went_back.process_kernel = 0;
    MachineTimes kernel_wrapped = busy_later;
    kernel_wrapped.system_kernel = 5;
    const struct {
        const char* name;
        const MachineTimes* before;
        MachineTimes after;
    } cases[] = {
        {"a first look", nullptr, busy_later},
        {"no time passed", &kBoot, kBoot},
        {"idle time went back", &kBoot, idle_went_back},
        {"process time went back", &kBoot, process_went_back},
        {"kernel time wrapped", &kBoot, kernel_wrapped},
        {"every clock went back", &busy_later, kBoot},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ChooseDecodeThreads(c.before, c.after, 8, 7, 6), 6) << c.name;
    }
}

// Load that starts and stops mid-reply, a look every quarter second, beside
// threads that spin (each runnable thread gets an equal share of a full
// machine): the count settles on the free cores at the first look and stays.
TEST(DecodeThreads, SettlesAtOnceWhenLoadStartsAndStops) {
    const int kProcessors = 8;
    const int32_t most = 7;
    const int loads[] = {0, 3, 3, 3, 6, 6, 6, 1, 1, 0, 0};
    const int32_t expected[] = {7, 5, 5, 5, 2, 2, 2, 7, 7, 7, 7};
    int32_t used = most;
    MachineTimes look = kBoot;
    for (size_t step = 0; step < std::size(loads); ++step) {
        const double runnable = used + loads[step];
        const double share = std::min(1.0, kProcessors / runnable);
        const MachineTimes next = Later(look, 0.25, std::max(0.0, kProcessors - runnable), used * share,
                                        loads[step] * share);
        used = ChooseDecodeThreads(&look, next, kProcessors, most, used);
        look = next;
        EXPECT_EQ(used, expected[step]) << "look " << step << " with " << loads[step] << " busy programs";
    }
}

// Replies until `done` says so or the event limit passes; true when it did.
template <typename Done>
bool ReplyUntil(Engine* engine, Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(EventLimitMs());
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        Reply(engine, GreetingPrompt(), 16);
    }
    return true;
}

TEST(DecodeThreads, TheEngineDecodesWithTheCoresOtherWorkLeavesFree) {
    const double processors = static_cast<double>(std::thread::hardware_concurrency());
    PretendOtherWork(0);
    EnginePtr engine = LoadEngine(EndlessReply("la "));
    ASSERT_TRUE(engine->ready);
    const int32_t most = engine->decode_threads.most;
    if (most < 2) GTEST_SKIP() << "one decoding thread at most: nothing to choose";
    ASSERT_EQ(llama_n_threads(engine->ctx), most);

    // Every processor but one busy with other programs: one thread decodes.
    PretendOtherWork(processors - 1);
    EXPECT_TRUE(ReplyUntil(engine.get(), [&] { return llama_n_threads(engine->ctx) == 1; }))
        << "still " << llama_n_threads(engine->ctx) << " threads";
    EXPECT_EQ(llama_n_threads_batch(engine->ctx), llama_n_threads(engine->ctx));

    // The other programs end: the engine uses all it may again.
    PretendOtherWork(0);
    EXPECT_TRUE(ReplyUntil(engine.get(), [&] { return llama_n_threads(engine->ctx) == most; }))
        << "still " << llama_n_threads(engine->ctx) << " threads";
    EXPECT_EQ(llama_n_threads_batch(engine->ctx), most);
}

}  // namespace
