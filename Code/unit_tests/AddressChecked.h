// Defines BRIMTAL_ADDRESS_CHECKED when the program is built with the address
// checker, which replaces malloc and operator new itself: gcc says so with
// __SANITIZE_ADDRESS__, clang through __has_feature.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define BRIMTAL_ADDRESS_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BRIMTAL_ADDRESS_CHECKED 1
#endif
#endif
