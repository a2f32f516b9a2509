// The guard around a stream load: memory failures end the load without a
// word, any other error that leaves it ends it with one line.
#include "CapturingStore.h"
#include "script/StreamLoad.h"

#include <catch2/catch.hpp>

#include <functional>
#include <new>
#include <string>
#include <vector>

using namespace Brimtal;

TEST_CASE("A stream load's guard reports what is not a memory failure", "[snapshots]")
{
    struct Case
    {
        const char* Name;
        std::function<void()> Fails;
        std::vector<std::string> Lines;
    };
    const Case cases[] = {
        {"a C++ allocation", [] { throw std::bad_alloc(); }, {}},
        {"a Lua allocation", [] { throw sol::error("not enough memory"); }, {}},
        {"a C++ allocation raised through Lua", [] { throw sol::error(std::bad_alloc().what()); }, {}},
        {"another Lua error", [] { throw sol::error("attempt to index a nil value"); },
         {"Stopped reading the differential snapshot: attempt to index a nil value"}},
    };
    for (const Case& c : cases)
    {
        INFO(c.Name);
        BrimtalTest::CapturingStore store(false);
        CHECK_NOTHROW(GuardStreamLoad(store, "differential snapshot", c.Fails));
        CHECK(store.Errors == c.Lines);
    }
}
