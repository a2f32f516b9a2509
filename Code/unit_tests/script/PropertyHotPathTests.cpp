// Scripts read and write properties through a held "Properties" handle every
// frame: those paths allocate nothing on the C++ heap. (Lua's own allocations
// go through its allocator, not here.) The count is taken in the normal build
// only, where operator new can be replaced.
#include "AddressChecked.h"
#ifndef BRIMTAL_ADDRESS_CHECKED

#include "HeapCounter.h"
#include "ObjectTypeFixture.h"

#include <catch2/catch.hpp>

#include <string>

TEST_CASE("Property reads and writes through a held handle make no C++ heap allocation", "[object]")
{
    BrimtalTest::ObjectTypeFixture fixture;
    fixture.Load("door", R"(
        OBJECT.Properties = {Health = {Replicates = true, Default = 100},
                             Name = {Replicates = true, Default = 'door'}, Note = 'local'}
    )");
    fixture.Run("sent = door.new() sentProperties = sent.Properties properties = door.new().Properties");
    // An object already sent is listed for the update pass by its first change.
    Brimtal::Buffer bytes;
    Brimtal::BitWriter writer(&bytes);
    fixture.State.GenerateDifferentialSnapshot(writer);
    const char* const paths[] = {
        "for i = 1, 1000 do properties.Health = i end",
        "for i = 1, 1000 do properties.Health = 7 end",
        "for i = 1, 1000 do properties.Name = i % 2 == 0 and 'even' or 'odd' end",
        "for i = 1, 1000 do local v = properties.Health end",
        "for i = 1, 1000 do local v = properties.Note end",
        "for i = 1, 1000 do properties.Note = i end",
        "for i = 1, 1000 do local v = properties.Missing end",
        "for i = 1, 1000 do sentProperties.Health = i end",
    };
    for (const char* path : paths)
    {
        INFO(path);
        const sol::protected_function run = fixture.Context.GetLua().script(std::string("return function() ") + path + " end");
        REQUIRE(run().valid()); // the first run may size the reference slots
        const auto [allocations, ran] = BrimtalTest::CountAllocations([&run] { return run().valid(); });
        CHECK(ran);
        CHECK(allocations == 0);
    }
}

#endif
