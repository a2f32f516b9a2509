/*
 * Tests the Allocator interface of core. It covers the per-thread current allocator with its
 * fallback to the default, and how AllocatorScope objects nest. It checks that the default
 * allocator lasts until exit and that StlAllocator uses the allocator it captured at construction.
 * It covers MakeUnique and UniquePointer, MimallocAllocator's null and aligned blocks, and that
 * the default allocator leaves the process's malloc and operator new in place. Tests of the
 * current allocator run on a fresh thread, so whatever an earlier test set on the main thread
 * cannot hide the fallback. CountingAllocator counts calls, allocations and frees, and when built
 * with true it returns null blocks.
 */
#include "AddressChecked.h"
#include "TestAllocator.h"
#include "core/Containers.h"
#include "core/UniquePointer.h"

#include <catch2/catch.hpp>
#include <dlfcn.h>

#include <array>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <thread>

using namespace Brimtal;
using BrimtalTest::CountingAllocator;
namespace fs = std::filesystem;

namespace
{
// Runs `body` on a thread that has never set a current allocator.
template <class F>
void OnFreshThread(F body)
{
    // join waits for the body, so its CHECKs are recorded before the test case ends.
    std::thread thread(body);
    thread.join();
}

// Frees its block through the default allocator while statics are destroyed at
// exit. Nothing asks for the default allocator before this object exists, so
// the allocator's own exit-time destructor has already run by then.
struct FreedAtExit
{
    ~FreedAtExit() { Allocator::GetDefault()->Free(Block); }
    void* Block = nullptr;
};
// Constructed before main, so it is destroyed after any static that is first constructed later,
// such as the default allocator on its first request.
FreedAtExit freedAtExit;
} // namespace

TEST_CASE("The current allocator is per thread and falls back to the default", "[allocator]")
{
    OnFreshThread([] {
        CountingAllocator p;
        CHECK(Allocator::Get() == Allocator::GetDefault());
        Allocator::Set(&p);
        CHECK(Allocator::Get() == &p);
        // Setting null returns the thread to the fallback rather than leaving it without an
        // allocator.
        Allocator::Set(nullptr);
        CHECK(Allocator::Get() == Allocator::GetDefault());
    });
}

TEST_CASE("Allocator scopes restore what was current, in reverse order", "[allocator]")
{
    OnFreshThread([] {
        CountingAllocator p;
        CountingAllocator q;
        {
            // AllocatorScope accepts the allocator by pointer here and by reference below.
            AllocatorScope outer(&p);
            CHECK(Allocator::Get() == &p);
            {
                AllocatorScope inner(q);
                CHECK(Allocator::Get() == &q);
            }
            CHECK(Allocator::Get() == &p);
        }
        CHECK(Allocator::Get() == Allocator::GetDefault());
    });
}

TEST_CASE("The default allocator stays usable until the process ends", "[allocator]")
{
    // The block is freed only at exit, after the default allocator's own static has gone, so that
    // path runs as the process ends.
    freedAtExit.Block = Allocator::GetDefault()->Allocate(16);
    CHECK(freedAtExit.Block != nullptr);
}

TEST_CASE("StlAllocator allocates from the allocator it captured", "[allocator]")
{
    CountingAllocator counting;
    CountingAllocator refusing(true);

    SECTION("a count whose byte size overflows raises bad_alloc before allocating")
    {
        AllocatorScope scope(counting);
        StlAllocator<std::array<char, 24>> wide;
        // On a 64-bit size_t this is the largest count of 24-byte elements whose byte size still
        // fits.
        const size_t limit = SIZE_MAX / 24;
        CHECK(limit == 0x0AAAAAAAAAAAAAAAull);
        // One more element makes 24 times the count exceed SIZE_MAX, so allocate must throw before
        // calling the allocator; Calls stays 0.
        CHECK_THROWS_AS(wide.allocate(limit + 1), std::bad_alloc);
        CHECK(counting.Calls == 0);
    }
    SECTION("a null block raises bad_alloc")
    {
        AllocatorScope scope(refusing);
        StlAllocator<int> ints;
        CHECK_THROWS_AS(ints.allocate(1), std::bad_alloc);
        CHECK(refusing.Calls == 1);
    }
    SECTION("instances with different allocators compare equal, and rebinding keeps the allocator")
    {
        // a captures whatever was current before the scope, b captures counting, yet equality
        // ignores the captured allocator.
        StlAllocator<int> a;
        AllocatorScope scope(counting);
        StlAllocator<int> b;
        StlAllocator<double> rebound(b);
        CHECK(a == b);
        CHECK_FALSE(a != b);
        CHECK(rebound.GetAllocator() == &counting);
    }
    SECTION("move assignment takes the storage over and frees it through the target's allocator")
    {
        {
            Vector<int> values;
            {
                AllocatorScope scope(counting);
                Vector<int> captured;
                captured.assign(100, 7);
                // values captured the allocator that was current before the scope and takes over
                // captured's block, which came from counting.
                values = std::move(captured);
            }
            // Growing to 1000 elements reallocates through values' own allocator, so counting sees
            // one allocation and never a free.
            values.assign(1000, 1);
        }
        CHECK(counting.Allocations == 1);
        CHECK(counting.Frees == 0);
    }
    SECTION("allocate_shared puts the object and its counts in one block of the current allocator")
    {
        AllocatorScope scope(counting);
        {
            // One Allocations count for the object together with its reference counts shows they
            // share a block.
            auto shared = std::allocate_shared<int>(StlAllocator<int>(), 5);
            CHECK(counting.Allocations == 1);
        }
        CHECK(counting.Frees == 1);
    }
}

TEST_CASE("MakeUnique always uses the default allocator", "[allocator]")
{
    CountingAllocator refusing(true);
    AllocatorScope scope(refusing);
    // refusing is current, yet MakeUnique goes to the default allocator, so refusing never sees a
    // call.
    UniquePointer<String> owned = MakeUnique<String>();
    REQUIRE(owned != nullptr);
    CHECK(refusing.Calls == 0);
    owned.reset();
    CHECK(owned == nullptr);
    CHECK(refusing.Frees == 0);
}

TEST_CASE("A UniquePointer to a second base class releases the whole block", "[allocator]")
{
    struct First
    {
        virtual ~First() = default;
        int A = 1;
    };
    struct Second
    {
        virtual ~Second() = default;
        int B = 2;
    };
    struct Both : First, Second
    {
    };
    UniquePointer<Both> both = MakeUnique<Both>();
    REQUIRE(both != nullptr);
    // The Second part lies inside the block, not at its start.
    UniquePointer<Second> second = std::move(both);
    // reset destroys through Second's virtual destructor and has to release the block Both was
    // allocated in, not the Second address.
    second.reset();
}

TEST_CASE("MimallocAllocator accepts null blocks", "[allocator]")
{
    MimallocAllocator allocator;
    CHECK(allocator.Size(nullptr) == 0);
    allocator.Free(nullptr);
    void* block = allocator.Allocate(10);
    REQUIRE(block != nullptr);
    // The block may be larger than asked for, but never smaller.
    CHECK(allocator.Size(block) >= 10);
    allocator.Free(block);
    for (size_t alignment : {size_t{2}, size_t{256}})
    {
        // Both a small and a large power of two are checked for the alignment of the returned
        // address.
        void* aligned = MimallocAllocator::AllocateAligned(100, alignment);
        REQUIRE(aligned != nullptr);
        CHECK(reinterpret_cast<uintptr_t>(aligned) % alignment == 0);
        MimallocAllocator::FreeAligned(aligned);
    }
}

namespace
{

// The file of the object that defines the program's `symbol`, as the dynamic
// linker binds it.
std::string DefiningFile(const char* symbol)
{
    Dl_info info{};
    // RTLD_DEFAULT finds the definition that the global search order binds, and dladdr maps its
    // address to the loaded object's path.
    void* address = dlsym(RTLD_DEFAULT, symbol);
    REQUIRE(address != nullptr);
    REQUIRE(dladdr(address, &info) != 0);
    return info.dli_fname;
}

} // namespace

TEST_CASE("The default allocator leaves the program's malloc and operator new alone", "[allocator]")
{
    // Using the default allocator first ensures its library is loaded before the symbols are
    // looked up.
    void* block = Allocator::GetDefault()->Allocate(10);
    REQUIRE(block != nullptr);
    Allocator::GetDefault()->Free(block);

    for (const char* symbol : {"malloc", "free", "_Znwm", "_ZdlPv"})
    {
        INFO(symbol);
        CHECK(DefiningFile(symbol).find("mimalloc") == std::string::npos);
    }
#ifndef BRIMTAL_ADDRESS_CHECKED
    // The sanitizer build's checkers replace both themselves, and end the
    // process on a request they cannot supply.
    CHECK(fs::path(DefiningFile("malloc")).filename() == "libc.so.6");
    CHECK(fs::path(DefiningFile("_Znwm")).filename() == "libstdc++.so.6");
    // The standard operator new throws where a replacement may end the process.
    const size_t tooLarge = size_t(1) << 62;
    CHECK_THROWS_AS(::operator new(tooLarge), std::bad_alloc);
    // The default allocator reports failure as null, while StlAllocator turns that into bad_alloc.
    CHECK(Allocator::GetDefault()->Allocate(tooLarge) == nullptr);
    CHECK_THROWS_AS(StlAllocator<char>().allocate(tooLarge), std::bad_alloc);
#endif
}
