// An object type declared by a network-object script. The network state owns
// one per loaded script; the type's contents come with the object types.
#pragma once

namespace Brimtal
{

class NetObjectDefinition
{
};

} // namespace Brimtal
