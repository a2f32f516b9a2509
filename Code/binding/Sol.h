// The Lua binding: include this header to use it. The layer offers the
// subset of the sol (version 3) API that this system uses, under the same
// names and call shapes: states, references, tables, protected calls,
// bound functions and usertypes.
#pragma once

#include "binding/Constructors.h"
#include "binding/DefaultHandlers.h"
#include "binding/FunctionBinding.h"
#include "binding/IndexDispatch.h"
#include "binding/MemberVariable.h"
#include "binding/MetaFunction.h"
#include "binding/ProtectedFunction.h"
#include "binding/Reference.h"
#include "binding/Stack.h"
#include "binding/StackObject.h"
#include "binding/State.h"
#include "binding/StateAllocation.h"
#include "binding/Table.h"
#include "binding/Types.h"
#include "binding/Userdata.h"
#include "binding/Usertype.h"
#include "binding/UsertypeMetatable.h"
