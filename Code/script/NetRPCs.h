// The remote procedures of one network object, reached by scripts as the
// usertype "NetRPCs"; the procedures and their queue come with the remote calls.
#pragma once

namespace Brimtal
{

struct NetRPCs
{
};

} // namespace Brimtal
