/*
 * Moves NetValue between Lua objects and the bit stream. The untagged pair picks its WriteValue or
 * ReadValue overload from the alternative the variant already holds, so the kind never changes.
 * The tagged pair writes TagOf's tag before the value, and on reading lets that tag choose the
 * alternative. Strings longer than FitsInString allows are kept out of values taken from Lua.
 */
#include "NetValue.h"

#include "core/Serialization.h"

#include <string_view>

namespace Brimtal
{
namespace
{

// The wire tags follow no alternative order: bool is alternative 0 but tag 1.
enum class ValueTag : uint64_t
{
    Double = 0,
    Bool = 1,
    String = 2,
};

void WriteValue(BitWriter& writer, bool value)
{
    WriteBool(writer, value);
}

// Texts go on the wire up to their first NUL byte.
void WriteValue(BitWriter& writer, const std::string& value)
{
    WriteText(writer, value);
}

void WriteValue(BitWriter& writer, double value)
{
    WriteDouble(writer, value);
}

void ReadValue(BitReader& reader, bool& value)
{
    value = ReadBool(reader);
}

void ReadValue(BitReader& reader, std::string& value)
{
    value = ToStdString(ReadString(reader));
}

void ReadValue(BitReader& reader, double& value)
{
    value = ReadDouble(reader);
}

constexpr ValueTag TagOf(bool) noexcept
{
    return ValueTag::Bool;
}

constexpr ValueTag TagOf(const std::string&) noexcept
{
    return ValueTag::String;
}

constexpr ValueTag TagOf(double) noexcept
{
    return ValueTag::Double;
}

} // namespace

NetValue MakeNetValue(const sol::object& object)
{
    // A default-constructed variant holds bool false, so any Lua type that AssignFromObject skips
    // yields false.
    NetValue value;
    AssignFromObject(value, object);
    return value;
}

void AssignFromObject(NetValue& value, const sol::object& object)
{
    switch (object.get_type())
    {
    case sol::type::boolean:
        value = object.as<bool>();
        break;
    case sol::type::number:
        value = object.as<double>();
        break;
    case sol::type::string:
    {
        // The view points at Lua's bytes; only a string that fits is copied, so a longer one
        // leaves `value` as it was.
        const auto text = object.as<std::string_view>();
        if (FitsInString(text))
            value = std::string(text);
        break;
    }
    default:
        break;
    }
}

bool FitsOnWire(const NetValue& value) noexcept
{
    const std::string* text = std::get_if<std::string>(&value);
    return text == nullptr || FitsInString(*text);
}

sol::object ToObject(const NetValue& value, lua_State* L)
{
    return std::visit([L](const auto& held) { return sol::make_object(L, held); }, value);
}

void SerializeValue(const NetValue& value, BitWriter& writer)
{
    std::visit([&writer](const auto& held) { WriteValue(writer, held); }, value);
}

void DeserializeValue(NetValue& value, BitReader& reader)
{
    // The receiver's current alternative decides what is read, so both sides must already hold the
    // same kind for the property.
    std::visit([&reader](auto& held) { ReadValue(reader, held); }, value);
}

void SerializeTaggedValue(const NetValue& value, BitWriter& writer)
{
    std::visit(
        [&writer](const auto& held) {
            WriteVarInt(writer, static_cast<uint64_t>(TagOf(held)));
            WriteValue(writer, held);
        },
        value);
}

void DeserializeTaggedValue(NetValue& value, BitReader& reader)
{
    // Any other tag is no error: the value stays and the caller reads on from
    // just after the tag.
    switch (static_cast<ValueTag>(ReadVarInt(reader)))
    {
    case ValueTag::Double:
        value = ReadDouble(reader);
        break;
    case ValueTag::Bool:
        value = ReadBool(reader);
        break;
    case ValueTag::String:
        // Unlike the untagged read, which keeps every received byte, a tagged string is cut at its
        // first NUL.
        value = std::string(UpToFirstNul(ReadString(reader)));
        break;
    }
}

} // namespace Brimtal
