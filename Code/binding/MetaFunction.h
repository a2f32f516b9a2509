// The metamethods a usertype can bind, by their binding names.
#pragma once

namespace sol
{

enum class meta_function
{
    index,
    new_index,
    to_string,
    addition,
    subtraction,
    multiplication,
};

namespace detail
{

// The metatable field of a metamethod, such as "__add".
constexpr const char* MetaFunctionName(meta_function function) noexcept
{
    switch (function)
    {
    case meta_function::index: return "__index";
    case meta_function::new_index: return "__newindex";
    case meta_function::to_string: return "__tostring";
    case meta_function::addition: return "__add";
    case meta_function::subtraction: return "__sub";
    case meta_function::multiplication: return "__mul";
    }
    return "";
}

} // namespace detail
} // namespace sol
