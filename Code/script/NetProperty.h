// One replicated property of a network object: its number within the
// object's type, whether it changed since it was last sent or ever, and its
// current Lua value.
#pragma once

#include "binding/Sol.h"
#include "core/BitStream.h"
#include "script/NetValue.h"

#include <cstdint>
#include <memory>

namespace Brimtal
{

struct NetObject;

class NetProperty
{
public:
    // Keeps the low 30 bits of `index`; both flags start clear. The value's
    // Lua state and the form of its type are the property's own for good.
    NetProperty(uint32_t index, sol::object value);
    // The same, with `receivedType` the GetReceivedType that `value` gives,
    // known to the caller, so that the value is not read.
    NetProperty(uint32_t index, sol::object value, int receivedType) noexcept;

    uint32_t GetIndex() const noexcept { return Word & IndexMask; }
    // Changed and not yet sent.
    bool IsDirty() const noexcept { return (Word & DirtyFlag) != 0; }
    // Changed or marked at some time since construction; nothing clears it.
    bool IsNotDefault() const noexcept { return (Word & NotDefaultFlag) != 0; }
    // Marks the property as not default in every case, also when clearing.
    void SetDirty(bool dirty) noexcept;

    // A script's assignment. A value of another Lua type is dropped, so a
    // property keeps the type of its default. A string that does not fit in
    // a wire string (FitsInString) is refused: false, and nothing changes, so
    // that no value arrives cut. Otherwise the value is stored, and the
    // property is marked only when Lua's equality tells the two apart.
    bool Set(const sol::object& value);
    // The same assignment from a value on a Lua stack of the property's state,
    // stored into the property's own registry slot: the "NetProperties"
    // new-index handler's path, which takes no reference of its own.
    bool Set(const sol::stack_object& value);
    // The current value; copying it takes a new reference.
    const sol::object& Get() const noexcept { return Value; }
    // Stores a received value when it has the current Lua type and fits on
    // the wire (FitsOnWire), with the flags untouched, then runs the "OnRep"
    // of the owner's type with the owner, its results and errors dropped.
    // `owner`, the object holding the property, may be empty.
    void Apply(const NetValue& value, const std::shared_ptr<NetObject>& owner);

    // The value in the untagged network form. A value without a network form
    // goes out as false; the current Lua type selects what is read, and the
    // value read replaces it with flags untouched and no callback. A read
    // that fails (it ran past the end, or the reader had failed before)
    // stores nothing and gives false.
    void Serialize(BitWriter& writer) const;
    bool Deserialize(BitReader& reader);

    // The two halves of Deserialize, for a record that reads all of its
    // values before it stores any. The Lua type that a received value takes:
    // the untagged form of the current value's type, which stays that of the
    // value the property was made with. Assignments and applied values keep
    // the Lua type, and a received value has this one: LUA_TNUMBER,
    // LUA_TSTRING, or LUA_TBOOLEAN for any other type (a value received over
    // nil or a table is a boolean, of the same form). Kept here, so that a
    // reader learns it without reading the value.
    int GetReceivedType() const noexcept { return ReceivedType; }
    // The Lua type that values received over a value of Lua type `type` take.
    static int ReceivedTypeOf(int type) noexcept;
    // Reads a value in the untagged form of the Lua type `type` (a number, a
    // string, a boolean for any other type) and pushes it onto L's stack;
    // false, with nothing pushed, when the read fails.
    static bool PushReceived(lua_State* L, int type, BitReader& reader);
    // Stores the value at `index` of the stack of L, a thread of the
    // property's Lua state, as the received value, flags untouched. Nothing
    // is stored in a property without a Lua state.
    void StoreReceived(lua_State* L, int index);
    // Back to how the property was made, with the value at `index` of the
    // stack of L and the received type `receivedType`, both flags clear.
    // Like StoreReceived, it writes into the property's own registry slot and
    // allocates nothing, unless the property holds no value.
    void Restore(lua_State* L, int index, int receivedType);

private:
    static constexpr uint32_t IndexMask = 0x3FFFFFFF;
    static constexpr uint32_t NotDefaultFlag = 0x40000000;
    static constexpr uint32_t DirtyFlag = 0x80000000;

    uint32_t Word;
    int8_t ReceivedType;
    sol::object Value;
};

} // namespace Brimtal
