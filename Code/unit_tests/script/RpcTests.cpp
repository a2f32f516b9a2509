/*
 * Tests remote procedure calls on scripted network objects: how a Lua call is turned into a queued
 * RpcCall, how a call is written to and read from bits, how a handler's return value decides
 * acceptance, and how a drain runs handlers and passes calls on. ProcedureFixture loads a type
 * named door whose procedure Run wraps a given handler body on both sides, creates one object, and
 * then takes it from the state's pending objects. Drain copies out the calls that DrainCalls
 * reports before DropDrained removes them. CapturedOutput swaps the buffer behind std::cout so
 * that the error lines Execute prints can be checked.
 */
#include "ObjectTypeFixture.h"
#include "StreamFixture.h"
#include "script/NetObject.h"
#include "script/RpcCall.h"

#include <catch2/catch.hpp>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

using namespace Brimtal;
using BrimtalTest::ObjectTypeFixture;

namespace
{

using Values = std::vector<NetValue>;

// Copies the arguments into a plain Values vector so that a whole argument list can be compared
// with an expected list by ==.
Values ArgsOf(const RpcCall& call)
{
    return Values(call.Args.begin(), call.Args.end());
}

// Builds a call by hand with the given procedure id and arguments, the way a received call would
// arrive, without going through Lua.
RpcCall MakeCall(uint32_t id, const Values& args)
{
    RpcCall call;
    call.Id = id;
    call.Args.assign(args.begin(), args.end());
    return call;
}

// Standard output collected while it lives.
struct CapturedOutput
{
    CapturedOutput() : Saved(std::cout.rdbuf(Text.rdbuf())) {}
    ~CapturedOutput() { std::cout.rdbuf(Saved); }

    std::ostringstream Text;
    // Saved is declared after Text, and members are initialised in declaration order, so Text's
    // buffer exists when the constructor hands it to std::cout.
    std::streambuf* Saved;
};

// A type whose procedure Run's handler body is given, with one object held by
// the global "object".
struct ProcedureFixture : ObjectTypeFixture
{
    // The same handler text becomes the body of both OnMaster and OnProxy, so one fixture serves
    // both sides, and authority chooses which side the context plays. Other is declared before
    // Run; the tests expect Other to have id 0 and Run to have id 1.
    explicit ProcedureFixture(const std::string& handler, bool authority = true) : ObjectTypeFixture(authority)
    {
        Load("door", "OBJECT.Properties = {Open = {Replicates = true, Default = false}} "
                     "OBJECT.NetRPCs = {Other = {OnMaster = print}, Run = {OnMaster = function(self, ...) " +
                         handler + " end, OnProxy = function(self, ...) " + handler + " end}}");
        Run("object = door.new()");
        // at(0) throws if door.new() queued no pending object, so a broken load fails in the
        // fixture and Object is never left unset.
        Object = State.PendingObjects.at(0);
    }

    // The calls that a drain hands on, dropped as a writer that sent them
    // drops them.
    std::vector<RpcCall> Drain()
    {
        NetRPCs& rpcs = Object->GetRPCs();
        // The calls that DrainCalls counts sit at the front of Pending. They are copied before
        // DropDrained removes them, because dropping first would lose them; calls that handlers
        // queue during the drain stay behind them.
        const size_t drained = rpcs.DrainCalls();
        std::vector<RpcCall> forwarded(rpcs.Pending.begin(), rpcs.Pending.begin() + static_cast<ptrdiff_t>(drained));
        rpcs.DropDrained(drained);
        return forwarded;
    }

    NetObject* Object;
};

} // namespace

// Numbers come back as doubles (1 becomes 1.0), and strings keep embedded NULs. nil, tables,
// functions, coroutines and objects are skipped rather than converted, so dropping them shortens
// the argument list.
TEST_CASE("A call keeps its booleans, numbers and strings and skips every other value", "[rpc]")
{
    struct Case
    {
        const char* Call;
        Values Args;
    };
    // With colon syntax the NetRPCs table is passed as the first argument; it is skipped like any
    // other table, so the result matches the dot-syntax case.
    const Case cases[] = {
        {"object.NetRPCs.Run(1, nil, 's')", {1.0, std::string("s")}},
        {"object.NetRPCs:Run(1, nil, 's')", {1.0, std::string("s")}},
        {"local r = object.NetRPCs.Run r(3, true, false)", {3.0, true, false}},
        {"object.NetRPCs.Run('a\\0b', 2.5)", {std::string("a\0b", 3), 2.5}},
        {"object.NetRPCs.Run({}, print, coroutine.create(print), object)", {}},
        {"object.NetRPCs.Run()", {}},
    };
    for (const Case& c : cases)
    {
        INFO(c.Call);
        // Each case gets a fresh fixture, so its queue holds exactly the one call made here, and
        // that call's id must be Run's id, 1.
        ProcedureFixture fixture("return true");
        fixture.Run(c.Call);
        REQUIRE(fixture.Object->GetRPCs().GetPendingCount() == 1);
        const RpcCall& call = fixture.Object->GetRPCs().Pending[0];
        CHECK(call.Id == 1);
        CHECK(ArgsOf(call) == c.Args);
    }
}

// Name lookup is case-sensitive ("run" is nil). Each index builds a new callable, so the two are
// not rawequal. Calling one returns nothing to Lua but still queues exactly one call.
TEST_CASE("Only declared procedures can be indexed, each time as a new callable", "[rpc]")
{
    ProcedureFixture fixture("return true");
    fixture.Run(R"(
        local procedures = object.NetRPCs
        assert(procedures.Missing == nil and procedures.run == nil)
        assert(rawequal(procedures.Run, procedures.Run) == false)
        assert(select('#', procedures.Run()) == 0)
    )");
    CHECK(fixture.Object->GetRPCs().GetPendingCount() == 1);
}

TEST_CASE("Remote calls match the wire layout", "[rpc][wire]")
{
    struct Case
    {
        uint32_t Id;
        Values Args;
        std::vector<uint8_t> Bytes;
    };
    const Case cases[] = {
        {0, {}, {0x00, 0x00}},
        {300, {}, {0xAC, 0x02, 0x00}},
        {0, {1.0}, {0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F}},
        {0, {true}, {0x00, 0x01, 0x01, 0x01}},
        {0, {std::string("hi")}, {0x00, 0x01, 0x02, 0x02, 0x68, 0x69}},
        {0, {std::string("h\0i", 3)}, {0x00, 0x01, 0x02, 0x01, 0x68}},
    };
    // Each case writes a call, compares the exact bytes, and then reads the call back from the
    // same stream.
    for (const Case& c : cases)
    {
        BrimtalTest::StreamFixture stream;
        MakeCall(c.Id, c.Args).Serialize(stream.Writer);
        CHECK(stream.Written() == c.Bytes);

        RpcCall read;
        CHECK(read.Deserialize(stream.Reader));
        CHECK(read.Id == c.Id);
        CHECK(stream.Reader.GetSize() == c.Bytes.size());
        // A string with an embedded NUL is written only up to the NUL, so "h\0i" reads back as
        // "h", not as the original value.
        if (c.Args.size() == 1 && c.Args[0] == NetValue(std::string("h\0i", 3)))
            CHECK(ArgsOf(read) == Values{std::string("h")});
        else
            CHECK(ArgsOf(read) == c.Args);
    }
}

TEST_CASE("A call whose argument count the bytes left cannot hold is damaged", "[rpc][wire]")
{
    struct Case
    {
        std::vector<uint8_t> Bytes;
        bool Read;
        size_t Args;
    };
    const Case cases[] = {
        // Two booleans true take 18 of the 24 bits left after the counts.
        {{0x05, 0x02, 0x01, 0x03, 0x02}, true, 2},
        {{0x05, 0x03, 0x01, 0x03, 0x02}, false, 0},
        {{0x05, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0x00}, false, 0},
        {{0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, false, 0},
        // An unknown tag keeps its value false.
        {{0x05, 0x01, 0x07, 0x00}, true, 1},
    };
    for (const Case& c : cases)
    {
        Buffer bytes(c.Bytes.size());
        std::copy(c.Bytes.begin(), c.Bytes.end(), bytes.GetWriteData());
        BitReader reader(&bytes);
        RpcCall call;
        // The argument added beforehand shows that Deserialize replaces Args on success and clears
        // it on failure. The Id check shows the id is read even when the argument count is
        // refused.
        call.Args.push_back(true);
        CHECK(call.Deserialize(reader) == c.Read);
        CHECK(call.Id == 5);
        CHECK(call.Args.size() == c.Args);
    }
}

// Only a boolean true as the first result accepts the call. Truthy values of other kinds, a string
// "true", no result, and nil followed by true all reject it.
TEST_CASE("A handler accepts a call only by returning true first", "[rpc]")
{
    struct Case
    {
        const char* Handler;
        bool Accepted;
    };
    const Case cases[] = {{"return true", true},  {"return true, false", true}, {"return false", false},
                          {"return 1", false},    {"return 'true'", false},     {"", false},
                          {"return nil, true", false}};
    for (const Case& c : cases)
    {
        INFO(c.Handler);
        ProcedureFixture fixture(c.Handler);
        lua_State* L = fixture.Context.GetLua().lua_state();
        const int top = lua_gettop(L);
        CHECK(fixture.Object->GetRPCs().Execute(MakeCall(1, {})) == c.Accepted);
        // The stack top must be unchanged, so Execute pops the handler's results whether the call
        // was accepted or not.
        CHECK(lua_gettop(L) == top);
    }
}

TEST_CASE("A handler gets its object and the call's arguments", "[rpc]")
{
    // The handler checks that self is the fixture's object, that exactly three arguments arrive in
    // order, that the NUL inside the string survives, and that 2.5 arrives as a float.
    ProcedureFixture fixture(R"(
        local a, b, c = ...
        return self == object and select('#', ...) == 3 and a == true and b == 'x\0y' and c == 2.5
            and math.type(c) == 'float'
    )");
    CHECK(fixture.Object->GetRPCs().Execute(MakeCall(1, {true, std::string("x\0y", 3), 2.5})));
}

TEST_CASE("A handler that raises writes one line and accepts nothing", "[rpc]")
{
    struct Case
    {
        const char* Handler;
        const char* Line;
    };
    // A non-string error object gets sol's default handler text. A message with an embedded NUL is
    // printed only up to the NUL.
    const Case cases[] = {
        {"error('boom')", "Error calling RPC Run with handler.lua:1: boom\nstack traceback:\n"},
        {"error({})", "Error calling RPC Run with An unknown error has triggered the default error handler\n"
                      "stack traceback:\n"},
        {"error('cut\\0off')", "Error calling RPC Run with handler.lua:1: cut\n"},
    };
    for (const Case& c : cases)
    {
        INFO(c.Handler);
        ProcedureFixture fixture("return Handler()");
        const std::string source = std::string("return function() ") + c.Handler + " end";
        fixture.Context.GetLua()["HandlerSource"] = source;
        // The handler is compiled through load with the chunk name =handler.lua, so error
        // positions read "handler.lua:1:" whatever chunk name the fixture itself uses.
        fixture.Run("Handler = load(HandlerSource, '=handler.lua')()");
        lua_State* L = fixture.Context.GetLua().lua_state();
        const int top = lua_gettop(L);
        CapturedOutput output;
        CHECK_FALSE(fixture.Object->GetRPCs().Execute(MakeCall(1, {})));
        CHECK(lua_gettop(L) == top);
        const std::string text = output.Text.str();
        // Only the expected start is compared, because the traceback lines after "stack
        // traceback:" vary; the output must still end in a newline.
        CHECK(text.compare(0, std::strlen(c.Line), c.Line) == 0);
        CHECK(text.back() == '\n');
        CHECK(std::count(text.begin(), text.end(), '\n') >= 1);
    }
}

TEST_CASE("A call with more arguments than a Lua stack holds fails as a raising handler does", "[rpc]")
{
    ProcedureFixture fixture("return true");
    RpcCall call = MakeCall(1, {});
    // LUAI_MAXSTACK arguments cannot all be pushed onto a Lua stack. Execute must report this as
    // one error line and return false instead of failing outside Lua.
    call.Args.assign(LUAI_MAXSTACK, true);
    CapturedOutput output;
    CHECK_FALSE(fixture.Object->GetRPCs().Execute(call));
    CHECK(output.Text.str() == "Error calling RPC Run with stack overflow (too many values)\n");
}

TEST_CASE("A call without a handler on this side is not accepted and prints nothing", "[rpc]")
{
    // The context is not the authority and Run has only OnMaster, so here Run (id 0) has no
    // handler on this side. Id 7 names no procedure at all; both calls are refused without output.
    ObjectTypeFixture fixture(false);
    fixture.Load("door", "OBJECT.Properties = {Open = {Replicates = true, Default = false}} "
                         "OBJECT.NetRPCs = {Run = {OnMaster = function() return true end}}");
    const std::shared_ptr<NetObject> object = fixture.Context.CreateObject(String("door"));
    CapturedOutput output;
    CHECK_FALSE(object->GetRPCs().Execute(MakeCall(0, {})));
    CHECK_FALSE(object->GetRPCs().Execute(MakeCall(7, {})));
    CHECK(output.Text.str().empty());
}

TEST_CASE("A drain runs the authoritative handlers oldest first and hands on the accepted calls", "[rpc]")
{
    // The handler appends its argument to order and raises on 2. Other's handler is print, which
    // returns nothing, so Other is never accepted.
    ProcedureFixture fixture("order = (order or '') .. string.format('%d', ...) "
                             "if ... == 2 then error('two') end return true");
    fixture.Run("local r = object.NetRPCs for i = 1, 3 do r.Run(i) end r.Other()");
    lua_State* L = fixture.Context.GetLua().lua_state();
    const int top = lua_gettop(L);
    CapturedOutput output;
    const std::vector<RpcCall> forwarded = fixture.Drain();
    CHECK(lua_gettop(L) == top);
    CHECK(output.Text.str().compare(0, 27, "Error calling RPC Run with ") == 0);
    // Only calls 1 and 3 are passed on: 2 raised and Other returned no true. order being "123"
    // shows the calls ran oldest first, including the one that raised.
    REQUIRE(forwarded.size() == 2);
    CHECK(ArgsOf(forwarded[0]) == Values{1.0});
    CHECK(ArgsOf(forwarded[1]) == Values{3.0});
    fixture.Run("assert(order == '123')");
    CHECK(fixture.Object->GetRPCs().GetPendingCount() == 0);
    // A second drain finds an empty queue and runs nothing again, so order is unchanged.
    CHECK(fixture.Drain().empty());
    fixture.Run("assert(order == '123')");
}

TEST_CASE("A proxy's drain hands on every call unrun", "[rpc]")
{
    // On a proxy the drain must not run OnProxy handlers: every queued call, Other included, is
    // passed on in queue order, and ran stays nil.
    ProcedureFixture fixture("ran = true return false", false);
    fixture.Run("object.NetRPCs.Run(1) object.NetRPCs.Other(2)");
    const std::vector<RpcCall> forwarded = fixture.Drain();
    REQUIRE(forwarded.size() == 2);
    CHECK(forwarded[0].Id == 1);
    CHECK(forwarded[1].Id == 0);
    fixture.Run("assert(ran == nil)");
}

TEST_CASE("Calls that a handler queues wait for the next drain", "[rpc]")
{
    // The call that the handler queues during the first drain lands after the drained range, so it
    // survives DropDrained and waits for the next drain.
    ProcedureFixture fixture("if ... == 1 then self.NetRPCs.Run(2) end return true");
    fixture.Run("object.NetRPCs.Run(1)");
    CHECK(fixture.Drain().size() == 1);
    REQUIRE(fixture.Object->GetRPCs().GetPendingCount() == 1);
    CHECK(ArgsOf(fixture.Object->GetRPCs().Pending[0]) == Values{2.0});
    CHECK(fixture.Drain().size() == 1);
    CHECK(fixture.Object->GetRPCs().GetPendingCount() == 0);
}

TEST_CASE("Queue appends a received call", "[rpc]")
{
    ProcedureFixture fixture("return true");
    fixture.Run("object.NetRPCs.Run(1)");
    // Queue puts a call received from outside after the calls already pending, with its arguments
    // as given.
    fixture.Object->GetRPCs().Queue(MakeCall(0, {std::string("received")}));
    REQUIRE(fixture.Object->GetRPCs().GetPendingCount() == 2);
    CHECK(ArgsOf(fixture.Object->GetRPCs().Pending[1]) == Values{std::string("received")});
}
