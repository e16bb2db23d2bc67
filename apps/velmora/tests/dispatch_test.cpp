// Dispatch from a parsed command line to the command bodies, and how their results become
// the exit status.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <sstream>

#include "velmora/cli/run.hpp"

namespace velmora::cli {
namespace {

struct Recorder {
    int list_calls = 0;
    std::vector<DiagCommand> diag_calls;
    base::Result<ListOutcome> list_result = ListOutcome::Listed;
    base::Result<void> diag_result;
    std::vector<SyncArgs> sync_calls;
    base::Result<void> sync_result;
};

struct Ran {
    RunResult result;
    std::string out;
    std::string err;
};

Ran execute_sync(std::vector<std::string> args, Recorder& rec) {
    args.insert(args.begin(), "velmora");
    Commands commands;
    commands.list = [&rec]() -> asio::awaitable<base::Result<ListOutcome>> {
        ++rec.list_calls;
        co_return rec.list_result;
    };
    commands.diag = [&rec](DiagCommand command) -> asio::awaitable<base::Result<void>> {
        rec.diag_calls.push_back(std::move(command));
        co_return rec.diag_result;
    };
    commands.sync = [&rec](SyncArgs args) -> base::Result<void> {
        rec.sync_calls.push_back(std::move(args));
        return rec.sync_result;
    };
    std::ostringstream out, err;
    asio::io_context ctx;
    std::optional<RunResult> result;
    asio::co_spawn(ctx, execute(std::move(args), std::move(commands), out, err),
                   [&](std::exception_ptr e, RunResult r) {
                       if (e) std::rethrow_exception(e);
                       result = std::move(r);
                   });
    ctx.run();
    return {std::move(result).value(), out.str(), err.str()};
}

int status_of(const RunResult& result, std::string* printed = nullptr) {
    std::ostringstream err;
    const int status = exit_status(result, err);
    if (printed) *printed = err.str();
    return status;
}

TEST(Dispatch, ListOutcomesBecomeStatuses) {
    struct Case {
        base::Result<ListOutcome> listed;
        int status;
        std::string printed;
    };
    const std::vector<Case> cases = {
        {ListOutcome::Listed, 0, ""},
        {ListOutcome::NoDevice, 2, ""},
        {std::unexpected(base::Error("failed to enumerate HID++ devices", {"HID layer is gone"})),
         1, "Error: failed to enumerate HID++ devices\n\nCaused by:\n    HID layer is gone\n"},
    };
    for (const auto& c : cases) {
        Recorder rec;
        rec.list_result = c.listed;
        const Ran ran = execute_sync({"list"}, rec);
        EXPECT_EQ(rec.list_calls, 1);
        EXPECT_TRUE(rec.diag_calls.empty());
        std::string printed;
        EXPECT_EQ(status_of(ran.result, &printed), c.status);
        EXPECT_EQ(printed, c.printed);
        EXPECT_EQ(ran.out, "");
        EXPECT_EQ(ran.err, "");
    }
}

TEST(Dispatch, DiagGetsTheParsedSubcommandAndItsErrorUnchanged) {
    Recorder rec;
    rec.diag_result = std::unexpected(base::Error("write DPI", {"first", "second"}));
    const Ran ran = execute_sync({"diag", "dpi", "--target", "1200", "--device", "mx"}, rec);
    ASSERT_EQ(rec.diag_calls.size(), 1u);
    EXPECT_EQ(rec.diag_calls[0], DiagCommand(DpiArgs{1200, "mx"}));
    EXPECT_EQ(rec.list_calls, 0);
    std::string printed;
    EXPECT_EQ(status_of(ran.result, &printed), 1);
    EXPECT_EQ(printed, "Error: write DPI\n\nCaused by:\n    0: first\n    1: second\n");
}

TEST(Dispatch, DiagSuccessIsStatus0) {
    Recorder rec;
    const Ran ran = execute_sync({"diag", "features"}, rec);
    EXPECT_EQ(status_of(ran.result), 0);
    EXPECT_EQ(rec.diag_calls.size(), 1u);
}

TEST(Dispatch, NothingRunsWhenTheParserStops) {
    const std::vector<std::pair<std::vector<std::string>, int>> cases = {
        {{}, 2},
        {{"--help"}, 0},
        {{"-V"}, 0},
        {{"diag"}, 2},
        {{"list", "x"}, 2},
        {{"diag", "lighting"}, 2},
        {{"help", "list"}, 0},
        {{"assets"}, 2},
        {{"assets", "sync", "--help"}, 0},
        {{"assets", "help", "sync"}, 0},
        {{"assets", "sync", "--base"}, 2},
    };
    for (const auto& [args, status] : cases) {
        Recorder rec;
        const Ran ran = execute_sync(args, rec);
        EXPECT_EQ(status_of(ran.result), status) << testing::PrintToString(args);
        EXPECT_EQ(rec.list_calls, 0);
        EXPECT_TRUE(rec.diag_calls.empty());
        EXPECT_TRUE(rec.sync_calls.empty());
        EXPECT_FALSE(ran.out.empty() && ran.err.empty());
    }
}

TEST(Dispatch, AssetsSyncGetsItsArgumentsAndItsResultUnchanged) {
    struct Case {
        base::Result<void> synced;
        int status;
        std::string printed;
    };
    const std::vector<Case> cases = {
        {{}, 0, ""},
        {std::unexpected(base::Error("create /ro/assets", {"Permission denied (os error 13)"})), 1,
         "Error: create /ro/assets\n\nCaused by:\n    Permission denied (os error 13)\n"},
    };
    for (const auto& c : cases) {
        Recorder rec;
        rec.sync_result = c.synced;
        const Ran ran =
            execute_sync({"assets", "sync", "--base", "http://127.0.0.1:1", "--out", "dest"}, rec);
        ASSERT_EQ(rec.sync_calls.size(), 1u);
        EXPECT_EQ(rec.sync_calls[0].out, "dest");
        EXPECT_EQ(rec.sync_calls[0].base, "http://127.0.0.1:1");
        EXPECT_EQ(rec.list_calls, 0);
        EXPECT_TRUE(rec.diag_calls.empty());
        std::string printed;
        EXPECT_EQ(status_of(ran.result, &printed), c.status);
        EXPECT_EQ(printed, c.printed);
        EXPECT_EQ(ran.out, "");
        EXPECT_EQ(ran.err, "");
    }
}

TEST(Dispatch, AnErrorWithoutCausesIsOneLine) {
    std::string printed;
    EXPECT_EQ(status_of(std::unexpected(base::Error("boom")), &printed), 1);
    EXPECT_EQ(printed, "Error: boom\n");
}

}  // namespace
}  // namespace velmora::cli
