// A slot list and the slots of its objects stay in step through any run of
// appends, removals and replacements, also while the objects are in a second
// list through another slot: after every step each entry finds itself and
// no other object is found.
#include "core/SlotList.h"

#include <catch2/catch.hpp>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

using namespace Brimtal;

namespace
{

struct Item
{
    ListSlot First;
    ListSlot Second;
};

template <class List>
void CheckInStep(const List& list, const std::vector<Item*>& members, const std::vector<std::unique_ptr<Item>>& items)
{
    REQUIRE(list.size() == members.size());
    for (size_t index = 0; index < list.size(); ++index)
        CHECK(list.Find(&*list[index]) == &list[index]);
    for (const auto& item : items)
    {
        const bool member = std::find(members.begin(), members.end(), item.get()) != members.end();
        CHECK(list.Contains(item.get()) == member);
    }
}

} // namespace

TEST_CASE("A slot list keeps the slots of its objects in step", "[containers]")
{
    std::vector<std::unique_ptr<Item>> items;
    for (int i = 0; i < 12; ++i)
        items.push_back(std::make_unique<Item>());
    SlotList<Item*, &Item::First> first;
    SlotList<Item*, &Item::Second> second;
    std::vector<Item*> inFirst;
    std::vector<Item*> inSecond;
    std::mt19937 random(7);
    for (int step = 0; step < 2000; ++step)
    {
        Item* item = items[random() % items.size()].get();
        const bool inOne = std::find(inFirst.begin(), inFirst.end(), item) != inFirst.end();
        switch (random() % 4)
        {
        case 0:
            // A second append of a listed object changes nothing.
            first.Add(item);
            if (!inOne)
                inFirst.push_back(item);
            break;
        case 1:
            CHECK(first.Remove(item) == (inOne ? item : nullptr));
            inFirst.erase(std::remove(inFirst.begin(), inFirst.end(), item), inFirst.end());
            break;
        case 2:
        {
            Item* other = items[random() % items.size()].get();
            if (!inOne || std::find(inFirst.begin(), inFirst.end(), other) != inFirst.end())
                break;
            CHECK(first.Replace(item, other) == item);
            std::replace(inFirst.begin(), inFirst.end(), item, other);
            break;
        }
        default:
            second.Add(item);
            if (std::find(inSecond.begin(), inSecond.end(), item) == inSecond.end())
                inSecond.push_back(item);
            break;
        }
        INFO("step " << step);
        CheckInStep(first, inFirst, items);
        CheckInStep(second, inSecond, items);
    }

    SECTION("Handing the entries over leaves the list empty and the entries found nowhere in it")
    {
        Vector<Item*> taken;
        first.TakeAll(taken);
        CHECK(taken.size() == inFirst.size());
        CheckInStep(first, {}, items);
        first.Add(items[0].get());
        CheckInStep(first, {items[0].get()}, items);
    }
}
