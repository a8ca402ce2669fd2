// The framework stand-in seen from C: its version, the module "love", and the main loop
// running the platform's main-queue work every frame once the host has wrapped its pump.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "framework/love.hpp"
#include "host/event_pump.hpp"
#include "platform/core/dispatch.hpp"

namespace {

class FrameworkScript : public ::testing::Test {
  protected:
    void SetUp() override {
        L = luaL_newstate();
        luaL_openlibs(L);
        lua_getfield(L, LUA_GLOBALSINDEX, "package");
        lua_getfield(L, -1, "preload");
        lua_pushcfunction(L, luaopen_love);
        lua_setfield(L, -2, "love");
        lua_settop(L, 0);
    }
    void TearDown() override { lua_close(L); }

    // Requires "love" and wraps its event pump, as the boot does.
    void require_love_as_booted() {
        lua_settop(L, 0);
        lua_getfield(L, LUA_GLOBALSINDEX, "require");
        lua_pushstring(L, "love");
        lua_call(L, 1, 1);
        trel::host::drain_main_queue_in_event_pump(L);
        lua_settop(L, 0);
    }

    // Runs `code`; returns its first result as text, or the error message prefixed "error: ".
    std::string run(const char *code) {
        lua_settop(L, 0);
        if (luaL_loadstring(L, code) != 0 || lua_pcall(L, 0, 1, 0) != 0)
            return std::string("error: ") + lua_tostring(L, -1);
        const char *text = lua_tostring(L, -1);
        return text ? text : "nil";
    }

    lua_State *L = nullptr;
};

} // namespace

TEST(Framework, ReportsItsVersion) {
    EXPECT_STREQ(love_version(), "0.10.2");
}

TEST_F(FrameworkScript, RequireLoveGivesTheModuleAndTheBootFunction) {
    EXPECT_EQ(run("local love = require('love'); return love == _G.love and love._version"),
              "0.10.2");
    EXPECT_EQ(run("return type(require('love.boot'))"), "function");
    EXPECT_EQ(run("return require('love.filesystem') == love.filesystem and 'same'"), "same");
}

// The stand-in knows nothing of the host's main queue: only the host's wrapping drains it.
TEST_F(FrameworkScript, ItsOwnPumpRunsNoMainQueueWork) {
    ASSERT_EQ(run("require('love'); return 'ok'"), "ok");
    int ran = 0;
    trel::platform::main_queue().async([&] { ++ran; });
    EXPECT_EQ(run("return select('#', love.event.pump())"), "0");
    EXPECT_EQ(ran, 0);
    trel::platform::main_queue().drain();
    EXPECT_EQ(ran, 1);
}

TEST_F(FrameworkScript, WrappedPumpRunsTheMainQueueWorkQueuedBeforeIt) {
    require_love_as_booted();
    int ran = 0;
    trel::platform::main_queue().async([&] {
        ++ran;
        // Queued while draining: waits for the next pump.
        trel::platform::main_queue().async([&] { ran += 10; });
    });
    EXPECT_EQ(run("return select('#', love.event.pump())"), "0"); // the stand-in's results
    EXPECT_EQ(ran, 1);
    run("love.event.pump()");
    EXPECT_EQ(ran, 11);
    EXPECT_EQ(trel::platform::main_queue().pending(), 0u);
}

TEST_F(FrameworkScript, TheMainLoopPumpsEveryFrameAndReturnsTheQuitValue) {
    require_love_as_booted();
    // queue_work() queues one task on the main queue; work_done() counts the tasks run.
    static int done = 0;
    done = 0;
    lua_pushcfunction(L, [](lua_State *) -> int {
        trel::platform::main_queue().async([] { ++done; });
        return 0;
    });
    lua_setfield(L, LUA_GLOBALSINDEX, "queue_work");
    lua_pushcfunction(L, [](lua_State *S) -> int {
        lua_pushinteger(S, done);
        return 1;
    });
    lua_setfield(L, LUA_GLOBALSINDEX, "work_done");
    const char *game = R"(
        local frames = 0
        function love.load() queue_work() end
        function love.update()
            frames = frames + 1
            -- the work queued before this frame ran in its pump
            if work_done() ~= frames then error("frame " .. frames .. " saw " .. work_done()) end
            if frames < 3 then queue_work() else love.event.quit("restart") end
        end
        return love.run() .. " after " .. frames .. " frames"
    )";
    EXPECT_EQ(run(game), "restart after 3 frames");
    EXPECT_EQ(done, 3);
}

TEST_F(FrameworkScript, QuitValuesComeBackUnchanged) {
    ASSERT_EQ(run("require('love'); return 'ok'"), "ok");
    const char *cases[][2] = {{"'restart'", "restart"}, {"0", "0"}, {"1", "1"}, {"", "nil"}};
    for (auto &c : cases) {
        std::string code = std::string("love.load = function() love.event.quit(") + c[0] +
                           ") end; return tostring(love.run())";
        EXPECT_EQ(run(code.c_str()), c[1]) << c[0];
    }
}
