// The library's allocator-aware text, arrays and hash maps, and the 64-bit
// FNV-1a hashes that key them. The hashes decide a Map's iteration order,
// which the definitions stream follows, so they are part of the wire format.
#pragma once

#include "Allocator.h"

#include <tsl/hopscotch_map.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Brimtal
{

using String = std::basic_string<char, std::char_traits<char>, StlAllocator<char>>;

template <class T>
using Vector = std::vector<T, StlAllocator<T>>;

constexpr uint64_t Fnv1aOffsetBasis = 0xcbf29ce484222325ull;
constexpr uint64_t Fnv1aPrime = 0x100000001b3ull;

inline uint64_t Fnv1a(const void* data, size_t size) noexcept
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    uint64_t hash = Fnv1aOffsetBasis;
    for (size_t i = 0; i < size; ++i)
    {
        hash ^= bytes[i];
        hash *= Fnv1aPrime;
    }
    return hash;
}

// The text before its first NUL byte, all of it when it has none: texts are
// cut so where they become the library's strings from the standard ones, go
// on the wire or to the error channel, as a C string would carry them.
inline std::string_view UpToFirstNul(std::string_view text) noexcept
{
    return text.substr(0, text.find('\0'));
}

// The hasher of Map keys. A String is hashed up to its first NUL byte, a
// standard string over all of its bytes, a 32-bit id over its four bytes,
// least significant first.
template <class Key>
struct Hash;

template <>
struct Hash<String>
{
    uint64_t operator()(const String& key) const noexcept
    {
        const std::string_view text = UpToFirstNul(key);
        return Fnv1a(text.data(), text.size());
    }
};

template <>
struct Hash<std::string>
{
    uint64_t operator()(const std::string& key) const noexcept { return Fnv1a(key.data(), key.size()); }
};

template <>
struct Hash<uint32_t>
{
    uint64_t operator()(uint32_t key) const noexcept
    {
        const uint8_t bytes[4] = {static_cast<uint8_t>(key), static_cast<uint8_t>(key >> 8),
                                  static_cast<uint8_t>(key >> 16), static_cast<uint8_t>(key >> 24)};
        return Fnv1a(bytes, sizeof(bytes));
    }
};

template <class K, class V>
using Map = tsl::hopscotch_map<K, V, Hash<K>, std::equal_to<K>, StlAllocator<std::pair<K, V>>, 62, false,
                               tsl::hh::power_of_two_growth_policy<2>>;

// Takes the element at `index` out of `items` by moving the last element into
// its slot and dropping the last slot: constant time, the order of the rest
// changes. The element is returned, so that what its release sets off runs
// with the vector already consistent.
template <class T, class A>
T RemoveSwappingLast(std::vector<T, A>& items, size_t index)
{
    T taken = std::move(items[index]);
    if (index + 1 != items.size())
        items[index] = std::move(items.back());
    items.pop_back();
    return taken;
}

// Makes room for at least `count` elements. The capacity at least doubles when
// it grows, so that asking for one more each time costs amortised constant
// time.
template <class List>
void ReserveAtLeast(List& list, size_t count)
{
    if (count > list.capacity())
        list.reserve(std::max(count, 2 * list.capacity()));
}

// The library's string as a standard one, every byte kept.
inline std::string ToStdString(const String& text)
{
    return std::string(text.data(), text.size());
}

} // namespace Brimtal

// The standard hash of the library's text is the hash of its Map keys, so
// standard containers keyed by String agree with Map.
template <>
struct std::hash<Brimtal::String> : Brimtal::Hash<Brimtal::String>
{
};
