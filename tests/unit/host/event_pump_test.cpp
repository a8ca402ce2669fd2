// The host's wrapping of the framework's event pump, for frameworks that make the module
// "love.event" in each of the ways a framework may: the pump runs the main-queue work first,
// then the framework's own, with its arguments and results unchanged.
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "host/event_pump.hpp"
#include "platform/application/app_name.hpp"
#include "platform/core/dispatch.hpp"
#include "platform/device/device.hpp"

namespace {

int g_done = 0;

// A framework written in Lua: `opener` is the chunk that package.preload["love"] runs.
class EventPump : public ::testing::Test {
  protected:
    void SetUp() override {
        g_done = 0;
        L = luaL_newstate();
        luaL_openlibs(L);
        lua_pushcfunction(L, [](lua_State *) -> int {
            trel::platform::main_queue().async([] {
                ++g_done;
                // Queued while draining: waits for the next pump.
                trel::platform::main_queue().async([] { g_done += 10; });
            });
            return 0;
        });
        lua_setfield(L, LUA_GLOBALSINDEX, "queue_work");
        lua_pushcfunction(L, [](lua_State *S) -> int {
            lua_pushinteger(S, g_done);
            return 1;
        });
        lua_setfield(L, LUA_GLOBALSINDEX, "work_done");
        // The framework's own pump: what it saw of the work, and its arguments back.
        run("function framework_pump(...) return 'pumped', work_done(), ... end");
    }
    void TearDown() override {
        lua_close(L);
        trel::platform::main_queue().drain();
        trel::platform::main_queue().drain();
    }

    // Registers `opener` as the framework, requires "love" and wraps, `times` times.
    void boot(const char *opener, int times = 1) {
        lua_settop(L, 0);
        lua_getfield(L, LUA_GLOBALSINDEX, "package");
        lua_getfield(L, -1, "preload");
        ASSERT_EQ(luaL_loadstring(L, opener), 0) << lua_tostring(L, -1);
        lua_setfield(L, -2, "love");
        lua_settop(L, 0);
        lua_getfield(L, LUA_GLOBALSINDEX, "require");
        lua_pushstring(L, "love");
        lua_call(L, 1, 1);
        for (int i = 0; i < times; ++i)
            trel::host::drain_main_queue_in_event_pump(L);
        lua_settop(L, 0);
    }

    // Runs `code`; returns its results joined by spaces, or "error: " and the message.
    std::string run(const char *code) {
        lua_settop(L, 0);
        if (luaL_loadstring(L, code) != 0 || lua_pcall(L, 0, LUA_MULTRET, 0) != 0)
            return std::string("error: ") + lua_tostring(L, -1);
        std::string out;
        for (int i = 1; i <= lua_gettop(L); ++i) {
            lua_getglobal(L, "tostring");
            lua_pushvalue(L, i);
            lua_call(L, 1, 1);
            out += (i > 1 ? " " : "") + std::string(lua_tostring(L, -1));
            lua_pop(L, 1);
        }
        return out;
    }

    lua_State *L = nullptr;
};

struct Shape {
    const char *name;
    const char *opener; // the chunk behind require("love")
};

// The ways a framework makes love.event: each ends with love.event.pump = framework_pump.
const Shape kShapes[] = {
    {"made by the opener", R"(
        love = {event = {pump = framework_pump}}
        package.preload["love.event"] = function() return love.event end
        return love)"},
    {"a preload entry", R"(
        love = {}
        package.preload["love.event"] = function()
            love.event = {pump = framework_pump}
            return love.event
        end
        return love)"},
    {"a searcher of its own", R"(
        love = {}
        table.insert(package.loaders, function(name)
            if name ~= "love.event" then return "\n\tnot the framework's" end
            return function() love.event = {pump = framework_pump}; return love.event end
        end)
        return love)"},
    {"a loader that answers nothing but fills package.loaded", R"(
        love = {}
        package.preload["love.event"] = function(name)
            love.event = {pump = framework_pump}
            package.loaded[name] = love.event
        end
        return love)"},
};

TEST_F(EventPump, EveryShapeOfFrameworkDrainsTheMainQueueFirst) {
    for (const Shape &shape : kShapes) {
        SCOPED_TRACE(shape.name);
        TearDown();
        SetUp();
        boot(shape.opener);
        EXPECT_EQ(run("return require('love.event') == love.event"), "true");
        run("queue_work()");
        // The framework's pump saw the work done, and its arguments and results pass.
        EXPECT_EQ(run("return love.event.pump(1, nil, 'three')"), "pumped 1 1 nil three");
        EXPECT_EQ(run("return love.event.pump()"), "pumped 11");
        EXPECT_EQ(run("return love.event.pump()"), "pumped 11");
    }
}

// Wrapped once, however often the host wraps: the work a task queues still waits for the
// next pump.
TEST_F(EventPump, APumpIsWrappedOnce) {
    for (const Shape &shape : kShapes) {
        SCOPED_TRACE(shape.name);
        TearDown();
        SetUp();
        boot(shape.opener, 3);
        run("queue_work()");
        EXPECT_EQ(run("require('love.event'); return love.event.pump()"), "pumped 1");
        EXPECT_EQ(run("return love.event.pump()"), "pumped 11");
    }
}

TEST_F(EventPump, OtherModulesAndMissingOnesAreRequiredAsBefore) {
    boot("love = {}; return love");
    EXPECT_EQ(run("return require('string') == string"), "true");
    std::string error = run("return require('love.event')");
    EXPECT_EQ(error.rfind("error: module 'love.event' not found", 0), 0u) << error;
    EXPECT_EQ(run("return type(love.event)"), "nil");
}

TEST_F(EventPump, AFailingTaskIsALuaErrorOfThePump) {
    boot(kShapes[0].opener);
    trel::platform::main_queue().async([] { throw std::runtime_error("task failed"); });
    EXPECT_EQ(run("return love.event.pump()"), "error: task failed");
}

// A frame whose queued work outlasts the pump's budget runs the rest at the next frames, in
// order: three tasks of 5 ms each take three pumps, a task longer than the budget still runs.
TEST_F(EventPump, APumpStopsStartingWorkOnceItsBudgetIsSpent) {
    boot(kShapes[0].opener);
    for (int i = 1; i <= 3; ++i)
        trel::platform::main_queue().async([i] {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            g_done = g_done * 10 + i;
        });
    EXPECT_EQ(run("return love.event.pump()"), "pumped 1");
    EXPECT_EQ(run("return love.event.pump()"), "pumped 12");
    EXPECT_EQ(run("return love.event.pump()"), "pumped 123");
}

// The game's identity reaches the application's name (its prompts) however the framework makes
// love.filesystem, and only an identity the framework took: one refused (false) or raising is
// not the game's.
TEST_F(EventPump, AnIdentityTheFrameworkTakesNamesTheApplication) {
    // This process's bundle has no Info.plist: the name is the identity.
    ASSERT_FALSE(trel::platform::bundle_display_name(trel::platform::bundle_resource_folder() /
                                                     "Info.plist"));
    const Shape shapes[] = {
        {"made by the opener", R"(
            love = {filesystem = {setIdentity = framework_set_identity}}
            package.preload["love.filesystem"] = function() return love.filesystem end
            return love)"},
        {"a preload entry", R"(
            love = {}
            package.preload["love.filesystem"] = function()
                love.filesystem = {setIdentity = framework_set_identity}
                return love.filesystem
            end
            return love)"},
    };
    for (const Shape &shape : shapes) {
        SCOPED_TRACE(shape.name);
        TearDown();
        SetUp();
        // The framework's own: refuses "bad/name", raises for a number, answers its arguments.
        run(R"(function framework_set_identity(name, append)
                   if type(name) ~= "string" then error("not a name") end
                   if name:find("/") then return false end
                   return true, name, append
               end)");
        trel::platform::set_application_identity("");
        boot(shape.opener);
        EXPECT_EQ(trel::platform::application_display_name(), "this app");
        EXPECT_EQ(run("return require('love.filesystem').setIdentity('SkyHop', true)"),
                  "true SkyHop true");
        EXPECT_EQ(trel::platform::application_display_name(), "SkyHop");
        EXPECT_EQ(run("return love.filesystem.setIdentity('bad/name')"), "false");
        EXPECT_EQ(run("return love.filesystem.setIdentity(7)").rfind("error: ", 0), 0u);
        EXPECT_EQ(trel::platform::application_display_name(), "SkyHop");
    }
}

} // namespace
