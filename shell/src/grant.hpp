#pragma once
#include "desk/acl.hpp"

namespace kestro {

// The commands of the framework and its plugins that the program's pages may call.
desk::CommandGrant build_command_grant();

}  // namespace kestro
